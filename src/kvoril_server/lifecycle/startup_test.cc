/*
 * Checks the start-up refusals, key and keytab loading, storage options, start counters, internode
 * secrets and the shutdown flush against real files, sockets and databases. The refusal and secret
 * tests are tables of cases compared with the full message text, so changing a message in the code
 * means changing it here. File-based tests work in directories of their own from fresh_dir. The
 * flush tests build a context with data in it, call shutdown_flush, and then read the engine's
 * counters or block statistics to see what was written.
 */
#include "kvoril_server/lifecycle/startup.h"
#include "base/test_temp_dir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "base/thread.h"
#include "kvoril_cluster/transport/authenticator.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/ops/stats.h"
#include "kvoril_server/auth/internode_auth.h"
#include "kvoril_server/context.h"
#include "kvoril_server/session/session_entry.h"
#include "kvoril_server/testing/testing_context.h"
#include "kvoril_sql/parser.h"

namespace kvoril_server::startup {
namespace {

namespace fs = std::filesystem;
using kvoril_config::Config;

fs::path fresh_dir(const std::string& name) { return base::testing::fresh_dir("kvoril_startup_" + name); }

// The parent directories are created as needed, and binary mode keeps bytes as given. The
// temporary stream closes at the end of its statement, so the text is in the file before the
// caller goes on to read it.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Each case sets the four inputs the listen check depends on and leaves the rest of the
// configuration at its defaults. With no seeds and X.509 off, a refusal can come only from the
// listen address.
TEST(StartupExposureTest, OnlyLoopbackMayServeAnonymousClients) {
  struct Case {
    const char* addr;
    const char* password;
    bool gssapi;
    bool scram;
    bool refused;
  };
  const Case cases[] = {
      {"127.0.0.1", "", false, true, false},
      {"127.8.9.10", "", false, true, false},
      {"::1", "", false, true, false},
      {"[::1]", "", false, true, false},
      {"localhost", "", false, true, false},
      {"::ffff:127.0.0.1", "", false, true, false},
      {"0.0.0.0", "", false, true, true},
      {"::", "", false, true, true},
      {"", "", false, true, true},
      {"10.1.2.3", "", false, true, true},
      {"128.0.0.1", "", false, true, true},
      {"localhost.example", "", false, true, true},
      // A password only counts while SCRAM is on; GSSAPI counts by itself.
      {"0.0.0.0", "pw", false, true, false},
      {"0.0.0.0", "pw", false, false, true},
      {"0.0.0.0", "", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    Config config;
    config.server.bind_addr = c.addr;
    config.auth.superuser_password = c.password;
    config.auth.gssapi_enabled = c.gssapi;
    config.auth.scram_enabled = c.scram;
    auto r = check_exposure(config);
    // The two sides agree when a refusal was expected and came, or was not expected and did not.
    // The text is compared only in the first case, since error() needs a result that holds an
    // error.
    EXPECT_EQ(!r.has_value(), c.refused);
    if (!r) {
      EXPECT_EQ(r.error(), std::string("refusing to listen on ") + c.addr +
                               " without client authentication: set auth.superuser_password or "
                               "auth.gssapi_enabled, or bind server.bind_addr to 127.0.0.1");
    }
  }
  // The bind address stays at its default, which must itself be loopback for this to be accepted
  // without a login.
  Config cluster;
  cluster.cluster.seeds = {"127.0.0.1:7100"};
  EXPECT_TRUE(check_exposure(cluster));  // cluster mode on loopback
  Config x509;
  x509.auth.x509_enabled = true;
  // A CA file does not make the option acceptable; the refusal depends on the switch alone.
  x509.auth.x509_ca_file = "/etc/kvoril/ca.pem";
  EXPECT_EQ(check_exposure(x509).error(),
            "auth.x509_enabled = true is not supported: this build has no X.509 client "
            "certificate login; set auth.x509_enabled = false");
}

// Walks the combinations of member addresses, client login and internode mode. Each case states
// the one message wanted and whether the warning appears, so it also fixes which refusal wins when
// two would apply.
TEST(StartupExposureTest, ClusterMembersOffLoopbackNeedInternodeAuthentication) {
  using kvoril_config::InternodeAuth;
  const std::string no_auth =
      "refusing cluster mode on non-loopback members without internode authentication: set "
      "auth.internode_auth to cert (mutual TLS) or token";
  const std::string open_beside_logins =
      "refusing cluster mode with client authentication but no internode authentication: set "
      "auth.internode_auth to token or cert, or to none explicitly";
  const std::string plaintext =
      "refusing token internode authentication without TLS on non-loopback members: use "
      "auth.internode_auth = cert (mutual TLS, recommended), or set "
      "auth.internode_token_plaintext = true to accept unencrypted internode frames";
  const std::string passed;  // accepted
  // The port in this text is the configuration's own internode_port at its default, not a port
  // taken from a seed.
  const std::string warning =
      "kvoril WARNING: auth.internode_auth = none — any host that can reach :7100 has "
      "unauthenticated read/write/DDL on this cluster. Set auth.internode_auth to `token` "
      "(shared secret) or `cert` (mutual TLS).";
  enum Login { kAnonymous, kPassword, kGssapi };
  // `mode_given` stands for the operator having written the key. It is separate from `mode`
  // because "none" is treated differently when it is merely the default.
  struct Case {
    const char* name;
    std::string bind;
    std::vector<std::string> seeds;
    Login login;
    InternodeAuth mode;
    bool mode_given;
    bool token_plaintext;
    std::string want;
    bool warns;
  };
  const std::vector<std::string> loopback = {"127.0.0.12:7100", "[::1]:7100"};
  const std::vector<std::string> remote = {"10.0.0.2:7100"};
  const std::vector<std::string> first_loopback = {"127.0.0.1:7100"};
  const std::vector<std::string> second_loopback = {"127.0.0.2:7100"};
  // A name is not resolved, so this seed counts as off loopback whatever the machine's host table
  // says.
  const std::vector<std::string> by_name = {"node2:7100"};
  const std::vector<Case> cases = {
      {"loopback, none, anonymous clients", "127.0.0.11", loopback, kAnonymous, InternodeAuth::none,
       false, false, passed, true},
      {"loopback, none by default beside passwords", "127.0.0.11", loopback, kPassword,
       InternodeAuth::none, false, false, open_beside_logins, false},
      {"loopback, none by default beside GSSAPI", "127.0.0.11", loopback, kGssapi,
       InternodeAuth::none, false, false, open_beside_logins, false},
      {"loopback, none given beside passwords", "127.0.0.11", loopback, kPassword,
       InternodeAuth::none, true, false, passed, true},
      {"loopback, token beside passwords", "127.0.0.11", loopback, kPassword, InternodeAuth::token,
       false, false, passed, false},
      {"a seed off loopback, none", "127.0.0.11", remote, kPassword, InternodeAuth::none, false,
       false, no_auth, false},
      {"bind off loopback, none", "0.0.0.0", first_loopback, kPassword, InternodeAuth::none, false,
       false, no_auth, false},
      {"a seed by name, none", "127.0.0.1", by_name, kPassword, InternodeAuth::none, false, false,
       no_auth, false},
      {"none given explicitly off loopback", "10.0.0.1", remote, kPassword, InternodeAuth::none,
       true, false, passed, true},
      {"token off loopback", "10.0.0.1", remote, kPassword, InternodeAuth::token, false, false,
       plaintext, false},
      {"token off loopback, plaintext allowed", "10.0.0.1", remote, kPassword, InternodeAuth::token,
       false, true, passed, false},
      {"token on loopback", "127.0.0.1", second_loopback, kPassword, InternodeAuth::token, false,
       false, passed, false},
      {"cert off loopback", "10.0.0.1", remote, kPassword, InternodeAuth::cert, false, false,
       passed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.server.bind_addr = c.bind;
    if (c.login == kPassword) config.auth.superuser_password = "pw";
    // kAnonymous sets neither login, so those cases need a loopback bind address to get past the
    // listen check and reach the internode rules.
    config.auth.gssapi_enabled = c.login == kGssapi;
    config.cluster.seeds = c.seeds;
    config.auth.internode_auth = c.mode;
    config.auth.internode_token_plaintext = c.token_plaintext;
    // Marks the key as given without parsing a file; this is the set the check searches.
    if (c.mode_given) config.given.keys = {"auth.internode_auth"};
    std::vector<std::string> warnings;
    auto r = check_exposure(config, &warnings);
    EXPECT_EQ(r ? std::string() : r.error(), c.want);
    // Comparing the whole list also proves that a refused case adds no warning and an accepted
    // "none" adds exactly one.
    EXPECT_EQ(warnings, c.warns ? std::vector<std::string>{warning} : std::vector<std::string>{});
  }
  // The file's own "none" counts as given; the built-in default does not.
  auto written = kvoril_config::load_toml_str(
      "[server]\nbind_addr = \"10.0.0.1\"\nsuperuser_password = \"pw\"\n[cluster]\n"
      "seeds = [\"10.0.0.2:7100\"]\n[auth]\nsuperuser_password = \"pw\"\ninternode_auth = "
      "\"none\"\n");
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(check_exposure(written->config));
  auto defaulted = kvoril_config::load_toml_str(
      "[server]\nbind_addr = \"10.0.0.1\"\n[cluster]\nseeds = [\"10.0.0.2:7100\"]\n[auth]\n"
      "superuser_password = \"pw\"\n");
  ASSERT_TRUE(defaulted.has_value());
  // The password would also trigger the refusal about logins, but the non-loopback test comes
  // first, so its text is the one expected.
  EXPECT_EQ(check_exposure(defaulted->config).error(), no_auth);
}

// Goes through load_keyring's exits in order: nothing to load, an unsupported key source, no file
// named, and a file that cannot be opened.
TEST(StartupKeysTest, KeyFilesAreLoadedWheneverOneIsSet) {
  const fs::path dir = fresh_dir("keys");
  Config off;
  auto none = load_keyring(off);
  ASSERT_TRUE(none.has_value());
  // Two layers are checked: the call succeeded, and the optional inside it is empty. Having no
  // keys is a normal result, not an error.
  EXPECT_FALSE(none->has_value());

  Config kms;
  kms.encryption.at_rest_kek_source = kvoril_config::KekSource::kms;
  // The file does not exist, yet the error is about kms, which shows that the source is judged
  // before any key file is opened.
  kms.encryption.at_rest_keyfile = (dir / "k").string();
  EXPECT_EQ(load_keyring(kms).error(),
            "encryption.at_rest_kek_source = kms is not yet implemented; use keyfile");

  Config no_file;
  no_file.encryption.at_rest_enabled = true;
  EXPECT_EQ(load_keyring(no_file).error(), "at-rest encryption needs encryption.at_rest_keyfile");

  // Encryption off with a key file set still loads it: a missing file is reported.
  Config missing;
  missing.encryption.at_rest_keyfile = (dir / "absent").string();
  auto err = load_keyring(missing);
  ASSERT_FALSE(err.has_value());
  // Only the system's part of the text is looked for, so the wording around it may change.
  EXPECT_NE(err.error().find("No such file or directory"), std::string::npos) << err.error();
}

TEST(StartupKeytabTest, KeytabMustBeReadableAtStart) {
  const fs::path dir = fresh_dir("keytab");
  // Two bytes are enough because prepare_keytab reads a single byte and does not parse the format.
  write_file(dir / "good.keytab", "\x05\x02");
  // A directory passes both stat and a read-only open; only the trial read turns it down.
  fs::create_directories(dir / "a_dir");
  Config c;
  c.auth.gssapi_enabled = true;
  EXPECT_EQ(prepare_keytab(c).error(),
            "auth.gssapi_enabled = true requires auth.gssapi_keytab (the service keytab path)");
  // The tab in the name must come out as the two characters \t in the message, so an odd path
  // cannot break up the log line.
  c.auth.gssapi_keytab = (dir / "nope\tkt").string();
  EXPECT_EQ(prepare_keytab(c).error(), "auth.gssapi_keytab \"" + dir.string() +
                                           "/nope\\tkt\" does not exist or is not readable");
  c.auth.gssapi_keytab = (dir / "a_dir").string();
  EXPECT_EQ(prepare_keytab(c).error(), "auth.gssapi_keytab \"" + (dir / "a_dir").string() +
                                           "\" does not exist or is not readable");
  c.auth.gssapi_keytab = (dir / "good.keytab").string();
  ASSERT_TRUE(prepare_keytab(c).has_value());
  // The variable belongs to the process, so it stays set for tests that run later in the same
  // program.
  EXPECT_EQ(std::string(std::getenv("KRB5_KTNAME")), c.auth.gssapi_keytab);
}

// Covers the values that storage_options changes on the way, such as the block size and the
// archive path, along with plain copies and the sizes taken from a budget.
TEST(StartupOptionsTest, ConfigurationBecomesStorageOptions) {
  struct Case {
    std::uint64_t kb;
    std::uint64_t bytes;
  };
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // 0 selects 16384, the same as 16 KiB. The last three sit around the overflow limit: kMax / 1024
  // still multiplies exactly, one more would wrap and gives kMax, as does kMax itself.
  for (const Case& c :
       {Case{0, 16384}, Case{16, 16384}, Case{64, 65536}, Case{kMax / 1024, (kMax / 1024) * 1024},
        Case{kMax / 1024 + 1, kMax}, Case{kMax, kMax}}) {
    Config config;
    config.storage.block_target_kb = c.kb;
    EXPECT_EQ(storage_options(config, std::nullopt, std::nullopt).block_bytes, c.bytes) << c.kb;
  }
  Config config;
  config.storage.wal_archive_dir = "  \t";
  config.storage.statement_timeout_secs = 7;
  config.storage.ttl_reclaim_interval_secs = 33;
  config.encryption.at_rest_enabled = true;
  auto o = storage_options(config, std::nullopt, std::nullopt);
  // Spaces and a tab trim to nothing, so the option is unset rather than an empty path.
  EXPECT_FALSE(o.wal_archive_dir.has_value());
  EXPECT_EQ(o.statement_timeout_secs, 7u);
  EXPECT_EQ(o.ttl_sweep_secs, 33u);
  EXPECT_TRUE(o.at_rest);
  EXPECT_TRUE(o.defer_startup_work);
  config.storage.wal_archive_dir = " /arch ";
  // Only the surrounding blanks go: " /arch " becomes "/arch".
  EXPECT_EQ(storage_options(config, std::nullopt, std::nullopt).wal_archive_dir, "/arch");

  // A budget replaces the individual keys' sizes.
  const auto budget = memory::MemoryBudget::from_target(512ull << 20);
  // The configuration is a default one, so these sizes can be traced to the budget of 512 MiB. The
  // expected values are read from the same budget object, so the test does not depend on how it
  // divides the total.
  auto b = storage_options(Config{}, budget, std::nullopt);
  EXPECT_EQ(b.flush_threshold_bytes, budget.memtable);
  EXPECT_EQ(b.read_cache_entries, budget.read_cache_entries);
  EXPECT_EQ(b.read_cache_bytes, budget.read_cache_bytes);
  EXPECT_EQ(b.search_writer_bytes, budget.search_writer);
  EXPECT_EQ(b.tsdb_head_bytes, budget.ts_head);
  EXPECT_EQ(b.scan_byte_budget, budget.scan_bytes);
  EXPECT_EQ(b.scan_row_budget, budget.scan_rows);
  EXPECT_EQ(b.block_cache_bytes, budget.block_cache);
}

// The steps build on each other: every record_start call raises the start number and moves the
// kill baseline, so a call added or removed in the middle shifts the numbers expected after it.
TEST(StartRecordTest, CountsStartsAndKillsSinceThePreviousStart) {
  const fs::path data = fresh_dir("record") / "data";
  const fs::path root = fresh_dir("record_cgroup");
  // The same relative path as on a real system, but below a test directory, so the machine's own
  // counter does not matter.
  const fs::path events = root / "sys/fs/cgroup/memory.events";
  // No cgroup file: kills count as 0.
  EXPECT_EQ(record_start(data, root), (std::pair<std::uint64_t, std::uint64_t>{1, 0}));
  write_file(events, "low 0\nhigh 0\nmax 4\noom 3\noom_kill 3\n");
  // With no kills recorded before, the count of 3 is reported in full and becomes the baseline.
  EXPECT_EQ(record_start(data, root), (std::pair<std::uint64_t, std::uint64_t>{2, 3}));
  // The file is unchanged, so 3 - 3 gives 0: a kill is reported at one start only.
  EXPECT_EQ(record_start(data, root), (std::pair<std::uint64_t, std::uint64_t>{3, 0}));
  write_file(data / "runtime/oom_kills_baseline", "9");
  // A count that went back (a new container) reports nothing and lowers the baseline.
  write_file(events, "oom_kill 1\n");
  // 1 is below the planted baseline of 9. An unsigned subtraction would wrap to a huge number, so
  // the result has to be held at 0.
  EXPECT_EQ(record_start(data, root), (std::pair<std::uint64_t, std::uint64_t>{4, 0}));
  std::ifstream baseline(data / "runtime/oom_kills_baseline");
  std::string text;
  baseline >> text;
  // The lowered baseline matters for the next start: left at 9, it would hide the kills from 2 up
  // to 9.
  EXPECT_EQ(text, "1");
  // Damaged counter files count as 0.
  write_file(data / "runtime/starts", "garbage");
  // Unreadable text counts as 0 starts, so this becomes start 1 and the server still comes up.
  EXPECT_EQ(record_start(data, root).first, 1u);

  EXPECT_EQ(start_record_line(1, 0), std::nullopt);
  EXPECT_EQ(start_record_line(2, 0), "kvoril: start #2");
  // A kill count is worth a line even on start 1, where a plain start gives none.
  EXPECT_EQ(start_record_line(1, 2),
            "kvoril: start #1 \u2014 2 kernel OOM kill(s) in this cgroup since the previous start "
            "(the last run likely died to the OOM killer)");
}

// A context over a fresh database holding one table whose memtable is `rows` rows of 1000 bytes.
std::shared_ptr<shared::Context> context_with_rows(const fs::path& dir, int rows) {
  auto db = kvoril_engine::exec::Database::open_with_options(dir, {});
  // The helper returns a value, so the ASSERT macros cannot be used in it; throwing fails the
  // calling test instead.
  if (!db) throw std::runtime_error(db.error().to_string());
  auto run = [&](const std::string& sql) {
    auto stmt = kvoril_sql::parser::parse(sql);
    if (!stmt) throw std::runtime_error("parse: " + sql);
    auto r = (*db)->execute_session_statement("default", std::move(*stmt));
    if (!r) throw std::runtime_error(r.error().to_string());
  };
  run("CREATE TABLE t (PRIMARY KEY (id))");
  for (int i = 0; i < rows; ++i) {
    // Each row carries a value of 1000 bytes, so the row count alone decides which side of the 64
    // KiB limit the memtable falls on.
    run("INSERT INTO t (id, v) VALUES (" + std::to_string(i) + ", '" + std::string(1000, 'v') +
        "')");
  }
  auto auth = authn::AuthState::disabled(authn::DecoyKey{});
  // The context takes over the database, so the caller reaches it only through the backend and its
  // lock.
  return std::make_shared<shared::Context>(shared::Backend::local(std::move(*db)), std::move(*auth),
                                           shared::ContextOptions{});
}

// Adds up the flush counters of all table engines under a read lock. The lock lasts until the
// return, so the engine map cannot change during the loop.
std::uint64_t flushes(shared::Context& ctx) {
  auto guard = ctx.backend().as_local()->lock().read();
  std::uint64_t n = 0;
  for (const auto& [name, engine] : (*guard)->table_engines()) n += engine->flushes();
  return n;
}

TEST(ShutdownFlushTest, FlushesLargeMemtablesAndReportsASkippedFlush) {
  // 100 rows of 1000 bytes pass the 64 KiB mark; 10 do not and stay in the log.
  auto big = context_with_rows(fresh_dir("flush_big"), 100);
  EXPECT_EQ(shutdown_flush(*big), std::nullopt);
  // 100 rows hold at least 100000 bytes, above the limit of 65536, and the one table accounts for
  // the single flush.
  EXPECT_EQ(flushes(*big), 1u);
  auto small = context_with_rows(fresh_dir("flush_small"), 10);
  EXPECT_EQ(shutdown_flush(*small), std::nullopt);
  // 10 rows hold about 10000 bytes. Leaving them out is still a success, which is why the call
  // above returned no line.
  EXPECT_EQ(flushes(*small), 0u);

  // A lock poisoned by a stopped statement: nothing is flushed and the stop says so.
  try {
    auto guard = small->backend().as_local()->lock().write();
    // Throws while the write guard is held, so unwinding releases the guard and leaves the lock
    // poisoned. The guard must live inside the try block: still held, it would block the
    // shutdown_flush that follows.
    base::stop_thread("statement stopped");
  } catch (const base::ThreadStop&) {
  }
  EXPECT_EQ(shutdown_flush(*small),
            "kvoril: shutdown flush failed: Database lock poisoned; the write-ahead logs replay "
            "it at the next start");
}

// The secret an authenticator built from `config` holds, or its error.
std::string token_of(const Config& config) {
  auto r = build_internode_auth(config);
  if (!r) return "error: " + r.error();
  // The pointer leads into the authenticator that `r` owns, so the secret is copied out before `r`
  // goes away.
  const auto* token = std::get_if<kvoril_cluster::transport::Authenticator::Token>(&(*r)->mode());
  if (token == nullptr) return "not a token";
  std::string out(token->secret.begin(), token->secret.end());
  // The witness secret is optional; the " / " part appears only when one is set, which lets a case
  // tell "m" from "m / w".
  if (token->witness_secret) {
    out += " / " + std::string(token->witness_secret->begin(), token->witness_secret->end());
  }
  return out;
}

// Secrets come inline or from a file, for the token and for the witness alike. The cases fix which
// source wins, what is trimmed, and the exact error for each input that yields no secret.
TEST(InternodeAuthTest, FormsAndTheirRefusals) {
  const fs::path dir = fresh_dir("internode");
  write_file(dir / "token", "s3cret\n");
  // Every character here is trimmed, form feed included, so the file counts as empty. Vertical tab
  // is not among them, and a case below shows it being kept.
  write_file(dir / "blank", " \t\r\n\f");
  write_file(dir / "witness", "\tw1tness\r\n");
  using kvoril_config::InternodeAuth;
  struct Case {
    const char* name;
    std::string token, keyfile, witness_token, witness_keyfile;
    std::string want;  // the secret (" / " the witness secret), or "error: <text>"
  };
  const std::string missing = (dir / "missing").string();
  // In "token wins over file" the key file does not exist, so success shows that the file is not
  // needed once an inline token is set.
  const std::vector<Case> cases = {
      {"file secret loses its line feed", "", (dir / "token").string(), "", "", "s3cret"},
      {"token wins over file", " abc ", missing, "", "", "abc"},
      {"vertical tab is kept", "\vx\v", "", "", "", "\vx\v"},
      {"blank token", " \n\t", "", "", "", "error: internode token is empty"},
      {"blank file", "", (dir / "blank").string(), "", "", "error: internode token is empty"},
      {"neither", "", "", "", "",
       "error: internode_auth=token requires internode_token or internode_keyfile"},
      {"unreadable file", "", missing, "", "",
       "error: internode token keyfile " + missing + ": No such file or directory (os error 2)"},
      {"witness inline", "m", "", " w ", "", "m / w"},
      {"witness from its file", "m", "", "", (dir / "witness").string(), "m / w1tness"},
      {"blank witness", "m", "", "\n", "", "error: internode witness token is empty"},
      {"unreadable witness file", "m", "", "", missing,
       "error: internode witness token keyfile " + missing +
           ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.auth.internode_auth = InternodeAuth::token;
    config.auth.internode_token = c.token;
    config.auth.internode_keyfile = c.keyfile;
    config.auth.internode_witness_token = c.witness_token;
    config.auth.internode_witness_keyfile = c.witness_keyfile;
    // Success and failure share one string, because token_of puts "error: " before a refusal.
    EXPECT_EQ(token_of(config), c.want);
  }

  // The mode is left at its default, none, and the token and certificate settings must have no
  // effect: the certificate path is not even reported as absent.
  Config none;
  none.auth.internode_token = "ignored";
  none.auth.internode_tls_cert = "/ignored";
  auto made_none = build_internode_auth(none);
  ASSERT_TRUE(made_none.has_value());
  EXPECT_TRUE(
      std::holds_alternative<kvoril_cluster::transport::Authenticator::None>((*made_none)->mode()));

  Config cert;
  cert.auth.internode_auth = InternodeAuth::cert;
  cert.auth.internode_tls_cert = (dir / "c.pem").string();
  // The CA is still unset here. One absent setting of the three is enough for the refusal, and it
  // comes before any file is opened.
  cert.auth.internode_tls_key = "/k";
  EXPECT_EQ(build_internode_auth(cert).error(),
            "internode_auth=cert requires internode_tls_cert, internode_tls_key, and "
            "internode_tls_ca");
  cert.auth.internode_tls_ca = "/ca";
  // The loader's own text passes through.
  EXPECT_EQ(build_internode_auth(cert).error(),
            "open " + cert.auth.internode_tls_cert + ": No such file or directory (os error 2)");
}

// A secret in its key file with a trailing line feed is the same secret as the inline one: the
// two authenticators complete a handshake.
TEST(InternodeAuthTest, KeyFileSecretMatchesTheInlineSecret) {
  // The two sides get the secret in different ways, and only one has a line feed at its end. Were
  // it not trimmed, the secrets would differ and the handshake would fail.
  const fs::path dir = fresh_dir("internode_match");
  write_file(dir / "key", "shared-secret\n");
  Config from_file;
  from_file.auth.internode_auth = kvoril_config::InternodeAuth::token;
  from_file.auth.internode_keyfile = (dir / "key").string();
  Config inline_secret;
  inline_secret.auth.internode_auth = kvoril_config::InternodeAuth::token;
  inline_secret.auth.internode_token = "shared-secret";
  inline_secret.server.bind_addr = "127.0.0.11";  // connections leave from the member's address
  auto acceptor = build_internode_auth(from_file);
  auto connector = build_internode_auth(inline_secret);
  ASSERT_TRUE(acceptor && connector);

  kvoril_cluster::transport::Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, so parallel runs do not collide. getsockname then
  // writes the chosen port back into `a`, which both sides use for the address.
  ASSERT_EQ(::bind(listener.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.fd(), 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&a), &len);
  bool accepted = false;
  std::string source;
  // The handshake needs both ends at work at the same time, so accepting runs in its own thread
  // while this one connects. The socket is already listening, so it does not matter which side
  // gets there first.
  std::thread t([&] {
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    kvoril_cluster::transport::Socket socket(
        ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC));
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    // Recorded before the handshake, so the peer's address is known even if authentication then
    // fails.
    source = ip;
    accepted = (*acceptor)
                   ->accept(std::move(socket), "127.0.0.1:" + std::to_string(ntohs(a.sin_port)))
                   .has_value();
  });
  auto conn = (*connector)->connect("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  // Joining comes before any check: `accepted` and `source` are plain variables written by the
  // thread, and they may be read only once it has finished.
  t.join();
  // The message is evaluated only when the check fails, so error() is not called on a connection
  // that succeeded.
  EXPECT_TRUE(conn.has_value()) << conn.error().message;
  EXPECT_TRUE(accepted);
  EXPECT_EQ(source, "127.0.0.11");
}

}  // namespace
}  // namespace kvoril_server::startup

namespace kvoril_server::startup {
namespace {

// Inserts two points into a time-series table that has a rollup, then checks that the shutdown
// flush leaves blocks for both tables, not just for the one written to.
TEST(ShutdownFlushTest, TimeSeriesHeadsReachBlocksAndFeedTheirRollups) {
  kvoril_server::testing::TestContext t;
  // The rollup is created before the insert, so the points reach a table that already has it.
  for (const char* sql :
       {"CREATE TIMESERIES TABLE m (SERIES KEY (host))", "CREATE ROLLUP m1 ON m BUCKET 1m",
        "INSERT INTO m (host, ts, cpu) VALUES ('a', 1000, 1.0), ('a', 2000, 3.0)"}) {
    auto r = shared::execute_as(*t.ctx, t.ctx->superuser(), sql);
    // A failed statement comes back as an error body rather than an exception, so each one is
    // checked before going on.
    ASSERT_FALSE(std::holds_alternative<kvoril_proto::message::Error>(r.body)) << sql;
  }
  // Gives 0 when the statistics fail or the table is not listed, so the checks for at least one
  // block fail in those cases instead of crashing.
  auto blocks_of = [&](std::string_view table) -> std::uint64_t {
    auto st = t.ctx->backend().db_stats(true);
    if (!st) return 0;
    for (const auto& ts : st->ts_stats)
      if (ts.table == table) return ts.blocks;
    return 0;
  };
  // Sets the starting point: the rollup has no blocks yet, so those counted later come from the
  // flush.
  EXPECT_EQ(blocks_of("m1"), 0u);
  // This result alone would not show a time-series failure, because flush_for_shutdown drops what
  // ts_release_heads returns. The block counts that follow are the real evidence.
  EXPECT_EQ(shutdown_flush(*t.ctx), std::nullopt);
  EXPECT_GE(blocks_of("m"), 1u);
  EXPECT_GE(blocks_of("m1"), 1u);
}

}  // namespace
}  // namespace kvoril_server::startup
