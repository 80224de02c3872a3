// File-backed graphs: the base file layout, opening it with and without a usable delta frame,
// the record encodings, the record cache, and searches that answer the same before and after a
// freeze, across delta saves, re-freezes and reopens.

#include "kvoril_engine/vector/file_base.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "base/test_sizes.h"
#include "kvoril_engine/testing/script_test_util.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_engine/vector/snapshot.h"
#include "kvoril_engine/vector/vector_layer.h"
#include "kvoril_engine/vector/vector_test_util.h"
#include "kvoril_storage/fault_fs.h"

namespace kvoril_engine::vector {
namespace {

using kvoril_storage::posfile::FaultFs;
using Bytes = std::vector<std::uint8_t>;

const std::filesystem::path kPath = "/d/vector/v.hnsw";
const Hnsw::Watermark kWm{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2};

catalog::VectorIndexDef def_of(std::uint64_t dim, bool quantized = false) {
  return catalog::VectorIndexDef{"t", "e", "l2", dim, std::nullopt, false, quantized};
}

KeyBytes key(std::uint32_t i) { return {std::uint8_t(i >> 8), std::uint8_t(i)}; }

Hnsw filled(const catalog::VectorIndexDef& def, std::size_t count, std::uint32_t seed = 5) {
  Hnsw g = exec::new_hnsw(def);
  auto vs = testing::random_vectors(count, def.dim, seed);
  for (std::size_t i = 0; i < count; ++i) g.insert(key(static_cast<std::uint32_t>(i)), vs[i]);
  return g;
}

// Keys and distances of a search, which must not depend on where the nodes live.
std::vector<std::pair<KeyBytes, float>> answers(const Hnsw& g, const std::vector<float>& q,
                                                std::size_t k) {
  std::vector<std::pair<KeyBytes, float>> out;
  auto found = g.gather(q, k);
  for (const auto& [d, id] : *found)
    out.emplace_back(KeyBytes(g.key_of(id).begin(), g.key_of(id).end()), d);
  return out;
}

std::uint64_t u64_at(const Bytes& b, std::size_t at) {
  std::uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

TEST(VectorFileBaseTest, AnEmptyFreezeAndItsRefreeze) {
  FaultFs fs;
  const auto def = def_of(3);
  Hnsw empty = exec::new_hnsw(def);
  ASSERT_TRUE(empty.freeze_to_file(fs, kPath, kWm));
  Bytes b = *fs.contents(kPath);
  EXPECT_EQ(std::string(b.begin() + 12, b.begin() + 20), "KVHNSW03");
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 12), Bytes(kWm.begin(), kWm.end()));
  EXPECT_EQ(Bytes(b.begin() + 70, b.begin() + 82), Bytes(kWm.begin(), kWm.end()));
  EXPECT_EQ(u64_at(b, 82) & 0xFFFFFFFF, 0xFFFFFFFFu);  // no entry
  EXPECT_EQ(u64_at(b, 86) & 0xFFFFFFFF, 0u);           // N
  EXPECT_EQ(u64_at(b, 90), 98u);                       // base_end
  // Then one frame: 4 bytes of tombstone count and an empty graph body.
  EXPECT_EQ(u64_at(b, 98), 4u + 73u);
  EXPECT_EQ(b.size(), 98u + 8 + 77 + 8);

  auto opened = Hnsw::open_file_backed(fs, kPath);
  ASSERT_TRUE(opened) << opened.error().to_string();
  Hnsw g = std::move(opened->first);
  EXPECT_EQ(opened->second, kWm);
  EXPECT_EQ(g.base_count(), 0u);
  EXPECT_TRUE(g.gather(std::vector<float>{1, 2, 3}, 3)->empty());
  g.insert(key(1), {1, 2, 3});
  g.insert(key(2), {3, 2, 1});
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(save_vector_snapshot(fs, kPath, g, 9, 9, true, std::nullopt));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("kvoril: vector snapshot /d/vector/v.hnsw re-frozen — 2-node delta "
                     "promoted to the file-backed base"),
            std::string::npos)
      << log;
  EXPECT_EQ(g.base_count(), 2u);
  EXPECT_TRUE(g.node_count() == 0);
  EXPECT_TRUE(std::ranges::equal(g.key_of(g.gather(std::vector<float>{1, 2, 3}, 1)->front().second),
                                 key(1)));
}

