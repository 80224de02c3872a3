#pragma once
// The stored form of documents and values in the document store.
//
// Document: VInt count, then per stored field value: field id (u32 little-endian) and a value
// record. No length, no terminator; bytes after the last value are not read.
// Value record: a type code byte, then its payload:
//   0 String     VInt byte length + UTF-8        7 extended: one more code byte; 0 = PreTokStr,
//   1 U64        8 bytes LE                         a String payload holding its JSON form
//   2 I64        8 bytes LE                      8 JSONObject  one JSON object as text (read only)
//   3 Facet      String payload, encoded path    9 Bool        1 byte, 0 or 1
//   4 Bytes      VInt length + bytes            10 IpAddr      16 octets, last octet first
//   5 DateTime   8 bytes LE nanoseconds         11 Null        nothing
//                (version-1 stores: micros)     12 Array       VInt n, then n records
//   6 F64        8 bytes LE, order-mapped bits  13 Object      VInt 2n, then n (key record of
//                                                              code 0, value record) pairs
// Containers nest at most 128 deep, in reading and in writing: deeper ones fail with
// CorruptedValue (invalid data) "nesting limit of 128 exceeded". Counts and lengths from the
// input never reserve more than the remaining input could fill.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "wendrix/error.h"
#include "wendrix/schema/document/compact_doc.h"
#include "wendrix/schema/document/owned_value.h"
#include "wendrix/schema/schema.h"
#include "wendrix/schema/term.h"
#include "wendrix_common/io_error.h"

namespace wendrix::schema::document {

using wendrix_common::IoError;
using wendrix_common::IoResult;

namespace type_codes {
inline constexpr std::uint8_t kText = 0;
inline constexpr std::uint8_t kU64 = 1;
inline constexpr std::uint8_t kI64 = 2;
inline constexpr std::uint8_t kHierarchicalFacet = 3;
inline constexpr std::uint8_t kBytes = 4;
inline constexpr std::uint8_t kDate = 5;
inline constexpr std::uint8_t kF64 = 6;
inline constexpr std::uint8_t kExtFlag = 7;
inline constexpr std::uint8_t kJsonObject = 8;
inline constexpr std::uint8_t kBool = 9;
inline constexpr std::uint8_t kIpAddr = 10;
inline constexpr std::uint8_t kNull = 11;
inline constexpr std::uint8_t kArray = 12;
inline constexpr std::uint8_t kObject = 13;
inline constexpr std::uint8_t kTokExt = 0;  // the extended code of PreTokStr
}  // namespace type_codes

inline constexpr const char* kNestingLimit = "nesting limit of 128 exceeded";

// Appends the record of the document's stored field values.
IoResult<void> write_stored_document(const CompactDoc& doc, const Schema& schema,
                                     std::vector<std::uint8_t>& out);
// Decodes one document record from the front of `bytes` (advancing it); the first error ends
// the document.
base::Result<CompactDoc, DeserializeError> read_stored_document(
    std::span<const std::uint8_t>& bytes, std::uint8_t doc_store_version);

class BinaryArraySerializer;
class BinaryObjectSerializer;

// Writes value records to a growable buffer.
class BinaryValueSerializer {
 public:
  explicit BinaryValueSerializer(std::vector<std::uint8_t>& sink, int depth = 0)
      : sink_(sink), depth_(depth) {}

  // One value record of a value view (an OwnedValue or a CompactDocValue).
  template <class V>
  IoResult<void> serialize_value(const V& value);
  void serialize_with_type_code(std::uint8_t code, std::span<const std::uint8_t> bytes);
  IoResult<void> serialize_pre_tokenized(const PreTokenizedString& value);
  void write_u8(std::uint8_t b) { sink_.push_back(b); }
  void write_u64_le(std::uint64_t v);

  BinaryArraySerializer serialize_array(std::size_t count);
  BinaryObjectSerializer serialize_object(std::size_t count);

