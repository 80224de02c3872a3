#include "kvoril_types/codec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <tuple>
#include <type_traits>

#include "base/text.h"
#include "base/thread.h"
#include "kvoril_types/row_scan.h"

namespace kvoril_types::codec {

using value::Document;
using value::ValueType;

// Builds a decoded document in linear time: fields are appended as they come; only when the
// input was out of order (a name not above the one before) are they sorted once at the end, with
// the later of repeated names winning. Inserting each field in its place would make a hostile
// input of many fields in descending order quadratic.
struct DocumentAccess {
  explicit DocumentAccess(Document& doc) : fields_(doc.fields_) {}

  Value& append(std::string_view name) {
    if (!fields_.empty() && !Document::is_below(fields_.back().first, name)) ordered_ = false;
    return fields_
        .emplace_back(std::piecewise_construct, std::forward_as_tuple(name.data(), name.size()),
                      std::forward_as_tuple())
        .second;
  }
  void reserve(std::size_t n) { fields_.reserve(n); }
  void finish(Document& doc) {
    if (!ordered_) doc = Document::from_fields(std::move(fields_));
  }

 private:
  std::vector<Document::Field>& fields_;
  bool ordered_ = true;
};

namespace {

// Decoding reports faults as a small code; the ValueError (with its string) is built only once,
// at the public boundary.
enum class Fault : uint8_t { kNone, kUnknownTag, kEof, kOverflow, kUtf8, kTrailing, kTooDeep };

#define KV_FAULT_TRY(expr)                      \
  do {                                          \
    Fault kv_fault_ = (expr);                   \
    if (kv_fault_ != Fault::kNone) [[unlikely]] \
      return kv_fault_;                         \
  } while (0)

ValueError to_error(Fault f) {
  switch (f) {
    case Fault::kUnknownTag:
      return ValueError::unrepresentable(std::string(kUnknownTagError));
    case Fault::kEof:
      return ValueError::unrepresentable(std::string(kEndOfInputError));
    case Fault::kOverflow:
      return ValueError::unrepresentable(std::string(kLengthOverflowError));
    case Fault::kUtf8:
      return ValueError::unrepresentable(std::string(kInvalidUtf8Error));
    case Fault::kTrailing:
      return ValueError::unrepresentable(std::string(kTrailingBytesError));
    case Fault::kTooDeep:
      return ValueError::unrepresentable(std::string(kTooDeepError));
    case Fault::kNone:
      break;
  }
  return ValueError::unrepresentable("no fault");
}

uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

uint64_t load_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// Bounds-checked reading over a buffer; the overflow check comes before the end-of-input one.
struct Reader {
  const uint8_t* data;
  std::size_t size;
  std::size_t pos;

