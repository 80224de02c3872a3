/*
 * Converts requests to bytes and back, driven by each kind's fields() list. Encoding writes the
 * kind's opcode and then calls put_field on each tied member; decoding looks the first byte up in
 * a table of decoders, which read into the same members with read_field. Both directions follow
 * the one list, so they cannot disagree on order, but a new member type needs an overload on each
 * side. The first failed read ends a decode and its error is returned.
 */
#include "kvoril_cluster/internode/request.h"

#include <array>
#include <utility>

namespace kvoril_cluster::internode {
namespace {

constexpr std::size_t kMaxHighlightsReserved = 64;
constexpr std::size_t kMaxKeysReserved = 65536;

// ---- one writer per member type ----

void put_field(Bytes& out, const std::string& v) { put_str(out, v); }
void put_field(Bytes& out, const Bytes& v) { put_bytes(out, v); }
void put_field(Bytes& out, const std::optional<Bytes>& v) { put_opt_bytes(out, v); }
void put_field(Bytes& out, const Hlc& v) { put_stamp(out, v); }
void put_field(Bytes& out, bool v) { put_flag(out, v); }
// The overload is picked by the member's exact type, so changing a member from 32 to 64 bits
// changes the message format without any edit here.
void put_field(Bytes& out, std::uint32_t v) { put_u32(out, v); }
void put_field(Bytes& out, std::uint64_t v) { put_u64(out, v); }
void put_field(Bytes& out, std::int64_t v) { put_i64(out, v); }
void put_field(Bytes& out, const Pairs& v) { put_labels(out, v); }
void put_field(Bytes& out, const std::vector<Row>& v) { put_rows(out, v); }
void put_field(Bytes& out, const Expr& v) { put_expr(out, v); }

void put_field(Bytes& out, const TrailingU64& v) {
  // An absent value writes nothing, not even a zero flag, so this type works only as a kind's last
  // field. TableVersion of "t" takes 6 bytes without `since` (opcode, 4-byte length, one letter)
  // and 15 with it.
  if (!v.value) return;
  put_flag(out, true);
  put_u64(out, *v.value);
}

void put_field(Bytes& out, const TrailingStamp& v) {
  if (!v.value) return;
  put_flag(out, true);
  put_stamp(out, *v.value);
}

void put_field(Bytes& out, const std::optional<Expr>& v) {
  // Unlike the trailing types, the flag is written even when the value is absent, because other
  // fields may follow and the reader must know where they start.
  put_flag(out, v.has_value());
  if (v) put_expr(out, *v);
}

void put_field(Bytes& out, const Keys& v) {
  put_len(out, v.size());
  for (const Bytes& k : v) put_bytes(out, k);
}

void put_field(Bytes& out, const std::vector<float>& v) {
  put_len(out, v.size());
  for (float f : v) put_f32(out, f);
}

void put_field(Bytes& out, const Matchers& v) {
  put_len(out, v.size());
  for (const Matcher& m : v) {
    put_flag(out, m.negated);
    put_str(out, m.name);
    put_str(out, m.value);
  }
}

void put_field(Bytes& out, const Samples& v) {
  put_len(out, v.size());
  for (const Sample& s : v) {
    put_labels(out, s.labels);
    put_i64(out, s.ts);
    put_f64(out, s.value);
  }
}

void put_field(Bytes& out, const std::vector<Highlight>& v) {
  put_len(out, v.size());
  for (const Highlight& h : v) {
    put_str(out, h.column);
    put_u32(out, h.max_chars);
  }
}

// ---- one reader per member type ----

WireResult<void> read_field(Cur& c, Matchers& v);
// These overloads are defined below, after read_records, which they call. They must be declared
// before read_in_order all the same: a template does not find functions of an unnamed namespace
// that are declared after it.
WireResult<void> read_field(Cur& c, Samples& v);
WireResult<void> read_field(Cur& c, std::vector<Highlight>& v);

template <class T>
WireResult<void> assign(WireResult<T> r, T& out) {
  // On failure `out` keeps its earlier value.
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

WireResult<void> read_field(Cur& c, std::string& v) { return assign(c.string(), v); }
WireResult<void> read_field(Cur& c, Bytes& v) { return assign(c.bytes(), v); }
WireResult<void> read_field(Cur& c, std::optional<Bytes>& v) { return assign(c.opt_bytes(), v); }
WireResult<void> read_field(Cur& c, Hlc& v) { return assign(c.stamp(), v); }
WireResult<void> read_field(Cur& c, bool& v) { return assign(c.flag(), v); }
WireResult<void> read_field(Cur& c, std::uint32_t& v) { return assign(c.u32(), v); }
WireResult<void> read_field(Cur& c, std::uint64_t& v) { return assign(c.u64(), v); }
WireResult<void> read_field(Cur& c, std::int64_t& v) { return assign(c.i64(), v); }
WireResult<void> read_field(Cur& c, Pairs& v) { return assign(c.labels(), v); }
WireResult<void> read_field(Cur& c, std::vector<Row>& v) { return assign(c.rows(), v); }
WireResult<void> read_field(Cur& c, Expr& v) { return assign(c.expr(), v); }

WireResult<void> read_field(Cur& c, TrailingU64& v) {
  v.value.reset();
  // Presence byte and value take 9 bytes together; fewer left over is read as absent, not as an
  // error.
  if (c.remaining() < 9) return {};
  // Reading goes through a copy, and `c` moves on only once the whole value is read. When the byte
  // is not 1, as with a clock trailer, `c` still stands at it, so decode reports the trailer's
  // true start.
  Cur probe = c;
  auto flag = probe.u8();
  if (!flag || *flag != 1) return {};
  auto value = probe.u64();
  if (!value) return std::unexpected(value.error());
  v.value = *value;
  c = probe;
  return {};
}

WireResult<void> read_field(Cur& c, TrailingStamp& v) {
  v.value.reset();
  // Follows the same probing as TrailingU64, with the stamp's size in place of the eight value
  // bytes.
  if (c.remaining() < 1 + kStampBytes) return {};
  Cur probe = c;
  auto flag = probe.u8();
  if (!flag || *flag != 1) return {};
  auto value = probe.stamp();
  if (!value) return std::unexpected(value.error());
  v.value = *value;
  c = probe;
  return {};
}

WireResult<void> read_field(Cur& c, std::optional<Expr>& v) {
  auto present = c.flag();
  if (!present) return std::unexpected(present.error());
  if (!*present) {
    v.reset();
    return {};
  }
  auto e = c.expr();
  if (!e) return std::unexpected(e.error());
  v = std::move(*e);
  return {};
}

WireResult<void> read_field(Cur& c, Keys& v) {
  // The 4 is the size of the smallest key on the wire, an empty one that is only its length.
  return assign(read_list<Bytes>(c, 4, kMaxKeysReserved, [](Cur& k) { return k.bytes(); }), v);
}

WireResult<void> read_field(Cur& c, std::vector<float>& v) {
  return assign(read_list<float>(c, 4, 1u << 20, [](Cur& k) { return k.f32(); }), v);
}

WireResult<void> read_field(Cur& c, double& v) { return assign(c.f64(), v); }

// Reads the members in the order given; the first failure ends the read.
template <class... M>
WireResult<void> read_in_order(Cur& c, M&... members) {
  // Starts out as success, so a kind without fields decodes from its opcode alone. After a failure
  // the remaining members are not read and keep their defaults.
  WireResult<void> status;
  ((status = status ? read_field(c, members) : status), ...);
  return status;
}

// A counted list of records, each read member by member in the order `members(record)` ties.
template <class T, class Members>
WireResult<void> read_records(Cur& c, std::vector<T>& out, std::size_t min_size, std::size_t cap,
                              Members members) {
  return assign(read_list<T>(c, min_size, cap,
                             [&](Cur& k) -> WireResult<T> {
                               // `members` returns references into this record, so the reads fill
                               // it in place.
                               T record;
                               auto status =
                                   std::apply([&](auto&... m) { return read_in_order(k, m...); },
                                              members(record));
                               if (!status) return std::unexpected(status.error());
                               return record;
                             }),
                out);
}

WireResult<void> read_field(Cur& c, Matchers& v) {
  // An empty matcher takes 9 bytes: one for the flag and 4 for each string's length.
  return read_records(c, v, 9, 1u << 20,
                      [](Matcher& m) { return std::tie(m.negated, m.name, m.value); });
}

WireResult<void> read_field(Cur& c, Samples& v) {
  // At least 20 bytes: 4 for an empty label set, 8 for the time and 8 for the value.
  return read_records(c, v, 20, 1u << 20,
                      [](Sample& s) { return std::tie(s.labels, s.ts, s.value); });
}

WireResult<void> read_field(Cur& c, std::vector<Highlight>& v) {
  // At least 8 bytes: the column's 4-byte length and the 4-byte character limit.
  return read_records(c, v, 8, kMaxHighlightsReserved,
                      [](Highlight& h) { return std::tie(h.column, h.max_chars); });
}

template <class K>
WireResult<Request> decode_kind(Cur& c) {
  K k;
  // On this non-const object fields() ties references to the members, so reading through them
  // fills `k` directly.
  auto status =
      std::apply([&](auto&... member) { return read_in_order(c, member...); }, k.fields());
  if (!status) return std::unexpected(status.error());
  return Request(std::move(k));
}

using Decoder = WireResult<Request> (*)(Cur&);

template <std::size_t... I>
constexpr std::array<Decoder, 256> decoders_by_op(std::index_sequence<I...>) {
  // Opcodes that no kind uses stay null, which decode reports as unknown. Each kind needs an
  // opcode of its own: with a repeated one, the kind later in the variant would silently take the
  // slot.
  std::array<Decoder, 256> table{};
  ((table[std::variant_alternative_t<I, Request::Kind>::kOp] =
        &decode_kind<std::variant_alternative_t<I, Request::Kind>>),
   ...);
  return table;
}

constexpr std::array<Decoder, 256> kDecoders =
    decoders_by_op(std::make_index_sequence<std::variant_size_v<Request::Kind>>());

}  // namespace

std::uint8_t Request::opcode() const {
  return std::visit([](const auto& k) { return std::decay_t<decltype(k)>::kOp; }, kind);
}

void Request::encode_into(Bytes& out) const {
  std::visit(
      [&](const auto& k) {
        out.push_back(std::decay_t<decltype(k)>::kOp);
        std::apply([&](const auto&... member) { (put_field(out, member), ...); }, k.fields());
      },
      kind);
}

Bytes Request::encode() const {
  Bytes out;
  encode_into(out);
  return out;
}

WireResult<Request> Request::decode(std::span<const std::uint8_t> message, std::size_t* end) {
  // Must come before the lookup, which reads the first byte. That byte is at most 255, so it
  // always falls inside the table.
  if (message.empty()) return wire_error(WireError::Kind::kShort);
  const Decoder decoder = kDecoders[message[0]];
  if (decoder == nullptr) return wire_error(WireError::Kind::kUnknownRequestOp);
  Cur c(message, 1);
  auto out = decoder(c);
  // Also written when a field failed to read, and then it marks no useful position; the two early
  // returns leave it untouched. Use it only after a successful decode.
  if (end != nullptr) *end = c.pos();
  return out;
}

bool operator==(const Request& a, const Request& b) {
  // Without this check std::get below would throw for requests of different kinds.
  if (a.kind.index() != b.kind.index()) return false;
  return std::visit(
      [&](const auto& ka) {
        const auto& kb = std::get<std::decay_t<decltype(ka)>>(b.kind);
        // Compares member by member, floating-point values included, so a request holding a NaN
        // sample is not equal even to itself.
        return ka.fields() == kb.fields();
      },
      a.kind);
}

}  // namespace kvoril_cluster::internode