TEST(VectorFileBaseTest, SearchesAnswerAlikeInMemoryAndFileBacked) {
  FaultFs fs;
  for (bool quantized : {false, true}) {
    const auto def = def_of(8, quantized);
    Hnsw g = filled(def, 400);
    for (std::uint32_t i = 0; i < 30; ++i) g.remove(key(i));
    const auto queries = testing::random_vectors(20, 8, 77);
    std::vector<std::vector<std::pair<KeyBytes, float>>> before;
    for (const auto& q : queries) before.push_back(answers(g, q, 10));
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(save_vector_snapshot(fs, kPath, g, 0, 7, true, std::nullopt));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("frozen file-backed (370 nodes) — base graph RAM released"),
              std::string::npos)
        << log;
    ASSERT_NE(g.base(), nullptr);
    EXPECT_EQ(g.live(), 370u);
    EXPECT_FALSE(g.find(key(3)));
    for (std::size_t i = 0; i < queries.size(); ++i)
      EXPECT_EQ(answers(g, queries[i], 10), before[i]);

    // Changes go to the delta and the tombstones: a base key replaced, one removed, new keys.
    auto vs = testing::random_vectors(50, 8, 9);
    for (std::uint32_t i = 0; i < 50; ++i) g.insert(key(1000 + i), vs[i]);
    g.insert(key(100), vs[0]);
    g.remove(key(101));
    EXPECT_EQ(g.live(), 419u);
    EXPECT_EQ(*g.find(key(100)), g.base_count() + 50);
    std::vector<std::vector<std::pair<KeyBytes, float>>> changed;
    for (const auto& q : queries) changed.push_back(answers(g, q, 10));
    ASSERT_TRUE(save_vector_snapshot(fs, kPath, g, 0, 8, true, std::nullopt));
    auto loaded = load_vector_snapshot(fs, kPath, def, true, nullptr);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->watermark, (Hlc{0, 8}));
    EXPECT_EQ(loaded->graph.live(), 419u);
    EXPECT_FALSE(loaded->graph.find(key(101)));
    for (std::size_t i = 0; i < queries.size(); ++i)
      EXPECT_EQ(answers(loaded->graph, queries[i], 10), changed[i]);

    // A torn frame: the base alone with the base's own watermark, so the open catches up from
    // the freeze; the records deleted before it are live again until then.
    Bytes b = *fs.contents(kPath);
    const std::uint64_t base_end = u64_at(b, 90);
    b[base_end + 20] ^= 0xff;
    fs.put_file(kPath, b);
    auto torn = Hnsw::open_file_backed(fs, kPath);
    ASSERT_TRUE(torn);
    EXPECT_EQ(torn->second, watermark_bytes({0, 7}));
    EXPECT_EQ(torn->first.live(), 400u);
    EXPECT_TRUE(torn->first.node_count() == 0);
  }
}

