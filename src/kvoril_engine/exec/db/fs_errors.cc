/*
 * Translates storage failures for the engine by looking at the I/O error a storage error may carry
 * as its source.
 */
#include "kvoril_engine/exec/db/fs_errors.h"

#include <cerrno>
#include <system_error>

namespace kvoril_engine::exec {

EngineError io_error_of(const kvoril_storage::StorageError& err) {
  const kvoril_storage::IoError* io = err.source();
  if (io && io->kind == kvoril_storage::IoError::Kind::Os) {
    return EngineError::io(std::error_code(io->code, std::system_category()));
  }
  // Without an operating-system code the error becomes a generic io_error that keeps the most
  // specific text at hand.
  return EngineError::io(std::make_error_code(std::errc::io_error),
                         io ? io->to_string() : err.to_string());
}

bool is_not_found(const kvoril_storage::StorageError& err) {
  const kvoril_storage::IoError* io = err.source();
  return io && io->kind == kvoril_storage::IoError::Kind::Os && io->code == ENOENT;
}

}  // namespace kvoril_engine::exec
