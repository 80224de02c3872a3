/*
 * Pins the exact bytes and names that row_keys produces, so a change to a stored format fails here
 * before it reaches data on disk. The tests build small documents through the value helpers below,
 * pass them to the key functions and compare the result as hex text or as whole values. One
 * primary key is reused as the tail of the secondary, global, geo and blob keys, which shows how
 * those layouts embed it. Other tests cover refused input, multikey expansion, index deltas and
 * path writes.
 */
#include "kvoril_engine/exec/write/row_keys.h"

#include <gtest/gtest.h>

#include "kvoril_engine/exec/db/table_lookup.h"

namespace kvoril_engine::exec {
namespace {

// Two uppercase digits per byte with single spaces between and none at the ends, so expected
// strings can be joined as "00 05 " + hex(pk).
std::string hex(const Bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += d[b[i] >> 4];
    out += d[b[i] & 15];
  }
  return out;
}

Value i(std::int64_t v) { return Value::from_int(v); }
Value s(std::string v) { return Value::from_string(std::move(v)); }
Value arr(std::vector<Value> v) { return Value::from_array(std::move(v)); }
Document doc(std::vector<Document::Field> f) { return Document::from_fields(std::move(f)); }

TEST(SideTableNames, FollowTheOwnersDatabase) {
  // The literal before by_email is split because a \x escape takes in following hex digits, and
  // "b" is one.
  struct Case {
    std::string got, want;
  } cases[] = {
      {gidx_table("by_email"), "__gidx__by_email"},
      {gidx_table("shop\x1f"
                  "by_email"),
       "shop\x1f__gidx__by_email"},
      {uniq_table("u"), "__uniq__u"},
      {toast_table("default\x1f"
                   "orders"),
       "__toast__orders"},
      {toast_table("db\x1ft"), "db\x1f__toast__t"},
      {txnlog_table("default"), "__txnlog__"},
      {txnlog_table("db"), "db\x1f__txnlog__"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_TRUE(is_toast_table("__toast__"));
  EXPECT_TRUE(is_toast_table("db\x1f__toast__t"));
  EXPECT_FALSE(is_toast_table("__toast_t"));
  // Only the part after U+001F counts as the base name; here that is "x", and the prefix sits in
  // the database part.
  EXPECT_FALSE(is_toast_table("__toast__t\x1fx"));
}

TEST(SystemTables, AreTheEightBareNamesExactly) {
  EXPECT_TRUE(is_system_table("metrics"));
  EXPECT_TRUE(is_system_table("witness_sync_state"));
  EXPECT_FALSE(is_system_table("Metrics"));
  EXPECT_FALSE(is_system_table("metric"));
  EXPECT_FALSE(is_system_table("db\x1fmetrics"));
}

// The integer 1 encodes as tag 02 and eight big-endian bytes with the sign bit flipped, 80 ... 01,
// between the array's 09 and 00. The global entry's prefix 09 05 78 00 00 leaves out the closing
// 00 that the unique claim has, hence length 00 05. uniq_claim_state looks claims up by these
// exact bytes, so a changed layout would no longer find claims already stored.
TEST(KeyBytes, Layouts) {
  const Bytes pk = *primary_key_bytes({"id"}, doc({{"id", i(1)}}));
  EXPECT_EQ(hex(pk), "09 02 80 00 00 00 00 00 00 01 00");
  const Tuple t = {s("x")};
  struct Case {
    const char* what;
    Bytes got;
    std::string want;
  } cases[] = {
      {"primary key of no columns", *primary_key_bytes({}, Document()), "09 00"},
      {"blob key of body", toast_blob_key(pk, "body"), hex(pk) + " 04 00 00 00 62 6F 64 79"},
      {"secondary entry", index_entry_key(t, pk),
       // pk as a Bytes value: each 00 escaped as 00 FF, then 00 00.
       "09 05 78 00 00 06 09 02 80 00 FF 00 FF 00 FF 00 FF 00 FF 00 FF 01 00 FF 00 00 00"},
      {"unique claim", uniq_entry_key(t), "09 05 78 00 00 00"},
      {"global entry", *gidx_entry_key(t, pk), "00 05 09 05 78 00 00 " + hex(pk)},
      {"geo entry at (0, 0)", *geo_entry_key(doc({{"p", arr({i(0), i(0)})}}), "p", pk),
       "C0 00 00 00 00 00 00 00 " + hex(pk)},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.got), c.want) << c.what;
}

// At (0, 0) both fractions are 0.5, which rounds to 80000000, so only the top bit of each is set
// and the interleaved code starts with C0. For (100, -200) the latitude saturates to all ones and
// the longitude drops to 0, leaving just the even bits: 5555555555555555.
TEST(KeyBytes, GeoCellsClampOutOfRangeCoordinates) {
  struct Case {
    double lat, lon;
    std::uint64_t code;
  } cases[] = {
      {0, 0, 0xC000000000000000ULL},
      {90, 180, ~0ULL},
      {-90, -180, 0},
      {100, -200, 0x5555555555555555ULL},
  };
  for (const auto& c : cases)
    EXPECT_EQ(geo_cell_code(c.lat, c.lon), c.code) << c.lat << "," << c.lon;
  // A point may also be a document with lat and lng. A one-element array or a missing field gives
  // no entry rather than an error.
  Document named = doc({{"loc", Value::from_document(doc({{"lat", i(0)}, {"lng", i(0)}}))}});
  EXPECT_TRUE(geo_entry_key(named, "loc", {}).has_value());
  EXPECT_FALSE(geo_entry_key(doc({{"loc", arr({i(1)})}}), "loc", {}).has_value());
  EXPECT_FALSE(geo_entry_key(Document(), "loc", {}).has_value());
}

// Each decimal breaks one limit: 1234567890123456 has 16 digits, while 1 at scale 23 has a single
// digit but too large a scale. The array case shows that the check looks inside containers.
TEST(KeyBytes, PrimaryKeyRefusals) {
  struct Case {
    Document d;
    std::string want;
  } cases[] = {
      {Document(), "constraint violation: primary key column \"id\" must not be null or missing"},
      {doc({{"id", Value()}}),
       "constraint violation: primary key column \"id\" must not be null or missing"},
      {doc({{"id", Value::from_decimal(1234567890123456, 3)}}),
       "constraint violation: key column \"id\" cannot hold the decimal 1234567890123.456: a key "
       "keeps at most 15 significant digits and scale 22"},
      {doc({{"id", Value::from_decimal(1, 23)}}),
       "constraint violation: key column \"id\" cannot hold the decimal "
       "0.00000000000000000000001: a key keeps at most 15 significant digits and scale 22"},
      {doc({{"id", arr({Value::from_decimal(1234567890123456, 0)})}}),
       "constraint violation: key column \"id\" cannot hold the decimal 1234567890123456: a key "
       "keeps at most 15 significant digits and scale 22"},
  };
  for (const auto& c : cases) {
    auto r = primary_key_bytes({"id"}, c.d);
    // Has to stop the test here, since error() may not be called on a result that holds a value.
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().to_string(), c.want);
  }
  // A key column named a.b is one top-level field.
  EXPECT_TRUE(primary_key_bytes({"a.b"}, doc({{"a.b", i(1)}})).has_value());
  // The name is not followed as a path, so a nested b inside a counts as a missing key column.
  EXPECT_FALSE(primary_key_bytes({"a.b"}, doc({{"a", Value::from_document(doc({{"b", i(1)}}))}}))
                   .has_value());
}

// Decimals the key form keeps apart: any two different numbers of at most 15 significant digits
// get different keys, and trailing zeros (10, 1) vs (1, 0) are the same number and share one.
TEST(KeyBytes, AcceptedDecimalsNeverShareAKey) {
  std::vector<Value> values = {Value::from_decimal(999999999999999, 0),
                               Value::from_decimal(999999999999998, 0),
                               Value::from_decimal(100000000000000, 14),
                               Value::from_decimal(100000000000001, 14),
                               Value::from_decimal(1, 22),
                               Value::from_decimal(2, 22),
                               Value::from_decimal(-123456789012345, 5),
                               Value::from_decimal(-123456789012346, 5)};
  // Equal keys would collapse in the set, so a matching size proves that no two of these
  // neighbours, which differ only in their last digit, collide.
  std::set<Bytes> keys;
  for (const auto& v : values) keys.insert(*primary_key_bytes({"k"}, doc({{"k", v}})));
  EXPECT_EQ(keys.size(), values.size());
  EXPECT_EQ(*primary_key_bytes({"k"}, doc({{"k", Value::from_decimal(10, 1)}})),
            *primary_key_bytes({"k"}, doc({{"k", Value::from_decimal(1, 0)}})));
}

// An empty array yields no tuples and so no entries, while a missing field yields one tuple
// holding NULL. A plain value acts as a one-element array, and a's value is repeated for each
// element of b.
TEST(IndexTuples, MultikeyPathsExpandTheirArray) {
  const Document tags = doc({{"tags", arr({s("x"), s("y")})}});
  struct Case {
    Document d;
    std::vector<std::string> paths;
    std::vector<Tuple> want;
  } cases[] = {
      {tags, {"tags[]"}, {{s("x")}, {s("y")}}},
      {doc({{"tags", arr({})}}), {"tags[]"}, {}},
      {doc({{"tags", s("x")}}), {"tags[]"}, {{s("x")}}},
      {Document(), {"tags[]"}, {{Value()}}},
      {doc({{"a", i(1)}, {"b", arr({i(2), i(3)})}}), {"a", "b[]"}, {{i(1), i(2)}, {i(1), i(3)}}},
  };
  for (const auto& c : cases) EXPECT_EQ(index_value_tuples(c.d, c.paths), c.want);
  // Only trailing [] pairs are stripped, however many there are; one in the middle of a name
  // stays.
  EXPECT_EQ(index_key_names({"tags[]", "a[][]", "x[]y"}),
            (std::vector<std::string>{"tags", "a", "x[]y"}));
}

TEST(GlobalEntryDelta, WritesOnlyWhatChanged) {
  const std::vector<std::string> paths = {"a", "b[]"};
  const Bytes pk = {9, 0};
  auto key = [&](std::int64_t a, std::int64_t b) { return *gidx_entry_key({i(a), i(b)}, pk); };
  Document before = doc({{"a", i(1)}, {"b", arr({i(2), i(3)})}});
  Document after = doc({{"a", i(1)}, {"b", arr({i(3), i(4)})}});
  auto same = *global_entry_delta(paths, pk, &before, &before);
  EXPECT_TRUE(same.remove.empty());
  EXPECT_TRUE(same.add.empty());
  // The row goes from (1,2), (1,3) to (1,3), (1,4); the shared (1,3) must appear in neither list.
  auto changed = *global_entry_delta(paths, pk, &before, &after);
  EXPECT_EQ(changed.remove, std::vector<Bytes>{key(1, 2)});
  EXPECT_EQ(changed.add, std::vector<Bytes>{key(1, 4)});
  // A null new document means the row is deleted, so both of its entries are removed.
  auto gone = *global_entry_delta(paths, pk, &before, nullptr);
  EXPECT_EQ(gone.remove.size(), 2u);
  // The 16-bit length cannot describe a longer prefix.
  auto huge = gidx_entry_key({s(std::string(70000, 'q'))}, pk);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().kind(), EngineError::Kind::Constraint);
}

