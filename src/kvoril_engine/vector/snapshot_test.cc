// Vector index files: the classic and sealed layouts byte by byte, the frame cut of sealed
// bodies, what a load makes of damaged, foreign or outdated files, and the open that loads a
// graph and applies the rows written after its snapshot.

#include "kvoril_engine/vector/snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "kvoril_engine/testing/script_test_util.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_engine/vector/vector_layer.h"
#include "kvoril_engine/vector/vector_seal.h"
#include "kvoril_engine/vector/vector_test_util.h"
#include "kvoril_storage/fault_fs.h"

namespace kvoril_engine::vector {
namespace {

using kvoril_storage::crypto::Kek;
using kvoril_storage::crypto::Keyring;
using kvoril_storage::posfile::FaultFs;
using Bytes = std::vector<std::uint8_t>;

const std::filesystem::path kPath = "/d/vector/v.hnsw";

Keyring ring(std::uint8_t fill) {
  kvoril_storage::crypto::KeyBytes k{};
  k.fill(fill);
  return Keyring(Kek(k));
}

catalog::VectorIndexDef def_of(std::uint64_t dim, std::string metric = "l2",
                               bool quantized = false) {
  catalog::VectorIndexDef def;
  def.table = "t";
  def.path = "e";
  def.metric = std::move(metric);
  def.dim = dim;
  def.quantized = quantized;
  return def;
}

Hnsw filled(const catalog::VectorIndexDef& def, std::size_t count, std::uint32_t seed = 7) {
  Hnsw g = exec::new_hnsw(def);
  auto vs = testing::random_vectors(count, def.dim, seed);
  for (std::size_t i = 0; i < vs.size(); ++i)
    g.insert(KeyBytes{std::uint8_t(i >> 8), std::uint8_t(i)}, vs[i]);
  return g;
}

Bytes save(FaultFs& fs, Hnsw& g, Hlc wm = {}, const std::optional<Keyring>& seal = std::nullopt,
           bool file_backed = false) {
  auto saved = save_vector_snapshot(fs, kPath, g, wm.physical, wm.logical, file_backed, seal);
  EXPECT_TRUE(saved.has_value()) << (saved ? "" : saved.error().to_string());
  return *fs.contents(kPath);
}

std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

void expect_same_graph(const Hnsw& a, const Hnsw& b) {
  ASSERT_EQ(a.node_count(), b.node_count());
  for (std::size_t i = 0; i < a.node_count(); ++i) {
    EXPECT_EQ(a.node(i).key, b.node(i).key);
    EXPECT_EQ(a.node(i).deleted, b.node(i).deleted);
    EXPECT_EQ(a.node(i).neighbours, b.node(i).neighbours);
    EXPECT_EQ(a.node(i).stored, b.node(i).stored);
  }
  EXPECT_EQ(a.entry(), b.entry());
  EXPECT_EQ(a.live(), b.live());
  EXPECT_EQ(a.rng(), b.rng());
  EXPECT_EQ(a.m0(), b.m0());
  EXPECT_EQ(a.level_mult(), b.level_mult());
  EXPECT_EQ(a.ef_search(), b.ef_search());
}

// What a load gives and the lines it logs.
struct Outcome {
  std::optional<LoadedGraph> loaded;
  std::string log;
};
Outcome load(FaultFs& fs, const catalog::VectorIndexDef& def, const Keyring* keys = nullptr,
             bool file_backed = false) {
  ::testing::internal::CaptureStderr();
  auto loaded = load_vector_snapshot(fs, kPath, def, file_backed, keys);
  return {std::move(loaded), ::testing::internal::GetCapturedStderr()};
}

TEST(VectorSnapshotTest, ClassicAndSealedLayouts) {
  FaultFs fs;
  const auto def = def_of(4);
  Hnsw empty = exec::new_hnsw(def);
  Bytes classic = save(fs, empty, Hlc{1ull << 63, 7});
  ASSERT_EQ(classic.size(), 85u);
  EXPECT_EQ(Bytes(classic.begin(), classic.begin() + 12),
            (Bytes{0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}));
  EXPECT_EQ(std::string(classic.begin() + 12, classic.begin() + 20), "KVHNSW01");
  EXPECT_EQ(classic[20], 1);                    // l2
  EXPECT_EQ(u32_at(classic, 77), 0xFFFFFFFFu);  // no entry
  EXPECT_EQ(u32_at(classic, 81), 0u);           // no node
  EXPECT_EQ(fs.mode(kPath), 0666u);

  Hnsw quantized = exec::new_hnsw(def_of(4, "l2", true));
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(save(fs, quantized).data()) + 12, 8),
            "KVHNSW02");

