#pragma once
// Statement: the root of the syntax tree, one parsed SQL statement, a tagged union of 75 kinds in
// a fixed declaration order (Statement::Kind and the variant index agree). A kind carries nothing,
// one record held inline (CreateTable, Insert, Select, …), or fields of its own (DropTable { name,
// if_exists }). Statements have no equality; every statement and record deep-copies.
//
//   if (auto* s = stmt.get_if<ast::Select>()) …          // a record kind
//   if (auto* d = stmt.get_if<Statement::DropTable>()) …  // a kind with its own fields
//
// Debug forms: ShowTables; Select(Select { … }); DropTable { name: "t", if_exists: false }.
// Passwords and verifiers are never shown.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kvoril_sql/definitions.h"
#include "kvoril_sql/expr.h"
#include "kvoril_sql/select.h"

namespace kvoril_sql::ast {

// A table reference is held as written, "db.t" or "t", while neither name holds a point. When one
// does (a quoted identifier may), U+001F stands where the database name ends, and a reference
// without a database starts with it: "\x1fmy.t", "db\x1fmy.t". So only a point written between
// two names separates a database.
inline constexpr char kTableRefSeparator = '\x1f';

// ON CONFLICT DO NOTHING, or DO UPDATE SET column = expr, ….
struct OnConflict {
  enum class Kind : std::uint8_t { DoNothing, DoUpdate };
  Kind kind = Kind::DoNothing;
  std::vector<std::pair<std::string, Expr>> assignments;  // DoUpdate

  // DoNothing, DoUpdate([("a", Literal(Int(1)))])
  void append_debug(std::string& out) const;
};

struct Insert {
  std::string table;
  std::vector<std::string> columns;
  std::vector<std::vector<Expr>> rows;  // one per VALUES row
  std::optional<OnConflict> on_conflict;

  void append_debug(std::string& out) const;
};

struct Update {
  std::string table;
  std::vector<std::pair<std::string, Expr>> assignments;
  std::optional<Expr> filter;

  void append_debug(std::string& out) const;
};

struct Delete {
  std::string table;
  std::optional<Expr> filter;

  void append_debug(std::string& out) const;
};

struct Statement {
  enum class Kind : std::uint8_t {
    CreateTable,
    CreateTimeseriesTable,
    CreateRollup,
    DropTable,
    CreateIndex,
    DropIndex,
    CreateVectorIndex,
    DropVectorIndex,
    CreateGeoIndex,
    DropGeoIndex,
    CreateSearchIndex,
    CreateStream,
    CreateProcedure,
    DropProcedure,
    Call,
    CreateJob,
    DropJob,
    ShowJobs,
    CreateTrigger,
    DropTrigger,
    ShowTriggers,
    DropSearchIndex,
    DropStream,
    RebuildSearchIndex,
    AlterSearchIndex,
    AlterVectorIndex,
    Suggest,
    ExplainScore,
    Explain,
    ShowCluster,
    ShowConfig,
    SetConfig,
    ShowSlowQueries,
    ShowQueries,
    ShowMaintenance,
    KillQuery,
    ResetOomCounter,
    SetConsistency,
    RepairCluster,
    Reclaim,
    AlterCluster,
    AlterClusterName,
    AlterNodeName,
    Backup,
    Restore,
    AlterTable,
    Insert,
    Select,
    Update,
    Delete,
    Begin,
    BeginAtomic,
    Commit,
    Rollback,
    ShowTables,
    ShowIndexes,
    ShowStreams,
    ShowProcedures,
    ShowStatus,
    Describe,
    ShowCreateTable,
    ShowDatabases,
    CreateDatabase,
    DropDatabase,
    UseDatabase,
    CreateUser,
    AlterUser,
    DropUser,
    CreateRole,
    DropRole,
    Grant,
    Revoke,
    GrantRole,
    RevokeRole,
    ShowGrants,
    RegisterWitness,
  };

