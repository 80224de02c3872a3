#include "kvoril_proto/message.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "base/result.h"
#include "base/text.h"
#include "base/thread.h"
#include "kvoril_types/codec.h"

namespace kvoril_proto::message {
namespace {

using kvoril_types::value::ValueType;

// Entries reserved ahead of a count: no more than the remaining bytes could hold at the
// smallest encoding of one entry, and never many; the vector grows with what actually decodes.
constexpr std::size_t kMaxReserve = 1024;
std::size_t reserve_for(std::uint64_t count, std::size_t remaining, std::size_t min_entry) {
  return static_cast<std::size_t>(
      std::min<std::uint64_t>({count, remaining / min_entry, kMaxReserve}));
}

// Smallest encodings: a String or a Row is a 4-byte count; a Value is a 4-byte length plus a tag;
// a batch row is a 2-byte count.
constexpr std::size_t kMinString = 4;
constexpr std::size_t kMinValue = 5;
constexpr std::size_t kMinRow = 4;
constexpr std::size_t kMinBatchRow = 2;

std::unexpected<ProtoError> fail(std::string_view text) {
  return std::unexpected(ProtoError{text});
}

DecodeResult<std::uint8_t> consistency_at(std::span<const std::uint8_t> p) {
  if (p.size() < 2) return fail(kUnexpectedEnd);
  if (p[1] > kMaxWireConsistency) return fail(kBadConsistency);
  return p[1];
}

// UTF-8 check with the ASCII texts of typical columns answered inline, eight bytes at a time.
[[gnu::always_inline]] inline bool valid_text(const std::uint8_t* p, std::size_t n) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  if (n >= 8) {
    std::uint64_t any = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      any |= w;
    }
    std::uint64_t last;
    std::memcpy(&last, p + n - 8, 8);
    if (((any | last) & kHigh) == 0) return true;
  } else {
    std::uint8_t any = 0;
    for (std::size_t i = 0; i < n; ++i) any |= p[i];
    if ((any & 0x80) == 0) return true;
  }
  return kvoril_types::codec::is_valid_utf8({p, n});
}

// The usual column values (null, numbers, timestamps, short texts) from the `len` bytes of one
// value field, into `out`, which holds Null; false for any other value, left to the general
// decoder, which also reports the faults.
//
// Tests in the order of the usual kinds rather than a switch: a row mixing kinds then costs a
// few well-predicted branches instead of a jump through a table.
[[gnu::always_inline]] inline bool decode_common(const std::uint8_t* p, std::uint32_t len,
                                                 Value& out) {
  if (len == 0) return false;
  const std::uint8_t tag = p[0];
  if (len == 9) {
    const std::uint64_t bits = wire::get_u64(p + 1);
    if (tag == kvoril_types::codec::kTagInt) {
      out.emplace<ValueType::Int>(static_cast<std::int64_t>(bits));
      return true;
    }
    if (tag == kvoril_types::codec::kTagFloat) {
      out.emplace<ValueType::Float>(std::bit_cast<double>(bits));
      return true;
    }
    if (tag == kvoril_types::codec::kTagTimestamp) {
      out.emplace<ValueType::Timestamp>(static_cast<std::int64_t>(bits));
      return true;
    }
  }
  if (tag == kvoril_types::codec::kTagString) {
    if (len < 5 || wire::get_u32(p + 1) != len - 5) return false;
    if (!valid_text(p + 5, len - 5)) return false;
    out.emplace<ValueType::String>(reinterpret_cast<const char*>(p + 5), len - 5);
    return true;
  }
  if (tag == kvoril_types::codec::kTagNull) return len == 1;
  if (tag == kvoril_types::codec::kTagBool && len == 2) {
    out.emplace<ValueType::Bool>(p[1] != 0);
    return true;
  }
  return false;
}

// `count` value fields from the cursor's position: each is a u32 length and that many bytes.
// Reads straight off the payload (one bounds check per field) and reports the cursor's faults.
DecodeResult<void> decode_values_into(Cursor& c, std::uint64_t count, std::vector<Value>& values) {
  values.reserve(reserve_for(count, c.remaining(), kMinValue));
  const std::span<const std::uint8_t> data = c.data();
  std::size_t pos = c.pos();
  for (std::uint64_t i = 0; i < count; ++i) {
    if (data.size() - pos < 4) return fail(kUnexpectedEnd);
    const std::uint32_t len = wire::get_u32(data.data() + pos);
    pos += 4;
    if (data.size() - pos < len) return fail(kUnexpectedEnd);
    const std::uint8_t* p = data.data() + pos;
    pos += len;
    Value& out = values.emplace_back();
    if (decode_common(p, len, out)) continue;
    if (!kvoril_types::codec::decode_exact_into(std::span<const std::uint8_t>(p, len), out)) {
      return fail(kBadValueEncoding);
    }
  }
  c.skip_to(pos);
  return {};
}

