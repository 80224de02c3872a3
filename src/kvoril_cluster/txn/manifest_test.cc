/*
 * Checks the manifest helpers as pure functions on in-memory documents, with no node or cluster
 * behind them. The small builders make values, entries and manifest rows, and the tests feed these
 * to the write-set codec, the commit and mark-applied updates, and the stamp lookup. An update
 * answers in two layers: the outer result tells success from refusal, the inner optional tells
 * whether there is a row to write. Several tests mix in elements of the wrong shape, because one
 * bad element must not stop the good ones from being handled.
 */
#include "kvoril_cluster/txn/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvoril_cluster::txn {
namespace {

using kvoril_types::value::Array;

Value str(std::string s) { return Value::from_string(std::move(s)); }
Value bytes(std::vector<std::uint8_t> b) { return Value::from_bytes(std::move(b)); }
Value arr(Array a) { return Value::from_array(std::move(a)); }

// p is optional so that a test can build an entry without a physical time. The node and ws fields
// are left out, as the tests using this helper do not need them.
Document entry(std::string nonce, std::optional<std::int64_t> p, std::int64_t l, bool applied) {
  Document e;
  e.insert("nonce", str(std::move(nonce)));
  if (p) e.insert("p", Value::from_int(*p));
  e.insert("l", Value::from_int(l));
  e.insert("applied", Value::from_bool(applied));
  return e;
}

Document manifest(Array entries) {
  Document d;
  d.insert("entries", arr(std::move(entries)));
  return d;
}

// Dereferences without checks, so it suits rows whose elements are all documents with a text
// nonce.
std::vector<std::string> nonces(const Document& row) {
  std::vector<std::string> out;
  for (const Value& e : row.get("entries")->as_array()) {
    out.push_back(e.as_document().get("nonce")->as_string());
  }
  return out;
}

TEST(TxnManifest, WriteSetRoundTripsPutsAndDeletionsInBufferOrder) {
  Document row;
  row.insert("id", Value::from_int(7));
  WriteMap writes;
  // Inserted out of order on purpose: the map sorts by table, then key, so the writes come back as
  // a/9, t/1, t/2.
  writes[{"t", {2}}] = row;
  writes[{"t", {1}}] = std::nullopt;
  writes[{"a", {9}}] = Document();
  const Value ws = write_set_of(writes);
  const auto back = writes_of(ws);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].table, "a");
  EXPECT_EQ(back[1].table, "t");
  EXPECT_EQ(back[1].key, (Bytes{1}));
  EXPECT_FALSE(back[1].value);
  ASSERT_TRUE(back[2].value);
  EXPECT_EQ(*Value::decode(*back[2].value), Value::from_document(row));
  // A put of an empty document is still a put: three items.
  ASSERT_TRUE(back[0].value);
  // Index 1 is the deletion of t/1, encoded as table and key with no third item. The item count is
  // what tells a deletion from a put.
  EXPECT_EQ(ws.as_array()[1].as_array().size(), 2u);
}

TEST(TxnManifest, MalformedWriteElementsArePassedOverNeverTakenAsDeletions) {
  // The first five elements are skipped. The fifth matters most: its third item has the wrong
  // type, and reading it as absent would delete the row. The sixth is a real deletion, and the
  // seventh is a put whose fourth item is ignored.
  const Array ws{
      str("not an array"),
      arr({str("t")}),
      arr({bytes({1}), bytes({1})}),
      arr({str("t"), str("key as text")}),
      arr({str("t"), bytes({1}), str("value as text")}),
      arr({str("t"), bytes({2})}),
      arr({str("t"), bytes({3}), bytes({4}), str("extra")}),
  };
  const auto got = writes_of(arr(ws));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].key, (Bytes{2}));
  EXPECT_FALSE(got[0].value);
  EXPECT_EQ(got[1].key, (Bytes{3}));
  EXPECT_EQ(got[1].value, (Bytes{4}));
  EXPECT_TRUE(writes_of(str("ws")).empty());
}