  // Sealed: 32 + 60 bytes of envelope, one frame of 4 + 73 + 16 bytes, the terminator.
  const Keyring keys = ring(3);
  Bytes sealed = save(fs, empty, Hlc{5, 6}, keys);
  ASSERT_EQ(sealed.size(), 189u);
  EXPECT_EQ(std::string(sealed.begin() + 12, sealed.begin() + 20), "KVHNSWE1");
  EXPECT_EQ(Bytes(sealed.begin() + 20, sealed.begin() + 28), [&] {
    auto id = kvoril_storage::crypto::kek_id_bytes(keys.current().kek_id());
    return Bytes(id.begin(), id.end());
  }());
  EXPECT_EQ(u32_at(sealed, 28), 60u);
  EXPECT_EQ(u32_at(sealed, 92), 73u + 16u);
  EXPECT_EQ(u32_at(sealed, 185), 0u);
  EXPECT_EQ(fs.mode(kPath), 0600u);
  EXPECT_EQ(fs.mode(kPath.parent_path()), 0700u);
  auto back = load(fs, def, &keys);
  ASSERT_TRUE(back.loaded);
  EXPECT_EQ(back.loaded->watermark, (Hlc{5, 6}));
  EXPECT_FALSE(back.loaded->graph.entry());
}

TEST(VectorSnapshotTest, GraphsComeBackAsTheyWereSaved) {
  FaultFs fs;
  const Keyring keys = ring(9);
  for (bool quantized : {false, true}) {
    for (bool sealed : {false, true}) {
      const auto def = def_of(8, "cosine", quantized);
      Hnsw g = filled(def, 300);
      for (std::uint8_t i = 0; i < 40; ++i) g.remove(KeyBytes{0, i});
      g.set_ef_search(77);
      save(fs, g, Hlc{42, 1}, sealed ? std::optional(keys) : std::nullopt);
      auto back = load(fs, def, &keys);
      ASSERT_TRUE(back.loaded) << quantized << sealed;
      EXPECT_EQ(back.log, "");
      expect_same_graph(g, back.loaded->graph);
      EXPECT_FALSE(back.loaded->graph.dirty());
      // The stored ef_search stays when the definition sets none.
      EXPECT_EQ(back.loaded->graph.ef_search(), 77u);
      auto q = testing::random_vectors(1, 8, 99)[0];
      EXPECT_EQ(*g.gather(q, 5), *back.loaded->graph.gather(q, 5));
    }
  }
}

TEST(VectorSnapshotTest, DuplicateKeysAndTombstoneBytes) {
  // Two live nodes of one key map it to the later; a deleted byte of 2 is a tombstone.
  FaultFs fs;
  const auto def = def_of(1);
  Hnsw g = exec::new_hnsw(def);
  g.insert({1}, {1.0f});
  g.insert({2}, {2.0f});
  g.insert({3}, {3.0f});
  g.remove(KeyBytes{3});
  Bytes b = save(fs, g);
  // Records are 4 + 1 + 1 + 4 + lists + 4 bytes; rewrite node 1's key to node 0's.
  std::size_t at = 85;
  std::vector<std::size_t> starts;
  for (int i = 0; i < 3; ++i) {
    starts.push_back(at);
    std::size_t p = at + 4 + u32_at(b, at) + 1;
    const std::uint32_t lists = u32_at(b, p);
    p += 4;
    for (std::uint32_t l = 0; l < lists; ++l) p += 4 + 4 * std::size_t{u32_at(b, p)};
    at = p + 4;
  }
  ASSERT_EQ(at, b.size());
  b[starts[1] + 4] = 1;  // node 1's key becomes {1}
  b[starts[2] + 5] = 2;  // node 2 stays tombstoned with a deleted byte of 2
  fs.put_file(kPath, b);
  auto back = load(fs, def);
  ASSERT_TRUE(back.loaded);
  EXPECT_EQ(back.loaded->graph.find(KeyBytes{1}), 1u);
  EXPECT_FALSE(back.loaded->graph.find(KeyBytes{3}));
  EXPECT_TRUE(back.loaded->graph.node(2).deleted);
  EXPECT_EQ(back.loaded->graph.live(), 1u);
}

