/*
 * Converts documents to and from the byte records of the document store. Writing starts in
 * write_stored_document, which emits a count and then a field id and a value record per stored
 * value; containers append to the same buffer one level deeper, and their end() compares what was
 * written with the count already emitted. Reading mirrors this: from_reader takes a type code,
 * deserialize_any reads the payload and calls a visitor, and the visitor defined here builds an
 * OwnedValue, recursing through containers. The nested readers advance one shared input span, so
 * payloads must be consumed in stored order; only the members of a JSON object get a span of their
 * own.
 */
#include "wendrix/schema/document/binary_codec.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "wendrix_common/serialize.h"

namespace wendrix::schema::document {

namespace {

namespace json = base::json;
using ByteSpan = std::span<const std::uint8_t>;
using wendrix_common::BinarySerializable;
using wendrix_common::VInt;

template <class T>
using DResult = base::Result<T, DeserializeError>;

// Returned when the count runs out between a key and its value, which an odd element count causes:
// with 3 elements the second next_key succeeds and the next_value after it finds nothing.
constexpr const char* kOddObject =
    "Deserializer should not be empty as it is not marked as complete, this is a bug";

// Yields std::unexpected rather than a result, so one helper serves functions with different value
// types.
std::unexpected<DeserializeError> corrupted(IoError error) {
  return std::unexpected(DeserializeError(std::move(error)));
}

// The span is taken by reference so that the bytes consumed here also move the caller's position.
template <class T>
DResult<T> read_fixed(ByteSpan& in) {
  auto v = BinarySerializable<T>::deserialize(in);
  if (!v) return corrupted(std::move(v).error());
  return *v;
}

DResult<std::uint64_t> read_vint(ByteSpan& in) {
  auto v = VInt::deserialize(in);
  if (!v) return corrupted(std::move(v).error());
  return v->value;
}

// The view borrows the characters, so the string has to outlive every use of the span.
ByteSpan bytes_of(std::string_view s) {
  return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// The byte offset of a reader position (line 1-based, column = bytes of that line read).
std::size_t offset_of(std::string_view text, json::Position p) {
  std::size_t start = 0;
  for (std::size_t line = 1; line < p.line; ++line) {
    const std::size_t nl = text.find('\n', start);
    // With fewer newlines than the position implies, the answer is the end of the text, so the
    // caller's subspan stays in range.
    if (nl == std::string_view::npos) return text.size();
    start = nl + 1;
  }
  return std::min(text.size(), start + p.column);
}

// Scalars carry their value into the error message, while arrays and objects are named by kind
// only. Each dereference relies on the kind having just been matched.
json::Unexpected unexpected_of(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kNull:
      return json::Unexpected::null();
    case json::Value::Kind::kBool:
      return json::Unexpected::boolean_of(*v.as_bool());
    case json::Value::Kind::kUnsigned:
      return json::Unexpected::unsigned_of(*v.as_u64());
    case json::Value::Kind::kSigned:
      return json::Unexpected::signed_of(*v.as_i64());
    case json::Value::Kind::kFloat:
      return json::Unexpected::float_of(*v.as_f64());
    case json::Value::Kind::kString:
      return json::Unexpected::str_of(*v.as_string());
    case json::Value::Kind::kArray:
      return json::Unexpected::seq();
    case json::Value::Kind::kObject:
      return json::Unexpected::map();
  }
  return json::Unexpected::other("value");
}

}  // namespace

// ---- writing ----

IoError count_error(std::size_t expected, std::size_t got) {
  return IoError::other("Unexpected number of entries written to serializer, expected " +
                        std::to_string(expected) + " entries, got " + std::to_string(got) +
                        " entries");
}

// Shifting instead of copying memory makes the output independent of the host's byte order: 0x0102
// becomes 02 01 followed by six zero bytes.
void BinaryValueSerializer::write_u64_le(std::uint64_t v) {
  for (int i = 0; i < 8; ++i) sink_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The length counts bytes, not characters: a two-byte UTF-8 character is stored with length 2.
void BinaryValueSerializer::serialize_with_type_code(std::uint8_t code, ByteSpan bytes) {
  sink_.push_back(code);
  VInt{bytes.size()}.serialize_into_vec(sink_);
  sink_.insert(sink_.end(), bytes.begin(), bytes.end());
}

IoResult<void> BinaryValueSerializer::serialize_pre_tokenized(const PreTokenizedString& value) {
  // The JSON is produced before anything is appended, so a failure here leaves the buffer as it
  // was.
  const std::string text = KV_TRY(tokenizer::pre_tokenized_to_json(value));
  sink_.push_back(type_codes::kExtFlag);
  // The extended code takes the place of the type code in this call, giving 7, 0, length, JSON.
  // from_reader consumes the first two and read_text the rest.
  serialize_with_type_code(type_codes::kTokExt, bytes_of(text));
  return {};
}

// The returned serializer writes the count on construction, ahead of the elements, so the caller
// must know it in advance, write exactly that many elements and then check end().
BinaryArraySerializer BinaryValueSerializer::serialize_array(std::size_t count) {
  write_u8(type_codes::kArray);
  return BinaryArraySerializer(sink_, count, depth_ + 1);
}

// The count given is in entries, but the stored one is in elements: 3 entries are announced as 6.
BinaryObjectSerializer BinaryValueSerializer::serialize_object(std::size_t count) {
  write_u8(type_codes::kObject);
  return BinaryObjectSerializer(sink_, count, depth_ + 1);
}

IoResult<void> BinaryValueSerializer::serialize_leaf(const ReferenceValueLeaf& leaf) {
  switch (leaf_kind(leaf)) {
    case LeafKind::kNull:
      write_u8(type_codes::kNull);
      return {};
    case LeafKind::kStr:
      // Checked before the type code goes out, so a refused string adds no bytes of its own
      // record.
      if (!base::is_valid_utf8(std::get<std::string_view>(leaf))) {
        return std::unexpected(
            IoError(wendrix_common::IoErrorKind::kInvalidInput, wendrix_common::kInvalidUtf8));
      }
      serialize_with_type_code(type_codes::kText, bytes_of(std::get<std::string_view>(leaf)));
      return {};
    case LeafKind::kU64:
      write_u8(type_codes::kU64);
      write_u64_le(std::get<std::uint64_t>(leaf));
      return {};
    case LeafKind::kI64:
      write_u8(type_codes::kI64);
      // The cast keeps the two's complement bits, so -1 is stored as eight 0xFF bytes;
      // deserialize_any casts them back.
      write_u64_le(static_cast<std::uint64_t>(std::get<std::int64_t>(leaf)));
      return {};
    case LeafKind::kF64:
      write_u8(type_codes::kF64);
      // The mapping must stay the inverse of u64_to_f64, which deserialize_any applies on reading.
      write_u64_le(f64_to_u64(std::get<double>(leaf)));
      return {};
    case LeafKind::kDate:
      write_u8(type_codes::kDate);
      // The unit is nanoseconds whatever the store version, so these records must not be read back
      // as version 1, where the reader multiplies the stamp by 1000.
      write_u64_le(static_cast<std::uint64_t>(std::get<DateTime>(leaf).into_timestamp_nanos()));
      return {};
    case LeafKind::kFacet:
      if (!base::is_valid_utf8(std::get<FacetLeaf>(leaf).encoded)) {
        return std::unexpected(
            IoError(wendrix_common::IoErrorKind::kInvalidInput, wendrix_common::kInvalidUtf8));
      }
      serialize_with_type_code(type_codes::kHierarchicalFacet,
                               bytes_of(std::get<FacetLeaf>(leaf).encoded));
      return {};
    case LeafKind::kBytes:
      serialize_with_type_code(type_codes::kBytes, std::get<BytesLeaf>(leaf).bytes);
      return {};
    case LeafKind::kIpAddr: {
      const Ipv6Addr& addr = std::get<Ipv6Addr>(leaf);
      write_u8(type_codes::kIpAddr);
      // Reverse iteration puts the last octet first: ::1 is stored as 01 and then fifteen zero
      // bytes. read_ip_address undoes this.
      sink_.insert(sink_.end(), addr.rbegin(), addr.rend());
      return {};
    }
    case LeafKind::kBool:
      write_u8(type_codes::kBool);
      write_u8(std::get<bool>(leaf) ? 1 : 0);
      return {};
    case LeafKind::kPreTokStr:
      // Reached for pre-tokenized values inside containers, which keep their tokens;
      // write_stored_document handles top-level ones itself.
      return serialize_pre_tokenized(std::get<PreTokenizedString>(leaf));
  }
  return {};
}

BinaryArraySerializer::BinaryArraySerializer(std::vector<std::uint8_t>& sink, std::size_t count,
                                             int depth)
    : sink_(sink), expected_(count), depth_(depth) {
  // The count is in the buffer before any element exists and is not patched later, which is why
  // end() can only report a mismatch.
  VInt{count}.serialize_into_vec(sink_);
}

// A key is an ordinary array element holding a string record, so each object entry advances the
// inner count by two.
IoResult<void> BinaryArraySerializer::serialize_key(std::string_view key) {
  if (!base::is_valid_utf8(key)) {
    return std::unexpected(
        IoError(wendrix_common::IoErrorKind::kInvalidInput, wendrix_common::kInvalidUtf8));
  }
  // Counted only after the check, so a refused key does not appear in the number that end()
  // compares.
  ++written_;
  BinaryValueSerializer(sink_, depth_).serialize_with_type_code(type_codes::kText, bytes_of(key));
  return {};
}

// Writes no terminator; it only confirms that the announced count came true.
IoResult<void> BinaryArraySerializer::end() const {
  if (written_ != expected_) return std::unexpected(count_error(expected_, written_));
  return {};
}

// Entries are compared first, so a wrong number of entries is reported in entries; the inner check
// then covers keys and values as separate elements, for example 2 entries against 4 elements.
IoResult<void> BinaryObjectSerializer::end() const {
  if (written_ != expected_) return std::unexpected(count_error(expected_, written_));
  return inner_.end();
}

IoResult<void> write_stored_document(const CompactDoc& doc, const Schema& schema,
                                     std::vector<std::uint8_t>& out) {
  // Appends to whatever the buffer already holds. If a value fails after the count has been
  // written, the bytes appended so far remain, so the caller must not treat them as a finished
  // record.
  const auto fields = doc.fields();
  // A value of a field the schema does not know would otherwise vanish without a trace.
  for (const auto& [field, value] : fields) {
    // Covers stored and unstored fields alike and finishes before the first byte is written. It
    // also guarantees that the schema lookups in is_stored are within range.
    if (field >= schema.num_fields()) {
      return std::unexpected(IoError(wendrix_common::IoErrorKind::kInvalidInput,
                                     "field " + std::to_string(field) + " is not in the schema"));
    }
  }
  auto is_stored = [&](std::uint32_t field) {
    return schema.get_field_entry(Field(field)).is_stored();
  };
  // The count precedes the values and has variable width, so it takes a pass of its own. It counts
  // values, not distinct fields: a stored field with two values adds 2.
  std::size_t count = 0;
  for (const auto& [field, value] : fields) count += is_stored(field) ? 1 : 0;
  VInt{count}.serialize_into_vec(out);
  std::size_t written = 0;
  for (const auto& [field, value] : fields) {
    if (!is_stored(field)) continue;
    // Little-endian by shifting, so field 258 becomes 02 01 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(field >> (8 * i)));
    // A fresh serializer per value starts at depth 0, so values do not add to each other's
    // nesting.
    BinaryValueSerializer serializer(out);
    CompactReferenceValue view = value.as_value();
    const ReferenceValueLeaf* leaf = view.as_leaf();
    if (leaf != nullptr && leaf_kind(*leaf) == LeafKind::kPreTokStr) {
      // At the top level only the text is kept; it reads back as a plain string.
      serializer.serialize_with_type_code(type_codes::kText,
                                          bytes_of(std::get<PreTokenizedString>(*leaf).text));
    } else {
      KV_TRY(serializer.serialize_value(value));
    }
    ++written;
  }
  // Ties the count already written to the second pass, in case the filters of the two loops ever
  // drift apart.
  if (written != count) return std::unexpected(count_error(count, written));
  return {};
}

// ---- reading ----

DResult<BinaryValueDeserializer> BinaryValueDeserializer::from_reader(ByteSpan& in,
                                                                      std::uint8_t version,
                                                                      int depth) {
  // Consumes the code only and leaves the span at the payload. The returned reader points at the
  // caller's span, which must outlive it, and the payload has to be read before the next record is
  // opened, since most records offer no way to skip them unread.
  const std::uint8_t code = KV_TRY(read_fixed<std::uint8_t>(in));
  ValueType type;
  switch (code) {
    case type_codes::kText:
      type = ValueType::kString;
      break;
    case type_codes::kU64:
      type = ValueType::kU64;
      break;
    case type_codes::kI64:
      type = ValueType::kI64;
      break;
    case type_codes::kHierarchicalFacet:
      type = ValueType::kFacet;
      break;
    case type_codes::kBytes:
      type = ValueType::kBytes;
      break;
    case type_codes::kDate:
      type = ValueType::kDateTime;
      break;
    case type_codes::kF64:
      type = ValueType::kF64;
      break;
    case type_codes::kExtFlag: {
      // The second byte has its own numbering: 0 means a string as a type code but a pre-tokenized
      // string here.
      const std::uint8_t ext = KV_TRY(read_fixed<std::uint8_t>(in));
      if (ext != type_codes::kTokExt) {
        return corrupted(IoError::invalid_data("No extended field type is associated with code " +
                                               std::to_string(ext)));
      }
      type = ValueType::kPreTokStr;
      break;
    }
    case type_codes::kJsonObject:
      // Keeps its own type because the payload is text, yet deserialize_any passes it to
      // visit_object like a binary object.
      type = ValueType::kJSONObject;
      break;
    case type_codes::kBool:
      type = ValueType::kBool;
      break;
    case type_codes::kIpAddr:
      type = ValueType::kIpAddr;
      break;
    case type_codes::kNull:
      type = ValueType::kNull;
      break;
    case type_codes::kArray:
      type = ValueType::kArray;
      break;
    case type_codes::kObject:
      type = ValueType::kObject;
      break;
    default:
      // An unknown code says nothing about the payload's length, so reading cannot resume after
      // it.
      return corrupted(
          IoError::invalid_data("No field type is associated with code " + std::to_string(code)));
  }
  return BinaryValueDeserializer(in, type, version, depth);
}

DResult<std::string> BinaryValueDeserializer::deserialize_string() {
  // Tested before the payload is touched; the type code has already been consumed by then.
  // next_key relies on this to reject keys that are not strings.
  if (type_ != ValueType::kString) {
    return std::unexpected(
        DeserializeError(DeserializeError::TypeMismatch{ValueType::kString, type_}));
  }
  return read_text();
}

// Returns the raw eight bytes; deserialize_any reinterprets them for signed, floating-point and
// date values.
DResult<std::uint64_t> BinaryValueDeserializer::read_u64() {
  return read_fixed<std::uint64_t>(*in_);
}

DResult<bool> BinaryValueDeserializer::read_bool() { return read_fixed<bool>(*in_); }

DResult<std::string> BinaryValueDeserializer::read_text() {
  auto v = BinarySerializable<std::string>::deserialize(*in_);
  if (!v) return corrupted(std::move(v).error());
  return std::move(*v);
}

DResult<std::vector<std::uint8_t>> BinaryValueDeserializer::read_bytes() {
  ByteSpan& in = *in_;
  const std::uint64_t length = KV_TRY(read_vint(in));
  // Compared before allocating, so a length of 1000 with 3 bytes left ends in an error instead of
  // a 1000-byte buffer. The input is then emptied, as if it had been read to its end. Passing the
  // check also means the length fits the conversions below.
  if (length > in.size()) {
    in = in.subspan(in.size());
    return corrupted(IoError::unexpected_eof());
  }
  std::vector<std::uint8_t> bytes(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(length));
  in = in.subspan(length);
  return bytes;
}

DResult<Ipv6Addr> BinaryValueDeserializer::read_ip_address() {
  ByteSpan& in = *in_;
  if (in.size() < 16) {
    in = in.subspan(in.size());
    return corrupted(IoError::unexpected_eof());
  }
  Ipv6Addr addr;
  // Mirrors the stored order: the first input byte lands in addr[15].
  for (int i = 0; i < 16; ++i) addr[i] = in[15 - i];
  in = in.subspan(16);
  return addr;
}

DResult<PreTokenizedString> BinaryValueDeserializer::read_pre_tokenized() {
  const std::string text = KV_TRY(read_text());
  auto value = tokenizer::pre_tokenized_from_json(text);
  // The parser's own error is replaced by this fixed message.
  if (!value)
    return corrupted(IoError::other("Failed to parse string data as PreTokenizedString."));
  return std::move(*value);
}

// One JSON object straight from the input, which is left right after its closing brace. Its
// members (ascending keys, the last of a repeated key) are rewritten as an object record body
// and read back as one, so the usual limits apply to them too.
DResult<std::vector<std::uint8_t>> BinaryValueDeserializer::read_json_object_body() {
  ByteSpan& in = *in_;
  // A JSON object has no length prefix, so the parser is given all the remaining input and its
  // final position tells where the object ended.
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  json::Reader reader(text);
  json::Value value;
  // A parse failure returns before the input span is advanced.
  if (auto read = reader.read(value); !read) {
    return std::unexpected(DeserializeError(DeserializeError::Custom{read.error().to_string()}));
  }
  // Valid JSON of another kind, such as an array, is refused here, with the parser's position
  // added to the message.
  if (!value.is_object()) {
    return std::unexpected(DeserializeError(
        DeserializeError::Custom{json::Error::invalid_type(unexpected_of(value), "a map")
                                     .at(reader.position())
                                     .to_string()}));
  }
  in = in.subspan(offset_of(text, reader.position()));
  OwnedValue owned = OwnedValue::from_json(std::move(value));
  const OwnedValue::Object& members = std::get<OwnedValue::Object>(owned.storage());
  std::vector<std::uint8_t> body;
  // Writes the element count but no type code, which is exactly where
  // BinaryObjectDeserializer::from_reader starts. The depth is that of the object's own contents,
  // so containers nested in the JSON meet the same limit as those in a binary object.
  BinaryObjectSerializer object(body, members.size(), depth_ + 1);
  for (const ObjectEntry& m : members) {
    if (auto w = object.serialize_entry(m.key, m.value); !w) return corrupted(std::move(w).error());
  }
  if (auto end = object.end(); !end) return corrupted(std::move(end).error());
  return body;
}

DResult<BinaryArrayDeserializer> BinaryArrayDeserializer::from_reader(ByteSpan& in,
                                                                      std::uint8_t version,
                                                                      int depth) {
  // depth counts the enclosing containers, so a top-level array arrives with 0, the 128th nested
  // container with 127, and a value of 128 is refused before its count is read.
  if (depth >= kMaxNesting) return corrupted(IoError::invalid_data(kNestingLimit));
  // The count is not compared with the input here; one that is too large fails at the first
  // element the input cannot supply.
  const std::uint64_t length = KV_TRY(read_vint(in));
  return BinaryArrayDeserializer(in, length, version, depth + 1);
}

DResult<BinaryObjectDeserializer> BinaryObjectDeserializer::from_reader(ByteSpan& in,
                                                                        std::uint8_t version,
                                                                        int depth) {
  // The inner length counts keys and values together. An odd one is accepted here and surfaces in
  // next_value.
  return BinaryObjectDeserializer(KV_TRY(BinaryArrayDeserializer::from_reader(in, version, depth)));
}

// Must alternate with next_value: calling it twice in a row would take a value record for a key.
// Both draw on the same inner counter.
DResult<std::optional<std::string>> BinaryObjectDeserializer::next_key() {
  if (inner_.read_ >= inner_.length_) return std::optional<std::string>();
  auto reader =
      KV_TRY(BinaryValueDeserializer::from_reader(*inner_.in_, inner_.version_, inner_.depth_));
  std::string key = KV_TRY(reader.deserialize_string());
  // Advanced only once the key has been decoded, as next_element does for values.
  ++inner_.read_;
  return std::optional<std::string>(std::move(key));
}

DeserializeError BinaryObjectDeserializer::odd_count_error() {
  return DeserializeError(IoError::invalid_data(kOddObject));
}

namespace {

// Takes every kind.
class OwnedValueVisitor final : public ValueVisitor<OwnedValue> {
 public:
  DResult<OwnedValue> visit_null() override { return OwnedValue::null(); }
  DResult<OwnedValue> visit_string(std::string v) override { return OwnedValue::str(std::move(v)); }
  DResult<OwnedValue> visit_u64(std::uint64_t v) override { return OwnedValue::u64(v); }
  DResult<OwnedValue> visit_i64(std::int64_t v) override { return OwnedValue::i64(v); }
  DResult<OwnedValue> visit_f64(double v) override { return OwnedValue::f64(v); }
  DResult<OwnedValue> visit_bool(bool v) override { return OwnedValue::boolean(v); }
  DResult<OwnedValue> visit_datetime(DateTime v) override { return OwnedValue::date(v); }
  DResult<OwnedValue> visit_facet(Facet v) override { return OwnedValue::facet(std::move(v)); }
  DResult<OwnedValue> visit_bytes(std::vector<std::uint8_t> v) override {
    return OwnedValue::bytes(std::move(v));
  }
  DResult<OwnedValue> visit_ip_address(Ipv6Addr v) override { return OwnedValue::ip_addr(v); }
  DResult<OwnedValue> visit_pre_tokenized_string(PreTokenizedString v) override {
    return OwnedValue::pre_tok_str(std::move(v));
  }
  // Each element comes back through ValueDeserialize with a new visitor, so arrays and objects
  // recurse; the nesting check in from_reader bounds that recursion.
  DResult<OwnedValue> visit_array(BinaryArrayDeserializer& array) override {
    OwnedValue::Array elements;
    // Each element takes at least one byte, so the input bounds what is worth reserving.
    elements.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(array.length(), array.remaining_input())));
    while (true) {
      auto element = KV_TRY(array.next_element<OwnedValue>());
      // An empty optional is the regular end of the array, while a decoding error has already left
      // the function through KV_TRY.
      if (!element) break;
      elements.push_back(std::move(*element));
    }
    return OwnedValue::array(std::move(elements));
  }
  // Entries in stored order; a repeated key gives repeated entries.
  DResult<OwnedValue> visit_object(BinaryObjectDeserializer& object) override {
    OwnedValue::Object entries;
    // The hint is the smaller of half the count and half the remaining bytes: 6 elements with 100
    // bytes left reserve 3 entries, while a huge count with 10 bytes left reserves 5.
    entries.reserve(static_cast<std::size_t>(object.num_entries_hint()));
    while (true) {
      auto key = KV_TRY(object.next_key());
      if (!key) break;
      OwnedValue value = KV_TRY(object.next_value<OwnedValue>());
      entries.push_back(ObjectEntry{std::move(*key), std::move(value)});
    }
    return OwnedValue::object(std::move(entries));
  }
};

}  // namespace

