#pragma once
// Test helpers for the engine tests: an engine over the in-memory file system, and tables
// written straight into its "sst" directory and listed in its MANIFEST before it opens.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_storage/engine.h"
#include "kvoril_storage/fault_fs.h"
#include "kvoril_storage/manifest.h"
#include "kvoril_storage/sstable.h"

namespace kvoril_storage::engine::testutil {

inline Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string s(ByteView v) { return std::string(v.begin(), v.end()); }

// One table entry: no value is a tombstone.
struct TableEntry {
  std::string key;
  Hlc stamp;
  std::optional<std::string> value;
};

// Members are public so that table-driven cases can prepare and check through the fixture.
class EngineFixture : public ::testing::Test {
 public:
  EngineOptions options() const {
    EngineOptions o;
    o.fs = fs_;
    o.flush_threshold_bytes = 4096;
    return o;
  }

  std::unique_ptr<Engine> open(std::optional<EngineOptions> o = std::nullopt) {
    auto e = Engine::open_with_options(dir_, o ? std::move(*o) : options());
    if (!e) {
      ADD_FAILURE() << e.error().to_string();
      return nullptr;
    }
    return std::move(*e);
  }

  // Writes table number n from entries given in ascending key order.
  std::filesystem::path write_table(std::uint64_t n, const std::vector<TableEntry>& entries,
                                    std::uint64_t block_bytes = 1024) {
    std::filesystem::path path = dir_ / kSstDir / table_file_name(n);
    fs_->put_dir(dir_ / kSstDir, 0700);
    std::size_t next = 0;
    sstable::WriteOptions w{.path = path, .expected_entries = entries.size(),
                            .block_bytes = block_bytes};
    std::vector<Bytes> keys, values;
    auto source = [&]() -> std::optional<Result<sstable::EntryRef>> {
      if (next == entries.size()) return std::nullopt;
      const TableEntry& e = entries[next++];
      keys.push_back(b(e.key));
      sstable::EntryRef r{keys.back(), e.stamp, std::nullopt};
      if (e.value) {
        values.push_back(b(*e.value));
        r.value = ByteView(values.back());
      }
      return r;
    };
    auto t = sstable::SsTable::write_stream(fs_, w, source);
    EXPECT_TRUE(t) << (t ? "" : t.error().to_string());
    return path;
  }

  // Lists the tables in the MANIFEST: level-0 paths newest first, then levels 1, 2, ...
  void write_manifest_of(const std::vector<std::filesystem::path>& l0,
                         const std::vector<std::filesystem::path>& levels) {
    ASSERT_TRUE(write_manifest(*fs_, dir_, manifest_text(l0, levels)));
  }

  static void put(Engine& e, std::string_view key, std::string_view value, Hlc stamp) {
    auto c = e.append_buffered(b(key), stamp, b(value));
    ASSERT_TRUE(c) << c.error().to_string();
  }
  static void del(Engine& e, std::string_view key, Hlc stamp) {
    auto c = e.append_buffered(b(key), stamp, std::nullopt);
    ASSERT_TRUE(c) << c.error().to_string();
  }
  // Makes everything appended so far durable.
  static void sync_all(Engine& e) {
    auto h = e.wal_sync();
    auto r = h->sync_through(wal::WalCommit{h->generation(), h->written()});
    ASSERT_TRUE(r) << r.error().to_string();
  }
  static std::optional<std::string> get(Engine& e, std::string_view key) {
    auto v = e.get(b(key));
    EXPECT_TRUE(v) << (v ? "" : v.error().to_string());
    if (!v || !*v) return std::nullopt;
    return s(**v);
  }

  std::shared_ptr<posfile::FaultFs> fs_ = std::make_shared<posfile::FaultFs>();
  std::filesystem::path dir_ = "/data/tables/t1";
};

}  // namespace kvoril_storage::engine::testutil
