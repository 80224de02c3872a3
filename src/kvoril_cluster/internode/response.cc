/*
 * Turns a Response into its wire bytes and back, and prints it for debugging. Encoding writes the
 * opcode that kOps gives for the held alternative, then std::visit picks the encode_kind overload
 * that appends the fields; decoding reads the opcode, and decode_kind reads the same fields in the
 * same order through a Cur cursor. Nothing on the wire names a field, so the two halves must
 * change together. Optional fields at the end of a message are tried on a copy of the cursor,
 * which leaves foreign bytes there unread. Sorted rows and aggregation rows have codecs of their
 * own, whose output travels as a byte string inside a response.
 */
#include "kvoril_cluster/internode/response.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "base/json.h"
#include "base/text.h"

namespace kvoril_cluster::internode {
namespace {

using kvoril_types::value::Document;
using kvoril_types::value::Value;
using R = Response;

// Indexed by the alternative's position in Response::Kind, not by opcode: Scan is alternative 3,
// and kOps[3] is 1. A new alternative takes the same position in both lists and also needs an
// encode_kind overload, a case in decode_kind and a dbg_kind overload.
constexpr std::uint8_t kOps[] = {0,  24, 25, 1, 4, 5,  18, 20, 19, 17, 6,  13, 14, 15,
                                 12, 7,  2,  3, 8, 16, 21, 9,  23, 10, 11, 22, 27, 26, 28};
// Compares the lengths only. Two swapped opcodes would still compile, and the receiver would then
// read one kind's fields as another's.
static_assert(std::size(kOps) == std::variant_size_v<R::Kind>);
// decode turns away anything higher before reading a field, so a kind with opcode 29 stays
// unreadable until this is raised.
constexpr std::uint8_t kMaxOp = 28;
// This and the next three are the third argument of read_list, after the smallest size of one
// item; lists without a constant of their own pass 1u << 20 there.
constexpr std::size_t kMaxDigestReserved = 65536;
constexpr std::size_t kMaxSortedRowsReserved = 1u << 20;
constexpr std::size_t kMaxAggRowsReserved = 1u << 20;
constexpr std::size_t kMaxAggMetricsReserved = 65536;
// Not 1, so that a member that reads only the stamp after an Ack takes this for no field.
constexpr std::uint8_t kRefusalsPresent = 2;
// Three u64 counts and three i64 times, 48 bytes. With its presence byte the field needs 49 bytes
// left in the message. The size must stay equal to what the Ack encoder writes and read_refusals
// takes.
constexpr std::size_t kRefusalsBytes = 6 * 8;

// ---- encoding ----

void put_hits(Bytes& out, const Hits& hits) {
  // The count goes first, since the reader has no end marker to stop at; an empty list is the
  // count alone.
  put_len(out, hits.size());
  for (const auto& [key, score] : hits) {
    put_bytes(out, key);
    put_f32(out, score);
  }
}

void put_series(Bytes& out, const SeriesPoints& series) {
  put_len(out, series.size());
  for (const auto& [labels, points] : series) {
    put_labels(out, labels);
    // Each series has its own sample count, so series of different lengths can share a message.
    // Two samples take 2 * 16 = 32 bytes after this count.
    put_len(out, points.size());
    for (const auto& [ts, v] : points) {
      put_i64(out, ts);
      put_f64(out, v);
    }
  }
}

// Ten words of 8 bytes, 80 in all, in the order that read_partial reads them. The TsPartials case
// in decode_kind gives sizeof(TsPartial) as the smallest item size, so the struct in memory and
// this form have to stay the same size.
void put_partial(Bytes& out, const TsPartial& p) {
  put_i64(out, p.bucket);
  put_u64(out, p.count);
  put_f64(out, p.sum);
  put_f64(out, p.min);
  put_f64(out, p.max);
  put_i64(out, p.first_ts);
  put_f64(out, p.first);
  put_i64(out, p.last_ts);
  put_f64(out, p.last);
  put_f64(out, p.inc);
}

// A bare Ack stays one byte: an absent field writes nothing, not a presence byte 0.
void encode_kind(Bytes& out, const R::Ack& k) {
  if (k.newer) {
    put_flag(out, true);
    put_stamp(out, *k.newer);
  }
  // Independent of newer: with refusals alone the byte after the opcode is 2, and with both fields
  // the 2 comes after the stamp. The order is fixed, because the decoder looks for the stamp first
  // and for the refusals second.
  if (k.refused) {
    const TsRefusals& r = *k.refused;
    out.push_back(kRefusalsPresent);
    put_u64(out, r.out_of_order);
    put_u64(out, r.duplicate);
    put_u64(out, r.series_limit);
    put_i64(out, r.first_out_of_order_ts);
    put_i64(out, r.first_duplicate_ts);
    put_i64(out, r.first_series_limit_ts);
  }
}
void encode_kind(Bytes& out, const R::Pong&) {}

void encode_kind(Bytes& out, const R::PaxosPromise& k) {
  put_flag(out, k.promised);
  // The floor comes second on the wire although it is the last member of the struct, so the
  // decoder can't follow the member order.
  put_stamp(out, k.floor);
  // Unlike the fields of an Ack, an absent proposal still writes its 0 byte, because the current
  // row follows and the reader must know which of the two it is at.
  put_flag(out, k.accepted.has_value());
  if (k.accepted) {
    const auto& [ballot, value_stamp, proposer, value] = *k.accepted;
    put_stamp(out, ballot);
    put_stamp(out, value_stamp);
    put_str(out, proposer);
    put_bytes(out, value);
  }
  put_flag(out, k.current.has_value());
  if (k.current) {
    // Here the order is stamp, live, value, while a Get entry goes value, stamp, live. Both hold
    // the same three types, so copying one form to the other compiles only if the names are bound
    // in the right order.
    const auto& [stamp, live, value] = *k.current;
    put_stamp(out, stamp);
    put_flag(out, live);
    put_bytes(out, value);
  }
}

void encode_kind(Bytes& out, const R::PaxosAccepted& k) {
  put_flag(out, k.accepted);
  put_stamp(out, k.floor);
}

void encode_kind(Bytes& out, const R::Scan& k) { put_rows(out, k.rows); }

void encode_kind(Bytes& out, const R::Get& k) {
  // An absent entry is this one 0 byte and nothing more.
  put_flag(out, k.entry.has_value());
  if (k.entry) {
    const auto& [value, stamp, live] = *k.entry;
    put_bytes(out, value);
    put_stamp(out, stamp);
    put_flag(out, live);
  }
}

void encode_kind(Bytes& out, const R::Keys& k) {
  put_len(out, k.keys.size());
  for (const Bytes& key : k.keys) put_bytes(out, key);
}

void encode_kind(Bytes& out, const R::TableSeq& k) { put_u64(out, k.write_seq); }
void encode_kind(Bytes& out, const R::TableVersion& k) {
  put_u64(out, k.write_seq);
  put_u64(out, k.started_ms);
  put_u64(out, k.incarnation);
  put_stamp(out, k.schema);
  put_u64(out, k.late_writes);
  // Writes nothing at all when absent, not a 0 byte, so the message then ends with late_writes.
  // When present, the field adds 9 bytes: the presence byte and the i64.
  if (!k.lowest_since) return;
  put_flag(out, true);
  put_i64(out, *k.lowest_since);
}
void encode_kind(Bytes& out, const R::RepairSeq& k) { put_u64(out, k.passes); }
void encode_kind(Bytes& out, const R::DataBytes& k) { put_u64(out, k.bytes); }
void encode_kind(Bytes& out, const R::Counter& k) { put_u64(out, k.value); }

void encode_kind(Bytes& out, const R::DeltaPage& k) {
  put_rows(out, k.rows);
  put_opt_bytes(out, k.cursor);
  put_flag(out, k.done);
}

void encode_kind(Bytes& out, const R::Digest& k) {
  put_len(out, k.buckets.size());
  for (std::uint64_t b : k.buckets) put_u64(out, b);
}

void encode_kind(Bytes& out, const R::VectorHits& k) { put_hits(out, k.hits); }
void encode_kind(Bytes& out, const R::SearchHits& k) {
  put_hits(out, k.hits);
  // The stamps carry no count of their own; the reader takes as many as there were hits. If the
  // two sizes differ, the stamps are left out whole, since a partial list would shift every byte
  // after it. With no hits there is nothing to stamp and the presence byte is omitted too.
  if (k.hits.empty() || k.stamps.size() != k.hits.size()) return;
  put_flag(out, true);
  for (const Hlc& stamp : k.stamps) put_stamp(out, stamp);
}
void encode_kind(Bytes& out, const R::SearchAggRows& k) { put_opt_bytes(out, k.rows); }
void encode_kind(Bytes& out, const R::SortedRows& k) { put_opt_bytes(out, k.rows); }

void encode_kind(Bytes& out, const R::Explanation& k) {
  put_flag(out, k.text.has_value());
  if (k.text) put_str(out, *k.text);
}

void encode_kind(Bytes& out, const R::Schema& k) {
  put_len(out, k.entries.size());
  for (const auto& [db, ddl, stamp] : k.entries) {
    put_str(out, db);
    put_str(out, ddl);
    put_stamp(out, stamp);
  }
  // Same rule as for the stamps of SearchHits: one incarnation per entry or none, because the
  // reader derives their number from the entry count.
  if (k.entries.empty() || k.incarnations.size() != k.entries.size()) return;
  put_flag(out, true);
  for (const Hlc& incarnation : k.incarnations) put_stamp(out, incarnation);
}

void encode_kind(Bytes& out, const R::Err& k) { put_str(out, k.text); }
void encode_kind(Bytes& out, const R::HostStats& k) { put_str(out, k.json); }

void encode_kind(Bytes& out, const R::NodeStatus& k) {
  put_u64(out, k.epoch);
  put_len(out, k.members.size());
  for (const std::string& m : k.members) put_str(out, m);
  put_u64(out, k.rows);
  put_u64(out, k.hlc_ms);
}

void encode_kind(Bytes& out, const R::TsSeries& k) { put_series(out, k.series); }

void encode_kind(Bytes& out, const R::TsSeriesPage& k) {
  // The flag alone tells an absent resume_t0 from one that is 0, as both write eight zero bytes in
  // the slot.
  put_flag(out, k.resume_t0.has_value());
  put_i64(out, k.resume_t0.value_or(0));  // the slot is always there
  put_series(out, k.series);
}

void encode_kind(Bytes& out, const R::TsSummaries& k) {
  put_len(out, k.series.size());
  for (const auto& [labels, a, b] : k.series) {
    put_labels(out, labels);
    put_u64(out, a);
    put_u64(out, b);
  }
}

void encode_kind(Bytes& out, const R::TsPartials& k) {
  put_len(out, k.series.size());
  for (const auto& [labels, partials] : k.series) {
    put_labels(out, labels);
    put_len(out, partials.size());
    for (const TsPartial& p : partials) put_partial(out, p);
  }
}

void encode_kind(Bytes& out, const R::TsLabelSets& k) {
  put_len(out, k.series.size());
  for (const Pairs& labels : k.series) put_labels(out, labels);
}

void encode_kind(Bytes& out, const R::TsRange& k) {
  // No slot is kept for an absent range, unlike resume_t0 in TsSeriesPage: absent takes 1 byte,
  // present 17.
  put_flag(out, k.range.has_value());
  if (k.range) {
    put_i64(out, k.range->first);
    put_i64(out, k.range->second);
  }
}

// ---- decoding ----

#define KV_READ(var, expr) \
  auto var = (expr);       \
  if (!var) return std::unexpected(var.error())

// A presence byte or bool that counts only the value 1.
WireResult<bool> exactly_one(Cur& c) {
  // KV_READ leaves the function or lambda it stands in with the read's error, and otherwise
  // declares the variable as the result, so the value is *b. It expands to two statements and
  // needs a braced block around it, not a bare if.
  KV_READ(b, c.u8());
  // A byte such as 2 therefore reads as false here, where flag() would take any non-zero value as
  // true.
  return *b == 1;
}

WireResult<Hits> read_hits(Cur& c) {
  // The 8 is the least a hit can take: the 4-byte length of an empty key and the 4-byte score.
  return read_list<std::pair<Bytes, float>>(c, 8, 1u << 20,
                                            [](Cur& e) -> WireResult<std::pair<Bytes, float>> {
                                              KV_READ(key, e.bytes());
                                              KV_READ(score, e.f32());
                                              return std::pair{std::move(*key), *score};
                                            });
}

WireResult<SeriesPoints> read_series(Cur& c) {
  using Series = SeriesPoints::value_type;
  // An empty series still has two 4-byte counts, its labels' and its samples', hence 8.
  return read_list<Series>(c, 8, 1u << 20, [](Cur& e) -> WireResult<Series> {
    KV_READ(labels, e.labels());
    using Point = std::pair<std::int64_t, double>;
    // The inner list reads from the cursor handed to this lambda, so the next series starts where
    // these samples end. Each sample is exactly 16 bytes, a time and a value.
    KV_READ(points, read_list<Point>(e, 16, 1u << 20, [](Cur& p) -> WireResult<Point> {
              KV_READ(ts, p.i64());
              KV_READ(v, p.f64());
              return Point{*ts, *v};
            }));
    return Series{std::move(*labels), std::move(*points)};
  });
}

WireResult<TsPartial> read_partial(Cur& c) {
  TsPartial p;
  KV_READ(bucket, c.i64());
  KV_READ(count, c.u64());
  KV_READ(sum, c.f64());
  KV_READ(min, c.f64());
  KV_READ(max, c.f64());
  KV_READ(first_ts, c.i64());
  KV_READ(first, c.f64());
  KV_READ(last_ts, c.i64());
  KV_READ(last, c.f64());
  KV_READ(inc, c.f64());
  // Aggregate initialisation goes by position, and many neighbours share a type: swapping min and
  // max here would compile and go unnoticed.
  return TsPartial{*bucket, *count, *sum, *min, *max, *first_ts, *first, *last_ts, *last, *inc};
}

WireResult<TsRefusals> read_refusals(Cur& c) {
  KV_READ(out_of_order, c.u64());
  KV_READ(duplicate, c.u64());
  KV_READ(series_limit, c.u64());
  KV_READ(first_out_of_order_ts, c.i64());
  KV_READ(first_duplicate_ts, c.i64());
  KV_READ(first_series_limit_ts, c.i64());
  return TsRefusals{*out_of_order,          *duplicate,          *series_limit,
                    *first_out_of_order_ts, *first_duplicate_ts, *first_series_limit_ts};
}

// An optional field after a message: the presence byte (1 unless given) and then `size` bytes
// that `read` takes. Anything else there (a clock trailer, or nothing) is not the field and is
// left unread.
template <class Read>
auto trailing_field(Cur& c, std::size_t size, Read read, std::uint8_t present = 1)
    -> WireResult<std::optional<typename decltype(read(c))::value_type>> {
  using T = typename decltype(read(c))::value_type;
  // Too few bytes means the field is absent, not that the message is short. For the refusals, 48
  // bytes left are not enough, as 1 + 48 are needed.
  if (c.remaining() < 1 + size) return std::optional<T>();
  // Reading goes on in a copy. c moves only once the whole field has been taken, so after a
  // mismatch the next reader, or the caller looking for a trailer, starts at the same byte.
  Cur probe = c;
  auto flag = probe.u8();
  if (!flag || *flag != present) return std::optional<T>();
  KV_READ(value, read(probe));
  c = probe;
  return std::optional<T>(std::move(*value));
}

// Reads the fields of one kind, with c just past the opcode. Cases build the kind by position or
// by name, but the reads have to follow the order of the matching encode_kind.
WireResult<Response> decode_kind(std::uint8_t op, Cur& c) {
  switch (op) {
    case 0: {
      // Only the presence byte 1 followed by a whole stamp names one, and the presence byte 2
      // followed by six whole words the refusals; anything else after a bare Ack (a clock
      // trailer) is not its field.
      R::Ack k;
      // When the next byte is 2, this leaves the cursor in place and the call below finds the
      // refusals at the same position. When it is 1 with a stamp behind it, the cursor moves past
      // them and the refusals are looked for after the stamp.
      KV_READ(newer, trailing_field(c, kStampBytes, [](Cur& f) { return f.stamp(); }));
      k.newer = *newer;
      KV_READ(refused, trailing_field(c, kRefusalsBytes, read_refusals, kRefusalsPresent));
      k.refused = *refused;
      return k;
    }
    case 3:
      return R::Pong{};
    case 24: {
      R::PaxosPromise k;
      KV_READ(promised, c.flag());
      KV_READ(floor, c.stamp());
      k.promised = *promised;
      k.floor = *floor;
      // Each optional part is read inside its own block, as the names value and stamp would
      // otherwise clash between the two.
      KV_READ(has_accepted, c.flag());
      if (*has_accepted) {
        KV_READ(ballot, c.stamp());
        KV_READ(value_stamp, c.stamp());
        KV_READ(proposer, c.string());
        KV_READ(value, c.bytes());
        k.accepted.emplace(*ballot, *value_stamp, std::move(*proposer), std::move(*value));
      }
      KV_READ(has_current, c.flag());
      if (*has_current) {
        KV_READ(stamp, c.stamp());
        KV_READ(live, c.flag());
        KV_READ(value, c.bytes());
        k.current.emplace(*stamp, *live, std::move(*value));
      }
      return k;
    }
    case 25: {
      KV_READ(accepted, c.flag());
      KV_READ(floor, c.stamp());
      return R::PaxosAccepted{*accepted, *floor};
    }
    case 1: {
      KV_READ(rows, c.rows());
      return R::Scan{std::move(*rows)};
    }
    case 4: {
      KV_READ(present, exactly_one(c));
      // Nothing follows an absent entry, so the cursor stays right after the presence byte.
      if (!*present) return R::Get{};
      KV_READ(value, c.bytes());
      KV_READ(stamp, c.stamp());
      KV_READ(live, exactly_one(c));
      return R::Get{std::tuple{std::move(*value), *stamp, *live}};
    }
    case 5: {
      // 4 is the length prefix of an empty key.
      KV_READ(keys, read_list<Bytes>(c, 4, 1u << 20, [](Cur& e) { return e.bytes(); }));
      return R::Keys{std::move(*keys)};
    }
    case 18: {
      KV_READ(v, c.u64());
      return R::TableSeq{*v};
    }
    case 28: {
      KV_READ(write_seq, c.u64());
      KV_READ(started_ms, c.u64());
      KV_READ(incarnation, c.u64());
      KV_READ(schema, c.stamp());
      KV_READ(late_writes, c.u64());
      R::TableVersion k{*write_seq, *started_ms, *incarnation, *schema, *late_writes, {}};
      // As after a bare Ack: a clock trailer there is not this field.
      KV_READ(lowest, trailing_field(c, 8, [](Cur& f) { return f.i64(); }));
      k.lowest_since = *lowest;
      return k;
    }
    case 20: {
      KV_READ(v, c.u64());
      return R::RepairSeq{*v};
    }
    case 21: {
      KV_READ(v, c.u64());
      return R::DataBytes{*v};
    }
    case 26: {
      KV_READ(v, c.u64());
      return R::Counter{*v};
    }
    case 19: {
      KV_READ(rows, c.rows());
      // The cursor's own presence byte counts only when it is 1, whereas done is a flag and takes
      // any non-zero byte.
      KV_READ(cursor, c.opt_bytes());
      KV_READ(done, c.flag());
      return R::DeltaPage{std::move(*rows), std::move(*cursor), *done};
    }
    case 17: {
      KV_READ(buckets,
              read_list<std::uint64_t>(c, 8, kMaxDigestReserved, [](Cur& e) { return e.u64(); }));
      return R::Digest{std::move(*buckets)};
    }
    case 6: {
      KV_READ(hits, read_hits(c));
      return R::VectorHits{std::move(*hits)};
    }
    case 12: {
      KV_READ(hits, read_hits(c));
      R::SearchHits k{std::move(*hits), {}};
      // As after a bare Ack: a clock trailer there is not this field.
      if (!k.hits.empty() && c.remaining() >= 1 + k.hits.size() * kStampBytes) {
        // The size test above covers all the stamps at once: three hits need 1 + 3 * kStampBytes
        // bytes left. It also keeps the reserve below in proportion to the bytes that are really
        // there.
        Cur probe = c;
        auto flag = probe.u8();
        if (flag && *flag == 1) {
          k.stamps.reserve(k.hits.size());
          for (std::size_t i = 0; i < k.hits.size(); ++i) {
            KV_READ(stamp, probe.stamp());
            k.stamps.push_back(*stamp);
          }
          // Reached after the last stamp, so c either passes the whole field or none of it, and
          // stamps holds one per hit or is empty.
          c = probe;
        }
      }
      return k;
    }
    case 13: {
      KV_READ(rows, c.opt_bytes());
      return R::SearchAggRows{std::move(*rows)};
    }
    case 14: {
      KV_READ(rows, c.opt_bytes());
      return R::SortedRows{std::move(*rows)};
    }
    case 15: {
      KV_READ(present, exactly_one(c));
      if (!*present) return R::Explanation{};
      KV_READ(text, c.string());
      return R::Explanation{std::move(*text)};
    }
    case 7: {
      using Entry = std::tuple<std::string, std::string, Hlc>;
      // The smallest entry, 20 bytes, is two 4-byte lengths of empty strings and a stamp.
      KV_READ(entries, read_list<Entry>(c, 20, 1u << 20, [](Cur& e) -> WireResult<Entry> {
                KV_READ(db, e.string());
                KV_READ(ddl, e.string());
                KV_READ(stamp, e.stamp());
                return Entry{std::move(*db), std::move(*ddl), *stamp};
              }));
      R::Schema k{std::move(*entries), {}};
      // As after a bare Ack: a clock trailer there is not this field.
      if (!k.entries.empty() && c.remaining() >= 1 + k.entries.size() * kStampBytes) {
        // Works as for SearchHits: the entry count says how many stamps to expect, and the copy
        // keeps c in place if the byte isn't 1.
        Cur probe = c;
        auto flag = probe.u8();
        if (flag && *flag == 1) {
          k.incarnations.reserve(k.entries.size());
          for (std::size_t i = 0; i < k.entries.size(); ++i) {
            KV_READ(incarnation, probe.stamp());
            k.incarnations.push_back(*incarnation);
          }
          c = probe;
        }
      }
      return k;
    }
    case 2: {
      KV_READ(text, c.string());
      return R::Err{std::move(*text)};
    }
    case 16: {
      KV_READ(json, c.string());
      return R::HostStats{std::move(*json)};
    }
    case 8: {
      KV_READ(epoch, c.u64());
      KV_READ(members, read_list<std::string>(c, 4, 1u << 20, [](Cur& e) { return e.string(); }));
      KV_READ(rows, c.u64());
      KV_READ(hlc_ms, c.u64());
      return R::NodeStatus{*epoch, std::move(*members), *rows, *hlc_ms};
    }
    case 9: {
      KV_READ(series, read_series(c));
      return R::TsSeries{std::move(*series)};
    }
    case 23: {
      KV_READ(present, c.flag());
      // Read even when resume_t0 is absent; skipping it would make the series count start 8 bytes
      // too early.
      KV_READ(slot, c.i64());
      KV_READ(series, read_series(c));
      R::TsSeriesPage k{std::move(*series), std::nullopt};
      if (*present) k.resume_t0 = *slot;
      return k;
    }
    case 10: {
      using Entry = std::tuple<Pairs, std::uint64_t, std::uint64_t>;
      // 20 is an empty label set's 4-byte count and the two u64 values.
      KV_READ(series, read_list<Entry>(c, 20, 1u << 20, [](Cur& e) -> WireResult<Entry> {
                KV_READ(labels, e.labels());
                KV_READ(a, e.u64());
                KV_READ(b, e.u64());
                return Entry{std::move(*labels), *a, *b};
              }));
      return R::TsSummaries{std::move(*series)};
    }
    case 11: {
      using Entry = std::pair<Pairs, std::vector<TsPartial>>;
      KV_READ(series, read_list<Entry>(c, 8, 1u << 20, [](Cur& e) -> WireResult<Entry> {
                KV_READ(labels, e.labels());
                // sizeof serves as the wire size here, which holds as long as TsPartial is ten
                // 8-byte fields without padding.
                KV_READ(partials, read_list<TsPartial>(e, sizeof(TsPartial), 1u << 20,
                                                       [](Cur& p) { return read_partial(p); }));
                return Entry{std::move(*labels), std::move(*partials)};
              }));
      return R::TsPartials{std::move(*series)};
    }
    case 22: {
      KV_READ(series, read_list<Pairs>(c, 4, 1u << 20, [](Cur& e) { return e.labels(); }));
      return R::TsLabelSets{std::move(*series)};
    }
    case 27: {
      KV_READ(present, c.flag());
      if (!*present) return R::TsRange{};
      KV_READ(start, c.i64());
      KV_READ(end, c.i64());
      return R::TsRange{std::pair{*start, *end}};
    }
  }
  // Every opcode from 0 to kMaxOp has a case, so decode gets here only if kMaxOp is raised without
  // adding one.
  return wire_error(WireError::Kind::kUnknownResponseOp);
}

// ---- debug form ----

void dbg(std::string& out, bool v) { out += v ? "true" : "false"; }
// The number overloads need an exact type. A std::uint32_t, for instance, converts equally well to
// several of them, and the call wouldn't compile; widen it first.
void dbg(std::string& out, std::uint64_t v) { out += std::to_string(v); }
void dbg(std::string& out, std::int64_t v) { out += std::to_string(v); }

template <class F>
void dbg_float(std::string& out, F v) {
  // Non-finite values are spelled out here, so float_text is given finite numbers only. The sign
  // of a NaN is not shown.
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
  } else {
    out += base::json::float_text(v);
  }
}
void dbg(std::string& out, double v) { dbg_float(out, v); }
void dbg(std::string& out, float v) { dbg_float(out, v); }
void dbg(std::string& out, const std::string& v) { base::append_debug_quoted(out, v); }
void dbg(std::string& out, const Hlc& v) { out += v.debug_string(); }

// Bytes print as decimal numbers, [1, 255], not as text. Not being a template, this overload is
// preferred to the vector form when both fit.
void dbg(std::string& out, const Bytes& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(v[i]);
  }
  out += ']';
}