 private:
  friend class BinaryArraySerializer;
  friend class BinaryObjectSerializer;
  IoResult<void> serialize_leaf(const ReferenceValueLeaf& leaf);
  std::vector<std::uint8_t>& sink_;
  int depth_;
};

IoError count_error(std::size_t expected, std::size_t got);

class BinaryArraySerializer {
 public:
  BinaryArraySerializer(std::vector<std::uint8_t>& sink, std::size_t count, int depth);
  template <class V>
  IoResult<void> serialize_element(const V& value) {
    ++written_;
    return BinaryValueSerializer(sink_, depth_).serialize_value(value);
  }
  // A key that is not UTF-8 is refused: it could not be read back.
  IoResult<void> serialize_key(std::string_view key);
  IoResult<void> end() const;

 private:
  std::vector<std::uint8_t>& sink_;
  std::size_t expected_;
  std::size_t written_ = 0;
  int depth_;
};

class BinaryObjectSerializer {
 public:
  BinaryObjectSerializer(std::vector<std::uint8_t>& sink, std::size_t count, int depth)
      : inner_(sink, 2 * count, depth), expected_(count) {}
  template <class V>
  IoResult<void> serialize_entry(std::string_view key, const V& value) {
    ++written_;
    KV_TRY(inner_.serialize_key(key));
    return inner_.serialize_element(value);
  }
  IoResult<void> end() const;

 private:
  BinaryArraySerializer inner_;
  std::size_t expected_;
  std::size_t written_ = 0;
};

namespace detail {
// Gathers a range's items so that their number is known before they are written: pointers to
// items the range hands out by reference (no deep copies), the items themselves otherwise.
template <class Range>
auto gather(Range& range) {
  using Item = decltype(*range.begin());
  if constexpr (std::is_reference_v<Item>) {
    std::vector<const std::remove_reference_t<Item>*> out;
    for (auto&& item : range) out.push_back(&item);
    return out;
  } else {
    std::vector<std::remove_cvref_t<Item>> out;
    for (auto&& item : range) out.push_back(item);
    return out;
  }
}
template <class T>
const T& deref(const T* p) {
  return *p;
}
template <class T>
const T& deref(const T& v) {
  return v;
}
}  // namespace detail

template <class V>
IoResult<void> BinaryValueSerializer::serialize_value(const V& value) {
  auto view = as_value(value);
  if (const ReferenceValueLeaf* leaf = view.as_leaf()) return serialize_leaf(*leaf);
  // The container's own level is depth_ + 1.
  if (depth_ >= kMaxNesting) return std::unexpected(IoError::invalid_data(kNestingLimit));
  if (auto* elements = view.as_array()) {
    const auto gathered = detail::gather(*elements);
    write_u8(type_codes::kArray);
    BinaryArraySerializer array(sink_, gathered.size(), depth_ + 1);
    for (const auto& element : gathered) KV_TRY(array.serialize_element(detail::deref(element)));
    return array.end();
  }
  const auto gathered = detail::gather(*view.as_object());
  write_u8(type_codes::kObject);
  BinaryObjectSerializer object(sink_, gathered.size(), depth_ + 1);
  for (const auto& entry : gathered) {
    const auto& [key, element] = detail::deref(entry);
    KV_TRY(object.serialize_entry(key, element));
  }
  return object.end();
}

template <class T>
using DeResult = base::Result<T, DeserializeError>;

class BinaryValueDeserializer;
class BinaryArrayDeserializer;
class BinaryObjectDeserializer;

// Builds a T from a positioned value reader; OwnedValue implements it.
template <class T>
struct ValueDeserialize;

// Receives one value by its kind. A kind the visitor does not take answers UnsupportedType.
template <class T>
class ValueVisitor {
 public:
  virtual ~ValueVisitor() = default;
  virtual DeResult<T> visit_null() { return unsupported(ValueType::kNull); }
  virtual DeResult<T> visit_string(std::string) { return unsupported(ValueType::kString); }
  virtual DeResult<T> visit_u64(std::uint64_t) { return unsupported(ValueType::kU64); }
  virtual DeResult<T> visit_i64(std::int64_t) { return unsupported(ValueType::kI64); }
  virtual DeResult<T> visit_f64(double) { return unsupported(ValueType::kF64); }
  virtual DeResult<T> visit_bool(bool) { return unsupported(ValueType::kBool); }
  virtual DeResult<T> visit_datetime(DateTime) { return unsupported(ValueType::kDateTime); }
  virtual DeResult<T> visit_facet(Facet) { return unsupported(ValueType::kFacet); }
  virtual DeResult<T> visit_bytes(std::vector<std::uint8_t>) {
    return unsupported(ValueType::kBytes);
  }
  virtual DeResult<T> visit_ip_address(Ipv6Addr) { return unsupported(ValueType::kIpAddr); }
  virtual DeResult<T> visit_pre_tokenized_string(PreTokenizedString) {
    return unsupported(ValueType::kPreTokStr);
  }
  virtual DeResult<T> visit_array(BinaryArrayDeserializer&) {
    return unsupported(ValueType::kArray);
  }
  virtual DeResult<T> visit_object(BinaryObjectDeserializer&) {
    return unsupported(ValueType::kObject);
  }

