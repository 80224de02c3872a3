#pragma once
// The search library's errors: WendrixError, the one error of every library operation, and the
// smaller error kinds of the directory layer and the document reader that it carries.
//
// Every error has a display text (to_string) and a debug form (debug_string). Debug forms follow
// one set of rules: a variant without payload is its name (LockBusy); unnamed payloads follow in
// parentheses, separated by ", "; named fields as "Name { field: value, ... }"; texts and paths
// quoted and escaped; optional values None or Some(value). DataCorruption and Incompatibility
// have hand-made debug forms.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "wendrix/aggregation/error.h"
#include "wendrix/version.h"
#include "wendrix_common/io_error.h"

namespace base {
struct ThreadPoolBuildError;
}

namespace wendrix {

using wendrix_common::IoError;
using wendrix_common::SharedIoError;

// Why a stored file cannot be read by this build.
struct Incompatibility {
  struct FormatMismatch {
    Version running_version;  // this library's
    Version stored_version;   // the file's
  };
  struct CodecMismatch {
    std::string running_codec;
    std::string stored_codec;
  };
  std::variant<FormatMismatch, CodecMismatch> value;

  // Two sentences joined by ". ", e.g. "Library version: 7, index version: 6. Change wendrix to a
  // version compatible with index format 6 (e.g. 0.21.x) and rebuild your project."
  std::string debug_string() const;
};

// A damaged file: an optional path and what was found wrong.
struct DataCorruption {
  std::optional<std::filesystem::path> path;
  std::string message;

  static DataCorruption comment_only(std::string message) {
    return {std::nullopt, std::move(message)};
  }

  // "Data corruption (in file `"p"`): message." (the path part only when there is one)
  std::string debug_string() const;
};

struct OpenDirectoryError {
  struct DoesNotExist {
    std::filesystem::path path;
  };
  struct NotADirectory {
    std::filesystem::path path;
  };
  struct FailedToCreateTempDir {
    SharedIoError io_error;
  };
  struct IoError {
    SharedIoError io_error;
    std::filesystem::path directory_path;
  };
  std::variant<DoesNotExist, NotADirectory, FailedToCreateTempDir, IoError> value;

  std::string to_string() const;
  std::string debug_string() const;
};

struct OpenReadError {
  struct FileDoesNotExist {
    std::filesystem::path path;
  };
  struct IoError {
    SharedIoError io_error;
    std::filesystem::path filepath;
  };
  struct IncompatibleIndex {
    Incompatibility incompatibility;
  };
  std::variant<FileDoesNotExist, IoError, IncompatibleIndex> value;

  std::string to_string() const;
  std::string debug_string() const;
};

struct OpenWriteError {
  struct FileAlreadyExists {
    std::filesystem::path path;
  };
  struct IoError {
    SharedIoError io_error;
    std::filesystem::path filepath;
  };
  std::variant<FileAlreadyExists, IoError> value;

  std::string to_string() const;
  std::string debug_string() const;
};

// No display text: callers only test which variant it is.
struct DeleteError {
  struct FileDoesNotExist {
    std::filesystem::path path;
  };
  struct IoError {
    SharedIoError io_error;
    std::filesystem::path filepath;
  };
  std::variant<FileDoesNotExist, IoError> value;

  std::string debug_string() const;
};

// Shown only in debug form: LockBusy, or IoError(<the I/O error's debug form>).
struct LockError {
  struct LockBusy {};
  struct IoError {
    SharedIoError io_error;
  };
  std::variant<LockBusy, IoError> value;

  std::string debug_string() const;
};

// The kinds a stored value can have, as the document reader names them (not the stored codes).
enum class ValueType : std::uint8_t {
  kNull = 0,
  kString = 1,
  kU64 = 2,
  kI64 = 3,
  kF64 = 4,
  kDateTime = 5,
  kFacet = 6,
  kBytes = 7,
  kIpAddr = 8,
  kBool = 9,
  kPreTokStr = 10,
  kArray = 11,
  kObject = 12,
  kJSONObject = 13,
};
// Its debug form: the name without the k ("String", "JSONObject").
const char* value_type_name(ValueType type);

// The document reader's error.
struct DeserializeError {
  struct UnsupportedType {
    ValueType type;
  };
  struct TypeMismatch {
    ValueType expected;
    ValueType actual;
  };
  struct CorruptedValue {
    SharedIoError io_error;
  };
  struct Custom {
    std::string text;
  };
  struct UnsupportedVersion {
    std::uint32_t version;
    std::uint32_t max_supported;
  };
  std::variant<UnsupportedType, TypeMismatch, CorruptedValue, Custom, UnsupportedVersion> value;

