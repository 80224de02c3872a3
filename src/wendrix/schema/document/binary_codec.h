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

#include <cstddef>
#include <cstdint>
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
  void serialize_key(std::string_view key);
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
    inner_.serialize_key(key);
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

// A value record being read: the type code has been taken.
class BinaryValueDeserializer {
 public:
  static base::Result<BinaryValueDeserializer, DeserializeError> from_reader(
      std::span<const std::uint8_t>& in, std::uint8_t doc_store_version, int depth = 0);

  ValueType value_type() const { return type_; }
  // The text of a String value; TypeMismatch for any other kind, reading nothing.
  base::Result<std::string, DeserializeError> deserialize_string();
  // Reads the payload into an owned value.
  base::Result<OwnedValue, DeserializeError> deserialize_owned();

 private:
  BinaryValueDeserializer(std::span<const std::uint8_t>& in, ValueType type, std::uint8_t version,
                          int depth)
      : in_(&in), type_(type), version_(version), depth_(depth) {}
  std::span<const std::uint8_t>* in_;
  ValueType type_;
  std::uint8_t version_;
  int depth_;
};

class BinaryArrayDeserializer {
 public:
  static base::Result<BinaryArrayDeserializer, DeserializeError> from_reader(
      std::span<const std::uint8_t>& in, std::uint8_t doc_store_version, int depth);
  // None once every announced element has been read.
  base::Result<std::optional<OwnedValue>, DeserializeError> next_element();
  std::uint64_t length() const { return length_; }
  std::uint64_t num_read() const { return read_; }
  std::span<const std::uint8_t>& input() { return *in_; }
  std::uint8_t version() const { return version_; }
  int depth() const { return depth_; }
  void count_one() { ++read_; }

 private:
  BinaryArrayDeserializer(std::span<const std::uint8_t>& in, std::uint64_t length,
                          std::uint8_t version, int depth)
      : in_(&in), length_(length), version_(version), depth_(depth) {}
  std::span<const std::uint8_t>* in_;
  std::uint64_t length_;
  std::uint64_t read_ = 0;
  std::uint8_t version_;
  int depth_;
};

class BinaryObjectDeserializer {
 public:
  static base::Result<BinaryObjectDeserializer, DeserializeError> from_reader(
      std::span<const std::uint8_t>& in, std::uint8_t doc_store_version, int depth);
  // All entries, in stored order; repeated keys give repeated entries.
  base::Result<OwnedValue::Object, DeserializeError> visit_object();

 private:
  explicit BinaryObjectDeserializer(BinaryArrayDeserializer inner) : inner_(inner) {}
  BinaryArrayDeserializer inner_;
};

}  // namespace wendrix::schema::document