TEST(VectorSnapshotTest, SealedBodiesAreCutIntoPositionBoundFrames) {
  FaultFs fs;
  const Keyring keys = ring(1);
  auto frames_of = [&](std::size_t body) {
    auto file = *fs.open("/f", kvoril_storage::posfile::OpenOptions::create_truncate());
    FileWriter out(file);
    auto [dek, first] = *vector_seal::write_envelope(out, keys);
    vector_seal::SealWriter w(out, dek, first + 0);
    EXPECT_TRUE(w.write(Bytes(body, 0x5a)).has_value());
    EXPECT_TRUE(w.finish().has_value());
    EXPECT_TRUE(out.flush().has_value());
    Bytes b = *fs.contents("/f");
    std::vector<std::uint32_t> lengths;
    for (std::size_t at = first - 20; at + 4 <= b.size(); at += 4 + lengths.back()) {
      lengths.push_back(u32_at(b, at));
      if (lengths.back() == 0) break;
    }
    return lengths;
  };
  const std::uint32_t full = 1048576 + 16;
  EXPECT_EQ(frames_of(2097152), (std::vector<std::uint32_t>{full, full, 0}));
  EXPECT_EQ(frames_of(2097153), (std::vector<std::uint32_t>{full, full, 17, 0}));

  // A graph body of two frames: swapped frames fail, a dropped terminator still loads.
  const auto def = def_of(128);
  Hnsw g = filled(def, 2500);
  Bytes b = save(fs, g, Hlc{}, keys);
  const std::size_t f1 = 92, c1 = u32_at(b, f1), f2 = f1 + 4 + c1, c2 = u32_at(b, f2);
  ASSERT_EQ(c1, full);
  ASSERT_LT(c2, full);
  ASSERT_EQ(f2 + 4 + c2 + 4, b.size());
  Bytes cut(b.begin(), b.end() - 4);
  fs.put_file(kPath, cut);
  EXPECT_TRUE(load(fs, def, &keys).loaded);
  Bytes swapped(b.begin(), b.begin() + f1);
  swapped.insert(swapped.end(), b.begin() + f2, b.begin() + f2 + 4 + c2);
  swapped.insert(swapped.end(), b.begin() + f1, b.begin() + f2);
  swapped.insert(swapped.end(), {0, 0, 0, 0});
  fs.put_file(kPath, swapped);
  auto out = load(fs, def, &keys);
  EXPECT_FALSE(out.loaded);
  EXPECT_EQ(out.log, "");
}

// A file whose one chosen write throws, as an allocation failing inside it would.
class ThrowOnceFile final : public kvoril_storage::posfile::File {
 public:
  ThrowOnceFile(kvoril_storage::posfile::FileRef inner, int throw_at)
      : inner_(std::move(inner)), throw_at_(throw_at) {}
  kvoril_storage::posfile::Result<std::size_t> read_at(std::span<std::uint8_t> buf,
                                              std::uint64_t offset) override {
    return inner_->read_at(buf, offset);
  }
  kvoril_storage::posfile::Result<std::size_t> write_at(std::span<const std::uint8_t> buf,
                                               std::uint64_t offset) override {
    if (writes_++ == throw_at_) throw std::bad_alloc();
    return inner_->write_at(buf, offset);
  }
  kvoril_storage::posfile::Result<void> sync_data() override { return inner_->sync_data(); }
  kvoril_storage::posfile::Result<void> sync_all() override { return inner_->sync_all(); }
  kvoril_storage::posfile::Result<void> set_len(std::uint64_t len) override { return inner_->set_len(len); }
  kvoril_storage::posfile::Result<std::uint64_t> len() override { return inner_->len(); }

 private:
  kvoril_storage::posfile::FileRef inner_;
  int throw_at_;
  std::atomic<int> writes_ = 0;
};