// Declared ahead of their bodies because these templates call each other for nested types, such as
// an optional of a tuple. Argument-dependent lookup searches the namespaces of the argument types,
// std among them, and wouldn't find a later overload in this unnamed namespace.
template <class T>
void dbg(std::string& out, const std::optional<T>& v);
template <class T>
void dbg(std::string& out, const std::vector<T>& v);
template <class A, class B>
void dbg(std::string& out, const std::pair<A, B>& v);
template <class... T>
void dbg(std::string& out, const std::tuple<T...>& v);
void dbg(std::string& out, const Row& r);
void dbg(std::string& out, const TsPartial& p);

template <class T>
void dbg(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  dbg(out, *v);
  out += ')';
}

template <class T>
void dbg(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    dbg(out, v[i]);
  }
  out += ']';
}

template <class A, class B>
void dbg(std::string& out, const std::pair<A, B>& v) {
  out += '(';
  dbg(out, v.first);
  out += ", ";
  dbg(out, v.second);
  out += ')';
}

template <class... T>
void dbg(std::string& out, const std::tuple<T...>& v) {
  out += '(';
  std::size_t i = 0;
  // The fold over the comma operator runs left to right. i is 0 for the first element, which gets
  // no separator, and non-zero for the rest, so three elements print as (a, b, c).
  std::apply([&](const auto&... e) { ((out += (i++ ? ", " : ""), dbg(out, e)), ...); }, v);
  out += ')';
}

