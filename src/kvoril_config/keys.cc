// Setting keys by name, the live keys and the KVORIL_INFERENCE_<KEY> overrides.
//
// A value text is typed by the kind its key has in the JSON form; the changed form is read back
// whole, so the section readers' range and word checks guard every change by name.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "kvoril_config/config.h"
#include "kvoril_config/reader.h"

// POSIX leaves this declaration to the program. It stands outside the namespace because inside one
// it would name a different variable.
extern char** environ;

namespace kvoril_config {
namespace {

// The length is written out: one entry too many fails to compile, but one too few leaves an empty
// name at the end, and is_live_key("") would then be true. Change the number together with the
// list. Nothing checks the names against the key tables, so a misspelt one simply never matches.
constexpr std::array<std::string_view, 52> kLiveKeys = {
    "observability.self_scrape",
    "observability.self_scrape_interval_secs",
    "observability.node_stats",
    "observability.node_stats_interval_secs",
    "observability.slow_query_ms",
    "observability.query_log_enabled",
    "observability.query_log_masked",
    "observability.login_log_enabled",
    "observability.error_log_level",
    "observability.per_table_metrics",
    "observability.log_format",
    "observability.log_file",
    "observability.query_log_file",
    "observability.slow_query_log_file",
    "observability.error_log_file",
    "observability.login_log_file",
    "cluster.anti_entropy_interval_secs",
    "cluster.anti_entropy_max_interval_secs",
    "cluster.anti_entropy_adaptive",
    "cluster.hint_max_age_secs",
    "cluster.hint_max_disk_mb",
    "ui.enabled",
    "server.read_only",
    "server.max_connections",
    "server.status_auth_required",
    "server.version_disclosure",
    "server.handshake_timeout_secs",
    "auth.failed_login_rate_limit",
    "cluster.bootstrap_duty_pct",
    "witness.duty_pct",
    "mqtt.max_connections",
    "mqtt.max_packet_bytes",
    "mqtt.max_inflight",
    "mqtt.outbox_messages",
    "mqtt.max_queued_per_session",
    "mqtt.max_retained",
    "mqtt.session_expiry_max_secs",
    "mqtt.connect_rate_limit",
    "mqtt.max_topic_levels",
    "mqtt.max_topic_bytes",
    "mqtt.max_subs_per_session",
    "mqtt.sys_topics_enabled",
    "iwm.disk_low_watermark",
    "iwm.disk_resume_watermark",
    "iwm.sentinel",
    "iwm.conn_rate",
    "iwm.conn_burst",
    "iwm.ops_rate_overloaded",
    "iwm.jemalloc_purge_on_relax",
    "iwm.max_concurrent_scans",
    "iwm.heavy_scan_rows",
    "iwm.disconnect_cancellation",
};

// Read through kSecretKeys by to_redacted_json, which splits every entry at its dot without
// checking for one; an entry must therefore have the form section.key.
constexpr std::array<std::string_view, 5> kSecrets = {
    "auth.superuser_password",
    "auth.internode_token",
    "auth.internode_witness_token",
    "witness.password",
    "inference.api_key",
};

// The keys outside the auth and encryption sections that name a file or directory, and the
// query log's masking switch.
constexpr std::array<std::string_view, 10> kSuperuserKeys = {
    "server.data_dir",
    "storage.wal_archive_dir",
    "observability.log_file",
    "observability.query_log_file",
    "observability.slow_query_log_file",
    "observability.error_log_file",
    "observability.login_log_file",
    "observability.query_log_masked",
    "witness.primary_tls_ca",
    "inference.tls_ca",
};

// What follows the prefix is lower-cased to give the key, so KVORIL_INFERENCE_API_KEY sets
// inference.api_key.
constexpr std::string_view kEnvPrefix = "KVORIL_INFERENCE_";

// Length of the Unicode white-space character at the start of `text`, or 0.
std::size_t white_space_at(std::string_view text) {
  // Bytes are compared as unsigned, because where char is signed a byte such as 0xC2 is negative
  // and would match none of the tests below.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (text.empty()) return 0;
  unsigned char c = b(0);
  // Covers the space and the ASCII controls from tab to carriage return.
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // The two-byte cases are U+0085 and the no-break space U+00A0. What remains takes three bytes,
  // hence the length check that follows.
  if (c == 0xC2 && text.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (text.size() < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the Unicode white-space character that ends `text`, or 0.
std::size_t white_space_before_end(std::string_view text) {
  // Tries tails of one, two and three bytes and accepts one if a single white-space character
  // fills it exactly. For text ending in C2 A0 the one-byte tail A0 is no match, and the two-byte
  // tail is. For a tail like " a" white_space_at gives 1, not 2, so a letter at the end is never
  // cut off.
  for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    std::string_view tail = text.substr(text.size() - len);
    if (white_space_at(tail) == len) return len;
  }
  return 0;
}

// Returns a view into the caller's text, empty if there was nothing but white space.
std::string_view trim(std::string_view text) {
  while (std::size_t n = white_space_at(text)) text.remove_prefix(n);
  while (std::size_t n = white_space_before_end(text)) text.remove_suffix(n);
  return text;
}


// Ignores surrounding white space and ASCII letter case, so " Yes " is true. Anything outside the
// eight words, empty text included, gives nullopt and not false.
std::optional<bool> parse_bool(std::string_view text) {
  std::string word = base::ascii_lower(trim(text));
  if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
  if (word == "0" || word == "false" || word == "no" || word == "off") return false;
  return std::nullopt;
}

// A signed 64-bit decimal: an optional sign and one or more ASCII digits, nothing else.
std::optional<std::int64_t> parse_integer(std::string_view text) {
  text = trim(text);
  bool negative = false;
  // The sign is taken off by hand since std::from_chars does not accept a leading '+'. One sign at
  // most goes: "+-5" leaves "-5", which fails the digit check, and a lone "-" leaves nothing and
  // is refused as well.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Parse with the sign attached so that the most negative value is in range.
  std::string digits = (negative ? "-" : "") + std::string(text);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Reports overflow too: 9223372036854775808 is one past the signed maximum and gives nullopt,
  // while -9223372036854775808 is accepted.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Splits at commas, trims each piece and drops the empty ones: "a, ,b," gives ["a","b"], and empty
// text gives an empty list. There is no quoting, so an element cannot contain a comma.
nlohmann::json parse_list(std::string_view text) {
  nlohmann::json list = nlohmann::json::array();
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) list.push_back(std::string(piece));
    // Must come before the prefix is removed: npos + 1 wraps to 0, so nothing would be removed and
    // the loop would not end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return list;
}

}  // namespace

const std::span<const std::string_view> LIVE_KEYS{kLiveKeys};
const std::span<const std::string_view> kSecretKeys{kSecrets};

bool is_live_key(std::string_view key) {
  return std::find(kLiveKeys.begin(), kLiveKeys.end(), key) != kLiveKeys.end();
}

// The two sections match by prefix alone, so a name like "auth.nope" is true even though no such
// key exists. Other keys have to equal a list entry exactly. The answer is independent of
// is_live_key: auth.failed_login_rate_limit is true for both.
bool is_superuser_key(std::string_view key) {
  if (key.starts_with("auth.") || key.starts_with("encryption.")) return true;
  return std::find(kSuperuserKeys.begin(), kSuperuserKeys.end(), key) != kSuperuserKeys.end();
}

// Returns a changed copy and leaves *this as it was, on success and on failure alike. The checks
// run from the name to the value: dot, section, key, encoding, kind, and finally the section
// readers' own rules.
std::expected<Config, std::string> Config::with_key_set(std::string_view key,
                                                        std::string_view value) const {
  // Error texts show this cleaned copy, while the lookup uses the raw bytes of the key.
  const std::string shown_key = read::utf8_lossy(key);
  std::size_t dot = key.find('.');
  if (dot == std::string_view::npos) {
    return std::unexpected(fmt::format("key must be `section.field`, got `{}`", shown_key));
  }
  std::string section_name(key.substr(0, dot));
  std::string field_name(key.substr(dot + 1));

  // Needs the plain form: from the redacted one, the masks would be read back as the new secrets.
  nlohmann::json form = to_json_value();
  auto section = form.find(section_name);
  if (section == form.end() || !section->is_object()) {
    return std::unexpected(
        fmt::format("unknown config section: `{}`", read::utf8_lossy(section_name)));
  }
  auto member = section->find(field_name);
  if (member == section->end()) {
    return std::unexpected(fmt::format("unknown config key: `{}`", shown_key));
  }
  auto invalid = [&](std::string_view reason) {
    return std::unexpected(fmt::format("invalid value for `{}`: {}", shown_key, reason));
  };
  // Every text of the configuration is UTF-8; a value that is not is refused, never mangled.
  if (!read::is_utf8(value)) return invalid("expected UTF-8 text");

  if (member->is_boolean()) {
    auto b = parse_bool(value);
    // Quoting the value is limited to boolean and integer keys; the secrets are text keys and do
    // not get here.
    if (!b) return invalid(fmt::format("expected a boolean, got `{}`", value));
    *member = *b;
  } else if (member->is_number_integer()) {
    // nlohmann counts unsigned numbers as integers too, so every numeric key takes this branch.
    // The text is parsed as signed 64-bit, which makes 9223372036854775807 the largest number that
    // can be set by name.
    auto i = parse_integer(value);
    if (!i) return invalid(fmt::format("expected an integer, got `{}`", value));
    *member = *i;
  } else if (member->is_array()) {
    *member = parse_list(value);
  } else {
    *member = std::string(value);
  }

  // Catches what the kind alone cannot: "70000" for server.rest_port is a good integer, but the
  // reader refuses it for a u16, and its message is wrapped with the key name. Words of
  // enumerations are checked here as well, having been stored as plain text.
  auto changed = from_json_value(form);
  if (!changed) return invalid(changed.error());
  return std::move(*changed);
}

// Applies the overrides one after another, each on the result of the last. The first failure ends
// the run and returns an error naming the variable, so a partly overridden configuration never
// gets out.
std::expected<Config, std::string> Config::with_env_overrides_from(
    Config config, std::vector<std::pair<std::string, std::string>> environment) {
  std::erase_if(environment, [](const auto& entry) {
    return entry.first.size() < kEnvPrefix.size() || !entry.first.starts_with(kEnvPrefix);
  });
  // Makes the outcome independent of the environment's order. If two names lower to the same key,
  // the later one wins: upper-case letters sort first, so KVORIL_INFERENCE_model is applied after
  // KVORIL_INFERENCE_MODEL and prevails.
  std::sort(environment.begin(), environment.end());
  for (const auto& [name, value] : environment) {
    // A variable with no such key is an error, not ignored. The bare prefix yields "inference.",
    // which is refused as an unknown key.
    std::string key = "inference." + base::ascii_lower(std::string_view(name).substr(kEnvPrefix.size()));
    auto changed = config.with_key_set(key, value);
    if (!changed) {
      return std::unexpected(fmt::format("{}: {}", read::utf8_lossy(name), changed.error()));
    }
    config = std::move(*changed);
  }
  return config;
}

std::expected<Config, std::string> Config::with_env_overrides(Config config) {
  std::vector<std::pair<std::string, std::string>> environment;
  // The pointer itself can be null, for instance after clearenv(), so it is tested along with the
  // terminating null entry.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (!text.starts_with(kEnvPrefix)) continue;
    // Splits at the first '=', so a value may contain more of them: a URL ending in ?a=b arrives
    // whole.
    std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    environment.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return with_env_overrides_from(std::move(config), std::move(environment));
}

}  // namespace kvoril_config
