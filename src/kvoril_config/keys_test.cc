/*
 * Pins down how text becomes configuration, key by key and through environment variables. One
 * value goes through with_key_set as a `section.field` name plus raw text, and the result is
 * either a whole new Config or an exact error text. The environment tests reach the same parsing
 * through variables that start with `KVORIL_INFERENCE_`, with the variable's name put in front of
 * the error. The remaining tests walk the JSON form of a default Config as the catalogue of keys
 * and hold the live and superuser-only sets against it, so a new or renamed key shows up here.
 * Error texts are compared in full, so rewording one means changing it here too.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <variant>

#include "kvoril_config/config.h"

namespace kvoril_config {
namespace {

// A case of setting one key: the new value (as a change to the defaults) or the error text.
struct SetCase {
  // Passed to the setter exactly as written, so malformed names such as `server.` or an empty
  // section can be cases as well.
  std::string key;
  std::string value;
  // Index 0 is a success and index 1 a refusal. A lambda converts only to the function and a
  // string literal only to the text, so the table rows need no explicit wrapping.
  std::variant<std::function<void(Config&)>, std::string> outcome;
};

// Runs one table of key, text and outcome against the default configuration, so a new rule for a
// kind of key needs only a new row.
TEST(ConfigKeys, SetsEachKindOfKeyOrRefusesWithItsText) {
  auto read_only = [](Config& c) { c.server.read_only = true; };
  // Changes nothing, because read_only is already false in the defaults. The list rows reuse it
  // for values that leave an empty list, which is the default there too.
  auto writable = [](Config&) {};
  auto max500 = [](Config& c) { c.server.max_connections = 500; };
  // The refused value is quoted as it was given, not as trimmed: ` y ` appears in the error with
  // both blanks.
  auto bool_error = [](const std::string& v) {
    return "invalid value for `server.read_only`: expected a boolean, got `" + v + "`";
  };
  // Used where the text is no signed 64-bit decimal at all. A number that parses but does not fit
  // its field gets the other wording, `invalid value: integer ..., expected u64`.
  auto int_error = [](const std::string& v) {
    return "invalid value for `server.max_connections`: expected an integer, got `" + v + "`";
  };
  // Integers pass two checks with different texts. 9223372036854775807 is the largest signed
  // 64-bit value and is accepted, while one more fails the first check as not an integer. -1,
  // 70000 and 4294967296 pass the first and fail the second, since u64 has no negatives, u16 ends
  // at 65535 and u32 at 4294967295. Rows for lists, texts and key names follow the same pattern,
  // with texts kept untrimmed.
  const SetCase cases[] = {
      // booleans: trimmed, any ASCII case, six words and 1/0
      {"server.read_only", " TRUE ", read_only},
      {"server.read_only", "Yes", read_only},
      {"server.read_only", "on", read_only},
      {"server.read_only", "1", read_only},
      {"server.read_only", "\xC2\xA0true\xE3\x80\x80", read_only},  // Unicode white space
      {"server.read_only", "off", writable},
      {"server.read_only", "No", writable},
      {"server.read_only", "0", writable},
      {"server.read_only", "y", bool_error("y")},
      {"server.read_only", "enabled", bool_error("enabled")},
      {"server.read_only", "2", bool_error("2")},
      {"server.read_only", "", bool_error("")},
      {"server.read_only", " y ", bool_error(" y ")},
      // integers: trimmed signed decimals only; the section reader checks the range
      {"server.max_connections", "500", max500},
      {"server.max_connections", " +500 ", max500},
      {"server.max_connections", "0500", max500},
      {"server.max_connections", "5e2", int_error("5e2")},
      {"server.max_connections", "500.0", int_error("500.0")},
      {"server.max_connections", "1_000", int_error("1_000")},
      {"server.max_connections", "0x10", int_error("0x10")},
      {"server.max_connections", "", int_error("")},
      {"server.max_connections", "+", int_error("+")},
      {"server.max_connections", "5 0", int_error("5 0")},
      {"server.max_connections", "-1",
       "invalid value for `server.max_connections`: invalid value: integer `-1`, expected u64"},
      {"server.max_connections", "9223372036854775807",
       [](Config& c) { c.server.max_connections = 9223372036854775807ull; }},
      {"server.max_connections", "9223372036854775808", int_error("9223372036854775808")},
      {"server.quic_port", "70000",
       "invalid value for `server.quic_port`: invalid value: integer `70000`, expected u16"},
      {"witness.duty_pct", "4294967296",
       "invalid value for `witness.duty_pct`: invalid value: integer `4294967296`, expected u32"},
      {"inference.dim", "abc", "invalid value for `inference.dim`: expected an integer, got `abc`"},
      // lists: split at commas, pieces trimmed, empty pieces dropped
      {"cluster.seeds", "a:7100, b:7100,  ",
       [](Config& c) {
         // The input splits into three pieces; the last is only blanks, is empty once trimmed and
         // is dropped, which leaves two seeds without the blank before `b`.
         c.cluster.seeds = {"a:7100", "b:7100"};
       }},
      {"cluster.seeds", "", writable},
      {"cluster.seeds", ",", writable},
      {"cluster.seeds", "[\"x\"]", [](Config& c) { c.cluster.seeds = {"[\"x\"]"}; }},
      {"mqtt.sink", " , ,", writable},
      {"mqtt.sink", "a/#",
       "invalid value for `mqtt.sink`: invalid type: string \"a/#\", expected struct MqttSink"},
      // texts and enum words: the value unchanged
      {"auth.superuser", " bob ", [](Config& c) { c.auth.superuser = " bob "; }},
      {"iwm.sentinel", "a, b", [](Config& c) { c.iwm.sentinel = "a, b"; }},
      {"server.bind_addr", "0.0.0.0", [](Config& c) { c.server.bind_addr = "0.0.0.0"; }},
      {"cluster.default_read_consistency", "ONE",
       [](Config& c) { c.cluster.default_read_consistency = Consistency::ONE; }},
      {"cluster.default_read_consistency", "one",
       "invalid value for `cluster.default_read_consistency`: unknown variant `one`, expected one "
       "of `ONE`, `QUORUM`, `ALL`"},
      {"auth.internode_auth", "x509",
       [](Config& c) { c.auth.internode_auth = InternodeAuth::cert; }},
      {"server.node_role", " agent",
       "invalid value for `server.node_role`: unknown variant ` agent`, expected `member` or "
       "`agent`"},
      {"auth.superuser_password", "p,w \"x\"",
       [](Config& c) { c.auth.superuser_password = "p,w \"x\""; }},
      // key names
      {"server", "1", "key must be `section.field`, got `server`"},
      {"server.", "1", "unknown config key: `server.`"},
      {"Server.read_only", "1", "unknown config section: `Server`"},
      {".read_only", "1", "unknown config section: ``"},
      {"server.Read_only", "1", "unknown config key: `server.Read_only`"},
      {"mqtt.sink.0.filter", "a", "unknown config key: `mqtt.sink.0.filter`"},
      {"server.bind_addr", "caf\xE9", "invalid value for `server.bind_addr`: expected UTF-8 text"},
  };
  // Shared by all cases on purpose: if a set leaked into it, later cases and the final comparison
  // would fail.
  Config base;
  for (const auto& c : cases) {
    auto result = base.with_key_set(c.key, c.value);
    // Selecting by index keeps the success and refusal branches tied to the order of alternatives
    // in SetCase.
    if (auto* change = std::get_if<0>(&c.outcome)) {
      // Starts from fresh defaults and applies only the row's change. Comparing whole
      // configurations then also catches a setter that touches a second field.
      Config expected;
      (*change)(expected);
      // Must be an ASSERT, because the next line dereferences the result. The streamed error() is
      // evaluated only when the assertion fails, so it is not reached on a success.
      ASSERT_TRUE(result.has_value()) << c.key << " = " << c.value << ": " << result.error();
      EXPECT_EQ(*result, expected) << c.key << " = [" << c.value << "]";
    } else {
      // Stops here if the value was accepted, since error() may only be read when there is no
      // value.
      ASSERT_FALSE(result.has_value()) << c.key << " = " << c.value;
      EXPECT_EQ(result.error(), std::get<1>(c.outcome)) << c.key << " = [" << c.value << "]";
    }
  }
  EXPECT_EQ(base, Config{});  // the configuration set from is never changed
}

// Guards against a key that can be shown but not set. The loop takes its keys from the JSON form,
// so a new field is covered without an edit here, provided its JSON value is of a kind handled
// below.
TEST(ConfigKeys, EveryKeyOfTheJsonFormCanBeSetByName) {
  // Setting a key to the text of its own value gives back the same configuration.
  Config config;
  // The default list is empty, so without this the list branch would never have to put several
  // pieces back together.
  config.cluster.seeds = {"a:1", "b:2"};
  nlohmann::json form = config.to_json_value();
  // The form has two levels, section and then field, which is the same split the setter expects
  // around the dot.
  for (const auto& [section, keys] : form.items()) {
    for (const auto& [key, value] : keys.items()) {
      // Each JSON kind is turned into a text the setter reads back. Strings go in without the JSON
      // quotes, because the setter would keep quotes as part of the value. `sink` holds tables
      // that cannot be given as text, so it is set to its empty default. Other lists are joined
      // with a comma after each piece: `a:1,b:2,` leaves an empty last piece, which the setter
      // drops.
      std::string text;
      if (value.is_boolean())
        text = value.get<bool>() ? "true" : "false";
      else if (value.is_number())
        text = value.dump();
      else if (value.is_string())
        text = value.get<std::string>();
      else if (key == "sink")
        text = "";
      else
        for (const auto& e : value) text += e.get<std::string>() + ",";
      auto result = config.with_key_set(section + "." + key, text);
      ASSERT_TRUE(result.has_value()) << section << "." << key << ": " << result.error();
      // Compares with the whole starting configuration, so a value lost or altered on the way
      // through text is reported under its key.
      EXPECT_EQ(*result, config) << section << "." << key;
    }
  }
}

// Changing which keys take effect without a restart has to be a deliberate edit in two places,
// LIVE_KEYS and this list.
TEST(ConfigKeys, LiveKeysAreExactlyTheFiftyTwo) {
  // The views point at string literals, which live as long as the program, so no storage has to be
  // kept beside them. Order counts in the comparison below, not just membership.
  const std::vector<std::string_view> expected = {"observability.self_scrape",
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
                                                  "iwm.disconnect_cancellation"};
  // Checks this list itself: adding a name to both lists still fails until the count is raised
  // too.
  ASSERT_EQ(expected.size(), 52u);
  // Copied into a vector so that both sides have the same type and a mismatch prints as two lists.
  EXPECT_EQ(std::vector<std::string_view>(LIVE_KEYS.begin(), LIVE_KEYS.end()), expected);
  // Every live key names a key of the JSON form.
  nlohmann::json form = Config{}.to_json_value();
  for (auto key : LIVE_KEYS) {
    // The first dot separates the parts: `ui.enabled` gives the section `ui` and, from one past
    // the dot, the field `enabled`.
    auto dot = key.find('.');
    // On a form that is not const, operator[] adds a null for an unknown section, and contains()
    // on null is false. A misspelt section therefore fails the expectation instead of ending the
    // test.
    EXPECT_TRUE(form[std::string(key.substr(0, dot))].contains(std::string(key.substr(dot + 1))))
        << key;
  }
  EXPECT_TRUE(is_live_key("iwm.sentinel"));
  // A real key that can be set but is not live, so the function must not answer true for just any
  // known key.
  EXPECT_FALSE(is_live_key("server.bind_addr"));
  // The trailing blank makes it another name; the lookup does not trim.
  EXPECT_FALSE(is_live_key("iwm.sentinel "));
}

// Walks the whole catalogue, so a key added later that names a file or directory cannot be left
// settable by every administrator.
TEST(ConfigKeys, OnlyTheSuperuserSetsPathsAuthAndEncryption) {
  // Matches by substring on the field name alone: `error_log_file` contains `file`,
  // `wal_archive_dir` contains `dir`, `primary_tls_ca` contains `_ca`. A path under a name with
  // none of these words is not noticed here, so a new naming habit needs a new word.
  auto names_a_path = [](std::string_view field) {
    for (std::string_view word : {"file", "dir", "_ca", "keytab", "tls_cert", "tls_key"}) {
      if (field.find(word) != std::string_view::npos) return true;
    }
    return false;
  };
  // Collects what is held back beyond the two sections that are held back whole, so that it can be
  // compared exactly. Holding back one key too many fails just as one too few does.
  std::set<std::string> outside_auth_and_encryption;
  const nlohmann::json form = Config{}.to_json_value();
  for (const auto& [section, fields] : form.items()) {
    for (const auto& [field, value] : fields.items()) {
      const std::string key = section + "." + field;
      const bool is_held_back = is_superuser_key(key);
      // Every field of these sections is required to be held back, whatever its name or type. The
      // `continue` keeps them out of the set, so a new field here needs no change to the list
      // below.
      if (section == "auth" || section == "encryption") {
        EXPECT_TRUE(is_held_back) << key;
        continue;
      }
      // Only string values can be paths; a number or boolean whose name happens to contain one of
      // the words is let through.
      if (value.is_string() && names_a_path(field)) EXPECT_TRUE(is_held_back) << key;
      if (is_held_back) outside_auth_and_encryption.insert(key);
    }
  }
  // `observability.query_log_masked` names no path, so the word check above would not miss it;
  // only this exact list keeps it held back.
  EXPECT_EQ(outside_auth_and_encryption,
            (std::set<std::string>{"inference.tls_ca", "observability.error_log_file",
                                   "observability.log_file", "observability.login_log_file",
                                   "observability.query_log_file", "observability.query_log_masked",
                                   "observability.slow_query_log_file", "server.data_dir",
                                   "storage.wal_archive_dir", "witness.primary_tls_ca"}));
  // Exact keys only: a near spelling is an unknown key, refused by the setter itself.
  EXPECT_FALSE(is_superuser_key("observability.slow_query_ms"));
  EXPECT_FALSE(is_superuser_key("server.data_dir "));
  // Shows that the section is compared as a whole: testing only for the letters `auth` at the
  // start would wrongly match this name.
  EXPECT_FALSE(is_superuser_key("authx.superuser"));
}

using Env = std::vector<std::pair<std::string, std::string>>;

// Passes the environment in as a list, so order, letter case and foreign names can be tested
// without touching the real one.
TEST(ConfigEnv, OverridesApplyInNameOrderAndStopAtTheFirstFailure) {
  auto config =
      Config::with_env_overrides_from(Config{}, Env{{"KVORIL_INFERENCE_DIM", "768"},
                                                    {"KVORIL_INFERENCE_API_KEY", "k-1"},
                                                    {"kvoril_inference_model", "ignored"},
                                                    {"KVORIL_INFERENCEX", "ignored"},
                                                    {"KVORIL_INFERENCE_url", "http://small"},
                                                    {"KVORIL_INFERENCE_URL", "http://capital"},
                                                    {"PATH", "/bin"}});
  ASSERT_TRUE(config.has_value()) << config.error();
  Config expected;
  expected.inference.dim = 768;
  expected.inference.api_key = "k-1";
  expected.inference.url = "http://small";  // "url" sorts after "URL" and wins
  EXPECT_EQ(*config, expected);

  EXPECT_EQ(
      Config::with_env_overrides_from(Config{}, Env{{"KVORIL_INFERENCE_DIM", "abc"}}).error(),
      "KVORIL_INFERENCE_DIM: invalid value for `inference.dim`: expected an integer, got `abc`");
  // The bare prefix does count as an override, with an empty field name, and is refused rather
  // than skipped.
  EXPECT_EQ(Config::with_env_overrides_from(Config{}, Env{{"KVORIL_INFERENCE_", "x"}}).error(),
            "KVORIL_INFERENCE_: unknown config key: `inference.`");
  // Both values are bad, but `DIM` sorts before `TIMEOUT_SECS`, so it alone is reported although
  // it is listed second.
  EXPECT_EQ(
      Config::with_env_overrides_from(
          Config{}, Env{{"KVORIL_INFERENCE_TIMEOUT_SECS", "-1"}, {"KVORIL_INFERENCE_DIM", "x"}})
          .error(),
      "KVORIL_INFERENCE_DIM: invalid value for `inference.dim`: expected an integer, got `x`");
}

// Runs `body` in a child process with exactly the given environment and returns what it printed.
std::string in_child_with_environment(const Env& environment, std::function<std::string()> body) {
  // The child's only way to hand its result back: it writes to fds[1] and the parent reads from
  // fds[0].
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  // The environment belongs to the whole process, so it is replaced in a child, and the other
  // tests in this binary keep theirs.
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Drops everything inherited, so variables set on the machine running the tests cannot change
    // the result.
    clearenv();
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    std::string out = body();
    ssize_t ignored = write(fds[1], out.data(), out.size());
    (void)ignored;
    // Leaves without exit handlers or flushing of inherited stdio buffers; otherwise the child
    // could repeat output and clean-up that belong to the parent.
    _exit(0);
  }
  // Without this the read loop would never end, because end of file arrives only when no write end
  // is open any more.
  close(fds[1]);
  std::string out;
  char buf[4096];
  // Reads until 0, since the text may come in several pieces.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  // Reaps the child so that no zombie stays. Its status is not examined; the tests judge the
  // returned text.
  waitpid(pid, &status, 0);
  return out;
}

// Covers the variant that collects the variables itself; the rules for order and names are tested
// above on explicit lists.
TEST(ConfigEnv, ReadsTheProcessEnvironment) {
  std::string out = in_child_with_environment(
      {{"KVORIL_INFERENCE_DIM", "abc"}, {"KVORIL_INFERENCE_URL", "http://x"}}, [] {
        // Runs in the child, so the outcome has to be reduced to one string, and a gtest assertion
        // here would not reach the parent.
        auto result = Config::with_env_overrides(Config{});
        return result ? std::string("ok") : result.error();
      });
  EXPECT_EQ(
      out,
      "KVORIL_INFERENCE_DIM: invalid value for `inference.dim`: expected an integer, got `abc`");

  // `yes` shows that environment values follow the same boolean words as the setter, and `HOME`
  // that unrelated variables do no harm.
  out = in_child_with_environment(
      {{"KVORIL_INFERENCE_DIM", "768"}, {"KVORIL_INFERENCE_ENABLED", "yes"}, {"HOME", "/root"}},
      [] {
        auto result = Config::with_env_overrides(Config{});
        if (!result) return result.error();
        // Both fields go into one line, so a single comparison proves that both overrides were
        // applied.
        return std::to_string(result->inference.dim) + " " +
               (result->inference.enabled ? "enabled" : "disabled");
      });
  EXPECT_EQ(out, "768 enabled");
}

}  // namespace
}  // namespace kvoril_config
