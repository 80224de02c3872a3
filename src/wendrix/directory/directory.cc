/*
 * Holds what directory implementations share: the two lock specs, the default open_read built on
 * get_file_handle, the buffered stream, the file name check, and helpers that wrap an IoError in
 * each slot's error type.
 */
#include "wendrix/directory/directory.h"

#include "base/text.h"

namespace wendrix::directory {

using wendrix_common::IoError;
using wendrix_common::IoErrorKind;

const LockSpec& INDEX_WRITER_LOCK = *new LockSpec{".wendrix-writer.lock", false};
const LockSpec& META_LOCK = *new LockSpec{".wendrix-meta.lock", true};

WritePtr make_write_ptr(std::unique_ptr<wendrix_common::TerminatingWrite> inner) {
  return std::make_unique<wendrix_common::BufWriter>(std::move(inner));
}

std::expected<FileSlice, OpenReadError> Directory::open_read(
    const std::filesystem::path& path) const {
  auto handle = get_file_handle(path);
  if (!handle) return std::unexpected(std::move(handle.error()));
  return FileSlice(std::move(*handle));
}

IoResult<void> check_file_name(const std::filesystem::path& path) {
  const std::string& name = path.native();
  // Only the whole names "." and ".." are refused, so "a..b" passes, while an absolute path fails
  // by its "/". A NUL must go too, since a C path call would stop there and reach a different
  // file.
  const bool is_plain = !name.empty() && name != "." && name != ".." &&
                        name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
  if (is_plain) return {};
  return std::unexpected(
      IoError(IoErrorKind::kInvalidInput, "Invalid file name " + base::debug_quoted(name) +
                                              ": expected a plain file name inside the directory"));
}

// The IoError moves behind a shared pointer to const, so copies of the refusal share one error
// object.
OpenReadError open_read_refusal(const std::filesystem::path& path, IoError error) {
  return {OpenReadError::IoError{std::make_shared<const IoError>(std::move(error)), path}};
}

OpenWriteError open_write_refusal(const std::filesystem::path& path, IoError error) {
  return {OpenWriteError::IoError{std::make_shared<const IoError>(std::move(error)), path}};
}

DeleteError delete_refusal(const std::filesystem::path& path, IoError error) {
  return {DeleteError::IoError{std::make_shared<const IoError>(std::move(error)), path}};
}

LockError lock_refusal(IoError error) {
  return {LockError::IoError{std::make_shared<const IoError>(std::move(error))}};
}

}  // namespace wendrix::directory