 protected:
  static std::unexpected<DeserializeError> unsupported(ValueType type) {
    return std::unexpected(DeserializeError(DeserializeError::UnsupportedType{type}));
  }
};

// A value record being read: the type code (and extended code) has been taken. `depth` counts
// the containers around the value.
class BinaryValueDeserializer {
 public:
  static DeResult<BinaryValueDeserializer> from_reader(std::span<const std::uint8_t>& in,
                                                       std::uint8_t doc_store_version,
                                                       int depth = 0);

  ValueType value_type() const { return type_; }
  // The text of a String value; TypeMismatch for any other kind, reading nothing.
  DeResult<std::string> deserialize_string();
  // Reads the payload of the value's kind and hands it to the visitor.
  template <class T>
  DeResult<T> deserialize_any(ValueVisitor<T>& visitor);

 private:
  BinaryValueDeserializer(std::span<const std::uint8_t>& in, ValueType type, std::uint8_t version,
                          int depth)
      : in_(&in), type_(type), version_(version), depth_(depth) {}
  DeResult<std::uint64_t> read_u64();
  DeResult<bool> read_bool();
  DeResult<std::string> read_text();
  DeResult<std::vector<std::uint8_t>> read_bytes();
  DeResult<Ipv6Addr> read_ip_address();
  DeResult<PreTokenizedString> read_pre_tokenized();
  // Code 8: the JSON object's members rewritten as the body of an object record.
  DeResult<std::vector<std::uint8_t>> read_json_object_body();

  std::span<const std::uint8_t>* in_;
  ValueType type_;
  std::uint8_t version_;
  int depth_;
};

class BinaryArrayDeserializer {
 public:
  // Reads the element count. A container beyond the nesting limit fails here.
  static DeResult<BinaryArrayDeserializer> from_reader(std::span<const std::uint8_t>& in,
                                                       std::uint8_t doc_store_version, int depth);
  // None once every announced element has been read.
  template <class T>
  DeResult<std::optional<T>> next_element() {
    if (read_ >= length_) return std::optional<T>();
    auto reader = KV_TRY(BinaryValueDeserializer::from_reader(*in_, version_, depth_));
    T value = KV_TRY(ValueDeserialize<T>::deserialize(reader));
    ++read_;
    return std::optional<T>(std::move(value));
  }
  std::uint64_t length() const { return length_; }
  std::uint64_t num_read() const { return read_; }
  std::size_t remaining_input() const { return in_->size(); }

