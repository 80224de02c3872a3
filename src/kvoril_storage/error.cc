/*
 * Builds the storage layer's error values and turns them into text. The factories set a kind and
 * just the fields that kind uses, leaving the rest at their defaults, and the two renderers switch
 * on the same kind to pick those fields up again. An operating-system error travels as its bare
 * errno and gets its words when it is printed.
 */
#include "kvoril_storage/error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/text.h"

namespace kvoril_storage::error {
namespace {

std::string quoted(const std::string& text) { return base::debug_quoted(text); }

std::string errno_text(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  // The copy into a string has to happen here, because text may point into buf, which ends with
  // this call.
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

}  // namespace

IoError IoError::from_errno(int code) { return IoError{Kind::Os, code, {}}; }
IoError IoError::unexpected_eof(std::string message) {
  return IoError{Kind::UnexpectedEof, 0, std::move(message)};
}
IoError IoError::write_zero(std::string message) {
  return IoError{Kind::WriteZero, 0, std::move(message)};
}
IoError IoError::other(std::string message) { return IoError{Kind::Other, 0, std::move(message)}; }

bool IoError::is_interrupted() const { return kind == Kind::Os && code == EINTR; }

std::string IoError::to_string() const { return kind == Kind::Os ? errno_text(code) : message; }

StorageError StorageError::io(IoError error) {
  StorageError e(Kind::Io);
  e.io_ = std::move(error);
  return e;
}

StorageError StorageError::io_errno(int code) { return io(IoError::from_errno(code)); }

StorageError StorageError::corruption(std::uint64_t offset, std::string detail) {
  StorageError e(Kind::Corruption);
  e.offset_ = offset;
  e.text_ = std::move(detail);
  return e;
}

StorageError StorageError::crypto(std::string text) {
  StorageError e(Kind::Crypto);
  e.text_ = std::move(text);
  return e;
}

std::string StorageError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return "storage I/O error: " + io_.to_string();
    case Kind::Corruption:
      return "WAL corruption at offset " + std::to_string(offset_) + ": " + text_;
    case Kind::Crypto:
      return "at-rest crypto: " + text_;
  }
  // Each enumerator returns inside the switch; this line serves a kind_ value outside the enum.
  return {};
}

std::string StorageError::debug_string() const {
  switch (kind_) {
    case Kind::Io:
      return "Io(" + quoted(io_.to_string()) + ")";
    case Kind::Corruption:
      return "Corruption { offset: " + std::to_string(offset_) + ", detail: " + quoted(text_) +
             " }";
    case Kind::Crypto:
      return "Crypto(" + quoted(text_) + ")";
  }
  return {};
}

// Compares without a switch on the kind: fields the factories leave unused hold their defaults on
// both sides and so match. Text counts too, so two corruptions at one offset with different
// details are unequal.
bool StorageError::operator==(const StorageError& other) const {
  return kind_ == other.kind_ && io_.kind == other.io_.kind && io_.code == other.io_.code &&
         io_.message == other.io_.message && offset_ == other.offset_ && text_ == other.text_;
}

}  // namespace kvoril_storage::error
