/*
 * Renders the library's errors as text and wraps lower-level errors into WendrixError. The smaller
 * errors each hold a variant, and their text methods visit it with one lambda per alternative.
 * WendrixError instead keeps a kind tag beside a payload variant, and the constructors and
 * factories here set the two together. Its text methods and source() switch on the tag and then
 * dereference the matching accessor without a null check, so a kind paired with the wrong payload
 * would dereference null. I/O errors are held by shared pointer, and a null one still renders.
 */
#include "wendrix/error.h"

#include "base/text.h"
#include "base/thread_pool.h"

namespace wendrix {
namespace {

// Merges several lambdas into one visitor by inheriting their call operators. std::visit must be
// able to call it for every alternative, so adding an alternative to a variant without adding a
// lambda fails to compile. All lambdas of one visit must also return the same type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// A path or std::string argument picks its overload exactly. A string literal converts equally
// well to both and would be ambiguous, so wrap it in std::string first.
std::string quoted(const std::filesystem::path& path) { return base::debug_quoted(path.native()); }
std::string quoted(const std::string& text) { return base::debug_quoted(text); }

// A null pointer prints as None, the same word the debug forms use for an absent optional, so
// callers need no check of their own.
std::string io_debug(const SharedIoError& e) { return e ? e->debug_string() : "None"; }
// Null gives an empty text here, so a failed temporary directory without an I/O error reads
// "Failed to create a temporary directory: ''."
std::string io_display(const SharedIoError& e) { return e ? e->to_string() : ""; }

// text() returns a reference, so its empty answer needs an object that outlives the call; a
// temporary would dangle.
const std::string kEmpty;

}  // namespace

// Version 0.21.3 with index format 6 gives "Version { major: 0, minor: 21, patch: 3,
// index_format_version: 6 }".
std::string Version::debug_string() const {
  return "Version { major: " + std::to_string(major) + ", minor: " + std::to_string(minor) +
         ", patch: " + std::to_string(patch) +
         ", index_format_version: " + std::to_string(index_format_version) + " }";
}

// Departs from the usual debug rules by giving no variant name. WendrixError::to_string uses the
// same sentences as its display text, so a change here shows in both forms.
std::string Incompatibility::debug_string() const {
  return std::visit(
      Overloaded{
          [](const FormatMismatch& m) {
            // The advice is built from the stored version alone, since that is the format the
            // reader has to match. The patch number is replaced by x: stored version 0.21.3 with
            // format 6 suggests "index format 6 (e.g. 0.21.x)".
            const Version& stored = m.stored_version;
            return "Library version: " + std::to_string(m.running_version.index_format_version) +
                   ", index version: " + std::to_string(stored.index_format_version) +
                   ". Change wendrix to a version compatible with index format " +
                   std::to_string(stored.index_format_version) + " (e.g. " +
                   std::to_string(stored.major) + "." + std::to_string(stored.minor) +
                   ".x) and rebuild your project.";
          },
          [](const CodecMismatch& m) {
            // The stored codec appears twice, once as the finding and once as the flag to switch
            // to; the running codec is named only in the finding.
            return "Library was compiled with " + quoted(m.running_codec) +
                   " compression, index was compressed with " + quoted(m.stored_codec) +
                   ". Change the feature flag to " + quoted(m.stored_codec) +
                   " and rebuild the library";
          },
      },
      value);
}

// The path is optional, and without it the colon follows "Data corruption" directly. A period is
// appended to the message, so a message that ends in its own would show two.
std::string DataCorruption::debug_string() const {
  std::string out = "Data corruption";
  if (path) out += " (in file `" + quoted(*path) + "`)";
  return out + ": " + message + ".";
}

// The first two alternatives put the raw path between single quotes, without escaping.
std::string OpenDirectoryError::to_string() const {
  return std::visit(Overloaded{
                        [](const DoesNotExist& e) {
                          return "Directory does not exist: '" + e.path.native() + "'.";
                        },
                        [](const NotADirectory& e) {
                          return "Path exists but is not a directory: '" + e.path.native() + "'.";
                        },
                        [](const FailedToCreateTempDir& e) {
                          // Uses the I/O error's display text, while the IoError alternative below
                          // embeds its debug form.
                          return "Failed to create a temporary directory: '" +
                                 io_display(e.io_error) + "'.";
                        },
                        [](const IoError& e) {
                          // The path is debug-quoted inside the single quotes, so /d appears as
                          // '"/d"'.
                          return "IoError '" + io_debug(e.io_error) +
                                 "' while create directory in: '" + quoted(e.directory_path) + "'.";
                        },
                    },
                    value);
}

// WendrixError embeds this form, not to_string(), in both its display and its debug text, so
// changes here reach the messages users see.
std::string OpenDirectoryError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const DoesNotExist& e) { return "DoesNotExist(" + quoted(e.path) + ")"; },
          [](const NotADirectory& e) { return "NotADirectory(" + quoted(e.path) + ")"; },
          [](const FailedToCreateTempDir& e) {
            return "FailedToCreateTempDir(" + io_debug(e.io_error) + ")";
          },
          [](const IoError& e) {
            // Two payload fields are printed with their names, in declaration order. The
            // single-payload alternatives above use parentheses instead.
            return "IoError { io_error: " + io_debug(e.io_error) +
                   ", directory_path: " + quoted(e.directory_path) + " }";
          },
      },
      value);
}