  Fault need(std::size_t n) const {
    if (n > std::numeric_limits<std::size_t>::max() - pos) return Fault::kOverflow;
    if (pos + n > size) return Fault::kEof;
    return Fault::kNone;
  }
  std::size_t remaining() const { return pos < size ? size - pos : 0; }
  Fault u32(uint32_t& out) {
    KV_FAULT_TRY(need(4));
    out = load_u32(data + pos);
    pos += 4;
    return Fault::kNone;
  }
  // A u32 length and that many bytes; `text` points at them.
  Fault sized(const uint8_t*& text, uint32_t& len) {
    KV_FAULT_TRY(u32(len));
    KV_FAULT_TRY(need(len));
    text = data + pos;
    pos += len;
    return Fault::kNone;
  }
  Fault text(std::string& out) {
    const uint8_t* p;
    uint32_t len;
    KV_FAULT_TRY(sized(p, len));
    if (!is_valid_utf8({p, len})) return Fault::kUtf8;
    out.assign(reinterpret_cast<const char*>(p), len);
    return Fault::kNone;
  }
};

Reader reader_of(const Cursor& c) { return Reader{c.data().data(), c.data().size(), c.pos()}; }

// Every array element takes at least one byte and every document field at least five (name
// length and tag), so no more entries than that are reserved ahead, and at most kReserveAhead:
// beyond it containers grow with what is actually decoded. Reserving the whole count at every
// level would let a short input of nested arrays claim nesting depth times its size in elements.
// A count the input cannot hold is not refused up front: the entries are read in order and the
// first one that fails reports its own fault, which for an honest end of input is the end.
constexpr std::size_t kMinFieldBytes = 5;
constexpr std::size_t kReserveAhead = 1024;

std::size_t reserve_ahead(uint32_t count, std::size_t remaining, std::size_t min_entry_bytes) {
  return std::min({std::size_t{count}, remaining / min_entry_bytes, kReserveAhead});
}

// Decodes into `out`, which holds Null; payloads are built in place.
Fault decode(Reader& r, Value& out, int depth) {
  KV_FAULT_TRY(r.need(1));
  uint8_t tag = r.data[r.pos++];
  switch (tag) {
    case kTagNull:
      return Fault::kNone;
    case kTagBool:
      KV_FAULT_TRY(r.need(1));
      out.emplace<ValueType::Bool>(r.data[r.pos++] != 0);
      return Fault::kNone;
    case kTagInt:
    case kTagTimestamp:
    case kTagFloat: {
      KV_FAULT_TRY(r.need(8));
      uint64_t bits = load_u64(r.data + r.pos);
      r.pos += 8;
      if (tag == kTagInt)
        out.emplace<ValueType::Int>(static_cast<int64_t>(bits));
      else if (tag == kTagTimestamp)
        out.emplace<ValueType::Timestamp>(static_cast<int64_t>(bits));
      else
        out.emplace<ValueType::Float>(std::bit_cast<double>(bits));
      return Fault::kNone;
    }
    case kTagDecimal: {
      KV_FAULT_TRY(r.need(20));
      unsigned __int128 m = static_cast<unsigned __int128>(load_u64(r.data + r.pos + 8)) << 64 |
                            load_u64(r.data + r.pos);
      uint32_t scale = load_u32(r.data + r.pos + 16);
      r.pos += 20;
      out.emplace<ValueType::Decimal>(value::Decimal{static_cast<__int128>(m), scale});
      return Fault::kNone;
    }
    case kTagString: {
      const uint8_t* p;
      uint32_t len;
      KV_FAULT_TRY(r.sized(p, len));
      if (!is_valid_utf8({p, len})) return Fault::kUtf8;
      out.emplace<ValueType::String>(reinterpret_cast<const char*>(p), len);
      return Fault::kNone;
    }
    case kTagBytes: {
      const uint8_t* p;
      uint32_t len;
      KV_FAULT_TRY(r.sized(p, len));
      out.emplace<ValueType::Bytes>(p, p + len);
      return Fault::kNone;
    }
    case kTagUuid: {
      KV_FAULT_TRY(r.need(16));
      value::Uuid& u = out.emplace<ValueType::Uuid>();
      std::memcpy(u.data(), r.data + r.pos, 16);
      r.pos += 16;
      return Fault::kNone;
    }
    case kTagArray: {
      if (depth >= kMaxNestingDepth) return Fault::kTooDeep;
      uint32_t count;
      KV_FAULT_TRY(r.u32(count));
      value::Array& items = out.emplace<ValueType::Array>();
      items.reserve(reserve_ahead(count, r.remaining(), 1));
      for (uint32_t i = 0; i < count; ++i) KV_FAULT_TRY(decode(r, items.emplace_back(), depth + 1));
      return Fault::kNone;
    }
    case kTagDocument: {
      if (depth >= kMaxNestingDepth) return Fault::kTooDeep;
      uint32_t count;
      KV_FAULT_TRY(r.u32(count));
      Document& doc = out.emplace<ValueType::Document>();
      DocumentAccess fields(doc);
      fields.reserve(reserve_ahead(count, r.remaining(), kMinFieldBytes));
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* name;
        uint32_t len;
        KV_FAULT_TRY(r.sized(name, len));
        if (!is_valid_utf8({name, len})) return Fault::kUtf8;
        Value& slot = fields.append({reinterpret_cast<const char*>(name), len});
        KV_FAULT_TRY(decode(r, slot, depth + 1));
      }
      fields.finish(doc);
      return Fault::kNone;
    }
    default:
      return Fault::kUnknownTag;
  }
}

Fault skip(Reader& r, int depth) {
  KV_FAULT_TRY(r.need(1));
  uint8_t tag = r.data[r.pos++];
  static constexpr uint8_t kFixed[] = {0, 1, 8, 8, 20, 0, 0, 16, 8};
  switch (tag) {
    case kTagNull:
    case kTagBool:
    case kTagInt:
    case kTagFloat:
    case kTagDecimal:
    case kTagUuid:
    case kTagTimestamp:
      KV_FAULT_TRY(r.need(kFixed[tag]));
      r.pos += kFixed[tag];
      return Fault::kNone;
    case kTagString:
    case kTagBytes: {
      const uint8_t* p;
      uint32_t len;
      return r.sized(p, len);
    }
    case kTagArray: {
      if (depth >= kMaxNestingDepth) return Fault::kTooDeep;
      uint32_t count;
      KV_FAULT_TRY(r.u32(count));
      for (uint32_t i = 0; i < count; ++i) {
        // Fixed-width elements (a vector's floats above all) are stepped over in place, with
        // the checks the call below makes, in its order.
        if (r.pos < r.size) {
          const uint8_t t = r.data[r.pos];
          if (t <= kTagTimestamp && t != kTagString && t != kTagBytes) {
            ++r.pos;
            KV_FAULT_TRY(r.need(kFixed[t]));
            r.pos += kFixed[t];
            continue;
          }
        }
        KV_FAULT_TRY(skip(r, depth + 1));
      }
      return Fault::kNone;
    }
    case kTagDocument: {
      if (depth >= kMaxNestingDepth) return Fault::kTooDeep;
      uint32_t count;
      KV_FAULT_TRY(r.u32(count));
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p;
        uint32_t len;
        KV_FAULT_TRY(r.sized(p, len));
        KV_FAULT_TRY(skip(r, depth + 1));
      }
      return Fault::kNone;
    }
    default:
      return Fault::kUnknownTag;
  }
}

