#include "kvoril_storage/memtable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "base/thread.h"

namespace kvoril_storage::memtable {
namespace {

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }
Ver val(std::string_view s) { return Ver::of(b(s)); }
const Ver kTomb = Ver::tombstone();

std::vector<std::string> keys_of(const std::vector<LatestEntry>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.emplace_back(e.key.begin(), e.key.end());
  return out;
}

TEST(StorageMemtable, EqualStampConflictsConvergeWhateverTheOrder) {
  struct Case {
    const char* name;
    Ver first, second;
    Ver kept;
  } cases[] = {
      {"greater value second", val("a"), val("b"), val("b")},
      {"greater value first", val("b"), val("a"), val("b")},
      {"prefix is smaller", val("ab"), val("a"), val("ab")},
      {"tombstone never replaces a value", val("a"), kTomb, val("a")},
      {"value replaces a tombstone", kTomb, val("a"), val("a")},
      {"two tombstones", kTomb, kTomb, kTomb},
      {"byte order is unsigned", val("\x7f"), val("\x80"), val("\x80")},
  };
  for (const auto& c : cases) {
    Memtable m;
    m.insert(b("K"), {7, 0}, c.first);
    std::uint64_t after_one = m.size();
    m.insert(b("K"), {7, 0}, c.second);
    auto got = m.get_entry_versioned(b("K"));
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->second, c.kept) << c.name;
    EXPECT_EQ(m.entry_count(), 1u) << c.name;
    std::uint64_t second_len = c.second.value ? c.second.value->size() : 0;
    EXPECT_EQ(m.size(), after_one + 1 + second_len + 48) << c.name;
  }
}

TEST(StorageMemtable, KeysAscendStampsDescend) {
  Memtable m;
  m.insert(b("b"), {1, 0}, val("b1"));
  m.insert(b("a"), {1, 5}, val("a15"));
  m.insert(b("a"), {2, 0}, val("a20"));
  m.insert(b("a"), {1, 9}, kTomb);
  m.insert(b(""), {3, 0}, val("empty"));
  m.insert(b("ab"), {0, 1}, val("ab"));

  std::vector<std::pair<std::string, Hlc>> order;
  for (const auto& [vk, ver] : m.weighted_range(std::nullopt, std::nullopt)) {
    order.emplace_back(std::string(vk.key.begin(), vk.key.end()), vk.stamp);
  }
  std::vector<std::pair<std::string, Hlc>> want = {{"", {3, 0}},  {"a", {2, 0}},  {"a", {1, 9}},
                                                   {"a", {1, 5}}, {"ab", {0, 1}}, {"b", {1, 0}}};
  EXPECT_EQ(order, want);

  EXPECT_EQ(m.get_entry_versioned(b("a"))->second, val("a20"));
  EXPECT_EQ(m.get_stamp(b("a")), (std::pair<Hlc, bool>{{2, 0}, true}));
  EXPECT_FALSE(m.get_entry_versioned(b("aa")));
  EXPECT_EQ(m.max_hlc(), (Hlc{3, 0}));
  EXPECT_EQ(m.oldest_stamp(), (Hlc{0, 1}));
  EXPECT_EQ(m.entry_count(), 6u);

  // Bounds: start inclusive, end exclusive and excluding every version of the end key.
  EXPECT_EQ(keys_of(m.range_latest(b("a"), b("b"))), (std::vector<std::string>{"a", "ab"}));
  EXPECT_TRUE(m.range_latest(b("a"), b("a")).empty());
  EXPECT_TRUE(m.range_latest(b("b"), b("a")).empty());
  EXPECT_TRUE(m.weighted_range(b("b"), b("a")).empty());
  int versions_of_a = 0;
  for (const auto& e : m.weighted_range(b("a"), b("ab"))) {
    versions_of_a += std::ranges::equal(e.first.key, b("a"));
  }
  EXPECT_EQ(versions_of_a, 3);
}

TEST(StorageMemtable, TombstoneIsTheNewestVersion) {
  Memtable m;
  m.insert(b("k"), {1, 0}, val("v"));
  m.insert(b("k"), {2, 0}, kTomb);
  EXPECT_EQ(m.get_stamp(b("k")), (std::pair<Hlc, bool>{{2, 0}, false}));
  auto all = m.range_latest(std::nullopt, std::nullopt);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].ver.is_tombstone());
}

