#pragma once
// The catalog: the persisted definition of every object a data directory holds.
//
// Objects of a database are keyed by their stored names (names.h); users and roles by their
// plain names. Every map is ordered by the bytes of its keys. The records are plain values that
// own their strings and lists; they refer to one another only by name. The file form is in
// catalog_json.h, saving and loading in catalog_file.h.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvoril_storage/hlc.h"

namespace kvoril_engine::catalog {

// (name, value) pairs as written in a WITH clause, in the order written.
using OptionList = std::vector<std::pair<std::string, std::string>>;

// The placement in force before a placement change still under way.
struct PrevPlacement {
  std::optional<std::uint32_t> replication;
  std::vector<std::string> pinned_nodes;

  friend bool operator==(const PrevPlacement&, const PrevPlacement&) = default;
};

struct TableDef {
  std::vector<std::string> primary_key;
  std::optional<std::int64_t> ttl_ms;
  bool memory = false;
  std::optional<std::uint32_t> replication;
  std::vector<std::string> pinned_nodes;
  bool witness = true;
  std::optional<std::uint32_t> toast_threshold;
  std::vector<std::string> distribute_by;
  std::optional<PrevPlacement> prev_placement;
  // The stamp of the CREATE that made this table when the name had been dropped before; ALTER
  // keeps it. Rows stamped below it belong to the earlier table of the name, which a member that
  // missed the drop may still hold, and are never served or copied. (0, 0), which no row is
  // below, for a name created once and for a record written before the field existed.
  kvoril_storage::Hlc incarnation;

  // The records of this table's side tables: a single key column `k`, the base's memory,
  // replication, pins and witness flag, no TOAST threshold, distribution or previous placement.
  // The TOAST table ("__toast__" prefix) keeps the base's TTL, the unique-claim table
  // ("__uniq__" prefix) has none.
  TableDef toast_side_table() const;
  TableDef uniq_side_table() const;

  friend bool operator==(const TableDef&, const TableDef&) = default;
};

struct RollupDef {
  std::string name;
  std::int64_t bucket_ms = 0;
  // The source's newest sample + 1 when the rollup was created over existing data: the rollup
  // answers only for time from here on. None for a rollup of an empty source.
  std::optional<std::int64_t> from_ms;

  friend bool operator==(const RollupDef&, const RollupDef&) = default;
};

struct TsTableDef {
  std::vector<std::string> series_key;
  std::optional<std::int64_t> retention_ms;
  std::int64_t ooo_window_ms = 0;
  std::vector<RollupDef> rollups;
  std::optional<std::string> rollup_of;

  friend bool operator==(const TsTableDef&, const TsTableDef&) = default;
};

// A secondary index: local (own engine under indexes/), unique (local, with claims in the
// "__uniq__" side table) or global (entries in the "__gidx__" side table).
struct IndexDef {
  std::string table;
  std::vector<std::string> paths;  // as written; at most one ends with "[]" (the multikey part)
  bool building = false;
  bool global = false;
  bool unique = false;

  friend bool operator==(const IndexDef&, const IndexDef&) = default;
};

struct GeoIndexDef {
  std::string table;
  std::string path;
  bool building = false;

  friend bool operator==(const GeoIndexDef&, const GeoIndexDef&) = default;
};

struct VectorIndexDef {
  std::string table;
  std::string path;
  std::string metric;
  std::uint64_t dim = 0;
  std::optional<std::uint64_t> ef_search;
  bool embed = false;
  bool quantized = false;

  friend bool operator==(const VectorIndexDef&, const VectorIndexDef&) = default;
};

// The form of a search index record that the reader accepts: besides the written members it
// takes `analyzer` and `refresh_ms`, which SearchIndexDef::from folds into the options.
struct SearchIndexDefWire {
  std::string table;
  std::vector<std::string> paths;
  OptionList options;
  std::optional<std::string> analyzer;
  std::optional<std::uint64_t> refresh_ms;
  std::optional<std::uint64_t> analysis;
};

// The text analysis a search index's files were built with. Records written before the final
// sigma was folded hold none, so their indexes keep their analysis until rebuilt.
inline constexpr std::uint64_t kSearchAnalysisKeepsFinalSigma = 0;
inline constexpr std::uint64_t kSearchAnalysisFoldsFinalSigma = 1;
inline constexpr std::uint64_t kSearchAnalysisCurrent = kSearchAnalysisFoldsFinalSigma;

struct SearchIndexDef {
  std::string table;
  std::vector<std::string> paths;
  OptionList options;  // a key may repeat; the last occurrence takes effect
  // Not a WITH option: CREATE and REBUILD SEARCH INDEX write the current one.
  std::uint64_t analysis = kSearchAnalysisKeepsFinalSigma;

  // Appends ("analyzer", value) and then ("refresh_ms", decimal) when present; never fails.
  static SearchIndexDef from(SearchIndexDefWire wire);
  // " WITH (key = 'value', ...)" with single quotes doubled; empty without options.
  std::string with_clause() const;
  // Whether the index's lower-casing folds the final sigma.
  bool folds_final_sigma() const { return analysis >= kSearchAnalysisFoldsFinalSigma; }
  // Whether a query may name `column` against this index: an indexed column, its keyword
  // sub-field when the last "<column>.keyword" option is "true", or a copy_to target.
  bool covers(std::string_view column) const;

