#include "kvoril_engine/vector/vector_search.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "base/result.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/eval/eval.h"
#include "kvoril_engine/exec/db/embed.h"
#include "kvoril_engine/exec/plan/key_plan.h"
#include "kvoril_engine/exec/read/gather.h"
#include "kvoril_engine/exec/read/key_scan.h"
#include "kvoril_engine/exec/read/row_sink.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/vector/vector_ddl.h"
#include "kvoril_engine/vector/vector_layer.h"

namespace kvoril_engine::exec {

EResult<std::vector<float>> resolve_query_vector(Cluster& cluster, std::string_view table,
                                                 std::string_view column, const Expr& query) {
  static const Document empty;
  Value q = KV_TRY(eval::eval(query, empty));
  if (const auto* items = q.get_array()) {
    auto floats = vector::numeric_floats(*items);
    if (!floats) return std::unexpected(EngineError::type("query vector must be a numeric array"));
    return std::move(*floats);
  }
  if (const auto* text = q.get_string()) return cluster.embed_query(table, column, *text);
  return std::unexpected(EngineError::type(
      "NEAREST query must be a numeric array, or a string for a managed EMBED index"));
}

}  // namespace kvoril_engine::exec

namespace kvoril_engine::vector {
namespace {

std::string no_index_on(std::string_view table, std::string_view column) {
  return "no vector index on " + std::string(table) + " (" + std::string(column) + ")";
}

EResult<const Hnsw*> searchable_graph(const Database& db, const std::string& name) {
  KV_TRY(vector_index_ready(db, name));
  const VectorIndexes* state = vector_state(db);
  if (state == nullptr) return std::unexpected(EngineError::index_not_found(name));
  auto g = state->vector_graphs.find(name);
  if (g == state->vector_graphs.end()) return std::unexpected(EngineError::index_not_found(name));
  return &g->second;
}

}  // namespace

namespace {

thread_local std::optional<NearestPath> t_last_nearest_path;

// Best first, ties by key bytes; at most k.
void best_k(std::vector<exec::ScoredRow>& rows, std::uint64_t k) {
  std::ranges::sort(rows, [](const exec::ScoredRow& a, const exec::ScoredRow& b) {
    const auto ka = dist_order_key(a.score), kb = dist_order_key(b.score);
    return ka != kb ? ka < kb : a.key < b.key;
  });
  if (rows.size() > k) rows.resize(static_cast<std::size_t>(k));
}

// The fields a filter reads (none without one), with the out-of-line manifest, when they are all
// known: a row is then decoded only that far to be tested (its vector left undecoded), and whole
// once it is kept.
std::optional<exec::Projection> filter_projection(const exec::Expr* filter) {
  std::vector<std::string> heads;
  if (filter != nullptr && !exec::filter_column_heads(*filter, heads)) return std::nullopt;
  exec::Projection out(heads.begin(), heads.end());
  out.insert(std::string(exec::kToastManifestField));
  return out;
}

// The whole stored row of a key, its out-of-line values put back; none when it is gone or is
// not a document.
EResult<std::optional<Document>> whole_row(const Database& db,
                                           const kvoril_storage::engine::Engine& engine,
                                           std::string_view table, const KeyBytes& key) {
  auto got = engine.get(key);
  if (!got) return std::unexpected(EngineError::storage(std::move(got.error())));
  if (!*got) return std::optional<Document>();
  auto doc = exec::decode_stored_document(**got);
  if (!doc || !*doc) return std::optional<Document>();
  ++last_nearest_reads().whole_rows;
  KV_TRY(exec::stored_row_matches(db, table, key, **doc, nullptr));
  return std::move(*doc);
}

// The in-memory node holding the row's vector as the graph keeps it, where that is the row's own:
// a graph that keeps vectors as given (neither quantized nor normalised for cosine), and a query
// of the graph's length, so that the graph's distance is the exact one. The write path keeps such
// a node equal to its row; a row the graph lacks is read from the row.
std::optional<std::uint32_t> graph_node(const Hnsw& graph, std::span<const float> query,
                                        const KeyBytes& key) {
  if (graph.quantized() || graph.metric() == Metric::Cosine || query.size() != graph.dim()) {
    return std::nullopt;
  }
  const auto id = graph.find(key);
  if (!id || *id < graph.base_count()) return std::nullopt;
  return *id - graph.base_count();
}

// The k nearest of rows that passed the filter, by exact distance, read whole. `projected`: the
// rows hold only the filter's fields, so a vector comes from the graph or the whole row.
EResult<std::vector<exec::ScoredRow>> nearest_of(const Database& db,
                                                 const catalog::VectorIndexDef& def,
                                                 const Hnsw& graph,
                                                 const kvoril_storage::engine::Engine& engine,
                                                 std::span<const float> query, std::uint64_t k,
                                                 std::vector<exec::Row> rows, bool projected) {
  std::vector<exec::ScoredRow> out;
  out.reserve(rows.size());
  // Rows whose vectors the graph holds are scored together below, a batch of rows at a time.
  std::vector<std::uint32_t> nodes;
  std::vector<std::size_t> scored_at;
  for (auto& [key, doc] : rows) {
    if (projected) {
      if (auto node = graph_node(graph, query, key)) {
        nodes.push_back(*node);
        scored_at.push_back(out.size());
        out.push_back(exec::ScoredRow{std::move(key), std::move(doc), 0.0f});
        continue;
      }
      auto whole = KV_TRY(whole_row(db, engine, def.table, key));
      if (!whole) continue;
      doc = std::move(*whole);
    }
    auto v = doc_vector(doc, def.path, def.dim);
    if (!v) continue;
    auto dist = exec::vector_exact_distance(def.metric, query, *v);
    if (!dist) continue;
    out.push_back(exec::ScoredRow{std::move(key), std::move(doc), *dist});
  }
  std::vector<float> dists(nodes.size());
  graph.exact_distances(query, nodes, dists.data());
  for (std::size_t i = 0; i < nodes.size(); ++i) out[scored_at[i]].score = dists[i];
  best_k(out, k);
  if (projected) {
    std::vector<exec::ScoredRow> kept;
    kept.reserve(out.size());
    for (auto& row : out) {
      auto whole = KV_TRY(whole_row(db, engine, def.table, row.key));
      if (!whole) continue;
      row.doc = std::move(*whole);
      kept.push_back(std::move(row));
    }
    out = std::move(kept);
  }
  return out;
}

using Tested = std::unordered_map<KeyBytes, bool, KeyHash, KeyEq>;

std::span<const std::uint8_t> bytes_view(const KeyBytes& b) { return {b.data(), b.size()}; }

// Whether a row passes the filter: decoded as far as the filter reads when its fields are known,
// with its out-of-line values put back; a stored value that is not a document fails.
EResult<bool> row_passes(const Database& db, std::string_view table, const KeyBytes& key,
                         std::span<const std::uint8_t> stored, const exec::Expr* filter,
                         const exec::Projection* fields, std::optional<Document>* kept) {
  std::optional<Document> row;
  if (fields != nullptr) {
    if (auto doc = exec::decode_row(stored, fields)) row = std::move(*doc);
  } else if (auto doc = exec::decode_stored_document(stored); doc && *doc) {
    row = std::move(**doc);
    ++last_nearest_reads().whole_rows;
  }
  if (!row) return false;
  ++last_nearest_reads().evaluated;
  const bool passes = KV_TRY(exec::stored_row_matches(db, table, key, *row, filter));
  if (passes && kept != nullptr) *kept = std::move(row);
  return passes;
}

// The whole row of a stored value that passes the filter, none when it fails. It is tested on
// the filter's fields when they are known, so that a row the filter fails is never decoded whole,
// its vector included.
EResult<std::optional<Document>> passing_whole_row(const Database& db, std::string_view table,
                                                   const KeyBytes& key,
                                                   std::span<const std::uint8_t> stored,
                                                   const exec::Expr* filter,
                                                   const exec::Projection* fields) {
  std::optional<Document> row;
  if (!KV_TRY(row_passes(db, table, key, stored, filter, fields, &row))) return std::nullopt;
  if (fields == nullptr) return row;
  auto whole = exec::decode_stored_document(stored);
  if (!whole || !*whole) return std::optional<Document>();
  ++last_nearest_reads().whole_rows;
  KV_TRY(exec::stored_row_matches(db, table, key, **whole, nullptr));
  return std::move(*whole);
}

// The keys a filter's access path can hold: every row the filter passes lies inside them, so a
// key outside fails it unread.
class KeyScope {
 public:
  static KeyScope of_targets(std::vector<exec::KeyTarget> targets) {
    KeyScope s;
    s.kind_ = Kind::kTargets;
    s.targets_ = std::move(targets);
    return s;
  }