// Bodies of many batches are sealed and written on helper threads while the next batches fill,
// each batch's buffers used again once written: the frames must still come out in order, each
// bound to its own position, and a failure on a helper must reach the save instead of leaving a
// gap in a file reported written.
TEST(VectorSnapshotTest, SealedBodiesOfManyBatchesReadBackAndFailuresReachTheCaller) {
  FaultFs fs;
  const Keyring keys = ring(3);
  using vector_seal::SealWriter;
  constexpr std::size_t kBody =
      (2 * SealWriter::kBatches + 1) * SealWriter::kBatchFrames * vector_seal::kPlainFrame + 12345;
  Bytes body(kBody);
  std::mt19937 rng(5);
  for (auto& b : body) b = static_cast<std::uint8_t>(rng());
  // throw_at < 0: no failure; otherwise that write throws.
  auto seal = [&](int throw_at) -> std::optional<std::pair<std::uint64_t, kvoril_storage::crypto::Dek>> {
    auto file = std::make_shared<ThrowOnceFile>(
        *fs.open("/f", kvoril_storage::posfile::OpenOptions::create_truncate()), throw_at);
    FileWriter out(file);
    auto [dek, first] = *vector_seal::write_envelope(out, keys);
    if (!out.flush()) return std::nullopt;
    vector_seal::SealWriter w(out, dek, first);
    // Uneven pieces, so that batches fill across calls.
    for (std::size_t at = 0; at < body.size();) {
      const std::size_t n = std::min<std::size_t>(body.size() - at, 777777 + at % 3);
      if (!w.write({body.data() + at, n})) return std::nullopt;
      at += n;
    }
    if (!w.finish()) return std::nullopt;
    if (!out.flush()) return std::nullopt;
    return std::pair{first, dek};
  };
  auto sealed = seal(-1);
  ASSERT_TRUE(sealed);
  auto file = *fs.open("/f", kvoril_storage::posfile::OpenOptions::read_only());
  FileReader in(file);
  in.seek(sealed->first - 20);
  vector_seal::UnsealReader r(in, sealed->second, sealed->first);
  Bytes back(kBody);
  ASSERT_TRUE(r.read_exact(back).has_value());
  EXPECT_TRUE(back == body);
  std::uint8_t more = 0;
  EXPECT_EQ(r.read({&more, 1}).value_or(1), 0u);

  // Failing writes in the first batch, in later ones, and after the batches' buffers came round.
  for (int throw_at : {1, 2, 3, 8, 20, 60}) {
    SCOPED_TRACE(throw_at);
    bool failed = false;
    try {
      failed = !seal(throw_at);
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
  }
}

TEST(VectorSnapshotTest, LoadOutcomes) {
  FaultFs fs;
  const auto def = def_of(4);
  const Keyring keys = ring(2), other = ring(8);
  Hnsw g = filled(def, 50);
  g.set_ef_search(33);
  const Bytes classic = save(fs, g, Hlc{9, 9});
  const Bytes sealed = save(fs, g, Hlc{9, 9}, keys);
  auto with_w = [&](std::uint32_t w) {
    Bytes b(sealed.begin(), sealed.begin() + 28);
    for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(w >> (8 * i)));
    b.resize(b.size() + w, 0);
    return b;
  };
  auto patched = [&](std::size_t at, std::uint8_t v) {
    Bytes b = classic;
    b[at] = v;
    return b;
  };
  Bytes base = classic;
  std::memcpy(base.data() + 12, "KVHNSW03", 8);
  Bytes huge_n = classic;
  huge_n[81 + 3] = 0x7f;  // N far beyond the file
  Bytes bad_neighbour = classic;
  // The first node's first list entry (when it has one) made to point past the graph.
  {
    const std::size_t rec = 85, list0 = rec + 4 + u32_at(classic, rec) + 1 + 4;
    ASSERT_GT(u32_at(classic, list0), 0u);
    const std::uint32_t bad = 50;
    std::memcpy(bad_neighbour.data() + list0 + 4, &bad, 4);
  }
  const std::string p = kPath.string();
  struct Case {
    const char* what;
    std::optional<Bytes> file;
    catalog::VectorIndexDef def;
    const Keyring* keys;
    bool file_backed;
    bool loads;
    std::string line;  // the one line logged, "" for none
  };
  auto def_ef = [&](std::uint64_t ef) {
    auto d = def;
    d.ef_search = ef;
    return d;
  };
  const std::string changed =
      "kvoril: vector snapshot " + p + " ignored — construction params changed";
  const std::vector<Case> cases = {
      {"missing", std::nullopt, def, nullptr, false, false, ""},
      {"short", Bytes(classic.begin(), classic.begin() + 19), def, nullptr, false, false, ""},
      {"classic", classic, def, nullptr, false, true, ""},
      {"sealed, ring off but configured", sealed, def, &keys, false, true, ""},
      {"sealed, no ring", sealed, def, nullptr, false, false,
       "kvoril: vector snapshot " + p +
           " is encrypted but no at-rest keyring is configured — rebuilding"},
      {"sealed, other ring", sealed, def, &other, false, false,
       "kvoril: vector snapshot " + p +
           " key envelope unreadable (vector snapshot: at-rest crypto: no configured KEK matches "
           "this file's kek_id — was the old keyfile removed from "
           "encryption.at_rest_previous_keyfiles before the rewrap sweep finished?) — rebuilding"},
      {"W 4097", with_w(4097), def, &keys, false, false,
       "kvoril: vector snapshot " + p +
           " key envelope unreadable (vector snapshot: implausible wrapped-DEK length) — "
           "rebuilding"},
      {"W 4096 reaches the ring", with_w(4096), def, &other, false, false,
       "kvoril: vector snapshot " + p +
           " key envelope unreadable (vector snapshot: at-rest crypto: no configured KEK matches "
           "this file's kek_id — was the old keyfile removed from "
           "encryption.at_rest_previous_keyfiles before the rewrap sweep finished?) — rebuilding"},
      {"envelope cut short", Bytes(sealed.begin(), sealed.begin() + 40), def, &keys, false, false,
       "kvoril: vector snapshot " + p +
           " key envelope unreadable (failed to fill whole buffer) — rebuilding"},
      {"base, setting off", base, def, nullptr, false, false,
       "kvoril: vector snapshot " + p +
           " is file-backed but storage.vector_file_backed is off — rebuilding in RAM"},
      {"dim changed", classic, def_of(5), nullptr, false, false, changed},
      {"metric changed", classic, def_of(4, "cosine"), nullptr, false, false, changed},
      {"quantized changed", classic, def_of(4, "l2", true), nullptr, false, false, changed},
      {"ef_search alone changed", classic, def_ef(12), nullptr, false, true, ""},
      {"bad magic", patched(19, '9'), def, nullptr, false, false, ""},
      {"metric byte 3", patched(20, 3), def, nullptr, false, false, ""},
      {"body cut short", Bytes(classic.begin(), classic.end() - 1), def, nullptr, false, false, ""},
      {"huge node count", huge_n, def, nullptr, false, false, ""},
      {"neighbour past the graph", bad_neighbour, def, nullptr, false, false, ""},
  };
  for (const auto& c : cases) {
    if (c.file) {
      fs.put_file(kPath, *c.file);
    } else {
      (void)fs.remove_file(kPath);
    }
    auto out = load(fs, c.def, c.keys, c.file_backed);
    EXPECT_EQ(out.loaded.has_value(), c.loads) << c.what;
    const std::string want = c.line.empty() ? "" : c.line + "\n";
    EXPECT_EQ(out.log.size() > 25 ? out.log.substr(25) : out.log, want) << c.what;
    if (out.loaded) EXPECT_EQ(out.loaded->watermark, (Hlc{9, 9})) << c.what;
  }
  // ef_search from the definition wins, at least 1; without one the stored value stays.
  fs.put_file(kPath, classic);
  EXPECT_EQ(load(fs, def_ef(12)).loaded->graph.ef_search(), 12u);
  EXPECT_EQ(load(fs, def_ef(0)).loaded->graph.ef_search(), 1u);
  EXPECT_EQ(load(fs, def).loaded->graph.ef_search(), 33u);
}

