// The context's live-configuration operations: show, get one key, set one key.

#include "kvoril_server/session/config_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "kvoril_server/observe/audit.h"
#include "kvoril_server/context.h"
#include "kvoril_cluster/host/memguard.h"
#include "kvoril_cluster/node/node.h"

namespace kvoril_server {
namespace memguard = kvoril_cluster::host::memguard;
}  // namespace kvoril_server

namespace kvoril_server::shared {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

constexpr std::array<std::string_view, 5> kLogFileKeys = {
    "observability.log_file", "observability.query_log_file", "observability.slow_query_log_file",
    "observability.error_log_file", "observability.login_log_file"};

Value to_value(const nlohmann::json& j) {
  auto parsed = base::json::parse(j.dump());
  return parsed ? std::move(*parsed) : Value();
}

Value error_object(std::string text) {
  Value body = Value::object();
  body.add_member("error", std::move(text));
  return body;
}

bool is_within(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> check_log_path(std::string_view path, std::string_view data_dir) {
  if (path.empty()) return std::nullopt;  // logging to this file is turned off
  const std::string p(path);
  std::error_code ec;
  const fs::path where = fs::weakly_canonical(fs::absolute(fs::path(p).parent_path(), ec), ec) /
                         fs::path(p).filename();
  const fs::path data = fs::weakly_canonical(fs::absolute(fs::path(data_dir), ec), ec);
  if (!data.empty() && is_within(where, data)) return "is inside the data directory";
  // O_NOFOLLOW refuses a link in the last component; the directory part was resolved above, so
  // a linked directory into the data directory is refused as well.
  const int fd =
      ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return "is a symbolic link";
    // A directory cannot be opened for writing; a FIFO without a reader refuses a non-blocking
    // writer.
    if (errno == EISDIR || errno == ENXIO) return "is not a regular file";
    return std::string("cannot open: ") + std::strerror(errno);
  }
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return "is not a regular file";
  return std::nullopt;
}

Value Context::config_show_json() { return to_value(config_snapshot().to_redacted_json()); }

JsonAnswer Context::config_get_json(std::string_view key) {
  auto value = config_snapshot().get_key_redacted(key);
  if (!value) return {404, error_object("unknown config key: " + std::string(key))};
  Value body = Value::object();
  body.add_member("key", std::string(key));
  body.add_member("value", to_value(*value));
  return {200, std::move(body)};
}

JsonAnswer Context::config_set(std::string_view key, std::string_view value) {
  // A damaged configuration is never changed further: the lock cannot be read past its poison.
  auto current = config_.try_snapshot();
  if (!current) return {500, error_object(current.error().to_string())};
  // Refusals are decided on a copy first, so a 400 never touches memory or the file.
  const kvoril_config::Config before = std::move(*current);
  auto changed = before.with_key_set(key, value);
  if (!changed) return {400, error_object(std::move(changed).error())};
  // The file form holds signed 64-bit integers only.
  if (auto text = changed->to_toml_string(); !text) {
    return {400, error_object("invalid value for `" + std::string(key) + "`: " + text.error())};
  }
  for (std::string_view log_key : kLogFileKeys) {
    if (key != log_key) continue;
    if (auto refused = check_log_path(value, before.server.data_dir)) {
      return {400, error_object("invalid value for `" + std::string(key) +
                                "`: " + std::string(value) + " " + *refused)};
    }
  }

  auto set = config_.set_key(key, value);
  if (!set) {
    const bool is_write_failure = set.error().starts_with("could not write ");
    return {static_cast<std::uint16_t>(is_write_failure ? 500 : 400),
            error_object(std::move(set).error())};
  }
  const kvoril_config::Config now = config_snapshot();
  if (key.starts_with("observability.")) {
    replace_audit(audit_builder_ ? audit_builder_(now.observability) : audit::AuditSettings::from(now.observability));
  }
  if (key == "cluster.hint_max_age_secs" || key == "cluster.hint_max_disk_mb") {
    if (auto* node = backend_.as_node()) {
      node->set_hint_limits(now.cluster.hint_max_age_secs, now.cluster.hint_max_disk_mb);
    }
  }
  if (key == "cluster.bootstrap_duty_pct") {
    if (auto* node = backend_.as_node()) node->set_bootstrap_duty_pct(now.cluster.bootstrap_duty_pct);
  }
  if (key.starts_with("cluster.anti_entropy_")) {
    if (auto* node = backend_.as_node()) {
      node->ae.configure(now.cluster.anti_entropy_interval_secs,
                         now.cluster.anti_entropy_max_interval_secs,
                         now.cluster.anti_entropy_adaptive);
    }
  }
  if (key == "iwm.jemalloc_purge_on_relax") {
    memguard::PURGE_ON_RELAX.store(now.iwm.jemalloc_purge_on_relax, std::memory_order_relaxed);
  }

  Value body = Value::object();
  body.add_member("applied", set->is_live);
  body.add_member("key", std::string(key));
  body.add_member("ok", true);
  body.add_member("persisted", !config_.file().empty());
  body.add_member("restart_required", !set->is_live);
  // A success the next start undoes must say so where the operator reads the answer.
  if (!set->is_live && config_.file().empty()) {
    body.add_member("warning", std::string(key) +
                                   " needs a restart and this server has no configuration file "
                                   "(--config): the change is lost at restart");
  }
  return {200, std::move(body)};
}

}  // namespace kvoril_server::shared