// ---- encoding ----

[[noreturn]] void too_large(std::string_view what, std::size_t n) {
  base::stop_thread("value too large to encode: " + std::string(what) + " of " + std::to_string(n) +
                    " exceeds the 4-byte limit");
}

std::size_t checked_len(std::string_view what, std::size_t n) {
  if (n > std::numeric_limits<uint32_t>::max()) [[unlikely]]
    too_large(what, n);
  return n;
}

std::size_t document_size(const Document& doc);

std::size_t size_of(const Value& v) {
  switch (v.type()) {
    case ValueType::Null:
      return 1;
    case ValueType::Bool:
      return 2;
    case ValueType::Int:
    case ValueType::Float:
    case ValueType::Timestamp:
      return 9;
    case ValueType::Decimal:
      return 21;
    case ValueType::String:
      return 5 + checked_len("a string", v.as_string().size());
    case ValueType::Bytes:
      return 5 + checked_len("a byte vector", v.as_bytes().size());
    case ValueType::Uuid:
      return 17;
    case ValueType::Array: {
      const auto& items = v.as_array();
      std::size_t n = 5;
      checked_len("an array count", items.size());
      for (const Value& item : items) n += size_of(item);
      return n;
    }
    case ValueType::Document:
      return document_size(v.as_document());
  }
  return 0;
}

// Documents and field lists alike: `fields` holds (name, value) pairs, the value a Value or a
// pointer to one.
const Value& field_value(const Value& v) { return v; }
const Value& field_value(const Value* v) { return *v; }

template <class Fields>
std::size_t fields_size(const Fields& fields) {
  std::size_t n = 5;
  checked_len("a document field count", std::size(fields));
  for (const auto& [name, v] : fields) {
    n += 4 + checked_len("a field name", name.size()) + size_of(field_value(v));
  }
  return n;
}

std::size_t document_size(const Document& doc) { return fields_size(doc); }

inline uint8_t* put_u32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
  return p + 4;
}

inline uint8_t* put_u64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
  return p + 8;
}

inline uint8_t* put_raw(uint8_t* p, const void* src, std::size_t n) {
  if (n != 0) std::memcpy(p, src, n);
  return p + n;
}

uint8_t* write_document(uint8_t* p, const Document& doc);

uint8_t* write(uint8_t* p, const Value& v) {
  *p++ = static_cast<uint8_t>(v.type());
  switch (v.type()) {
    case ValueType::Null:
      return p;
    case ValueType::Bool:
      *p++ = v.as_bool() ? 1 : 0;
      return p;
    case ValueType::Int:
      return put_u64(p, static_cast<uint64_t>(v.as_int()));
    case ValueType::Float:
      return put_u64(p, std::bit_cast<uint64_t>(v.as_float()));
    case ValueType::Timestamp:
      return put_u64(p, static_cast<uint64_t>(v.as_timestamp()));
    case ValueType::Decimal: {
      const auto& d = v.as_decimal();
      auto m = static_cast<unsigned __int128>(d.mantissa);
      p = put_u64(p, static_cast<uint64_t>(m));
      p = put_u64(p, static_cast<uint64_t>(m >> 64));
      return put_u32(p, d.scale);
    }
    case ValueType::String: {
      const auto& s = v.as_string();
      p = put_u32(p, static_cast<uint32_t>(s.size()));
      return put_raw(p, s.data(), s.size());
    }
    case ValueType::Bytes: {
      const auto& b = v.as_bytes();
      p = put_u32(p, static_cast<uint32_t>(b.size()));
      return put_raw(p, b.data(), b.size());
    }
    case ValueType::Uuid:
      return put_raw(p, v.as_uuid().data(), 16);
    case ValueType::Array: {
      const auto& items = v.as_array();
      p = put_u32(p, static_cast<uint32_t>(items.size()));
      for (const Value& item : items) p = write(p, item);
      return p;
    }
    case ValueType::Document:
      return write_document(p - 1, v.as_document());
  }
  return p;
}