TEST(StorageMemtable, EmptyMemtable) {
  Memtable m;
  EXPECT_FALSE(m.max_hlc());
  EXPECT_FALSE(m.oldest_stamp());
  EXPECT_TRUE(m.range_latest(std::nullopt, std::nullopt).empty());
  EXPECT_TRUE(m.range_latest_page_desc(std::nullopt, 5).empty());
}

TEST(StorageMemtable, PagesStopAtTheLimit) {
  Memtable m;
  for (std::string k : {"a", "b", "c", "d"}) {
    m.insert(b(k), {1, 0}, val(k + "1"));
    m.insert(b(k), {2, 0}, val(k + "2"));
  }
  EXPECT_TRUE(m.range_latest_page(std::nullopt, 0).empty());
  EXPECT_TRUE(m.range_latest_page_desc(std::nullopt, 0).empty());
  EXPECT_EQ(keys_of(m.range_latest_page(b("b"), 2)), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(keys_of(m.range_latest_page(b("bb"), 9)), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(keys_of(m.range_latest_page_desc(b("c"), 5)), (std::vector<std::string>{"b", "a"}));
  auto desc = m.range_latest_page_desc(std::nullopt, 2);
  EXPECT_EQ(keys_of(desc), (std::vector<std::string>{"d", "c"}));
  EXPECT_EQ(desc[0].ver, val("d2"));
  EXPECT_EQ(desc[1].ver, val("c2"));
}

// Every read against a model that sorts all inserts by the same rules.
TEST(StorageMemtable, AgreesWithSortedModel) {
  std::mt19937 rng(42);
  for (int round = 0; round < 20; ++round) {
    Memtable m;
    struct Item {
      Bytes key;
      Hlc stamp;
      Ver ver;
    };
    std::vector<Item> model;
    int n = 1 + static_cast<int>(rng() % 200);
    for (int i = 0; i < n; ++i) {
      Bytes key(rng() % 3);
      for (auto& c : key) c = static_cast<std::uint8_t>("ab\xff"[rng() % 3]);
      Hlc stamp{rng() % 4, static_cast<std::uint32_t>(rng() % 3)};
      Ver ver = rng() % 4 == 0 ? kTomb : Ver::of(Bytes(1, static_cast<std::uint8_t>(rng() % 4)));
      m.insert(key, stamp, ver);
      auto it = std::find_if(model.begin(), model.end(),
                             [&](const Item& x) { return x.key == key && x.stamp == stamp; });
      if (it == model.end()) {
        model.push_back({key, stamp, ver});
      } else if (replaces(ver, it->ver)) {
        it->ver = ver;
      }
    }
    std::sort(model.begin(), model.end(), [](const Item& x, const Item& y) {
      return x.key != y.key ? x.key < y.key : y.stamp < x.stamp;
    });
    std::vector<LatestEntry> latest;
    for (const auto& x : model) {
      if (latest.empty() || latest.back().key != x.key) latest.push_back({x.key, x.stamp, x.ver});
    }
    ASSERT_EQ(m.entry_count(), model.size());
    ASSERT_EQ(m.range_latest(std::nullopt, std::nullopt), latest);

    std::vector<Bytes> probes = {Bytes{}, Bytes{'a'}, Bytes{'a', 'b'}, Bytes{'b'}, Bytes{0xff}};
    for (const auto& lo : probes) {
      auto get = m.get_entry_versioned(lo);
      auto want = std::find_if(latest.begin(), latest.end(),
                               [&](const LatestEntry& e) { return e.key == lo; });
      ASSERT_EQ(get.has_value(), want != latest.end());
      if (get) {
        ASSERT_EQ(get->second, want->ver);
      }
      std::vector<LatestEntry> after, before;
      for (const auto& e : latest) {
        if (e.key > lo) after.push_back(e);
        if (e.key < lo) before.insert(before.begin(), e);
      }
      after.resize(std::min<std::size_t>(after.size(), 3));
      before.resize(std::min<std::size_t>(before.size(), 3));
      ASSERT_EQ(m.range_latest_page(lo, 3), after);
      ASSERT_EQ(m.range_latest_page_desc(lo, 3), before);
      for (const auto& hi : probes) {
        std::vector<LatestEntry> in;
        for (const auto& e : latest)
          if (e.key >= lo && e.key < hi) in.push_back(e);
        ASSERT_EQ(m.range_latest(lo, hi), in);
      }
    }
  }
}

// Rows come in ascending runs: an insert right after the previous one links from that one's
// predecessors instead of descending. Runs that start anywhere (before, inside and after what is
// held), repeated pairs and newer stamps of the previous key all keep every level in order:
// every key is found through the upper levels and the walk is the sorted model.
TEST(StorageMemtable, AscendingRunsKeepEveryLevelInOrder) {
  std::mt19937 rng(7);
  for (int round = 0; round < 10; ++round) {
    Memtable m;
    std::map<std::pair<std::string, std::uint64_t>, bool> model;  // (key, -stamp) -> is value
    for (int run = 0; run < 40; ++run) {
      int start = static_cast<int>(rng() % 5000);
      int len = 1 + static_cast<int>(rng() % 60);
      for (int i = 0; i < len; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "k%06d", start + i * (1 + static_cast<int>(rng() % 2)));
        std::uint64_t wall = 10 + rng() % 3;
        Ver ver = rng() % 8 == 0 ? kTomb : val("v");
        m.insert(b(key), Hlc{wall, 0}, ver);
        model.try_emplace({key, ~wall}, ver.is_value());
        if (ver.is_value()) model[{key, ~wall}] = true;
      }
    }
    ASSERT_EQ(m.entry_count(), model.size());
    std::vector<std::string> want;
    for (const auto& [k, is_value] : model) {
      if (want.empty() || want.back() != k.first) want.push_back(k.first);
    }
    ASSERT_EQ(keys_of(m.range_latest(std::nullopt, std::nullopt)), want);
    for (const auto& [k, is_value] : model) {
      if (k.second != model.lower_bound({k.first, 0})->first.second) continue;  // not newest
      auto got = m.get_entry_versioned(b(k.first));
      ASSERT_TRUE(got.has_value()) << k.first;
      ASSERT_EQ(got->first, (Hlc{~k.second, 0})) << k.first;
      ASSERT_EQ(got->second.is_value(), is_value) << k.first;
    }
  }
}

// Long keys with long common prefixes, differing anywhere (within or across eight-byte words)
// in bytes either side of 0x80: the walk is the unsigned byte order, a prefix first, and every
// key is found.
TEST(StorageMemtable, LongKeysSortInUnsignedByteOrder) {
  std::mt19937 rng(11);
  const std::uint8_t alphabet[] = {0x00, 0x7f, 0x80, 0xff};
  std::vector<Bytes> keys;
  Memtable m;
  for (int i = 0; i < 2000; ++i) {
    Bytes k(rng() % 21);
    for (auto& c : k) c = alphabet[rng() % 4 == 0 ? rng() % 4 : 1];
    m.insert(k, {1, 0}, val("v"));
    keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<Bytes> walked;
  for (const auto& [vk, ver] : m.weighted_range(std::nullopt, std::nullopt)) {
    walked.emplace_back(vk.key.begin(), vk.key.end());
  }
  EXPECT_EQ(walked, keys);
  for (const auto& k : keys) ASSERT_TRUE(m.get_stamp(k)) << k.size();
}

// A shared range is a snapshot: inserts after it was taken (new keys, newer versions, a replaced
// equal-stamp value) are not seen through it, and it outlives the memtable itself.
TEST(StorageMemtable, SharedRangeReadsTheVersionsOfItsMoment) {
  auto m = std::make_unique<Memtable>();
  m->insert(b("a"), {1, 0}, val("a1"));
  m->insert(b("c"), {1, 0}, val("c1"));
  m->insert(b("d"), {1, 0}, val("d1"));
  SharedRange all = m->shared_range(std::nullopt, std::nullopt);
  SharedRange upto_d = m->shared_range(b("b"), b("d"));
  m->insert(b("b"), {1, 0}, val("b1"));
  m->insert(b("a"), {2, 0}, val("a2"));
  m->insert(b("c"), {1, 0}, val("c9"));  // replaces c1 in place
  m->insert(b("e"), {1, 0}, kTomb);
  EXPECT_EQ(keys_of(m->range_latest(std::nullopt, std::nullopt)),
            (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  m.reset();

  auto walk = [](const SharedRange& r) {
    std::vector<std::string> out;
    for (const auto& [vk, ver] : r) {
      out.push_back(std::string(vk.key.begin(), vk.key.end()) + "@" +
                    std::to_string(vk.stamp.physical) + "=" +
                    std::string(ver.value->begin(), ver.value->end()));
    }
    return out;
  };
  EXPECT_EQ(walk(all), (std::vector<std::string>{"a@1=a1", "c@1=c1", "d@1=d1"}));
  EXPECT_EQ(walk(upto_d), (std::vector<std::string>{"c@1=c1"}));
}

std::string show(const SharedRange& r) {
  std::string out;
  for (const auto& [vk, ver] : r) {
    out += std::string(vk.key.begin(), vk.key.end()) + "@" + std::to_string(vk.stamp.physical) +
           "." + std::to_string(vk.stamp.logical) + "=" +
           (ver.value ? std::string(ver.value->begin(), ver.value->end()) : "~") + ";";
  }
  return out;
}

// Ranges taken at random moments of a long run of inserts (new keys, new stamps, equal-stamp
// replacements) each read back exactly the model as it was at their moment.
TEST(StorageMemtable, SharedRangesAgreeWithTheModelOfTheirMoment) {
  std::mt19937 rng(7);
  Memtable m;
  // Keys ascending, stamps descending, as the memtable orders them.
  struct Order {
    bool operator()(const std::pair<std::string, Hlc>& x,
                    const std::pair<std::string, Hlc>& y) const {
      return x.first != y.first ? x.first < y.first : y.second < x.second;
    }
  };
  std::map<std::pair<std::string, Hlc>, std::string, Order> model;
  struct Taken {
    SharedRange range;
    std::string want;
  };
  std::vector<Taken> taken;
  for (int i = 0; i < 3000; ++i) {
    std::string key(1 + rng() % 3, 'a');
    for (auto& c : key) c = "abc"[rng() % 3];
    Hlc stamp{rng() % 5, static_cast<std::uint32_t>(rng() % 2)};
    bool tomb = rng() % 5 == 0;
    std::string value = tomb ? "~" : std::to_string(rng() % 50);
    m.insert(b(key), stamp, tomb ? kTomb : val(value));
    auto [it, fresh] = model.emplace(std::pair{key, stamp}, value);
    if (!fresh &&
        replaces(tomb ? kTomb : val(value), it->second == "~" ? kTomb : val(it->second))) {
      it->second = value;
    }
    if (rng() % 100 == 0) {
      std::string lo(1, "abc"[rng() % 3]), hi = lo + "b";
      std::string want;
      for (const auto& [vk, v] : model) {
        if (vk.first >= lo && vk.first < hi) {
          want += vk.first + "@" + std::to_string(vk.second.physical) + "." +
                  std::to_string(vk.second.logical) + "=" + v + ";";
        }
      }
      taken.push_back({m.shared_range(b(lo), b(hi)), want});
    }
  }
  ASSERT_GT(taken.size(), 10u);
  for (const auto& t : taken) EXPECT_EQ(show(t.range), t.want);
}

// Readers walk shared ranges without a lock while the one writer goes on inserting (new nodes
// in the range, replacements, values large enough for their own arena blocks): each walk sees its
// moment, never a half-linked node.
TEST(StorageMemtable, SharedRangesReadWhileTheWriterInserts) {
  Memtable m;
  for (int k = 0; k < 200; k += 2) m.insert(b("k" + std::to_string(1000 + k)), {1, 0}, val("v"));
  SharedRange before = m.shared_range(std::nullopt, std::nullopt);
  const std::string want = show(before);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader = base::spawn("memtable-reader", [&] {
    do {
      if (show(before) != want) bad.fetch_add(1);
    } while (!done.load());
  });
  std::mt19937 rng(3);
  for (int i = 0; i < 20000; ++i) {
    std::string key = "k" + std::to_string(1000 + rng() % 200);
    std::size_t len = i % 500 == 0 ? 100000 : 1 + rng() % 20;
    m.insert(b(key), {1 + rng() % 3, 0}, Ver::of(Bytes(len, static_cast<std::uint8_t>('w'))));
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(show(before), want);
  EXPECT_EQ(m.range_latest(std::nullopt, std::nullopt).size(), 200u);
}

// An insert whose allocation fails (here a record too large to allocate, never read) may have
// raised the list's height before failing; the in-order inserts after it still link every level.
TEST(StorageMemtable, InsertsAfterAFailedAllocationKeepTheListWhole) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer reports the oversized request instead of failing it";
#else
  Memtable m;
  m.insert(b("a"), {1, 0}, val("1"));
  const std::uint8_t byte = 0;
  const ByteView huge(&byte, std::size_t{1} << 62);
  for (int i = 0; i < 64; ++i) EXPECT_THROW(m.insert(b("b"), {1, 0}, huge), std::bad_alloc);
  std::vector<std::string> want{"a"};
  for (int i = 0; i < 300; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "c%04d", i);
    m.insert(b(key), {1, 0}, val("v"));
    want.emplace_back(key);
  }
  EXPECT_EQ(keys_of(m.range_latest(std::nullopt, std::nullopt)), want);
  for (const std::string& key : want) EXPECT_TRUE(m.get_stamp(b(key))) << key;
#endif
}

TEST(StorageMemtable, MovedFromMemtableIsEmptyAndUsable) {
  Memtable m;
  m.insert(b("a"), {1, 0}, val("1"));
  Memtable n = std::move(m);
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.entry_count(), 0u);
  EXPECT_EQ(m.size(), 0u);
  EXPECT_FALSE(m.oldest_stamp());
  m.insert(b("b"), {2, 0}, val("2"));
  EXPECT_EQ(keys_of(m.range_latest(std::nullopt, std::nullopt)), (std::vector<std::string>{"b"}));
  EXPECT_EQ(keys_of(n.range_latest(std::nullopt, std::nullopt)), (std::vector<std::string>{"a"}));
  // Point reads follow the keys: the moved-to memtable answers for "a", the reused one only for
  // its own "b".
  EXPECT_TRUE(n.get_entry_versioned(b("a")));
  EXPECT_FALSE(n.get_stamp(b("b")));
  EXPECT_FALSE(m.get_entry_versioned(b("a")));
  ASSERT_TRUE(m.get_stamp(b("b")));
  EXPECT_EQ(m.get_stamp(b("b"))->first, (Hlc{2, 0}));
}

}  // namespace
}  // namespace kvoril_storage::memtable