  DeserializeError(UnsupportedType v) : value(v) {}            // NOLINT
  DeserializeError(TypeMismatch v) : value(v) {}               // NOLINT
  DeserializeError(CorruptedValue v) : value(std::move(v)) {}  // NOLINT
  DeserializeError(Custom v) : value(std::move(v)) {}          // NOLINT
  DeserializeError(UnsupportedVersion v) : value(v) {}         // NOLINT
  // An I/O error always becomes CorruptedValue.
  DeserializeError(IoError io_error);  // NOLINT

  std::string to_string() const;
  std::string debug_string() const;
};

// A WendrixError's cause, where it has one.
using ErrorSource =
    std::variant<const OpenDirectoryError*, const OpenReadError*, const OpenWriteError*,
                 const aggregation::DateHistogramParseError*>;

class WendrixError {
 public:
  // In tag order.
  enum class Kind : std::uint8_t {
    kAggregationError,
    kOpenDirectoryError,
    kOpenReadError,
    kOpenWriteError,
    kIndexAlreadyExists,
    kLockFailure,
    kIoError,
    kDataCorruption,
    kPoisoned,
    kFieldNotFound,
    kInvalidArgument,
    kErrorInThread,
    kIndexBuilderMissingArgument,
    kSchemaError,
    kSystemError,
    kIncompatibleIndex,
    kInternalError,
    kDeserializeError,
  };

  // The conversions a lower error takes on its way up, implicitly.
  WendrixError(aggregation::AggregationError error);      // NOLINT
  WendrixError(OpenDirectoryError error);                 // NOLINT
  WendrixError(OpenReadError error);                      // NOLINT
  WendrixError(OpenWriteError error);                     // NOLINT
  WendrixError(IoError error);                            // NOLINT
  WendrixError(SharedIoError error);                      // NOLINT
  WendrixError(DataCorruption error);                     // NOLINT
  WendrixError(DeserializeError error);                   // NOLINT
  WendrixError(const base::ThreadPoolBuildError& error);  // NOLINT: SystemError with its text

  static WendrixError index_already_exists();
  static WendrixError lock_failure(LockError error, std::optional<std::string> message);
  static WendrixError poisoned();
  static WendrixError field_not_found(std::string field_name);
  static WendrixError invalid_argument(std::string text);
  static WendrixError error_in_thread(std::string text);
  static WendrixError index_builder_missing_argument(std::string_view argument);
  static WendrixError schema_error(std::string text);
  static WendrixError system_error(std::string text);
  static WendrixError incompatible_index(Incompatibility incompatibility);
  static WendrixError internal_error(std::string text);

  Kind kind() const { return kind_; }

  // The text of the text-carrying kinds (and LockFailure's message, when present); "" otherwise.
  const std::string& text() const;
  // The payload of the kind of the same name, else nullptr.
  const aggregation::AggregationError* aggregation_error() const;
  const OpenDirectoryError* open_directory_error() const;
  const OpenReadError* open_read_error() const;
  const OpenWriteError* open_write_error() const;
  const LockError* lock_error() const;
  const std::optional<std::string>* lock_message() const;
  const SharedIoError* io_error() const;
  const DataCorruption* data_corruption() const;
  const Incompatibility* incompatibility() const;
  const DeserializeError* deserialize_error() const;

  std::string to_string() const;
  std::string debug_string() const;
  std::optional<ErrorSource> source() const;

 private:
  struct LockFailure {
    LockError error;
    std::optional<std::string> message;
  };
  using Payload = std::variant<std::monostate, std::string, aggregation::AggregationError,
                               OpenDirectoryError, OpenReadError, OpenWriteError, LockFailure,
                               SharedIoError, DataCorruption, Incompatibility, DeserializeError>;

  WendrixError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

template <class T = void>
using Result = std::expected<T, WendrixError>;

}  // namespace wendrix