// The display text differs from the debug form in more than wording: the path of a missing file is
// escaped, but the path of an I/O failure is written raw.
std::string OpenReadError::to_string() const {
  return std::visit(
      Overloaded{
          [](const FileDoesNotExist& e) { return "Files does not exist: " + quoted(e.path); },
          [](const IoError& e) {
            // The sentence's period follows the raw path directly, so f.idx ends the text as
            // "f.idx.".
            return "IoError: '" + io_debug(e.io_error) +
                   "' happened while opening the following file for Read: " + e.filepath.native() +
                   ".";
          },
          [](const IncompatibleIndex& e) {
            // Only this display text has the prefix; the debug form below puts the bare sentences
            // in parentheses. An incompatibility therefore reads differently depending on which
            // form its holder embeds.
            return "Index version unsupported: " + e.incompatibility.debug_string();
          },
      },
      value);
}

// As with directories, WendrixError puts this form into its own display text, so the longer
// wording of to_string() is seen only when the error is printed directly.
std::string OpenReadError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const FileDoesNotExist& e) { return "FileDoesNotExist(" + quoted(e.path) + ")"; },
          [](const IoError& e) {
            return "IoError { io_error: " + io_debug(e.io_error) +
                   ", filepath: " + quoted(e.filepath) + " }";
          },
          [](const IncompatibleIndex& e) {
            return "IncompatibleIndex(" + e.incompatibility.debug_string() + ")";
          },
      },
      value);
}

// Both paths are written raw between single quotes. The first text ends without a period and the
// second with one; callers that join texts must allow for both.
std::string OpenWriteError::to_string() const {
  return std::visit(Overloaded{
                        [](const FileAlreadyExists& e) {
                          return "File already exists: '" + e.path.native() + "'";
                        },
                        [](const IoError& e) {
                          return "IoError '" + io_debug(e.io_error) +
                                 "' while opening file for write: '" + e.filepath.native() + "'.";
                        },
                    },
                    value);
}

// Names the alternative and escapes the path, so a path containing quotes or spaces still has
// visible limits.
std::string OpenWriteError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const FileAlreadyExists& e) { return "FileAlreadyExists(" + quoted(e.path) + ")"; },
          [](const IoError& e) {
            return "IoError { io_error: " + io_debug(e.io_error) +
                   ", filepath: " + quoted(e.filepath) + " }";
          },
      },
      value);
}

// The only text form of this error. It follows the same shapes as the read and write errors,
// including the field name filepath.
std::string DeleteError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const FileDoesNotExist& e) { return "FileDoesNotExist(" + quoted(e.path) + ")"; },
          [](const IoError& e) {
            return "IoError { io_error: " + io_debug(e.io_error) +
                   ", filepath: " + quoted(e.filepath) + " }";
          },
      },
      value);
}

// WendrixError uses this form for lock failures in its display text too, as there is no
// to_string() to call.
std::string LockError::debug_string() const {
  return std::visit(Overloaded{
                        [](const LockBusy&) { return std::string("LockBusy"); },
                        [](const IoError& e) { return "IoError(" + io_debug(e.io_error) + ")"; },
                    },
                    value);
}

// The switch has no default, which lets compilers that check enum switches warn when a new
// ValueType has no name here.
const char* value_type_name(ValueType type) {
  switch (type) {
    case ValueType::kNull:
      return "Null";
    case ValueType::kString:
      return "String";
    case ValueType::kU64:
      return "U64";
    case ValueType::kI64:
      return "I64";
    case ValueType::kF64:
      return "F64";
    case ValueType::kDateTime:
      return "DateTime";
    case ValueType::kFacet:
      return "Facet";
    case ValueType::kBytes:
      return "Bytes";
    case ValueType::kIpAddr:
      return "IpAddr";
    case ValueType::kBool:
      return "Bool";
    case ValueType::kPreTokStr:
      return "PreTokStr";
    case ValueType::kArray:
      return "Array";
    case ValueType::kObject:
      return "Object";
    case ValueType::kJSONObject:
      return "JSONObject";
  }
  // Reached only when a number outside the enumerators was cast to ValueType.
  return "?";
}