TEST(VectorSnapshotTest, SavesReplaceTheFileWholeOrNotAtAll) {
  FaultFs fs;
  const auto def = def_of(4);
  Hnsw g = filled(def, 20);
  const Bytes first = save(fs, g, Hlc{1, 0});
  g.insert({9, 9}, {1, 2, 3, 4});
  for (std::uint32_t ops :
       {kvoril_storage::posfile::op::kWrite, kvoril_storage::posfile::op::kSyncAll,
        kvoril_storage::posfile::op::kRename}) {
    fs.add_fault({.ops = ops});
    EXPECT_FALSE(save_vector_snapshot(fs, kPath, g, 2, 0, false, std::nullopt));
    fs.clear_faults();
    EXPECT_EQ(*fs.contents(kPath), first);
  }
  // Encryption with the file-backed setting keeps the sealed classic form and says so.
  ::testing::internal::CaptureStderr();
  Bytes sealed = save(fs, g, Hlc{}, ring(4), /*file_backed=*/true);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string(sealed.begin() + 12, sealed.begin() + 20), "KVHNSWE1");
  EXPECT_NE(log.find("kvoril: vector snapshot " + kPath.string() +
                     " kept in the classic sealed format — storage.vector_file_backed cannot "
                     "encrypt its base yet, and at-rest encryption is on"),
            std::string::npos);
}

