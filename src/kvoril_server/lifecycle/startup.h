#pragma once
// The checks and records of the server's start-up that need no running server: the listen and
// mode refusals, the at-rest keys, the GSSAPI keytab, the storage options, the start record and
// the shutdown flush. `run` (run.h) strings them together.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kvoril_config/config.h"
#include "kvoril_server/lifecycle/memory.h"
#include "kvoril_storage/crypto.h"
#include "kvoril_storage/options.h"

namespace kvoril_engine::exec {
class Database;
}
namespace kvoril_server::shared {
class Context;
}

namespace kvoril_server::startup {

// 127.0.0.0/8, ::1 (bracketed or not) and "localhost"; empty, 0.0.0.0 and :: are not.
bool is_loopback_bind(std::string_view bind_addr);

// Client logins are checked: SCRAM with a superuser password, or GSSAPI.
bool client_auth_configured(const kvoril_config::Config& config);

// Refuses a non-loopback listen address while clients would log in anonymously; in cluster mode,
// members off loopback without internode authentication (unless auth.internode_auth = none was
// given explicitly) or with a token handshake in front of plaintext frames (unless
// auth.internode_token_plaintext allows it); cluster mode, which this build cannot run yet; and
// X.509 client login, which it does not offer. The texts follow "kvoril: ". Lines to log on
// success go to `warnings`.
std::expected<void, std::string> check_exposure(const kvoril_config::Config& config,
                                                std::vector<std::string>* warnings = nullptr);

// The at-rest keys, when encryption is on or a key file is set; none otherwise.
std::expected<std::optional<kvoril_storage::crypto::Keyring>, std::string> load_keyring(
    const kvoril_config::Config& config);

// With GSSAPI on: the keytab must be set and readable now, not at the first login. Sets
// KRB5_KTNAME so the GSSAPI library finds it.
std::expected<void, std::string> prepare_keytab(const kvoril_config::Config& config);

// The storage engine's options from the configuration and the memory budget.
kvoril_storage::engine::EngineOptions storage_options(
    const kvoril_config::Config& config, const std::optional<memory::MemoryBudget>& budget,
    std::optional<kvoril_storage::crypto::Keyring> keyring);

// The per-start counters in <data_dir>/runtime: (start number, OOM kills since the previous
// start). `cgroup_root` is where sys/fs/cgroup/memory.events is looked up ("/" normally).
std::pair<std::uint64_t, std::uint64_t> record_start(
    const std::filesystem::path& data_dir, const std::filesystem::path& cgroup_root = "/");
// Takes the cgroup's current OOM-kill count as the new baseline in <data_dir>/runtime and gives
// the kills counted since the previous baseline (never negative).
std::expected<std::uint64_t, std::string> reset_oom_counter(
    const std::filesystem::path& data_dir, const std::filesystem::path& cgroup_root = "/");
// The line for a start record; none for a plain first start.
std::optional<std::string> start_record_line(std::uint64_t start, std::uint64_t oom_kills);

// The orderly-shutdown flush of a standalone database (caller holds the write side of its
// lock): memtables of at least 64 KiB go to table files. The error names what failed.
std::expected<void, std::string> flush_for_shutdown(kvoril_engine::exec::Database& db);

// The orderly stop's flush of the context's backend under the write side of the database lock.
// A flush that failed or was skipped (poisoned lock) gives its report line; the write-ahead logs
// still hold the data, so the stop stays clean.
std::optional<std::string> shutdown_flush(shared::Context& ctx);

// "kvoril: shutdown flush failed: <reason>; the write-ahead logs replay it at the next start"
std::string flush_failed_line(std::string_view reason);

}  // namespace kvoril_server::startup