DecodeResult<std::vector<Value>> decode_values(Cursor& c, std::uint64_t count) {
  std::vector<Value> values;
  KV_TRY(decode_values_into(c, count, values));
  return values;
}

// Value fields are staged in a small buffer on the stack and appended to the frame a few
// kilobytes at a time: each value is written once, its length is known before it is written
// (no placeholder to patch), and the frame never holds zero-filled room waiting to be written.
class FieldWriter {
 public:
  explicit FieldWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  FieldWriter(const FieldWriter&) = delete;
  FieldWriter& operator=(const FieldWriter&) = delete;
  ~FieldWriter() { flush(); }

  void u16(std::uint16_t v) { put(v); }
  void len(std::size_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max()) {
      base::stop_thread("protocol count does not fit in 32 bits");
    }
    put(static_cast<std::uint32_t>(n));
  }

  void value(const Value& v) {
    // Most values fit what is left of the stage, the rest an empty one; only longer ones are
    // sized first and appended straight to the frame.
    if (try_stage(v)) return;
    flush();
    if (try_stage(v)) return;
    std::size_t n = kvoril_types::codec::encoded_size(v);
    if (n > std::numeric_limits<std::uint32_t>::max()) {
      base::stop_thread("protocol value does not fit in 32 bits");
    }
    wire::put_u32(out_, static_cast<std::uint32_t>(n));
    kvoril_types::codec::encode_value(v, out_);
  }

  // One row: its count, then its values. The common kinds are written by fixed-size stores into
  // the room kept free at the end of the stage, so they check neither their own size nor the
  // stage's end; any other value takes the general path.
  void row(std::span<const Value> r) { at_ = put_row(at_, r); }
  // Value fields alone, for a count written before them.
  void values(std::span<const Value> r) { at_ = put_values(at_, r); }
  void rows(std::span<const Row> rows) {
    // The position lives in a register: a store through the byte pointer may alias any member,
    // which would reload it after every write.
    std::uint8_t* at = at_;
    for (const Row& r : rows) at = put_row(at, r);
    at_ = at;
  }

  void flush() {
    out_.insert(out_.end(), stage_, at_);
    at_ = stage_;
  }

 private:
  // Texts up to this size are common-kind values; the slack holds the largest of them.
  static constexpr std::size_t kShortText = 32;
  static constexpr std::size_t kSlack = 4 + 5 + kShortText;

  static void store64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }

  // Writes the row at `at` and returns the end of what it wrote in the stage.
  [[gnu::always_inline]] std::uint8_t* put_row(std::uint8_t* at, std::span<const Value> r) {
    if (r.size() > std::numeric_limits<std::uint32_t>::max()) {
      base::stop_thread("protocol count does not fit in 32 bits");
    }
    std::uint8_t* const limit = stage_ + sizeof stage_ - kSlack;
    if (at > limit) at = flush_at(at);
    const auto count = static_cast<std::uint32_t>(r.size());
    std::memcpy(at, &count, 4);
    return put_values(at + 4, r);
  }
  [[gnu::always_inline]] std::uint8_t* put_values(std::uint8_t* at, std::span<const Value> r) {
    std::uint8_t* const limit = stage_ + sizeof stage_ - kSlack;
    for (const Value& v : r) {
      if (at > limit) at = flush_at(at);
      if (std::uint8_t* next = put_common(v, at)) {
        at = next;
      } else {
        at_ = at;
        value(v);
        at = at_;
      }
    }
    return at;
  }
  std::uint8_t* flush_at(std::uint8_t* at) {
    at_ = at;
    flush();
    return at_;
  }

  // The field (u32 length, tag, payload) of a common value at `p`, which has kSlack bytes of
  // room; the end of what was written, or nullptr for any other value.
  static std::uint8_t* put_common(const Value& v, std::uint8_t* p) {
    static_assert(std::endian::native == std::endian::little);
    // A field length and a tag in one store: bytes 0..3 the length, byte 4 the tag.
    auto head = [](std::uint64_t len, ValueType kind) {
      return len | (std::uint64_t{static_cast<std::uint8_t>(kind)} << 32);
    };
    const auto kind = static_cast<unsigned>(v.type());
    // The 8-byte kinds share one path with no branch on which of them it is: a run of rows
    // mixing them predicts as well as a column of one kind.
    constexpr unsigned kEightByteKinds = (1u << static_cast<unsigned>(ValueType::Int)) |
                                         (1u << static_cast<unsigned>(ValueType::Float)) |
                                         (1u << static_cast<unsigned>(ValueType::Timestamp));
    if (kind < 32 && ((kEightByteKinds >> kind) & 1u)) {
      const void* payload = kind == static_cast<unsigned>(ValueType::Float)
                                ? static_cast<const void*>(v.get_float())
                            : kind == static_cast<unsigned>(ValueType::Int)
                                ? static_cast<const void*>(v.get_int())
                                : static_cast<const void*>(v.get_timestamp());
      store64(p, 9 | (std::uint64_t{kind} << 32));
      std::memcpy(p + 5, payload, 8);
      return p + 13;
    }
    if (v.is_null()) {
      store64(p, head(1, ValueType::Null));
      return p + 5;
    }
    if (const std::string* text = v.get_string()) {
      {
        const std::string& s = *text;
        const std::size_t n = s.size();
        if (n > kShortText) return nullptr;
        store64(p, head(5 + n, ValueType::String));
        const std::uint32_t n32 = static_cast<std::uint32_t>(n);
        std::memcpy(p + 5, &n32, 4);
        // Two fixed-size moves that overlap in the middle: no call and no loop for the few
        // bytes of a typical column text.
        const char* src = s.data();
        std::uint8_t* dst = p + 9;
        if (n >= 16) {
          std::memcpy(dst, src, 16);
          std::memcpy(dst + n - 16, src + n - 16, 16);
        } else if (n >= 8) {
          std::memcpy(dst, src, 8);
          std::memcpy(dst + n - 8, src + n - 8, 8);
        } else if (n >= 4) {
          std::memcpy(dst, src, 4);
          std::memcpy(dst + n - 4, src + n - 4, 4);
        } else {
          for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<std::uint8_t>(src[i]);
        }
        return dst + n;
      }
    }
    if (const bool* b = v.get_bool()) {
      store64(p, head(2, ValueType::Bool) | (std::uint64_t{*b ? 1u : 0u} << 40));
      return p + 6;
    }
    return nullptr;
  }

  bool try_stage(const Value& v) {
    std::size_t left = static_cast<std::size_t>(stage_ + sizeof stage_ - at_);
    if (left < 4) return false;
    std::size_t n = kvoril_types::codec::encode_value_within(v, at_ + 4, left - 4);
    if (n == 0) return false;
    std::uint32_t len = static_cast<std::uint32_t>(n);
    std::memcpy(at_, &len, 4);
    at_ += 4 + n;
    return true;
  }
  template <class T>
  void put(T v) {
    static_assert(std::endian::native == std::endian::little);
    room(sizeof v);
    std::memcpy(at_, &v, sizeof v);
    at_ += sizeof v;
  }
  void room(std::size_t n) {
    if (static_cast<std::size_t>(stage_ + sizeof stage_ - at_) < n) flush();
  }

  std::vector<std::uint8_t>& out_;
  std::uint8_t stage_[4096];
  std::uint8_t* at_ = stage_;
};

