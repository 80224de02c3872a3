/*
 * Keeps a document as one growing byte arena plus a list of roots, each a field id with a small
 * address. An address is a kind code and 32 bits of data, either the value itself (null, bool) or
 * an arena offset. Adding a tree writes the children first and then a list of their addresses,
 * while reading follows addresses back and hands out views into the arena. Failed adds cut the
 * arena back to its earlier length, so offsets already given out stay valid. Input faults come
 * back as errors, but a malformed arena met while resolving a value stops the thread.
 */
#include "wendrix/schema/document/compact_doc.h"

#include <cstring>
#include <limits>

#include "base/text.h"
#include "base/thread.h"

namespace wendrix::schema::document {

namespace {

using wendrix_common::BinarySerializable;
using wendrix_common::IoError;
using ByteSpan = std::span<const std::uint8_t>;

constexpr const char* kFieldIdLimit = "support only up to u16::MAX field ids";

void push_le64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  // One append, not eight: the compiler folds the bytes into a single store.
  std::uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
  out.insert(out.end(), le, le + 8);
}

void push_vint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  wendrix_common::VInt{v}.serialize_into_vec(out);
}

// Reads of a well-formed arena; anything else is a broken invariant of this file.
std::uint64_t read_le64(const std::vector<std::uint8_t>& arena, std::uint32_t offset) {
  // Widened before adding, because a 32-bit sum would wrap for an offset near the top and let the
  // check pass.
  if (static_cast<std::size_t>(offset) + 8 > arena.size())
    base::stop_thread(IoError::kFailedToFill);
  std::uint64_t v = 0;
  // Goes from the last byte to the first, since the lowest byte was written first.
  for (int i = 7; i >= 0; --i) v = v << 8 | arena[offset + i];
  return v;
}

// Returns the bytes behind a length prefix without copying. The offset must be one that
// write_bytes_into returned, and the span is good only until the arena next grows.
ByteSpan read_prefixed(const std::vector<std::uint8_t>& arena, std::uint32_t offset) {
  if (offset > arena.size()) base::stop_thread(IoError::kFailedToFill);
  ByteSpan in(arena.data() + offset, arena.size() - offset);
  // Decoding moves the span past the prefix, so the length is then compared with what is left and
  // not with the whole arena.
  auto length = wendrix_common::VInt::deserialize(in);
  if (!length) base::stop_thread("Corrupted data. Invalid VInt 32");
  if (length->value > in.size()) base::stop_thread(IoError::kFailedToFill);
  return in.subspan(0, length->value);
}