  struct DropTable {
    std::string name;
    bool if_exists = false;
    void append_debug(std::string& out) const;
  };
  struct DropIndex {
    std::string name;
    bool if_exists = false;
    void append_debug(std::string& out) const;
  };
  struct DropVectorIndex {
    std::string name;
    bool if_exists = false;
    void append_debug(std::string& out) const;
  };
  struct DropGeoIndex {
    std::string name;
    bool if_exists = false;
    void append_debug(std::string& out) const;
  };
  struct DropProcedure {
    std::string name;
    bool if_exists = false;
    void append_debug(std::string& out) const;
  };
  struct DropJob {
    std::string name;
    bool if_exists = false;
    void append_debug(std::string& out) const;
  };
  struct ShowJobs {
    void append_debug(std::string& out) const;
  };
  struct DropTrigger {
    std::string name;
    bool if_exists = false;
    void append_debug(std::string& out) const;
  };
  struct ShowTriggers {
    void append_debug(std::string& out) const;
  };
  struct DropSearchIndex {
    std::string name;
    bool if_exists = false;
    void append_debug(std::string& out) const;
  };
  struct DropStream {
    std::string name;
    bool if_exists = false;
    void append_debug(std::string& out) const;
  };
  struct RebuildSearchIndex {
    std::string name;
    void append_debug(std::string& out) const;
  };
  struct AlterSearchIndex {
    std::string name;
    OptionList options;
    void append_debug(std::string& out) const;
  };
  struct AlterVectorIndex {
    std::string name;
    OptionList options;
    void append_debug(std::string& out) const;
  };
  struct Suggest {
    std::string text;
    std::string index;
    std::optional<std::string> column;
    std::uint64_t limit = 5;
    void append_debug(std::string& out) const;
  };
  struct ExplainScore {
    Box<ast::Select> select;
    Value key;
    void append_debug(std::string& out) const;
  };
  struct Explain {
    Box<Statement> statement;
    void append_debug(std::string& out) const;
  };
  struct ShowCluster {
    void append_debug(std::string& out) const;
  };
  struct ShowConfig {
    std::optional<std::string> like;
    void append_debug(std::string& out) const;
  };
  struct SetConfig {
    std::string key;
    std::string value;
    void append_debug(std::string& out) const;
  };
  struct ShowSlowQueries {
    std::optional<std::uint64_t> limit;
    void append_debug(std::string& out) const;
  };
  struct ShowQueries {
    void append_debug(std::string& out) const;
  };
  struct ShowMaintenance {
    void append_debug(std::string& out) const;
  };
  struct KillQuery {
    std::uint64_t id = 0;
    void append_debug(std::string& out) const;
  };
  struct ResetOomCounter {
    std::optional<std::string> node;
    void append_debug(std::string& out) const;
  };
  struct SetConsistency {
    std::string level;
    void append_debug(std::string& out) const;
  };
  struct RepairCluster {
    void append_debug(std::string& out) const;
  };
  struct Reclaim {
    void append_debug(std::string& out) const;
  };
  struct AlterCluster {
    bool add = false;
    std::string node;
    void append_debug(std::string& out) const;
  };
  struct AlterClusterName {
    std::string name;
    void append_debug(std::string& out) const;
  };
  struct AlterNodeName {
    std::string node;
    std::string name;
    void append_debug(std::string& out) const;
  };
  struct Backup {
    std::string path;
    void append_debug(std::string& out) const;
  };
  struct Restore {
    std::string path;
    std::optional<std::string> to_timestamp;
    void append_debug(std::string& out) const;
  };
  struct Begin {
    void append_debug(std::string& out) const;
  };
  struct BeginAtomic {
    std::vector<std::pair<std::string, Value>> partition;
    void append_debug(std::string& out) const;
  };
  struct Commit {
    void append_debug(std::string& out) const;
  };
  struct Rollback {
    void append_debug(std::string& out) const;
  };
  struct ShowTables {
    void append_debug(std::string& out) const;
  };
  struct ShowIndexes {
    void append_debug(std::string& out) const;
  };
  struct ShowStreams {
    void append_debug(std::string& out) const;
  };
  struct ShowProcedures {
    void append_debug(std::string& out) const;
  };
  struct ShowStatus {
    void append_debug(std::string& out) const;
  };
  struct Describe {
    std::string table;
    bool full = false;
    std::optional<std::uint64_t> sample;
    bool exact = false;
    void append_debug(std::string& out) const;
  };
  struct ShowCreateTable {
    std::string table;
    void append_debug(std::string& out) const;
  };
  struct ShowDatabases {
    void append_debug(std::string& out) const;
  };
  struct CreateDatabase {
    std::string name;
    bool if_not_exists = false;
    void append_debug(std::string& out) const;
  };
  struct DropDatabase {
    std::string name;
    bool if_exists = false;
    void append_debug(std::string& out) const;
  };
  struct UseDatabase {
    std::string name;
    void append_debug(std::string& out) const;
  };
  struct AlterUser {
    std::string name;
    std::string password;
    void append_debug(std::string& out) const;
  };
  struct DropUser {
    std::string name;
    bool if_exists = false;
    void append_debug(std::string& out) const;
  };
  struct CreateRole {
    std::string name;
    bool if_not_exists = false;
    std::optional<std::string> state;
    void append_debug(std::string& out) const;
  };
  struct DropRole {
    std::string name;
    bool if_exists = false;
    void append_debug(std::string& out) const;
  };
  struct Grant {
    std::string privilege;
    GrantObject object;
    std::string to;
    void append_debug(std::string& out) const;
  };
  struct Revoke {
    std::string privilege;
    GrantObject object;
    std::string from;
    void append_debug(std::string& out) const;
  };
  struct GrantRole {
    std::string role;
    std::string to;
    void append_debug(std::string& out) const;
  };
  struct RevokeRole {
    std::string role;
    std::string from;
    void append_debug(std::string& out) const;
  };
  // A witness reporting to the primary's registry; the server writes only the caller's own row.
  struct RegisterWitness {
    std::string witness_id;
    std::string region;
    std::optional<Value> watermarks;
    void append_debug(std::string& out) const;
  };
  struct ShowGrants {
    std::optional<std::string> role;
    void append_debug(std::string& out) const;
  };