// A key replaced before the freeze leaves its old record in the base, hidden by the frame's
// tombstones. When a crash tore the frame, the later record of the key still supersedes it: a
// search must not find the old vector, which no row holds any more.
TEST(VectorFileBaseTest, ATornFrameKeepsSupersededRecordsHidden) {
  FaultFs fs;
  const auto def = def_of(4);
  auto vs = testing::random_vectors(40, 4, 21);
  Hnsw g = exec::new_hnsw(def);
  for (std::uint32_t i = 0; i < 40; ++i) g.insert(key(i), vs[i]);
  const std::vector<float> far{500, 500, 500, 500};
  g.insert(key(7), far);
  g.insert(key(9), far);
  g.insert(key(9), vs[9]);  // back to its first vector, in a third record
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(save_vector_snapshot(fs, kPath, g, 0, 3, true, std::nullopt));
  (void)::testing::internal::GetCapturedStderr();
  Bytes b = *fs.contents(kPath);
  b[u64_at(b, 90) + 20] ^= 0xff;
  fs.put_file(kPath, b);
  auto torn = Hnsw::open_file_backed(fs, kPath);
  ASSERT_TRUE(torn);
  const Hnsw& t = torn->first;
  EXPECT_EQ(t.live(), 40u);
  struct Case {
    std::vector<float> query;
    std::uint32_t key;
    float distance;
  };
  const Case cases[] = {
      {far, 7, 0.0f},    // key 7 holds the far vector now
      {vs[9], 9, 0.0f},  // key 9 its first vector again, from its last record
  };
  for (const auto& c : cases) {
    const auto top = answers(t, c.query, 40);
    ASSERT_EQ(top.size(), 40u);
    EXPECT_EQ(top[0], (std::pair{key(c.key), c.distance}));
    // Every key answers once: no superseded record comes back beside its key's live one.
    std::set<KeyBytes> keys;
    for (const auto& [k, d] : top) EXPECT_TRUE(keys.insert(k).second);
  }
  // The old vector of key 7 is nowhere: its nearest answer is some other key.
  EXPECT_NE(answers(t, vs[7], 1)[0].first, key(7));
}

TEST(VectorFileBaseTest, DamagedBaseFilesFailToOpen) {
  FaultFs fs;
  Hnsw g = filled(def_of(2), 5);
  ASSERT_TRUE(g.freeze_to_file(fs, kPath, kWm));
  const Bytes good = *fs.contents(kPath);
  auto with = [&](std::size_t at, std::uint64_t v, std::size_t width) {
    Bytes b = good;
    std::memcpy(b.data() + at, &v, width);
    return b;
  };
  const std::uint64_t base_end = u64_at(good, 90);
  Bytes frame_m = good;  // the frame's graph claims m 15 (offset: frame length 8, T 4, body m)
  frame_m[base_end + 8 + 4 + 17] = 15;
  struct Case {
    const char* what;
    Bytes file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"magic", with(12, 0x3930574e5348564b, 8), "HNSW base: bad magic"},
      {"metric", with(20, 3, 1), "HNSW base: bad metric tag"},
      {"base_end", with(90, good.size() + 1, 8), "HNSW base: base_end past EOF"},
      {"offsets", with(98, 1u << 30, 8), "HNSW base: non-monotonic record offset"},
      {"key", with(98 + 5 * 8, 1048577, 4), "HNSW base: oversized key"},
      {"short", Bytes(good.begin(), good.begin() + 60), "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    fs.put_file(kPath, c.file);
    auto opened = Hnsw::open_file_backed(fs, kPath);
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error().to_string(), c.error) << c.what;
  }
  // A frame whose checksum no longer matches is no frame at all; a frame with a good checksum
  // but another m is a mismatch.
  fs.put_file(kPath, frame_m);
  EXPECT_TRUE(Hnsw::open_file_backed(fs, kPath));
  {
    Bytes b = good;
    Bytes payload(b.begin() + base_end + 8, b.end() - 8);
    payload[4 + 17] = 15;
    const std::uint64_t sum = kvoril_storage::engine::fnv1a64(payload);
    std::copy(payload.begin(), payload.end(), b.begin() + base_end + 8);
    std::memcpy(b.data() + b.size() - 8, &sum, 8);
    fs.put_file(kPath, b);
    auto opened = Hnsw::open_file_backed(fs, kPath);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().to_string(), "HNSW base: delta/base parameter mismatch");
  }
  // A record id read from a damaged base is an error, not a crash.
  fs.put_file(kPath, good);
  auto opened = Hnsw::open_file_backed(fs, kPath);
  ASSERT_TRUE(opened);
  auto rec = opened->first.base()->rec(99, Shape{2, Metric::L2, false});
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().to_string(), "HNSW base: record id out of range");
}