  friend bool operator==(const SearchIndexDef&, const SearchIndexDef&) = default;
};

struct StreamDef {
  std::string table;
  std::string predicate;
  OptionList options;
  std::optional<std::int64_t> retention_ms;
  std::optional<kvoril_storage::Hlc> start_hlc;  // the creating statement's stamp
  bool pre_image = false;

  // " WITH (name = 'value', ...)" with single quotes in values doubled; empty without options.
  std::string with_clause() const;

  friend bool operator==(const StreamDef&, const StreamDef&) = default;
};

struct JobDef {
  std::string schedule_kind;  // "every" or "cron"
  std::string schedule;
  std::int32_t timezone_offset_mins = 0;
  std::optional<std::string> stream;  // a trigger's stream
  std::string call;
  std::string procedure;
  bool catchup = false;
  std::uint64_t timeout_ms = 0;
  std::uint64_t budget_rows = 0;
  std::int64_t history_ttl_ms = 0;
  std::uint64_t result_cap_bytes = 0;
  OptionList options;
  std::string definer;
  std::uint64_t created_ms = 0;

  // The job's trigger as shown to users: "STREAM s", "CRON '...' +02:00" or "EVERY '5m'".
  std::string source() const;

  // All fourteen fields take part, created_ms included.
  friend bool operator==(const JobDef&, const JobDef&) = default;
};

struct ProcDef {
  std::vector<std::pair<std::string, std::string>> params;     // (name, canonical type)
  std::string body;                                            // without BEGIN and END
  std::vector<std::pair<std::string, std::string>> footprint;  // (mode, stored table)
  std::vector<std::string> calls;
  std::string definer;
  std::uint64_t created_ms = 0;

  // "name TYPE, name TYPE".
  std::string param_signature() const;

  friend bool operator==(const ProcDef&, const ProcDef&) = default;
};

enum class AuthKind : std::uint8_t { Scram, Gssapi };

// A login account. `credential` is a SCRAM verifier text (empty for Gssapi) and a secret: it is
// never part of a log line, an error text or a debug form.
struct UserDef {
  std::string credential;
  AuthKind auth_kind = AuthKind::Scram;

  friend bool operator==(const UserDef&, const UserDef&) = default;
};

// A role's direct grants and inherited roles. A grant is (privilege name, object): no object is
// global, "db:" a database, "topic:" an MQTT topic filter, "proc:" a procedure, any other text a
// table.
struct AuthRoleDef {
  std::vector<std::pair<std::string, std::optional<std::string>>> grants;
  std::vector<std::string> inherits;

  friend bool operator==(const AuthRoleDef&, const AuthRoleDef&) = default;
};

// The stamp of the newest recorded change of one object, kept under its version key (a kind
// prefix such as "t:" followed by the object's name); a drop keeps the entry, marked dropped.
struct SchemaVersion {
  std::uint64_t physical = 0;
  std::uint32_t logical = 0;
  bool dropped = false;

  friend bool operator==(const SchemaVersion&, const SchemaVersion&) = default;
};

// Version-key prefixes.
inline constexpr std::string_view kVersionDatabase = "d:";
inline constexpr std::string_view kVersionTable = "t:";
inline constexpr std::string_view kVersionIndex = "i:";
inline constexpr std::string_view kVersionSearchIndex = "s:";
inline constexpr std::string_view kVersionVectorIndex = "v:";
inline constexpr std::string_view kVersionGeoIndex = "g:";
inline constexpr std::string_view kVersionStream = "str:";
inline constexpr std::string_view kVersionJob = "job:";
inline constexpr std::string_view kVersionProcedure = "prc:";
inline constexpr std::string_view kVersionUser = "usr:";
inline constexpr std::string_view kVersionRole = "rol:";

template <class T>
using NameMap = std::map<std::string, T>;

// Members in declaration order, which is also their order in catalog.json and in its array form.
struct Catalog {
  NameMap<TableDef> tables;
  NameMap<TsTableDef> timeseries;
  NameMap<IndexDef> indexes;
  NameMap<VectorIndexDef> vector_indexes;
  NameMap<SearchIndexDef> search_indexes;
  NameMap<StreamDef> streams;
  NameMap<ProcDef> procedures;
  NameMap<JobDef> jobs;
  NameMap<GeoIndexDef> geo_indexes;
  std::set<std::string> databases;  // created databases; "default" never listed
  NameMap<UserDef> users;
  NameMap<AuthRoleDef> auth_roles;
  NameMap<SchemaVersion> schema_versions;

  // The user a GSSAPI login acts as: a user whose name equals the whole principal name as the
  // GSSAPI layer reports it (realm included) and whose auth kind is Gssapi.
  std::optional<std::string> gssapi_user(std::string_view principal) const;

  friend bool operator==(const Catalog&, const Catalog&) = default;
};

}  // namespace kvoril_engine::catalog
