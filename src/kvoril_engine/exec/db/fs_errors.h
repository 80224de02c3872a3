#pragma once
// File-system failures of the storage seam as engine errors.

#include "kvoril_engine/error.h"
#include "kvoril_storage/error.h"

namespace kvoril_engine::exec {

// The catalog I/O kind, carrying the operating-system error where there is one.
EngineError io_error_of(const kvoril_storage::StorageError& err);
// Whether the failure is a missing path (ENOENT).
bool is_not_found(const kvoril_storage::StorageError& err);

}  // namespace kvoril_engine::exec