 private:
  friend class BinaryObjectDeserializer;
  BinaryArrayDeserializer(std::span<const std::uint8_t>& in, std::uint64_t length,
                          std::uint8_t version, int depth)
      : in_(&in), length_(length), version_(version), depth_(depth) {}
  std::span<const std::uint8_t>* in_;
  std::uint64_t length_;
  std::uint64_t read_ = 0;
  std::uint8_t version_;
  int depth_;
};

// An object record: an array reader over twice the entries, a key and a value each one element.
class BinaryObjectDeserializer {
 public:
  static DeResult<BinaryObjectDeserializer> from_reader(std::span<const std::uint8_t>& in,
                                                        std::uint8_t doc_store_version, int depth);
  // The next key (TypeMismatch when its record is not a String), or none at the end.
  DeResult<std::optional<std::string>> next_key();
  // The value after a key; an object that ends after a key is corrupt.
  template <class T>
  DeResult<T> next_value() {
    auto value = KV_TRY(inner_.next_element<T>());
    if (!value) return std::unexpected(odd_count_error());
    return std::move(*value);
  }
  std::uint64_t num_entries_hint() const {
    return std::min<std::uint64_t>(inner_.length_ / 2, inner_.remaining_input() / 2);
  }

 private:
  explicit BinaryObjectDeserializer(BinaryArrayDeserializer inner) : inner_(inner) {}
  static DeserializeError odd_count_error();
  BinaryArrayDeserializer inner_;
};

template <>
struct ValueDeserialize<OwnedValue> {
  static DeResult<OwnedValue> deserialize(BinaryValueDeserializer& reader);
};

template <class T>
DeResult<T> BinaryValueDeserializer::deserialize_any(ValueVisitor<T>& visitor) {
  switch (type_) {
    case ValueType::kNull:
      return visitor.visit_null();
    case ValueType::kString:
      return visitor.visit_string(KV_TRY(read_text()));
    case ValueType::kU64:
      return visitor.visit_u64(KV_TRY(read_u64()));
    case ValueType::kI64:
      return visitor.visit_i64(static_cast<std::int64_t>(KV_TRY(read_u64())));
    case ValueType::kF64:
      return visitor.visit_f64(u64_to_f64(KV_TRY(read_u64())));
    case ValueType::kDateTime: {
      std::uint64_t stamp = KV_TRY(read_u64());
      // Version-1 stores count microseconds; the product wraps like the stored arithmetic.
      if (version_ == 1) stamp *= 1000u;
      return visitor.visit_datetime(
          DateTime::from_timestamp_nanos(static_cast<std::int64_t>(stamp)));
    }
    case ValueType::kFacet:
      return visitor.visit_facet(Facet::from_encoded(KV_TRY(read_text())));
    case ValueType::kBytes:
      return visitor.visit_bytes(KV_TRY(read_bytes()));
    case ValueType::kIpAddr:
      return visitor.visit_ip_address(KV_TRY(read_ip_address()));
    case ValueType::kBool:
      return visitor.visit_bool(KV_TRY(read_bool()));
    case ValueType::kPreTokStr:
      return visitor.visit_pre_tokenized_string(KV_TRY(read_pre_tokenized()));
    case ValueType::kArray: {
      auto array = KV_TRY(BinaryArrayDeserializer::from_reader(*in_, version_, depth_));
      return visitor.visit_array(array);
    }
    case ValueType::kObject: {
      auto object = KV_TRY(BinaryObjectDeserializer::from_reader(*in_, version_, depth_));
      return visitor.visit_object(object);
    }
    case ValueType::kJSONObject: {
      const std::vector<std::uint8_t> body = KV_TRY(read_json_object_body());
      std::span<const std::uint8_t> body_in(body);
      auto object = KV_TRY(BinaryObjectDeserializer::from_reader(body_in, version_, depth_));
      return visitor.visit_object(object);
    }
  }
  return std::unexpected(DeserializeError(DeserializeError::UnsupportedType{type_}));
}

}  // namespace wendrix::schema::document