  bool may_hold(std::span<const std::uint8_t> key) const {
    switch (kind_) {
      case Kind::kAll:
        return true;
      case Kind::kTargets: {
        // The last target starting at or before the key; targets are ascending and disjoint.
        auto after =
            std::ranges::upper_bound(targets_, key, std::ranges::lexicographical_compare,
                                     [](const exec::KeyTarget& t) { return bytes_view(t.lower); });
        if (after == targets_.begin()) return false;
        const exec::KeyTarget& t = *std::prev(after);
        if (t.point) return std::ranges::equal(key, t.lower);
        return !t.upper || std::ranges::lexicographical_compare(key, *t.upper);
      }
    }
    return true;
  }

 private:
  enum class Kind : std::uint8_t { kAll, kTargets };
  Kind kind_ = Kind::kAll;
  std::vector<exec::KeyTarget> targets_;
};

// The rows an index names: the in-memory nodes of those the graph measures exactly, and the keys
// of the others.
struct IndexRows {
  std::vector<std::uint32_t> nodes;
  std::vector<KeyBytes> others;
};

// What the filter's key or index path gave before any walk: a key path's rows, when it names at
// most the cap of them (`complete`; the passing ones in `rows`), an index's rows to be read
// nearest first, and the keys a walk needs to read.
struct Probe {
  exec::AccessPath path = exec::AccessPath::kFullScan;
  bool complete = false;
  std::uint64_t named = 0;  // rows the path names, counted up to one past the cap
  std::vector<exec::Row> rows;
  KeyScope scope;
  // Every row an index names, when they are at most kNearestFirstKeys and the graph measures
  // all but the cap of them.
  std::optional<IndexRows> index_rows;
};

// The k nearest of the rows an index names, none of which was read yet: each is measured with the
// graph's own vector of it, and rows are read nearest first until k pass the filter, so that
// about k rows are read however many the index names. A row the graph measures no vector of is
// read to be measured.
EResult<std::vector<exec::ScoredRow>> nearest_first(
    const Database& db, const catalog::VectorIndexDef& def, const Hnsw& graph,
    const kvoril_storage::engine::Engine& engine, std::span<const float> query, std::uint64_t k,
    const exec::Expr* filter, const exec::Projection* fields, const IndexRows& named) {
  struct Candidate {
    float dist;
    std::span<const std::uint8_t> key;
    std::optional<Document> row;  // read already, and passing the filter
  };
  std::vector<Candidate> order;
  order.reserve(named.nodes.size() + named.others.size());
  // A row the graph cannot measure is read to be measured, and only once it passes the filter
  // is it decoded whole for its vector.
  auto measure_row = [&](const KeyBytes& key) -> EResult<void> {
    auto got = engine.get(bytes_view(key));
    if (!got) return std::unexpected(EngineError::storage(std::move(got.error())));
    ++last_nearest_reads().probe_rows;
    if (!*got) return {};
    auto row = KV_TRY(passing_whole_row(db, def.table, key, bytes_view(**got), filter, fields));
    if (!row) return {};
    auto v = doc_vector(*row, def.path, def.dim);
    if (!v) return {};
    if (auto dist = exec::vector_exact_distance(def.metric, query, *v)) {
      order.push_back({*dist, bytes_view(key), std::move(row)});
    }
    return {};
  };
  std::vector<float> dists(named.nodes.size());
  std::vector<KeyBytes> unmeasured;
  if (graph.exact_distances(query, named.nodes, dists.data())) {
    for (std::size_t i = 0; i < named.nodes.size(); ++i) {
      order.push_back({dists[i], graph.key(named.nodes[i]), {}});
    }
  } else {
    for (std::uint32_t node : named.nodes) {
      unmeasured.emplace_back(graph.key(node).begin(), graph.key(node).end());
    }
  }
  for (const KeyBytes& key : named.others) KV_TRY(measure_row(key));
  for (const KeyBytes& key : unmeasured) KV_TRY(measure_row(key));
  auto before = [](const Candidate& a, const Candidate& b) {
    const auto ka = dist_order_key(a.dist), kb = dist_order_key(b.dist);
    return ka != kb ? ka < kb : std::ranges::lexicographical_compare(a.key, b.key);
  };
  // Most searches stop among the nearest few: only those are sorted until more are needed.
  const std::size_t head = std::min<std::size_t>(
      order.size(), std::max<std::uint64_t>(64, std::min<std::uint64_t>(k, SIZE_MAX / 8) * 4));
  std::ranges::nth_element(order, order.begin() + static_cast<std::ptrdiff_t>(head), before);
  std::sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(head), before);
  std::vector<exec::ScoredRow> out;
  for (std::size_t i = 0; i < order.size() && out.size() < k; ++i) {
    if (i == head)
      std::sort(order.begin() + static_cast<std::ptrdiff_t>(head), order.end(), before);
    Candidate& c = order[i];
    const KeyBytes key(c.key.begin(), c.key.end());
    if (c.row) {
      out.push_back(exec::ScoredRow{key, std::move(*c.row), c.dist});
      continue;
    }
    auto got = engine.get(bytes_view(key));
    if (!got) return std::unexpected(EngineError::storage(std::move(got.error())));
    ++last_nearest_reads().probe_rows;
    if (!*got) continue;
    auto row = KV_TRY(passing_whole_row(db, def.table, key, bytes_view(**got), filter, fields));
    if (!row) continue;
    out.push_back(exec::ScoredRow{key, std::move(*row), c.dist});
  }
  return out;
}

// count_range_at_most of a target, kept per thread while the engine takes no write: searches
// repeat their filters, and a count decides only which exact or walking path answers, never what.
EResult<std::uint64_t> count_at_most(const kvoril_storage::engine::Engine& engine,
                                     const exec::KeyTarget& t, std::uint64_t cap) {
  struct Counted {
    const kvoril_storage::engine::Engine* engine;
    std::uint64_t writes, cap, count;
    exec::KeyTarget target;
  };
  constexpr std::size_t kKept = 32;
  thread_local std::vector<Counted> kept;
  const std::uint64_t writes = engine.writes();
  for (const Counted& c : kept) {
    if (c.engine == &engine && c.writes == writes && c.cap == cap && c.target == t) return c.count;
  }
  std::optional<std::span<const std::uint8_t>> upper;
  if (t.upper) upper = bytes_view(*t.upper);
  auto n = engine.count_range_at_most(bytes_view(t.lower), upper, cap);
  if (!n) return std::unexpected(EngineError::storage(std::move(n.error())));
  if (kept.size() == kKept) kept.erase(kept.begin());
  kept.push_back(Counted{&engine, writes, cap, *n, t});
  return *n;
}

// The rows the filter's key or index path names are counted before any is read: reading them
// one by one costs about what testing them in a walk does, so they are read only when they are
// few enough (at most the cap) to be answered exactly. A key path's ranges are counted in the
// storage engine without decoding a row, and past the cap the walk reads no row outside them.
// An index's entries are counted the same way; up to kNearestFirstKeys its rows are kept, unread,
// to be measured with the graph's vectors. A path that only a scan gives reads nothing.
EResult<Probe> probe_filter_path(const Database& db, const catalog::VectorIndexDef& def,
                                 const Hnsw& graph, const kvoril_storage::engine::Engine& engine,
                                 const exec::Expr* filter, std::uint64_t cap,
                                 const exec::Projection* fields) {
  Probe probe;
  auto plan = exec::plan_access(db, def.table, filter, std::nullopt, cap + 1);
  if (!plan) return std::unexpected(std::move(plan.error()));
  probe.path = plan->path;
  auto take = [&](const KeyBytes& key, std::span<const std::uint8_t> stored) -> EResult<void> {
    ++last_nearest_reads().probe_rows;
    std::optional<Document> row;
    KV_TRY(row_passes(db, def.table, key, stored, filter, fields, &row));
    if (row) probe.rows.emplace_back(key, std::move(*row));
    return {};
  };
  auto get = [&](const KeyBytes& key) -> EResult<void> {
    auto got = engine.get(bytes_view(key));
    if (!got) return std::unexpected(EngineError::storage(std::move(got.error())));
    if (*got) KV_TRY(take(key, bytes_view(**got)));
    return {};
  };
  auto upper_of = [](const exec::KeyTarget& t) {
    std::optional<std::span<const std::uint8_t>> upper;
    if (t.upper) upper = bytes_view(*t.upper);
    return upper;
  };
  switch (plan->path) {
    case exec::AccessPath::kPoint:
    case exec::AccessPath::kKeySet:
    case exec::AccessPath::kRange: {
      for (const exec::KeyTarget& t : plan->targets) {
        if (probe.named > cap) break;
        if (t.point) {
          ++probe.named;
          continue;
        }
        probe.named += KV_TRY(count_at_most(engine, t, cap - probe.named));
      }
      if (probe.named <= cap) {
        for (const exec::KeyTarget& t : plan->targets) {
          if (t.point) {
            KV_TRY(get(t.lower));
            continue;
          }
          auto iter = engine.scan_range_iter(bytes_view(t.lower), upper_of(t));
          while (auto item = iter.next()) {
            if (!*item) return std::unexpected(EngineError::storage(std::move(item->error())));
            KV_TRY(take((*item)->key, (*item)->value.as_bytes()));
          }
        }
      }
      probe.scope = KeyScope::of_targets(std::move(plan->targets));
      break;
    }
    case exec::AccessPath::kIndex: {
      auto index = db.index_engines().find(plan->index_name);
      if (index == db.index_engines().end()) {
        return std::unexpected(EngineError::index_not_found(plan->index_name));
      }
      // Counted first, as a key path is: past kNearestFirstKeys a walk costs less than the keys.
      std::uint64_t entries = 0;
      for (const exec::KeyTarget& t : plan->targets) {
        if (entries > kNearestFirstKeys) break;
        entries += KV_TRY(count_at_most(*index->second, t, kNearestFirstKeys - entries));
      }
      if (entries > kNearestFirstKeys) {
        probe.named = cap + 1;
        break;
      }
      // Rows the graph holds the exact vector of are kept as its nodes, the others by key.
      const bool measured = !graph.quantized() && graph.metric() != Metric::Cosine;
      IndexRows rows;
      for (const exec::KeyTarget& t : plan->targets) {
        auto iter = index->second->scan_range_iter(bytes_view(t.lower), upper_of(t));
        while (auto item = iter.next()) {
          if (!*item) return std::unexpected(EngineError::storage(std::move(item->error())));
          const auto pk = (*item)->value.as_bytes();
          const auto id = measured ? graph.find(pk) : std::nullopt;
          if (id && *id >= graph.base_count()) {
            rows.nodes.push_back(*id - static_cast<std::uint32_t>(graph.base_count()));
          } else {
            rows.others.emplace_back(pk.begin(), pk.end());
          }
        }
      }
      // An array indexed element by element names its row more than once.
      std::ranges::sort(rows.nodes);
      rows.nodes.erase(std::ranges::unique(rows.nodes).begin(), rows.nodes.end());
      std::ranges::sort(rows.others);
      rows.others.erase(std::ranges::unique(rows.others).begin(), rows.others.end());
      probe.named = std::min<std::uint64_t>(rows.nodes.size() + rows.others.size(), cap + 1);
      // However few they are, rows are read nearest first: about k of them are read, not all
      // the index names. Rows the graph cannot measure are each read once, as an exact pass
      // over them would.
      if (rows.others.size() <= cap) probe.index_rows = std::move(rows);
      break;
    }
    default:
      return probe;
  }
  probe.complete = !probe.index_rows && probe.named <= cap;
  return probe;
}

// The k nearest of every row that passes the filter, by exact distance: the finish of a walk
// that would otherwise visit most of the graph to find them.
EResult<std::vector<exec::ScoredRow>> exact_over_passing(
    const Database& db, const catalog::VectorIndexDef& def, const Hnsw& graph,
    const kvoril_storage::engine::Engine& engine, std::span<const float> query, std::uint64_t k,
    const exec::Expr* filter) {
  auto plan = exec::plan_access(db, def.table, filter, std::nullopt, std::nullopt);
  if (!plan) return std::unexpected(std::move(plan.error()));
  const std::optional<exec::Projection> fields = filter_projection(filter);
  std::vector<exec::Row> rows;
  exec::RowSink sink = exec::RowSink::collecting(rows);
  auto read = exec::gather_rows_along(db, def.table, *plan, filter, std::nullopt, std::nullopt,
                                      fields ? &*fields : nullptr, sink);
  if (!read) return std::unexpected(std::move(read.error()));
  return nearest_of(db, def, graph, engine, query, k, std::move(rows), fields.has_value());
}

}  // namespace