DResult<OwnedValue> ValueDeserialize<OwnedValue>::deserialize(BinaryValueDeserializer& reader) {
  OwnedValueVisitor visitor;
  return reader.deserialize_any(visitor);
}

base::Result<CompactDoc, DeserializeError> read_stored_document(ByteSpan& bytes,
                                                                std::uint8_t doc_store_version) {
  // A failure anywhere below discards the partly built document, but the span stays wherever
  // reading stopped.
  const std::uint64_t count = KV_TRY(read_vint(bytes));
  CompactDoc doc;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint32_t field = KV_TRY(read_fixed<std::uint32_t>(bytes));
    // Ids take 32 bits in the record but may use only 16, so 65536 is refused before its value is
    // read.
    if (field > std::numeric_limits<std::uint16_t>::max()) {
      return corrupted(
          IoError::invalid_data("stored field id " + std::to_string(field) + " is above 65535"));
    }
    // The depth is left at its default of 0, matching the fresh serializer used for each value in
    // write_stored_document.
    auto reader = KV_TRY(BinaryValueDeserializer::from_reader(bytes, doc_store_version));
    OwnedValue value = KV_TRY(ValueDeserialize<OwnedValue>::deserialize(reader));
    // A value the document will not take is reported as corruption, keeping the message of the
    // original error.
    if (auto added = doc.add_field(field, value); !added) {
      return corrupted(IoError::invalid_data(added.error().to_string()));
    }
  }
  return doc;
}

}  // namespace wendrix::schema::document