// Name { a: 1, b: 2 } from alternating names and values.
struct Fields {
  // A reference to the caller's text: the name of the type has to be appended before the first
  // field is, and out must outlive this object.
  std::string& out;
  bool first = true;
  template <class T>
  Fields& operator()(std::string_view name, const T& v) {
    // The first call opens the brace and later ones add a comma. For a Counter of 3, the text
    // grows from "Counter" to "Counter { value: 3", and close() completes it with " }".
    out += first ? " { " : ", ";
    first = false;
    out += name;
    out += ": ";
    dbg(out, v);
    return *this;
  }
  // With no field written no brace was opened, so none is closed and the bare name remains.
  void close() { out += first ? "" : " }"; }
};

void dbg(std::string& out, const Row& r) {
  out += "Row";
  Fields f{out};
  f("key", r.key)("document", r.document)("stamp", r.stamp)("present", r.present);
  f.close();
}

void dbg(std::string& out, const TsPartial& p) {
  out += "TsPartial";
  Fields f{out};
  f("bucket", p.bucket)("count", p.count)("sum", p.sum)("min", p.min)("max", p.max);
  f("first_ts", p.first_ts)("first", p.first)("last_ts", p.last_ts)("last", p.last)("inc", p.inc);
  f.close();
}

// Prints the name alone, whether or not newer or refused is set.
void dbg_kind(std::string& out, const R::Ack&) { out += "Ack"; }
void dbg_kind(std::string& out, const R::Pong&) { out += "Pong"; }
void dbg_kind(std::string& out, const R::Err& k) {
  out += "Err(";
  dbg(out, k.text);
  out += ')';
}

