#include "kvoril_proto/message.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// `count` value fields of the payload from `pos`, which is moved past them: each is a u32 length
// and that many bytes. Reads straight off the payload (one bounds check per field) and reports
// the cursor's faults. Inline, so a frame of rows keeps its position in a register throughout.
[[gnu::always_inline]] inline DecodeResult<void> values_at(const std::uint8_t* data,
                                                           std::size_t size, std::size_t& pos,
                                                           std::uint64_t count,
                                                           std::vector<Value>& values) {
  values.reserve(reserve_for(count, size - pos, kMinValue));
  std::size_t at = pos;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (size - at < 4) return fail(kUnexpectedEnd);
    const std::uint32_t len = wire::get_u32(data + at);
    at += 4;
    if (size - at < len) return fail(kUnexpectedEnd);
    const std::uint8_t* p = data + at;
    at += len;
    Value& out = values.emplace_back();
    if (decode_common(p, len, out)) continue;
    if (!kvoril_types::codec::decode_exact_into(std::span<const std::uint8_t>(p, len), out)) {
      return fail(kBadValueEncoding);
    }
  }
  pos = at;
  return {};
}

DecodeResult<std::vector<Value>> decode_values(Cursor& c, std::uint64_t count) {
  std::vector<Value> values;
  std::size_t pos = c.pos();
  KV_TRY(values_at(c.data().data(), c.data().size(), pos, count, values));
  c.skip_to(pos);
  return values;
}

// Whether the 8-byte payloads (integers, floats, timestamps) lie at their value's first byte, as
// the row writer copies them from without asking the value which kind it holds. Checked once at
// start-up; until then, or with another layout, the writer asks.
const bool kPayloadAtStart = [] {
  const Value i = Value::from_int(1), f = Value::from_float(1), t = Value::from_timestamp(1);
  return static_cast<const void*>(i.get_int()) == static_cast<const void*>(&i) &&
         static_cast<const void*>(f.get_float()) == static_cast<const void*>(&f) &&
         static_cast<const void*>(t.get_timestamp()) == static_cast<const void*>(&t);
}();

// Value fields are written straight into the frame: room for an estimate of the whole answer is
// made once, each value is written once where it ends up, its length known before it is written
// (no placeholder to patch), and the frame is cut back to what was written at the end. The room
// is zero-filled by the vector as it is made, one memset of the estimate: cheaper than writing
// the fields to a buffer apart and copying them in.
class FieldWriter {
 public:
  // Texts up to this size are common-kind values; a common field takes at most kMaxCommon bytes,
  // and every store of one stays within them.
  static constexpr std::size_t kShortText = 32;
  static constexpr std::size_t kMaxCommon = 4 + 5 + kShortText;
  // The room the fields of `r` are written into: the memory of its values, at least as large as
  // their fields at the largest common size, so no multiplication per row.
  static std::size_t room_for(std::span<const Value> r) { return r.size_bytes(); }

  FieldWriter(std::vector<std::uint8_t>& out, std::size_t estimate) : out_(out) {
    const std::size_t at = out.size();
    out_.resize(at + estimate);
    at_ = out_.data() + at;
    end_ = out_.data() + out_.size();
  }
  FieldWriter(const FieldWriter&) = delete;
  FieldWriter& operator=(const FieldWriter&) = delete;
  ~FieldWriter() { out_.resize(static_cast<std::size_t>(at_ - out_.data())); }

  void u16(std::uint16_t v) { put(v); }
  void len(std::size_t n) { put(count32(n)); }

