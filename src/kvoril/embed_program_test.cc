// The real program with an inference service in the test process: EMBED indexes filled in
// batches, provider calls that never hold the database lock, retries that back off, and a queue
// that loses no row across SIGKILL.
//
// KVORIL_EMBED_KILL_CYCLES sets the number of kills of the kill loop (default 4).

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/test_sizes.h"
#include "base/test_temp_dir.h"
#include "kvoril/child_process.h"
#include "kvoril/inference_program_testing.h"
#include "kvoril_driver/client.h"
#include "kvoril_engine/exec/read/key_scan.h"
#include "kvoril_engine/vector/vector_layer.h"
#include "kvoril_server/rest/fake_inference_testing.h"

namespace kvoril {
namespace {

namespace fs = std::filesystem;
namespace msg = kvoril_proto::message;
using kvoril_server::fake_inference::Action;
using kvoril_server::fake_inference::FakeInference;
using kvoril_server::fake_inference::Kind;
using kvoril_server::fake_inference::Rule;
using testing::Child;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDim = 16;

using testing::admin_client;
using testing::InferenceServer;

// "ok", "affected N", "error: …" or one line per row of values joined by blanks.
std::string run(kvoril_driver::Client& c, const std::string& sql) {
  auto r = c.execute_with(sql, c.consistency);
  if (!r) {
    const std::string text = r.error().to_string();
    const std::string lead = "server error: ";
    if (text.rfind(lead, 0) == 0) return "error: " + text.substr(lead.size());
    return "transport: " + text;
  }
  if (const auto* e = std::get_if<msg::Error>(&r->body)) return "error: " + e->message;
  if (const auto* m = std::get_if<msg::Mutation>(&r->body)) {
    return "affected " + std::to_string(m->affected);
  }
  if (const auto* rows = std::get_if<msg::Rows>(&r->body)) {
    std::string out;
    for (const auto& row : rows->rows) {
      for (std::size_t i = 0; i < row.size(); ++i) out += (i ? " " : "") + row[i].to_string();
      out += "\n";
    }
    return out;
  }
  return "ok";
}

std::string array_literal(const std::vector<float>& v) {
  std::string out = "[";
  char buf[32];
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v[i]));
    out += (i ? ", " : "") + std::string(buf);
  }
  return out + "]";
}

// The id of the row nearest to the fake's vector of `text`, or what the statement answered.
std::string nearest_id(kvoril_driver::Client& c, const std::string& text) {
  std::string out = run(c, "SELECT id FROM docs NEAREST (body, " +
                               array_literal(FakeInference::vector_of(text, kDim)) + ", 1)");
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string insert_texts(int from, int to, const std::string& prefix) {
  std::string sql = "INSERT INTO docs (id, body) VALUES ";
  for (int i = from; i < to; ++i)
    sql += (i > from ? ", (" : "(") + std::to_string(i) + ", '" + prefix + std::to_string(i) + "')";
  return sql;
}

TEST(EmbedProgramTest, CreateEmbedsAThousandRowsInBatchesOf32) {
  const fs::path dir = base::testing::fresh_dir("kvoril_embed_create");
  FakeInference fake(kDim);
  InferenceServer s = testing::start_with_inference(dir, fake);
  ASSERT_NE(s.addr, "") << s.child->err();
  auto c = admin_client(s.addr);
  ASSERT_EQ(run(c, "CREATE TABLE docs (PRIMARY KEY (id))"), "ok");
  for (int from = 0; from < 1000; from += 250)
    ASSERT_EQ(run(c, insert_texts(from, from + 250, "doc ")), "affected 250");
  ASSERT_EQ(run(c, "INSERT INTO docs (id, body) VALUES (2000, ''), (2001, 42)"), "affected 2");
  ASSERT_EQ(run(c, "INSERT INTO docs (id, other) VALUES (2002, 'no body')"), "affected 1");

  EXPECT_EQ(run(c, "CREATE VECTOR INDEX e ON docs (body) DIM 8 EMBED"),
            "error: constraint violation: index DIM 8 does not match the inference model's "
            "dimension 16 (inference.dim)");
  EXPECT_TRUE(fake.requests().empty());
  ASSERT_EQ(run(c, "CREATE VECTOR INDEX e ON docs (body) DIM 16 EMBED"), "ok");

  // The statement answered after every text was embedded, 32 to a request.
  const auto requests = fake.requests(Kind::Embed);
  ASSERT_EQ(requests.size(), 32u);
  for (std::size_t i = 0; i + 1 < requests.size(); ++i) EXPECT_EQ(requests[i].texts.size(), 32u);
  EXPECT_EQ(requests.back().texts.size(), 8u);
  const auto texts = fake.embedded_texts();
  EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()).size(), 1000u);
  for (const auto& t : texts) ASSERT_EQ(t.rfind("doc ", 0), 0u) << t;
  EXPECT_TRUE(fs::exists(dir / "data" / "vector" / "e.hnsw"));
  for (int id : {0, 517, 999}) {
    EXPECT_EQ(nearest_id(c, "doc " + std::to_string(id)), std::to_string(id));
  }
  // A text query is embedded through the same service.
  EXPECT_EQ(run(c, "SELECT id FROM docs NEAREST (body, 'doc 321', 1)"), "321\n");
  EXPECT_EQ(fake.embedded_texts().back(), "doc 321");
}

