#pragma once
// CompactDoc: a whole document in two flat buffers, a byte arena holding every value and the
// list of root entries (field, address). Values are only appended; offsets stay valid.
//
// Arena bytes per node kind (the kind is the leaf kind 0..10, then 11 object, 12 array):
//   0 Null, 9 Bool      nothing; the address's data is 0, or the bool
//   1 Str, 6 Facet      VInt byte length, then the UTF-8 bytes (a facet's encoded path)
//   7 Bytes             VInt length, then the bytes
//   2 U64, 3 I64, 5 Date, 4 F64   8 bytes little-endian (F64: the IEEE 754 bits)
//   8 IpAddr            16 bytes: the octets in reverse order
//   10 PreTokStr        VInt length of its JSON form, then that JSON text
//   11 Object           VInt byte length of a list of (key address, value address) pairs
//   12 Array            VInt byte length of a list of element addresses
// A serialised address is the kind byte, then data as a VInt (an arena offset, or the inline
// value of kinds 0 and 9). Containers are written after all their descendants.
// Limits: field ids 0..65535; the arena stays below 4 GiB; containers nest at most 128 deep.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "wendrix/error.h"
#include "wendrix/schema/document/owned_value.h"
#include "wendrix/schema/document/value.h"
#include "wendrix_common/serialize.h"

namespace wendrix::schema::document {

inline constexpr std::uint8_t kNodeObject = 11;
inline constexpr std::uint8_t kNodeArray = 12;
inline constexpr int kMaxNesting = 128;

struct ValueAddr {
  std::uint8_t kind = 0;
  std::uint32_t data = 0;
  friend bool operator==(const ValueAddr&, const ValueAddr&) = default;
};

struct FieldValueRef {
  std::uint16_t field = 0;
  ValueAddr addr;
};

class CompactDoc;
class CompactDocValue;

// The elements of an array's list; ends at the end of the list or, silently, at the first
// address that cannot be read.
class CompactDocArrayIter {
 public:
  class iterator;
  CompactDocArrayIter(const CompactDoc* doc, std::span<const std::uint8_t> list)
      : doc_(doc), list_(list) {}
  iterator begin() const;
  std::default_sentinel_t end() const { return {}; }

 private:
  const CompactDoc* doc_;
  std::span<const std::uint8_t> list_;
};

// The (key, value) pairs of an object's list; ends like the array iterator.
class CompactDocObjectIter {
 public:
  class iterator;
  CompactDocObjectIter(const CompactDoc* doc, std::span<const std::uint8_t> list)
      : doc_(doc), list_(list) {}
  iterator begin() const;
  std::default_sentinel_t end() const { return {}; }

 private:
  const CompactDoc* doc_;
  std::span<const std::uint8_t> list_;
};

using CompactReferenceValue = ReferenceValue<CompactDocArrayIter, CompactDocObjectIter>;

// A value of a borrowed document.
class CompactDocValue {
 public:
  CompactDocValue(const CompactDoc* doc, ValueAddr addr) : doc_(doc), addr_(addr) {}
  ValueAddr addr() const { return addr_; }
  CompactReferenceValue as_value() const;
  // A deep copy into the owned form.
  OwnedValue to_owned() const;

 private:
  const CompactDoc* doc_;
  ValueAddr addr_;
};

inline CompactReferenceValue as_value(const CompactDocValue& value) { return value.as_value(); }

class CompactDocArrayIter::iterator {
 public:
  using value_type = CompactDocValue;
  using difference_type = std::ptrdiff_t;
  iterator(const CompactDoc* doc, std::span<const std::uint8_t> rest) : doc_(doc), rest_(rest) {
    advance();
  }
  CompactDocValue operator*() const { return CompactDocValue(doc_, current_); }
  iterator& operator++() {
    advance();
    return *this;
  }
  void operator++(int) { advance(); }
  bool operator==(std::default_sentinel_t) const { return is_done_; }

 private:
  void advance();
  const CompactDoc* doc_;
  std::span<const std::uint8_t> rest_;
  ValueAddr current_;
  bool is_done_ = false;
};

class CompactDocObjectIter::iterator {
 public:
  using value_type = std::pair<std::string_view, CompactDocValue>;
  using difference_type = std::ptrdiff_t;
  iterator(const CompactDoc* doc, std::span<const std::uint8_t> rest) : doc_(doc), rest_(rest) {
    advance();
  }
  value_type operator*() const { return {key_, CompactDocValue(doc_, current_)}; }
  iterator& operator++() {
    advance();
    return *this;
  }
  void operator++(int) { advance(); }
  bool operator==(std::default_sentinel_t) const { return is_done_; }