// Writes the whole document value, tag included.
template <class Fields>
uint8_t* write_fields(uint8_t* p, const Fields& fields) {
  *p++ = kTagDocument;
  p = put_u32(p, static_cast<uint32_t>(std::size(fields)));
  for (const auto& [name, v] : fields) {
    p = put_u32(p, static_cast<uint32_t>(name.size()));
    p = put_raw(p, name.data(), name.size());
    p = write(p, field_value(v));
  }
  return p;
}

uint8_t* write_document(uint8_t* p, const Document& doc) { return write_fields(p, doc); }

// Checks the common start of the document readers and leaves the reader at the first field.
Fault open_document(Reader& r, uint32_t& count, bool& not_document) {
  not_document = false;
  if (r.size == 0) return Fault::kEof;
  if (r.data[0] != kTagDocument) {
    not_document = true;
    return Fault::kNone;
  }
  if (r.size < 5) return Fault::kEof;
  count = load_u32(r.data + 1);
  r.pos = 5;
  return Fault::kNone;
}

bool is_reserved(const uint8_t* name, uint32_t len) {
  return len != 0 && name[0] == kReservedNamePrefix;
}

// The payload size of a kind whose payload has a fixed size, else kNotFixed.
constexpr uint8_t kNotFixed = 0xff;
inline uint8_t fixed_payload(uint8_t tag) {
  static constexpr uint8_t kSizes[] = {0, 1, 8, 8, 20, kNotFixed, kNotFixed, 16, 8};
  return tag < sizeof kSizes ? kSizes[tag] : kNotFixed;
}

// Converts to the value its function makes: optional::emplace(Made{f}) constructs f's result in
// place instead of moving a temporary.
template <class F>
struct Made {
  F make;
  operator Value() const { return make(); }
};
template <class F>
Made(F) -> Made<F>;

// Names of a row are short: compared inline rather than through memcmp, by overlapping words
// that cover the name, so the comparison has no loop whose exit is mispredicted with every
// change of length.
[[gnu::always_inline]] inline bool same_name(const std::string& want, const uint8_t* name,
                                             uint32_t len) {
  if (want.size() != len) return false;
  const auto* w = reinterpret_cast<const uint8_t*>(want.data());
  if (len >= 8) {
    for (uint32_t i = 0; i + 8 < len; i += 8) {
      if (load_u64(w + i) != load_u64(name + i)) return false;
    }
    return load_u64(w + len - 8) == load_u64(name + len - 8);
  }
  if (len >= 4) {
    return ((load_u32(w) ^ load_u32(name)) | (load_u32(w + len - 4) ^ load_u32(name + len - 4))) ==
           0;
  }
  if (len == 0) return true;
  // Bytes 0, len / 2 and len - 1 are every byte of a name of one to three.
  return ((w[0] ^ name[0]) | (w[len / 2] ^ name[len / 2]) | (w[len - 1] ^ name[len - 1])) == 0;
}

}  // namespace

bool is_valid_utf8(std::span<const uint8_t> bytes) {
  // Names and short texts are mostly ASCII: told by a few overlapping words, without the call.
  const uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  uint64_t high = 0;
  if (n >= 8 && n <= 32) {
    for (std::size_t i = 0; i + 8 < n; i += 8) high |= load_u64(p + i);
    high |= load_u64(p + n - 8);
  } else if (n >= 4 && n < 8) {
    high = load_u32(p) | load_u32(p + n - 4);
  } else if (n > 0 && n < 4) {
    high = p[0] | p[n / 2] | p[n - 1];
  } else if (n > 32) {
    high = 0x80;
  }
  if ((high & 0x8080808080808080ULL) == 0) return true;
  return base::is_valid_utf8({reinterpret_cast<const char*>(p), n});
}

ValueResult<std::string> Cursor::string() {
  Reader r = reader_of(*this);
  std::string out;
  Fault f = r.text(out);
  if (f == Fault::kUtf8 || f == Fault::kNone) pos_ = r.pos;
  if (f != Fault::kNone) return std::unexpected(to_error(f));
  return out;
}

ValueResult<Value> decode_value(Cursor& cursor) {
  Reader r = reader_of(cursor);
  Value out;
  Fault f = decode(r, out, 0);
  cursor.set_pos(r.pos);
  if (f != Fault::kNone) return std::unexpected(to_error(f));
  return out;
}

