#include "kvoril_server/promwrite/ingest.h"

#include <snappy.h>

#include <algorithm>
#include <bit>
#include <numeric>

#include "kvoril_engine/catalog/names.h"
#include "kvoril_server/context.h"
#include "kvoril_server/promwrite/proto.h"
#include "kvoril_server/session/session_entry.h"

namespace kvoril_server::promwrite {
namespace {

using Labels = kvoril_tsdb::Labels;
template <class T>
using R = std::expected<T, std::string>;

// Renames a label to the stored vocabulary, in place.
void store_label_name(std::string& name) {
  if (name == "name") {
    name = "exported_name";
  } else if (name == "__name__") {
    name = "name";
  } else if (name.size() >= 2 && name.starts_with("__")) {
    name.erase(0, 1);
  }
}

struct Key {
  std::uint64_t field;
  std::uint32_t wire;
};

R<Key> key(Proto& p) {
  auto k = p.varint();
  if (!k) return std::unexpected(k.error());
  return Key{*k >> 3, static_cast<std::uint32_t>(*k & 7)};
}

// Fills `out`, a label the caller placed in its list, so its texts are copied only once.
R<void> label(std::span<const std::uint8_t> bytes, std::pair<std::string, std::string>& out) {
  Proto p(bytes);
  while (!p.done()) {
    auto k = key(p);
    if (!k) return std::unexpected(k.error());
    if ((k->field == 1 || k->field == 2) && k->wire == 2) {
      auto t = p.text();
      if (!t) return std::unexpected(t.error());
      (k->field == 1 ? out.first : out.second).assign(*t);
    } else if (auto ok = p.skip(k->wire); !ok) {
      return std::unexpected(ok.error());
    }
  }
  store_label_name(out.first);
  return {};
}

R<kvoril_tsdb::Sample> sample(std::span<const std::uint8_t> bytes) {
  Proto p(bytes);
  kvoril_tsdb::Sample out;
  while (!p.done()) {
    auto k = key(p);
    if (!k) return std::unexpected(k.error());
    if (k->field == 1 && k->wire == 1) {
      auto bits = p.fixed64();
      if (!bits) return std::unexpected(bits.error());
      out.value = std::bit_cast<double>(*bits);
    } else if (k->field == 2 && k->wire == 0) {
      auto v = p.varint();
      if (!v) return std::unexpected(v.error());
      out.ts = static_cast<std::int64_t>(*v);
    } else if (auto ok = p.skip(k->wire); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return out;
}

// Sorts the pairs through their indices: a pair of strings costs more to move than to compare,
// and the renames and the added field leave a sender's sorted list far from this order. Pairs
// that compare equal are equal, so an unstable sort orders them as a stable one would.
void sort_labels(Labels& labels) {
  thread_local std::vector<std::uint32_t> order;
  order.resize(labels.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return labels[a] < labels[b]; });
  // The pair at order[i] goes to i, a cycle at a time; a placed index points at itself.
  for (std::uint32_t i = 0; i < order.size(); ++i) {
    if (order[i] == i) continue;
    auto held = std::move(labels[i]);
    std::uint32_t j = i;
    while (order[j] != i) {
      const std::uint32_t from = order[j];
      labels[j] = std::move(labels[from]);
      order[j] = j;
      j = from;
    }
    labels[j] = std::move(held);
    order[j] = j;
  }
}

R<void> time_series(std::span<const std::uint8_t> bytes, std::vector<Series>& out) {
  Proto p(bytes);
  Labels labels;
  labels.reserve(8);
  std::vector<kvoril_tsdb::Sample> samples;
  while (!p.done()) {
    auto k = key(p);
    if (!k) return std::unexpected(k.error());
    if ((k->field == 1 || k->field == 2) && k->wire == 2) {
      auto sub = p.bytes();
      if (!sub) return std::unexpected(sub.error());
      if (k->field == 1) {
        if (auto l = label(*sub, labels.emplace_back()); !l) return std::unexpected(l.error());
      } else {
        auto s = sample(*sub);
        if (!s) return std::unexpected(s.error());
        samples.push_back(*s);
      }
    } else if (auto ok = p.skip(k->wire); !ok) {
      return std::unexpected(ok.error());
    }
  }
  if (samples.empty()) return {};
  labels.emplace_back("__field__", "value");
  sort_labels(labels);
  // The first of each name survives, which after sorting is its smallest value.
  labels.erase(std::unique(labels.begin(), labels.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first; }),
               labels.end());
  out.emplace_back(std::move(labels), std::move(samples));
  return {};
}

// Bodies decompress into a buffer their thread keeps, unless one was of unusual size:
// connection threads live long.
constexpr std::size_t kKeptPlain = 4u << 20;

std::string metrics_table(std::string_view database) {
  return kvoril_engine::names::resolve_table_ref("metrics", database);
}

// Runs `append` on `metrics` of the database, creating the table on first use.
// A failure is one a retry may mend, except a database that does not exist.
template <class Append>
auto append_creating(shared::Context& ctx, std::string_view user, std::string_view database,
                     const Append& append)
    -> std::expected<std::decay_t<decltype(*append(std::string()))>, Failure> {
  const std::string table = metrics_table(database);
  auto n = append(table);
  if (n) return *n;
  std::string text = n.error().to_string();
  if (text.find("does not exist") == std::string::npos)
    return std::unexpected(Failure{std::move(text), true});
  std::string db(database);
  auto made = shared::execute_session_via(
      ctx, user, db, "CREATE TIMESERIES TABLE IF NOT EXISTS metrics (SERIES KEY (name), OOO 1h)", 0,
      queries::kInternalVia);
  if (const auto* err = std::get_if<kvoril_proto::message::Error>(&made.body)) {
    const bool no_database =
        err->message == kvoril_engine::EngineError::database_not_found(db).to_string();
    return std::unexpected(Failure{"auto-creating metrics: " + err->message, !no_database});
  }
  n = append(table);
  if (!n) return std::unexpected(Failure{n.error().to_string(), true});
  return *n;
}

}  // namespace

std::expected<std::vector<Series>, std::string> decode(std::span<const std::uint8_t> body) {
  const char* raw = reinterpret_cast<const char*>(body.data());
  std::size_t size = 0;
  if (!snappy::GetUncompressedLength(raw, body.size(), &size))
    return std::unexpected("snappy: corrupt input (bad length header)");
  if (size > kMaxDecompressed)
    return std::unexpected("snappy: decompressed size exceeds the 64 MiB limit");
  thread_local std::string plain;
  struct Trim {
    ~Trim() {
      if (plain.capacity() > kKeptPlain) std::string().swap(plain);
    }
  } trim;
  bool uncompressed = false;
  // Every byte is written by the decompressor before it is read, so none is zeroed first. The
  // length set is `size`, not the count handed to the callback: g++ 12's library hands the grown
  // capacity there when the buffer grows.
  plain.resize_and_overwrite(size, [&](char* out, std::size_t) {
    uncompressed = snappy::RawUncompress(raw, body.size(), out);
    return size;
  });
  if (!uncompressed) return std::unexpected("snappy: corrupt input");
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(plain.data()),
                                      plain.size());
  Proto p(bytes);
  std::vector<Series> series;
  while (!p.done()) {
    auto k = key(p);
    if (!k) return std::unexpected(k.error());
    if (k->field == 1 && k->wire == 2) {
      auto sub = p.bytes();
      if (!sub) return std::unexpected(sub.error());
      if (auto ok = time_series(*sub, series); !ok) return std::unexpected(ok.error());
    } else if (auto ok = p.skip(k->wire); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return series;
}

std::expected<std::uint64_t, Failure> ingest(shared::Context& ctx, std::string_view user,
                                             std::span<const std::uint8_t> body,
                                             std::string_view database) {
  // The session entry is bypassed, so its gates are applied here, in its order.
  if (!ctx.allowed_on_canonical_table(user, shared::Privilege::Insert, metrics_table(database)))
    return std::unexpected(
        Failure{"permission denied: Insert on metrics (database " + std::string(database) + ")",
                false, std::nullopt, true});
  // A read-only node takes no client's samples, the superuser's included.
  if (ctx.is_read_only())
    return std::unexpected(
        Failure{"read-only node: mutations are disabled (server.read_only = true)"});
  auto& pressure = ctx.pressure();
  if (pressure.shedding_writes.load(std::memory_order_relaxed))
    return std::unexpected(Failure{"memory pressure: node is shedding writes, retry", true});
  if (pressure.blocking_writes.load(std::memory_order_relaxed)) {
    pressure.disk_rejections.fetch_add(1, std::memory_order_relaxed);
    return std::unexpected(Failure{"disk full: node is blocking writes, retry", true});
  }
  auto series = decode(body);
  if (!series) return std::unexpected(Failure{std::move(series.error())});
  if (series->empty()) return 0;
  auto n = append_creating(ctx, user, database, [&](const std::string& table) {
    return ctx.backend().ts_append_series(table, *series);
  });
  if (!n) return std::unexpected(std::move(n.error()));
  // Refused samples are the sender's failure to see: no retry stores them, so 400, the
  // accepted ones kept.
  const auto& r = n->refusals;
  std::uint64_t out_of_order = n->rejected_out_of_order - r.duplicate;
  std::uint64_t total = n->appended + n->rejected_out_of_order + n->rejected_series_limit;
  std::string text;
  auto reason = [&](std::uint64_t count, std::string_view label, std::string_view what,
                    std::string_view first, std::int64_t ts) {
    if (count == 0) return;
    ctx.metrics().add(
        "kvoril_promwrite_samples_refused_total{reason=\"" + std::string(label) + "\"}", count);
    if (!text.empty()) text += "; ";
    text += std::string(what) + ": " + std::to_string(count) + " of " + std::to_string(total) +
            " samples refused, " + std::string(first) + " " + std::to_string(ts);
  };
  reason(r.duplicate, "duplicate", "duplicate sample for timestamp", "first dup at",
         r.first_duplicate_ts);
  reason(out_of_order, "out_of_order", "out of order sample", "first at", r.first_out_of_order_ts);
  reason(n->rejected_series_limit, "series_limit", "series limit", "first at",
         r.first_series_limit_ts);
  if (!text.empty()) return std::unexpected(Failure{std::move(text), false, n->appended});
  return n->appended;
}

std::expected<std::uint64_t, std::string> append_rows(shared::Context& ctx, std::string_view user,
                                                      std::string_view database,
                                                      std::vector<Row> rows) {
  auto n = append_creating(ctx, user, database, [&](const std::string& table) {
    return ctx.backend().ts_append(table, rows);
  });
  if (!n) return std::unexpected(std::move(n.error().text));
  return *n;
}

}  // namespace kvoril_server::promwrite
