#pragma once
// The I/O error of the search library's lower crates: a kind, a message and, when it came from
// the operating system, the errno value.
//
// Display: the message, followed by " (os error N)" for operating-system errors.
// Debug form: Os { code: N, kind: K, message: "..." } or Custom { kind: K, error: "..." }.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace wendrix_common {

enum class IoErrorKind : std::uint8_t {
  kNotFound,
  kPermissionDenied,
  kConnectionRefused,
  kConnectionReset,
  kBrokenPipe,
  kAlreadyExists,
  kWouldBlock,
  kNotADirectory,
  kIsADirectory,
  kDirectoryNotEmpty,
  kReadOnlyFilesystem,
  kStorageFull,
  kFileTooLarge,
  kResourceBusy,
  kCrossesDevices,
  kInvalidFilename,
  kInvalidInput,
  kInvalidData,
  kTimedOut,
  kWriteZero,
  kInterrupted,
  kUnsupported,
  kUnexpectedEof,
  kOutOfMemory,
  kOther,
};

// The kind's name as its debug form prints it ("NotFound", "UnexpectedEof", ...).
const char* io_error_kind_name(IoErrorKind kind);
IoErrorKind io_error_kind_from_errno(int code);

struct IoError {
  IoErrorKind kind = IoErrorKind::kOther;
  std::string message;
  int os_error = 0;  // errno, 0 when the library raised the error itself

  IoError() = default;
  IoError(IoErrorKind kind, std::string message, int os_error = 0)
      : kind(kind), message(std::move(message)), os_error(os_error) {}

  // The error of an errno value, with the system's text for it.
  static IoError from_errno(int code);
  static IoError other(std::string message) { return {IoErrorKind::kOther, std::move(message)}; }
  static IoError invalid_data(std::string message) {
    return {IoErrorKind::kInvalidData, std::move(message)};
  }
  // The error of a read that found fewer bytes than it needed.
  static IoError unexpected_eof() { return {IoErrorKind::kUnexpectedEof, kFailedToFill}; }

  static constexpr const char* kFailedToFill = "failed to fill whole buffer";

  std::string to_string() const;
  std::string debug_string() const;
};

// Shared where one error is handed to several holders (errors of the library keep it this way).
using SharedIoError = std::shared_ptr<const IoError>;

template <class T = void>
using IoResult = std::expected<T, IoError>;

}  // namespace wendrix_common