  using Node = std::variant<
      ast::CreateTable,
      ast::CreateTimeseriesTable,
      ast::CreateRollup,
      DropTable,
      ast::CreateIndex,
      DropIndex,
      ast::CreateVectorIndex,
      DropVectorIndex,
      ast::CreateGeoIndex,
      DropGeoIndex,
      ast::CreateSearchIndex,
      ast::CreateStream,
      ast::CreateProcedure,
      DropProcedure,
      ast::Call,
      ast::CreateJob,
      DropJob,
      ShowJobs,
      ast::CreateTrigger,
      DropTrigger,
      ShowTriggers,
      DropSearchIndex,
      DropStream,
      RebuildSearchIndex,
      AlterSearchIndex,
      AlterVectorIndex,
      Suggest,
      ExplainScore,
      Explain,
      ShowCluster,
      ShowConfig,
      SetConfig,
      ShowSlowQueries,
      ShowQueries,
      ShowMaintenance,
      KillQuery,
      ResetOomCounter,
      SetConsistency,
      RepairCluster,
      Reclaim,
      AlterCluster,
      AlterClusterName,
      AlterNodeName,
      Backup,
      Restore,
      ast::AlterTable,
      ast::Insert,
      ast::Select,
      ast::Update,
      ast::Delete,
      Begin,
      BeginAtomic,
      Commit,
      Rollback,
      ShowTables,
      ShowIndexes,
      ShowStreams,
      ShowProcedures,
      ShowStatus,
      Describe,
      ShowCreateTable,
      ShowDatabases,
      CreateDatabase,
      DropDatabase,
      UseDatabase,
      ast::CreateUser,
      AlterUser,
      DropUser,
      CreateRole,
      DropRole,
      Grant,
      Revoke,
      GrantRole,
      RevokeRole,
      ShowGrants, RegisterWitness>;
  Node node;

