// Acceptor records: the layout both ways and its defects, the state key, the rows' CAS history,
// and the store's refusals of unreadable or corrupt state.

#include "kvoril_cluster/paxos/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/test_temp_dir.h"
#include "kvoril_storage/engine.h"
#include "kvoril_types/value.h"

namespace kvoril_cluster::node {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace tv = kvoril_types::value;

// Every part differs from its neighbours: the two nodes, the ballot and value stamps, and the
// bytes of the physical time. Fields that were swapped or read in the wrong byte order would not
// compare equal after a round trip.
PaxosState full_state() {
  PaxosState s;
  s.promised = Ballot{{0x0102030405060708, 9}, "n1"};
  s.accepted = PaxosState::Accepted{{5, 1}, {6, 2}, "n2", {0xAA, 0xBB}};
  return s;
}

TEST(PaxosRecord, LayoutRoundTripAndDefects) {
  const PaxosState none{Ballot{{1, 2}, "ab"}, std::nullopt};
  const Bytes bare = none.encode();
  // 19 bytes: the stamp {1, 2} big-endian in 12, the id length 2 little-endian in 4, the id, and a
  // zero flag that ends the record.
  EXPECT_EQ(bare, (Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 2, 0, 0, 0, 'a', 'b', 0}));
  EXPECT_EQ(PaxosState::decode(bare), none);

  const PaxosState full = full_state();
  Bytes rec = full.encode();
  // 49 fixed bytes, then two each for "n1", "n2" and the value, 55 in all.
  ASSERT_EQ(rec.size(), 49u + 2 + 2 + 2);
  EXPECT_EQ(PaxosState::decode(rec), full);
  // Any non-zero flag is present; written back it is 1.
  Bytes two = rec;
  // The flag follows the 16 fixed bytes and the two-byte id, at index 18.
  two[16 + 2] = 2;
  ASSERT_EQ(PaxosState::decode(two), full);
  EXPECT_EQ(PaxosState::decode(two)->encode(), rec);
  // Bytes after the record are ignored.
  Bytes longer = rec;
  longer.push_back(7);
  EXPECT_EQ(PaxosState::decode(longer), full);

  EXPECT_EQ(PaxosState::decode(Bytes(15, 0)), std::nullopt);
  EXPECT_EQ(PaxosState::decode(Bytes(16, 0)), std::nullopt);  // no flag byte
  // At 19 bytes the record ends just after its flag, which says an accepted part follows. Every
  // cut from there to one byte short of the full record must be refused, whichever length check
  // catches it.
  for (std::size_t cut = 19; cut < rec.size(); ++cut) {
    EXPECT_EQ(PaxosState::decode(std::span(rec).first(cut)), std::nullopt) << cut;
  }
  Bytes bad_id = bare;
  // Index 16 is the first byte of the id, and 0xFF cannot occur in UTF-8.
  bad_id[16] = 0xFF;
  EXPECT_EQ(PaxosState::decode(bad_id), std::nullopt);
  Bytes huge_len = bare;
  // Index 15 is the top byte of the little-endian length, so 2 becomes 0xFF000002, far beyond the
  // three bytes that remain.
  huge_len[15] = 0xFF;
  EXPECT_EQ(PaxosState::decode(huge_len), std::nullopt);
}

TEST(PaxosRecord, StateKeysAndBallotOrder) {
  const Bytes k{'k'};
  EXPECT_EQ(paxos_state_key("t", k), (Bytes{0x01, 0x00, 0x00, 0x00, 0x74, 0x6B}));
  EXPECT_NE(paxos_state_key("t", k), paxos_state_key("u", k));
  // Both pairs join to "abc"; only the table length in front, 2 against 1, separates them.
  EXPECT_NE(paxos_state_key("ab", Bytes{'c'}), paxos_state_key("a", Bytes{'b', 'c'}));
  // The earlier field decides: the lower physical time wins over a higher logical count and a
  // later node id, and in the next line the logical count wins over the node.
  EXPECT_LT((Ballot{{1, 5}, "z"}), (Ballot{{2, 0}, "a"}));
  EXPECT_LT((Ballot{{2, 0}, "z"}), (Ballot{{2, 1}, "a"}));
  EXPECT_LT((Ballot{{2, 1}, "a"}), (Ballot{{2, 1}, "ab"}));
  EXPECT_EQ((Ballot{{2, 1}, "a"}), (Ballot{{2, 1}, "a"}));
}