void encode_params(std::vector<std::uint8_t>& out, const std::vector<Value>& params) {
  FieldWriter w(out);
  w.u16(static_cast<std::uint16_t>(params.size()));
  w.values(params);
}

// Room for every row at the size of the first, an eighth more for rows that run longer: one
// growth of the frame in the usual case, and never a sizing pass over all the values.
void reserve_rows(std::vector<std::uint8_t>& out, const std::vector<Row>& rows) {
  if (rows.empty()) return;
  std::size_t first = 4;
  for (const auto& v : rows.front()) first += 4 + kvoril_types::codec::encoded_size(v);
  std::size_t estimate = 4 + rows.size() * first;
  out.reserve(out.size() + estimate + estimate / 8);
}

void encode_rows(std::vector<std::uint8_t>& out, const std::vector<Row>& rows) {
  reserve_rows(out, rows);
  FieldWriter w(out);
  w.len(rows.size());
  w.rows(rows);
}

void append_columns_debug(std::string& out, const std::vector<std::string>& columns) {
  out += '[';
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ", ";
    base::append_debug_quoted(out, columns[i]);
  }
  out += ']';
}

void append_rows_debug(std::string& out, const std::vector<Row>& rows) {
  out += '[';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ", ";
    out += '[';
    for (std::size_t j = 0; j < rows[i].size(); ++j) {
      if (j) out += ", ";
      out += rows[i][j].debug_string();
    }
    out += ']';
  }
  out += ']';
}

}  // namespace