ValueResult<void> skip_value(Cursor& cursor) {
  Reader r = reader_of(cursor);
  Fault f = skip(r, 0);
  cursor.set_pos(r.pos);
  if (f != Fault::kNone) return std::unexpected(to_error(f));
  return {};
}

std::size_t encoded_size(const Value& value) { return size_of(value); }

std::size_t encode_other_within(const Value& value, uint8_t* out, std::size_t room) {
  std::size_t n = size_of(value);
  if (n > room) return 0;
  write(out, value);
  return n;
}

ValueResult<void> decode_exact_into(std::span<const uint8_t> bytes, Value& out) {
  Reader r{bytes.data(), bytes.size(), 0};
  Fault f = decode(r, out, 0);
  if (f == Fault::kNone && r.pos != bytes.size()) f = Fault::kTrailing;
  if (f != Fault::kNone) return std::unexpected(to_error(f));
  return {};
}

void encode_value(const Value& value, std::vector<uint8_t>& out) {
  std::size_t old = out.size();
  out.resize(old + size_of(value));
  write(out.data() + old, value);
}

// ---- FieldSet ----

FieldSet::FieldSet(std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) add(n);
}

void FieldSet::add(std::string_view name) {
  if (set_.emplace(name).second) names_.emplace_back(name);
}

bool FieldSet::contains(std::string_view name) const {
  if (!uses_hash()) {
    for (const std::string& n : names_)
      if (n == name) return true;
    return false;
  }
  return set_.find(name) != set_.end();
}

std::size_t encoded_fields_size(std::span<const FieldRef> fields) { return fields_size(fields); }

uint8_t* encode_fields_to(uint8_t* out, std::span<const FieldRef> fields) {
  return write_fields(out, fields);
}

}  // namespace kvoril_types::codec

// ---- the codec members of Value ----

namespace kvoril_types::value {

using codec::Fault;
using codec::Reader;

void Value::encode_value(std::vector<uint8_t>& out) const { codec::encode_value(*this, out); }

std::vector<uint8_t> Value::encode() const {
  std::vector<uint8_t> out(codec::size_of(*this));
  codec::write(out.data(), *this);
  return out;
}

std::vector<uint8_t> Value::encode_document(const Document& doc) {
  std::vector<uint8_t> out(codec::document_size(doc));
  codec::write_document(out.data(), doc);
  return out;
}

std::size_t Value::encoded_document_size(const Document& doc) { return codec::document_size(doc); }

uint8_t* Value::encode_document_to(uint8_t* out, const Document& doc) {
  return codec::write_document(out, doc);
}

ValueResult<Value> Value::decode(std::span<const uint8_t> bytes) {
  Value out;
  if (auto ok = codec::decode_exact_into(bytes, out); !ok) return std::unexpected(ok.error());
  return out;
}

ValueResult<Document> Value::decode_document_projected(std::span<const uint8_t> bytes,
                                                       const codec::FieldSet& wanted) {
  Reader r{bytes.data(), bytes.size(), 0};
  uint32_t count = 0;
  bool not_document;
  auto fail = [](Fault f) { return std::unexpected(codec::to_error(f)); };
  if (Fault f = codec::open_document(r, count, not_document); f != Fault::kNone) return fail(f);
  if (not_document)
    return std::unexpected(
        ValueError::unrepresentable(std::string(codec::kProjectedNotDocumentError)));
  const bool hashed = wanted.uses_hash();
  Document doc;
  codec::DocumentAccess fields(doc);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* name;
    uint32_t len;
    if (Fault f = r.sized(name, len); f != Fault::kNone) return fail(f);
    std::string_view name_view(reinterpret_cast<const char*>(name), len);
    bool keep;
    if (hashed) {
      if (!codec::is_valid_utf8({name, len})) return fail(Fault::kUtf8);
      keep = wanted.contains(name_view) || codec::is_reserved(name, len);
    } else if (wanted.contains(name_view)) {
      keep = true;
    } else if (codec::is_reserved(name, len)) {
      if (!codec::is_valid_utf8({name, len})) return fail(Fault::kUtf8);
      keep = true;
    } else {
      keep = false;
    }
    if (!keep) {
      if (Fault f = codec::skip(r, 1); f != Fault::kNone) return fail(f);
      continue;
    }
    if (Fault f = codec::decode(r, fields.append(name_view), 1); f != Fault::kNone) return fail(f);
  }
  if (r.pos != bytes.size()) return fail(Fault::kTrailing);
  fields.finish(doc);
  return doc;
}