// ---- The open ----

using exec::EngineOptions;
using exec::testing::fresh_dir;
using exec::testing::pk_key;
using exec::testing::run_ok;
using exec::testing::ScriptDriver;

KeyBytes row_key(std::int64_t id) { return pk_key({kvoril_types::value::Value::from_int(id)}); }

TEST(VectorSnapshotTest, OpenLoadsTheSnapshotAndAppliesNewerRows) {
  ScriptDriver d(fresh_dir("vector_snapshot_open"), EngineOptions{});
  run_ok(d, R"(open
CREATE TABLE t (PRIMARY KEY (id))
INSERT INTO t (id, e) VALUES (1, [1, 0]), (2, [0, 1]), (3, [1, 1])
CREATE VECTOR INDEX v ON t (e) DIM 2 USING l2
)");
  const auto path = vector_snapshot_path(d.data_dir(), "v");
  const Bytes saved = *kvoril_storage::posfile::read_file(d.db()->fs(), path);
  // Rows written after the snapshot: an update, a delete, a new row, a row that lost its vector.
  run_ok(d, R"(UPDATE t SET e = [5, 5] WHERE id = 1
DELETE FROM t WHERE id = 2
INSERT INTO t (id, e) VALUES (4, [2, 2])
UPDATE t SET e = 'none' WHERE id = 3
)");
  const Hlc wm = vector_state(*d.db())->vector_watermarks.at("v");
  run_ok(d, "reopen\n");
  EXPECT_EQ(d.exec("log"), std::vector<std::string>{});
  auto* state = vector_state(*d.db());
  EXPECT_TRUE(state->vector_building.empty());
  const Hnsw& g = state->vector_graphs.at("v");
  EXPECT_EQ(g.live(), 2u);
  ASSERT_TRUE(g.find(row_key(1)));
  EXPECT_EQ(std::get<std::vector<float>>(g.node(*g.find(row_key(1))).stored),
            (std::vector<float>{5, 5}));
  EXPECT_TRUE(g.find(row_key(4)));
  EXPECT_FALSE(g.find(row_key(2)));
  EXPECT_FALSE(g.find(row_key(3)));
  // The catch-up changed the graph, so the open saved it with the newer watermark.
  EXPECT_EQ(state->vector_watermarks.at("v"), wm);
  const Bytes after = *kvoril_storage::posfile::read_file(d.db()->fs(), path);
  EXPECT_NE(after, saved);
  EXPECT_EQ(watermark_from(std::span<const std::uint8_t, 12>(after.data(), 12)), wm);
  // An unchanged reopen writes nothing.
  run_ok(d, "reopen\n");
  EXPECT_EQ(*kvoril_storage::posfile::read_file(d.db()->fs(), path), after);
}