namespace kvoril_storage::memtable {
namespace {

struct Put {
  std::string key;
  Hlc stamp;
  Ver ver;
};

std::string filler_key(int i) { return "filler-" + std::to_string(i); }

// Point reads answer from the skiplist in a small memtable and from the exact-key index past
// kIndexFrom entries: both agree with the list's own lower bound and with the newest version the
// puts leave, for keys that share long prefixes, end on an 8-byte boundary, differ only in the last
// byte or are empty. Half of the puts come after the filler, when the index (if any) is built, so
// newer, older and equal-stamp versions reach a key already indexed; the filler makes the index
// grow several times.
TEST(StorageMemtable, PointReadsAgreeWithTheListBelowAndAboveTheIndex) {
  const std::string p40(40, 'p');
  const std::vector<Put> early = {
      {"", {3, 0}, val("empty")},
      {p40 + "a", {1, 0}, val("a1")},
      {p40 + "b", {2, 0}, val("b2")},
      {"k\x01", {1, 0}, val("one")},
      {"k\xff", {1, 0}, kTomb},
      {"abcdefg", {5, 0}, val("seven")},
      {"abcdefgh", {5, 0}, val("eight")},
      {"abcdefghi", {5, 0}, val("nine")},
      {"newer", {4, 0}, val("old")},
      {"older", {4, 0}, val("kept")},
      {"dead", {2, 0}, val("alive")},
      {"conflict", {6, 0}, val("m")},
  };
  const std::vector<Put> late = {
      {"", {2, 0}, val("older empty")},
      {p40 + "a", {1, 1}, val("a1.1")},
      {"k\x01", {1, 0}, val("one!")},
      {"k\xff", {2, 0}, val("risen")},
      {"newer", {9, 0}, val("new")},
      {"older", {3, 7}, val("stale")},
      {"dead", {3, 0}, kTomb},
      {"conflict", {6, 0}, val("z")},
      {"conflict", {6, 0}, val("c")},
  };
  struct Want {
    std::string key;
    std::optional<std::pair<Hlc, Ver>> got;
  } wants[] = {
      {"", std::pair{Hlc{3, 0}, val("empty")}},
      {p40 + "a", std::pair{Hlc{1, 1}, val("a1.1")}},
      {p40 + "b", std::pair{Hlc{2, 0}, val("b2")}},
      {"k\x01", std::pair{Hlc{1, 0}, val("one!")}},
      {"k\xff", std::pair{Hlc{2, 0}, val("risen")}},
      {"abcdefg", std::pair{Hlc{5, 0}, val("seven")}},
      {"abcdefgh", std::pair{Hlc{5, 0}, val("eight")}},
      {"abcdefghi", std::pair{Hlc{5, 0}, val("nine")}},
      {"newer", std::pair{Hlc{9, 0}, val("new")}},
      {"older", std::pair{Hlc{4, 0}, val("kept")}},
      {"dead", std::pair{Hlc{3, 0}, kTomb}},
      {"conflict", std::pair{Hlc{6, 0}, val("z")}},
      {p40, std::nullopt},
      {p40 + "c", std::nullopt},
      {p40 + "ab", std::nullopt},
      {"k", std::nullopt},
      {"k\x00", std::nullopt},
      {"k\xfe", std::nullopt},
      {"abcdefgj", std::nullopt},
      {"abcdefghij", std::nullopt},
      {"filler-", std::nullopt},
  };
  for (int filler : {0, 100, static_cast<int>(Memtable::kIndexFrom), 6000}) {
    Memtable m;
    for (const Put& p : early) m.insert(b(p.key), p.stamp, p.ver);
    for (int i = 0; i < filler; ++i) m.insert(b(filler_key(i)), {1, 0}, val("f"));
    for (const Put& p : late) m.insert(b(p.key), p.stamp, p.ver);
    for (const Want& w : wants) {
      SCOPED_TRACE(::testing::Message() << "filler " << filler << ", key \"" << w.key << "\"");
      auto got = m.get_entry_versioned(b(w.key));
      EXPECT_EQ(got, w.got);
      auto stamp = m.get_stamp(b(w.key));
      ASSERT_EQ(stamp.has_value(), w.got.has_value());
      if (stamp) {
        EXPECT_EQ(*stamp, std::pair(w.got->first, w.got->second.is_value()));
      }
      // The list's lower bound at the key's newest version names the same version.
      Bytes after = b(w.key);
      after.push_back(0);
      auto listed = m.range_latest(b(w.key), after);
      ASSERT_EQ(listed.size(), w.got ? 1u : 0u);
      if (w.got) {
        EXPECT_EQ(std::pair(listed[0].stamp, listed[0].ver), *w.got);
      }
    }
    for (int i = 0; i < filler; i += 97) EXPECT_TRUE(m.get_stamp(b(filler_key(i)))) << i;
  }
}

// Two keys whose hashes agree in the half the index keeps land in one bucket with equal slot
// hashes: only their bytes tell them apart, in the queue of late placements and in the table.
TEST(StorageMemtable, KeysSharingAnIndexHashAreToldApart) {
  std::unordered_map<std::uint32_t, std::string> by_hash;
  std::string a, other;
  for (int i = 0; a.empty(); ++i) {
    std::string k = "twin-" + std::to_string(i);
    auto [it, is_new] = by_hash.emplace(static_cast<std::uint32_t>(key_hash(b(k)) >> 32), k);
    if (!is_new) std::tie(a, other) = std::pair(it->second, k);
  }
  Memtable m;
  const auto fill = [&](int from, int count) {
    for (int i = from; i < from + count; ++i) m.insert(b(filler_key(i)), {1, 0}, val("f"));
  };
  const auto expect = [&](const std::string& key, std::optional<std::pair<Hlc, Ver>> want) {
    SCOPED_TRACE(key);
    EXPECT_EQ(m.get_entry_versioned(b(key)), want);
    EXPECT_EQ(m.get_stamp(b(key)).has_value(), want.has_value());
  };
  fill(0, static_cast<int>(Memtable::kIndexFrom));
  m.insert(b(a), {5, 0}, val("a5"));
  expect(a, std::pair{Hlc{5, 0}, val("a5")});
  expect(other, std::nullopt);
  fill(1000, 20);
  expect(a, std::pair{Hlc{5, 0}, val("a5")});
  expect(other, std::nullopt);
  m.insert(b(other), {7, 0}, val("o7"));
  m.insert(b(other), {6, 0}, val("o6"));
  m.insert(b(a), {4, 0}, val("a4"));
  expect(a, std::pair{Hlc{5, 0}, val("a5")});
  expect(other, std::pair{Hlc{7, 0}, val("o7")});
  fill(2000, 20);
  expect(a, std::pair{Hlc{5, 0}, val("a5")});
  expect(other, std::pair{Hlc{7, 0}, val("o7")});
}

// The index's tables are charged to size() as they are made; below kIndexFrom entries there are
// none and size() is the charge per insert alone.
TEST(StorageMemtable, SizeCountsTheIndex) {
  Memtable m;
  std::uint64_t charged = 0;
  for (int i = 0; i < 4 * static_cast<int>(Memtable::kIndexFrom); ++i) {
    const std::string key = filler_key(i);
    m.insert(b(key), {1, 0}, val("v"));
    charged += key.size() + 1 + 48;
    if (m.entry_count() < Memtable::kIndexFrom) {
      ASSERT_EQ(m.size(), charged) << i;
    }
  }
  // At least one bucket line per five keys held.
  EXPECT_GE(m.size(), charged + 4 * Memtable::kIndexFrom / 5 * 64);
}

// Point reads without a lock while the one writer inserts new keys (growing the index), newer
// versions, tombstones, equal-stamp replacements and stale older versions. A reader that saw a
// round published for a key must find that round or a later one; whatever it finds is a version
// the writer wrote, whole.
TEST(StorageMemtable, PointReadsRaceTheWriter) {
  constexpr int kKeys = 3000;
  constexpr int kRounds = 8;
  const auto key_of = [](int k) { return "key-" + std::to_string(k); };
  // Round r's value of key k, "a" first and then replaced by the greater "b" at the same stamp;
  // every fifth round a tombstone.
  const auto is_tombstone = [](int k, std::uint64_t r) { return (k + r) % 5 == 0; };
  const auto value_of = [&](int k, std::uint64_t r, char tail) {
    return b(key_of(k) + "/" + std::to_string(r) + tail);
  };
  Memtable m;
  std::vector<std::atomic<std::uint64_t>> published(kKeys);
  // Enough keys before the readers start that the index answers every read they make.
  const int first_keys = static_cast<int>(Memtable::kIndexFrom) + 1;
  const auto write = [&](int k, std::uint64_t r) {
    const Bytes key = b(key_of(k));
    // A stale replicated version, older than the round before: never the newest.
    if (r >= 3 && published[k].load() == r - 1) m.insert(key, {r - 2, 1}, val("stale"));
    if (is_tombstone(k, r)) {
      m.insert(key, {r, 0}, kTomb);
    } else {
      m.insert(key, {r, 0}, Ver::of(value_of(k, r, 'a')));
      m.insert(key, {r, 0}, Ver::of(value_of(k, r, 'b')));
    }
    published[k].store(r, std::memory_order_release);
  };
  for (int k = 0; k < first_keys; ++k) write(k, 1);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<std::uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.push_back(base::spawn("memtable-getter", [&, t] {
      std::mt19937 rng(t);
      while (!done.load()) {
        const int k = static_cast<int>(rng() % kKeys);
        const std::uint64_t seen = published[k].load(std::memory_order_acquire);
        const auto got = m.get_entry_versioned(b(key_of(k)));
        reads.fetch_add(1, std::memory_order_relaxed);
        if (!got) {
          if (seen != 0) bad.fetch_add(1);
          continue;
        }
        const std::uint64_t r = got->first.physical;
        bool whole = got->first.logical == 0 && r >= seen && r <= kRounds;
        if (whole && is_tombstone(k, r)) {
          whole = got->second.is_tombstone();
        } else if (whole) {
          whole = got->second == Ver::of(value_of(k, r, 'a')) ||
                  got->second == Ver::of(value_of(k, r, 'b'));
        }
        if (!whole) bad.fetch_add(1);
      }
    }));
  }
  for (std::uint64_t r = 1; r <= kRounds; ++r) {
    const int keys = first_keys + static_cast<int>((kKeys - first_keys) * r / kRounds);
    for (int k = r == 1 ? first_keys : 0; k < keys; ++k) write(k, r);
  }
  // Readers go on until they have read beside the writer and after it.
  while (reads.load() < 20000) std::this_thread::yield();
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  for (int k = 0; k < kKeys; ++k) {
    const auto got = m.get_entry_versioned(b(key_of(k)));
    ASSERT_TRUE(got) << k;
    EXPECT_EQ(got->first, (Hlc{kRounds, 0})) << k;
    const Ver want = is_tombstone(k, kRounds) ? kTomb : Ver::of(value_of(k, kRounds, 'b'));
    EXPECT_EQ(got->second, want) << k;
  }
}

}  // namespace
}  // namespace kvoril_storage::memtable
