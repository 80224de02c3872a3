/*
 * Decides whether a configuration may start, turns it into storage settings, and writes data out
 * when the server stops. The start-up checks return an error text instead of exiting, so the
 * caller prints it and picks the exit path. The exposure check reads only the configuration, while
 * the key and keytab steps also open files, and the keytab step changes the process environment.
 * The keyring that load_keyring builds is meant to be moved into storage_options. At the stop,
 * shutdown_flush takes the database's write lock, runs flush_for_shutdown under it and turns a
 * failure into one log line.
 */
#include "kvoril_server/lifecycle/startup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <span>
#include <sstream>
#include <vector>

#include "base/text.h"
#include "kvoril_cluster/host/host.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/ts/ts_store.h"
#include "kvoril_engine/vector/vector_layer.h"
#include "kvoril_server/context.h"

namespace kvoril_server {
namespace host = kvoril_cluster::host;
}  // namespace kvoril_server
#include "kvoril_storage/posfile.h"

namespace kvoril_server::startup {
namespace fs = std::filesystem;
using kvoril_config::Config;

// Judges the text alone and looks up no names, so a host name other than exactly "localhost"
// counts as reachable from outside, even if it would resolve to 127.0.0.1.
bool is_loopback_bind(std::string_view addr) {
  if (addr == "localhost") return true;
  std::string host(addr);
  // inet_pton does not accept brackets, so "[::1]" becomes "::1" first. The size test must come
  // first, because front() on an empty string is undefined.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // ::ffff:127.x.x.x is the IPv4 loopback seen through a dual-stack socket.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// A password with SCRAM switched off does not count, since no login would ask for it. GSSAPI
// counts by itself.
bool client_auth_configured(const Config& config) {
  return (config.auth.scram_enabled && !config.auth.superuser_password.empty()) ||
         config.auth.gssapi_enabled;
}

namespace {

// The host of a member address "host:port" or "[v6]:port"; a text without a port is all host.
std::string_view member_host(std::string_view address) {
  // "[::1]:7100" gives "[::1]", with the brackets kept because is_loopback_bind strips them. An
  // unclosed bracket returns the whole text, which then fails to parse and counts as off loopback.
  if (address.starts_with('[')) {
    auto close = address.find(']');
    return close == std::string_view::npos ? address : address.substr(0, close + 1);
  }
  auto colon = address.find(':');
  if (colon != std::string_view::npos && address.find(':', colon + 1) == std::string_view::npos) {
    return address.substr(0, colon);
  }
  return address;  // no port, or a bare IPv6 address
}

// Called with at least one seed. The members count as loopback only if the bind address and every
// seed do, so one remote or named seed is enough to apply the stricter rules. Mode cert passes
// with no further test here.
std::expected<void, std::string> check_internode_exposure(const Config& config,
                                                          std::vector<std::string>* warnings) {
  bool all_loopback = is_loopback_bind(config.server.bind_addr);
  for (const auto& seed : config.cluster.seeds) {
    all_loopback = all_loopback && is_loopback_bind(member_host(seed));
  }
  const auto mode = config.auth.internode_auth;
  if (mode == kvoril_config::InternodeAuth::none) {
    // `given` tells a "none" the operator wrote from the built-in default; only the written one
    // gets past this refusal and the next. This one comes first, so a remote cluster with
    // passwords gets the non-loopback text.
    if (!all_loopback && !config.given.contains("auth.internode_auth")) {
      return std::unexpected(std::string(
          "refusing cluster mode on non-loopback members without internode authentication: set "
          "auth.internode_auth to cert (mutual TLS) or token"));
    }
    // Clients that must log in would otherwise meet a side door that needs none.
    if (client_auth_configured(config) && !config.given.contains("auth.internode_auth")) {
      return std::unexpected(std::string(
          "refusing cluster mode with client authentication but no internode authentication: set "
          "auth.internode_auth to token or cert, or to none explicitly"));
    }
    // Reached on loopback too, so each accepted "none" is announced when the caller passes a list.
    if (warnings != nullptr) {
      warnings->push_back(
          "kvoril WARNING: auth.internode_auth = none — any host that can reach :" +
          std::to_string(config.cluster.internode_port) +
          " has unauthenticated read/write/DDL on this cluster. Set auth.internode_auth to "
          "`token` (shared secret) or `cert` (mutual TLS).");
    }
  }
  if (mode == kvoril_config::InternodeAuth::token && !all_loopback &&
      !config.auth.internode_token_plaintext) {
    return std::unexpected(std::string(
        "refusing token internode authentication without TLS on non-loopback members: use "
        "auth.internode_auth = cert (mutual TLS, recommended), or set "
        "auth.internode_token_plaintext = true to accept unencrypted internode frames"));
  }
  return {};
}

}  // namespace

// The listen check runs first, so a configuration with several problems reports that one. Seeds
// are what makes a configuration a cluster; without them the internode settings are not looked at.
std::expected<void, std::string> check_exposure(const Config& config,
                                                std::vector<std::string>* warnings) {
  const std::string& addr = config.server.bind_addr;
  if (!is_loopback_bind(addr) && !client_auth_configured(config)) {
    return std::unexpected(
        "refusing to listen on " + addr +
        " without client authentication: set auth.superuser_password or auth.gssapi_enabled, or "
        "bind server.bind_addr to 127.0.0.1");
  }
  if (!config.cluster.seeds.empty()) {
    if (auto ok = check_internode_exposure(config, warnings); !ok) return ok;
  }
  // No front end checks client certificates: the switch must not look as if it did.
  if (config.auth.x509_enabled) {
    return std::unexpected(std::string(
        "auth.x509_enabled = true is not supported: this build has no X.509 client certificate "
        "login; set auth.x509_enabled = false"));
  }
  return {};
}

// A key file that is set gets loaded even with encryption off, so a bad path is reported at start.
// Whether encryption is on travels separately, as at_rest in storage_options. The kms refusal
// comes before any file is opened.
std::expected<std::optional<kvoril_storage::crypto::Keyring>, std::string> load_keyring(
    const Config& config) {
  const auto& enc = config.encryption;
  if (!enc.at_rest_enabled && enc.at_rest_keyfile.empty()) return std::nullopt;
  if (enc.at_rest_kek_source == kvoril_config::KekSource::kms) {
    return std::unexpected(
        std::string("encryption.at_rest_kek_source = kms is not yet implemented; use keyfile"));
  }
  if (enc.at_rest_keyfile.empty()) {
    return std::unexpected(std::string("at-rest encryption needs encryption.at_rest_keyfile"));
  }
  auto current = kvoril_storage::crypto::Kek::from_keyfile(enc.at_rest_keyfile);
  if (!current) return std::unexpected(current.error().to_string());
  std::vector<kvoril_storage::crypto::Kek> previous;
  // Previous keys keep their configured order, and one that cannot be loaded fails the whole call
  // rather than being left out.
  for (const auto& path : enc.at_rest_previous_keyfiles) {
    auto kek = kvoril_storage::crypto::Kek::from_keyfile(path);
    if (!kek) return std::unexpected(kek.error().to_string());
    previous.push_back(std::move(*kek));
  }
  return kvoril_storage::crypto::Keyring(std::move(*current), std::move(previous));
}

// KRB5_KTNAME is set last, after the file has proved readable, and replaces any inherited value.
// Since setenv must not race with getenv in other threads, call this before threads that read the
// environment are running.
std::expected<void, std::string> prepare_keytab(const Config& config) {
  if (!config.auth.gssapi_enabled) return {};
  const std::string& path = config.auth.gssapi_keytab;
  if (path.empty()) {
    return std::unexpected(std::string(
        "auth.gssapi_enabled = true requires auth.gssapi_keytab (the service keytab path)"));
  }
  const std::string unreadable =
      "auth.gssapi_keytab " + base::debug_quoted(path) + " does not exist or is not readable";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(unreadable);
  // Read a byte now: a keytab that cannot be read would otherwise only fail the first login.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(unreadable);
  char byte;
  ssize_t n;
  // A signal can interrupt the read before it has any data; that says nothing about the file, so
  // the read is repeated.
  do {
    n = ::read(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  // Opening a directory read-only succeeds, and it is the read that fails, so this test catches
  // it. An empty file gives 0 and passes; the content is not examined.
  if (n < 0) return std::unexpected(unreadable);
  ::setenv("KRB5_KTNAME", path.c_str(), 1);
  return {};
}

kvoril_storage::engine::EngineOptions storage_options(
    const Config& config, const std::optional<memory::MemoryBudget>& budget,
    std::optional<kvoril_storage::crypto::Keyring> keyring) {
  const auto& s = config.storage;
  kvoril_storage::engine::EngineOptions o;
  o.keyring = std::move(keyring);
  // A directory of nothing but whitespace leaves the option unset, which is different from an
  // empty path.
  const std::string_view archive = base::trim_unicode_whitespace(s.wal_archive_dir);
  if (!archive.empty()) o.wal_archive_dir = fs::path(std::string(archive));
  // Sizes come from one place for both cases: with a budget they are the budget's, otherwise those
  // of the individual configuration keys.
  const memory::MemoryBudget sizes = memory::storage_sizes(config, budget);
  o.flush_threshold_bytes = sizes.memtable;
  o.read_cache_entries = sizes.read_cache_entries;
  o.read_cache_bytes = sizes.read_cache_bytes;
  o.scan_row_budget = sizes.scan_rows;
  o.scan_byte_budget = sizes.scan_bytes;
  o.search_writer_bytes = sizes.search_writer;
  o.tsdb_head_bytes = sizes.ts_head;
  o.block_cache_bytes = sizes.block_cache;
  o.ttl_sweep_secs = s.ttl_reclaim_interval_secs;
  o.statement_timeout_secs = s.statement_timeout_secs;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (s.block_target_kb == 0) {
    o.block_bytes = 16384;
  } else {
    // Saturates instead of wrapping: 64 gives 65536, while any value above kMax / 1024 would
    // overflow the multiplication and becomes kMax.
    o.block_bytes = s.block_target_kb > kMax / 1024 ? kMax : s.block_target_kb * 1024;
  }
  o.parallel_scan_threads = s.parallel_scan_threads;
  o.wal_archive_retention_secs = s.wal_archive_retention_secs;
  o.wal_archive_max_lag_secs = s.wal_archive_max_lag_secs;
  o.at_rest = config.encryption.at_rest_enabled;
  o.vector_file_backed = s.vector_file_backed;
  o.defer_startup_work = true;
  return o;
}

std::pair<std::uint64_t, std::uint64_t> record_start(const fs::path& data_dir,
                                                     const fs::path& cgroup_root) {
  return host::record_start(data_dir, cgroup_root);
}

std::expected<std::uint64_t, std::string> reset_oom_counter(const fs::path& data_dir,
                                                            const fs::path& cgroup_root) {
  return host::reset_oom_counter(data_dir, cgroup_root);
}

// Kills are tested first, so they are reported even for start 1: (1, 2) gives a line, (2, 0) gives
// the short one, and (1, 0) gives none.
std::optional<std::string> start_record_line(std::uint64_t start, std::uint64_t oom_kills) {
  if (oom_kills > 0) {
    return "kvoril: start #" + std::to_string(start) + " \u2014 " + std::to_string(oom_kills) +
           " kernel OOM kill(s) in this cgroup since the previous start (the last run likely died "
           "to the OOM killer)";
  }
  if (start > 1) return "kvoril: start #" + std::to_string(start);
  return std::nullopt;
}

// One engine's failure does not stop the others. The errors are gathered as "name: text" joined by
// "; " and returned at the very end, after the vector, time-series and search steps have had their
// turn.
std::expected<void, std::string> flush_for_shutdown(kvoril_engine::exec::Database& db) {
  constexpr std::uint64_t kMinFlush = 64 * 1024;
  std::string failures;
  auto flush_all = [&](const auto& engines) {
    for (const auto& [name, engine] : engines) {
      // The null test has to precede the calls on the engine. Small memtables are skipped, which
      // is not a failure: their rows stay in the write-ahead log.
      if (!engine || engine->is_ephemeral() || engine->memtable().size() < kMinFlush) continue;
      if (auto r = engine->flush(); !r) {
        if (!failures.empty()) failures += "; ";
        failures += name + ": " + r.error().to_string();
      }
    }
  };
  flush_all(db.table_engines());
  flush_all(db.index_engines());
  // Changed vector graphs, so the next start loads them instead of rebuilding; a failed save is
  // logged by name and the next start catches the snapshot up from the rows.
  kvoril_engine::vector::save_vector_indexes(db);
  // Time-series heads go to blocks through the engine, so their rollups are fed too; a failed
  // store is logged by name and its write-ahead log replays it at the next start.
  (void)ts_release_heads(db, 1);
  // Dirty search indexes commit, so the next start finds them at their newest row.
  db.layers().search->commit_uncommitted();
  if (!failures.empty()) return std::unexpected(failures);
  return {};
}

// Returns nothing on success and a finished log line otherwise. Both branches hold their write
// guard until they return, so no other writer gets in during the flush.
std::optional<std::string> shutdown_flush(shared::Context& ctx) {
  if (kvoril_cluster::node::Node* node = ctx.backend().as_node()) {
    // The node drains its deferred maintenance and relieves memory first; a lock that stays
    // busy leaves the flush to the write-ahead logs, said before the clean-shutdown line.
    constexpr std::string_view kBusy = "engine lock busy for 10s";
    if (!node->prepare_shutdown()) return flush_failed_line(kBusy);
    auto guard = node->local_write_bounded(std::chrono::seconds(10));
    if (!guard) {
      // A failed bounded wait does not say why. If a read probe gets through, the lock was merely
      // busy; if it fails, its own error, such as a poisoned lock, is the better reason to report.
      auto probe = node->db().read_now();
      return flush_failed_line(probe ? std::string(kBusy) : probe.error().to_string());
    }
    if (auto flushed = flush_for_shutdown(***guard); !flushed) {
      return flush_failed_line(flushed.error());
    }
    return std::nullopt;
  }
  // A backend may have no local database lock at all, and the lock may also hold an empty pointer;
  // both give the same line, and the second can only be seen once the guard is held.
  auto* lock = ctx.backend().database_lock();
  if (lock == nullptr) return flush_failed_line("no local database to flush");
  auto guard = lock->try_write();
  if (!guard) return flush_failed_line(guard.error().to_string());
  auto& db = **guard;
  if (!db) return flush_failed_line("no local database to flush");
  if (auto flushed = flush_for_shutdown(*db); !flushed) return flush_failed_line(flushed.error());
  return std::nullopt;
}

std::string flush_failed_line(std::string_view reason) {
  return "kvoril: shutdown flush failed: " + std::string(reason) +
         "; the write-ahead logs replay it at the next start";
}

}  // namespace kvoril_server::startup