// Defines dbg_kind for one kind. #Name gives the printed name, and the second argument is a chain
// of calls put after f, so ("rows", k.rows) becomes f("rows", k.rows). The chain sets the printed
// order, which need not be the wire order: PaxosPromise prints its floor last.
#define KV_DBG_KIND(Name, ...)                        \
  void dbg_kind(std::string& out, const R::Name& k) { \
    out += #Name;                                     \
    Fields f{out};                                    \
    f __VA_ARGS__;                                    \
    f.close();                                        \
  }

KV_DBG_KIND(PaxosPromise,
            ("promised", k.promised)("accepted", k.accepted)("current", k.current)("floor",
                                                                                   k.floor))
KV_DBG_KIND(PaxosAccepted, ("accepted", k.accepted)("floor", k.floor))
KV_DBG_KIND(Scan, ("rows", k.rows))
KV_DBG_KIND(Get, ("entry", k.entry))
KV_DBG_KIND(Keys, ("keys", k.keys))
KV_DBG_KIND(TableSeq, ("write_seq", k.write_seq))
KV_DBG_KIND(TableVersion,
            ("write_seq", k.write_seq)("started_ms", k.started_ms)("incarnation", k.incarnation)(
                "schema", k.schema)("late_writes", k.late_writes)("lowest_since", k.lowest_since))