TEST(VectorSnapshotTest, SealedIndexesAndAMissingKey) {
  const auto dir = fresh_dir("vector_snapshot_sealed");
  EngineOptions sealed_opts;
  sealed_opts.at_rest = true;
  sealed_opts.keyring = ring(6);
  {
    ScriptDriver d(dir, sealed_opts);
    run_ok(d, R"(open
CREATE TABLE t (PRIMARY KEY (id))
INSERT INTO t (id, e) VALUES (1, [1, 0]), (2, [0, 1])
CREATE VECTOR INDEX v ON t (e) DIM 2 USING l2
)");
    const Bytes b =
        *kvoril_storage::posfile::read_file(d.db()->fs(), vector_snapshot_path(dir, "v"));
    EXPECT_EQ(std::string(b.begin() + 12, b.begin() + 20), "KVHNSWE1");
    run_ok(d, "reopen\n");
    EXPECT_EQ(d.exec("log"), std::vector<std::string>{});
    EXPECT_FALSE(vector_state(*d.db())->vector_building.contains("v"));
  }
  // A sealed file in a database whose key is gone (its tables are in the clear).
  const auto plain = fresh_dir("vector_snapshot_sealed_plain");
  ScriptDriver d(plain, EngineOptions{});
  run_ok(d, R"(open
CREATE TABLE t (PRIMARY KEY (id))
INSERT INTO t (id, e) VALUES (1, [1, 0]), (2, [0, 1])
CREATE VECTOR INDEX v ON t (e) DIM 2 USING l2
)");
  const auto path = vector_snapshot_path(plain, "v");
  Hnsw g = vector_state(*d.db())->vector_graphs.at("v");
  ASSERT_TRUE(save_vector_snapshot(d.db()->fs(), path, g, 0, 0, false, ring(6)));
  run_ok(d, "reopen\n");
  EXPECT_EQ(d.exec("log"),
            std::vector<std::string>{"kvoril: vector snapshot " + path.string() +
                                     " is encrypted but no at-rest keyring is configured — "
                                     "rebuilding"});
  // Rebuilt from the rows at once, and saved in the clear now that nothing seals.
  EXPECT_EQ(vector_state(*d.db())->vector_graphs.at("v").live(), 2u);
  const Bytes b = *kvoril_storage::posfile::read_file(d.db()->fs(), path);
  EXPECT_EQ(std::string(b.begin() + 12, b.begin() + 20), "KVHNSW01");
}

TEST(VectorSnapshotTest, DeferredOpenLeavesRebuildsToItsOwner) {
  const auto dir = fresh_dir("vector_snapshot_deferred");
  {
    ScriptDriver d(dir, EngineOptions{});
    run_ok(d, R"(open
CREATE TABLE t (PRIMARY KEY (id))
INSERT INTO t (id, e, f) VALUES (1, [1, 0], [1, 0]), (2, [0, 1], [0, 1])
CREATE VECTOR INDEX v ON t (e) DIM 2 USING l2
CREATE VECTOR INDEX w ON t (f) DIM 2 USING cosine
)");
  }
  std::filesystem::remove(vector_snapshot_path(dir, "w"));
  EngineOptions deferred;
  deferred.defer_startup_work = true;
  ScriptDriver d(dir, deferred);
  run_ok(d, "open\nINSERT INTO t (id, e, f) VALUES (3, [1, 1], [1, 1])\n");
  auto* state = vector_state(*d.db());
  EXPECT_FALSE(state->vector_building.contains("v"));  // loaded
  EXPECT_TRUE(state->vector_building.contains("w"));   // a statement does not drain it
  EXPECT_EQ(take_startup_vector_rebuilds(*d.db()), std::vector<std::string>{"w"});
  EXPECT_TRUE(take_startup_vector_rebuilds(*d.db()).empty());
  std::optional<KeyBytes> resume;
  do {
    resume = *backfill_vector_page(*d.db(), "w", std::move(resume), 2);
  } while (resume);
  EXPECT_FALSE(state->vector_building.contains("w"));
  EXPECT_EQ(state->vector_graphs.at("w").live(), 3u);
  EXPECT_TRUE(std::filesystem::exists(vector_snapshot_path(dir, "w")));
}

}  // namespace
}  // namespace kvoril_engine::vector