TEST(TxnManifest, CommitUpdateKeepsUnappliedAndRecentEntriesAndAppendsTheNewOne) {
  constexpr std::int64_t kNow = 10'000'000;
  const Value ws = arr({arr({str("t"), bytes({5})})});
  struct Case {
    const char* name;
    std::optional<Document> current;
    std::vector<std::string> want;
  };
  Document wrong;
  wrong.insert("entries", str("x"));
  // In the "ages" case an applied entry 600,000 ms old is dropped and one of 599,999 ms is kept.
  // Unapplied entries stay at any age, since their writes may still be owed. The bare integer and
  // the applied entry without p go, while one stamped 50 ms ahead stays, so its age must not wrap
  // to a huge number.
  const std::vector<Case> cases = {
      {"no row", std::nullopt, {"new"}},
      {"empty row", Document(), {"new"}},
      {"entries not an array", wrong, {"new"}},
      {"ages",
       manifest({
           Value::from_int(3),
           Value::from_document(entry("old-applied", kNow - 600'000, 0, true)),
           Value::from_document(entry("recent-applied", kNow - 599'999, 0, true)),
           Value::from_document(entry("ancient-unapplied", 1, 0, false)),
           Value::from_document(entry("applied-no-p", std::nullopt, 0, true)),
           Value::from_document(entry("future-applied", kNow + 50, 0, true)),
       }),
       {"recent-applied", "ancient-unapplied", "future-applied", "new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts the draws from the clock: one update must take one stamp, whose two parts end up in p
    // and l.
    int calls = 0;
    auto got = commit_update(
        c.current,
        [&] {
          ++calls;
          return Hlc{static_cast<std::uint64_t>(kNow), 4};
        },
        "n1", "new", ws);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ((*got)->size(), 1u);
    EXPECT_EQ(nonces(**got), c.want);
    const Document& added = (*got)->get("entries")->as_array().back().as_document();
    EXPECT_EQ(*added.get("p"), Value::from_int(kNow));
    EXPECT_EQ(*added.get("l"), Value::from_int(4));
    EXPECT_EQ(*added.get("node"), str("n1"));
    EXPECT_EQ(*added.get("applied"), Value::from_bool(false));
    EXPECT_EQ(*added.get("ws"), ws);
  }
}

TEST(TxnManifest, CommitUpdateRefusesAManifestAboveTheLimit) {
  auto stamp = [] { return Hlc{1000, 0}; };
  // Leaves 1,024 bytes for the other fields, so one such write set fits and two in the same row
  // exceed the limit.
  const std::size_t room = kManifestLimitBytes - 1024;
  const Value small = arr({arr({str("t"), bytes({1}), bytes(std::vector<std::uint8_t>(room))})});
  ASSERT_TRUE(commit_update(std::nullopt, stamp, "n", "a", small));
  // Old unapplied entries count: the same set twice does not fit.
  auto first = commit_update(std::nullopt, stamp, "n", "a", small);
  auto second = commit_update(**first, stamp, "n", "b", small);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(),
            "constraint violation: transaction manifest too large — split the work");
}

TEST(TxnManifest, MarkingAppliedMarksEveryEntryOfTheNonceOnce) {
  Array entries{Value::from_document(entry("a", 1, 0, false)), Value::from_int(1),
                Value::from_document(entry("b", 2, 0, false)),
                Value::from_document(entry("a", 3, 0, false))};
  // An entry with no applied field at all counts as unapplied and has to gain the flag.
  Document no_flag;
  no_flag.insert("nonce", str("a"));
  entries.push_back(Value::from_document(no_flag));
  auto marked = mark_applied_update(manifest(entries), "a");
  ASSERT_TRUE(marked && *marked);
  const Array& out = (*marked)->get("entries")->as_array();
  ASSERT_EQ(out.size(), 5u);
  EXPECT_TRUE(entry_is_applied(out[0].as_document()));
  EXPECT_EQ(out[1], Value::from_int(1));
  EXPECT_FALSE(entry_is_applied(out[2].as_document()));
  EXPECT_TRUE(entry_is_applied(out[3].as_document()));
  EXPECT_TRUE(entry_is_applied(out[4].as_document()));

  // Success with an empty inner optional means there is nothing to change, so repeating a mark
  // costs no write. A missing row, a row without entries and a nonce differing in case end the
  // same way.
  auto again = mark_applied_update(**marked, "a");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_FALSE(*mark_applied_update(std::nullopt, "a"));
  EXPECT_FALSE(*mark_applied_update(Document(), "a"));
  EXPECT_FALSE(*mark_applied_update(manifest(entries), "A"));
}

TEST(TxnManifest, EntryStampIsTheFirstMatchWithIntegerParts) {
  // The first x has text in p and is passed over, so the lookup lands on the third element. Its l
  // of 2^32 + 7 keeps the low 32 bits, giving logical 7, and the later x at 40 is not reached.
  Document text_p = entry("x", 1, 0, false);
  text_p.insert("p", str("12"));
  const Document m =
      manifest({Value::from_document(text_p), Value::from_document(entry("y", 20, 1, false)),
                Value::from_document(entry("x", 30, (1ll << 32) + 7, false)),
                Value::from_document(entry("x", 40, 0, true))});
  EXPECT_EQ(txn_entry_hlc_of(m, "x"), (Hlc{30, 7}));
  EXPECT_EQ(txn_entry_hlc_of(m, "y"), (Hlc{20, 1}));
  EXPECT_FALSE(txn_entry_hlc_of(m, "z"));
  EXPECT_FALSE(txn_entry_hlc_of(Document(), "x"));
}

}  // namespace
}  // namespace kvoril_cluster::txn