TEST(VectorFileBaseTest, Record04SlotsAndTheCache) {
  const Stored v = std::vector<float>{1, 2};
  std::vector<std::vector<std::uint32_t>> lists = {{1, 2, 3, 4, 5, 6, 7}, {9}};
  const Bytes rec = encode_record04(v, lists, 2, false, 2, 4);
  // 8 bytes of vector, L, layer 0: count 4 + 4 slots, layer 1: count 1 + 2 slots.
  ASSERT_EQ(rec.size(), 8u + 4 + 20 + 12);
  auto parsed = parse_record04(rec, 2, false, 2, 4);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->neighbours, (std::vector<std::vector<std::uint32_t>>{{1, 2, 3, 4}, {9}}));
  EXPECT_EQ(parsed->weight, 64u + 8 + 4 * 5);
  // A record that ends right after its last announced id decodes; one byte less does not.
  EXPECT_TRUE(parse_record04(std::span(rec).first(rec.size() - 4), 2, false, 2, 4));
  EXPECT_FALSE(parse_record04(std::span(rec).first(rec.size() - 5), 2, false, 2, 4));
  Bytes many = rec;
  const std::uint32_t l65 = 65;
  std::memcpy(many.data() + 8, &l65, 4);
  auto bad = parse_record04(many, 2, false, 2, 4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "bad HNSW 04 record");

  RecordCache cache;
  auto record = [](std::uint64_t weight) {
    auto r = std::make_shared<NodeRecord>();
    r->weight = weight;
    return RecordRef(r);
  };
  const std::uint64_t third = kRecordCacheBudget / 3;
  auto first = record(third);
  cache.put(1, first);
  cache.put(1, record(5));  // the first put stays
  EXPECT_EQ(cache.lookup(1), first);
  cache.put(2, record(third));
  cache.put(3, record(third));
  EXPECT_EQ(cache.bytes(), 3 * third);
  (void)cache.lookup(1);  // a hit does not protect it
  cache.put(4, record(third));
  EXPECT_EQ(cache.lookup(1), nullptr);
  EXPECT_NE(cache.lookup(2), nullptr);
  EXPECT_EQ(cache.bytes(), 3 * third);
}

TEST(VectorFileBaseTest, EncryptionRewritesABaseSealed) {
  FaultFs fs;
  const auto def = def_of(4);
  Hnsw g = filled(def, 60);
  ASSERT_TRUE(save_vector_snapshot(fs, kPath, g, 1, 0, true, std::nullopt));
  ASSERT_NE(g.base(), nullptr);
  g.insert(key(500), {1, 1, 1, 1});
  const auto q = testing::random_vectors(1, 4, 3)[0];
  const auto before = answers(g, q, 8);
  kvoril_storage::crypto::KeyBytes k{};
  k.fill(1);
  const kvoril_storage::crypto::Keyring ring{kvoril_storage::crypto::Kek(k)};
  ASSERT_TRUE(save_vector_snapshot(fs, kPath, g, 2, 0, true, ring));
  EXPECT_EQ(g.base(), nullptr);
  EXPECT_EQ(g.live(), 61u);
  const Bytes b = *fs.contents(kPath);
  EXPECT_EQ(std::string(b.begin() + 12, b.begin() + 20), "KVHNSWE1");
  auto loaded = load_vector_snapshot(fs, kPath, def, true, &ring);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(answers(loaded->graph, q, 8), before);
}

