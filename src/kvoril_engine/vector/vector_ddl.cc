/*
 * Carries out the three vector index statements and answers catalog lookups about vector indexes.
 * Each statement makes its first checks, settles the journal, takes a schema stamp, and reports
 * success without change if the name already holds a version at least as new. Otherwise it commits
 * the catalog change and only then touches the in-memory graphs, so a failed commit leaves those
 * as they were. A new index that reads vectors from rows starts empty and queued for backfill, and
 * vector_index_ready refuses it until that ends; an EMBED index hands its rows to the embedding
 * queue instead.
 */
#include "kvoril_engine/vector/vector_ddl.h"

#include <charconv>

#include "base/result.h"
#include "kvoril_engine/catalog/catalog_file.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/db/embed.h"
#include "kvoril_engine/exec/write/large_values.h"
#include "kvoril_engine/vector/embed_queue.h"
#include "kvoril_engine/vector/vector_layer.h"
#include "kvoril_types/slog.h"

namespace kvoril_engine::vector {
namespace {

using catalog::SchemaVersion;

constexpr std::uint64_t kMaxEf = 65536;

SchemaVersion version_of(Hlc stamp, bool dropped) {
  return SchemaVersion{stamp.physical, stamp.logical, dropped};
}

// The prefix keeps these versions apart from other entries of schema_versions: index v is recorded
// under "v:v".
std::string version_key(std::string_view name) {
  return std::string(catalog::kVersionVectorIndex) + std::string(name);
}

// Only A to Z change, whatever the locale. "COSINE" and "Cosine" both become "cosine", the form a
// definition is stored and compared in.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Leaves out the database part of a stored name, for use in messages.
std::string bare(std::string_view stored) { return std::string(names::split(stored).second); }

// Moves the version alone and leaves the definition as it is. CREATE IF NOT EXISTS needs this when
// it meets an identical index: the newer stamp must still be kept, or a DROP with a stamp between
// the two would be applied later.
EResult<void> record_version(Database& db, const std::string& name, Hlc stamp, bool dropped) {
  return catalog::commit_change(db.catalog_mut(), db.data_dir(), db.fs(), [&](catalog::Catalog& c) {
    c.schema_versions[version_key(name)] = version_of(stamp, dropped);
    return EResult<void>{};
  });
}

// "ef" takes an unsigned decimal with an optional "+"; none when the text is not one. A number
// too large for 64 bits is still a number, only out of range.
std::optional<std::uint64_t> parse_ef(std::string_view text) {
  // One sign at most: "+32" gives 32, "+" is empty and gives none, and "++32" fails the digit
  // check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // With only digits left, overflow is the one way to fail. Returning 65537 makes the caller
  // answer with its range error instead of claiming the text is no integer.
  if (ec == std::errc::result_out_of_range) return kMaxEf + 1;
  return value;
}

// The first other index on the same table and path.
std::optional<std::string> covering_other(const Database& db, const std::string& name,
                                          const std::string& table, const std::string& path) {
  for (const auto& [n, def] : db.catalog().vector_indexes) {
    // Skipping the name itself lets IF NOT EXISTS replace an index on the same path without
    // clashing with its own old definition.
    if (n != name && def.table == table && def.path == path) return n;
  }
  return std::nullopt;
}

}  // namespace

// Checks against the table and the inference provider run before a stamp is taken; those against
// existing indexes run after the stale test, so a stale CREATE succeeds even where its name is in
// use.
EResult<QueryOutput> create_vector_index(Database& db,
                                         const kvoril_sql::ast::CreateVectorIndex& st) {
  const std::string& name = st.name;
  const std::string& table = st.table;
  KV_TRY(names::check_stored_name(name, "index"));
  if (!db.catalog().tables.contains(table)) {
    return std::unexpected(EngineError::table_not_found(table));
  }
  // Only the first step of the path is passed on: "a.b" gives "a". Without a dot, find returns
  // npos and substr keeps the whole path.
  KV_TRY(toast_index_guard(db, table, {st.path.substr(0, st.path.find('.'))},
                           names::split(table).second));
  if (st.embed && st.quantized) {
    return std::unexpected(EngineError::unsupported(
        "QUANTIZED requires the vector stored in the row and cannot combine with EMBED (the row "
        "holds only the text — there is no exact vector to rescore against)"));
  }
  if (st.embed) {
    const auto& embedder = db.embedder();
    if (!embedder) {
      return std::unexpected(EngineError::unsupported(
          "CREATE VECTOR INDEX … EMBED needs a configured [inference] provider"));
    }
    if (embedder->dim() != st.dim) {
      return std::unexpected(EngineError::constraint(
          "index DIM " + std::to_string(st.dim) + " does not match the inference model's " +
          "dimension " + std::to_string(embedder->dim()) + " (inference.dim)"));
    }
  }
  VectorIndexes* state = vector_state(db);
  if (state == nullptr) {
    return std::unexpected(EngineError::unsupported("vector indexes are not kept by this layer"));
  }
  KV_TRY(db.settle_journal());
  const Hlc stamp = db.ddl_stamp();
  // A statement that lost to a newer one counts as applied, so the answer is success and not an
  // error.
  if (db.is_stale(version_key(name), stamp)) return QueryOutput::done();

  const std::string metric_text = lower_ascii(st.metric);
  std::optional<std::uint64_t> kept_ef;
  bool replacing = false;
  // IF NOT EXISTS has two outcomes here: an equal definition only gets the new stamp, while a
  // different one is replaced and rebuilt.
  if (auto old = db.catalog().vector_indexes.find(name); old != db.catalog().vector_indexes.end()) {
    if (!st.if_not_exists) return std::unexpected(EngineError::index_exists(name));
    const auto& d = old->second;
    // ef_search is left out of the comparison because CREATE cannot set it; an index tuned by
    // ALTER still counts as the same.
    if (d.table == table && d.path == st.path && lower_ascii(d.metric) == metric_text &&
        d.embed == st.embed && d.quantized == st.quantized && d.dim == st.dim) {
      KV_TRY(record_version(db, name, stamp, false));
      return QueryOutput::done();
    }
    // The search setting outlives the replacement: an index altered to ef = 40 and then re-created
    // with another DIM still has 40.
    kept_ef = d.ef_search;
    replacing = true;
  } else if (db.catalog().indexes.contains(name) || db.catalog().search_indexes.contains(name) ||
             db.catalog().geo_indexes.contains(name)) {
    // Index names are shared with the other kinds of index, and IF NOT EXISTS does not excuse a
    // clash with one of them.
    return std::unexpected(EngineError::index_exists(name));
  }
  if (!Metric::parse(metric_text)) {
    return std::unexpected(EngineError::constraint("unknown vector metric '" + st.metric + "'"));
  }
  // One vector index per table and path keeps the answer of vector_index_for unambiguous.
  if (auto other = covering_other(db, name, table, st.path)) {
    return std::unexpected(EngineError::constraint("vector index '" + bare(*other) +
                                                   "' already covers " + bare(table) + " (" +
                                                   st.path + ") — drop it first"));
  }

  const catalog::VectorIndexDef def{table,   st.path,  metric_text, st.dim,
                                    kept_ef, st.embed, st.quantized};
  // Definition and version go into one change, so no definition is stored without the stamp that
  // guards it.
  KV_TRY(catalog::commit_change(db.catalog_mut(), db.data_dir(), db.fs(), [&](catalog::Catalog& c) {
    c.vector_indexes[name] = def;
    c.schema_versions[version_key(name)] = version_of(stamp, false);
    return EResult<void>{};
  }));
  // The new definition is durable; the old graph and its file go before the new graph lives.
  if (replacing) {
    kvoril_types::slog::server_log("kvoril: vector index '" + name +
                                   "' definition superseded by a newer schema stamp — replacing "
                                   "and rebuilding");
    // This forgets everything held under the name, so it must come before the lines below fill the
    // same maps again.
    db.layers().vectors->drop_index(name);
  }
  state->vector_graphs.insert_or_assign(name, exec::new_hnsw(def));
  // Zero means that no row is reflected yet; the backfill raises it as it reads.
  state->vector_watermarks[name] = Hlc{0, 0};
  if (def.embed) {
    // The statement path drains the queue before it answers.
    enqueue_unembedded(db, name);
  } else {
    // The mark makes vector_index_ready refuse the index until the last backfill page removes it.
    state->vector_building.insert(name);
    state->pending_vector_backfills.push_back(name);
  }
  return QueryOutput::done();
}

// The whole list is checked before anything changes, so (ef = 8, m = 4) fails and leaves ef alone.
// When ef is given twice the last value wins.
EResult<QueryOutput> alter_vector_index(Database& db, const std::string& name,
                                        const kvoril_sql::ast::OptionList& options) {
  std::optional<std::uint64_t> ef;
  for (const auto& [key, value] : options) {
    if (key == "ef") {
      auto parsed = parse_ef(value);
      if (!parsed) {
        return std::unexpected(
            EngineError::type("ef must be a positive integer, got '" + value + "'"));
      }
      if (*parsed < 1 || *parsed > kMaxEf) {
        return std::unexpected(EngineError::type("ef must be between 1 and 65536"));
      }
      ef = *parsed;
    } else if (key == "m" || key == "ef_construction") {
      return std::unexpected(EngineError::unsupported(
          "'" + key + "' shapes the graph at build time — DROP and re-CREATE the vector index to " +
          "change it"));
    } else {
      return std::unexpected(
          EngineError::unsupported("unknown vector index option '" + key + "' (try ef)"));
    }
  }
  KV_TRY(db.settle_journal());
  const Hlc stamp = db.ddl_stamp();
  if (db.is_stale(version_key(name), stamp)) return QueryOutput::done();
  // Asked after the stale test, so an ALTER older than the DROP of its index succeeds quietly
  // instead of reporting a missing index.
  if (!db.catalog().vector_indexes.contains(name)) {
    return std::unexpected(EngineError::index_not_found(name));
  }
  KV_TRY(catalog::commit_change(db.catalog_mut(), db.data_dir(), db.fs(), [&](catalog::Catalog& c) {
    if (ef) c.vector_indexes.at(name).ef_search = ef;
    c.schema_versions[version_key(name)] = version_of(stamp, false);
    return EResult<void>{};
  }));
  // The running graph takes the value at once, without a rebuild. The cast loses nothing, since ef
  // is at most 65536 here.
  if (VectorIndexes* state = vector_state(db); ef && state != nullptr) {
    if (auto g = state->vector_graphs.find(name); g != state->vector_graphs.end()) {
      g->second.set_ef_search(static_cast<std::uint32_t>(*ef));
    }
  }
  return QueryOutput::done();
}

EResult<QueryOutput> drop_vector_index(Database& db, const std::string& name, bool if_exists) {
  KV_TRY(db.settle_journal());
  const Hlc stamp = db.ddl_stamp();
  if (db.is_stale(version_key(name), stamp)) return QueryOutput::done();
  // IF EXISTS on an unknown name still goes on and records a dropped version, which stops an older
  // CREATE that arrives afterwards.
  if (!db.catalog().vector_indexes.contains(name) && !if_exists) {
    return std::unexpected(EngineError::index_not_found(name));
  }
  KV_TRY(catalog::commit_change(db.catalog_mut(), db.data_dir(), db.fs(), [&](catalog::Catalog& c) {
    c.vector_indexes.erase(name);
    c.schema_versions[version_key(name)] = version_of(stamp, true);
    return EResult<void>{};
  }));
  // The catalog goes first: if the process ends between the two steps, the leftover file has no
  // definition, and open_all loads snapshots only for names in the catalog.
  db.layers().vectors->drop_index(name);
  return QueryOutput::done();
}

// Speaks only about the backfill: an unknown name, or a layer that keeps no vector state, also
// passes.
EResult<void> vector_index_ready(const Database& db, std::string_view name) {
  const VectorIndexes* state = vector_state(db);
  if (state != nullptr && state->vector_building.contains(std::string(name))) {
    return std::unexpected(EngineError::unsupported("vector index '" + bare(name) +
                                                    "' is rebuilding — retry shortly"));
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> vector_indexes_on(const Database& db,
                                                                   std::string_view table) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, def] : db.catalog().vector_indexes) {
    if (def.table == table) out.emplace_back(name, def.path);
  }
  return out;
}

exec::VectorColumns vector_columns_of(const Database& db, std::string_view table) {
  exec::VectorColumns out;
  for (const auto& [name, def] : db.catalog().vector_indexes) {
    if (def.table == table && !def.embed) out.push_back({name, def.path, def.dim});
  }
  return out;
}

std::optional<std::string> vector_index_for(const Database& db, std::string_view table,
                                            std::string_view path) {
  for (const auto& [name, def] : db.catalog().vector_indexes) {
    if (def.table == table && def.path == path) return name;
  }
  return std::nullopt;
}

}  // namespace kvoril_engine::vector
