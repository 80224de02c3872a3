#pragma once
// Key-encryption-key rotation sweep. The operator makes a new key current and lists the old one
// among the previous keys; every file stays readable through the keyring while the sweep
// (Engine::rewrap_stale, declared in engine.h) moves each table's key envelope to the current
// key in place, and the log moves by starting a new file: an empty one is truncated, which
// rewrites its header; one holding records is frozen into a segment, which goes once a flush
// covers it. Engine::kek_stale_files counts what is still under an older key.

#include <cstdint>
#include <optional>

#include "kvoril_storage/crypto.h"
#include "kvoril_storage/wal.h"

namespace kvoril_storage::engine {

// Whether a log header is under a key other than the current one (a header without kek_id
// counts as stale).
inline bool header_is_stale(const wal::EncHeader& header, const crypto::Keyring& keyring) {
  return header.kek_id != std::optional(keyring.current().kek_id());
}

}  // namespace kvoril_storage::engine