TEST(VectorFileBaseTest, MergesFoldTheDeltaIntoANewBaseInPages) {
  struct Due {
    std::uint32_t base;
    std::size_t delta;
    bool due;
  };
  for (const auto& c : std::vector<Due>{
           {0, 20000, false}, {40000, 9999, false}, {40000, 10000, true}, {40001, 10000, false}})
    EXPECT_EQ(vector_merge_due(c.base, c.delta), c.due) << c.base << " " << c.delta;

  FaultFs fs;
  const auto def = def_of(2);
  Hnsw in_memory = filled(def, 10);
  auto refused = in_memory.merge_page(fs, 64, kWm);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "merge on a non-file-backed graph");

  Hnsw g = filled(def, 10000);
  ASSERT_TRUE(save_vector_snapshot(fs, kPath, g, 0, 1, true, std::nullopt));
  auto vs = testing::random_vectors(150, 2, 31);
  for (std::uint32_t i = 0; i < 150; ++i) g.insert(key(20000 + i), vs[i]);
  g.remove(key(20003));     // deleted before the merge reaches it: left out
  g.insert(key(7), vs[0]);  // a base key replaced: tombstoned
  g.set_ef_search(1000);
  const auto queries = testing::random_vectors(5, 2, 41);
  std::vector<std::vector<std::pair<KeyBytes, float>>> before;
  for (const auto& q : queries) before.push_back(answers(g, q, 10));
  const std::size_t live = g.live();

  std::vector<bool> pages;
  for (int i = 0; i < 20 && (pages.empty() || !pages.back()); ++i) {
    auto done = g.merge_page(fs, 64, kWm);
    ASSERT_TRUE(done) << done.error().to_string();
    pages.push_back(*done);
    if (i == 4) {
      g.remove(key(20100));  // a node merged already, deleted afterwards: a tombstone in the base
      g.remove(key(9));      // a base record removed mid-merge
      g.insert(key(30000), {0.5f, 0.5f});  // inserted between pages, merged before the finish
    }
  }
  // Three copy pages (4096, 4096, 1808 records), then 153 nodes in pages of 64.
  EXPECT_EQ(pages, (std::vector<bool>{false, false, false, false, false, true}));
  const Bytes merged = *fs.contents(kPath);
  EXPECT_EQ(std::string(merged.begin() + 12, merged.begin() + 20), "KVHNSW04");
  EXPECT_FALSE(fs.contents("/d/vector/v.hnsw.merge"));
  EXPECT_TRUE(g.node_count() == 0);
  EXPECT_EQ(g.base_count(), 10000u + 151);  // every in-memory node but the one deleted early
  EXPECT_EQ(g.live(), live - 2 + 1);
  EXPECT_FALSE(g.find(key(20100)));
  EXPECT_FALSE(g.find(key(9)));
  EXPECT_TRUE(g.find(key(30000)));
  EXPECT_EQ(g.ef_search(), 1000u);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    auto now = answers(g, queries[i], 10);
    std::erase_if(now, [](const auto& a) { return a.first == key(30000); });
    auto want = before[i];
    std::erase_if(want, [](const auto& a) { return a.first == key(9) || a.first == key(20100); });
    now.resize(std::min(now.size(), want.size()));
    want.resize(now.size());
    EXPECT_EQ(now, want) << i;
  }
  // The merged base reopens as it is.
  auto reopened = load_vector_snapshot(fs, kPath, def, true, nullptr);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->graph.base_count(), 10151u);
  EXPECT_EQ(reopened->graph.live(), g.live());
}

// The rename that puts the merged base in place is only relied on once it survives a power loss.
TEST(VectorFileBaseTest, AFinishedMergeSurvivesACrash) {
  FaultFs fs;
  const auto def = def_of(2);
  Hnsw g = filled(def, 50);
  ASSERT_TRUE(save_vector_snapshot(fs, kPath, g, 0, 1, true, std::nullopt));
  auto vs = testing::random_vectors(20, 2, 7);
  for (std::uint32_t i = 0; i < 20; ++i) g.insert(key(100 + i), vs[i]);
  bool done = false;
  for (int i = 0; i < 10 && !done; ++i) {
    auto page = g.merge_page(fs, 64, kWm);
    ASSERT_TRUE(page) << page.error().to_string();
    done = *page;
  }
  ASSERT_TRUE(done);
  fs.crash();
  const auto after = fs.contents(kPath);
  ASSERT_TRUE(after);
  EXPECT_EQ(std::string(after->begin() + 12, after->begin() + 20), "KVHNSW04");
}