DecodeResult<const std::uint8_t*> Cursor::take(std::size_t n) {
  if (n > std::numeric_limits<std::size_t>::max() - pos_) return fail(kLengthOverflow);
  if (pos_ + n > data_.size()) return fail(kUnexpectedEnd);
  const std::uint8_t* p = data_.data() + pos_;
  pos_ += n;
  return p;
}

DecodeResult<std::uint8_t> Cursor::u8() { return *KV_TRY(take(1)); }
DecodeResult<std::uint16_t> Cursor::u16() { return wire::get_u16(KV_TRY(take(2))); }
DecodeResult<std::uint32_t> Cursor::u32() { return wire::get_u32(KV_TRY(take(4))); }
DecodeResult<std::uint64_t> Cursor::u64() { return wire::get_u64(KV_TRY(take(8))); }

DecodeResult<std::string> Cursor::string() {
  std::uint32_t len = KV_TRY(u32());
  const std::uint8_t* p = KV_TRY(take(len));
  std::span<const std::uint8_t> bytes(p, len);
  if (!kvoril_types::codec::is_valid_utf8(bytes)) return fail(kInvalidUtf8);
  return std::string(reinterpret_cast<const char*>(p), len);
}

DecodeResult<Value> Cursor::value() {
  Value v;
  KV_TRY(value_into(v));
  return v;
}

DecodeResult<void> Cursor::value_into(Value& out) {
  std::uint32_t len = KV_TRY(u32());
  const std::uint8_t* p = KV_TRY(take(len));
  if (!kvoril_types::codec::decode_exact_into(std::span<const std::uint8_t>(p, len), out)) {
    return fail(kBadValueEncoding);
  }
  return {};
}

DecodeResult<std::vector<std::string>> decode_columns(Cursor& c) {
  std::uint32_t count = KV_TRY(c.u32());
  std::vector<std::string> columns;
  columns.reserve(reserve_for(count, c.remaining(), kMinString));
  for (std::uint32_t i = 0; i < count; ++i) columns.push_back(KV_TRY(c.string()));
  return columns;
}

DecodeResult<std::vector<Row>> decode_rows(Cursor& c) {
  std::uint32_t count = KV_TRY(c.u32());
  std::vector<Row> rows;
  rows.reserve(reserve_for(count, c.remaining(), kMinRow));
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t n = KV_TRY(c.u32());
    // Built in place: no row to move into the list.
    KV_TRY(decode_values_into(c, n, rows.emplace_back()));
  }
  return rows;
}

void encode_columns(std::vector<std::uint8_t>& out, std::span<const std::string> columns) {
  wire::put_len(out, columns.size());
  for (const auto& c : columns) wire::put_string(out, c);
}

void encode_row_into(std::vector<std::uint8_t>& out, std::span<const Value> row) {
  FieldWriter w(out);
  w.row(row);
}

