#pragma once
// The error of every fallible storage operation.

#include <cstdint>
#include <optional>
#include <string>

namespace kvoril_storage::error {

// An operating-system I/O error, or one of the few I/O conditions the storage code raises itself.
struct IoError {
  enum class Kind : std::uint8_t {
    Os,             // errno in `code`
    UnexpectedEof,  // a read ended before the buffer was full
    WriteZero,      // a write accepted no bytes
    Other,          // a message of our own
  };

  Kind kind = Kind::Os;
  int code = 0;         // errno for Kind::Os (EINTR included), else 0
  std::string message;  // for the kinds other than Os

  static IoError from_errno(int code);
  static IoError unexpected_eof(std::string message);
  static IoError write_zero(std::string message);
  static IoError other(std::string message);

  bool is_interrupted() const;
  // The operating system's text with its code ("No such file or directory (os error 2)"), or the
  // message of the other kinds.
  std::string to_string() const;
};

class StorageError {
 public:
  enum class Kind : std::uint8_t { Io, Corruption, Crypto };

  static StorageError io(IoError error);
  static StorageError io_errno(int code);
  static StorageError corruption(std::uint64_t offset, std::string detail);
  static StorageError crypto(std::string text);

  Kind kind() const { return kind_; }
  bool is_io() const { return kind_ == Kind::Io; }
  bool is_corruption() const { return kind_ == Kind::Corruption; }
  bool is_crypto() const { return kind_ == Kind::Crypto; }

  // The I/O error this error reports as its source; only for Io.
  const IoError* source() const { return kind_ == Kind::Io ? &io_ : nullptr; }
  // Offset of a corruption (0 for damaged tables and MANIFEST lines).
  std::uint64_t offset() const { return offset_; }
  // Corruption detail or crypto text.
  const std::string& detail() const { return text_; }

  // "storage I/O error: …", "WAL corruption at offset N: …", "at-rest crypto: …".
  std::string to_string() const;
  // `Io(…)`, `Corruption { offset: N, detail: "…" }`, `Crypto("…")`.
  std::string debug_string() const;

  bool operator==(const StorageError& other) const;

 private:
  StorageError(Kind kind) : kind_(kind) {}
  Kind kind_;
  IoError io_;
  std::uint64_t offset_ = 0;
  std::string text_;
};

}  // namespace kvoril_storage::error

namespace kvoril_storage {
using error::IoError;
using error::StorageError;
}  // namespace kvoril_storage