// Moves the error into a shared, immutable object, so copies of the DeserializeError share it and
// do not copy the I/O error itself.
DeserializeError::DeserializeError(IoError io_error)
    : value(CorruptedValue{std::make_shared<const IoError>(std::move(io_error))}) {}

// The leading std::string conversions matter: value_type_name returns const char*, and two C
// strings cannot be joined with +.
std::string DeserializeError::to_string() const {
  return std::visit(Overloaded{
                        [](const UnsupportedType& e) {
                          return std::string("Unsupported Type: ") + value_type_name(e.type) +
                                 " cannot be deserialized from the given visitor";
                        },
                        [](const TypeMismatch& e) {
                          return std::string("Type Mismatch: Expected ") +
                                 value_type_name(e.expected) + " but found " +
                                 value_type_name(e.actual);
                        },
                        [](const CorruptedValue& e) {
                          // Takes the plain I/O text, whereas the debug form takes the structured
                          // one: an invalid-data error "bad" reads "The value could not be read:
                          // bad" here.
                          return "The value could not be read: " + io_display(e.io_error);
                        },
                        [](const Custom& e) { return e.text; },
                        [](const UnsupportedVersion& e) {
                          return "Version " + std::to_string(e.version) +
                                 ", Max version supported: " + std::to_string(e.max_supported);
                        },
                    },
                    value);
}

// Custom text is escaped and wrapped here but returned unchanged by to_string(), so x "y" becomes
// Custom("x \"y\"").
std::string DeserializeError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const UnsupportedType& e) {
            return std::string("UnsupportedType(") + value_type_name(e.type) + ")";
          },
          [](const TypeMismatch& e) {
            return std::string("TypeMismatch { expected: ") + value_type_name(e.expected) +
                   ", actual: " + value_type_name(e.actual) + " }";
          },
          [](const CorruptedValue& e) { return "CorruptedValue(" + io_debug(e.io_error) + ")"; },
          [](const Custom& e) { return "Custom(" + quoted(e.text) + ")"; },
          [](const UnsupportedVersion& e) {
            // Both numbers are unnamed, so their order carries the meaning: the version found,
            // then the highest supported. Version 3 with a limit of 2 gives UnsupportedVersion(3,
            // 2).
            return "UnsupportedVersion(" + std::to_string(e.version) + ", " +
                   std::to_string(e.max_supported) + ")";
          },
      },
      value);
}

// Each converting constructor fixes the kind from the argument's type and delegates to the private
// constructor. This keeps tag and payload in step, which the switches below rely on.
WendrixError::WendrixError(aggregation::AggregationError error)
    : WendrixError(Kind::kAggregationError, std::move(error)) {}
WendrixError::WendrixError(OpenDirectoryError error)
    : WendrixError(Kind::kOpenDirectoryError, std::move(error)) {}
WendrixError::WendrixError(OpenReadError error)
    : WendrixError(Kind::kOpenReadError, std::move(error)) {}
WendrixError::WendrixError(OpenWriteError error)
    : WendrixError(Kind::kOpenWriteError, std::move(error)) {}
// Wraps the error so that the payload is a SharedIoError, the same alternative the next
// constructor stores; io_error() then works for both.
WendrixError::WendrixError(IoError error)
    : WendrixError(Kind::kIoError, std::make_shared<const IoError>(std::move(error))) {}
// Shares the caller's error without copying it. A null pointer is kept and prints as IoError(None)
// in debug form.
WendrixError::WendrixError(SharedIoError error) : WendrixError(Kind::kIoError, std::move(error)) {}
WendrixError::WendrixError(DataCorruption error)
    : WendrixError(Kind::kDataCorruption, std::move(error)) {}
WendrixError::WendrixError(DeserializeError error)
    : WendrixError(Kind::kDeserializeError, std::move(error)) {}
// Keeps only the rendered text. The pool error's own kind cannot be recovered afterwards, and
// source() reports no cause.
WendrixError::WendrixError(const base::ThreadPoolBuildError& error)
    : WendrixError(Kind::kSystemError, error.to_string()) {}