TEST(PaxosRecord, CasHistoryOfRows) {
  // Builds the entry by hand, since the encoding helpers are private to state.cc. The test thus
  // pins the byte layout independently of them.
  auto entry = [](Hlc h, std::string id) {
    Bytes b;
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(h.physical >> (8 * i)));
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(h.logical >> (8 * i)));
    b.insert(b.end(), id.begin(), id.end());
    return tv::Value::from_bytes(std::move(b));
  };
  tv::Document d;
  d.insert("id", tv::Value::from_int(1));
  // The two good entries surround an 11-byte one, too short for a stamp, and an integer. The
  // result must skip both and keep the order, including the entry whose id is empty.
  d.insert(std::string(kCasHistoryField),
           tv::Value::from_array(tv::Array{entry({7, 1}, "n1"), tv::Value::from_bytes(Bytes(11, 0)),
                                           tv::Value::from_int(3), entry({9, 0}, "")}));
  const auto got = cas_history_of(tv::Value::encode_document(d));
  EXPECT_EQ(got, (std::vector<std::pair<Hlc, std::string>>{{{7, 1}, "n1"}, {{9, 0}, ""}}));

  tv::Document plain;
  plain.insert("id", tv::Value::from_int(1));
  EXPECT_TRUE(cas_history_of(tv::Value::encode_document(plain)).empty());
  // Now the field exists but holds an integer instead of an array.
  plain.insert(std::string(kCasHistoryField), tv::Value::from_int(4));
  EXPECT_TRUE(cas_history_of(tv::Value::encode_document(plain)).empty());
  EXPECT_TRUE(cas_history_of(tv::Value::from_int(5).encode()).empty());
  EXPECT_TRUE(cas_history_of(Bytes{0xFF}).empty());
}

TEST(PaxosStore, StoresSyncsAndRefusesWhatItCannotRead) {
  // The inner block destroys the first store, and its engine with it, before the same directory is
  // opened again.
  base::testing::TempDir dir;
  {
    auto store = PaxosStore::open(dir.path);
    ASSERT_TRUE(store);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path / "paxos").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const Bytes k{'k'};
    store->with_session([&](PaxosStore::Session& s) {
      EXPECT_EQ(s.load("t", k), PaxosState{});
      ASSERT_TRUE(s.store("t", k, full_state()));
      EXPECT_EQ(s.load("t", k), full_state());
      // The same row key under another table has no record, so the table name takes part in the
      // lookup.
      EXPECT_EQ(s.load("u", k), PaxosState{});
    });
  }
  // Reopened, the state is there: it was synced before store returned.
  auto store = PaxosStore::open(dir.path);
  ASSERT_TRUE(store);
  store->with_session([&](PaxosStore::Session& s) {
    EXPECT_EQ(s.load("t", Bytes{'k'}), full_state());
  });
  // Closed first, so that the engine opened directly below is the only one on this directory.
  store.reset();

  // A short record is refused, not read as the default (which could promise a lower ballot).
  {
    kvoril_storage::engine::EngineOptions o;
    auto engine = kvoril_storage::engine::Engine::open_with_options(dir.path / "paxos", o);
    ASSERT_TRUE(engine);
    // Ten bytes are fewer than the 16 that decode needs. Written under the store's own key and
    // with a fresh stamp, they take the place of the good record.
    auto commit = (*engine)->append_buffered(paxos_state_key("t", Bytes{'k'}),
                                             (*engine)->clock().now(), Bytes(10, 0));
    ASSERT_TRUE(commit);
    ASSERT_TRUE((*engine)->pending(*commit).sync());
  }
  store = PaxosStore::open(dir.path);
  ASSERT_TRUE(store);
  store->with_session([&](PaxosStore::Session& s) {
    auto got = s.load("t", Bytes{'k'});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "paxos state corrupt");
  });

  // No place for the directory: unavailable.
  base::testing::TempDir other;
  // A regular file stands where the directory should be, so open finds no directory and cannot
  // create one.
  std::ofstream(other.path / "paxos") << "a file";
  EXPECT_EQ(PaxosStore::open(other.path), nullptr);
  EXPECT_EQ(PaxosStore::open(std::nullopt), nullptr);
}

}  // namespace
}  // namespace kvoril_cluster::node