TEST(EmbedProgramTest, StalledProviderCallsHoldNoLock) {
  const fs::path dir = base::testing::fresh_dir("kvoril_embed_nolock");
  FakeInference fake(kDim);
  InferenceServer s = testing::start_with_inference(dir, fake);
  ASSERT_NE(s.addr, "") << s.child->err();
  auto a = admin_client(s.addr);
  auto b = admin_client(s.addr);
  ASSERT_EQ(run(a, "CREATE TABLE docs (PRIMARY KEY (id))"), "ok");
  ASSERT_EQ(run(a, "CREATE VECTOR INDEX e ON docs (body) DIM 16 EMBED"), "ok");

  const auto stall = std::chrono::seconds(5);
  fake.add_rule({Kind::Embed, "stalled row", Action{.stall = stall}, 1});
  fake.add_rule({Kind::Embed, "stalled query", Action{.stall = stall}, 1});
  struct Case {
    std::string what;
    std::string slow_sql;  // client a: its provider call stalls
    std::string expected;  // its answer once the stall ends
  } cases[] = {
      {"embedding batch", "INSERT INTO docs (id, body) VALUES (1, 'stalled row')", "affected 1"},
      {"query embedding", "SELECT id FROM docs NEAREST (body, 'stalled query', 1)", ""},
  };
  int next_id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = fake.requests(Kind::Embed).size();
    std::string slow;
    std::thread t([&] { slow = run(a, c.slow_sql); });
    ASSERT_TRUE(fake.wait_for_requests(Kind::Embed, before + 1, std::chrono::seconds(30)));
    const auto stalled_from = Clock::now();
    // A statement held behind the stalled call would wait its 5 s. One that is not held still
    // pays its commit's sync and the embedding of its row, which a loaded two-core machine took
    // up to 0.6 s to do.
    const auto quick = stall / 5;
    for (int i = 0; i < 5; ++i) {
      const int id = next_id++;
      auto started = Clock::now();
      EXPECT_EQ(run(b, "INSERT INTO docs (id, body) VALUES (" + std::to_string(id) + ", 'quick " +
                           std::to_string(id) + "')"),
                "affected 1");
      EXPECT_LT(Clock::now() - started, quick) << "INSERT " << id;
      started = Clock::now();
      EXPECT_NE(run(b, "SELECT id FROM docs WHERE id = " + std::to_string(id)), "");
      EXPECT_LT(Clock::now() - started, quick) << "SELECT " << id;
    }
    // Every statement above ran while the provider call stalled. (Which drain makes that call,
    // the statement's own or the server's background one, is a race; either holds no lock.)
    EXPECT_LT(Clock::now() - stalled_from, stall);
    t.join();
    if (!c.expected.empty()) {
      EXPECT_EQ(slow, c.expected);
    }
  }
  // Every row ends up embedded once the stalls are over. A statement whose index another drain
  // holds (the background one, still embedding the rows queued behind the stall) answers at
  // once, so each check asks again until that drain has written its vectors.
  const auto found_soon = [&](const std::string& text, const std::string& id) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    std::string got = nearest_id(a, text);
    while (got != id && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      got = nearest_id(a, text);
    }
    return got;
  };
  EXPECT_EQ(found_soon("stalled row", "1"), "1");
  EXPECT_EQ(found_soon("quick 104", "104"), "104");
  EXPECT_EQ(found_soon("quick 109", "109"), "109");
}