 private:
  void advance();
  const CompactDoc* doc_;
  std::span<const std::uint8_t> rest_;
  std::string_view key_;
  ValueAddr current_;
  bool is_done_ = false;
};

inline CompactDocArrayIter::iterator CompactDocArrayIter::begin() const {
  return iterator(doc_, list_);
}
inline CompactDocObjectIter::iterator CompactDocObjectIter::begin() const {
  return iterator(doc_, list_);
}

// The root entries as (field id, value) pairs in order, read straight from the document.
class CompactDocFields {
 public:
  class iterator {
   public:
    using value_type = std::pair<std::uint32_t, CompactDocValue>;
    using difference_type = std::ptrdiff_t;
    iterator(const CompactDoc* doc, const FieldValueRef* ref) : doc_(doc), ref_(ref) {}
    value_type operator*() const { return {ref_->field, CompactDocValue(doc_, ref_->addr)}; }
    iterator& operator++() {
      ++ref_;
      return *this;
    }
    bool operator==(const iterator& other) const { return ref_ == other.ref_; }

   private:
    const CompactDoc* doc_;
    const FieldValueRef* ref_;
  };
  CompactDocFields(const CompactDoc* doc, std::span<const FieldValueRef> refs)
      : doc_(doc), refs_(refs) {}
  iterator begin() const { return iterator(doc_, refs_.data()); }
  iterator end() const { return iterator(doc_, refs_.data() + refs_.size()); }

 private:
  const CompactDoc* doc_;
  std::span<const FieldValueRef> refs_;
};

class CompactDoc {
 public:
  // Room for 1024 arena bytes and 4 root entries.
  CompactDoc();
  // Room for what the caller knows it will add: a document sized ahead grows no further.
  CompactDoc(std::size_t arena_bytes, std::size_t root_entries);

  // Appends the tree (or leaf) and a root entry for it. A field id above 65535 fails with
  // InvalidArgument "support only up to u16::MAX field ids"; a tree nested deeper than 128, an
  // arena that would reach 4 GiB, or a pre-tokenized text that is not UTF-8 fail with
  // InvalidArgument too, and leave the document as it was.
  Result<void> add_field(std::uint32_t field, const OwnedValue& value);
  Result<void> add_field_leaf(std::uint32_t field, ReferenceValueLeaf leaf);
  // add_field_leaf of a text, bytes or u64 leaf, the same bytes and errors, without building
  // and dispatching on a leaf: a row's fields are added this way many times a statement.
  Result<void> add_field_text(std::uint32_t field, std::string_view text);
  Result<void> add_field_bytes(std::uint32_t field, std::span<const std::uint8_t> bytes);
  Result<void> add_field_u64(std::uint32_t field, std::uint64_t value);

  Result<ValueAddr> add_value(const OwnedValue& value);
  Result<ValueAddr> add_value_leaf(ReferenceValueLeaf leaf);

  // Root entries in order, field ids widened.
  std::vector<std::pair<std::uint32_t, CompactDocValue>> iter_fields() const;
  // The same pairs without a list of them: a document is walked several times while indexed.
  CompactDocFields fields() const { return CompactDocFields(this, field_refs_); }
  std::size_t num_field_values() const { return field_refs_.size(); }
  // The value of the first root entry of the field.
  std::optional<CompactDocValue> first_value(std::uint32_t field) const;

  const std::vector<std::uint8_t>& arena() const { return arena_; }
  const std::vector<FieldValueRef>& field_refs() const { return field_refs_; }

  // Appends the bytes' 32-bit length as a VInt, then the bytes; gives the prefix's offset.
  static std::uint32_t write_bytes_into(std::vector<std::uint8_t>& arena,
                                        std::span<const std::uint8_t> bytes);
  static void write_into(std::vector<std::uint8_t>& out, ValueAddr addr);

 private:
  Result<ValueAddr> add_value_at(const OwnedValue& value, int depth);
  Result<void> add_root(std::uint32_t field, std::size_t arena_before, Result<ValueAddr> addr);
  // The checks of add_field_leaf, shared by the direct adds: the field id, before anything is
  // written; the arena's size, after the leaf is (which is then taken back).
  static Result<void> check_field(std::uint32_t field);
  Result<void> push_root(std::uint32_t field, LeafKind kind, std::size_t before,
                         std::uint32_t data);
  // A text or bytes leaf of a checked field id.
  Result<void> add_field_bytes_as(std::uint32_t field, LeafKind kind,
                                  std::span<const std::uint8_t> bytes);

  std::vector<std::uint8_t> arena_;
  std::vector<FieldValueRef> field_refs_;
};

}  // namespace wendrix::schema::document

template <>
struct wendrix_common::BinarySerializable<wendrix::schema::document::ValueAddr> {
  // Fails on an exhausted input ("failed to fill whole buffer"), a kind above 12 ("Invalid
  // value type id: {}") or a VInt running off the end.
  static IoResult<void> serialize(const wendrix::schema::document::ValueAddr& addr, Write& w);
  static IoResult<wendrix::schema::document::ValueAddr> deserialize(Bytes& in);
  static std::size_t num_bytes(const wendrix::schema::document::ValueAddr& addr) {
    return 1 + vint_len(addr.data);
  }
};