  // One row: its count, then its values.
  void row(std::span<const Value> r) {
    at_ = kPayloadAtStart ? put_row<true>(at_, end_, r) : put_row<false>(at_, end_, r);
  }
  // Value fields alone, for a count written before them.
  void values(std::span<const Value> r) {
    room(room_for(r));
    const Value* first = r.data();
    const Value* last = first + r.size();
    at_ = kPayloadAtStart ? put_values<true>(at_, end_, first, last)
                          : put_values<false>(at_, end_, first, last);
  }
  void rows(std::span<const Row> rows) {
    if (!kPayloadAtStart) [[unlikely]] return rows_asking(rows);
    // The position and the frame's end live in registers: a store through the byte pointer may
    // alias any member, which would reload them after every write.
    std::uint8_t* at = at_;
    std::uint8_t* end = end_;
    const Row* r = rows.data();
    const Row* last = r + rows.size();
    switch (rows.empty() ? 0 : r->size()) {
      case 1: at = rows_of_width<1>(at, end, r, last); break;
      case 2: at = rows_of_width<2>(at, end, r, last); break;
      case 3: at = rows_of_width<3>(at, end, r, last); break;
      case 4: at = rows_of_width<4>(at, end, r, last); break;
      case 5: at = rows_of_width<5>(at, end, r, last); break;
      case 6: at = rows_of_width<6>(at, end, r, last); break;
      case 7: at = rows_of_width<7>(at, end, r, last); break;
      case 8: at = rows_of_width<8>(at, end, r, last); break;
      default:
        for (; r != last; ++r) at = put_row<true>(at, end, *r);
    }
    at_ = at;
  }

 private:
  static constexpr std::size_t kGrowStep = 4096;

  // rows() where the row loop cannot copy payloads from the start of a value.
  [[gnu::noinline]] void rows_asking(std::span<const Row> rows) {
    std::uint8_t* at = at_;
    std::uint8_t* end = end_;
    for (const Row& r : rows) at = put_row<false>(at, end, r);
    at_ = at;
  }
  static_assert(sizeof(Value) >= kMaxCommon);

  static std::uint32_t count32(std::size_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max()) {
      base::stop_thread("protocol count does not fit in 32 bits");
    }
    return static_cast<std::uint32_t>(n);
  }
  static void store64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }

  // Makes room for `n` more bytes at `at` (which may move) and returns where `at` now is. Only
  // the room asked for and a step more is filled; the vector's own growth keeps reallocations
  // few for an answer that outruns its estimate.
  //
  // The kept position follows the frame too: the row loops hold theirs in a register, and a
  // thread stop or a failed allocation after a move would otherwise leave the cut-back at the
  // end measuring from freed memory.
  [[gnu::noinline]] std::uint8_t* grow(std::uint8_t* at, std::size_t n) {
    const std::size_t used = static_cast<std::size_t>(at - out_.data());
    out_.resize(used + n + std::max(kGrowStep, used / 8));
    end_ = out_.data() + out_.size();
    at_ = out_.data() + used;
    return at_;
  }
  void room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - at_) < n) at_ = grow(at_, n);
  }
  template <class T>
  void put(T v) {
    static_assert(std::endian::native == std::endian::little);
    room(sizeof v);
    std::memcpy(at_, &v, sizeof v);
    at_ += sizeof v;
  }

  // Writes the row at `at` and returns the end of what it wrote; `end` is the frame's end, moved
  // when the frame grows. Room for the row at its largest common size is made once, so the
  // values check neither their own size nor the frame's end.
  template <bool kWhole>
  [[gnu::always_inline]] std::uint8_t* put_row(std::uint8_t* at, std::uint8_t*& end,
                                               std::span<const Value> r) {
    const std::uint32_t count = count32(r.size());
    const std::size_t need = 4 + room_for(r);
    if (static_cast<std::size_t>(end - at) < need) [[unlikely]] {
      at = grow(at, need);
      end = end_;
    }
    std::memcpy(at, &count, 4);
    return put_values<kWhole>(at + 4, end, r.data(), r.data() + r.size());
  }
  // The values from `v` to `last` at `at`, which has kMaxCommon bytes of room for each of them;
  // kWhole: kPayloadAtStart holds.
  template <bool kWhole>
  [[gnu::always_inline]] std::uint8_t* put_values(std::uint8_t* at, std::uint8_t*& end,
                                                  const Value* v, const Value* last) {
    for (; v != last; ++v) {
      at = put_value<kWhole>(at, end, *v, static_cast<std::size_t>(last - v - 1));
    }
    return at;
  }
  // One value at `at`, which has kMaxCommon bytes of room for it and for each of the `after`
  // values that follow it in the row; returns the end of what it wrote.
  template <bool kWhole>
  [[gnu::always_inline]] std::uint8_t* put_value(std::uint8_t* at, std::uint8_t*& end,
                                                 const Value& v, std::size_t after) {
    // The kinds of typical columns are written here, each with fixed-size moves and no test of
    // its own size; anything else goes through one call.
    const auto kind = static_cast<unsigned>(v.type());
    if (kWhole && (kind == kInt || kind == kFloat || kind == kTimestamp)) {
#if defined(__SSE2__)
      // Header and payload in one 16-byte store: the row loop is bound by its stores.
      const __m128i payload = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&v));
      const __m128i head =
          _mm_cvtsi64_si128(static_cast<long long>(9 | (std::uint64_t{kind} << 32)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(at),
                       _mm_or_si128(head, _mm_slli_si128(payload, 5)));
#else
      store64(at, 9 | (std::uint64_t{kind} << 32));
      std::memcpy(at + 5, static_cast<const void*>(&v), 8);
#endif
      return at + 13;
    }
    if (const std::string* text = v.get_string()) {
      // A text of up to 16 bytes whose string holds at least 16 (capacity() leaves out the
      // terminator's byte: 15 for one kept in place, more for any allocated one) is copied
      // with one 16-byte move; what it copies past the text is overwritten by the next field or
      // cut off at the end.
      const std::size_t n = text->size();
      const std::uint64_t head = (5 + n) | (std::uint64_t{kvoril_types::codec::kTagString} << 32);
#if defined(__SSE2__)
      if (kEveryTextHoldsSixteen && n <= 15) [[likely]] {
        // The length fits bytes 5..7 of the header's store; its last byte (zero) goes in front
        // of the text in the 16-byte one.
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text->data()));
        store64(at, head | (n << 40));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 8), _mm_slli_si128(bytes, 1));
        return at + 9 + n;
      }
