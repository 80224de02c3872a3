#pragma once
// The records carried by the definition statements: tables, time-series tables and rollups, the
// index families, change streams, triggers, jobs, procedures, users, table alterations and grant
// targets. Durations are signed 64-bit milliseconds.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kvoril_sql/expr.h"

namespace kvoril_sql::ast {

// WITH (key = value, …): lower-cased keys, values as text, in source order.
using OptionList = std::vector<std::pair<std::string, std::string>>;

struct CreateTable {
  std::string name;
  bool if_not_exists = false;
  std::vector<std::string> primary_key;
  std::optional<std::int64_t> ttl_ms;
  bool memory = false;
  std::optional<std::uint32_t> replication;
  std::vector<std::string> nodes;  // pinned members; never combined with `replication`
  // Tables are mirrored to witnesses unless told otherwise; the rendered form leaves a true
  // flag out, so this default is what makes it read back.
  bool witness = true;
  std::optional<std::uint32_t> toast_threshold;
  std::vector<std::string> distribute_by;

  void append_debug(std::string& out) const;
};

struct CreateTimeseriesTable {
  std::string name;
  bool if_not_exists = false;
  std::vector<std::string> series_key;
  std::optional<std::int64_t> retention_ms;
  std::optional<std::int64_t> ooo_ms;

  void append_debug(std::string& out) const;
};

struct CreateRollup {
  std::string name;
  bool if_not_exists = false;
  std::string table;
  std::int64_t bucket_ms = 0;
  std::optional<std::int64_t> retention_ms;

  void append_debug(std::string& out) const;
};

struct CreateIndex {
  std::string name;
  bool if_not_exists = false;
  std::string table;
  std::vector<std::string> paths;  // a trailing "[]" indexes array elements
  bool unique = false;
  bool global = false;
  bool ready = false;

  void append_debug(std::string& out) const;
};

struct CreateVectorIndex {
  std::string name;
  bool if_not_exists = false;
  std::string table;
  std::string path;
  std::uint64_t dim = 0;
  std::string metric = "cosine";
  bool embed = false;
  bool quantized = false;

  void append_debug(std::string& out) const;
};

struct CreateGeoIndex {
  std::string name;
  bool if_not_exists = false;
  std::string table;
  std::string path;

  void append_debug(std::string& out) const;
};

struct CreateSearchIndex {
  std::string name;
  bool if_not_exists = false;
  std::string table;
  std::vector<std::string> paths;
  OptionList options;

  void append_debug(std::string& out) const;
};

struct CreateStream {
  std::string name;
  bool if_not_exists = false;
  std::string table;
  Expr predicate;
  std::string predicate_sql;
  OptionList options;

  void append_debug(std::string& out) const;
};

struct CreateTrigger {
  std::string name;
  bool if_not_exists = false;
  std::string table;
  Expr predicate;
  std::string predicate_sql;
  std::string call_sql;
  Call call;
  std::optional<std::string> definer;
  OptionList options;

  void append_debug(std::string& out) const;
};

struct CreateJob {
  std::string name;
  bool if_not_exists = false;
  std::string schedule_kind;  // "every" or "cron"
  std::string schedule;
  std::string call_sql;
  Call call;
  std::optional<std::string> definer;
  OptionList options;

  void append_debug(std::string& out) const;
};

// A procedure parameter: name and declared type text (INT, FLOAT, TEXT, BOOL, …).
struct ProcParam {
  std::string name;
  std::string ty;

  void append_debug(std::string& out) const;
};

struct ProcStmt;
struct ExceptionHandler;

// Copying needs the complete procedure tree (proc.h); the special members live in proc.cc.
struct CreateProcedure {
  std::string name;
  bool if_not_exists = false;
  std::vector<ProcParam> params;
  std::optional<std::string> definer;
  std::vector<ProcStmt> body;
  std::vector<ExceptionHandler> handlers;  // of the outermost block
  std::string body_sql;

  CreateProcedure();
  CreateProcedure(const CreateProcedure&);
  CreateProcedure(CreateProcedure&&) noexcept;
  CreateProcedure& operator=(const CreateProcedure&);
  CreateProcedure& operator=(CreateProcedure&&) noexcept;
  ~CreateProcedure();

  void append_debug(std::string& out) const;
};

// The password and verifier never appear in the debug form.
struct CreateUser {
  std::string name;
  bool if_not_exists = false;
  std::optional<std::string> password;
  std::optional<std::string> verifier;
  bool gssapi = false;

  void append_debug(std::string& out) const;
};

struct AlterAction {
  enum class Kind : std::uint8_t { RenameTable, RenameColumn, SetOptions };
  Kind kind = Kind::RenameTable;
  std::string new_name;  // RenameTable
  std::string from;      // RenameColumn
  std::string to;        // RenameColumn
  OptionList options;    // SetOptions

  static AlterAction rename_table(std::string new_name);
  static AlterAction rename_column(std::string from, std::string to);
  static AlterAction set_options(OptionList options);

  // RenameTable { new_name: … }, RenameColumn { from: …, to: … }, SetOptions { options: … }
  void append_debug(std::string& out) const;
};

struct AlterTable {
  std::string name;
  AlterAction action;

  void append_debug(std::string& out) const;
};

// The target of GRANT and REVOKE.
struct GrantObject {
  enum class Kind : std::uint8_t { Global, Table, Database, MqttTopic, Procedure };
  Kind kind = Kind::Global;
  std::string name;  // every kind but Global

  static GrantObject global() { return GrantObject{}; }
  static GrantObject of(Kind k, std::string name) { return GrantObject{k, std::move(name)}; }

  // Global, Table("t"), MqttTopic("a/#")
  void append_debug(std::string& out) const;
};

}  // namespace kvoril_sql::ast
