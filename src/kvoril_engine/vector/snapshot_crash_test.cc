// Vector index files under SIGKILL: a forked child writes rows (inserts, updates that change or
// drop the vector, deletes) and checkpoints its indexes, and is killed at a random moment or at
// a save's failpoint (the temporary file written, the rename done). After every reopen the index
// loads from its file without rebuilding, and once caught up it holds exactly the rows' vectors
// and answers NEAREST as a brute-force scan of the rows does. One database keeps classic
// snapshots, one sealed ones, one a file-backed base with its delta frame.
//
// KVORIL_VECTOR_CRASH_CYCLES sets the number of kill cycles (default 6).

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>

#include "base/test_sizes.h"
#include "kvoril_engine/testing/kill_loop.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_engine/vector/file_base.h"
#include "kvoril_engine/vector/snapshot.h"
#include "kvoril_engine/vector/vector_layer.h"
#include "kvoril_sql/parser.h"

namespace kvoril_engine::vector {
namespace {

using exec::EngineOptions;
namespace etest = exec::testing;

constexpr int kRows = 120;
constexpr std::size_t kDim = 4;

enum class Kind { Classic, Sealed, FileBacked };
const char* name_of(Kind k) {
  return k == Kind::Classic ? "classic" : k == Kind::Sealed ? "sealed" : "file-backed";
}

EngineOptions options(Kind kind) {
  const bool sealed = kind == Kind::Sealed;
  EngineOptions o;
  o.vector_file_backed = kind == Kind::FileBacked;
  // Small memtables flush often, so rows newer than a snapshot reach tables, where only the
  // catch-up of the open finds them.
  o.flush_threshold_bytes = 4096;
  if (sealed) {
    kvoril_storage::crypto::KeyBytes k{};
    k.fill(0x42);
    o.keyring = kvoril_storage::crypto::Keyring(kvoril_storage::crypto::Kek(k));
    o.at_rest = true;
  }
  return o;
}

bool run(Database& db, const std::string& sql) {
  auto stmt = kvoril_sql::parser::parse(sql);
  return stmt && db.execute_session_statement("default", std::move(*stmt)).has_value();
}

std::string vector_text(std::mt19937_64& rng) {
  std::string out = "[";
  for (std::size_t i = 0; i < kDim; ++i) {
    out += (i ? ", " : "") + std::to_string(static_cast<int>(rng() % 2001) - 1000);
  }
  return out + "]";
}

int probe_calls = 0, probe_victim = -1;
const char* probe_point = nullptr;

[[noreturn]] void child(const std::filesystem::path& dir, Kind kind, int fd, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto opened = Database::open_with_options(dir, options(kind));
  if (!opened) raise(SIGKILL);
  Database& db = **opened;
  etest::write_report(fd, "R\n");
  // Sometimes die at a failpoint of the n-th save.
  if (rng() % 2 == 0) {
    const char* points[] = {"written", "renamed", "frame"};
    probe_point = points[rng() % 3];
    probe_victim = static_cast<int>(rng() % 4);
    vector_save_probe = [](const char* point) {
      if (std::string_view(point) == probe_point && probe_calls++ == probe_victim) raise(SIGKILL);
    };
  }
  for (int op = 0; op < 4000; ++op) {
    const int id = static_cast<int>(rng() % kRows);
    const auto kind = rng() % 8;
    bool ok = true;
    if (kind < 6) {
      // Most writes carry a vector; some replace it with text, which drops the key.
      const std::string e = kind < 5 ? vector_text(rng) : "'none'";
      ok = run(db, "INSERT INTO t (id, e) VALUES (" + std::to_string(id) + ", " + e +
                       ") ON CONFLICT DO UPDATE SET e = " + e);
    } else {
      ok = run(db, "DELETE FROM t WHERE id = " + std::to_string(id));
    }
    if (!ok) raise(SIGKILL);
    if (op % 150 == 149) {
      save_vector_indexes(db);
      etest::write_report(fd, "W\n");
    }
  }
  raise(SIGKILL);
  std::abort();
}

// The rows' vectors by key, as the index must hold them.
std::map<KeyBytes, std::vector<float>> row_vectors(Database& db) {
  std::map<KeyBytes, std::vector<float>> out;
  auto rows = etest::visible_rows(db, "t", nullptr);
  EXPECT_TRUE(rows.has_value());
  if (!rows) return out;
  for (const auto& [key, doc] : *rows) {
    if (auto v = doc_vector(doc, "e", kDim)) out[KeyBytes(key.begin(), key.end())] = *v;
  }
  return out;
}

void check_index(Database& db, const std::string& log) {
  EXPECT_EQ(log.find("rebuilding"), std::string::npos) << log;
  // Informational lines of a save (a re-freeze) may appear; none refuses the file.
  EXPECT_EQ(log.find("ignored"), std::string::npos) << log;
  EXPECT_EQ(log.find("unreadable"), std::string::npos) << log;
  const VectorIndexes* state = vector_state(db);
  ASSERT_FALSE(state->vector_building.contains("v"));
  const auto model = row_vectors(db);
  Hnsw g = state->vector_graphs.at("v");
  ASSERT_EQ(g.live(), model.size());
  for (const auto& [key, v] : model) {
    auto id = g.find(key);
    ASSERT_TRUE(id.has_value());
    Stored stored;
    if (*id < g.base_count()) {
      auto rec = g.base()->rec(*id, Shape{kDim, Metric::L2, false});
      ASSERT_TRUE(rec.has_value()) << rec.error().to_string();
      stored = (*rec)->stored;
    } else {
      stored = g.node(*id - g.base_count()).stored;
    }
    ASSERT_EQ(std::get<std::vector<float>>(stored), v);
  }
  // NEAREST over the whole graph against a scan of the rows.
  g.set_ef_search(4 * kRows);
  std::mt19937_64 rng(model.size());
  for (int q = 0; q < 5; ++q) {
    std::vector<float> query(kDim);
    for (float& x : query) x = static_cast<float>(static_cast<int>(rng() % 2001) - 1000);
    std::vector<std::pair<float, KeyBytes>> scan;
    for (const auto& [key, v] : model) {
      scan.emplace_back(exact_distance(Metric::L2, query, v), key);
    }
    std::ranges::sort(scan);
    auto found = g.gather(query, 5);
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->size(), std::min<std::size_t>(5, scan.size()));
    for (std::size_t i = 0; i < found->size(); ++i) {
      EXPECT_EQ((*found)[i].first, scan[i].first);
    }
  }
}

TEST(VectorCrashLoop, IndexesReopenFromTheirFilesAndCatchUp) {
  const int cycles = base::testing::test_size("KVORIL_VECTOR_CRASH_CYCLES", 6, 30);
  std::mt19937_64 rng(20261219);
  std::size_t checkpoints = 0, rows_seen = 0;
  for (Kind kind : {Kind::Classic, Kind::Sealed, Kind::FileBacked}) {
    const auto dir = etest::fresh_dir(std::string("vector_crash_") + name_of(kind));
    {
      auto db = *Database::open_with_options(dir, options(kind));
      ASSERT_TRUE(run(*db, "CREATE TABLE t (PRIMARY KEY (id))"));
      ASSERT_TRUE(run(*db, "CREATE VECTOR INDEX v ON t (e) DIM 4 USING l2"));
    }
    for (int cycle = 0; cycle < cycles; ++cycle) {
      SCOPED_TRACE(std::string(name_of(kind)) + " cycle " + std::to_string(cycle));
      const std::uint64_t seed = rng();
      const auto report =
          etest::fork_until_killed(rng, 300000, false, [&](int fd) { child(dir, kind, fd, seed); });
      ASSERT_TRUE(report) << "no pipe";
      checkpoints += static_cast<std::size_t>(std::ranges::count(*report, 'W'));

      ::testing::internal::CaptureStderr();
      auto db = Database::open_with_options(dir, options(kind));
      const std::string log = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(db.has_value()) << db.error().to_string();
      check_index(**db, log);
      rows_seen += vector_state(**db)->vector_graphs.at("v").live();
      const auto file = vector_snapshot_path(dir, "v");
      auto bytes = kvoril_storage::posfile::read_file((*db)->fs(), file);
      ASSERT_TRUE(bytes.has_value());
      const std::string magic(bytes->begin() + 12, bytes->begin() + 20);
      if (kind == Kind::FileBacked) {
        EXPECT_TRUE(magic == "KVHNSW03" || magic == "KVHNSW04") << magic;
        EXPECT_FALSE(std::filesystem::exists(dir / "vector" / "v.hnsw.merge"));
      } else {
        EXPECT_EQ(magic, kind == Kind::Sealed ? "KVHNSWE1" : "KVHNSW01");
      }
    }
  }
  // The children got far enough to checkpoint, and the indexes held rows.
  EXPECT_GT(checkpoints, 0u);
  EXPECT_GT(rows_seen, static_cast<std::size_t>(cycles));
}

}  // namespace
}  // namespace kvoril_engine::vector