TEST(EmbedProgramTest, FailuresAreRetriedAfterABackOffNotAfterEveryStatement) {
  const fs::path dir = base::testing::fresh_dir("kvoril_embed_backoff");
  FakeInference fake(kDim);
  InferenceServer s = testing::start_with_inference(dir, fake);
  ASSERT_NE(s.addr, "") << s.child->err();
  auto c = admin_client(s.addr);
  ASSERT_EQ(run(c, "CREATE TABLE docs (PRIMARY KEY (id))"), "ok");
  ASSERT_EQ(run(c, "CREATE VECTOR INDEX e ON docs (body) DIM 16 EMBED"), "ok");
  fake.add_rule({Kind::Embed, "", Action{.status = 500}, -1});
  ASSERT_EQ(run(c, "INSERT INTO docs (id, body) VALUES (1, 'one')"), "affected 1");
  // Statements every 20 ms for 7.6 s: the service sees the first try and retries after 1, 2
  // and 4 s.
  const auto until = Clock::now() + std::chrono::milliseconds(7600);
  int statements = 0;
  while (Clock::now() < until) {
    ASSERT_EQ(run(c, "SELECT id FROM docs WHERE id = 1"), "1\n");
    ++statements;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto tries = fake.requests(Kind::Embed);
  ASSERT_EQ(tries.size(), 4u) << statements << " statements";
  for (std::size_t i = 1; i < tries.size(); ++i) {
    const auto gap = tries[i].at - tries[i - 1].at;
    const auto want = std::chrono::seconds(1 << (i - 1));
    EXPECT_GE(gap, want) << "retry " << i;
    EXPECT_LT(gap, want + std::chrono::milliseconds(400)) << "retry " << i;
  }
  EXPECT_TRUE(s.child->wait_for_stderr(
      "kvoril: embedding failed for 'e' (unsupported: inference: embeddings endpoint returned "
      "HTTP 500: {\"error\":\"scripted failure\"}); rows stay queued, will retry",
      std::chrono::seconds(2)))
      << s.child->err();

  // A wrong dimension pauses the index the same way; a healthy answer embeds the row.
  fake.clear_rules();
  fake.add_rule({Kind::Embed, "", Action{.dim = 8}, 1});
  std::this_thread::sleep_for(std::chrono::milliseconds(8200) - (Clock::now() - tries[3].at));
  run(c, "SELECT id FROM docs WHERE id = 1");
  ASSERT_TRUE(s.child->wait_for_stderr(
      "kvoril: embedder dimension mismatch for 'e' \u2014 pausing embed", std::chrono::seconds(2)))
      << s.child->err();
  ASSERT_EQ(fake.requests(Kind::Embed).size(), 5u);
  EXPECT_EQ(nearest_id(c, "one"), "");  // nothing applied
  const auto paused = fake.requests(Kind::Embed)[4].at;
  std::this_thread::sleep_for(std::chrono::milliseconds(16200) - (Clock::now() - paused));
  run(c, "SELECT id FROM docs WHERE id = 1");
  EXPECT_EQ(fake.requests(Kind::Embed).size(), 6u);
  EXPECT_EQ(nearest_id(c, "one"), "1");
}

int kill_cycles() { return base::testing::test_size("KVORIL_EMBED_KILL_CYCLES", 4, 20); }

// The graph the server left in `data`, read from its files with the server stopped: every row
// that holds a text has exactly the fake's vector of that text, no other key has a vector, and
// the open finds nothing left to queue.
void expect_all_embedded(const fs::path& data, int cycle) {
  auto db = kvoril_engine::exec::Database::open_with_options(data, {});
  ASSERT_TRUE(db) << db.error().to_string();
  const auto* state = kvoril_engine::vector::vector_state(**db);
  ASSERT_NE(state, nullptr);
  const auto& graph = state->vector_graphs.at("e");
  // A drain emptied the queue before the server stopped: the open has nothing to queue.
  EXPECT_TRUE(!state->embed_queue.contains("e") || state->embed_queue.at("e").empty())
      << "cycle " << cycle;
  auto engine = (*db)->table_engines().find("docs");
  ASSERT_NE(engine, (*db)->table_engines().end());
  auto page = engine->second->scan_versioned_page(std::nullopt, 100000);
  ASSERT_TRUE(page);
  std::size_t with_text = 0;
  for (const auto& item : *page) {
    if (item.ver.is_tombstone()) {
      EXPECT_FALSE(graph.find(item.key)) << "cycle " << cycle << ": a deleted row has a vector";
      continue;
    }
    auto doc = kvoril_engine::exec::decode_stored_document(*item.ver.value);
    ASSERT_TRUE(doc && *doc);
    const auto* at = (*doc)->get_path("body");
    const std::string* text = at == nullptr ? nullptr : at->get_string();
    const auto id = graph.find(item.key);
    if (text == nullptr || text->empty()) {
      EXPECT_FALSE(id) << "cycle " << cycle << ": a row without text has a vector";
      continue;
    }
    ++with_text;
    ASSERT_TRUE(id) << "cycle " << cycle << ": '" << *text << "' has no vector";
    const auto stored = std::get<std::vector<float>>(graph.stored(*id));
    const auto want = FakeInference::vector_of(*text, kDim);  // unit length, as cosine stores it
    double dot = 0;
    for (std::size_t i = 0; i < kDim; ++i) dot += double{stored[i]} * want[i];
    EXPECT_GT(dot, 0.99999) << "cycle " << cycle << ": '" << *text << "' has another vector";
  }
  EXPECT_EQ(graph.live(), with_text) << "cycle " << cycle;
}

// Through SQL: the nearest row to the fake's vector of each stored text is that text's row.
void expect_nearest_finds_every_text(kvoril_driver::Client& c, int cycle) {
  auto r = c.execute_with("SELECT id, body FROM docs", c.consistency);
  ASSERT_TRUE(r) << r.error().to_string();
  const auto* rows = std::get_if<msg::Rows>(&r->body);
  ASSERT_NE(rows, nullptr);
  for (const auto& row : rows->rows) {
    const auto* text = row.size() > 1 ? row[1].get_string() : nullptr;
    if (text == nullptr || text->empty()) continue;
    EXPECT_EQ(nearest_id(c, *text), row[0].to_string())
        << "cycle " << cycle << ": '" << *text << "'";
  }
}

// Runs statements until one passes with no embedding request arriving for 300 ms.
void wait_until_drained(kvoril_driver::Client& c, const FakeInference& fake) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    const std::size_t before = fake.requests().size();
    ASSERT_EQ(run(c, "SELECT count(*) FROM docs").rfind("error", 0), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (fake.requests().size() == before) return;
  }
  FAIL() << "the embedding drains did not settle";
}