namespace kvoril_engine::vector {
namespace {

// A graph body written field by field: nodes on two layers, tombstones, and a few layer-0 lists
// longer than m0 (which only a file can hold), large enough that a load reads ahead and a
// sealed save spans more than one batch of frames.
Bytes synthetic_body(std::uint32_t n, std::uint64_t dim) {
  VecWriter out;
  (void)out.write({reinterpret_cast<const std::uint8_t*>("KVHNSW01"), 8});
  (void)out.u8(1);
  for (std::uint64_t v :
       {dim, std::uint64_t{16}, std::uint64_t{32}, std::uint64_t{200}, std::uint64_t{64}})
    (void)out.u64_le(v);
  (void)out.write(raw_bytes(0.36067376022224085));
  (void)out.u64_le(0x2545F4914F6CDD1DULL);
  (void)out.u32_le(0);
  (void)out.u32_le(n);
  std::mt19937 gen(17);
  std::normal_distribution<float> normal;
  for (std::uint32_t i = 0; i < n; ++i) {
    (void)out.u32_le(4);
    (void)out.write(raw_bytes(i));
    (void)out.u8(i % 97 == 5 ? 1 : 0);
    const bool upper = i % 50 == 0;
    (void)out.u32_le(upper ? 2 : 1);
    const std::uint32_t len = i % 1000 == 3 ? 40 : gen() % 33;
    (void)out.u32_le(len);
    for (std::uint32_t k = 0; k < len; ++k) (void)out.u32_le(gen() % n);
    if (upper) {
      (void)out.u32_le(16);
      for (std::uint32_t k = 0; k < 16; ++k) (void)out.u32_le(gen() % (n / 50) * 50);
    }
    for (std::uint64_t d = 0; d < dim; ++d) (void)out.write(raw_bytes(normal(gen)));
  }
  return std::move(out.out);
}

TEST(VectorSnapshotTest, LargeBodiesComeBackByteForByte) {
  // Several times the blocks a load reads ahead, so the read-ahead buffers come round.
  const Bytes body = synthetic_body(40000, 128);
  MemReader in(body);
  auto g = Hnsw::read_from(in);
  ASSERT_TRUE(g.has_value()) << g.error().to_string();
  EXPECT_EQ(g->node_count(), 40000u);
  EXPECT_EQ(g->links(3, 0).size(), 40u);
  EXPECT_TRUE(g->deleted(5));
  EXPECT_FALSE(g->find(KeyBytes{5, 0, 0, 0}));
  EXPECT_EQ(g->find(KeyBytes{6, 0, 0, 0}), 6u);
  VecWriter again;
  ASSERT_TRUE(write_graph_body(again, *g).has_value());
  EXPECT_TRUE(again.out == body);

  // Sealed, the body spans several batches of frames; it opens to the same bytes.
  FaultFs fs;
  const Keyring keys = ring(3);
  save(fs, *g, Hlc{9, 1}, keys);
  auto def = def_of(128);
  auto back = load_vector_snapshot(fs, kPath, def, false, &keys);
  ASSERT_TRUE(back.has_value());
  VecWriter opened;
  ASSERT_TRUE(write_graph_body(opened, back->graph).has_value());
  EXPECT_TRUE(opened.out == body);

  // The long list goes back into its slot once an insert prunes it.
  std::mt19937 gen(4);
  std::normal_distribution<float> normal;
  for (std::uint32_t i = 0; i < 200; ++i) {
    std::vector<float> v(128);
    for (float& x : v) x = normal(gen);
    back->graph.insert(KeyBytes{0xAA, std::uint8_t(i)}, v);
  }
  for (std::uint32_t i = 0; i < back->graph.node_count(); ++i) {
    EXPECT_LE(back->graph.links(i, 0).size(), i % 1000 == 3 ? 40u : 32u);
  }
  EXPECT_EQ(back->graph.gather(std::vector<float>(128, 0.5f), 10)->size(), 10u);
}

// A stream that fails with an I/O error once `limit` bytes have been read.
class FailingReader final : public ByteReader {
 public:
  FailingReader(std::span<const std::uint8_t> bytes, std::size_t limit)
      : in_(bytes.first(std::min(limit, bytes.size()))) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
    auto n = in_.read(out);
    if (n && *n == 0 && !out.empty()) return std::unexpected(invalid_data("device gone"));
    return n;
  }

 private:
  MemReader in_;
};

// A large body that ends early or whose reads fail part-way, in the first block or in blocks
// read ahead on the helper, fails the load with the reader's error; it never hangs or crashes.
TEST(VectorSnapshotTest, LargeBodiesCutOrFailingPartWayFailTheLoad) {
  const Bytes body = synthetic_body(40000, 128);
  const std::size_t block = 4 << 20;
  for (std::size_t at : {std::size_t{1000}, block + 7, 3 * block + 1, body.size() - 1}) {
    SCOPED_TRACE(at);
    MemReader cut(std::span<const std::uint8_t>(body).first(at));
    auto g = Hnsw::read_from(cut);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().to_string(), "failed to fill whole buffer");
    FailingReader failing(body, at);
    auto f = Hnsw::read_from(failing);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().to_string(), "device gone");
  }
}

}  // namespace
}  // namespace kvoril_engine::vector