// The empty braces default-construct the payload, which selects its first alternative,
// std::monostate. kPoisoned is built the same way.
WendrixError WendrixError::index_already_exists() { return {Kind::kIndexAlreadyExists, {}}; }
// Error and message travel in one LockFailure payload, so lock_error() and lock_message() are
// either both null or both set.
WendrixError WendrixError::lock_failure(LockError error, std::optional<std::string> message) {
  return {Kind::kLockFailure, LockFailure{std::move(error), std::move(message)}};
}
WendrixError WendrixError::poisoned() { return {Kind::kPoisoned, {}}; }
WendrixError WendrixError::field_not_found(std::string field_name) {
  return {Kind::kFieldNotFound, std::move(field_name)};
}
WendrixError WendrixError::invalid_argument(std::string text) {
  return {Kind::kInvalidArgument, std::move(text)};
}
WendrixError WendrixError::error_in_thread(std::string text) {
  return {Kind::kErrorInThread, std::move(text)};
}
// Takes a view but stores its own string, so the caller's buffer may go away once this returns.
WendrixError WendrixError::index_builder_missing_argument(std::string_view argument) {
  return {Kind::kIndexBuilderMissingArgument, std::string(argument)};
}
WendrixError WendrixError::schema_error(std::string text) {
  return {Kind::kSchemaError, std::move(text)};
}
WendrixError WendrixError::system_error(std::string text) {
  return {Kind::kSystemError, std::move(text)};
}
// Incompatibility has no converting constructor into WendrixError, so this kind has to be asked
// for by name.
WendrixError WendrixError::incompatible_index(Incompatibility incompatibility) {
  return {Kind::kIncompatibleIndex, std::move(incompatibility)};
}
WendrixError WendrixError::internal_error(std::string text) {
  return {Kind::kInternalError, std::move(text)};
}

// Looks at the payload and not the kind. An empty result is ambiguous: it can mean an empty text,
// a lock failure without a message, or a kind that carries no text; check kind() to tell them
// apart. The reference normally points into this error and must not outlive it.
const std::string& WendrixError::text() const {
  if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
  if (const auto* l = std::get_if<LockFailure>(&payload_); l && l->message) return *l->message;
  return kEmpty;
}

// std::get_if gives null when another alternative is held. The pointers these accessors return
// point into payload_, so they end with this error and are not valid for a copy or moved-to
// object.
const aggregation::AggregationError* WendrixError::aggregation_error() const {
  return std::get_if<aggregation::AggregationError>(&payload_);
}
const OpenDirectoryError* WendrixError::open_directory_error() const {
  return std::get_if<OpenDirectoryError>(&payload_);
}
const OpenReadError* WendrixError::open_read_error() const {
  return std::get_if<OpenReadError>(&payload_);
}
const OpenWriteError* WendrixError::open_write_error() const {
  return std::get_if<OpenWriteError>(&payload_);
}
const LockError* WendrixError::lock_error() const {
  const auto* l = std::get_if<LockFailure>(&payload_);
  return l ? &l->error : nullptr;
}
// There are two levels of absence: a null pointer means this is not a lock failure, while a
// pointer to an empty optional means a lock failure without a message.
const std::optional<std::string>* WendrixError::lock_message() const {
  const auto* l = std::get_if<LockFailure>(&payload_);
  return l ? &l->message : nullptr;
}
// Points to the stored shared pointer, which may itself be null; check both before reaching the
// I/O error.
const SharedIoError* WendrixError::io_error() const {
  return std::get_if<SharedIoError>(&payload_);
}
const DataCorruption* WendrixError::data_corruption() const {
  return std::get_if<DataCorruption>(&payload_);
}
const Incompatibility* WendrixError::incompatibility() const {
  return std::get_if<Incompatibility>(&payload_);
}
const DeserializeError* WendrixError::deserialize_error() const {
  return std::get_if<DeserializeError>(&payload_);
}

