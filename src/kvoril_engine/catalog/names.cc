/*
 * Translates between names as a statement writes them and their stored form, where an object of
 * the default database is a bare name and any other is its database, a separator and the name.
 * Resolving rewrites a parsed statement in place, the display functions turn stored names back
 * into readable ones, and the checks refuse names that could not be stored unambiguously. Resolve
 * a statement only once: qualifying does not look for an existing prefix, so a second pass outside
 * the default database can add another.
 */
#include "kvoril_engine/catalog/names.h"

#include <fmt/format.h>

#include <type_traits>
#include <variant>

#include "base/result.h"
#include "kvoril_sql/statement.h"

namespace kvoril_engine::names {
namespace {

// Grant objects are stored as texts; these prefixes make a text mean something other than a
// table or procedure of "default".
constexpr std::string_view kGrantPrefixes[] = {"db:", "topic:", "proc:"};

EngineError bad_name(std::string_view what, std::string_view name, std::string_view why) {
  return EngineError::constraint(
      fmt::format("invalid {} name {}: {}", what, error::quote_name(name), why));
}

// Checks one side of a stored name. The whole name serves only the message, so an error in the
// database part still shows the user the full name. The first broken rule decides which message is
// returned.
std::expected<void, EngineError> check_path_part(std::string_view part, std::string_view what,
                                                 std::string_view whole) {
  if (part.empty()) return std::unexpected(bad_name(what, whole, "a name may not be empty"));
  if (part == "." || part == "..") {
    return std::unexpected(bad_name(what, whole, "a name may not be \".\" or \"..\""));
  }
  for (char c : part) {
    // Plain char may be signed, and then a UTF-8 byte such as 0xC3 would be negative and fall
    // below 0x20. The cast keeps bytes from 0x80 up acceptable.
    auto byte = static_cast<unsigned char>(c);
    if (byte == '/') return std::unexpected(bad_name(what, whole, "a name may not contain \"/\""));
    if (byte < 0x20 || byte == 0x7f) {
      return std::unexpected(bad_name(what, whole, "a name may not contain control characters"));
    }
  }
  for (std::string_view prefix : kGrantPrefixes) {
    if (part.starts_with(prefix)) {
      return std::unexpected(
          bad_name(what, whole, fmt::format("a name may not start with \"{}\"", prefix)));
    }
  }
  return {};
}

}  // namespace

// Cuts at the first separator; a text without one belongs to the default database. The name
// returned is a view into the argument, so it must not outlive that string.
std::pair<std::string_view, std::string_view> split(std::string_view stored) {
  std::size_t sep = stored.find(kSeparator);
  if (sep == std::string_view::npos) return {kDefaultDatabase, stored};
  return {stored.substr(0, sep), stored.substr(sep + 1)};
}

// Leaving out the default database gives its objects a single stored spelling, and split() puts
// the database back. The round trip needs a database without a separator in it, since split() cuts
// at the first one.
std::string qualify(std::string_view database, std::string_view name) {
  if (database == kDefaultDatabase) return std::string(name);
  std::string out;
  out.reserve(database.size() + 1 + name.size());
  out.append(database);
  out.push_back(kSeparator);
  out.append(name);
  return out;
}

std::string resolve_table_ref(std::string_view reference, std::string_view session_database) {
  // A name that holds a point is one name: the parser marks where its database ends.
  if (std::size_t sep = reference.find(kvoril_sql::ast::kTableRefSeparator);
      sep != std::string_view::npos) {
    const std::string_view database = reference.substr(0, sep);
    // A marker at position 0 means the name holds a point but no database was written, so the
    // session's database applies.
    return qualify(database.empty() ? session_database : database, reference.substr(sep + 1));
  }
  // Without a marker the first point ends the database: a.b.c is the object b.c in database a.
  // This must come after the marker test, or a point inside a marked name would be taken for the
  // database's end.
  std::size_t dot = reference.find('.');
  if (dot == std::string_view::npos) return qualify(session_database, reference);
  return qualify(reference.substr(0, dot), reference.substr(dot + 1));
}

std::string display_name(std::string_view stored, std::string_view session_database) {
  auto [database, bare] = split(stored);
  if (database == session_database) return std::string(bare);
  return fmt::format("{}.{}", database, bare);
}

EngineError humanize_error(EngineError err, std::string_view session_database) {
  switch (err.kind()) {
    case EngineError::Kind::TableNotFound:
    case EngineError::Kind::TableExists:
    case EngineError::Kind::IndexNotFound:
    case EngineError::Kind::IndexExists:
      // For these kinds the error text is treated as a stored name and nothing else; other kinds
      // pass through unchanged. Apply this once per error, because the readable form has no
      // separator and would next be read as an object of the default database.
      err.text() = display_name(err.text(), session_database);
      break;
    default:
      break;
  }
  return err;
}

// Tests a name for a new database, so the default one is refused although it exists. The limit is
// 64 bytes. Points are excluded, which matters because resolve_table_ref() ends the database at
// the first one.
bool valid_database_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  if (name == kDefaultDatabase) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {

using kvoril_sql::ast::Statement;
namespace ast = kvoril_sql::ast;

// Visitor with one overload for each statement type that carries stored names. A type without its
// own overload falls silently into the template at the end and keeps its names as written, so a
// new statement that names objects needs an entry here.
struct Resolver {
  std::string_view db;

  void t(std::string& name) const { name = resolve_table_ref(name, db); }
  // Takes the name as belonging to the session's database and gives a point no meaning: in session
  // sales, a.b becomes the object a.b of sales, while t() would look in database a.
  void q(std::string& name) const { name = qualify(db, name); }

  void operator()(ast::CreateTable& s) const { t(s.name); }
  void operator()(ast::CreateTimeseriesTable& s) const { t(s.name); }
  void operator()(ast::CreateRollup& s) const {
    t(s.name);
    t(s.table);
  }
  void operator()(Statement::DropTable& s) const { t(s.name); }
  void operator()(Statement::Describe& s) const { t(s.table); }
  void operator()(Statement::ShowCreateTable& s) const { t(s.table); }
  void operator()(ast::Insert& s) const { t(s.table); }
  void operator()(ast::Update& s) const { t(s.table); }
  void operator()(ast::Delete& s) const { t(s.table); }
  void operator()(ast::AlterTable& s) const {
    t(s.name);
    // Other actions leave the new name untouched. A new name without a database goes to the
    // session's database, whichever database the old name gave.
    if (s.action.kind == ast::AlterAction::Kind::RenameTable) t(s.action.new_name);
  }
  void operator()(ast::Select& s) const {
    s.for_each_table_mut([this](std::string& name) { t(name); });
  }
  // The table may name its own database, but the index goes into the session's. DropIndex uses the
  // same rule, so create and drop in one session reach the same stored name.
  void operator()(ast::CreateIndex& s) const {
    t(s.table);
    q(s.name);
  }
  void operator()(ast::CreateVectorIndex& s) const {
    t(s.table);
    q(s.name);
  }
  void operator()(ast::CreateGeoIndex& s) const {
    t(s.table);
    q(s.name);
  }
  void operator()(ast::CreateSearchIndex& s) const {
    t(s.table);
    q(s.name);
  }
  void operator()(Statement::DropIndex& s) const { q(s.name); }
  void operator()(Statement::DropVectorIndex& s) const { q(s.name); }
  void operator()(Statement::DropGeoIndex& s) const { q(s.name); }
  void operator()(Statement::DropSearchIndex& s) const { q(s.name); }
  void operator()(Statement::RebuildSearchIndex& s) const { q(s.name); }
  void operator()(Statement::AlterSearchIndex& s) const { q(s.name); }
  void operator()(Statement::AlterVectorIndex& s) const { q(s.name); }
  void operator()(ast::CreateStream& s) const {
    t(s.table);
    q(s.name);
  }
  void operator()(Statement::DropStream& s) const { q(s.name); }
  void operator()(ast::CreateTrigger& s) const {
    t(s.table);
    q(s.name);
    // Qualified the way CreateProcedure qualifies its own name, so trigger and procedure agree
    // when both are made in the same session database.
    q(s.call.name);
  }
  void operator()(ast::CreateJob& s) const {
    q(s.name);
    q(s.call.name);
  }
  void operator()(Statement::DropTrigger& s) const { q(s.name); }
  void operator()(Statement::DropJob& s) const { q(s.name); }
  void operator()(ast::CreateProcedure& s) const { q(s.name); }
  void operator()(Statement::DropProcedure& s) const { q(s.name); }
  void operator()(ast::Call& s) const { q(s.name); }
  void operator()(Statement::Suggest& s) const { q(s.index); }
  void operator()(Statement::ExplainScore& s) const {
    // Only the FROM table, and by rule Q: joins are not visited.
    if (s.select && !s.select->from.empty()) {
      std::string& from = s.select->from;
      // The name as written: the separator of a name that holds a point stands for nothing.
      if (std::size_t sep = from.find(ast::kTableRefSeparator); sep != std::string::npos) {
        // The marker has to go before q() adds its own prefix. In session sales, a reference to hr
        // and orders first becomes hr.orders and then the object hr.orders of sales, not orders in
        // hr.
        from = sep == 0 ? from.substr(1) : from.substr(0, sep) + "." + from.substr(sep + 1);
      }
      q(from);
    }
  }
  void operator()(Statement::Explain& s) const {
    // Visits the inner statement with the same rules, so the explained statement refers to the
    // same objects as when it runs alone.
    if (s.statement) std::visit(*this, s.statement->node);
  }
  void operator()(Statement::Grant& s) const { object(s.object); }
  void operator()(Statement::Revoke& s) const { object(s.object); }
  // A table may name its database and a procedure may not. Names of other kinds stay exactly as
  // written.
  void object(ast::GrantObject& o) const {
    if (o.kind == ast::GrantObject::Kind::Table) t(o.name);
    if (o.kind == ast::GrantObject::Kind::Procedure) q(o.name);
  }
  // SHOW statements, users and roles, cluster and administration statements, transactions,
  // backup and restore, and the database statements name nothing that is stored by database.
  template <class Other>
  void operator()(Other&) const {}
};

}  // namespace

void resolve_statement(kvoril_sql::ast::Statement& statement, std::string_view session_database) {
  std::visit(Resolver{session_database}, statement.node);
}

// Returns the name a statement would introduce, or nothing. It is a view into the statement, so it
// is valid only while that statement lives unchanged, and it is in stored form only after
// resolve_statement() has run.
std::optional<std::string_view> created_name(const kvoril_sql::ast::Statement& statement) {
  using kvoril_sql::ast::AlterAction;
  return std::visit(
      [](const auto& s) -> std::optional<std::string_view> {
        using S = std::decay_t<decltype(s)>;
        // A rename introduces a name just as a create does, so it reports the new one; other ALTER
        // actions report none.
        if constexpr (std::is_same_v<S, ast::AlterTable>) {
          if (s.action.kind == AlterAction::Kind::RenameTable) return s.action.new_name;
          return std::nullopt;
        } else if constexpr (std::is_same_v<S, ast::CreateTable> ||
                             std::is_same_v<S, ast::CreateTimeseriesTable> ||
                             std::is_same_v<S, ast::CreateRollup> ||
                             std::is_same_v<S, ast::CreateIndex> ||
                             std::is_same_v<S, ast::CreateVectorIndex> ||
                             std::is_same_v<S, ast::CreateGeoIndex> ||
                             std::is_same_v<S, ast::CreateSearchIndex> ||
                             std::is_same_v<S, ast::CreateStream> ||
                             std::is_same_v<S, ast::CreateTrigger> ||
                             std::is_same_v<S, ast::CreateJob> ||
                             std::is_same_v<S, ast::CreateProcedure>) {
          return std::string_view(s.name);
        } else {
          return std::nullopt;
        }
      },
      statement.node);
}

std::expected<void, EngineError> check_object_name(std::string_view bare, std::string_view what) {
  return check_path_part(bare, what, bare);
}

// Both sides must pass, the database first, so a text that starts or ends with the separator fails
// as an empty name. Errors quote the stored text as a whole.
std::expected<void, EngineError> check_stored_name(std::string_view stored, std::string_view what) {
  std::size_t sep = stored.find(kSeparator);
  if (sep == std::string_view::npos) return check_path_part(stored, what, stored);
  KV_TRY(check_path_part(stored.substr(0, sep), what, stored));
  return check_path_part(stored.substr(sep + 1), what, stored);
}

}  // namespace kvoril_engine::names