std::expected<void, EncodeError> ClientRequest::encode_into(std::vector<std::uint8_t>& out) const {
  auto too_many = [](std::size_t n) {
    return std::unexpected(EncodeError{"too many parameters: " + std::to_string(n) +
                                       " (at most 65535 per statement or row)"});
  };
  if (const auto* e = std::get_if<Execute>(&body); e && e->params.size() > kMaxParams) {
    return too_many(e->params.size());
  }
  if (const auto* b = std::get_if<ExecuteBatch>(&body)) {
    for (const auto& row : b->rows) {
      if (row.size() > kMaxParams) return too_many(row.size());
    }
  }
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Query> || std::is_same_v<T, Stream>) {
          wire::put_u8(out, std::is_same_v<T, Query> ? kOpQuery : kOpStream);
          wire::put_u8(out, r.consistency);
          wire::put_string(out, r.sql);
        } else if constexpr (std::is_same_v<T, Prepare>) {
          wire::put_u8(out, kOpPrepare);
          wire::put_string(out, r.sql);
        } else if constexpr (std::is_same_v<T, Execute>) {
          wire::put_u8(out, kOpExecute);
          wire::put_u8(out, r.consistency);
          wire::put_u32(out, r.id);
          encode_params(out, r.params);
        } else if constexpr (std::is_same_v<T, Close>) {
          wire::put_u8(out, kOpClose);
          wire::put_u32(out, r.id);
        } else {
          wire::put_u8(out, kOpExecuteBatch);
          wire::put_u8(out, r.consistency);
          wire::put_u32(out, r.id);
          wire::put_len(out, r.rows.size());
          for (const auto& row : r.rows) encode_params(out, row);
        }
      },
      body);
  return {};
}

DecodeResult<ClientRequest> ClientRequest::decode(std::span<const std::uint8_t> p) {
  if (p.empty()) return fail(kUnexpectedEnd);
  std::uint8_t op = p[0];
  if (op == 0 || op > kOpExecuteBatch || op == kOpTagged) return fail(kUnknownOpcode);
  switch (op) {
    case kOpQuery:
    case kOpStream: {
      std::uint8_t consistency = KV_TRY(consistency_at(p));
      Cursor c(p, 2);
      std::string sql = KV_TRY(c.string());
      if (op == kOpQuery) return ClientRequest{Query{consistency, std::move(sql)}};
      return ClientRequest{Stream{consistency, std::move(sql)}};
    }
    case kOpPrepare: {
      Cursor c(p, 1);
      return ClientRequest{Prepare{KV_TRY(c.string())}};
    }
    case kOpExecute: {
      std::uint8_t consistency = KV_TRY(consistency_at(p));
      if (p.size() < 8) return fail(kUnexpectedEnd);
      Cursor c(p, 2);
      std::uint32_t id = KV_TRY(c.u32());
      std::uint16_t count = KV_TRY(c.u16());
      return ClientRequest{Execute{consistency, id, KV_TRY(decode_values(c, count))}};
    }
    case kOpClose: {
      if (p.size() < 5) return fail(kUnexpectedEnd);
      return ClientRequest{Close{wire::get_u32(p.data() + 1)}};
    }
    default: {  // kOpExecuteBatch
      std::uint8_t consistency = KV_TRY(consistency_at(p));
      if (p.size() < 10) return fail(kUnexpectedEnd);
      Cursor c(p, 2);
      std::uint32_t id = KV_TRY(c.u32());
      std::uint32_t count = KV_TRY(c.u32());
      std::vector<Row> rows;
      rows.reserve(reserve_for(count, c.remaining(), kMinBatchRow));
      for (std::uint32_t i = 0; i < count; ++i) {
        std::uint16_t n = KV_TRY(c.u16());
        rows.push_back(KV_TRY(decode_values(c, n)));
      }
      return ClientRequest{ExecuteBatch{consistency, id, std::move(rows)}};
    }
  }
}

DecodeResult<DecodedRequest> decode_client_request(std::span<const std::uint8_t> p) {
  if (p.empty() || p[0] != kOpTagged)
    return DecodedRequest{std::nullopt, KV_TRY(ClientRequest::decode(p))};
  if (p.size() < 6) return fail(kUnexpectedEnd);
  if (p[5] == kOpTagged) return fail(kNestedTagged);
  std::uint32_t tag = wire::get_u32(p.data() + 1);
  return DecodedRequest{tag, KV_TRY(ClientRequest::decode(p.subspan(5)))};
}

void Response::encode_into(std::vector<std::uint8_t>& out) const {
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Rows>) {
          wire::put_u8(out, kTagRows);
          encode_columns(out, r.columns);
          encode_rows(out, r.rows);
        } else if constexpr (std::is_same_v<T, Mutation>) {
          wire::put_u8(out, kTagMutation);
          wire::put_u64(out, r.affected);
        } else if constexpr (std::is_same_v<T, Ddl>) {
          wire::put_u8(out, kTagDdl);
        } else if constexpr (std::is_same_v<T, Error>) {
          wire::put_u8(out, kTagError);
          wire::put_string(out, r.message);
        } else if constexpr (std::is_same_v<T, Prepared>) {
          wire::put_u8(out, kTagPrepared);
          wire::put_u32(out, r.id);
          wire::put_u16(out, r.params);
        } else if constexpr (std::is_same_v<T, RowsHeader>) {
          wire::put_u8(out, kTagRowsHeader);
          encode_columns(out, r.columns);
        } else if constexpr (std::is_same_v<T, RowsChunk>) {
          wire::put_u8(out, kTagRowsChunk);
          encode_rows(out, r.rows);
        } else {
          wire::put_u8(out, kTagRowsEnd);
        }
      },
      body);
}

