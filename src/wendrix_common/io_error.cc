/*
 * Turns errno values into IoError records and renders those records as text. from_errno picks the
 * kind through the errno table, takes the message from the system and keeps the number. Both text
 * forms then branch on os_error, where zero marks an error that has no errno behind it.
 */
#include "wendrix_common/io_error.h"

#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace wendrix_common {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new kind without a name. The return after it covers values outside the enumerators.
const char* io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::kNotFound:
      return "NotFound";
    case IoErrorKind::kPermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::kConnectionRefused:
      return "ConnectionRefused";
    case IoErrorKind::kConnectionReset:
      return "ConnectionReset";
    case IoErrorKind::kBrokenPipe:
      return "BrokenPipe";
    case IoErrorKind::kAlreadyExists:
      return "AlreadyExists";
    case IoErrorKind::kWouldBlock:
      return "WouldBlock";
    case IoErrorKind::kNotADirectory:
      return "NotADirectory";
    case IoErrorKind::kIsADirectory:
      return "IsADirectory";
    case IoErrorKind::kDirectoryNotEmpty:
      return "DirectoryNotEmpty";
    case IoErrorKind::kReadOnlyFilesystem:
      return "ReadOnlyFilesystem";
    case IoErrorKind::kStorageFull:
      return "StorageFull";
    case IoErrorKind::kFileTooLarge:
      return "FileTooLarge";
    case IoErrorKind::kResourceBusy:
      return "ResourceBusy";
    case IoErrorKind::kCrossesDevices:
      return "CrossesDevices";
    case IoErrorKind::kInvalidFilename:
      return "InvalidFilename";
    case IoErrorKind::kInvalidInput:
      return "InvalidInput";
    case IoErrorKind::kInvalidData:
      return "InvalidData";
    case IoErrorKind::kTimedOut:
      return "TimedOut";
    case IoErrorKind::kWriteZero:
      return "WriteZero";
    case IoErrorKind::kInterrupted:
      return "Interrupted";
    case IoErrorKind::kUnsupported:
      return "Unsupported";
    case IoErrorKind::kUnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::kOutOfMemory:
      return "OutOfMemory";
    case IoErrorKind::kOther:
      return "Other";
  }
  return "Other";
}

// Several codes can share a kind, so the kind alone does not tell which one occurred. Codes
// without a case become kOther, and kInvalidData, kWriteZero and kUnexpectedEof never come from
// here.
IoErrorKind io_error_kind_from_errno(int code) {
  switch (code) {
    case ENOENT:
      return IoErrorKind::kNotFound;
    case EPERM:
    case EACCES:
      return IoErrorKind::kPermissionDenied;
    case ECONNREFUSED:
      return IoErrorKind::kConnectionRefused;
    case ECONNRESET:
      return IoErrorKind::kConnectionReset;
    case EPIPE:
      return IoErrorKind::kBrokenPipe;
    case EEXIST:
      return IoErrorKind::kAlreadyExists;
    // On Linux EWOULDBLOCK has the same value, so it is covered too, and a case of its own would
    // be a duplicate label.
    case EAGAIN:
      return IoErrorKind::kWouldBlock;
    case ENOTDIR:
      return IoErrorKind::kNotADirectory;
    case EISDIR:
      return IoErrorKind::kIsADirectory;
    case ENOTEMPTY:
      return IoErrorKind::kDirectoryNotEmpty;
    case EROFS:
      return IoErrorKind::kReadOnlyFilesystem;
    case ENOSPC:
    case EDQUOT:
      return IoErrorKind::kStorageFull;
    case EFBIG:
      return IoErrorKind::kFileTooLarge;
    case EBUSY:
      return IoErrorKind::kResourceBusy;
    case EXDEV:
      return IoErrorKind::kCrossesDevices;
    case ENAMETOOLONG:
      return IoErrorKind::kInvalidFilename;
    case EINVAL:
      return IoErrorKind::kInvalidInput;
    case ETIMEDOUT:
      return IoErrorKind::kTimedOut;
    case EINTR:
      return IoErrorKind::kInterrupted;
    case ENOSYS:
    // On Linux ENOTSUP has the same value and is covered by this case.
    case EOPNOTSUPP:
      return IoErrorKind::kUnsupported;
    case ENOMEM:
      return IoErrorKind::kOutOfMemory;
    default:
      return IoErrorKind::kOther;
  }
}

IoError IoError::from_errno(int code) {
  char buf[256];
  // The GNU strerror_r returns the text, not always in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  // text may point into buf, which ends with this function, so it has to be copied into the
  // message string here.
  return IoError(io_error_kind_from_errno(code), text, code);
}

std::string IoError::to_string() const {
  // Without an errno the message stands alone; with ENOENT, which is 2 on Linux, " (os error 2)"
  // follows it.
  if (os_error == 0) return message;
  return message + " (os error " + std::to_string(os_error) + ")";
}

std::string IoError::debug_string() const {
  std::string out;
  // The two forms differ in more than the code: the text is labelled "message" for a system error
  // and "error" for one without an errno.
  if (os_error != 0) {
    out = "Os { code: " + std::to_string(os_error) + ", kind: " + io_error_kind_name(kind) +
          ", message: ";
  } else {
    out = std::string("Custom { kind: ") + io_error_kind_name(kind) + ", error: ";
  }
  // Quotes and newlines in the message come out escaped, so they cannot be taken for the end of
  // the quoted text.
  base::append_debug_quoted(out, message);
  out += " }";
  return out;
}

}  // namespace wendrix_common