KV_DBG_KIND(RepairSeq, ("passes", k.passes))
KV_DBG_KIND(DeltaPage, ("rows", k.rows)("cursor", k.cursor)("done", k.done))
KV_DBG_KIND(Digest, ("buckets", k.buckets))
KV_DBG_KIND(VectorHits, ("hits", k.hits))
KV_DBG_KIND(SearchAggRows, ("rows", k.rows))
KV_DBG_KIND(SortedRows, ("rows", k.rows))
KV_DBG_KIND(Explanation, ("text", k.text))
KV_DBG_KIND(SearchHits, ("hits", k.hits)("stamps", k.stamps))
KV_DBG_KIND(Schema, ("entries", k.entries)("incarnations", k.incarnations))
KV_DBG_KIND(NodeStatus,
            ("epoch", k.epoch)("members", k.members)("rows", k.rows)("hlc_ms", k.hlc_ms))
KV_DBG_KIND(HostStats, ("json", k.json))
KV_DBG_KIND(DataBytes, ("bytes", k.bytes))
KV_DBG_KIND(TsSeries, ("series", k.series))
KV_DBG_KIND(TsSeriesPage, ("series", k.series)("resume_t0", k.resume_t0))
KV_DBG_KIND(TsSummaries, ("series", k.series))
KV_DBG_KIND(TsPartials, ("series", k.series))
KV_DBG_KIND(TsLabelSets, ("series", k.series))
KV_DBG_KIND(TsRange, ("range", k.range))
KV_DBG_KIND(Counter, ("value", k.value))