std::optional<NearestPath>& last_nearest_path() { return t_last_nearest_path; }

NearestReads& last_nearest_reads() {
  thread_local NearestReads reads;
  return reads;
}

std::size_t exact_finish_ef(std::uint64_t graph_live) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(graph_live / 4, SIZE_MAX));
}

EResult<std::string> nearest_path_text(const Database& db, const std::string& name,
                                       const exec::Expr* filter) {
  const std::string graph_text =
      "HNSW graph walk, the filter applied to its candidates; exact distances over the rows "
      "that pass it once doubling ef would visit more than a quarter of the graph";
  auto def = db.catalog().vector_indexes.find(name);
  if (filter == nullptr || def == db.catalog().vector_indexes.end() || def->second.embed) {
    return graph_text;
  }
  auto graph = searchable_graph(db, name);
  if (!graph) return graph_text;
  auto engine = db.table_engines().find(def->second.table);
  if (engine == db.table_engines().end()) return graph_text;
  const std::uint64_t cap = kExactCandidateCap;
  const NearestReads saved = last_nearest_reads();
  auto probe = probe_filter_path(db, def->second, **graph, *engine->second, filter, cap, nullptr);
  last_nearest_reads() = saved;
  if (!probe) return std::unexpected(std::move(probe.error()));
  const std::string path(exec::access_path_name(probe->path));
  switch (probe->path) {
    case exec::AccessPath::kPoint:
    case exec::AccessPath::kKeySet:
    case exec::AccessPath::kRange:
    case exec::AccessPath::kIndex:
      break;
    default:
      return graph_text;
  }
  if (probe->complete) {
    return "exact distances over the " + std::to_string(probe->named) + " rows the filter's " +
           path + " path names (at most " + std::to_string(cap) + ")";
  }
  if (probe->index_rows) {
    return "exact distances over the " +
           std::to_string(probe->index_rows->nodes.size() + probe->index_rows->others.size()) +
           " rows the filter's index path names (at most " + std::to_string(kNearestFirstKeys) +
           "), measured with the graph's vectors; rows read nearest first until k pass";
  }
  if (probe->path == exec::AccessPath::kIndex) {
    return graph_text + "; its index path names more than " + std::to_string(kNearestFirstKeys) +
           " rows";
  }
  return graph_text + "; its " + path + " path names more than " + std::to_string(cap) +
         " rows, and the walk reads only rows it names";
}

