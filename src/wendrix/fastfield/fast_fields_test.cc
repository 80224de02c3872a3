/*
 * Checks fast fields end to end: documents go through FastFieldsWriter into a byte buffer, and the
 * same buffer is read back through FastFieldReaders. The helpers at the top build schemas and
 * values, and write_and_open joins the two halves. Fields are addressed by number when writing, in
 * the order the schema lists them, and by name when reading. Targeted tests pin down single rules
 * such as truncation, tokenizing and JSON paths, and a last test compares random documents with a
 * model kept as text.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "wendrix/fastfield/fast_field_readers.h"
#include "wendrix/fastfield/fast_fields_writer.h"
#include "wendrix/schema/document/owned_value.h"
#include "wendrix/schema/facet.h"
#include "wendrix/tokenizer/lower_caser.h"
#include "wendrix/tokenizer/whitespace_tokenizer.h"

namespace wendrix::fastfield {
namespace {

using schema::FieldEntry;
using schema::FieldType;
using schema::document::ObjectEntry;
using schema::document::OwnedValue;
using wendrix_columnar::Column;
using wendrix_columnar::ColumnType;
using wendrix_common::DateTime;

schema::NumericOptions fast_numeric() {
  schema::NumericOptions o;
  o.fast = true;
  return o;
}

// Fields are numbered in the order given, and the tests rely on this: the first entry is
// schema::Field(0) when values are added.
schema::Schema schema_of(std::vector<std::pair<std::string, FieldType>> fields) {
  schema::SchemaBuilder builder;
  for (auto& [name, type] : fields) EXPECT_TRUE(builder.add_field(FieldEntry(name, type)).has_value());
  return std::move(builder).build();
}

// An empty tokenizer name selects the plain enabled setting, not a tokenizer with an empty name.
FieldType json_field(bool expand_dots, std::string tokenizer = "") {
  schema::JsonObjectOptions o;
  if (tokenizer.empty()) {
    o.fast.value = schema::FastFieldTextOptions::IsEnabled{true};
  } else {
    o.fast.value = schema::FastFieldTextOptions::EnabledWithTokenizer{tokenizer};
  }
  o.expand_dots_enabled = expand_dots;
  return FieldType::json_object(o);
}

// The fast flag counts only when no tokenizer is given, since naming a tokenizer already enables
// the fast column.
FieldType text_field(std::optional<std::string> fast_tokenizer, bool fast = true) {
  schema::TextOptions o;
  if (fast_tokenizer) {
    o.fast.value = schema::FastFieldTextOptions::EnabledWithTokenizer{*fast_tokenizer};
  } else {
    o.fast.value = schema::FastFieldTextOptions::IsEnabled{fast};
  }
  return FieldType::str(o);
}

// Members keep the given order. That matters where two members end up under the same path, because
// their values are then read back in this order.
OwnedValue obj(std::vector<std::pair<std::string, OwnedValue>> members) {
  OwnedValue::Object o;
  for (auto& [k, v] : members) o.push_back(ObjectEntry{k, std::move(v)});
  return OwnedValue::object(std::move(o));
}

// Adds an analyzer that splits at whitespace and then lower-cases, so "Big Cat" gives the two
// terms "big" and "cat".
tokenizer::TokenizerManager manager_with_lower() {
  auto manager = tokenizer::TokenizerManager::default_();
  manager.register_("lower", tokenizer::TextAnalyzer::builder(tokenizer::WhitespaceTokenizer())
                                 .filter(tokenizer::LowerCaser())
                                 .build());
  return manager;
}

// docs[d] = the (field, value) pairs of document d.
FastFieldReaders write_and_open(
    const schema::Schema& schema,
    const std::vector<std::vector<std::pair<std::uint32_t, OwnedValue>>>& docs,
    const tokenizer::TokenizerManager& manager = manager_with_lower()) {
  // The reader is opened with the same schema the writer was built from, since names are resolved
  // through it.
  auto writer = FastFieldsWriter::from_schema_and_tokenizer_manager(schema, manager).value();
  for (std::uint32_t d = 0; d < docs.size(); ++d) {
    for (const auto& [field, value] : docs[d]) {
      EXPECT_TRUE(writer.add_doc_value(d, schema::Field(field), value).has_value());
    }
  }
  wendrix_common::VecWriter out;
  // The document count is passed on its own because documents without values add nothing to the
  // writer; without the count, empty documents at the end would be lost.
  EXPECT_TRUE(writer.serialize(static_cast<std::uint32_t>(docs.size()), out).has_value());
  return FastFieldReaders::open(wendrix_common::FileSlice::from_vec(std::move(out).take()), schema)
      .value();
}

// A document's values, held (a range-for over value() of a temporary would not keep them).
template <class T>
std::vector<T> vals_of(const Column<T>& column, std::uint32_t doc) {
  auto v = column.values_for_doc(doc);
  EXPECT_TRUE(v.has_value());
  return v ? *v : std::vector<T>{};
}

// Turns the term ordinals of each document back into text. An absent column gives the same result
// as a column without values, one empty list per document, so tests that need the difference must
// look at the optional itself.
std::vector<std::vector<std::string>> strs(const FastFieldReaders& readers, std::string_view name,
                                           std::uint32_t num_docs) {
  auto column = readers.str(name).value();
  std::vector<std::vector<std::string>> out(num_docs);
  if (!column) return out;
  for (std::uint32_t d = 0; d < num_docs; ++d) {
    for (std::uint64_t ord : vals_of(column->ords(), d)) {
      std::string term;
      EXPECT_TRUE(column->ord_to_str(ord, term).value());
      out[d].push_back(term);
    }
  }
  return out;
}

// Two documents without values still produce a u64 column with zero values and a string column for
// the facet field. A declared fast field can thus be opened even when no document uses it.
TEST(FastFieldsTest, DeclaredColumnsExistBeforeAnyValue) {
  auto schema = schema_of({{"price", FieldType::u64(fast_numeric())}, {"tags", FieldType::facet({})}});
  auto readers = write_and_open(schema, {{}, {}});
  auto handle = readers.dynamic_column_handle("price", ColumnType::kU64).value();
  ASSERT_TRUE(handle);
  auto column = readers.column_opt<std::uint64_t>("price").value();
  ASSERT_TRUE(column);
  EXPECT_EQ(column->values->num_vals(), 0u);
  EXPECT_TRUE(readers.str("tags").value().has_value());
}

TEST(FastFieldsTest, DatesTruncateToThePrecisionOutsideJsonOnly) {
  schema::DateOptions d;
  d.fast = true;
  d.precision = wendrix_common::DateTimePrecision::kSeconds;
  schema::DateOptions ms = d;
  ms.precision = wendrix_common::DateTimePrecision::kMilliseconds;
  auto schema = schema_of({{"d", FieldType::date(d)}, {"j", json_field(false)}, {"m", FieldType::date(ms)}});
  // 1.5 seconds, its negative, and a value below one second that still has a sub-millisecond part.
  const std::int64_t values[] = {1'500'000'000, -1'500'000'000, 1'234'567};
  std::vector<std::vector<std::pair<std::uint32_t, OwnedValue>>> docs;
  for (std::int64_t v : values) {
    const auto t = DateTime::from_timestamp_nanos(v);
    // The same instant goes into all three fields, so differences after reading come from the
    // field type and its precision.
    docs.push_back({{0, OwnedValue::date(t)}, {1, obj({{"t", OwnedValue::date(t)}})}, {2, OwnedValue::date(t)}});
  }
  auto readers = write_and_open(schema, docs);
  auto col = readers.column_opt<DateTime>("d").value().value();
  auto json = readers.column_opt<DateTime>("j.t").value().value();
  auto milli = readers.column_opt<DateTime>("m").value().value();
  // Truncation is toward zero: -1.5 seconds becomes -1 second, where rounding down would give -2.
  // The third value, 1,234,567 nanoseconds, becomes 0 at second precision and 1,000,000 at
  // millisecond precision.
  const std::int64_t seconds[] = {1'000'000'000, -1'000'000'000, 0};
  const std::int64_t millis[] = {1'500'000'000, -1'500'000'000, 1'000'000};
  // get_val takes a row, not a document. Here the two agree because each document has exactly one
  // value in each field.
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(col.values->get_val(i).into_timestamp_nanos(), seconds[i]);
    EXPECT_EQ(json.values->get_val(i).into_timestamp_nanos(), values[i]);
    EXPECT_EQ(milli.values->get_val(i).into_timestamp_nanos(), millis[i]);
  }
}

TEST(FastFieldsTest, TextValuesAndTokenizers) {
  auto schema = schema_of({{"raw", text_field(std::nullopt)},
                           {"tok", text_field("lower")},
                           {"j", json_field(false, "lower")},
                           {"f", FieldType::facet({})},
                           {"off", text_field(std::nullopt, false)}});
  // The text and the token differ on purpose. The column later holds "Pre", which shows that the
  // stored token is used as it is: the text is not tokenized again and the token is not
  // lower-cased.
  schema::document::PreTokenizedString pre{"ignored text", {}};
  pre.tokens.emplace_back();
  pre.tokens.back().text = "Pre";
  // The last value of the first document goes to the field that is not fast. The writer accepts it
  // without an error; the refusal comes when a reader looks up the name.
  auto readers = write_and_open(
      schema, {{{0, OwnedValue::str("Big Cat")},
                {1, OwnedValue::str("Big Cat")},
                {2, obj({{"k", OwnedValue::str("Red Fox")}})},
                {3, OwnedValue::facet(schema::Facet::from_text("/b/c").value())},
                {3, OwnedValue::facet(schema::Facet::from_text("/a").value())},
                {4, OwnedValue::str("x")}},
               {{1, OwnedValue::pre_tok_str(pre)}, {2, OwnedValue::str("Plain")}}});
  using S = std::vector<std::vector<std::string>>;
  EXPECT_EQ(strs(readers, "raw", 2), (S{{"Big Cat"}, {}}));
  EXPECT_EQ(strs(readers, "tok", 2), (S{{"big", "cat"}, {"Pre"}}));
  EXPECT_EQ(strs(readers, "j.k", 2), (S{{"red", "fox"}, {}}));
  EXPECT_EQ(strs(readers, "j", 2), (S{{}, {"plain"}}));  // a plain value under the field's name
  const auto facets = strs(readers, "f", 2);
  ASSERT_EQ(facets[0].size(), 2u);
  // "/b/c" was added before "/a", so a strictly rising pair shows that facets come back in term
  // order and not in the order of insertion.
  EXPECT_LT(facets[0][0], facets[0][1]);  // sorted within the document
  // A field that exists but is not fast is an error, unlike an unknown name, which resolves to an
  // empty optional.
  auto off = readers.resolve_field("off");
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().to_string(),
            "An invalid argument was passed: 'Field \"off\" is not configured as fast field'");
}

OwnedValue nested(int levels, OwnedValue leaf) {
  // levels containers: objects and arrays taking turns, the leaf inside the last one.
  OwnedValue v = std::move(leaf);
  // Runs levels - 1 times because the caller's own object is the first container. With levels 20,
  // 19 containers are added here and the object holding "d20" makes the twentieth.
  for (int i = 1; i < levels; ++i) {
    v = i % 2 == 0 ? OwnedValue::array({std::move(v)}) : obj({{"k", std::move(v)}});
  }
  return v;
}

TEST(FastFieldsTest, JsonDepthArraysAndDots) {
  // Both settings run on the same documents, so the depth and array checks must hold with and
  // without dot expansion.
  for (bool expand : {false, true}) {
    auto schema = schema_of({{"j", json_field(expand)}});
    auto readers = write_and_open(
        schema,
        {{{0, obj({{"a.b", OwnedValue::u64(1)}, {"a", obj({{"b", OwnedValue::u64(2)}})}})}},
         {{0, obj({{"x", OwnedValue::array({OwnedValue::i64(1), OwnedValue::i64(2)})}})}},
         {{0, obj({{"d20", nested(20, OwnedValue::boolean(true))}})}},
         {{0, obj({{"d21", nested(21, OwnedValue::boolean(true))}})}}});
    // The numbers were written as u64 but are read as i64: small unsigned values under a JSON path
    // are stored in an i64 column.
    auto joined = readers.column_opt<std::int64_t>("j.a.b").value().value();
    auto escaped = readers.column_opt<std::int64_t>("j.a\\.b").value();
    if (expand) {
      // The key "a.b" and the nested a and b now share one path, so document 0 holds both numbers,
      // in the order its members were added.
      EXPECT_EQ(joined.values_for_doc(0).value(), (std::vector<std::int64_t>{1, 2}));
      // Expanded dots make an escaped dot a separator too.
      ASSERT_TRUE(escaped);
      EXPECT_EQ(escaped->values_for_doc(0).value(), (std::vector<std::int64_t>{1, 2}));
    } else {
      // Without expansion the two spellings are separate columns: the nested member holds 2, and
      // the key with the literal dot holds 1.
      EXPECT_EQ(joined.values_for_doc(0).value(), (std::vector<std::int64_t>{2}));
      ASSERT_TRUE(escaped);
      EXPECT_EQ(escaped->values_for_doc(0).value(), (std::vector<std::int64_t>{1}));
      // The literal is split after \x01 because a hex escape takes in all hex digits that follow,
      // and the "a" would become part of it. The "d20" and "d21" literals below are split for the
      // same reason.
      EXPECT_EQ(readers.resolve_field("j.a\\.b").value(), std::string("j\x01" "a.b"));
    }
    auto x = readers.column_opt<std::int64_t>("j.x").value().value();
    // Array elements become several values of one document under the array's own path; their
    // positions are not part of the name.
    EXPECT_EQ(x.values_for_doc(1).value(), (std::vector<std::int64_t>{1, 2}));
    std::vector<std::string> names;
    const auto listed = readers.columnar()->list_columns().value();
    for (const auto& [name, h] : listed) names.push_back(name);
    // Compares by prefix because the nested "k" keys add further segments after "d20", so the full
    // column name is longer.
    const bool has20 = std::ranges::any_of(names, [](const std::string& n) { return n.starts_with("j\x01" "d20"); });
    const bool has21 = std::ranges::any_of(names, [](const std::string& n) { return n.starts_with("j\x01" "d21"); });
    EXPECT_TRUE(has20);
    // The value one level deeper leaves no column, yet adding it succeeded inside write_and_open:
    // values nested too deep are dropped without an error.
    EXPECT_FALSE(has21);
  }
}

// Facets, bytes and IP addresses inside a JSON object are left out without failing the document,
// and the boolean beside them is still stored. The column list is checked as a whole, so an
// unexpected column would fail the test too.
TEST(FastFieldsTest, JsonLeavesWithoutAColumnAreSkipped) {
  auto schema = schema_of({{"j", json_field(false)}});
  auto readers = write_and_open(
      schema, {{{0, obj({{"f", OwnedValue::facet(schema::Facet::from_text("/a").value())},
                         {"b", OwnedValue::bytes({1, 2})},
                         {"ip", OwnedValue::ip_addr({})},
                         {"ok", OwnedValue::boolean(true)}})}}});
  const auto listed = readers.columnar()->list_columns().value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first, std::string("j\x01" "ok"));
}

TEST(FastFieldsTest, NumbersOfAnotherKindForADeclaredField) {
  auto schema = schema_of({{"u", FieldType::u64(fast_numeric())}, {"f", FieldType::f64(fast_numeric())}});
  // Drives the writer directly because write_and_open expects each value to be accepted, and here
  // one must be refused.
  auto writer = FastFieldsWriter::from_schema(schema).value();
  EXPECT_TRUE(writer.add_doc_value(0, schema::Field(0), OwnedValue::i64(5)).has_value());
  EXPECT_TRUE(writer.add_doc_value(0, schema::Field(1), OwnedValue::u64(3)).has_value());
  // A signed 5 fits a u64 field and is converted, but -5 has no u64 value, so it is refused and
  // not wrapped around.
  auto refused = writer.add_doc_value(1, schema::Field(0), OwnedValue::i64(-5));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), WendrixError::Kind::kInvalidArgument);
  wendrix_common::VecWriter out;
  // The refused value does not spoil the writer: it still serializes, and the values accepted
  // earlier read back.
  ASSERT_TRUE(writer.serialize(2, out).has_value());
  auto readers =
      FastFieldReaders::open(wendrix_common::FileSlice::from_vec(std::move(out).take()), schema).value();
  EXPECT_EQ(readers.column_opt<std::uint64_t>("u").value()->values_for_doc(0).value(),
            std::vector<std::uint64_t>{5});
  EXPECT_EQ(readers.f64("f").value().values_for_doc(0).value(), std::vector<double>{3.0});
}

TEST(FastFieldsTest, LookupErrorsAndAbsentNames) {
  // Tokenizer names are looked up when the writer is built, so an unknown one fails before any
  // document is added.
  auto unknown = FastFieldsWriter::from_schema_and_tokenizer_manager(
      schema_of({{"t", text_field("t")}}), tokenizer::TokenizerManager::default_());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().to_string(), "An invalid argument was passed: 'Tokenizer \"t\" not found'");

  // Default options leave the field out of fast storage, which the "price" lookups below need.
  schema::NumericOptions slow;
  auto schema = schema_of({{"price", FieldType::u64(slow)},
                           {"n", FieldType::i64(fast_numeric())},
                           {"u", FieldType::u64(fast_numeric())}});
  auto readers = write_and_open(schema, {{{1, OwnedValue::i64(-4)}}});
  auto not_fast = readers.resolve_field("price");
  ASSERT_FALSE(not_fast.has_value());
  EXPECT_EQ(not_fast.error().kind(), WendrixError::Kind::kInvalidArgument);
  EXPECT_EQ(not_fast.error().text(), "Field \"price\" is not configured as fast field");
  EXPECT_EQ(readers.resolve_field("nope").value(), std::nullopt);
  // "u" exists but is not a JSON field, so a path below it counts as not found and gives no error.
  EXPECT_EQ(readers.resolve_field("u.x").value(), std::nullopt);
  EXPECT_TRUE(readers.dynamic_column_handles("nope").value().empty());
  // "n" does have a column, but of type i64. Typed access does not convert, so the error is the
  // same as for a field that is missing.
  auto missing = readers.f64("n");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(),
            "Schema error: 'Field `n` is missing or is not configured as a fast field.'");
  EXPECT_TRUE(readers.i64("n").has_value());
  auto lenient = readers.u64_lenient_for_type(std::nullopt, "n").value();
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->second, ColumnType::kI64);
  // The u64 view of an i64 is shifted by 2^63, so that unsigned order matches signed order: -4
  // becomes 2^63 - 4, just below the image of 0.
  EXPECT_EQ(lenient->first.values->get_val(0), (std::uint64_t{1} << 63) - 4);
  const ColumnType only_str[] = {ColumnType::kStr};
  // The only column under "n" is filtered out by type, which gives an empty optional and not an
  // error.
  EXPECT_FALSE(readers.u64_lenient_for_type(std::span<const ColumnType>(only_str), "n").value());
  EXPECT_EQ(readers.u64_lenient_for_type_all(std::nullopt, "n").value().size(), 1u);
  EXPECT_EQ(FastFieldNotAvailableError{"f"}.to_string(), "Fast field not available: '\"f\"'");
}

// Random documents of every field type against a model of what each document holds.
TEST(FastFieldsModelTest, EveryDocumentReadsBackItsValues) {
  schema::DateOptions date;
  date.fast = true;
  schema::BytesOptions bytes;
  bytes.fast = true;
  schema::IpAddrOptions ip;
  ip.fast = true;
  auto schema = schema_of({{"u", FieldType::u64(fast_numeric())},
                           {"i", FieldType::i64(fast_numeric())},
                           {"f", FieldType::f64(fast_numeric())},
                           {"b", FieldType::boolean(fast_numeric())},
                           {"d", FieldType::date(date)},
                           {"s", text_field(std::nullopt)},
                           {"by", FieldType::bytes(bytes)},
                           {"ip", FieldType::ip_addr(ip)},
                           {"j", json_field(true)}});
  // The fixed seed makes each run produce the same documents, so a failure can be repeated.
  std::mt19937_64 rng(7);
  constexpr std::uint32_t kDocs = 300;
  // model[column][doc] = values as text
  std::map<std::string, std::vector<std::vector<std::string>>> model;
  // The first value noted for a column creates lists for all documents, and later resizes change
  // nothing. Documents without a value thus stay in the model as empty lists and are compared as
  // well.
  auto note = [&](const std::string& column, std::uint32_t doc, std::string v) {
    auto& docs = model[column];
    docs.resize(kDocs);
    docs[doc].push_back(std::move(v));
  };
  std::vector<std::vector<std::pair<std::uint32_t, OwnedValue>>> docs(kDocs);
  for (std::uint32_t d = 0; d < kDocs; ++d) {
    // Zero, one or two values per document, so the column has to cope with missing and repeated
    // values together.
    for (int k = static_cast<int>(rng() % 3); k > 0; --k) {
      // About a third of the values lie within 4 of the largest u64, beyond the range of i64; the
      // others are below 1000.
      const std::uint64_t u = rng() % 3 == 0 ? ~std::uint64_t{0} - rng() % 5 : rng() % 1000;
      docs[d].push_back({0, OwnedValue::u64(u)});
      note("u", d, std::to_string(u));
    }
    if (rng() % 2) {
      const std::int64_t i = static_cast<std::int64_t>(rng() % 2000) - 1000;
      docs[d].push_back({1, OwnedValue::i64(i)});
      note("i", d, std::to_string(i));
    }
    if (rng() % 2) {
      // Quarters from -10 to 14.75 are exact in binary and need only two decimals, so comparing
      // them as std::to_string text loses nothing.
      const double f = static_cast<double>(rng() % 100) / 4 - 10;
      docs[d].push_back({2, OwnedValue::f64(f)});
      note("f", d, std::to_string(f));
    }
    if (rng() % 2) {
      const bool b = rng() % 2;
      docs[d].push_back({3, OwnedValue::boolean(b)});
      note("b", d, b ? "1" : "0");
    }
    if (rng() % 2) {
      const std::int64_t secs = static_cast<std::int64_t>(rng() % 1000) - 500;
      docs[d].push_back(
          {4, OwnedValue::date(DateTime::from_timestamp_nanos(secs * 1'000'000'000 + 123))});
      const std::int64_t nanos = secs * 1'000'000'000 + 123;
      // Integer division drops the part below a second, as the column does with these default
      // options. For secs = -2 the value is -1,999,999,877 nanoseconds, which becomes -1 second
      // and not -2.
      note("d", d, std::to_string(nanos / 1'000'000'000 * 1'000'000'000));  // toward zero
    }
    for (int k = static_cast<int>(rng() % 3); k > 0; --k) {
      // With only 20 different words, terms repeat across documents and at times within one; the
      // model keeps such duplicates, so the column must too.
      const std::string s = "w" + std::to_string(rng() % 20);
      docs[d].push_back({5, OwnedValue::str(s)});
      note("s", d, s);
    }
    if (rng() % 3 == 0) {
      const std::uint8_t b = static_cast<std::uint8_t>(rng() % 4);
      docs[d].push_back({6, OwnedValue::bytes({b, b})});
      note("by", d, std::string(2, static_cast<char>(b)));
    }
    if (rng() % 3 == 0) {
      schema::Ipv6Addr a{};
      // Only the last byte varies, from 0 to 8, so it is enough to identify the address in the
      // model.
      a[15] = static_cast<std::uint8_t>(rng() % 9);
      docs[d].push_back({7, OwnedValue::ip_addr(a)});
      note("ip", d, std::to_string(a[15]));
    }
    if (rng() % 2) {
      // Mixed numeric kinds under one path, and text beside them.
      const std::uint64_t n = rng() % 50;
      const bool neg = rng() % 2 == 0;
      OwnedValue::Object o;
      // Negative numbers go in as i64 and the others as u64, but both are noted under "j.n" and
      // read back through one i64 column. When n is 0 both branches give the text "0".
      o.push_back(ObjectEntry{"n", neg ? OwnedValue::i64(-static_cast<std::int64_t>(n)) : OwnedValue::u64(n)});
      o.push_back(ObjectEntry{"t", OwnedValue::str("x" + std::to_string(n % 3))});
      docs[d].push_back({8, OwnedValue::object(std::move(o))});
      note("j.n", d, neg ? std::to_string(-static_cast<std::int64_t>(n)) : std::to_string(n));
      note("j.t", d, "x" + std::to_string(n % 3));
    }
  }
  auto readers = write_and_open(schema, docs);
  // Reads one document's values back in the text form the model uses. The order of values counts
  // too, because the lists are compared element by element. The column is opened anew on each
  // call, which is slow but keeps no state between documents.
  auto as_text = [&](const std::string& column, std::uint32_t doc) -> std::vector<std::string> {
    std::vector<std::string> out;
    if (column == "s" || column == "j.t") return strs(readers, column, kDocs)[doc];
    if (column == "by") {
      auto c = readers.bytes(column).value().value();
      for (auto ord : vals_of(c.ords(), doc)) {
        std::vector<std::uint8_t> buf;
        EXPECT_TRUE(c.ord_to_bytes(ord, buf).value());
        out.emplace_back(buf.begin(), buf.end());
      }
      return out;
    }
    if (column == "ip") {
      auto c = readers.column_opt<wendrix_columnar::Ipv6Addr>(column).value().value();
      // Goes through the column index by hand: value_row_ids gives the half-open range of rows
      // that belong to the document, and get_val reads each row. An empty range means the document
      // has no value.
      auto range = c.index.value_row_ids(doc).value();
      for (auto r = range.begin; r < range.end; ++r) out.push_back(std::to_string(c.values->get_val(r)[15]));
      return out;
    }
    if (column == "b") {
      auto c = readers.column_opt<bool>(column).value().value();
      auto range = c.index.value_row_ids(doc).value();
      for (auto r = range.begin; r < range.end; ++r) out.push_back(c.values->get_val(r) ? "1" : "0");
      return out;
    }
    if (column == "d") {
      for (auto v : vals_of(*readers.column_opt<DateTime>(column).value(), doc)) {
        out.push_back(std::to_string(v.into_timestamp_nanos()));
      }
      return out;
    }
    if (column == "f") {
      for (auto v : vals_of(readers.f64(column).value(), doc)) out.push_back(std::to_string(v));
      return out;
    }
    if (column == "u") {
      for (auto v : vals_of(*readers.column_opt<std::uint64_t>(column).value(), doc)) {
        out.push_back(std::to_string(v));
      }
      return out;
    }
    // What remains is "i" and "j.n", both read as i64.
    for (auto v : vals_of(readers.i64(column).value(), doc)) out.push_back(std::to_string(v));
    return out;
  };
  // Compares all documents, including those with an empty list, so a value that lands in the wrong
  // document fails in both places.
  for (const auto& [column, per_doc] : model) {
    for (std::uint32_t d = 0; d < kDocs; ++d) {
      EXPECT_EQ(as_text(column, d), per_doc[d]) << column << " doc " << d;
    }
  }
}

}  // namespace
}  // namespace wendrix::fastfield
