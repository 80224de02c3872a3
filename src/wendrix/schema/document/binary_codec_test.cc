/*
 * Pins the binary form of stored documents down to single bytes, then checks that reading reverses
 * writing. Small helpers build schemas, wrap hand-written value bytes in a one-field document and
 * turn read failures into text, so most tests only compare bytes, values or messages. Fixed cases
 * come first: records, whole documents, date units, damaged input, nesting and visitors. Two
 * seeded random tests follow, one for round trips and one that feeds damaged bytes to the reader
 * while counting allocations. The layout throughout is a count, then for each value a four-byte
 * little-endian field id, a type code and the payload.
 */
#include "wendrix/schema/document/binary_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "wendrix/testing/allocation_counter.h"

namespace wendrix::schema::document {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Returns just the value record, type code first, with no document count or field id. Tests that
// want to read it back must put those five bytes in front.
Bytes encode(const OwnedValue& v) {
  Bytes out;
  auto written = BinaryValueSerializer(out).serialize_value(v);
  EXPECT_TRUE(written.has_value()) << written.error().to_string();
  return out;
}

// A schema of n stored fields and one non-stored field at id n.
Schema stored_schema(std::uint32_t n) {
  // Ids follow the order of adding, so stored_schema(3) gives f0, f1 and f2 the ids 0 to 2 and
  // hidden the id 3. Tests rely on that last id when they add values that must not reach the
  // output.
  SchemaBuilder builder;
  for (std::uint32_t i = 0; i < n; ++i) {
    (void)builder.add_field(FieldEntry("f" + std::to_string(i), FieldType::json_object({true})));
  }
  (void)builder.add_field(FieldEntry("hidden", FieldType::str({})));
  return std::move(builder).build();
}

// Several tests pass a temporary buffer and go on using the document afterwards, so the result
// must hold its own copy of the data and not point into bytes.
base::Result<CompactDoc, DeserializeError> read(const Bytes& bytes, std::uint8_t version = 2) {
  std::span<const std::uint8_t> in(bytes);
  return read_stored_document(in, version);
}

// A successful read gives "(no error)", which matches no expected message, so a case that wrongly
// decodes fails its comparison with a readable text.
std::string read_error(const Bytes& bytes) {
  auto doc = read(bytes);
  if (doc) return "(no error)";
  return WendrixError(doc.error()).to_string();
}

Bytes doc_of(std::initializer_list<std::uint8_t> value_bytes) {
  // The count 0x81 means one value: the low seven bits carry the number and the high bit marks the
  // last byte of the integer. The four zeros are field id 0.
  Bytes out = {0x81, 0, 0, 0, 0};
  out.insert(out.end(), value_bytes);
  return out;
}

// The quote inside the text forces escaping in the JSON form of the tokens, so a raw copy of the
// text would not pass for the serialized form.
PreTokenizedString sample_pre_tokenized() {
  PreTokenizedString pts{"a\"b", {}};
  pts.tokens.push_back({0, 3, 0, "a\"b", 1});
  return pts;
}

TEST(BinaryCodecTest, ValueRecords) {
  Bytes ip = {0x0A, 0x01, 0x00, 0xA8, 0xC0, 0xFF, 0xFF};
  ip.insert(ip.end(), 10, 0);
  struct Case {
    OwnedValue value;
    Bytes expected;
  };
  // Doubles are stored as changed bits, so that their unsigned order follows numeric order.
  // Positive ones get the sign bit set: 1.0 goes from 0x3FF0000000000000 to 0xBFF0000000000000.
  // Negative ones have all bits flipped: -1.0 goes from 0xBFF0000000000000 to 0x400FFFFFFFFFFFFF.
  // An object's count covers keys and values separately, so one entry gives 0x82. A facet is
  // stored without its leading slash and with a zero byte between segments.
  const Case cases[] = {
      {OwnedValue::u64(5), {0x01, 5, 0, 0, 0, 0, 0, 0, 0}},
      {OwnedValue::i64(-2), {0x02, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {OwnedValue::boolean(true), {0x09, 0x01}},
      {OwnedValue::null(), {0x0B}},
      {OwnedValue::f64(1.0), {0x06, 0, 0, 0, 0, 0, 0, 0xF0, 0xBF}},
      {OwnedValue::f64(-1.0), {0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x40}},
      {OwnedValue::f64(-0.0), {0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {OwnedValue::ip_addr(ipv4_mapped(192, 168, 0, 1)), ip},
      {OwnedValue::array({}), {0x0C, 0x80}},
      {OwnedValue::object({}), {0x0D, 0x80}},
      {OwnedValue::object({{"a", OwnedValue::null()}}), {0x0D, 0x82, 0x00, 0x81, 0x61, 0x0B}},
      {OwnedValue::facet(*Facet::from_text("/a/b")), {0x03, 0x83, 'a', 0, 'b'}},
      {OwnedValue::bytes({7, 8}), {0x04, 0x82, 7, 8}},
      {OwnedValue::date(DateTime::from_timestamp_nanos(1)), {0x05, 1, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.debug_string());
    // Bytes and value are checked separately, because a matching mistake in writer and reader
    // would still survive a round trip.
    EXPECT_EQ(encode(c.value), c.expected);
    Bytes doc = {0x81, 0, 0, 0, 0};
    doc.insert(doc.end(), c.expected.begin(), c.expected.end());
    auto decoded = read(doc);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    EXPECT_EQ(decoded->first_value(0)->to_owned(), c.value);
  }
  // In C++ -0.0 == 0.0 holds, so comparing doubles cannot show a lost sign; signbit can.
  auto negative_zero = read(doc_of({0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}));
  EXPECT_TRUE(std::signbit(std::get<double>(negative_zero->first_value(0)->to_owned().storage())));
}

TEST(BinaryCodecTest, StoredDocuments) {
  const Schema schema = stored_schema(3);
  CompactDoc empty;
  Bytes out;
  ASSERT_TRUE(write_stored_document(empty, schema, out).has_value());
  // An empty document is still one byte, a count of zero. Zero bytes of input is an error instead,
  // as the corrupt cases show.
  EXPECT_EQ(out, Bytes{0x80});
  auto back = read(out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->num_field_values(), 0u);

  CompactDoc doc;
  // Field 3 is the non-stored one. It stands before and after the stored value, so the expected
  // count of 0x81 shows that the count covers only what is written and not all the values added.
  ASSERT_TRUE(doc.add_field(3, OwnedValue::str("not stored")).has_value());
  ASSERT_TRUE(doc.add_field(2, OwnedValue::str("abc")).has_value());
  ASSERT_TRUE(doc.add_field(3, OwnedValue::u64(1)).has_value());
  out.clear();
  ASSERT_TRUE(write_stored_document(doc, schema, out).has_value());
  EXPECT_EQ(out, (Bytes{0x81, 0x02, 0, 0, 0, 0x00, 0x83, 0x61, 0x62, 0x63}));

  // Top-level pre-tokenized text keeps only its text; inside an array it keeps its tokens.
  const PreTokenizedString pts = sample_pre_tokenized();
  CompactDoc with_tokens;
  ASSERT_TRUE(with_tokens.add_field(0, OwnedValue::pre_tok_str(pts)).has_value());
  ASSERT_TRUE(with_tokens.add_field(1, OwnedValue::array({OwnedValue::pre_tok_str(pts)})));
  out.clear();
  ASSERT_TRUE(write_stored_document(with_tokens, schema, out).has_value());
  const std::string json = *tokenizer::pre_tokenized_to_json(pts);
  // Reads as two values. Field 0 holds type 0x00 and the three text bytes. Field 1 holds an array
  // (0x0C) of one element, whose type takes two bytes, 0x07 and the extended code 0x00, before the
  // length and the JSON.
  Bytes expected = {0x82, 0, 0, 0, 0, 0x00, 0x83, 'a',  '"',
                    'b',  1, 0, 0, 0, 0x0C, 0x81, 0x07, 0x00};
  wendrix_common::VInt{json.size()}.serialize_into_vec(expected);
  expected.insert(expected.end(), json.begin(), json.end());
  EXPECT_EQ(out, expected);
  auto decoded = read(out);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
  // The tokens are gone after the trip, so a top-level pre-tokenized value comes back as a plain
  // string and does not equal what was added.
  EXPECT_EQ(decoded->first_value(0)->to_owned(), OwnedValue::str("a\"b"));
  EXPECT_EQ(decoded->first_value(1)->to_owned(), OwnedValue::array({OwnedValue::pre_tok_str(pts)}));

  // The schema has ids 0 to 3, so 9 is unknown. That is an error, unlike a known field that is not
  // stored, which is skipped silently.
  CompactDoc foreign;
  ASSERT_TRUE(foreign.add_field(9, OwnedValue::null()).has_value());
  out.clear();
  auto refused = write_stored_document(foreign, schema, out);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "field 9 is not in the schema");

  // Texts that could not be read back are refused when written.
  for (const OwnedValue& bad :
       {OwnedValue::str("\xFF"), OwnedValue::object({{"\xFF", OwnedValue::null()}}),
        OwnedValue::facet(Facet::from_encoded("\xFF"))}) {
    Bytes sink;
    EXPECT_FALSE(BinaryValueSerializer(sink).serialize_value(bad).has_value());
  }

  // Bytes after the last value are not read.
  Bytes trailing = {0x81, 0, 0, 0, 0, 0x0B, 0xFF, 0xFF};
  EXPECT_TRUE(read(trailing).has_value());
}

// The same eight bytes mean microseconds in version 1 and nanoseconds in version 2. 1,000,000
// therefore reads as one second under version 1 and as one millisecond under version 2.
TEST(BinaryCodecTest, DatesFollowTheStoreVersion) {
  const Bytes doc = doc_of({0x05, 0x40, 0x42, 0x0F, 0, 0, 0, 0, 0});  // 1,000,000
  auto v1 = read(doc, 1);
  auto v2 = read(doc, 2);
  ASSERT_TRUE(v1 && v2);
  EXPECT_EQ(v1->first_value(0)->to_owned(),
            OwnedValue::date(DateTime::from_timestamp_nanos(1000000000)));
  EXPECT_EQ(v2->first_value(0)->to_owned(),
            OwnedValue::date(DateTime::from_timestamp_nanos(1000000)));
  // Nested dates follow the version too.
  auto nested = read(doc_of({0x0C, 0x81, 0x05, 0x01, 0, 0, 0, 0, 0, 0, 0}), 1);
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(nested->first_value(0)->to_owned(),
            OwnedValue::array({OwnedValue::date(DateTime::from_timestamp_nanos(1000))}));
}

TEST(BinaryCodecTest, CorruptInputIsRefused) {
  const std::string prefix = "Deserialize error: The value could not be read: ";
  struct Case {
    Bytes bytes;
    std::string message;
  };
  // 7F 7F 7F 7F 8F carries 28 one bits and then four more, so it claims 0xFFFFFFFF bytes while two
  // follow. The length has to be compared with the remaining input before anything is copied.
  Bytes huge_bytes = doc_of({0x04, 0x7F, 0x7F, 0x7F, 0x7F, 0x8F, 1, 2});
  // A count of 1 leaves a key without its value, since an object counts both.
  Bytes odd_object = doc_of({0x0D, 0x81, 0x00, 0x81, 'k'});
  // The four bytes hold a complete JSON object followed by more text, so parsing must also reject
  // what comes after the first value.
  Bytes bad_json_pretok = doc_of({0x07, 0x00, 0x84, '{', '}', ' ', 'x'});
  // Messages are compared in full, so rewording one in the decoder breaks its case here. Among the
  // less obvious inputs, {0x0C, 0x05} has a count whose last-byte bit is missing, the object whose
  // first item is 0x01 has a number for a key, and the id bytes 0, 0, 1, 0 spell 65536, one more
  // than a 16-bit field id can hold.
  const Case cases[] = {
      {doc_of({0x0E}), prefix + "No field type is associated with code 14"},
      {doc_of({0x07, 0x01}), prefix + "No extended field type is associated with code 1"},
      {doc_of({0x07}), prefix + "failed to fill whole buffer"},
      {doc_of({}), prefix + "failed to fill whole buffer"},
      {{0x81, 0, 0}, prefix + "failed to fill whole buffer"},
      {{}, prefix + "Reach end of buffer while reading VInt"},
      {doc_of({0x01, 1, 2, 3}), prefix + "failed to fill whole buffer"},
      {doc_of({0x0A, 1, 2, 3}), prefix + "failed to fill whole buffer"},
      {doc_of({0x09, 0x02}), prefix + "invalid bool value on deserialization, data corrupted"},
      {doc_of({0x00, 0x81, 0xFF}), prefix + "stream did not contain valid UTF-8"},
      {doc_of({0x0C, 0x05}), prefix + "Reach end of buffer while reading VInt"},
      {doc_of({0x0D, 0x82, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x0B}),
       "Deserialize error: Type Mismatch: Expected String but found U64"},
      {huge_bytes, prefix + "failed to fill whole buffer"},
      // An array count of 0xFFFFFFFF over two bytes of input.
      {doc_of({0x0C, 0x7F, 0x7F, 0x7F, 0x7F, 0x8F, 0x0B, 0x0B}),
       prefix + "failed to fill whole buffer"},
      {odd_object,
       prefix + "Deserializer should not be empty as it is not marked as complete, this is a bug"},
      {bad_json_pretok, prefix + "Failed to parse string data as PreTokenizedString."},
      {{0x81, 0, 0, 1, 0, 0x0B}, prefix + "stored field id 65536 is above 65535"},
      {doc_of({0x08, '[', ']'}),
       "Deserialize error: invalid type: sequence, expected a map at line 1 column 2"},
      {doc_of({0x08, '{', '"', 'a', '"'}),
       "Deserialize error: EOF while parsing an object at line 1 column 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(read_error(c.bytes), c.message);
  }
}

TEST(BinaryCodecTest, JsonObjectRecordsReadInKeyOrderAndLeaveTheRestForTheNextValue) {
  // The leading space and the order b, a, c are deliberate: the reader must accept the space and
  // return the entries sorted by key.
  const std::string json = R"( {"b": 1, "a": "x", "c": {"z": [true, "2024-05-01T10:00:00Z"]}})";
  // JSON records carry no length. The reader has to stop exactly at the closing brace, or the
  // field id 1 that follows would be read from the wrong place.
  Bytes bytes = {0x82, 0, 0, 0, 0, 0x08};
  bytes.insert(bytes.end(), json.begin(), json.end());
  bytes.insert(bytes.end(), {1, 0, 0, 0, 0x0C, 0x81, 0x0B});
  auto doc = read(bytes);
  ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
  const auto fields = doc->iter_fields();
  ASSERT_EQ(fields.size(), 2u);
  // Types come from the JSON text: 1 becomes a signed integer, and a string in date form becomes a
  // date while "x" stays a string.
  const OwnedValue expected = OwnedValue::object(
      {{"a", OwnedValue::str("x")},
       {"b", OwnedValue::i64(1)},
       {"c", OwnedValue::object(
                 {{"z", OwnedValue::array(
                            {OwnedValue::boolean(true),
                             OwnedValue::date(DateTime::from_timestamp_secs(1714557600))})}})}});
  EXPECT_EQ(fields[0].second.to_owned(), expected) << fields[0].second.to_owned().debug_string();
  EXPECT_EQ(fields[1].first, 1u);
  EXPECT_EQ(fields[1].second.to_owned(), OwnedValue::array({OwnedValue::null()}));
}

TEST(BinaryCodecTest, NestingIsLimitedInBothDirections) {
  OwnedValue deep = OwnedValue::null();
  // Wraps null in 128 arrays, the deepest tree that is accepted. The null inside does not count as
  // a level.
  for (int i = 0; i < 128; ++i) deep = OwnedValue::array({std::move(deep)});
  Bytes ok = encode(deep);
  Bytes doc = {0x81, 0, 0, 0, 0};
  doc.insert(doc.end(), ok.begin(), ok.end());
  EXPECT_TRUE(read(doc).has_value());

  OwnedValue deeper = OwnedValue::array({deep});
  Bytes out;
  auto written = BinaryValueSerializer(out).serialize_value(deeper);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "nesting limit of 128 exceeded");

  Bytes too_deep = {0x81, 0, 0, 0, 0};
  // Each pair opens an array of one element, so 200,000 bytes ask for 100,000 levels. The limit
  // has to stop this early, as a reader recursing once per level could exhaust the stack.
  for (int i = 0; i < 100000; ++i) too_deep.insert(too_deep.end(), {0x0C, 0x81});
  too_deep.push_back(0x0B);
  EXPECT_EQ(read_error(too_deep),
            "Deserialize error: The value could not be read: nesting limit of 128 exceeded");
}

// The count is written up front, before the elements are known, so end() is the point where a
// wrong promise shows. One element of two and no entry of one are both reported.
TEST(BinaryCodecTest, SerializerCountsAreChecked) {
  Bytes out;
  BinaryArraySerializer array(out, 2, 1);
  ASSERT_TRUE(array.serialize_element(OwnedValue::null()).has_value());
  EXPECT_EQ(
      array.end().error().message,
      "Unexpected number of entries written to serializer, expected 2 entries, got 1 entries");
  BinaryObjectSerializer object(out, 1, 1);
  EXPECT_EQ(
      object.end().error().message,
      "Unexpected number of entries written to serializer, expected 1 entries, got 0 entries");
}

// Takes strings only.
class StringsOnly final : public ValueVisitor<std::string> {
 public:
  // Only this method is overridden, so other kinds reach the base class, which answers with the
  // "Unsupported Type" error.
  DeResult<std::string> visit_string(std::string v) override { return v; }
};

TEST(BinaryCodecTest, VisitorsRefuseKindsTheyDoNotTake) {
  const Bytes record = {0x01, 5, 0, 0, 0, 0, 0, 0, 0};
  std::span<const std::uint8_t> in(record);
  // Creating the reader consumes the type code and moves the caller's span, which leaves eight of
  // the nine bytes. The refused string read below must not move it further.
  auto reader = BinaryValueDeserializer::from_reader(in, 2);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->value_type(), ValueType::kU64);
  auto mismatch = reader->deserialize_string();
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().to_string(), "Type Mismatch: Expected String but found U64");
  EXPECT_EQ(in.size(), 8u);  // nothing read
  StringsOnly visitor;
  auto refused = reader->deserialize_any(visitor);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "Unsupported Type: U64 cannot be deserialized from the given visitor");

  const Bytes text = {0x00, 0x82, 'h', 'i'};
  std::span<const std::uint8_t> text_in(text);
  auto text_reader = BinaryValueDeserializer::from_reader(text_in, 2);
  EXPECT_EQ(text_reader->deserialize_any(visitor), "hi");
}

// ---- property and fuzz ----

OwnedValue random_value(std::mt19937_64& rng, int depth, bool allow_pre_tokenized) {
  // Kinds 11 and 12 are the containers. From depth 4 on they are left out, so trees end after at
  // most four nested levels, far below the limit of 128.
  const int kinds = depth >= 4 ? 11 : 13;
  std::uniform_int_distribution<int> pick(0, kinds - 1);
  auto text = [&] {
    std::string s;
    const int n = static_cast<int>(rng() % 6);
    // The é takes two bytes in UTF-8 and single bytes are drawn, so a string may hold half of it.
    // Such strings are replaced below, because the writer refuses invalid UTF-8.
    for (int i = 0; i < n; ++i) s.push_back("ab.é\"\\/"[rng() % 7]);
    return base::is_valid_utf8(s) ? s : std::string("x");
  };
  switch (pick(rng)) {
    case 0:
      return OwnedValue::null();
    case 1:
      return OwnedValue::str(text());
    case 2:
      return OwnedValue::u64(rng());
    case 3:
      return OwnedValue::i64(static_cast<std::int64_t>(rng()));
    case 4: {
      // Scaling a 64-bit integer by 2^-30 gives a finite number with a fraction, at most 2^33 in
      // size. NaN cannot arise, which matters because NaN does not equal itself and would fail the
      // round trip.
      double d = std::ldexp(static_cast<double>(static_cast<std::int64_t>(rng())), -30);
      return OwnedValue::f64(rng() % 5 == 0 ? -0.0 : d);
    }
    case 5:
      return OwnedValue::boolean(rng() % 2 == 0);
    case 6:
      return OwnedValue::date(DateTime::from_timestamp_nanos(static_cast<std::int64_t>(rng())));
    case 7:
      return OwnedValue::facet(Facet::from_encoded(text()));
    case 8: {
      std::vector<std::uint8_t> b(rng() % 5);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      return OwnedValue::bytes(std::move(b));
    }
    case 9: {
      Ipv6Addr a;
      for (auto& x : a) x = static_cast<std::uint8_t>(rng());
      return OwnedValue::ip_addr(a);
    }
    case 10:
      // At the top level the tokens would be dropped on writing and the comparison would fail, so
      // callers pass false there. Nested calls pass true.
      if (!allow_pre_tokenized) return OwnedValue::str(text());
      return OwnedValue::pre_tok_str(PreTokenizedString{text(), {{0, 1, 0, text(), 1}}});
    case 11: {
      OwnedValue::Array a;
      const int n = static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i) a.push_back(random_value(rng, depth + 1, true));
      return OwnedValue::array(std::move(a));
    }
    default: {
      OwnedValue::Object o;
      const int n = static_cast<int>(rng() % 4);
      // Keys come from the same short texts, so they can be empty or repeated, and such entries
      // must survive the round trip too.
      for (int i = 0; i < n; ++i) o.push_back({text(), random_value(rng, depth + 1, true)});
      return OwnedValue::object(std::move(o));
    }
  }
}

TEST(BinaryCodecTest, RandomTreesRoundTripThroughStoredBytes) {
  const Schema schema = stored_schema(4);
  std::mt19937_64 rng(20240501);
  for (int round = 0; round < 300; ++round) {
    CompactDoc doc;
    // Holds what should come back: the values in order of adding, without those of the non-stored
    // field 4. One field may occur several times.
    std::vector<std::pair<std::uint32_t, OwnedValue>> stored;
    const int n = static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      const std::uint32_t field = static_cast<std::uint32_t>(rng() % 5);  // 4 is not stored
      OwnedValue value = random_value(rng, 0, false);
      ASSERT_TRUE(doc.add_field(field, value).has_value());
      if (field < 4) stored.emplace_back(field, std::move(value));
    }
    Bytes bytes;
    ASSERT_TRUE(write_stored_document(doc, schema, bytes).has_value());
    auto back = read(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    const auto fields = back->iter_fields();
    // Must stop the test on a mismatch, since the loop below indexes both lists with one counter.
    ASSERT_EQ(fields.size(), stored.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      EXPECT_EQ(fields[i].first, stored[i].first);
      EXPECT_EQ(fields[i].second.to_owned(), stored[i].second) << stored[i].second.debug_string();
    }
    // Writing what was read gives the same bytes.
    Bytes again;
    ASSERT_TRUE(write_stored_document(*back, schema, again).has_value());
    EXPECT_EQ(again, bytes);
  }
}

TEST(BinaryCodecTest, DecoderSurvivesRandomAndMutatedInputWithinAnAllocationBudget) {
  const Schema schema = stored_schema(4);
  std::mt19937_64 rng(99);
  std::vector<Bytes> seeds;
  for (int i = 0; i < 20; ++i) {
    CompactDoc doc;
    // The nested call keeps pre-tokenized text out of the top level, but arrays and objects in the
    // seeds may still hold it.
    for (int j = 0; j < 3; ++j) ASSERT_TRUE(doc.add_field(j, random_value(rng, 0, false)));
    Bytes bytes;
    ASSERT_TRUE(write_stored_document(doc, schema, bytes).has_value());
    seeds.push_back(std::move(bytes));
  }
  // Objects are written with code 0x0D, so the random seeds bring no JSON record of code 0x08.
  // This one gives the mutations a starting point there.
  seeds.push_back(doc_of({0x08, '{', '"', 'a', '"', ':', '[', '1', ']', '}'}));
  std::size_t decoded = 0;
  for (int round = 0; round < 4000; ++round) {
    Bytes input;
    // One round in four uses pure noise. The others change a valid document in one to four places,
    // which gets further into the decoder than noise that fails at the first bytes.
    if (round % 4 == 0) {
      input.resize(rng() % 64);
      for (auto& b : input) b = static_cast<std::uint8_t>(rng());
    } else {
      input = seeds[rng() % seeds.size()];
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !input.empty(); ++e) {
        const std::size_t at = rng() % input.size();
        switch (rng() % 3) {
          case 0:
            input[at] = static_cast<std::uint8_t>(rng());
            break;
          case 1:
            input.erase(input.begin() + static_cast<std::ptrdiff_t>(at));
            break;
          default:
            // Read as an integer these four bytes are 2^25 - 1, or 33,554,431. Landing where a
            // count or length is expected, they claim far more data than the input has.
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), {0x7F, 0x7F, 0x7F, 0x8F});
        }
      }
    }
    // Both counters are cleared right before the read and copied right after it, so that building
    // the input and reporting failures do not count.
    wendrix::testing::allocated_bytes = 0;
    wendrix::testing::largest_allocation = 0;
    auto doc = read(input);
    const std::size_t largest = wendrix::testing::largest_allocation;
    const std::size_t total = wendrix::testing::allocated_bytes;
    // Nothing bigger than what the input could fill (plus the document's fixed 1 KiB arena).
    EXPECT_LE(largest, 4096 + 64 * input.size()) << round;
    // The budget grows with the input: 63 bytes may allocate 323,584 bytes in total, with no
    // single block above 8,128.
    EXPECT_LE(total, 65536 + 4096 * input.size()) << round;
    if (doc) {
      ++decoded;
      // A document that decodes must also be readable. Converting a value stops the thread when
      // its arena is broken, so this walk exposes decoded documents that are damaged inside.
      for (const auto& [field, value] : doc->iter_fields()) (void)value.to_owned();
    }
  }
  // Without this the test would also pass if the decoder refused everything.
  EXPECT_GT(decoded, 0u);

  // The counter sees the decoder's allocations (the document's arena at least), and a count of
  // 0xFFFFFFFF over two bytes reserves nothing near it.
  wendrix::testing::largest_allocation = 0;
  EXPECT_TRUE(read(seeds[0]).has_value());
  EXPECT_GE(wendrix::testing::largest_allocation, 1024u);
  wendrix::testing::largest_allocation = 0;
  EXPECT_FALSE(read(doc_of({0x0C, 0x7F, 0x7F, 0x7F, 0x7F, 0x8F, 0x0B, 0x0B})).has_value());
  EXPECT_LT(wendrix::testing::largest_allocation, 4096u);
}

}  // namespace
}  // namespace wendrix::schema::document