EResult<std::vector<exec::ScoredRow>> vector_search(const Database& db, const std::string& name,
                                                    std::span<const float> query, std::uint64_t k,
                                                    const exec::Expr* filter) {
  const Hnsw* graph = KV_TRY(searchable_graph(db, name));
  auto def_entry = db.catalog().vector_indexes.find(name);
  if (def_entry == db.catalog().vector_indexes.end()) {
    return std::unexpected(EngineError::index_not_found(name));
  }
  const catalog::VectorIndexDef& def = def_entry->second;
  KV_TRY(check_query_vector(name, def.dim, query));
  auto engine = db.table_engines().find(def.table);
  if (engine == db.table_engines().end()) {
    return std::unexpected(EngineError::table_not_found(def.table));
  }
  last_nearest_reads() = NearestReads{};
  // Each key is tested at most once, on the fields its filter reads when they are known; a key
  // without a readable document row fails the test. A storage error or a filter that cannot be
  // evaluated ends the search. The rows found are read whole below.
  const std::optional<exec::Projection> fields = filter_projection(filter);
  const exec::Projection* wanted = fields ? &*fields : nullptr;
  Probe probe;
  // An EMBED index's rows hold texts, not the vectors an exact pass would need.
  if (filter != nullptr && !def.embed) {
    probe = KV_TRY(
        probe_filter_path(db, def, *graph, *engine->second, filter, kExactCandidateCap, wanted));
    if (probe.complete) {
      t_last_nearest_path = NearestPath::kExactCandidates;
      return nearest_of(db, def, *graph, *engine->second, query, k, std::move(probe.rows),
                        fields.has_value());
    }
    if (probe.index_rows) {
      t_last_nearest_path = NearestPath::kExactNearestFirst;
      return nearest_first(db, def, *graph, *engine->second, query, k, filter, wanted,
                           *probe.index_rows);
    }
  }
  t_last_nearest_path = NearestPath::kGraph;
  const std::uint64_t n =
      def.quantized ? (k > std::numeric_limits<std::uint64_t>::max() / 4 ? UINT64_MAX : 4 * k) : k;

  Tested tested;
  auto keep = [&](std::span<const std::uint8_t> key_span) -> EResult<bool> {
    if (auto cached = tested.find(key_span); cached != tested.end()) return cached->second;
    if (!probe.scope.may_hold(key_span)) return false;
    const KeyBytes key(key_span.begin(), key_span.end());
    bool passes = false;
    auto got = engine->second->get(key);
    if (!got) return std::unexpected(EngineError::storage(std::move(got.error())));
    ++last_nearest_reads().walk_rows;
    if (*got) passes = KV_TRY(row_passes(db, def.table, key, **got, filter, wanted, nullptr));
    tested.emplace(key, passes);
    return passes;
  };
  // A filter that few rows pass makes ef grow until the walk sees most of the graph; past a
  // quarter of it an exact pass over the passing rows is cheaper and exact. An EMBED index's rows
  // hold texts, so it walks on.
  const std::size_t ef_limit =
      filter != nullptr && !def.embed ? exact_finish_ef(graph->live()) : SIZE_MAX;
  auto walked = graph->gather_within(
      query, static_cast<std::size_t>(std::min<std::uint64_t>(n, SIZE_MAX)), keep, ef_limit);
  if (!walked) return std::unexpected(std::move(walked.error()));
  if (!*walked) {
    t_last_nearest_path = NearestPath::kExactPassing;
    return exact_over_passing(db, def, *graph, *engine->second, query, k, filter);
  }
  auto& found = **walked;

  std::vector<exec::ScoredRow> out;
  out.reserve(found.size());
  for (const auto& [dist, id] : found) {
    const auto key_span = graph->key_of(id);
    const KeyBytes key(key_span.begin(), key_span.end());
    auto row = KV_TRY(whole_row(db, *engine->second, def.table, key));
    if (!row) continue;
    out.push_back(exec::ScoredRow{key, std::move(*row), dist});
  }
  if (!def.quantized) return out;

  const Metric metric = Metric::parse(def.metric).value_or(Metric::Cosine);
  for (auto& row : out) {
    if (auto exact = doc_vector(row.doc, def.path, def.dim)) {
      row.score = exact_distance(metric, query, *exact);
    }
  }
  std::ranges::sort(out, [](const exec::ScoredRow& a, const exec::ScoredRow& b) {
    const auto ka = dist_order_key(a.score), kb = dist_order_key(b.score);
    return ka != kb ? ka < kb : a.key < b.key;
  });
  if (out.size() > k) out.resize(k);
  return out;
}