namespace {

// Where scan_fields_into keeps a field it found: optional slots, emptied for each row.
struct OptionalSlots {
  std::vector<std::optional<Value>>& slots;
  template <class M>
  void made(std::size_t j, M m) {
    // Built in the slot itself (the factory's result is not moved), so no kind switch runs.
    slots[j].emplace(m);
  }
  void null(std::size_t j) { slots[j].emplace(); }
  void put(std::size_t j, Value&& v) { slots[j] = std::move(v); }
  void text(std::size_t j, const uint8_t* p, uint32_t len) {
    slots[j].emplace().emplace<ValueType::String>(reinterpret_cast<const char*>(p), len);
  }
};

// Where scan_fields_row keeps it: the row's own entries, which hold Null until then. A Null
// entry owns nothing, so it is built over in place rather than assigned (no kind switch on the
// way); neither a scalar factory nor a move can throw between the two steps. A repeated name
// sets its entry again, so a later Null replaces what an earlier field put there.
struct RowSlots {
  static_assert(std::is_nothrow_move_constructible_v<Value>);
  std::span<Value> row;
  template <class M>
  void made(std::size_t j, M m) {
    std::destroy_at(&row[j]);
    std::construct_at(&row[j], m);
  }
  void null(std::size_t j) {
    std::destroy_at(&row[j]);
    std::construct_at(&row[j]);
  }
  void put(std::size_t j, Value&& v) {
    std::destroy_at(&row[j]);
    std::construct_at(&row[j], std::move(v));
  }
  void text(std::size_t j, const uint8_t* p, uint32_t len) {
    row[j].emplace<ValueType::String>(reinterpret_cast<const char*>(p), len);
  }
};

// The fields of a stored document whose names are wanted, decoded into `out`; the others are
// skipped unread. Returns whether the document holds a reserved field.
template <class Slots>
ValueResult<bool> scan_fields(std::span<const uint8_t> bytes, std::span<const std::string> names,
                              Slots out) {
  Reader r{bytes.data(), bytes.size(), 0};
  uint32_t count = 0;
  bool not_document;
  auto fail = [](Fault f) { return std::unexpected(codec::to_error(f)); };
  if (Fault f = codec::open_document(r, count, not_document); f != Fault::kNone) return fail(f);
  if (not_document)
    return std::unexpected(ValueError::unrepresentable(std::string(codec::kScanNotDocumentError)));
  bool has_reserved = false;
  const uint8_t* const data = r.data;
  const std::size_t size = r.size;
  std::size_t pos = r.pos;
  std::size_t guess = 0;
  // With a name listed twice the first listing takes the field, so the guess may only land on a
  // first listing. Short lists are compared pairwise; a long one is sorted first to learn
  // whether any name repeats at all.
  std::vector<bool> later_listing;
  bool may_repeat = names.size() > 1;
  if (names.size() > 16) {
    std::vector<std::string_view> sorted(names.begin(), names.end());
    std::sort(sorted.begin(), sorted.end());
    may_repeat = std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
  }
  for (std::size_t j = 1; may_repeat && j < names.size(); ++j) {
    for (std::size_t k = 0; k < j; ++k) {
      if (names[k] == names[j]) {
        if (later_listing.empty()) later_listing.resize(names.size());
        later_listing[j] = true;
        break;
      }
    }
  }
  for (uint32_t i = 0; i < count; ++i) {
    // Row names are short and rows mostly hold fixed-size values: both are read inline here,
    // and only the other kinds go through the general decoder and skipper.
    if (size - pos < 4) return fail(Fault::kEof);
    const uint32_t len = codec::load_u32(data + pos);
    pos += 4;
    if (len > size - pos) return fail(Fault::kEof);
    const uint8_t* name = data + pos;
    pos += len;
    if (codec::is_reserved(name, len)) has_reserved = true;
    // A projection mostly names the stored fields in their own order: the name after the last
    // one found is tried first.
    std::size_t slot = names.size();
    if (guess < names.size() && (later_listing.empty() || !later_listing[guess]) &&
        codec::same_name(names[guess], name, len)) {
      slot = guess;
    } else {
      for (std::size_t j = 0; j < names.size(); ++j) {
        if (j != guess && codec::same_name(names[j], name, len)) {
          slot = j;
          break;
        }
      }
    }
    if (slot != names.size()) guess = slot + 1;
    if (pos >= size) return fail(Fault::kEof);
    const uint8_t tag = data[pos];
    const uint8_t fixed = codec::fixed_payload(tag);
    if (fixed != codec::kNotFixed) {
      if (size - pos - 1 < fixed) return fail(Fault::kEof);
      if (slot != names.size()) {
        const uint8_t* p = data + pos + 1;
        switch (tag) {
          case codec::kTagInt:
            out.made(slot, codec::Made{[p] {
                       return Value::from_int(static_cast<int64_t>(codec::load_u64(p)));
                     }});
            break;
          case codec::kTagFloat:
            out.made(slot, codec::Made{[p] {
                       return Value::from_float(std::bit_cast<double>(codec::load_u64(p)));
                     }});
            break;
          case codec::kTagTimestamp:
            out.made(slot, codec::Made{[p] {
                       return Value::from_timestamp(static_cast<int64_t>(codec::load_u64(p)));
                     }});
            break;
          case codec::kTagNull:
            out.null(slot);
            break;
          case codec::kTagBool:
            out.made(slot, codec::Made{[p] { return Value::from_bool(*p != 0); }});
            break;
          default: {
            Value v;
            r.pos = pos;
            if (Fault f = codec::decode(r, v, 1); f != Fault::kNone) return fail(f);
            out.put(slot, std::move(v));
            break;
          }
        }
      }
      pos += 1 + fixed;
      continue;
    }
    if (data[pos] == codec::kTagString && slot != names.size()) {
      // Texts, the other common column kind, are read here too, with the general decoder's
      // checks in its order.
      if (size - pos - 1 < 4) return fail(Fault::kEof);
      const uint32_t n = codec::load_u32(data + pos + 1);
      if (n > size - pos - 5) return fail(Fault::kEof);
      const uint8_t* text = data + pos + 5;
      if (!codec::is_valid_utf8({text, n})) return fail(Fault::kUtf8);
      out.text(slot, text, n);
      pos += 5 + n;
      continue;
    }
    r.pos = pos;
    Fault f;
    if (slot == names.size()) {
      f = codec::skip(r, 1);
    } else {
      Value v;
      f = codec::decode(r, v, 1);
      if (f == Fault::kNone) out.put(slot, std::move(v));
    }
    if (f != Fault::kNone) return fail(f);
    pos = r.pos;
  }
  if (pos != size) return fail(Fault::kTrailing);
  return has_reserved;
}

}  // namespace

