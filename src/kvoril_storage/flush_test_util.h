/*
 * Runs whole-engine scenarios through one fixture: options() hands the fixture's fault-injecting
 * file system to the engine that open() builds at dir_. The fixture holds that file system itself,
 * so files outlive an engine, and a test can destroy one and reopen the directory to see what was
 * recovered. The static helpers act on the engine passed in and report their errors through gtest,
 * so a broken step shows as a failed test.
 */
#pragma once
// Test helpers for the flush, compaction, TTL and archive tests: an engine over the in-memory
// file system with fault injection, writes with chosen stamps, and whole-engine reads.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvoril_storage/compaction.h"
#include "kvoril_storage/engine.h"
#include "kvoril_storage/fault_fs.h"
#include "kvoril_storage/flush.h"
#include "kvoril_storage/sstable.h"

namespace kvoril_storage::engine::flushtest {

inline Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string s(ByteView v) { return std::string(v.begin(), v.end()); }
using Pairs = std::vector<std::pair<std::string, std::string>>;

class EngineJobs : public ::testing::Test {
 protected:
  EngineOptions options() const {
    EngineOptions o;
    o.fs = fs_;
    // At 1 MiB, a handful of small writes stays in the active memtable until the test freezes or
    // flushes it.
    o.flush_threshold_bytes = 1 << 20;
    return o;
  }

  std::unique_ptr<Engine> open(EngineOptions o) {
    auto e = Engine::open_with_options(dir_, std::move(o));
    if (!e) {
      // This marks the test as failed without stopping it, and the caller gets null.
      ADD_FAILURE() << e.error().to_string();
      return nullptr;
    }
    return std::move(*e);
  }
  std::unique_ptr<Engine> open() { return open(options()); }

  static void put(Engine& e, std::string_view key, std::string_view value, Hlc stamp) {
    auto c = e.append_buffered(b(key), stamp, b(value));
    // A fatal assertion returns from this helper only; the calling test runs on.
    ASSERT_TRUE(c) << c.error().to_string();
  }
  static void del(Engine& e, std::string_view key, Hlc stamp) {
    auto c = e.append_buffered(b(key), stamp, std::nullopt);
    ASSERT_TRUE(c) << c.error().to_string();
  }
  static void sync_all(Engine& e) {
    auto h = e.wal_sync();
    // Covers all that is written so far in the current log generation, so a test can crash the
    // file system afterwards and expect its earlier appends back.
    auto r = h->sync_through(wal::WalCommit{h->generation(), h->written()});
    ASSERT_TRUE(r) << r.error().to_string();
  }
  static Pairs scan(const Engine& e) {
    auto all = e.scan();
    // ASSERT_ macros need a void function, so a failed scan is recorded here and comes back as an
    // empty list.
    EXPECT_TRUE(all) << (all ? "" : all.error().to_string());
    Pairs out;
    if (all) {
      for (const auto& p : *all) out.emplace_back(s(p.key), s(p.value));
    }
    return out;
  }
  // Takes, builds and installs one flush job; false when there was none.
  static bool flush_one(Engine& e) {
    auto job = e.take_flush_job();
    if (!job) return false;
    auto table = Engine::build_flush(*job);
    EXPECT_TRUE(table) << (table ? "" : table.error().to_string());
    // False can therefore also mean a failure, but then the test is already marked as failed.
    if (!table) return false;
    auto installed = e.install_flush(std::move(*job), std::move(*table));
    EXPECT_TRUE(installed) << (installed ? "" : installed.error().to_string());
    return installed.has_value();
  }
  // Builds and installs a compaction-style job; returns the dropped count.
  static std::uint64_t run_job(Engine& e, CompactJob job) {
    auto built = Engine::build_compact(job);
    EXPECT_TRUE(built) << (built ? "" : built.error().to_string());
    if (!built) return 0;
    std::uint64_t dropped = built->dropped;
    auto installed = e.install_compact(std::move(job), std::move(built->tables), dropped);
    // The call must succeed and also return true; a false result counts as a failure.
    EXPECT_TRUE(installed && *installed) << (installed ? "" : installed.error().to_string());
    return dropped;
  }
  bool exists(const std::filesystem::path& p) const { return fs_->contents(p).has_value(); }
  std::filesystem::path segment(std::uint64_t n) const {
    return wal::segment_path(dir_ / "wal.log", n);
  }

  std::shared_ptr<posfile::FaultFs> fs_ = std::make_shared<posfile::FaultFs>();
  std::filesystem::path dir_ = "/data/tables/t1";
};

}  // namespace kvoril_storage::engine::flushtest
