#include "kvoril_cluster/replication/hint_record.h"

#include "base/crc32c.h"
#include "base/text.h"

namespace kvoril_cluster::replication {
namespace {

void hint_put_le32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void hint_put_be(Bytes& out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t hint_le32_at(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

std::uint64_t hint_be_at(std::span<const std::uint8_t> b, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

std::string hint_lossy_utf8(std::string_view s) {
  if (base::is_valid_utf8(s)) return std::string(s);
  std::string out;
  for (std::size_t i = 0; i < s.size();) base::append_utf8(out, base::next_code_point(s, i));
  return out;
}

// Lengths are u32, so the sums below never overflow a 64-bit size.
HintParse hint_incomplete(std::size_t need) {
  HintParse p;
  p.status = HintParse::Status::kIncomplete;
  p.need = need;
  return p;
}

}  // namespace

Bytes encode_hint_record(std::string_view table, std::span<const std::uint8_t> key,
                         const WriteOp& op, Hlc hlc) {
  const auto* put = std::get_if<WriteOp::Put>(&op.v);
  Bytes out;
  out.reserve(25 + table.size() + key.size() + (put ? 4 + put->value.size() : 0));
  hint_put_le32(out, static_cast<std::uint32_t>(table.size()));
  out.insert(out.end(), table.begin(), table.end());
  hint_put_le32(out, static_cast<std::uint32_t>(key.size()));
  out.insert(out.end(), key.begin(), key.end());
  if (put) {
    out.push_back(1);
    hint_put_le32(out, static_cast<std::uint32_t>(put->value.size()));
    out.insert(out.end(), put->value.begin(), put->value.end());
  } else {
    out.push_back(0);
  }
  hint_put_be(out, hlc.physical, 8);
  hint_put_be(out, hlc.logical, 4);
  hint_put_le32(out, base::crc32c::value(out));
  return out;
}

HintExtent hint_record_extent(std::span<const std::uint8_t> buf, std::size_t pos) {
  const std::size_t avail = pos <= buf.size() ? buf.size() - pos : 0;
  const auto b = buf.subspan(pos, avail);
  HintExtent e;
  if (b.size() < 4) {
    e.need = kMinHintRecord;
    return e;
  }
  const std::size_t t = hint_le32_at(b, 0);
  std::size_t at = 4 + t;
  if (b.size() < at + 4) {
    e.need = kMinHintRecord + t;
    return e;
  }
  const std::size_t k = hint_le32_at(b, at);
  at += 4 + k;
  if (b.size() < at + 1) {
    e.need = kMinHintRecord + t + k;
    return e;
  }
  const bool is_put = b[at] == 1;
  at += 1;
  if (is_put) {
    if (b.size() < at + 4) {
      e.need = kMinHintRecord + 4 + t + k;
      return e;
    }
    at += 4 + hint_le32_at(b, at);
  }
  e.body = at + 12;
  e.need = e.body + kHintCrcBytes;
  e.complete = b.size() >= e.need;
  return e;
}

std::uint32_t hint_stored_crc(std::span<const std::uint8_t> buf, std::size_t at) {
  return hint_le32_at(buf, at);
}

HintParse parse_hint_record(std::span<const std::uint8_t> buf, std::size_t pos) {
  const HintExtent e = hint_record_extent(buf, pos);
  if (!e.complete) return hint_incomplete(e.need);
  const auto b = buf.subspan(pos, e.need);
  const std::size_t body = e.body;
  if (base::crc32c::value(b.first(body)) != hint_le32_at(b, body)) {
    HintParse p;
    p.status = HintParse::Status::kBadChecksum;
    p.next = pos + e.need;
    return p;
  }
  const std::size_t t = hint_le32_at(b, 0);
  const std::size_t k = hint_le32_at(b, 4 + t);
  const std::size_t op_at = 8 + t + k;
  const bool is_put = b[op_at] == 1;
  const std::size_t v = is_put ? hint_le32_at(b, op_at + 1) : 0;
  const std::size_t at = body - 12;
  HintParse p;
  p.status = HintParse::Status::kRecord;
  p.next = pos + e.need;
  const auto name = b.subspan(4, t);
  p.record.table = hint_lossy_utf8(std::string_view(reinterpret_cast<const char*>(name.data()),
                                                     name.size()));
  const auto key = b.subspan(8 + t, k);
  p.record.key.assign(key.begin(), key.end());
  if (is_put) {
    const auto val = b.subspan(op_at + 5, v);
    p.record.op = WriteOp::put(Bytes(val.begin(), val.end()));
  } else {
    p.record.op = WriteOp::del();
  }
  p.record.hlc.physical = hint_be_at(b, at, 8);
  p.record.hlc.logical = static_cast<std::uint32_t>(hint_be_at(b, at + 8, 4));
  return p;
}

}  // namespace kvoril_cluster::replication