#undef KV_DBG_KIND

}  // namespace

bool Response::TsPartials::operator==(const TsPartials& o) const {
  if (series.size() != o.series.size()) return false;
  for (std::size_t i = 0; i < series.size(); ++i) {
    const auto& [la, pa] = series[i];
    const auto& [lb, pb] = o.series[i];
    if (la != lb || pa.size() != pb.size()) return false;
    // Compares bits, not numbers: two NaNs with the same bits are equal, while 0.0 and -0.0
    // differ. This needs TsPartial to have no padding. The sizes are known to match by now, and
    // empty lists skip the call because data() may then be null.
    if (!pa.empty() && std::memcmp(pa.data(), pb.data(), pa.size() * sizeof(TsPartial)) != 0) {
      return false;
    }
  }
  return true;
}

// A default Response holds the first alternative, Ack, so it has opcode 0 and encodes to that
// single byte.
std::uint8_t Response::opcode() const { return kOps[kind.index()]; }

void Response::encode_into(Bytes& out) const {
  // Appends without clearing out, so a caller can have its own bytes in front. The opcode must
  // come first, as decode picks the field layout by it.
  out.push_back(opcode());
  std::visit([&](const auto& k) { encode_kind(out, k); }, kind);
}

Bytes Response::encode() const {
  Bytes out;
  encode_into(out);
  return out;
}