TEST(EmbedProgramTest, KilledServersLoseNoQueuedRow) {
  const fs::path dir = base::testing::fresh_dir("kvoril_embed_kills");
  FakeInference fake(kDim);
  std::mt19937 rng(1219);
  const int cycles = kill_cycles();
  int version = 0;
  for (int cycle = 0; cycle <= cycles; ++cycle) {
    fake.clear_rules();
    InferenceServer s = testing::start_with_inference(dir, fake);
    ASSERT_NE(s.addr, "") << "cycle " << cycle << ": " << s.child->err();
    auto c = admin_client(s.addr);
    if (cycle == 0) {
      ASSERT_EQ(run(c, "CREATE TABLE docs (PRIMARY KEY (id))"), "ok");
      ASSERT_EQ(run(c, insert_texts(0, 40, "first ")), "affected 40");
      ASSERT_EQ(run(c, "CREATE VECTOR INDEX e ON docs (body) DIM 16 EMBED"), "ok");
    }
    // The restart queued what the kill left, and the drains of the first statements embed it.
    // A statement whose index another statement's drain holds (the server's own login bookkeeping
    // is one) answers at once, so the check waits until the service has gone quiet.
    wait_until_drained(c, fake);
    expect_nearest_finds_every_text(c, cycle);
    s.child->signal(SIGKILL);
    EXPECT_EQ(s.child->wait(), -SIGKILL);
    expect_all_embedded(dir / "data", cycle);
    if (::testing::Test::HasFatalFailure() || cycle == cycles) break;
    s = testing::start_with_inference(dir, fake);
    ASSERT_NE(s.addr, "") << "cycle " << cycle << ": " << s.child->err();
    c = admin_client(s.addr);

    // Odd cycles: the service fails every request, so the writes stay queued. Even cycles: it
    // answers slowly, so the kill lands inside drains.
    if (cycle % 2 == 1) {
      fake.add_rule({Kind::Embed, "", Action{.status = 500}, -1});
    } else {
      fake.add_rule({Kind::Embed, "", Action{.stall = std::chrono::milliseconds(30)}, -1});
    }
    std::atomic<bool> stop{false};
    std::thread writer([&, addr = s.addr, seed = rng()] {
      std::mt19937 wr(seed);
      auto wc =
          kvoril_driver::Client::connect_inner({addr}, "admin", "", std::nullopt, std::nullopt);
      if (!wc) return;
      while (!stop) {
        const int id = std::uniform_int_distribution<int>(0, 299)(wr);
        const int op = std::uniform_int_distribution<int>(0, 9)(wr);
        std::string sql;
        auto upsert = [&](const std::string& value) {
          return "INSERT INTO docs (id, body) VALUES (" + std::to_string(id) + ", " + value +
                 ") ON CONFLICT DO UPDATE SET body = " + value;
        };
        if (op < 6) {
          sql = upsert("'v" + std::to_string(++version) + " of " + std::to_string(id) + "'");
        } else if (op < 8) {
          sql = "DELETE FROM docs WHERE id = " + std::to_string(id);
        } else {
          sql = upsert(op == 8 ? "''" : "7");
        }
        auto r = wc->try_execute(sql, wc->consistency);
        if (!r) return;
      }
    });
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 400)(rng)));
    s.child->signal(SIGKILL);
    EXPECT_EQ(s.child->wait(), -SIGKILL);
    stop = true;
    writer.join();
  }
  std::filesystem::remove_all(dir);
}

