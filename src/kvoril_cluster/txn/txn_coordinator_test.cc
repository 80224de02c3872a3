/*
 * Tests the transaction write buffer through buffer_write, overlay_rows and buffer_touches. Each
 * test starts from pinned(), which fixes the buffer to one region, and then feeds it puts (a
 * document) and deletions (std::nullopt) under keys from key_of. The first test checks how
 * buffered writes merge with stored rows, the second how the byte total meets its limit, and the
 * third which keys the pinned partition admits. Refusals are compared by their full text, so
 * rewording an error message breaks these tests.
 */
#include "kvoril_cluster/txn/txn_coordinator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvoril_sql/parser.h"
#include "kvoril_types/key.h"

namespace kvoril_cluster::txn {
namespace {

namespace tv = kvoril_types::value;
using tv::Document;
using tv::Value;

// Rows of a table distributed by (region), keyed by (region, id).
Bytes key_of(const std::string& region, std::int64_t id) {
  // The region is encoded first, so keys of one region share a leading run of bytes, which the
  // prefix in pinned() relies on.
  return Value::from_array({Value::from_string(region), Value::from_int(id)}).encode_key();
}

Document row(const std::string& region, std::int64_t id, std::int64_t v) {
  Document d;
  d.insert("region", Value::from_string(region));
  d.insert("id", Value::from_int(id));
  d.insert("v", Value::from_int(v));
  return d;
}

TxnBuf pinned(const std::string& region) {
  TxnBuf buf;
  buf.database = "default";
  buf.partition_columns = {"region"};
  const Bytes whole = Value::from_array({Value::from_string(region)}).encode_key();
  // A full key such as ("eu", 1) goes on with the id where the one-element array ends. With the
  // end marker left in, the prefix would match no key of two elements.
  buf.partition_prefix = Bytes(whole.begin(), whole.end() - 1);  // without the end marker
  return buf;
}

// Parses a condition by wrapping it in a SELECT and keeps the statement alive. The pointer from
// get() points into `select`, so the object must outlive every use of that pointer.
struct Where {
  std::optional<kvoril_sql::ast::Select> select;
  explicit Where(const std::string& where) {
    auto st = kvoril_sql::parser::parse("SELECT * FROM t WHERE " + where);
    // EXPECT rather than ASSERT, because a fatal googletest assertion returns from the function
    // and cannot be used in a constructor.
    EXPECT_TRUE(st) << where;
    if (st) select = *st->get_if<kvoril_sql::ast::Select>();
  }
  const kvoril_sql::ast::Expr* get() const { return &*select->filter; }
};

std::vector<std::pair<std::int64_t, std::int64_t>> ids_and_values(
    const kvoril_engine::exec::RowList& rows) {
  // Keeps the order of the rows, so the comparisons below check order as well as content. Each row
  // must hold both `id` and `v`, as the lookups are dereferenced unchecked.
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const auto& [key, doc] : rows) {
    out.emplace_back(doc.get("id")->as_int(), doc.get("v")->as_int());
  }
  return out;
}

TEST(TxnOverlay, BufferedWritesHideAndFollowTheStoredRows) {
  TxnBuf buf = pinned("eu");
  ASSERT_TRUE(buffer_write(buf, "t", key_of("eu", 2), row("eu", 2, 20)));  // update of a stored row
  ASSERT_TRUE(buffer_write(buf, "t", key_of("eu", 3), row("eu", 3, 30)));
  ASSERT_TRUE(buffer_write(buf, "t", key_of("eu", 3), std::nullopt));  // written, then deleted
  ASSERT_TRUE(buffer_write(buf, "t", key_of("eu", 9), row("eu", 9, 90)));
  ASSERT_TRUE(buffer_write(buf, "t", key_of("eu", 4), row("eu", 4, -1)));  // fails the filter
  ASSERT_TRUE(buffer_write(buf, "t", key_of("eu", 5), row("eu", 5, -5)));  // hides a match
  ASSERT_TRUE(buffer_write(buf, "u", key_of("eu", 1), row("eu", 1, 111)));
  // The stored rows are out of key order (7, 2, 3, 1, 5), so an overlay that sorted them would
  // fail the cases below.
  const kvoril_engine::exec::RowList stored = {{key_of("eu", 7), row("eu", 7, 7)},
                                               {key_of("eu", 2), row("eu", 2, 2)},
                                               {key_of("eu", 3), row("eu", 3, 3)},
                                               {key_of("eu", 1), row("eu", 1, 1)},
                                               {key_of("eu", 5), row("eu", 5, 5)}};
  // The filter must judge the buffered content: row 5 is stored with 5, which passes, but its
  // buffered -5 does not, so the row has to vanish instead of falling back to the stored one.
  const Where positive("v > 0");
  struct Case {
    const char* name;
    std::string table;
    const kvoril_sql::ast::Expr* filter;
    std::vector<std::pair<std::int64_t, std::int64_t>> want;
  };
  const std::vector<Case> cases = {
      // Kept stored rows in their order, then the buffered puts in key order; row 3 is gone
      // and row 2 is listed once, with its buffered content.
      {"no filter", "t", nullptr, {{7, 7}, {1, 1}, {2, 20}, {4, -1}, {5, -5}, {9, 90}}},
      {"filtered", "t", positive.get(), {{7, 7}, {1, 1}, {2, 20}, {9, 90}}},
      {"other table", "u", nullptr, {{7, 7}, {2, 2}, {3, 3}, {5, 5}, {1, 111}}},
      {"untouched table", "w", nullptr, {{7, 7}, {2, 2}, {3, 3}, {1, 1}, {5, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = overlay_rows(buf, c.table, stored, c.filter);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(ids_and_values(*got), c.want);
  }
  // Table "t" has buffered writes; "w" was never written.
  EXPECT_TRUE(buffer_touches(buf, "t"));
  EXPECT_FALSE(buffer_touches(buf, "w"));
}

TEST(TxnBufferLimit, EightMebibytesPassAndOneByteMoreFailsForGood) {
  TxnBuf buf = pinned("eu");
  const Bytes key = key_of("eu", 1);
  // Deletions cost their key only, so the total can be walked to the byte.
  const std::uint64_t per = key.size();
  // Each pass adds `per` bytes although the key stays the same. The loop stops while at least 100
  // bytes remain beyond the key of the final put, which leaves room for the document built below.
  while (buf.buffered_bytes + 2 * per + 100 <= kBufferLimitBytes) {
    ASSERT_TRUE(buffer_write(buf, "t", key, std::nullopt));
  }
  // A put sized to land exactly on the limit.
  Document doc;
  const std::uint64_t left = kBufferLimitBytes - buf.buffered_bytes - per;
  std::string pad;
  // The document's size is measured again after each padding step, since a longer text may also
  // need a longer length field. The assertion stops the loop on an overshoot, where `left - size`
  // would wrap around.
  for (;;) {
    doc.insert("pad", Value::from_string(pad));
    const std::uint64_t size = Value::encode_document(doc).size();
    if (size == left) break;
    ASSERT_LT(size, left);
    pad.append(left - size, 'x');
  }
  const Bytes two = key_of("eu", 2);
  // `left` was computed with `per` as the key's cost, so the second key must have the same length
  // for the total to land on the limit.
  ASSERT_EQ(two.size(), per);
  ASSERT_TRUE(buffer_write(buf, "t", two, doc));
  EXPECT_EQ(buf.buffered_bytes, kBufferLimitBytes);
  EXPECT_EQ(buf.writes.size(), 2u);  // rewrites of one row keep one entry

  const std::string refusal =
      "constraint violation: transaction write buffer exceeds 8 MB — split the work into "
      "smaller transactions";
  // The buffer is exactly full here, so even a deletion, which costs only its key, goes over.
  auto over = buffer_write(buf, "t", key_of("eu", 3), std::nullopt);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), refusal);
  EXPECT_FALSE(buf.writes.contains({"t", key_of("eu", 3)}));
  // The total keeps the refused write, so nothing fits any more.
  auto small = buffer_write(buf, "t", key_of("eu", 4), std::nullopt);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().to_string(), refusal);
}

TEST(TxnBufferPartition, KeysOutsideThePinnedValuesAreRefused) {
  TxnBuf buf = pinned("eu");
  buf.partition_columns = {"region"};
  const std::string refusal =
      "constraint violation: row of 't' is outside the pinned partition — an ATOMIC PARTITION "
      "transaction may only touch rows whose region equal the pinned values";
  struct Case {
    const char* name;
    Bytes key;
  };
  // "eux" begins with the pinned text "eu" and must still be refused, so the prefix has to cover
  // the end of the encoded region and not just its letters.
  const std::vector<Case> cases = {
      {"other value", key_of("us", 1)},
      {"value with the pinned one as prefix", key_of("eux", 1)},
      {"not an array key", Value::from_string("eu").encode_key()},
      {"empty key", Bytes{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table name carries a part before the \x1f byte, while the expected message names only
    // 't', the part after it.
    auto got = buffer_write(buf, "db\x1ft", c.key, std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), refusal);
  }
  // None of the refused keys left an entry behind, and the same buffer still accepts a key inside
  // the partition.
  EXPECT_TRUE(buf.writes.empty());
  EXPECT_TRUE(buffer_write(buf, "t", key_of("eu", 1), std::nullopt));
}

}  // namespace
}  // namespace kvoril_cluster::txn