std::string_view as_text(ByteSpan bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

// These are reserved capacities and not limits: 1024 arena bytes and four values fit before either
// vector has to grow.
CompactDoc::CompactDoc() : CompactDoc(1024, 4) {}

CompactDoc::CompactDoc(std::size_t arena_bytes, std::size_t root_entries) {
  arena_.reserve(arena_bytes);
  field_refs_.reserve(root_entries);
}

// Returns the offset of the length prefix, not of the content. With ten bytes in the arena, "abc"
// is appended as 83 61 62 63 and the result is 10. The length is cut to 32 bits, so callers check
// it first. The bytes must not lie in the arena itself, as writing the prefix may move its
// storage.
std::uint32_t CompactDoc::write_bytes_into(std::vector<std::uint8_t>& arena, ByteSpan bytes) {
  const std::uint32_t offset = static_cast<std::uint32_t>(arena.size());
  push_vint(arena, static_cast<std::uint32_t>(bytes.size()));
  arena.insert(arena.end(), bytes.begin(), bytes.end());
  return offset;
}

// The kind takes one byte and the data one to five. Kind 2 with data 200 becomes 02 48 81: 0x48 is
// the low seven bits, and 0x81 is the remaining 1 with the last-byte bit set.
void CompactDoc::write_into(std::vector<std::uint8_t>& out, ValueAddr addr) {
  out.push_back(addr.kind);
  push_vint(out, addr.data);
}

// Appends the payload and returns its address. The kind is the position of the alternative in the
// leaf variant, so that order, LeafKind and the numbers in CompactDocValue::as_value must stay in
// step. Error paths leave the arena at its old length.
Result<ValueAddr> CompactDoc::add_value_leaf(ReferenceValueLeaf leaf) {
  const std::uint8_t kind = static_cast<std::uint8_t>(leaf.index());
  const std::uint32_t offset = static_cast<std::uint32_t>(arena_.size());
  // Holds for payloads appended directly. Null and bool replace it with the value itself and take
  // no arena space.
  std::uint32_t data = offset;
  auto bytes_of = [](std::string_view s) {
    return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  // The lambda cannot return an error from the enclosing method, so it leaves a flag that is
  // checked after the switch.
  bool is_too_long = false;
  auto prefixed = [&](ByteSpan bytes) {
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
      is_too_long = true;
      return;
    }
    data = write_bytes_into(arena_, bytes);
  };
  switch (static_cast<LeafKind>(kind)) {
    case LeafKind::kNull:
      data = 0;
      break;
    case LeafKind::kBool:
      data = std::get<bool>(leaf) ? 1 : 0;
      break;
    case LeafKind::kU64:
      push_le64(arena_, std::get<std::uint64_t>(leaf));
      break;
    case LeafKind::kI64:
      push_le64(arena_, static_cast<std::uint64_t>(std::get<std::int64_t>(leaf)));
      break;
    case LeafKind::kF64: {
      std::uint64_t bits;
      const double d = std::get<double>(leaf);
      std::memcpy(&bits, &d, 8);
      push_le64(arena_, bits);
      break;
    }
    case LeafKind::kDate:
      push_le64(arena_,
                static_cast<std::uint64_t>(std::get<DateTime>(leaf).into_timestamp_nanos()));
      break;
    case LeafKind::kIpAddr: {
      const Ipv6Addr& addr = std::get<Ipv6Addr>(leaf);
      // Stored last byte first; as_value turns it round again.
      arena_.insert(arena_.end(), addr.rbegin(), addr.rend());
      break;
    }
    case LeafKind::kStr:
    case LeafKind::kFacet: {
      const std::string_view text =
          kind == 1 ? std::get<std::string_view>(leaf) : std::get<FacetLeaf>(leaf).encoded;
      // Texts are read back as UTF-8; anything else would make the stored document unreadable.
      if (!base::is_valid_utf8(text)) {
        return std::unexpected(WendrixError::invalid_argument(wendrix_common::kInvalidUtf8));
      }
      prefixed(bytes_of(text));
      break;
    }
    case LeafKind::kBytes:
      prefixed(std::get<BytesLeaf>(leaf).bytes);
      break;
    case LeafKind::kPreTokStr: {
      auto text = tokenizer::pre_tokenized_to_json(std::get<PreTokenizedString>(leaf));
      if (!text) return std::unexpected(WendrixError::invalid_argument(text.error().message));
      prefixed(bytes_of(*text));
      data = offset;
      break;
    }
  }
  // The size is checked after the append, when the real growth is known. Cutting back to the old
  // length removes the payload, which no address refers to yet.
  if (is_too_long || arena_.size() > std::numeric_limits<std::uint32_t>::max()) {
    arena_.resize(offset);
    return std::unexpected(WendrixError::invalid_argument("document arena exceeds 4 GiB"));
  }
  return ValueAddr{kind, data};
}

// Children may already be in the arena when a later sibling fails, and the recursive method does
// not remove them. The cut here drops the whole partial tree.
Result<ValueAddr> CompactDoc::add_value(const OwnedValue& value) {
  const std::size_t before = arena_.size();
  auto addr = add_value_at(value, 0);
  if (!addr) arena_.resize(before);
  return addr;
}

// Children go into the arena before their parent, because the parent's list needs their offsets.
// For [null, true] the list is 00 80 09 81, and the arena receives 84 00 80 09 81, with the length
// first.
Result<ValueAddr> CompactDoc::add_value_at(const OwnedValue& value, int depth) {
  OwnedReferenceValue view = as_value(value);
  // Leaves return before the depth check, so a leaf inside 128 containers is accepted while a
  // further container there is refused.
  if (ReferenceValueLeaf* leaf = view.as_leaf()) return add_value_leaf(std::move(*leaf));
  if (depth >= kMaxNesting) {
    return std::unexpected(WendrixError::invalid_argument("nesting limit of 128 exceeded"));
  }
  std::vector<std::uint8_t> list;
  std::uint8_t kind = kNodeArray;
  if (auto* elements = view.as_array()) {
    for (const OwnedValue& element : *elements) {
      const ValueAddr addr = KV_TRY(add_value_at(element, depth + 1));
      write_into(list, addr);
    }
  } else {
    kind = kNodeObject;
    // Keys and values alternate in the list, with keys stored as string leaves. The object
    // iterator depends on this order and on the key kind, which it does not check.
    for (const ObjectEntry& entry : *view.as_object()) {
      const ValueAddr key = KV_TRY(add_value_leaf(std::string_view(entry.key)));
      const ValueAddr addr = KV_TRY(add_value_at(entry.value, depth + 1));
      write_into(list, key);
      write_into(list, addr);
    }
  }
  // Five bytes is the longest prefix a 32-bit length can need. Nothing is undone here, since
  // add_value cuts the arena back.
  if (arena_.size() + list.size() + 5 > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(WendrixError::invalid_argument("document arena exceeds 4 GiB"));
  }
  return ValueAddr{kind, write_bytes_into(arena_, list)};
}

// Shared end of the adds that produce an address. The root is recorded only on success, so a
// failed add leaves the document as it was. The field must have passed check_field, as it is
// narrowed to 16 bits here.
Result<void> CompactDoc::add_root(std::uint32_t field, std::size_t arena_before,
                                  Result<ValueAddr> addr) {
  if (!addr) {
    arena_.resize(arena_before);
    return std::unexpected(std::move(addr).error());
  }
  field_refs_.push_back(FieldValueRef{static_cast<std::uint16_t>(field), *addr});
  return {};
}

Result<void> CompactDoc::add_field(std::uint32_t field, const OwnedValue& value) {
  KV_TRY(check_field(field));
  // Taken in its own statement, because evaluating the call's arguments below already grows the
  // arena.
  const std::size_t before = arena_.size();
  return add_root(field, before, add_value(value));
}

Result<void> CompactDoc::add_field_leaf(std::uint32_t field, ReferenceValueLeaf leaf) {
  KV_TRY(check_field(field));
  const std::size_t before = arena_.size();
  return add_root(field, before, add_value_leaf(std::move(leaf)));
}

// Accepts ids up to 65535. Without this check the later narrowing would turn 65536 into field 0.
Result<void> CompactDoc::check_field(std::uint32_t field) {
  if (field > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(WendrixError::invalid_argument(kFieldIdLimit));
  }
  return {};
}

// Counterpart of add_root for callers that have already written their payload and know its offset.
// It therefore checks the size afterwards and cuts back to before when the arena has grown too
// large.
Result<void> CompactDoc::push_root(std::uint32_t field, LeafKind kind, std::size_t before,
                                   std::uint32_t data) {
  if (arena_.size() > std::numeric_limits<std::uint32_t>::max()) {
    arena_.resize(before);
    return std::unexpected(WendrixError::invalid_argument("document arena exceeds 4 GiB"));
  }
  field_refs_.push_back(FieldValueRef{static_cast<std::uint16_t>(field),
                                      ValueAddr{static_cast<std::uint8_t>(kind), data}});
  return {};
}

Result<void> CompactDoc::add_field_text(std::uint32_t field, std::string_view text) {
  KV_TRY(check_field(field));
  if (!base::is_valid_utf8(text)) {
    return std::unexpected(WendrixError::invalid_argument(wendrix_common::kInvalidUtf8));
  }
  return add_field_bytes_as(
      field, LeafKind::kStr,
      ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Result<void> CompactDoc::add_field_bytes(std::uint32_t field, ByteSpan bytes) {
  KV_TRY(check_field(field));
  return add_field_bytes_as(field, LeafKind::kBytes, bytes);
}

Result<void> CompactDoc::add_field_bytes_as(std::uint32_t field, LeafKind kind, ByteSpan bytes) {
  // Has to come before the write, which keeps only 32 bits of the length: 2^32 bytes would get the
  // prefix for zero. The field is not checked here, as both callers have done so.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(WendrixError::invalid_argument("document arena exceeds 4 GiB"));
  }
  const std::size_t before = arena_.size();
  return push_root(field, kind, before, write_bytes_into(arena_, bytes));
}

Result<void> CompactDoc::add_field_u64(std::uint32_t field, std::uint64_t value) {
  KV_TRY(check_field(field));
  const std::size_t before = arena_.size();
  push_le64(arena_, value);
  // The number starts where the arena ended before the write, so the old length serves as its
  // address.
  return push_root(field, LeafKind::kU64, before, static_cast<std::uint32_t>(before));
}

// Lists values in the order they were added, with repeated fields appearing repeatedly. Each value
// keeps a pointer to this document, so the document must stay in place and outlive the list.
std::vector<std::pair<std::uint32_t, CompactDocValue>> CompactDoc::iter_fields() const {
  std::vector<std::pair<std::uint32_t, CompactDocValue>> out;
  out.reserve(field_refs_.size());
  for (const FieldValueRef& ref : field_refs_) {
    out.emplace_back(ref.field, CompactDocValue(this, ref.addr));
  }
  return out;
}

// Scans from the front, so the earliest added value of a repeated field wins. The cost grows with
// the number of values.
std::optional<CompactDocValue> CompactDoc::first_value(std::uint32_t field) const {
  for (const FieldValueRef& ref : field_refs_) {
    if (ref.field == field) return CompactDocValue(this, ref.addr);
  }
  return std::nullopt;
}

// Turns an address into a typed view, one level at a time: containers come back as iterators whose
// children are not resolved yet. Strings, facets and bytes point into the arena, so adding to the
// document may leave them dangling.
CompactReferenceValue CompactDocValue::as_value() const {
  using V = decltype(CompactReferenceValue::value);
  const std::vector<std::uint8_t>& arena = doc_->arena();
  // Position 0 of the result variant is a leaf, 1 an array and 2 an object.
  auto leaf = [](ReferenceValueLeaf l) {
    return CompactReferenceValue{V(std::in_place_index<0>, std::move(l))};
  };
  const std::uint32_t data = addr_.data;
  switch (addr_.kind) {
    case 0:
      return leaf(NullLeaf{});
    case 9:
      return leaf(data != 0);
    case 2:
      return leaf(read_le64(arena, data));
    case 3:
      return leaf(static_cast<std::int64_t>(read_le64(arena, data)));
    case 4: {
      const std::uint64_t bits = read_le64(arena, data);
      double d;
      std::memcpy(&d, &bits, 8);
      return leaf(d);
    }
    case 5:
      return leaf(
          DateTime::from_timestamp_nanos(static_cast<std::int64_t>(read_le64(arena, data))));
    case 8: {
      if (static_cast<std::size_t>(data) + 16 > arena.size()) {
        base::stop_thread(IoError::kFailedToFill);
      }
      Ipv6Addr addr;
      // Reverses the stored order: the first address byte lies at data + 15.
      for (int i = 0; i < 16; ++i) addr[i] = arena[data + 15 - i];
      return leaf(addr);
    }
    case 1:
      return leaf(as_text(read_prefixed(arena, data)));
    case 6:
      return leaf(FacetLeaf{as_text(read_prefixed(arena, data))});
    case 7:
      return leaf(BytesLeaf{read_prefixed(arena, data)});
    case 10: {
      // The one leaf that is parsed on every call and owns its result, which makes it the costly
      // kind to read repeatedly.
      const std::string_view text = as_text(read_prefixed(arena, data));
      if (!base::is_valid_utf8(text)) base::stop_thread(wendrix_common::kInvalidUtf8);
      auto parsed = tokenizer::pre_tokenized_from_json(text);
      if (!parsed) base::stop_thread("Failed to parse string data as PreTokenizedString.");
      return leaf(ReferenceValueLeaf(std::in_place_index<10>, std::move(*parsed)));
    }
    case kNodeObject:
      return CompactReferenceValue{
          V(std::in_place_index<2>, CompactDocObjectIter(doc_, read_prefixed(arena, data)))};
    case kNodeArray:
      return CompactReferenceValue{
          V(std::in_place_index<1>, CompactDocArrayIter(doc_, read_prefixed(arena, data)))};
    default:
      base::stop_thread("Invalid value type id: " + std::to_string(addr_.kind));
  }
}

// Copies the value and everything below it, so the result no longer depends on the document. It
// recurses once per container level, which add_value keeps within the nesting limit.
OwnedValue CompactDocValue::to_owned() const {
  CompactReferenceValue view = as_value();
  if (ReferenceValueLeaf* leaf = view.as_leaf()) {
    switch (leaf_kind(*leaf)) {
      case LeafKind::kNull:
        return OwnedValue::null();
      case LeafKind::kStr:
        return OwnedValue::str(std::string(std::get<std::string_view>(*leaf)));
      case LeafKind::kU64:
        return OwnedValue::u64(std::get<std::uint64_t>(*leaf));
      case LeafKind::kI64:
        return OwnedValue::i64(std::get<std::int64_t>(*leaf));
      case LeafKind::kF64:
        return OwnedValue::f64(std::get<double>(*leaf));
      case LeafKind::kDate:
        return OwnedValue::date(std::get<DateTime>(*leaf));
      case LeafKind::kFacet:
        return OwnedValue::facet(
            Facet::from_encoded(std::string(std::get<FacetLeaf>(*leaf).encoded)));
      case LeafKind::kBytes: {
        const auto bytes = std::get<BytesLeaf>(*leaf).bytes;
        return OwnedValue::bytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
      }
      case LeafKind::kIpAddr:
        return OwnedValue::ip_addr(std::get<Ipv6Addr>(*leaf));
      case LeafKind::kBool:
        return OwnedValue::boolean(std::get<bool>(*leaf));
      case LeafKind::kPreTokStr:
        // Can be moved out because the parsed tokens belong to the local view; the other
        // variable-length leaves are views and have to be copied.
        return OwnedValue::pre_tok_str(std::move(std::get<PreTokenizedString>(*leaf)));
    }
  }
  // Every leaf kind returns in the switch above, so from here on the value is an array or an
  // object.
  if (auto* elements = view.as_array()) {
    OwnedValue::Array out;
    for (CompactDocValue element : *elements) out.push_back(element.to_owned());
    return OwnedValue::array(std::move(out));
  }
  OwnedValue::Object out;
  for (auto [key, value] : *view.as_object())
    out.push_back(ObjectEntry{std::string(key), value.to_owned()});
  return OwnedValue::object(std::move(out));
}

// Decodes the next address and moves rest_ past it. The end shows as a failed decode of the empty
// rest, so an undecodable address ends the loop in the same way, without an error.
void CompactDocArrayIter::iterator::advance() {
  auto addr = BinarySerializable<ValueAddr>::deserialize(rest_);
  if (!addr) {
    is_done_ = true;
    return;
  }
  current_ = *addr;
}

void CompactDocObjectIter::iterator::advance() {
  auto key = BinarySerializable<ValueAddr>::deserialize(rest_);
  if (!key) {
    is_done_ = true;
    return;
  }
  // An entry counts only when both halves decode; a key without a value ends the iteration.
  auto value = BinarySerializable<ValueAddr>::deserialize(rest_);
  if (!value) {
    is_done_ = true;
    return;
  }
  // Uses the key's data as an offset without looking at its kind, relying on add_value_at to store
  // keys as string leaves. The key is a view into the arena.
  key_ = as_text(read_prefixed(doc_->arena(), key->data));
  current_ = *value;
}

}  // namespace wendrix::schema::document

namespace wendrix_common {

using wendrix::schema::document::ValueAddr;

IoResult<void> BinarySerializable<ValueAddr>::serialize(const ValueAddr& addr, Write& w) {
  std::vector<std::uint8_t> bytes;
  wendrix::schema::document::CompactDoc::write_into(bytes, addr);
  return w.write_all(bytes);
}

// Reverses write_into and moves the span forward as it reads, even when it fails later. On an
// error the caller cannot tell how far it got and should not continue from that span.
IoResult<ValueAddr> BinarySerializable<ValueAddr>::deserialize(Bytes& in) {
  if (in.empty()) return std::unexpected(IoError::unexpected_eof());
  const std::uint8_t kind = in[0];
  in = in.subspan(1);
  // Container kinds are included here: 0 to 10 are leaves, and the two above them are array and
  // object.
  if (kind > 12) {
    return std::unexpected(IoError::invalid_data("Invalid value type id: " + std::to_string(kind)));
  }
  // Five bytes can carry 35 bits, so the sum is kept in 64 bits and compared with the 32-bit limit
  // afterwards.
  std::uint64_t data = 0;
  for (int shift = 0;; shift += 7) {
    if (in.empty()) return std::unexpected(IoError::invalid_data(kVIntEndOfBuffer));
    const std::uint8_t b = in[0];
    in = in.subspan(1);
    // Shifts 0 to 28 cover five bytes, so a sixth is refused even when it would add only zeros.
    if (shift >= 35)
      return std::unexpected(IoError::invalid_data("Corrupted data. Invalid VInt 32"));
    data |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) != 0) break;
  }
  // 7F 7F 7F 7F 8F gives 0xFFFFFFFF and passes. With 90 as the last byte the sum exceeds 32 bits
  // and is refused, where a plain cast would yield a wrong offset.
  if (data > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(IoError::invalid_data("Corrupted data. Invalid VInt 32"));
  }
  return ValueAddr{kind, static_cast<std::uint32_t>(data)};
}

}  // namespace wendrix_common