// Directory-layer errors are embedded in debug form, while aggregation, I/O and deserialize errors
// contribute their display text. The tests compare these strings exactly, punctuation included.
std::string WendrixError::to_string() const {
  switch (kind_) {
    case Kind::kAggregationError:
      return aggregation_error()->to_string();
    case Kind::kOpenDirectoryError:
      return "Failed to open the directory: '" + open_directory_error()->debug_string() + "'";
    case Kind::kOpenReadError:
      return "Failed to open file for read: '" + open_read_error()->debug_string() + "'";
    case Kind::kOpenWriteError:
      return "Failed to open file for write: '" + open_write_error()->debug_string() + "'";
    case Kind::kIndexAlreadyExists:
      return "Index already exists";
    case Kind::kLockFailure: {
      const std::optional<std::string>& message = *lock_message();
      // Even the display text shows the optional message in debug style: a busy lock without one
      // reads "Failed to acquire Lockfile: LockBusy. None".
      return "Failed to acquire Lockfile: " + lock_error()->debug_string() + ". " +
             (message ? "Some(" + quoted(*message) + ")" : std::string("None"));
    }
    case Kind::kIoError:
      return "An IO error occurred: '" + io_display(*io_error()) + "'";
    case Kind::kDataCorruption:
      return "Data corrupted: '" + data_corruption()->debug_string() + "'";
    case Kind::kPoisoned:
      return "A thread holding the locked panicked and poisoned the lock";
    case Kind::kFieldNotFound:
      return "The field does not exist: '" + text() + "'";
    case Kind::kInvalidArgument:
      return "An invalid argument was passed: '" + text() + "'";
    case Kind::kErrorInThread:
      return "An error occurred in a thread: '" + text() + "'";
    case Kind::kIndexBuilderMissingArgument:
      return "Missing required index builder argument when open/create index: '" + text() + "'";
    case Kind::kSchemaError:
      return "Schema error: '" + text() + "'";
    case Kind::kSystemError:
      return "System error.'" + text() + "'";
    case Kind::kIncompatibleIndex:
      return incompatibility()->debug_string();
    case Kind::kInternalError:
      return "Internal error: '" + text() + "'";
    case Kind::kDeserializeError:
      return "Deserialize error: " + deserialize_error()->to_string();
  }
  // Not reached for any declared Kind, as each case above returns; it gives the function a result
  // for other values.
  return "";
}

// Wraps the payload's debug form in the kind's name. Kinds without payload are the bare name.
std::string WendrixError::debug_string() const {
  // Shared by the kinds whose payload is a plain string; quoted() escapes it, so a field named
  // ti"tle prints as FieldNotFound("ti\"tle").
  auto with_text = [&](const char* name) { return std::string(name) + "(" + quoted(text()) + ")"; };
  switch (kind_) {
    case Kind::kAggregationError:
      return "AggregationError(" + aggregation_error()->debug_string() + ")";
    case Kind::kOpenDirectoryError:
      return "OpenDirectoryError(" + open_directory_error()->debug_string() + ")";
    case Kind::kOpenReadError:
      return "OpenReadError(" + open_read_error()->debug_string() + ")";
    case Kind::kOpenWriteError:
      return "OpenWriteError(" + open_write_error()->debug_string() + ")";
    case Kind::kIndexAlreadyExists:
      return "IndexAlreadyExists";
    case Kind::kLockFailure: {
      const std::optional<std::string>& message = *lock_message();
      return "LockFailure(" + lock_error()->debug_string() + ", " +
             (message ? "Some(" + quoted(*message) + ")" : std::string("None")) + ")";
    }
    case Kind::kIoError:
      return "IoError(" + io_debug(*io_error()) + ")";
    case Kind::kDataCorruption:
      return "DataCorruption(" + data_corruption()->debug_string() + ")";
    case Kind::kPoisoned:
      return "Poisoned";
    case Kind::kFieldNotFound:
      return with_text("FieldNotFound");
    case Kind::kInvalidArgument:
      return with_text("InvalidArgument");
    case Kind::kErrorInThread:
      return with_text("ErrorInThread");
    case Kind::kIndexBuilderMissingArgument:
      return with_text("IndexBuilderMissingArgument");
    case Kind::kSchemaError:
      return with_text("SchemaError");
    case Kind::kSystemError:
      return with_text("SystemError");
    case Kind::kIncompatibleIndex:
      return "IncompatibleIndex(" + incompatibility()->debug_string() + ")";
    case Kind::kInternalError:
      return with_text("InternalError");
    case Kind::kDeserializeError:
      return "DeserializeError(" + deserialize_error()->debug_string() + ")";
  }
  return "";
}

// Returns a borrowed pointer in the variant. For the three directory-layer kinds it points into
// this object, so the error must outlive the result.
std::optional<ErrorSource> WendrixError::source() const {
  switch (kind_) {
    case Kind::kOpenDirectoryError:
      return ErrorSource(open_directory_error());
    case Kind::kOpenReadError:
      return ErrorSource(open_read_error());
    case Kind::kOpenWriteError:
      return ErrorSource(open_write_error());
    case Kind::kAggregationError:
      // An aggregation error counts as a cause only through its own source(); the aggregation
      // error itself is not reported.
      if (const auto* cause = aggregation_error()->source()) return ErrorSource(cause);
      return std::nullopt;
    // Covers kinds that do carry a lower error, such as kIoError, kLockFailure and
    // kDeserializeError; that error is reachable through its accessor only. A newly added kind
    // also lands here without a compiler warning.
    default:
      return std::nullopt;
  }
}

}  // namespace wendrix