EResult<std::vector<std::pair<KeyBytes, float>>> vector_search_local(const Database& db,
                                                                     const std::string& name,
                                                                     std::span<const float> query,
                                                                     std::uint64_t k) {
  const Hnsw* graph = KV_TRY(searchable_graph(db, name));
  auto found =
      KV_TRY(graph->gather(query, static_cast<std::size_t>(std::min<std::uint64_t>(k, SIZE_MAX))));
  std::vector<std::pair<KeyBytes, float>> out;
  out.reserve(found.size());
  for (const auto& [dist, id] : found)
    out.emplace_back(KeyBytes(graph->key_of(id).begin(), graph->key_of(id).end()), dist);
  return out;
}

std::optional<VectorRescore> vector_index_rescore(const Database& db, std::string_view name) {
  auto def = db.catalog().vector_indexes.find(std::string(name));
  if (def == db.catalog().vector_indexes.end()) return std::nullopt;
  return VectorRescore{def->second.path, def->second.metric, def->second.quantized};
}

namespace {

// The embedder that answers a text query on (table, column).
EResult<std::shared_ptr<const embed::Embedder>> query_embedder(const Database& db,
                                                               std::string_view table,
                                                               std::string_view column) {
  auto name = vector_index_for(db, table, column);
  if (!name) return std::unexpected(EngineError::unsupported(no_index_on(table, column)));
  auto def = db.catalog().vector_indexes.find(*name);
  if (def == db.catalog().vector_indexes.end() || !def->second.embed) {
    return std::unexpected(EngineError::type("NEAREST on '" + std::string(column) +
                                             "' takes a query vector; a string query needs a "
                                             "managed EMBED index"));
  }
  if (!db.embedder()) {
    return std::unexpected(EngineError::unsupported("inference is not configured"));
  }
  return db.embedder();
}

EResult<std::vector<float>> embed_one(const embed::Embedder& embedder, std::string_view text) {
  auto vectors = KV_TRY(embedder.embed({std::string(text)}));
  if (vectors.empty()) return std::unexpected(EngineError::type("embedder returned no vector"));
  return std::move(vectors.back());
}

}  // namespace

