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

// The usual column values (null, numbers, timestamps, short texts) from the `len` bytes of one
// value field, into `out`, which holds Null; false for any other value, left to the general
// decoder, which also reports the faults.
bool decode_common(const std::uint8_t* p, std::uint32_t len, Value& out) {
  if (len == 0) return false;
  switch (p[0]) {
    case kvoril_types::codec::kTagNull:
      return len == 1;
    case kvoril_types::codec::kTagBool:
      if (len != 2) return false;
      out.emplace<ValueType::Bool>(p[1] != 0);
      return true;
    case kvoril_types::codec::kTagInt:
    case kvoril_types::codec::kTagFloat:
    case kvoril_types::codec::kTagTimestamp: {
      if (len != 9) return false;
      std::uint64_t bits = wire::get_u64(p + 1);
      if (p[0] == kvoril_types::codec::kTagInt) {
        out.emplace<ValueType::Int>(static_cast<std::int64_t>(bits));
      } else if (p[0] == kvoril_types::codec::kTagFloat) {
        out.emplace<ValueType::Float>(std::bit_cast<double>(bits));
      } else {
        out.emplace<ValueType::Timestamp>(static_cast<std::int64_t>(bits));
      }
      return true;
    }
    case kvoril_types::codec::kTagString: {
      if (len < 5 || wire::get_u32(p + 1) != len - 5) return false;
      std::span<const std::uint8_t> text(p + 5, len - 5);
      if (!kvoril_types::codec::is_valid_utf8(text)) return false;
      out.emplace<ValueType::String>(reinterpret_cast<const char*>(text.data()), text.size());
      return true;
    }
    default:
      return false;
  }
}

// `count` value fields from the cursor's position: each is a u32 length and that many bytes.
// Reads straight off the payload (one bounds check per field) and reports the cursor's faults.
DecodeResult<std::vector<Value>> decode_values(Cursor& c, std::uint64_t count) {
  std::vector<Value> values;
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

  void flush() {
    out_.insert(out_.end(), stage_, at_);
    at_ = stage_;
  }

 private:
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
  for (const auto& v : params) w.value(v);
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
  for (const auto& r : rows) {
    w.len(r.size());
    for (const auto& v : r) w.value(v);
  }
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
    rows.push_back(KV_TRY(decode_values(c, n)));
  }
  return rows;
}

void encode_columns(std::vector<std::uint8_t>& out, std::span<const std::string> columns) {
  wire::put_len(out, columns.size());
  for (const auto& c : columns) wire::put_string(out, c);
}

void encode_row_into(std::vector<std::uint8_t>& out, std::span<const Value> row) {
  FieldWriter w(out);
  w.len(row.size());
  for (const auto& v : row) w.value(v);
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

void tag_response(std::vector<std::uint8_t>& out, std::uint32_t tag) {
  wire::put_u8(out, kTagPrefix);
  wire::put_u32(out, tag);
}

}  // namespace kvoril_proto::message