WireResult<Response> Response::decode(std::span<const std::uint8_t> message,
                                      std::size_t* end) {
  if (message.empty()) return wire_error(WireError::Kind::kShort);
  // Like the empty message above, this returns before *end is written, so the caller's variable
  // keeps its old value.
  if (message[0] > kMaxOp) return wire_error(WireError::Kind::kUnknownResponseOp);
  Cur c(message, 1);
  auto out = decode_kind(message[0], c);
  // Set even when decode_kind failed, where it is merely the place the cursor had reached; check
  // the result before using it. Bytes left after the last field are not an error here.
  if (end != nullptr) *end = c.pos();
  return out;
}

std::string Response::debug_string() const {
  std::string out;
  // Needs a dbg_kind overload for each alternative, so a new kind without one stops the build.
  std::visit([&](const auto& k) { dbg_kind(out, k); }, kind);
  return out;
}

Bytes encode_sorted_rows(const std::vector<SortedRow>& rows) {
  Bytes out;
  put_len(out, rows.size());
  for (const auto& [key, doc] : rows) {
    put_bytes(out, key);
    // The document is encoded on its own and stored with its length, which lets the reader hand
    // Value::decode just that slice.
    put_bytes(out, Value::encode_document(doc));
  }
  return out;
}

WireResult<std::vector<SortedRow>> decode_sorted_rows(std::span<const std::uint8_t> bytes) {
  Cur c(bytes);
  // A row has at least two 4-byte lengths, the key's and the document's.
  return read_list<SortedRow>(c, 8, kMaxSortedRowsReserved, [](Cur& e) -> WireResult<SortedRow> {
    KV_READ(key, e.bytes());
    KV_READ(doc, e.bytes());
    auto v = Value::decode(*doc);
    // A value that fails to decode and one that decodes to something other than a document give
    // the same error. The first test must come first, since v can't be dereferenced without a
    // value.
    if (!v || v->get_document() == nullptr) {
      return wire_error(WireError::Kind::kBadSortedRowDocument);
    }
    // The document is moved out of v, a local that ends with this row.
    return SortedRow{std::move(*key), std::move(*v->get_document())};
  });
}