DecodeResult<Response> Response::decode(std::span<const std::uint8_t> p) {
  if (p.empty()) return fail(kUnexpectedEnd);
  Cursor c(p, 1);
  switch (p[0]) {
    case kTagRows: {
      // Both parts are decoded before the record is built: an early return out of KV_TRY in
      // the middle of an aggregate initialisation skips the destruction of the members already
      // built (a leak).
      auto columns = KV_TRY(decode_columns(c));
      auto rows = KV_TRY(decode_rows(c));
      return Response{Rows{std::move(columns), std::move(rows)}};
    }
    case kTagMutation:
      if (p.size() < 9) return fail(kUnexpectedEnd);
      return Response{Mutation{wire::get_u64(p.data() + 1)}};
    case kTagDdl:
      return Response{Ddl{}};
    case kTagError:
      return Response{Error{KV_TRY(c.string())}};
    case kTagPrepared:
      if (p.size() < 7) return fail(kUnexpectedEnd);
      return Response{Prepared{wire::get_u32(p.data() + 1), wire::get_u16(p.data() + 5)}};
    case kTagRowsHeader:
      return Response{RowsHeader{KV_TRY(decode_columns(c))}};
    case kTagRowsChunk:
      return Response{RowsChunk{KV_TRY(decode_rows(c))}};
    case kTagRowsEnd:
      return Response{RowsEnd{}};
    default:
      return fail(kUnknownResponseTag);
  }
}

std::string Response::debug_string() const {
  std::string out;
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Rows>) {
          out += "Rows { columns: ";
          append_columns_debug(out, r.columns);
          out += ", rows: ";
          append_rows_debug(out, r.rows);
          out += " }";
        } else if constexpr (std::is_same_v<T, Mutation>) {
          out += "Mutation { affected: " + std::to_string(r.affected) + " }";
        } else if constexpr (std::is_same_v<T, Ddl>) {
          out += "Ddl";
        } else if constexpr (std::is_same_v<T, Error>) {
          out += "Error(";
          base::append_debug_quoted(out, r.message);
          out += ')';
        } else if constexpr (std::is_same_v<T, Prepared>) {
          out += "Prepared { id: " + std::to_string(r.id) +
                 ", params: " + std::to_string(r.params) + " }";
        } else if constexpr (std::is_same_v<T, RowsHeader>) {
          out += "RowsHeader { columns: ";
          append_columns_debug(out, r.columns);
          out += " }";
        } else if constexpr (std::is_same_v<T, RowsChunk>) {
          out += "RowsChunk { rows: ";
          append_rows_debug(out, r.rows);
          out += " }";
        } else {
          out += "RowsEnd";
        }
      },
      body);
  return out;
}

namespace {

// Whether the `len` bytes at `p` are one value as the owned decoder reads it: the common kinds
// are checked inline, any other by decoding it once into a scratch value.
[[gnu::noinline]] bool valid_other_field(const std::uint8_t* p, std::uint32_t len) {
  Value scratch;
  return kvoril_types::codec::decode_exact_into({p, len}, scratch).has_value();
}

[[gnu::always_inline]] inline bool valid_field(const std::uint8_t* p, std::uint32_t len) {
  // Field lengths of the kinds whose every payload of their size is valid, by tag; a table
  // rather than a switch, so that mixed kinds in a row cost no jump through a table.
  static constexpr std::uint8_t kFixedField[16] = {1, 2, 9, 9, 21, 0, 0, 17, 9};
  if (len != 0) {
    const std::uint8_t tag = p[0];
    if (len == kFixedField[tag & 15] && tag < 16) return true;
    if (tag == kvoril_types::codec::kTagString && len >= 5 && wire::get_u32(p + 1) == len - 5) {
      return valid_text(p + 5, len - 5);
    }
  }
  return valid_other_field(p, len);
}

[[noreturn]] void wrong_view_kind(ValueType want) {
  base::stop_thread("value view read as " + std::string(kvoril_types::value::debug_string(want)));
}

}  // namespace