EResult<std::vector<float>> embed_query(const Database& db, std::string_view table,
                                        std::string_view column, std::string_view text) {
  auto embedder = KV_TRY(query_embedder(db, table, column));
  return embed_one(*embedder, text);
}

EResult<std::optional<PendingEmbed>> nearest_text_to_embed(const Database& db,
                                                           std::string_view session_database,
                                                           const kvoril_sql::ast::Select& select) {
  using Out = std::optional<PendingEmbed>;
  if (!select.nearest) return Out();
  static const Document empty;
  // A query that fails to evaluate fails the same way when the statement runs.
  auto q = eval::eval(select.nearest->query, empty);
  if (!q || q->get_string() == nullptr) return Out();
  const std::string table = names::resolve_table_ref(select.from, session_database);
  auto embedder = KV_TRY(query_embedder(db, table, select.nearest->path));
  return Out(PendingEmbed{*q->get_string(), std::move(embedder)});
}

EResult<void> embed_nearest_text(const PendingEmbed& pending, kvoril_sql::ast::Select& select) {
  auto vector = KV_TRY(embed_one(*pending.embedder, pending.text));
  kvoril_types::value::Array items;
  items.reserve(vector.size());
  for (float x : vector) items.push_back(exec::Value::from_float(x));
  select.nearest->query = exec::Expr::literal(exec::Value::from_array(std::move(items)));
  return {};
}

EResult<std::vector<float>> rerank(const Database& db, const std::string& model,
                                   const std::string& query,
                                   const std::vector<std::string>& documents) {
  return db.rerank(model, query, documents);
}

}  // namespace kvoril_engine::vector

namespace kvoril_engine::exec {

EResult<std::vector<float>> Database::rerank(const std::string& model, const std::string& query,
                                             const std::vector<std::string>& documents) const {
  if (!reranker_) {
    return std::unexpected(
        EngineError::unsupported("RERANK needs a rerank provider ([inference] rerank_url)"));
  }
  auto scores = KV_TRY(reranker_->rerank(model, query, documents));
  if (scores.size() != documents.size()) {
    return std::unexpected(EngineError::type("reranker returned " + std::to_string(scores.size()) +
                                             " scores for " + std::to_string(documents.size()) +
                                             " documents"));
  }
  return scores;
}

}  // namespace kvoril_engine::exec
