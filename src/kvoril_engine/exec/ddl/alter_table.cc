// ALTER TABLE: SET options and RENAME TO.
//
// SET checks and applies every option on a copy of the catalog and saves it once, so a statement
// with one bad option changes nothing, in memory or on disk. The live engines follow the saved
// catalog.

#include <charconv>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/result.h"
#include "kvoril_engine/catalog/catalog_file.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/fs_errors.h"
#include "kvoril_engine/exec/db/table_lookup.h"
#include "kvoril_engine/exec/ddl/alter_table.h"
#include "kvoril_engine/exec/ddl/describe.h"
#include "kvoril_engine/exec/write/large_values.h"
#include "kvoril_engine/exec/write/maintenance.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_sql/definitions.h"
#include "kvoril_storage/posfile.h"
#include "kvoril_types/slog.h"

namespace kvoril_engine::exec {

namespace fs = std::filesystem;

namespace {

// The braces are a marker for fill, not a format string.
constexpr std::string_view kUnknownOption =
    "unknown ALTER TABLE option '{}' (supported: ttl, witness, nodes, replication, "
    "toast_threshold, placement_finalized; retention/ooo apply to TIMESERIES tables)";

// Replaces the first marker only and does not scan the inserted value, so a value that itself
// contains braces appears as typed. A pattern without a marker comes back unchanged.
std::string fill(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

// Accepts one optional sign and decimal digits over the whole 64-bit signed range. The entire text
// must be consumed, so "12x", " 5" and "--5" give nothing.
std::optional<std::int64_t> parse_signed(std::string_view text) {
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The magnitude is read unsigned because the lowest value has one that does not fit the signed
  // type.
  std::uint64_t mag = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mag);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (!neg && mag > kMax) return std::nullopt;
  // Allows 9223372036854775808 behind a minus sign, which is exactly INT64_MIN.
  if (neg && mag > kMax + 1) return std::nullopt;
  // The subtraction wraps in unsigned arithmetic, which is defined: magnitude 5 becomes 2^64 - 5
  // and converts to -5. Negating a signed value would overflow for INT64_MIN.
  return neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
}

// Zero is returned as a valid count, and callers decide what it means. One leading plus is
// allowed; 4294967296 is out of range and gives nothing.
std::optional<std::uint32_t> parse_count(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// A table remembers a single previous placement. Starting a second change before the first is
// finalized would overwrite it, so both placement options ask here before they modify the
// definition.
EResult<void> check_no_transition(const catalog::TableDef& def, const std::string& name) {
  if (!def.prev_placement) return {};
  return std::unexpected(EngineError::constraint(
      "'" + name + "' already has a placement transition in progress; wait for it to finalize " +
      "(or run REPAIR CLUSTER, then ALTER TABLE " + name +
      " SET (placement_finalized = true))"));
}

// One row-table option applied to the catalog copy.
EResult<void> apply_row_option(catalog::Catalog& c, const std::string& name,
                               const std::string& key, const std::string& value) {
  // at() throws for an unknown name; alter_table has checked that the table exists before it gets
  // here.
  catalog::TableDef& def = c.tables.at(name);
  if (key == "ttl") {
    auto v = parse_signed(value);
    if (!v) {
      return std::unexpected(EngineError::constraint(
          fill("ttl must be a duration like 30d (or integer ms), got '{}'", value)));
    }
    if (*v < 0) return std::unexpected(EngineError::constraint("ttl must not be negative"));
    // Zero means no expiry and is stored as an absent value.
    def.ttl_ms = *v == 0 ? std::nullopt : std::optional<std::int64_t>(*v);
    // The side table holding the large values gets the same ttl, so that they do not outlive or
    // predecease their rows. A table without one is skipped.
    if (auto side = c.tables.find(toast_table(name)); side != c.tables.end()) {
      side->second.ttl_ms = def.ttl_ms;
    }
    return {};
  }
  if (key == "nodes") {
    std::vector<std::string> members;
    std::size_t at = 0;
    // The bound includes value.size() so the piece after the last comma is visited too. For "n1,
    // n2," the pieces are "n1", " n2" and an empty one; trimming and dropping empties leaves n1
    // and n2.
    while (at <= value.size()) {
      const std::size_t comma = std::min(value.find(',', at), value.size());
      std::string piece = trimmed(std::string_view(value).substr(at, comma - at));
      if (!piece.empty()) members.push_back(std::move(piece));
      at = comma + 1;
    }
    if (members.empty()) {
      return std::unexpected(EngineError::constraint(
          "SET (nodes = ...) needs at least one member; to unpin, transition to ring placement "
          "with SET (replication = n)"));
    }
    // Runs before the comparison below, so even an unchanged list is refused while a transition is
    // pending.
    KV_TRY(check_no_transition(def, name));
    // The comparison is sensitive to order: n2,n1 after n1,n2 starts a transition, while repeating
    // the same list does not. The old placement has to be saved before the next lines overwrite
    // it.
    if (def.pinned_nodes.empty() || def.pinned_nodes != members) {
      def.prev_placement = catalog::PrevPlacement{def.replication, def.pinned_nodes};
    }
    // A table is placed either by a replication count or by pinned nodes, so setting one clears
    // the other.
    def.replication.reset();
    def.pinned_nodes = std::move(members);
    return {};
  }
  if (key == "witness") {
    // Exactly "1" or "true" turns it on; every other text turns it off without an error.
    def.witness = value == "1" || value == "true";
    return {};
  }
  if (key == "replication") {
    auto n = parse_count(value);
    if (!n) {
      return std::unexpected(EngineError::constraint(
          fill("replication must be a positive integer, got '{}'", value)));
    }
    if (*n == 0) return std::unexpected(EngineError::constraint("replication must be at least 1"));
    KV_TRY(check_no_transition(def, name));
    // Setting the count the table already has is no transition, unless nodes are pinned, in which
    // case it means going back to ring placement.
    if (def.replication == *n && def.pinned_nodes.empty()) return {};
    // Copied before both fields change: going from replication 3 to 5 records 3 with an empty node
    // list.
    def.prev_placement = catalog::PrevPlacement{def.replication, def.pinned_nodes};
    def.pinned_nodes.clear();
    def.replication = *n;
    return {};
  }
  if (key == "toast_threshold") {
    auto n = parse_count(value);
    if (!n) {
      return std::unexpected(EngineError::constraint(
          fill("toast_threshold must be a byte count (0 = off), got '{}'", value)));
    }
    // Zero switches the threshold off and is stored as absent, which alter_table tests before it
    // ensures a side table.
    def.toast_threshold = *n == 0 ? std::nullopt : std::optional<std::uint32_t>(*n);
    return {};
  }
  if (key == "placement_finalized") {
    // Forgets the previous placement, after which check_no_transition admits the next change.
    def.prev_placement.reset();
    return {};
  }
  if (key == "distribute_by") {
    return std::unexpected(EngineError::unsupported(
        "distribute_by is fixed at CREATE TABLE: changing it would re-home every row (recreate "
        "the table and copy the data instead)"));
  }
  return std::unexpected(EngineError::unsupported(fill(kUnknownOption, key)));
}

// The value is parsed before the option name is looked at, so an unknown option with a malformed
// value reports the value.
EResult<void> apply_ts_option(catalog::TsTableDef& def, const std::string& key,
                              const std::string& value) {
  auto v = parse_signed(value);
  if (!v) {
    return std::unexpected(EngineError::constraint(
        key + " must be a duration like 60d (or integer ms), got '" + value + "'"));
  }
  if (*v < 0) return std::unexpected(EngineError::constraint(key + " must not be negative"));
  if (key == "ooo") {
    // Zero is kept as a real window of 0 here, whereas zero retention below is stored as no limit.
    def.ooo_window_ms = *v;
  } else if (key == "retention") {
    def.retention_ms = *v == 0 ? std::nullopt : std::optional<std::int64_t>(*v);
  } else {
    return std::unexpected(EngineError::unsupported(
        fill("unknown ALTER TABLE option '{}' for a timeseries table (supported: retention, ooo)",
             key)));
  }
  return {};
}

}  // namespace

// Picks the path by table kind and action: renames are handed on with their own commit, while SET
// is checked, committed to the catalog and only then passed to the running engines. Names are
// looked up among timeseries first, then among row tables.
EResult<QueryOutput> alter_table(Database& db, const kvoril_sql::ast::AlterTable& stmt) {
  using Action = kvoril_sql::ast::AlterAction;
  const std::string& name = stmt.name;
  const bool is_ts = db.catalog_mut().timeseries.contains(name);
  if (!is_ts && !db.catalog_mut().tables.contains(name)) {
    return std::unexpected(EngineError::table_not_found(name));
  }
  if (is_ts && stmt.action.kind != Action::Kind::SetOptions) {
    return std::unexpected(EngineError::unsupported(
        "timeseries tables support ALTER TABLE ... SET (retention/ooo) only"));
  }
  if (stmt.action.kind == Action::Kind::RenameColumn) {
    return rename_column(db, name, stmt.action.from, stmt.action.to);
  }
  if (stmt.action.kind == Action::Kind::RenameTable) {
    return rename_table(db, name, stmt.action.new_name);
  }
  if (!is_ts && is_system_table(name)) {
    return std::unexpected(EngineError::constraint(
        "'" + name + "' is a system table: placement/witness options are not allowed"));
  }
  KV_TRY(db.settle_journal());
  // One stamp serves both the staleness test and the version entry saved with the options.
  const Hlc stamp = db.ddl_stamp();
  const std::string vkey = std::string(catalog::kVersionTable) + name;
  // A stale statement counts as done: it reports success and changes nothing.
  if (db.is_stale(vkey, stamp)) return QueryOutput::done();
  KV_TRY(catalog::commit_change(
      db.catalog_mut(), db.data_dir(), db.fs(), [&](catalog::Catalog& c) -> EResult<void> {
        // Options apply in the order given, so a later one sees the effect of an earlier one. With
        // replication and then nodes in one statement, the second is refused if the first began a
        // transition.
        for (const auto& [key, value] : stmt.action.options) {
          if (is_ts) {
            KV_TRY(apply_ts_option(c.timeseries.at(name), key, value));
          } else {
            KV_TRY(apply_row_option(c, name, key, value));
          }
        }
        // Saved in the same commit as the options, so the version and the definition cannot drift
        // apart. The false marks a name that exists; rename_in_catalog writes true for a name that
        // was given up.
        c.schema_versions[vkey] = catalog::SchemaVersion{stamp.physical, stamp.logical, false};
        return EResult<void>{};
      }));
  if (is_ts) {
    const catalog::TsTableDef& def = db.catalog_mut().timeseries.at(name);
    db.layers().timeseries->set_options(name, def.retention_ms, def.ooo_window_ms);
    return QueryOutput::done();
  }
  const catalog::TableDef& def = db.catalog_mut().tables.at(name);
  // Table and side table must expire alike in the running engines too. A name without an open
  // engine is passed over.
  for (const std::string& t : {name, toast_table(name)}) {
    if (auto e = db.tables_mut().find(t); e != db.tables_mut().end())
      set_engine_ttl(*e->second, def.ttl_ms);
  }
  if (def.toast_threshold) KV_TRY(ensure_toast_table(db, name));
  return QueryOutput::done();
}

namespace {

// RENAME TO journal: written durably before anything moves, removed once the catalog names the
// table under its new name. An open that finds it completes the rename.
constexpr const char* kRenameJournal = "rename.journal";
// The record is first written under this name, so the journal name itself does not show a
// half-written record.
constexpr const char* kRenameJournalTmp = "rename.journal.tmp";

// Everything needed to finish the rename after a restart. Keeping the original stamp lets a
// resumed run write the same version entries as an uninterrupted one.
struct TableRename {
  std::string from;
  std::string to;
  Hlc stamp;
};

// The (old, new) directory pairs: the table and its large-value side table.
std::vector<std::pair<std::string, std::string>> rename_moves(const TableRename& r) {
  // The side table pair is listed even if the table has none; the functions that walk the pairs
  // skip what does not exist.
  return {{r.from, r.to}, {toast_table(r.from), toast_table(r.to)}};
}

// Moves every definition that names the table; a no-op once applied.
void rename_in_catalog(catalog::Catalog& c, const TableRename& r) {
  for (const auto& [old_name, new_name] : rename_moves(r)) {
    // Extracting the map node changes the key without copying the definition. An empty node means
    // the pair was already moved or never existed, and its version entries are then left alone.
    auto node = c.tables.extract(old_name);
    if (!node) continue;
    node.key() = new_name;
    c.tables.insert(std::move(node));
    // Marks the old name as given up at this stamp. resume_table_rename compares against exactly
    // this entry to tell whether the name has been used since.
    c.schema_versions[std::string(catalog::kVersionTable) + old_name] =
        catalog::SchemaVersion{r.stamp.physical, r.stamp.logical, true};
    c.schema_versions[std::string(catalog::kVersionTable) + new_name] =
        catalog::SchemaVersion{r.stamp.physical, r.stamp.logical, false};
  }
  // Indexes refer to their table by name, and only the main name is compared. The indexes keep
  // their own names, so their directories do not move.
  for (auto& [n, d] : c.indexes)
    if (d.table == r.from) d.table = r.to;
  for (auto& [n, d] : c.vector_indexes)
    if (d.table == r.from) d.table = r.to;
  for (auto& [n, d] : c.search_indexes)
    if (d.table == r.from) d.table = r.to;
  for (auto& [n, d] : c.geo_indexes)
    if (d.table == r.from) d.table = r.to;
}

// The field names are the on-disk format that decode_rename looks up; both must change together.
Bytes encode_rename(const TableRename& r) {
  const nlohmann::json j = {{"from", r.from},
                            {"to", r.to},
                            {"physical", r.stamp.physical},
                            {"logical", r.stamp.logical}};
  const std::string text = j.dump();
  return Bytes(text.begin(), text.end());
}

std::optional<TableRename> decode_rename(const Bytes& bytes) {
  // Parsing reports failure through a discarded value instead of throwing. Missing fields or wrong
  // types do throw later, and the handler turns those into nothing as well.
  auto j = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  try {
    return TableRename{j.at("from").get<std::string>(), j.at("to").get<std::string>(),
                       Hlc{j.at("physical").get<std::uint64_t>(),
                           j.at("logical").get<std::uint32_t>()}};
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Moves the directories still under their old names. A directory already under its new name
// (a pass that ran before) stays where it is.
std::error_code move_dirs(const fs::path& data_dir,
                          const std::vector<std::pair<std::string, std::string>>& moves) {
  // Stops at the first error, leaving earlier pairs moved. That is why a caller can pass the
  // swapped pairs to undo a partial move: the ones that never moved are skipped.
  for (const auto& [old_name, new_name] : moves) {
    std::error_code ec;
    const fs::path src = table_dir(data_dir, old_name);
    const fs::path dst = table_dir(data_dir, new_name);
    if (!fs::exists(src, ec) || fs::exists(dst, ec)) continue;
    fs::rename(src, dst, ec);
    if (ec) return ec;
  }
  return {};
}

}  // namespace

// Order carries the safety here: the journal is written, the engines are dropped, the directories
// move, the catalog commits, and the engines reopen under the new names. A failed move or commit
// is rolled back; once the catalog has committed, the rename only goes forward. Renaming a table
// to its own name fails as already existing.
EResult<QueryOutput> rename_table(Database& db, const std::string& from, const std::string& to) {
  if (db.catalog_mut().tables.contains(to) || db.catalog_mut().timeseries.contains(to)) {
    return std::unexpected(EngineError::table_exists(to));
  }
  // The side table's future name must be free too, both in the catalog and among the open engines,
  // or its directory and definition would collide with another table's.
  if (db.catalog_mut().tables.contains(toast_table(to)) ||
      db.tables_mut().contains(toast_table(to))) {
    return std::unexpected(EngineError::table_exists(toast_table(to)));
  }
  KV_TRY(db.settle_journal());
  const TableRename r{from, to, db.ddl_stamp()};
  const auto moves = rename_moves(r);
  const fs::path journal = db.data_dir() / kRenameJournal;
  const Bytes record = encode_rename(r);
  // If this fails nothing has moved yet, so there is nothing to restore.
  if (auto w = kvoril_storage::posfile::replace_file_durably(
          db.fs(), journal, db.data_dir() / kRenameJournalTmp, record);
      !w) {
    return std::unexpected(EngineError::storage(w.error()));
  }
  // Opens the engine for a name the catalog holds and succeeds without doing anything for other
  // names, which covers a table with no side table.
  auto reopen = [&](const std::string& name) -> EResult<void> {
    auto it = db.catalog_mut().tables.find(name);
    if (it == db.catalog_mut().tables.end()) return {};
    auto engine =
        KV_TRY(db.open_engine(table_dir(db.data_dir(), name), "tables/" + name, it->second.memory));
    // The expiry is not among the arguments of the open, so it is set before the engine is put
    // into service.
    set_engine_ttl(*engine, it->second.ttl_ms);
    db.tables_mut()[name] = std::move(engine);
    return {};
  };
  // Puts the directories back and serves the table under its old names again.
  auto restore = [&]() {
    // Swaps each pair and drops engines under the new names before the directories move back.
    std::vector<std::pair<std::string, std::string>> back;
    for (const auto& [o, n] : moves) {
      db.tables_mut().erase(n);
      back.emplace_back(n, o);
    }
    if (auto ec = move_dirs(db.data_dir(), back); ec) {
      return;  // the journal stays: the next open completes the rename instead
    }
    (void)db.fs().remove_file(journal);
    // The catalog still holds the old names at this point, so reopen finds them. Its errors are
    // dropped because the caller returns the failure that led here.
    for (const auto& [o, n] : moves) (void)reopen(o);
  };
  // The database gives up its engines before their directories are renamed beneath them.
  for (const auto& [o, n] : moves) db.tables_mut().erase(o);
  if (auto ec = move_dirs(db.data_dir(), moves); ec) {
    restore();
    return std::unexpected(EngineError::io(ec));
  }
  // This is the turning point: until it succeeds the old name is the valid one and a failure
  // restores it.
  auto change = catalog::commit_change(db.catalog_mut(), db.data_dir(), db.fs(),
                                       [&](catalog::Catalog& c) -> EResult<void> {
                                         rename_in_catalog(c, r);
                                         return {};
                                       });
  if (!change) {
    restore();
    return std::unexpected(std::move(change.error()));
  }
  forget_field_types(db, from);
  forget_field_types(db, to);
  // From here an error returns with the journal still in place, so the next open can finish the
  // maintenance step. All engines are reopened before any maintenance state moves.
  for (const auto& [o, n] : moves) KV_TRY(reopen(n));
  for (const auto& [o, n] : moves) KV_TRY(rename_maintenance_state(db, o, n));
  // Only now: a kill before this leaves the journal, and the open moves what had not moved.
  (void)db.fs().remove_file(journal);
  return QueryOutput::done();
}

// Repeats the steps of rename_table that may not have happened, and can itself be interrupted and
// run again, since the journal goes last. Whether the catalog already has the new name decides if
// directories and definitions still need moving.
EResult<void> resume_table_rename(Database& db) {
  const fs::path journal = db.data_dir() / kRenameJournal;
  auto bytes = kvoril_storage::posfile::read_file(db.fs(), journal);
  if (!bytes) {
    // No journal is the ordinary case. Any other read error is reported, as it may hide an
    // unfinished rename.
    if (is_not_found(bytes.error())) return {};
    return std::unexpected(EngineError::storage(bytes.error()));
  }
  auto r = decode_rename(*bytes);
  // A damaged record stops here with an error instead of being dropped, because directories may
  // already have moved.
  if (!r) {
    return std::unexpected(EngineError::constraint(
        "corrupt rename journal: " + journal.string() + " is not a table rename record"));
  }
  // The clock sees the recorded stamp before any further change is made.
  db.clock().observe(r->stamp);
  // A journal whose removal failed after a completed rename must not move a table created
  // since under the old name.
  const bool in_catalog = db.catalog_mut().tables.contains(r->to);
  if (!in_catalog) {
    // Pairs moved before the interruption are skipped, so this also completes a run that moved the
    // table but not its side table.
    if (auto ec = move_dirs(db.data_dir(), rename_moves(*r)); ec) {
      return std::unexpected(EngineError::io(ec));
    }
    KV_TRY(catalog::commit_change(db.catalog_mut(), db.data_dir(), db.fs(),
                                  [&](catalog::Catalog& c) -> EResult<void> {
                                    rename_in_catalog(c, *r);
                                    return {};
                                  }));
  }
  // The maintenance files may still name the old table. They are moved only while the old name
  // was last touched by this rename: otherwise what they name there is a later table's.
  const catalog::SchemaVersion renamed_away{r->stamp.physical, r->stamp.logical, true};
  // Example: after t became u, creating a new t replaces the version entry of t, so the entry no
  // longer matches and the new table's maintenance state stays untouched. A pair without a side
  // table fails the check for the new name.
  for (const auto& [o, n] : rename_moves(*r)) {
    const auto v = db.catalog_mut().schema_versions.find(std::string(catalog::kVersionTable) + o);
    if (db.catalog_mut().tables.contains(o) || !db.catalog_mut().tables.contains(n) ||
        v == db.catalog_mut().schema_versions.end() || v->second != renamed_away) {
      continue;
    }
    KV_TRY(resume_rename_maintenance_state(db, o, n));
  }
  // A failed removal is an error here, while rename_table ignores it and leaves the file for this
  // function to deal with.
  if (auto rm = db.fs().remove_file(journal); !rm) {
    return std::unexpected(EngineError::storage(rm.error()));
  }
  // The catalog already had the new name, so this run did not complete the rename itself and logs
  // nothing.
  if (in_catalog) return {};
  kvoril_types::slog::server_log("kvoril: completed the rename of table '" + r->from + "' to '" +
                                 r->to + "' interrupted by a restart");
  return {};
}

}  // namespace kvoril_engine::exec