#endif
      if (n <= 16 && text->capacity() >= 15) [[likely]] {
        store64(at, head);
        store64(at + 5, n);
        std::memcpy(at + 9, text->data(), 16);
        return at + 9 + n;
      }
    }
    if (kind == kNull) {
      store64(at, 1 | (std::uint64_t{kvoril_types::codec::kTagNull} << 32));
      return at + 5;
    }
    at = put_rest(v, at, kMaxCommon * after);
    end = end_;
    return at;
  }

  // The rows of a frame whose rows have `kWidth` values, as most frames' rows all have: each row
  // is written by straight-line code with a copy of the value writer per column, so the branches
  // on kinds are taken per column (a column mostly holds one kind) and no loop runs over a
  // row's few values. Rows of another width take the general path.
  template <std::size_t kWidth>
  [[gnu::always_inline]] std::uint8_t* rows_of_width(std::uint8_t* at, std::uint8_t*& end,
                                                     const Row* r, const Row* last) {
    for (; r != last; ++r) {
      // Read before the count is stored: a byte store may alias the row, which would be read
      // again after it.
      const Value* v = r->data();
      if (r->size() != kWidth) [[unlikely]] {
        at = put_row<true>(at, end, *r);
        continue;
      }
      constexpr std::size_t kNeed = 4 + kWidth * sizeof(Value);
      if (static_cast<std::size_t>(end - at) < kNeed) [[unlikely]] {
        at = grow(at, kNeed);
        end = end_;
      }
      const std::uint32_t count = kWidth;
      std::memcpy(at, &count, 4);
      at = put_columns(at + 4, end, v, std::make_index_sequence<kWidth>());
    }
    return at;
  }
  template <std::size_t... kColumn>
  [[gnu::always_inline]] std::uint8_t* put_columns(std::uint8_t* at, std::uint8_t*& end,
                                                   const Value* v,
                                                   std::index_sequence<kColumn...>) {
    ((at = put_value<true>(at, end, v[kColumn], sizeof...(kColumn) - kColumn - 1)), ...);
    return at;
  }

  // Whether every string holds at least 16 bytes: one that keeps its text in place has a
  // 16-byte buffer, and this library allocates only for texts longer than that buffer holds.
#if defined(__GLIBCXX__) && _GLIBCXX_USE_CXX11_ABI
  static constexpr bool kEveryTextHoldsSixteen = true;
#else
  static constexpr bool kEveryTextHoldsSixteen = false;