// About 30 s: the heavy tier runs it (the paged merge above covers the same steps).
TEST(VectorFileBaseTest, AFortyThousandRecordBaseWithTenThousandDeltaNodesMerges) {
  if (std::getenv("KVORIL_VECTOR_BIG_MERGE") == nullptr && !base::testing::heavy_tests())
    GTEST_SKIP() << "heavy tier only (KVORIL_HEAVY=1 or KVORIL_VECTOR_BIG_MERGE)";
  FaultFs fs;
  const auto def = def_of(3);
  Hnsw g = filled(def, 40000, 12);
  ASSERT_TRUE(save_vector_snapshot(fs, kPath, g, 0, 1, true, std::nullopt));
  auto vs = testing::random_vectors(10000, 3, 13);
  for (std::uint32_t i = 0; i < 10000; ++i) g.insert(key(40000 + i), vs[i]);
  EXPECT_TRUE(vector_merge_due(g.base_count(), g.node_count()));
  EXPECT_FALSE(vector_merge_due(g.base_count() + 1, g.node_count()));
  g.set_ef_search(400);
  const auto queries = testing::random_vectors(10, 3, 14);
  std::vector<std::vector<std::pair<KeyBytes, float>>> before;
  for (const auto& q : queries) before.push_back(answers(g, q, 10));
  int pages = 0;
  for (bool done = false; !done && pages < 400; ++pages) {
    auto page = g.merge_page(fs, 64, kWm);
    ASSERT_TRUE(page) << page.error().to_string();
    done = *page;
  }
  EXPECT_EQ(pages, 10 + 157);  // copies of 4096 records, then inserts of 64 nodes
  const Bytes merged = *fs.contents(kPath);
  EXPECT_EQ(std::string(merged.begin() + 12, merged.begin() + 20), "KVHNSW04");
  EXPECT_EQ(g.base_count(), 50000u);
  EXPECT_TRUE(g.node_count() == 0);
  for (std::size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(answers(g, queries[i], 10), before[i]);
}

TEST(VectorFileBaseTest, AFileBackedDatabaseReopensFromItsBase) {
  const auto dir = exec::testing::fresh_dir("vector_file_backed_db");
  exec::EngineOptions o;
  o.vector_file_backed = true;
  exec::testing::ScriptDriver d(dir, o);
  exec::testing::run_ok(d, R"(open
CREATE TABLE t (PRIMARY KEY (id))
INSERT INTO t (id, e) VALUES (1, [1, 0]), (2, [0, 1]), (3, [1, 1]), (4, [5, 5])
CREATE VECTOR INDEX v ON t (e) DIM 2 USING l2
)");
  const Hnsw* g = &vector_state(*d.db())->vector_graphs.at("v");
  ASSERT_NE(g->base(), nullptr);
  EXPECT_EQ(g->base_count(), 4u);
  exec::testing::run_ok(d,
                        "DELETE FROM t WHERE id = 2\nINSERT INTO t (id, e) VALUES (5, [0, 2])\n");
  const std::string nearest = exec::testing::one(d, "SELECT id FROM t NEAREST (e, [0, 1], 2)");
  save_vector_indexes(*d.db());
  exec::testing::run_ok(d, "reopen\n");
  EXPECT_EQ(d.exec("log"), std::vector<std::string>{});
  g = &vector_state(*d.db())->vector_graphs.at("v");
  ASSERT_NE(g->base(), nullptr);
  EXPECT_EQ(g->live(), 4u);
  EXPECT_EQ(exec::testing::one(d, "SELECT id FROM t NEAREST (e, [0, 1], 2)"), nearest);
}

}  // namespace
}  // namespace kvoril_engine::vector