// Setting a.b over a = 5 discards the 5, because a scalar cannot hold a child. An empty step, as
// in a..b, becomes a field whose name is the empty string.
TEST(SetPath, CreatesIntermediateDocuments) {
  struct Case {
    Document d;
    std::string path;
    Document want;
  } cases[] = {
      {doc({{"a", i(5)}}), "a.b", doc({{"a", Value::from_document(doc({{"b", i(1)}}))}})},
      {Document(), "a.b", doc({{"a", Value::from_document(doc({{"b", i(1)}}))}})},
      {doc({{"x", i(0)}}), "x", doc({{"x", i(1)}})},
      {Document(), "a..b",
       doc({{"a", Value::from_document(doc({{"", Value::from_document(doc({{"b", i(1)}}))}}))}})},
  };
  for (auto& c : cases) {
    set_path(c.d, c.path, i(1));
    EXPECT_EQ(c.d, c.want) << c.path;
  }
}

// Unique violations show the conflicting tuple in this form; strings appear without quotes.
TEST(FormatValues, OneValueBareOthersInParentheses) {
  EXPECT_EQ(format_values({i(7)}), "7");
  EXPECT_EQ(format_values({i(7), s("x")}), "(7, x)");
  EXPECT_EQ(format_values({}), "()");
}

}  // namespace
}  // namespace kvoril_engine::exec