#endif
  static_assert(!kEveryTextHoldsSixteen || sizeof(std::string) >= 32);

  static constexpr unsigned kNull = static_cast<unsigned>(ValueType::Null);
  static constexpr unsigned kInt = static_cast<unsigned>(ValueType::Int);
  static constexpr unsigned kFloat = static_cast<unsigned>(ValueType::Float);
  static constexpr unsigned kTimestamp = static_cast<unsigned>(ValueType::Timestamp);

  // Any value the row loop does not write itself, at `at`, leaving `rest` bytes of room after it.
  [[gnu::noinline]] std::uint8_t* put_rest(const Value& v, std::uint8_t* at, std::size_t rest) {
    if (std::uint8_t* next = put_common(v, at)) return next;
    return put_other(v, at, rest);
  }

  // Any value through the value codec, at `at`, leaving `rest` bytes of room after it.
  [[gnu::noinline]] std::uint8_t* put_other(const Value& v, std::uint8_t* at, std::size_t rest) {
    const std::size_t left = static_cast<std::size_t>(end_ - at);
    std::size_t n =
        left >= rest + 4 ? kvoril_types::codec::encode_value_within(v, at + 4, left - rest - 4) : 0;
    if (n == 0) {
      // Too long for the room left: the frame grows by the value's size, which only such a
      // value is asked for.
      n = kvoril_types::codec::encoded_size(v);
      if (n > std::numeric_limits<std::uint32_t>::max()) {
        base::stop_thread("protocol value does not fit in 32 bits");
      }
      at = grow(at, 4 + n + rest);
      kvoril_types::codec::encode_value_within(v, at + 4, n);
    }
    if (n > std::numeric_limits<std::uint32_t>::max()) {
      base::stop_thread("protocol value does not fit in 32 bits");
    }
    const auto len = static_cast<std::uint32_t>(n);
    std::memcpy(at, &len, 4);
    return at + 4 + n;
  }

  // The field (u32 length, tag, payload) of a common value at `p`, which has kMaxCommon bytes of
  // room; the end of what was written, or nullptr for any other value. The length and the tag
  // go in one store (bytes 0..3 the length, byte 4 the tag); the bytes a store writes past the
  // field are overwritten by the next one or cut off at the end.
  //
  // One test per kind in the order of the usual column kinds: each checked access is then known
  // to succeed, and a row mixing kinds costs a few well-predicted branches.
  [[gnu::always_inline]] static std::uint8_t* put_common(const Value& v, std::uint8_t* p) {
    static_assert(std::endian::native == std::endian::little);
    auto head = [](std::uint64_t len, std::uint8_t tag) {
      return len | (std::uint64_t{tag} << 32);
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
    if (const std::string* text = v.get_string()) {
      const std::size_t n = text->size();
      if (n > kShortText) return nullptr;
      store64(p, head(5 + n, kvoril_types::codec::kTagString));
      store64(p + 5, n);
      // Two fixed-size moves that overlap in the middle: no call and no loop for the few bytes
      // of a typical column text.
      const char* src = text->data();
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
    if (v.is_null()) {
      store64(p, head(1, kvoril_types::codec::kTagNull));
      return p + 5;
    }
    if (const bool* b = v.get_bool()) {
      store64(p, head(2, kvoril_types::codec::kTagBool) | (std::uint64_t{*b ? 1u : 0u} << 40));
      return p + 6;
    }
    return nullptr;
  }

  std::vector<std::uint8_t>& out_;
  std::uint8_t* at_ = nullptr;
  std::uint8_t* end_ = nullptr;
};

void encode_params(std::vector<std::uint8_t>& out, const std::vector<Value>& params) {
  FieldWriter w(out, 2 + FieldWriter::room_for(params));
  w.u16(static_cast<std::uint16_t>(params.size()));
  w.values(params);
}

// Room for every row at the size of the first, and the room the last row asks for: no growth of
// the frame when the rows are alike, and never a sizing pass over all the values. The room is
// zero-filled as it is made, so it is not padded further: rows that run longer grow the frame by
// an eighth at a time. A first row of long values counts as common ones, so one large document
// does not make every row take its room.
std::size_t rows_estimate(const std::vector<Row>& rows) {
  if (rows.empty()) return 4;
  const Row& front = rows.front();
  const std::size_t most = 4 + FieldWriter::room_for(front);
  std::size_t first = 4;
  for (const auto& v : front) first += 4 + kvoril_types::codec::encoded_size(v);
  const std::size_t estimate = 4 + rows.size() * std::min(first, most);
  return estimate + most;
}

void encode_rows(std::vector<std::uint8_t>& out, const std::vector<Row>& rows) {
  FieldWriter w(out, rows_estimate(rows));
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
  const std::uint8_t* const data = c.data().data();
  const std::size_t size = c.data().size();
  std::size_t pos = c.pos();
  for (std::uint32_t i = 0; i < count; ++i) {
    if (size - pos < 4) return fail(kUnexpectedEnd);
    const std::uint32_t n = wire::get_u32(data + pos);
    pos += 4;
    // Built in place: no row to move into the list.
    KV_TRY(values_at(data, size, pos, n, rows.emplace_back()));
  }
  c.skip_to(pos);
  return rows;
}

void encode_columns(std::vector<std::uint8_t>& out, std::span<const std::string> columns) {
  wire::put_len(out, columns.size());
  for (const auto& c : columns) wire::put_string(out, c);
}

void encode_row_into(std::vector<std::uint8_t>& out, std::span<const Value> row) {
  FieldWriter w(out, 4 + FieldWriter::room_for(row));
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

DecodeResult<BatchRows> BatchRows::open(std::span<const std::uint8_t> p) {
  if (p.empty()) return fail(kUnexpectedEnd);
  if (p[0] != kOpExecuteBatch) return fail(kUnknownOpcode);
  std::uint8_t consistency = KV_TRY(consistency_at(p));
  if (p.size() < 10) return fail(kUnexpectedEnd);
  Cursor c(p, 2);
  std::uint32_t id = KV_TRY(c.u32());
  std::uint32_t count = KV_TRY(c.u32());
  // One scratch row, reused: checking costs no more memory than the widest row.
  std::vector<Value> scratch;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint16_t n = KV_TRY(c.u16());
    scratch.clear();
    std::size_t pos = c.pos();
    KV_TRY(values_at(c.data().data(), c.data().size(), pos, n, scratch));
    c.skip_to(pos);
  }
  return BatchRows(p, consistency, id, count);
}

void BatchRows::next(std::vector<Row>& out, std::size_t max) {
  out.clear();
  while (read_ < count_ && out.size() < max) {
    // Checked by open; a failure here would end the rows rather than read past them.
    auto n = cursor_.u16();
    auto row = n ? decode_values(cursor_, *n) : DecodeResult<std::vector<Value>>{};
    if (!n || !row) {
      read_ = count_;
      return;
    }
    out.push_back(std::move(*row));
    ++read_;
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

// Whether a field of this tag and length is valid whatever its payload bytes: the kinds of one
// size. A table rather than a switch, so that mixed kinds in a row cost no jump through a table.
[[gnu::always_inline]] inline bool fixed_field(std::uint8_t tag, std::uint32_t len) {
  static constexpr std::uint8_t kFixedField[16] = {1, 2, 9, 9, 21, 0, 0, 17, 9};
  return len == kFixedField[tag & 15] && tag < 16;
}

[[gnu::always_inline]] inline bool valid_field(const std::uint8_t* p, std::uint32_t len) {
  if (len != 0) {
    const std::uint8_t tag = p[0];
    if (fixed_field(tag, len)) return true;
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

void ValueView::wrong_kind(ValueType want) { wrong_view_kind(want); }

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
  return at(base_, offsets_[i]);
}

// Checks the rows of a payload into a view. A row is first compared with the one before it: when
// it has the same count and every field the same length and kind, its fields lie where the last
// row's did, and one masked comparison of its bytes with the last row's checks every length, tag
// and text length, and that its texts are ASCII, sixteen bytes at a time and without walking
// from field to field; only arrays, documents and the like are then read on their own, and the
// row shares the last row's offsets. Any difference sends the row through the full check, which
// alone reports faults, so both paths accept and refuse exactly what the owned decode does.
class RowsDecoder {
 public:
  RowsDecoder(std::span<const std::uint8_t> p, RowsView& view)
      : data_(p.data()), size_(p.size()), view_(view) {}

  DecodeResult<void> run() {
    if (size_ == 0) return fail(kUnexpectedEnd);
    if (data_[0] != kTagRows && data_[0] != kTagRowsChunk) return fail(kUnknownResponseTag);
    if (size_ > std::numeric_limits<std::uint32_t>::max()) return fail(kLengthOverflow);
    view_.data_ = data_;
    pos_ = 1;
    std::uint32_t count = 0;
    if (data_[0] == kTagRows) {
      if (!count_at(count)) return fail(kUnexpectedEnd);
      view_.columns_.reserve(reserve_for(count, size_ - pos_, kMinString));
      for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t len = 0;
        if (!count_at(len) || size_ - pos_ < len) return fail(kUnexpectedEnd);
        if (!valid_text(data_ + pos_, len)) return fail(kInvalidUtf8);
        view_.columns_.emplace_back(reinterpret_cast<const char*>(data_ + pos_), len);
        pos_ += len;
      }
    }
    if (!count_at(count)) return fail(kUnexpectedEnd);
    row_count_ = count;
    // The loop keeps its position, its place in the row list and the last row's layout in
    // locals: kept in members, each row would wait for the stores of the one before.
    auto& rows = view_.rows_;
    rows.resize(reserve_for(count, size_ - pos_, kMinRow) + kBatch);
    RowsView::Entry* out = rows.data();
    RowsView::Entry* limit = out + rows.size();
    std::size_t pos = pos_;
    Layout last;
    // Rows checked one by one since a batch last failed; batches wait until a run of rows has
    // matched, so rows that keep changing layout do not pay for failed batches.
    std::size_t since_batch_failed = kBatch;
    for (std::uint32_t left = count; left > 0;) {
      if (static_cast<std::size_t>(limit - out) < std::min<std::size_t>(left, kBatch)) {
        // No more than the rows the remaining bytes can hold, at four bytes each.
        const std::size_t used = static_cast<std::size_t>(out - rows.data());
        rows.resize(used + std::min<std::size_t>(std::max<std::size_t>(used, 64),
                                                 (size_ - pos) / kMinRow + kBatch));
        out = rows.data() + used;
        limit = rows.data() + rows.size();
      }
      // The comparison reads whole blocks from the row's count on: the last block may run past
      // the row, never past the payload.
      if (size_ - pos >= last.blocks) {
#if defined(__SSE2__)
        if (since_batch_failed >= kBatch && left >= kBatch && !last.others &&
            last.blocks <= 2 * kPair &&
            (size_ - pos - last.blocks) / last.size >= kBatch - 1) {
          const auto at = static_cast<std::uint32_t>(pos + 4);
          const bool same = last.blocks == kPair ? batch_same<1>(data_ + pos, at, last, out)
                                                 : batch_same<2>(data_ + pos, at, last, out);
          if (same) {
            out += kBatch;
            pos += kBatch * last.size;
            left -= kBatch;
            continue;
          }
          since_batch_failed = 0;
        }
#endif
        if (same_as_last(data_ + pos, last)) {
          *out++ = {static_cast<std::uint32_t>(pos + 4), last.shape};
          pos += last.size;
          --left;
          ++since_batch_failed;
          continue;
        }
      }
      if (size_ - pos < 4) return fail(kUnexpectedEnd);
      const std::uint32_t n = wire::get_u32(data_ + pos);
      pos += 4;
      KV_TRY(row_in_full(pos, n, *out++));
      --left;
      last = layout();
    }
    rows.resize(static_cast<std::size_t>(out - rows.data()));
    view_.offsets_.resize(offsets_used_);
    return {};
  }

 private:
  static constexpr std::size_t kBlock = 16;
  // Templates are whole pairs of blocks, compared a pair at a time.
  static constexpr std::size_t kPair = 2 * kBlock;

  // What the loop needs of the last row's layout; no row is compared before the first is read.
  struct Layout {
    std::size_t size = 0;  // count included
    std::size_t blocks = std::numeric_limits<std::size_t>::max();
    std::uint32_t shape = 0;
    const std::uint8_t* want = nullptr;
    const std::uint8_t* mask = nullptr;
    bool others = false;
  };
  Layout layout() const {
    if (!learnt_) return {};
    return {std::size_t{last_size_} + 4, mask_.size(), last_shape_, want_.data(), mask_.data(),
            !others_.empty()};
  }

  bool count_at(std::uint32_t& n) {
    if (size_ - pos_ < 4) return false;
    n = wire::get_u32(data_ + pos_);
    pos_ += 4;
    return true;
  }

  // Rows compared kBatch at a time, each against the template held in registers, with one test
  // at the end: the rows do not wait on one another's outcome.
  static constexpr std::size_t kBatch = 8;
#if defined(__SSE2__)
  // Whether the kBatch rows from `row` on, last.size bytes apart, all have the last row's
  // layout; their entries are written to `out` either way.
  template <int Pairs>
  [[gnu::always_inline]] static bool batch_same(const std::uint8_t* row, std::uint32_t at,
                                                const Layout& last, RowsView::Entry* out) {
    static_assert(Pairs == 1 || Pairs == 2);
    auto load = [](const std::uint8_t* p) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    const __m128i want0 = load(last.want), want1 = load(last.want + kBlock);
    const __m128i mask0 = load(last.mask), mask1 = load(last.mask + kBlock);
    __m128i want2 = want0, want3 = want0, mask2 = mask0, mask3 = mask0;
    if constexpr (Pairs == 2) {
      want2 = load(last.want + 2 * kBlock);
      want3 = load(last.want + 3 * kBlock);
      mask2 = load(last.mask + 2 * kBlock);
      mask3 = load(last.mask + 3 * kBlock);
    }
    auto off = [](const std::uint8_t* p, __m128i want, __m128i mask) {
      return _mm_and_si128(_mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                                         want),
                           mask);
    };
    __m128i differ = _mm_setzero_si128();
    const auto size = static_cast<std::uint32_t>(last.size);
    for (std::size_t r = 0; r < kBatch; ++r, row += size, at += size) {
      __m128i d = _mm_or_si128(off(row, want0, mask0), off(row + kBlock, want1, mask1));
      if constexpr (Pairs == 2) {
        d = _mm_or_si128(d, _mm_or_si128(off(row + 2 * kBlock, want2, mask2),
                                         off(row + 3 * kBlock, want3, mask3)));
      }
      differ = _mm_or_si128(differ, d);
      out[r] = {at, last.shape};
    }
    return _mm_movemask_epi8(_mm_cmpeq_epi8(differ, _mm_setzero_si128())) == 0xffff;
  }
#endif

  // Whether the row at `row` (its count first) has the last row's layout.
  [[gnu::always_inline]] bool same_as_last(const std::uint8_t* row, const Layout& last) const {
#if defined(__SSE2__)
    auto block = [&](std::size_t k) {
      const __m128i got = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k));
      const __m128i want = _mm_loadu_si128(reinterpret_cast<const __m128i*>(last.want + k));
      const __m128i mask = _mm_loadu_si128(reinterpret_cast<const __m128i*>(last.mask + k));
      return _mm_and_si128(_mm_xor_si128(got, want), mask);
    };
    __m128i differ = _mm_setzero_si128();
    for (std::size_t k = 0; k < last.blocks; k += kPair) {
      differ = _mm_or_si128(differ, _mm_or_si128(block(k), block(k + kBlock)));
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(differ, _mm_setzero_si128())) != 0xffff) return false;
#else
    std::uint64_t differ = 0;
    for (std::size_t k = 0; k < last.blocks; k += 8) {
      std::uint64_t got, want, mask;
      std::memcpy(&got, row + k, 8);
      std::memcpy(&want, last.want + k, 8);
      std::memcpy(&mask, last.mask + k, 8);
      differ |= (got ^ want) & mask;
    }
    if (differ != 0) return false;
#endif
    if (last.others) [[unlikely]] {
      for (const auto& [at, len] : others_) {
        if (!valid_field(row + 4 + at, len)) return false;
      }
    }
    return true;
  }

  // Every field of the row at `at` checked in turn, `at` moved past it; the row's layout becomes
  // the one the next row is compared with.
  [[gnu::always_inline]] DecodeResult<void> row_in_full(std::size_t& at, std::uint32_t n,
                                                        RowsView::Entry& entry) {
    const std::size_t begin = at;
    auto& offsets = view_.offsets_;
    const auto first = static_cast<std::uint32_t>(offsets_used_);
    // Room for as many fields as the remaining bytes can hold at four bytes each (the list's
    // size is its room; what is used is counted apart), filled through locals: through the
    // members, each field would wait for the stores of the one before.
    const std::size_t room = std::min<std::size_t>(n, (size_ - begin) / 4);
    if (offsets.size() - first < room) {
      // At first, room for every row at the size of this one; then the list doubles. Never
      // more than the payload could hold.
      const std::uint64_t guess = first == 0 ? std::uint64_t{row_count_} * n : first;
      offsets.resize(first + std::max<std::size_t>(
                                 room, std::min<std::uint64_t>(guess, size_ / 4 + 1)));
    }
    std::uint32_t* out = offsets.data() + first;
    const std::uint8_t* const data = data_;
    const std::size_t size = size_;
    std::size_t pos = begin;
    for (std::uint32_t j = 0; j < n; ++j) {
      if (size - pos < 4) return fail(kUnexpectedEnd);
      const std::uint32_t len = wire::get_u32(data + pos);
      pos += 4;
      if (size - pos < len) return fail(kUnexpectedEnd);
      if (!valid_field(data + pos, len)) return fail(kBadValueEncoding);
      *out++ = static_cast<std::uint32_t>(pos - begin);
      pos += len;
    }
    at = pos;
    offsets_used_ += n;
    const auto shape = static_cast<std::uint32_t>(view_.shapes_.size());
    view_.shapes_.push_back({first, n});
    entry = {static_cast<std::uint32_t>(begin), shape};
    // A layout is learnt once two rows in a row have had one size: rows whose texts change
    // length from row to row then cost no template each.
    const std::size_t row_size = pos - begin;
    learnt_ = row_size == last_full_size_;
    last_full_size_ = row_size;
    if (learnt_) learn(begin, row_size, first, n);
    last_shape_ = shape;
    return {};
  }

  // The bytes a row like the one at `begin` must repeat (lengths, tags, text lengths) and the
  // high bits its texts must leave clear.
  [[gnu::noinline]] void learn(std::size_t begin, std::size_t size, std::uint32_t first,
                               std::uint32_t n) {
    const std::size_t blocks = (4 + size + kPair - 1) / kPair * kPair;
    want_.assign(blocks, 0);
    mask_.assign(blocks, 0);
    std::memcpy(want_.data(), data_ + begin - 4, 4 + size);
    std::memset(mask_.data(), 0xff, 4);
    others_.clear();
    for (std::uint32_t j = 0; j < n; ++j) {
      const std::uint32_t at = view_.offsets_[first + j];
      const std::uint32_t len = wire::get_u32(data_ + begin + at - 4);
      const std::uint8_t tag = data_[begin + at];
      std::uint8_t* mask = mask_.data() + 4 + at;
      std::memset(mask - 4, 0xff, 5);
      if (tag == kvoril_types::codec::kTagString || tag == kvoril_types::codec::kTagBytes) {
        std::memset(mask + 1, 0xff, 4);
        if (tag == kvoril_types::codec::kTagString) {
          std::memset(mask + 5, 0x80, len - 5);
          std::memset(want_.data() + 4 + at + 5, 0, len - 5);
        }
      } else if (!fixed_field(tag, len)) {
        others_.push_back({at, len});
      }
    }
    last_size_ = static_cast<std::uint32_t>(size);
  }

  const std::uint8_t* data_;
  std::size_t size_;
  RowsView& view_;
  std::size_t pos_ = 0;
  std::uint32_t last_size_ = 0;
  std::uint32_t last_shape_ = 0;
  // The size of the last row checked in full (none before the first), and whether its layout
  // was learnt.
  std::size_t last_full_size_ = std::numeric_limits<std::size_t>::max();
  // Entries of view_.offsets_ in use; the rest is room not yet filled.
  std::size_t offsets_used_ = 0;
  std::uint32_t row_count_ = 0;
  bool learnt_ = false;
  // The last row's bytes and which bits of them a row like it repeats, in whole blocks.
  std::vector<std::uint8_t> want_;
  std::vector<std::uint8_t> mask_;
  // Offsets and lengths of the values checked on their own.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> others_;
};

DecodeResult<RowsView> RowsView::decode(std::span<const std::uint8_t> p) {
  RowsView view;
  KV_TRY(RowsDecoder(p, view).run());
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

DecodeResult<RowSet> RowSet::decode(std::vector<std::uint8_t>&& payload) {
  std::vector<std::uint8_t> kept = std::move(payload);
  RowsView view = KV_TRY(RowsView::decode(std::span<const std::uint8_t>(kept)));
  return RowSet(std::move(kept), std::move(view));
}

void tag_response(std::vector<std::uint8_t>& out, std::uint32_t tag) {
  wire::put_u8(out, kTagPrefix);
  wire::put_u32(out, tag);
}

}  // namespace kvoril_proto::message
