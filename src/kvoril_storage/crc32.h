#pragma once
// Checksums the frames of WAL records and of the re-wrap journal (see base/crc32.h).

#include "base/crc32.h"

namespace kvoril_storage::crc32 {

using base::crc32::extend;
using base::crc32::value;

}  // namespace kvoril_storage::crc32
