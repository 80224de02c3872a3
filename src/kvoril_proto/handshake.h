#pragma once
// Login handshake messages, each the whole payload of one frame; integers little-endian, Strings
// as in message.h (u32 length, UTF-8).
//
//   10 AuthStart      String user, String client_nonce, optional byte mechanism (0 SCRAM, 1 GSSAPI)
//   11 AuthChallenge  u32 salt length S, S raw salt bytes, u32 iterations, String server_nonce
//   12 AuthFinish     32-byte client proof (33 bytes in all; further bytes are ignored)
//   13 AuthOutcome    1 + 32-byte server signature (success) | 0 + String message (failure)
//   14 AuthToken      u32 length, that many bytes of one opaque GSSAPI token
//
// SCRAM: AuthStart, AuthChallenge, AuthFinish, AuthOutcome. GSSAPI: AuthStart, then AuthTokens
// both ways while a context needs more, then AuthOutcome with 32 zero bytes as the signature.
//
// The SCRAM auth message both sides sign is
//   user NUL client_nonce NUL server_nonce NUL hex(salt) NUL decimal(iterations)

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kvoril_proto/message.h"
#include "kvoril_proto/proto_error.h"

namespace kvoril_proto::handshake {

using message::DecodeResult;

inline constexpr std::uint8_t kTagAuthStart = 10;
inline constexpr std::uint8_t kTagAuthChallenge = 11;
inline constexpr std::uint8_t kTagAuthFinish = 12;
inline constexpr std::uint8_t kTagAuthOutcome = 13;
inline constexpr std::uint8_t kTagAuthToken = 14;

inline constexpr std::uint8_t kMechScram = 0;
inline constexpr std::uint8_t kMechGssapi = 1;

inline constexpr std::size_t kProofLen = 32;

inline constexpr std::string_view kShortMessage = "short handshake message";
inline constexpr std::string_view kUnexpectedTag = "unexpected handshake tag";
inline constexpr std::string_view kOverflow = "overflow";
inline constexpr std::string_view kBadUtf8 = "bad utf-8";
inline constexpr std::string_view kUnknownMechanism = "unknown auth mechanism";
inline constexpr std::string_view kBadOutcomeTag = "bad outcome tag";

using Signature = std::array<std::uint8_t, 32>;

// A read position over a handshake payload.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data, std::size_t pos = 0)
      : data_(data), pos_(pos) {}
  std::size_t pos() const { return pos_; }
  DecodeResult<std::string> string();

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_;
};

struct AuthStart {
  std::string user;
  std::string client_nonce;
  std::uint8_t mechanism = kMechScram;

  std::vector<std::uint8_t> encode() const;
  static DecodeResult<AuthStart> decode(std::span<const std::uint8_t> payload);
  friend bool operator==(const AuthStart&, const AuthStart&) = default;
};

struct AuthChallenge {
  std::vector<std::uint8_t> salt;
  std::uint32_t iterations = 0;
  std::string server_nonce;

  std::vector<std::uint8_t> encode() const;
  static DecodeResult<AuthChallenge> decode(std::span<const std::uint8_t> payload);
  friend bool operator==(const AuthChallenge&, const AuthChallenge&) = default;
};

struct AuthFinish {
  std::array<std::uint8_t, kProofLen> proof{};

  std::vector<std::uint8_t> encode() const;
  // Tag 12 and at least 33 bytes; bytes after the proof are ignored.
  static DecodeResult<AuthFinish> decode(std::span<const std::uint8_t> payload);
  friend bool operator==(const AuthFinish&, const AuthFinish&) = default;
};

struct AuthOutcome {
  struct Success {
    Signature signature{};
    friend bool operator==(const Success&, const Success&) = default;
  };
  struct Failure {
    std::string message;
    friend bool operator==(const Failure&, const Failure&) = default;
  };
  std::variant<Success, Failure> result;

  std::vector<std::uint8_t> encode() const;
  static DecodeResult<AuthOutcome> decode(std::span<const std::uint8_t> payload);
  friend bool operator==(const AuthOutcome&, const AuthOutcome&) = default;
};

struct AuthToken {
  std::vector<std::uint8_t> token;

  std::vector<std::uint8_t> encode() const;
  // Tag 14, more than 4 bytes, and the announced length within the payload.
  static DecodeResult<AuthToken> decode(std::span<const std::uint8_t> payload);
  friend bool operator==(const AuthToken&, const AuthToken&) = default;
};

std::string auth_message(std::string_view user, std::string_view client_nonce,
                         std::string_view server_nonce, std::span<const std::uint8_t> salt,
                         std::uint32_t iterations);

}  // namespace kvoril_proto::handshake