ValueResult<bool> Value::scan_fields_into(std::span<const uint8_t> bytes,
                                          std::span<const std::string> names,
                                          std::vector<std::optional<Value>>& slots) {
  // Scans reuse one slot vector for every row: empty it in place when it already fits.
  if (slots.size() == names.size()) {
    for (auto& slot : slots) slot.reset();
  } else {
    slots.clear();
    slots.resize(names.size());
  }
  return scan_fields(bytes, names, OptionalSlots{slots});
}

ValueResult<bool> Value::doc_has_reserved(std::span<const uint8_t> bytes) {
  Reader r{bytes.data(), bytes.size(), 0};
  uint32_t count = 0;
  bool not_document;
  auto fail = [](Fault f) { return std::unexpected(codec::to_error(f)); };
  if (Fault f = codec::open_document(r, count, not_document); f != Fault::kNone) return fail(f);
  if (not_document)
    return std::unexpected(
        ValueError::unrepresentable(std::string(codec::kReservedNotDocumentError)));
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* name;
    uint32_t len;
    if (Fault f = r.sized(name, len); f != Fault::kNone) return fail(f);
    if (len != 0 && name[0] != 0x00) return name[0] == codec::kReservedNamePrefix;
    if (Fault f = codec::skip(r, 1); f != Fault::kNone) return fail(f);
  }
  return false;
}

}  // namespace kvoril_types::value