Bytes encode_agg_rows(const std::vector<kvoril_fts::AggRow>& rows) {
  Bytes out;
  put_len(out, rows.size());
  for (const auto& row : rows) {
    put_bytes(out, row.key.encode());
    put_u64(out, row.count);
    // Each row states its own number of metric values, so rows need not agree on it.
    put_len(out, row.values.size());
    for (const auto& v : row.values) put_bytes(out, v.encode());
  }
  return out;
}

WireResult<std::vector<kvoril_fts::AggRow>> decode_agg_rows(std::span<const std::uint8_t> bytes) {
  using kvoril_fts::AggRow;
  Cur c(bytes);
  // A row is at least a key length, a count and a metric count.
  return read_list<AggRow>(c, 16, kMaxAggRowsReserved, [](Cur& e) -> WireResult<AggRow> {
    KV_READ(key_bytes, e.bytes());
    auto key = Value::decode(*key_bytes);
    // Replaces the value codec's error with one that names the key. Running out of bytes is caught
    // by the read above instead and keeps its own error.
    if (!key) return wire_error(WireError::Kind::kBadAggKeyValue);
    KV_READ(count, e.u64());
    // 4 is the length prefix in front of each metric value. An error inside this lambda ends the
    // inner list, and KV_READ then passes it out of the row.
    KV_READ(values, read_list<Value>(e, 4, kMaxAggMetricsReserved, [](Cur& m) -> WireResult<Value> {
      KV_READ(value_bytes, m.bytes());
      auto v = Value::decode(*value_bytes);
      if (!v) return wire_error(WireError::Kind::kBadAggMetricValue);
      return std::move(*v);
    }));
    return AggRow{std::move(*key), *count, std::move(*values)};
  });
}

#undef KV_READ

}  // namespace kvoril_cluster::internode