bool ValueView::as_bool() const {
  if (kind() != ValueType::Bool) wrong_view_kind(ValueType::Bool);
  return bytes_[1] != 0;
}

std::int64_t ValueView::as_int() const {
  if (kind() != ValueType::Int) wrong_view_kind(ValueType::Int);
  return static_cast<std::int64_t>(wire::get_u64(bytes_.data() + 1));
}

double ValueView::as_float() const {
  if (kind() != ValueType::Float) wrong_view_kind(ValueType::Float);
  return std::bit_cast<double>(wire::get_u64(bytes_.data() + 1));
}

std::int64_t ValueView::as_timestamp() const {
  if (kind() != ValueType::Timestamp) wrong_view_kind(ValueType::Timestamp);
  return static_cast<std::int64_t>(wire::get_u64(bytes_.data() + 1));
}

std::string_view ValueView::as_string() const {
  if (kind() != ValueType::String) wrong_view_kind(ValueType::String);
  return {reinterpret_cast<const char*>(bytes_.data() + 5), bytes_.size() - 5};
}

std::span<const std::uint8_t> ValueView::as_bytes() const {
  if (kind() != ValueType::Bytes) wrong_view_kind(ValueType::Bytes);
  return bytes_.subspan(5);
}

Value ValueView::to_value() const {
  Value out;
  if (decode_common(bytes_.data(), static_cast<std::uint32_t>(bytes_.size()), out)) return out;
  if (!kvoril_types::codec::decode_exact_into(bytes_, out)) {
    base::stop_thread("value view over bytes that decoding refused");
  }
  return out;
}

ValueView RowView::field(std::size_t i) const {
  if (i >= count_) base::stop_thread("row view field out of range");
  Iterator it = begin();
  for (; i > 0; --i) ++it;
  return *it;
}

DecodeResult<RowsView> RowsView::decode(std::span<const std::uint8_t> p) {
  if (p.empty()) return fail(kUnexpectedEnd);
  if (p[0] != kTagRows && p[0] != kTagRowsChunk) return fail(kUnknownResponseTag);
  RowsView view;
  const std::uint8_t* const data = p.data();
  const std::size_t size = p.size();
  std::size_t pos = 1;
  auto count_at = [&](std::uint32_t& n) {
    if (size - pos < 4) return false;
    n = wire::get_u32(data + pos);
    pos += 4;
    return true;
  };
  std::uint32_t count = 0;
  if (p[0] == kTagRows) {
    if (!count_at(count)) return fail(kUnexpectedEnd);
    view.columns_.reserve(reserve_for(count, size - pos, kMinString));
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t len = 0;
      if (!count_at(len) || size - pos < len) return fail(kUnexpectedEnd);
      if (!valid_text(data + pos, len)) return fail(kInvalidUtf8);
      view.columns_.emplace_back(reinterpret_cast<const char*>(data + pos), len);
      pos += len;
    }
  }
  if (!count_at(count)) return fail(kUnexpectedEnd);
  view.rows_.reserve(reserve_for(count, size - pos, kMinRow));
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t n = 0;
    if (!count_at(n)) return fail(kUnexpectedEnd);
    const std::size_t begin = pos;
    for (std::uint32_t j = 0; j < n; ++j) {
      std::uint32_t len = 0;
      if (!count_at(len) || size - pos < len) return fail(kUnexpectedEnd);
      if (!valid_field(data + pos, len)) return fail(kBadValueEncoding);
      pos += len;
    }
    view.rows_.push_back(Span{data + begin, data + pos, n});
  }
  return view;
}

std::vector<Row> RowsView::to_rows() const {
  std::vector<Row> rows;
  rows.reserve(rows_.size());
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const RowView r = row(i);
    Row& out = rows.emplace_back();
    out.reserve(r.size());
    for (ValueView v : r) out.push_back(v.to_value());
  }
  return rows;
}

void tag_response(std::vector<std::uint8_t>& out, std::uint32_t tag) {
  wire::put_u8(out, kTagPrefix);
  wire::put_u32(out, tag);
}

}  // namespace kvoril_proto::message