namespace kvoril_types::codec {

ValueResult<bool> scan_fields_row(std::span<const uint8_t> bytes,
                                  std::span<const std::string> names, std::span<Value> row) {
  if (row.size() != names.size()) base::stop_thread("scan_fields_row: one entry per name");
  return value::scan_fields(bytes, names, value::RowSlots{row});
}

ValueResult<FieldSpots> locate_fixed_fields(std::span<const uint8_t> bytes,
                                            std::span<const std::string> names,
                                            std::span<std::size_t> at) {
  if (at.size() != names.size()) base::stop_thread("locate_fixed_fields: one entry per name");
  std::fill(at.begin(), at.end(), kFieldAbsent);
  Reader r{bytes.data(), bytes.size(), 0};
  uint32_t count = 0;
  bool not_document;
  auto fail = [](Fault f) { return std::unexpected(to_error(f)); };
  if (Fault f = open_document(r, count, not_document); f != Fault::kNone) return fail(f);
  if (not_document)
    return std::unexpected(ValueError::unrepresentable(std::string(kScanNotDocumentError)));
  const uint8_t* const data = r.data;
  const std::size_t size = r.size;
  std::size_t pos = r.pos;
  // The same walk and the same checks, in the same order, as scan_fields.
  for (uint32_t i = 0; i < count; ++i) {
    if (size - pos < 4) return fail(Fault::kEof);
    const uint32_t len = load_u32(data + pos);
    pos += 4;
    if (len > size - pos) return fail(Fault::kEof);
    const uint8_t* name = data + pos;
    pos += len;
    if (is_reserved(name, len)) return FieldSpots::kOther;
    std::size_t slot = names.size();
    for (std::size_t j = 0; j < names.size(); ++j) {
      if (same_name(names[j], name, len)) {
        slot = j;
        break;
      }
    }
    if (pos >= size) return fail(Fault::kEof);
    const uint8_t fixed = fixed_payload(data[pos]);
    if (fixed != kNotFixed) {
      if (size - pos - 1 < fixed) return fail(Fault::kEof);
      // A repeated name: the later field wins, as it does in a decoded document.
      if (slot != names.size()) at[slot] = pos;
      pos += 1 + fixed;
      continue;
    }
    if (slot != names.size()) return FieldSpots::kOther;
    r.pos = pos;
    if (Fault f = skip(r, 1); f != Fault::kNone) return fail(f);
    pos = r.pos;
  }
  if (pos != size) return fail(Fault::kTrailing);
  return FieldSpots::kFixed;
}

void FixedLayout::learn(std::span<const uint8_t> bytes, std::span<const std::string> names,
                        std::span<const std::size_t> at) {
  size_ = 0;
  const std::size_t words = (bytes.size() + 7) / 8;
  std::vector<uint8_t> mask(words * 8, 0);
  auto steer = [&](std::size_t from, std::size_t n) {
    std::fill(mask.begin() + static_cast<std::ptrdiff_t>(from),
              mask.begin() + static_cast<std::ptrdiff_t>(from + n), uint8_t{0xff});
  };
  // The row was walked in full already: only whether every field is of fixed size is learnt
  // here, with no checks repeated.
  const uint8_t* data = bytes.data();
  if (bytes.size() < 5 || data[0] != kTagDocument) return;
  steer(0, 5);
  const uint32_t count = load_u32(data + 1);
  std::size_t pos = 5;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t len = load_u32(data + pos);
    steer(pos, 4 + len + 1);
    pos += 4 + len;
    const uint8_t fixed = fixed_payload(data[pos]);
    if (fixed == kNotFixed) return;
    pos += 1 + fixed;
  }
  if (pos != bytes.size()) return;
  seen_.resize(words);
  mask_.resize(words);
  for (std::size_t w = 0; w < words; ++w) {
    seen_[w] = word_at(bytes, w);
    std::memcpy(&mask_[w], mask.data() + w * 8, 8);
  }
  at_.assign(at.begin(), at.end());
  names_ = names.data();
  names_size_ = names.size();
  size_ = bytes.size();
}

ValueResult<FieldSpots> locate_fixed_fields(std::span<const uint8_t> bytes,
                                            std::span<const std::string> names,
                                            std::span<std::size_t> at, FixedLayout& layout) {
  if (at.size() != names.size()) base::stop_thread("locate_fixed_fields: one entry per name");
  if (layout.matches(bytes, names)) {
    std::copy(layout.at_.begin(), layout.at_.end(), at.begin());
    return FieldSpots::kFixed;
  }
  return learn_fixed_fields(bytes, names, at, layout);
}

ValueResult<FieldSpots> learn_fixed_fields(std::span<const uint8_t> bytes,
                                           std::span<const std::string> names,
                                           std::span<std::size_t> at, FixedLayout& layout) {
  auto spots = locate_fixed_fields(bytes, names, at);
  if (spots && *spots == FieldSpots::kFixed) layout.learn(bytes, names, at);
  return spots;
}

Value fixed_value_at(std::span<const uint8_t> bytes, std::size_t at) {
  if (at >= bytes.size() || fixed_payload(bytes[at]) == kNotFixed ||
      bytes.size() - at - 1 < fixed_payload(bytes[at])) {
    base::stop_thread("fixed_value_at: not a located value of fixed size");
  }
  const uint8_t* p = bytes.data() + at + 1;
  switch (bytes[at]) {
    case kTagInt:
      return Value::from_int(static_cast<int64_t>(load_u64(p)));
    case kTagFloat:
      return Value::from_float(std::bit_cast<double>(load_u64(p)));
    default: {
      Reader r{bytes.data(), bytes.size(), at};
      Value v;
      if (decode(r, v, 1) != Fault::kNone) base::stop_thread("fixed_value_at: undecodable value");
      return v;
    }
  }
}

}  // namespace kvoril_types::codec
