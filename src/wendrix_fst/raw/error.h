/*
 * Carries one failure of reading or building a transducer as a plain value: a kind plus the
 * details that kind needs. The constructor is private, so a new value comes from a static factory,
 * which fills just the fields that belong to its kind and leaves the rest zero or empty. Callers
 * therefore look at kind() first and read the details afterwards.
 */
#pragma once
// Errors of the transducer format and builder.

#include <cstdint>
#include <string>
#include <vector>

namespace wendrix_fst::raw {

class Error {
 public:
  // Decides which details carry meaning: the version and type kinds use the two numbers, both key
  // kinds use got_key_, and kOutOfOrderKey uses previous_key_ as well.
  enum class Kind : std::uint8_t {
    kUnsupportedVersion,
    kInvalidFormat,
    kDuplicateKey,
    kOutOfOrderKey,
    kTypeMismatch,
    kInvalidUtf8,
  };

  static Error unsupported_version(std::uint64_t expected, std::uint64_t got) {
    return Error(Kind::kUnsupportedVersion, expected, got);
  }
  static Error invalid_format() { return Error(Kind::kInvalidFormat, 0, 0); }
  static Error duplicate_key(std::vector<std::uint8_t> got) {
    Error e(Kind::kDuplicateKey, 0, 0);
    e.got_key_ = std::move(got);
    return e;
  }
  static Error out_of_order_key(std::vector<std::uint8_t> previous, std::vector<std::uint8_t> got) {
    Error e(Kind::kOutOfOrderKey, 0, 0);
    e.previous_key_ = std::move(previous);
    e.got_key_ = std::move(got);
    return e;
  }
  static Error type_mismatch(std::uint64_t expected, std::uint64_t got) {
    return Error(Kind::kTypeMismatch, expected, got);
  }
  static Error invalid_utf8(std::string message) {
    Error e(Kind::kInvalidUtf8, 0, 0);
    e.utf8_message_ = std::move(message);
    return e;
  }

  Kind kind() const { return kind_; }
  std::uint64_t expected() const { return expected_; }
  // Zero is also the filler for kinds without numbers: an unsupported version 0 and an invalid
  // format both give 0 here.
  std::uint64_t got() const { return got_; }
  const std::vector<std::uint8_t>& got_key() const { return got_key_; }
  const std::vector<std::uint8_t>& previous_key() const { return previous_key_; }

  std::string to_string() const;
  std::string debug_string() const { return to_string(); }

 private:
  Error(Kind kind, std::uint64_t expected, std::uint64_t got)
      : kind_(kind), expected_(expected), got_(got) {}

  Kind kind_;
  std::uint64_t expected_;
  std::uint64_t got_;
  std::vector<std::uint8_t> got_key_;
  std::vector<std::uint8_t> previous_key_;
  std::string utf8_message_;
};

// A key as messages show it: its text when valid UTF-8, else its byte values ("[104, 255]").
std::string format_key(const std::vector<std::uint8_t>& key);

namespace error {
using Error = wendrix_fst::raw::Error;
}  // namespace error

}  // namespace wendrix_fst::raw