TEST(EmbedProgramTest, RestartAfterTheQueueEmptiedSendsNoText) {
  const fs::path dir = base::testing::fresh_dir("kvoril_embed_restart");
  FakeInference fake(kDim);
  {
    InferenceServer s = testing::start_with_inference(dir, fake);
    ASSERT_NE(s.addr, "") << s.child->err();
    auto c = admin_client(s.addr);
    ASSERT_EQ(run(c, "CREATE TABLE docs (PRIMARY KEY (id))"), "ok");
    ASSERT_EQ(run(c, insert_texts(0, 70, "kept ")), "affected 70");
    ASSERT_EQ(run(c, "CREATE VECTOR INDEX e ON docs (body) DIM 16 EMBED"), "ok");
    ASSERT_EQ(run(c, "UPDATE docs SET body = 'kept again' WHERE id = 3"), "affected 1");
    ASSERT_EQ(run(c, "DELETE FROM docs WHERE id = 4"), "affected 1");
    s.child->signal(SIGKILL);
    EXPECT_EQ(s.child->wait(), -SIGKILL);
  }
  for (int signo : {SIGKILL, SIGTERM}) {
    fake.clear_requests();
    InferenceServer s = testing::start_with_inference(dir, fake);
    ASSERT_NE(s.addr, "") << s.child->err();
    auto c = admin_client(s.addr);
    EXPECT_EQ(run(c, "SELECT count(*) FROM docs"), "69\n");
    EXPECT_EQ(nearest_id(c, "kept again"), "3");
    EXPECT_TRUE(fake.requests().empty()) << "after signal " << signo;
    s.child->signal(signo);
    s.child->wait();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kvoril