  // Every kind converts to a Statement.
  Statement(ast::CreateTable payload);  // NOLINT
  Statement(ast::CreateTimeseriesTable payload);  // NOLINT
  Statement(ast::CreateRollup payload);  // NOLINT
  Statement(DropTable payload);  // NOLINT
  Statement(ast::CreateIndex payload);  // NOLINT
  Statement(DropIndex payload);  // NOLINT
  Statement(ast::CreateVectorIndex payload);  // NOLINT
  Statement(DropVectorIndex payload);  // NOLINT
  Statement(ast::CreateGeoIndex payload);  // NOLINT
  Statement(DropGeoIndex payload);  // NOLINT
  Statement(ast::CreateSearchIndex payload);  // NOLINT
  Statement(ast::CreateStream payload);  // NOLINT
  Statement(ast::CreateProcedure payload);  // NOLINT
  Statement(DropProcedure payload);  // NOLINT
  Statement(ast::Call payload);  // NOLINT
  Statement(ast::CreateJob payload);  // NOLINT
  Statement(DropJob payload);  // NOLINT
  Statement(ShowJobs payload);  // NOLINT
  Statement(ast::CreateTrigger payload);  // NOLINT
  Statement(DropTrigger payload);  // NOLINT
  Statement(ShowTriggers payload);  // NOLINT
  Statement(DropSearchIndex payload);  // NOLINT
  Statement(DropStream payload);  // NOLINT
  Statement(RebuildSearchIndex payload);  // NOLINT
  Statement(AlterSearchIndex payload);  // NOLINT
  Statement(AlterVectorIndex payload);  // NOLINT
  Statement(Suggest payload);  // NOLINT
  Statement(ExplainScore payload);  // NOLINT
  Statement(Explain payload);  // NOLINT
  Statement(ShowCluster payload);  // NOLINT
  Statement(ShowConfig payload);  // NOLINT
  Statement(SetConfig payload);  // NOLINT
  Statement(ShowSlowQueries payload);  // NOLINT
  Statement(ShowQueries payload);  // NOLINT
  Statement(ShowMaintenance payload);  // NOLINT
  Statement(KillQuery payload);  // NOLINT
  Statement(ResetOomCounter payload);  // NOLINT
  Statement(SetConsistency payload);  // NOLINT
  Statement(RepairCluster payload);  // NOLINT
  Statement(Reclaim payload);  // NOLINT
  Statement(AlterCluster payload);  // NOLINT
  Statement(AlterClusterName payload);  // NOLINT
  Statement(AlterNodeName payload);  // NOLINT
  Statement(Backup payload);  // NOLINT
  Statement(Restore payload);  // NOLINT
  Statement(ast::AlterTable payload);  // NOLINT
  Statement(ast::Insert payload);  // NOLINT
  Statement(ast::Select payload);  // NOLINT
  Statement(ast::Update payload);  // NOLINT
  Statement(ast::Delete payload);  // NOLINT
  Statement(Begin payload);  // NOLINT
  Statement(BeginAtomic payload);  // NOLINT
  Statement(Commit payload);  // NOLINT
  Statement(Rollback payload);  // NOLINT
  Statement(ShowTables payload);  // NOLINT
  Statement(ShowIndexes payload);  // NOLINT
  Statement(ShowStreams payload);  // NOLINT
  Statement(ShowProcedures payload);  // NOLINT
  Statement(ShowStatus payload);  // NOLINT
  Statement(Describe payload);  // NOLINT
  Statement(ShowCreateTable payload);  // NOLINT
  Statement(ShowDatabases payload);  // NOLINT
  Statement(CreateDatabase payload);  // NOLINT
  Statement(DropDatabase payload);  // NOLINT
  Statement(UseDatabase payload);  // NOLINT
  Statement(ast::CreateUser payload);  // NOLINT
  Statement(AlterUser payload);  // NOLINT
  Statement(DropUser payload);  // NOLINT
  Statement(CreateRole payload);  // NOLINT
  Statement(DropRole payload);  // NOLINT
  Statement(Grant payload);  // NOLINT
  Statement(Revoke payload);  // NOLINT
  Statement(GrantRole payload);  // NOLINT
  Statement(RevokeRole payload);  // NOLINT
  Statement(ShowGrants payload);  // NOLINT
  Statement(RegisterWitness payload);  // NOLINT
  Statement(const Statement&);
  Statement(Statement&&) noexcept;
  Statement& operator=(const Statement&);
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  Kind kind() const { return static_cast<Kind>(node.index()); }
  // The kind's name as declared: "Select", "DropIndex".
  std::string_view kind_name() const;
  template <class T>
  T* get_if() {
    return std::get_if<T>(&node);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&node);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(node);
  }

  std::string debug_string() const;
  void append_debug(std::string& out) const;
};

std::string_view kind_name(Statement::Kind kind);

// Whether a configuration key's value is a secret (passwords, tokens, verifiers, keys): such a
// value is never shown in a debug form or an error text.
bool is_secret_key(std::string_view key);

}  // namespace kvoril_sql::ast
