/*
 * Implements the behaviour of the syntax tree's root node: building a Statement from a payload,
 * copying and assigning it, naming its kind, and rendering it as debug text. The variant's index
 * serves as the statement's kind, so the Kind enumerators, the Node alternatives and the name
 * table here must keep one common order. Rendering starts in debug_string, goes through
 * Statement::append_debug, which dispatches on the held alternative, and ends in that payload's
 * own append_debug. Each of these appends to one string passed by reference, so nested parts end
 * up in a single buffer. Secrets are held back at the payload level, where the field that carries
 * them is known.
 */
#include "kvoril_sql/statement.h"

#include <array>

#include "kvoril_sql/debug_writer.h"
#include "kvoril_sql/proc.h"

namespace kvoril_sql::ast {

using debug::dbg;
using debug::Fields;

namespace {

// Indexed by the numeric value of Statement::Kind, so position matters as much as spelling: entry
// 0 is "CreateTable" and entry 47 is "Select". A new kind needs its name at the same position here
// as in the enum and in Node.
constexpr std::array<std::string_view, 76> kKindNames = {
    "CreateTable", "CreateTimeseriesTable", "CreateRollup", "DropTable", "CreateIndex", "DropIndex", "CreateVectorIndex", "DropVectorIndex", "CreateGeoIndex", "DropGeoIndex", "CreateSearchIndex", "CreateStream", "CreateProcedure", "DropProcedure", "Call", "CreateJob", "DropJob", "ShowJobs", "CreateTrigger", "DropTrigger", "ShowTriggers", "DropSearchIndex", "DropStream", "RebuildSearchIndex", "AlterSearchIndex", "AlterVectorIndex", "Suggest", "ExplainScore", "Explain", "ShowCluster", "ShowConfig", "SetConfig", "ShowSlowQueries", "ShowQueries", "ShowMaintenance", "KillQuery", "ResetOomCounter", "SetConsistency", "RepairCluster", "Reclaim", "AlterCluster", "AlterClusterName", "AlterNodeName", "Backup", "Restore", "AlterTable", "Insert", "Select", "Update", "Delete", "Begin", "BeginAtomic", "Commit", "Rollback", "ShowTables", "ShowIndexes", "ShowStreams", "ShowProcedures", "ShowStatus", "Describe", "ShowCreateTable", "ShowDatabases", "CreateDatabase", "DropDatabase", "UseDatabase", "CreateUser", "AlterUser", "DropUser", "CreateRole", "DropRole", "Grant", "Revoke", "GrantRole", "RevokeRole", "ShowGrants", "RegisterWitness"};

// Stops the build when an alternative is added to Node without a name, or the reverse. It compares
// counts only; the order has to be kept by hand.
static_assert(std::variant_size_v<Statement::Node> == kKindNames.size());
// Pins one position in the middle of the variant. An alternative inserted before Select would move
// it to 48 and fail here, even if the name table had grown by one as well.
static_assert(std::is_same_v<std::variant_alternative_t<47, Statement::Node>, Select>);
// Pins the next to last position: with 76 alternatives the indexes run from 0 to 75, and
// RegisterWitness follows at 75. New kinds appended at the end leave both pinned positions alone.
static_assert(std::is_same_v<std::variant_alternative_t<74, Statement::Node>,
                             Statement::ShowGrants>);

}  // namespace

// Decides by the key's name alone; the value is never looked at. Two tests run on a lower-cased
// copy: a listed word anywhere in the name, then a key suffix. SetConfig::append_debug relies on
// the answer before it prints a value.
bool is_secret_key(std::string_view key) {
  // Any letter case: a mistyped key may still carry the secret it was meant for.
  std::string lower(key);
  // Folds ASCII letters only and does not depend on the locale. Bytes outside 'A' to 'Z' pass
  // through unchanged, so UTF-8 sequences stay intact.
  for (char& c : lower) {
    // The arithmetic is done in int, hence the cast back. 'P' is 80, so 80 - 65 + 97 gives 112,
    // which is 'p'.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The words must be written in lower case, because they are compared with the lowered copy.
  for (std::string_view word : {"password", "secret", "token", "verifier", "passphrase"}) {
    // Matches at any position, so "Auth.Password_Hash" is caught through "password" after folding.
    if (lower.find(word) != std::string::npos) return true;
  }
  // "key" counts only as a final part after '_' or '.': "tls.key" and "api_key" are secret, while
  // "key_count" and plain "key" are not. An empty name fails both tests and returns false.
  return lower.ends_with("_key") || lower.ends_with(".key");
}

// This and the constructors below follow one pattern: the payload is taken by value, so the caller
// chooses between copying and moving, and is then moved into the variant. in_place_type names the
// alternative outright instead of leaving the choice to conversion rules, and it compiles only if
// that type occurs exactly once in Node. The ast:: prefix marks records declared at namespace
// level; names without it are structs nested in Statement.
Statement::Statement(ast::CreateTable payload) : node(std::in_place_type<ast::CreateTable>, std::move(payload)) {}
Statement::Statement(ast::CreateTimeseriesTable payload) : node(std::in_place_type<ast::CreateTimeseriesTable>, std::move(payload)) {}
Statement::Statement(ast::CreateRollup payload) : node(std::in_place_type<ast::CreateRollup>, std::move(payload)) {}
Statement::Statement(DropTable payload) : node(std::in_place_type<DropTable>, std::move(payload)) {}
Statement::Statement(ast::CreateIndex payload) : node(std::in_place_type<ast::CreateIndex>, std::move(payload)) {}
Statement::Statement(DropIndex payload) : node(std::in_place_type<DropIndex>, std::move(payload)) {}
Statement::Statement(ast::CreateVectorIndex payload) : node(std::in_place_type<ast::CreateVectorIndex>, std::move(payload)) {}
Statement::Statement(DropVectorIndex payload) : node(std::in_place_type<DropVectorIndex>, std::move(payload)) {}
Statement::Statement(ast::CreateGeoIndex payload) : node(std::in_place_type<ast::CreateGeoIndex>, std::move(payload)) {}
Statement::Statement(DropGeoIndex payload) : node(std::in_place_type<DropGeoIndex>, std::move(payload)) {}
Statement::Statement(ast::CreateSearchIndex payload) : node(std::in_place_type<ast::CreateSearchIndex>, std::move(payload)) {}
Statement::Statement(ast::CreateStream payload) : node(std::in_place_type<ast::CreateStream>, std::move(payload)) {}
Statement::Statement(ast::CreateProcedure payload) : node(std::in_place_type<ast::CreateProcedure>, std::move(payload)) {}
Statement::Statement(DropProcedure payload) : node(std::in_place_type<DropProcedure>, std::move(payload)) {}
Statement::Statement(ast::Call payload) : node(std::in_place_type<ast::Call>, std::move(payload)) {}
Statement::Statement(ast::CreateJob payload) : node(std::in_place_type<ast::CreateJob>, std::move(payload)) {}
Statement::Statement(DropJob payload) : node(std::in_place_type<DropJob>, std::move(payload)) {}
Statement::Statement(ShowJobs payload) : node(std::in_place_type<ShowJobs>, std::move(payload)) {}
Statement::Statement(ast::CreateTrigger payload) : node(std::in_place_type<ast::CreateTrigger>, std::move(payload)) {}
Statement::Statement(DropTrigger payload) : node(std::in_place_type<DropTrigger>, std::move(payload)) {}
Statement::Statement(ShowTriggers payload) : node(std::in_place_type<ShowTriggers>, std::move(payload)) {}
Statement::Statement(DropSearchIndex payload) : node(std::in_place_type<DropSearchIndex>, std::move(payload)) {}
Statement::Statement(DropStream payload) : node(std::in_place_type<DropStream>, std::move(payload)) {}
Statement::Statement(RebuildSearchIndex payload) : node(std::in_place_type<RebuildSearchIndex>, std::move(payload)) {}
Statement::Statement(AlterSearchIndex payload) : node(std::in_place_type<AlterSearchIndex>, std::move(payload)) {}
Statement::Statement(AlterVectorIndex payload) : node(std::in_place_type<AlterVectorIndex>, std::move(payload)) {}
Statement::Statement(Suggest payload) : node(std::in_place_type<Suggest>, std::move(payload)) {}
Statement::Statement(ExplainScore payload) : node(std::in_place_type<ExplainScore>, std::move(payload)) {}
// The payload already holds its child statement in a Box, so wrapping it here adds one level to
// the tree.
Statement::Statement(Explain payload) : node(std::in_place_type<Explain>, std::move(payload)) {}
Statement::Statement(ShowCluster payload) : node(std::in_place_type<ShowCluster>, std::move(payload)) {}
Statement::Statement(ShowConfig payload) : node(std::in_place_type<ShowConfig>, std::move(payload)) {}
Statement::Statement(SetConfig payload) : node(std::in_place_type<SetConfig>, std::move(payload)) {}
Statement::Statement(ShowSlowQueries payload) : node(std::in_place_type<ShowSlowQueries>, std::move(payload)) {}
Statement::Statement(ShowQueries payload) : node(std::in_place_type<ShowQueries>, std::move(payload)) {}
Statement::Statement(ShowMaintenance payload) : node(std::in_place_type<ShowMaintenance>, std::move(payload)) {}
Statement::Statement(KillQuery payload) : node(std::in_place_type<KillQuery>, std::move(payload)) {}
Statement::Statement(ResetOomCounter payload) : node(std::in_place_type<ResetOomCounter>, std::move(payload)) {}
Statement::Statement(SetConsistency payload) : node(std::in_place_type<SetConsistency>, std::move(payload)) {}
Statement::Statement(RepairCluster payload) : node(std::in_place_type<RepairCluster>, std::move(payload)) {}
Statement::Statement(Reclaim payload) : node(std::in_place_type<Reclaim>, std::move(payload)) {}
Statement::Statement(AlterCluster payload) : node(std::in_place_type<AlterCluster>, std::move(payload)) {}
Statement::Statement(AlterClusterName payload) : node(std::in_place_type<AlterClusterName>, std::move(payload)) {}
Statement::Statement(AlterNodeName payload) : node(std::in_place_type<AlterNodeName>, std::move(payload)) {}
Statement::Statement(Backup payload) : node(std::in_place_type<Backup>, std::move(payload)) {}
Statement::Statement(Restore payload) : node(std::in_place_type<Restore>, std::move(payload)) {}
Statement::Statement(ast::AlterTable payload) : node(std::in_place_type<ast::AlterTable>, std::move(payload)) {}
Statement::Statement(ast::Insert payload) : node(std::in_place_type<ast::Insert>, std::move(payload)) {}
// Gives the variant index 47, which kind() turns into Kind::Select. No separate tag is stored, so
// tag and payload cannot disagree.
Statement::Statement(ast::Select payload) : node(std::in_place_type<ast::Select>, std::move(payload)) {}
Statement::Statement(ast::Update payload) : node(std::in_place_type<ast::Update>, std::move(payload)) {}
Statement::Statement(ast::Delete payload) : node(std::in_place_type<ast::Delete>, std::move(payload)) {}
Statement::Statement(Begin payload) : node(std::in_place_type<Begin>, std::move(payload)) {}
Statement::Statement(BeginAtomic payload) : node(std::in_place_type<BeginAtomic>, std::move(payload)) {}
Statement::Statement(Commit payload) : node(std::in_place_type<Commit>, std::move(payload)) {}
Statement::Statement(Rollback payload) : node(std::in_place_type<Rollback>, std::move(payload)) {}
Statement::Statement(ShowTables payload) : node(std::in_place_type<ShowTables>, std::move(payload)) {}
Statement::Statement(ShowIndexes payload) : node(std::in_place_type<ShowIndexes>, std::move(payload)) {}
Statement::Statement(ShowStreams payload) : node(std::in_place_type<ShowStreams>, std::move(payload)) {}
Statement::Statement(ShowProcedures payload) : node(std::in_place_type<ShowProcedures>, std::move(payload)) {}
Statement::Statement(ShowStatus payload) : node(std::in_place_type<ShowStatus>, std::move(payload)) {}
Statement::Statement(Describe payload) : node(std::in_place_type<Describe>, std::move(payload)) {}
Statement::Statement(ShowCreateTable payload) : node(std::in_place_type<ShowCreateTable>, std::move(payload)) {}
Statement::Statement(ShowDatabases payload) : node(std::in_place_type<ShowDatabases>, std::move(payload)) {}
Statement::Statement(CreateDatabase payload) : node(std::in_place_type<CreateDatabase>, std::move(payload)) {}
Statement::Statement(DropDatabase payload) : node(std::in_place_type<DropDatabase>, std::move(payload)) {}
Statement::Statement(UseDatabase payload) : node(std::in_place_type<UseDatabase>, std::move(payload)) {}
Statement::Statement(ast::CreateUser payload) : node(std::in_place_type<ast::CreateUser>, std::move(payload)) {}
Statement::Statement(AlterUser payload) : node(std::in_place_type<AlterUser>, std::move(payload)) {}
Statement::Statement(DropUser payload) : node(std::in_place_type<DropUser>, std::move(payload)) {}
Statement::Statement(CreateRole payload) : node(std::in_place_type<CreateRole>, std::move(payload)) {}
Statement::Statement(DropRole payload) : node(std::in_place_type<DropRole>, std::move(payload)) {}
Statement::Statement(Grant payload) : node(std::in_place_type<Grant>, std::move(payload)) {}
Statement::Statement(Revoke payload) : node(std::in_place_type<Revoke>, std::move(payload)) {}
Statement::Statement(GrantRole payload) : node(std::in_place_type<GrantRole>, std::move(payload)) {}
Statement::Statement(RevokeRole payload) : node(std::in_place_type<RevokeRole>, std::move(payload)) {}
Statement::Statement(ShowGrants payload) : node(std::in_place_type<ShowGrants>, std::move(payload)) {}
// The last alternative, at index 75; it comes after ShowGrants in Node and in Kind.
Statement::Statement(RegisterWitness payload)
    : node(std::in_place_type<RegisterWitness>, std::move(payload)) {}
Statement::Statement(const Statement&) = default;
// noexcept lets std::vector move statements instead of copying whole trees when it grows. The
// source keeps its alternative with a moved-from payload, so its kind() still gives the old
// answer.
Statement::Statement(Statement&&) noexcept = default;
Statement& Statement::operator=(const Statement& o) {
  // `o` may live inside this statement (an Explain's child): copy before replacing.
  if (this != &o) {
    // All reading of `o` ends on this line. If copying throws, for example when memory runs out,
    // this statement still has its old content.
    Node copy = o.node;
    // Replacing the node may destroy the old payload and, with it, `o` itself. Nothing after this
    // line may read `o`.
    node = std::move(copy);
  }
  return *this;
}
// Has the same nesting problem as copy assignment: replacing an Explain with its own child
// destroys the Explain that owns the child.
Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // Lifts the content out of `o` into a local first. Moving straight from o.node into node could
    // destroy the source while it is still being read.
    Node taken = std::move(o.node);
    node = std::move(taken);
  }
  return *this;
}
Statement::~Statement() = default;

// The returned view points at string literals, so it stays valid for the whole run of the program.
std::string_view kind_name(Statement::Kind kind) {
  // There is no range check, so `kind` must be one of the declared enumerators, 0 to 75.
  return kKindNames[static_cast<std::size_t>(kind)];
}

// The ast:: qualifier is required: inside the class, the unqualified name finds this member, which
// takes no argument and hides the free function.
std::string_view Statement::kind_name() const { return ast::kind_name(kind()); }

// Appends without clearing, so a caller can place a statement inside a longer text. The generic
// lambda is compiled once per alternative, which means every type in Node must provide
// append_debug.
void Statement::append_debug(std::string& out) const {
  // `payload` is deduced as a const reference; std::decay_t reduces it to the plain type, without
  // which none of the is_same tests below would match.
  std::visit(
      [&](const auto& payload) {
        using T = std::decay_t<decltype(payload)>;
        // Lists the alternatives declared at namespace level, the ones written with ast:: in Node.
        // A new record of that sort has to be added here too: without it the code still compiles,
        // but the text loses its outer kind name.
        constexpr bool is_record =
            std::is_same_v<T, CreateTable> || std::is_same_v<T, CreateTimeseriesTable> ||
            std::is_same_v<T, CreateRollup> || std::is_same_v<T, CreateIndex> ||
            std::is_same_v<T, CreateVectorIndex> || std::is_same_v<T, CreateGeoIndex> ||
            std::is_same_v<T, CreateSearchIndex> || std::is_same_v<T, CreateStream> ||
            std::is_same_v<T, CreateProcedure> || std::is_same_v<T, Call> ||
            std::is_same_v<T, CreateJob> || std::is_same_v<T, CreateTrigger> ||
            std::is_same_v<T, AlterTable> || std::is_same_v<T, Insert> ||
            std::is_same_v<T, Select> || std::is_same_v<T, Update> ||
            std::is_same_v<T, Delete> || std::is_same_v<T, CreateUser>;
        // A record prints its own name and does not know it sits in a Statement, so the kind name
        // is wrapped around it: a Delete gives Delete(Delete { … }). Nested structs already print
        // the kind name themselves and go through unwrapped, as in DropIndex { … }.
        if constexpr (is_record) {
          out += kind_name();
          out += '(';
          payload.append_debug(out);
          out += ')';
        } else {
          payload.append_debug(out);
        }
      },
      node);
}

std::string Statement::debug_string() const {
  std::string out;
  append_debug(out);
  return out;
}

// Kind here is OnConflict::Kind, not Statement::Kind. For DoNothing the assignments are ignored,
// even if the vector is not empty.
void OnConflict::append_debug(std::string& out) const {
  if (kind == Kind::DoNothing) {
    out += "DoNothing";
  } else {
    debug::tuple(out, "DoUpdate", assignments);
  }
}

// Prints the record alone; the outer Insert( … ) comes from Statement::append_debug. As in the
// other methods here, fields are passed in declaration order under their member names, so renaming
// a member means changing its label as well.
void Insert::append_debug(std::string& out) const {
  Fields(out, "Insert")
      .f("table", table)
      .f("columns", columns)
      .f("rows", rows)
      .f("on_conflict", on_conflict);
}

// The assignments keep the order of their vector, and a column named twice is printed twice.
// `filter` is optional, so a statement without a condition can be told from one with a condition.
void Update::append_debug(std::string& out) const {
  Fields(out, "Update").f("table", table).f("assignments", assignments).f("filter", filter);
}

void Delete::append_debug(std::string& out) const {
  Fields(out, "Delete").f("table", table).f("filter", filter);
}

// Nested structs write the kind name as a literal rather than through kind_name(). Renaming a kind
// therefore means changing both this text and the name table.
void Statement::DropTable::append_debug(std::string& out) const {
  Fields(out, "DropTable")
      .f("name", name)
      .f("if_exists", if_exists);
}

void Statement::DropIndex::append_debug(std::string& out) const {
  Fields(out, "DropIndex")
      .f("name", name)
      .f("if_exists", if_exists);
}

void Statement::DropVectorIndex::append_debug(std::string& out) const {
  Fields(out, "DropVectorIndex")
      .f("name", name)
      .f("if_exists", if_exists);
}

void Statement::DropGeoIndex::append_debug(std::string& out) const {
  Fields(out, "DropGeoIndex")
      .f("name", name)
      .f("if_exists", if_exists);
}

void Statement::DropProcedure::append_debug(std::string& out) const {
  Fields(out, "DropProcedure")
      .f("name", name)
      .f("if_exists", if_exists);
}

void Statement::DropJob::append_debug(std::string& out) const {
  Fields(out, "DropJob")
      .f("name", name)
      .f("if_exists", if_exists);
}

// A kind without fields prints its bare name, with no braces, so it needs no Fields writer.
void Statement::ShowJobs::append_debug(std::string& out) const {
  out += "ShowJobs";
}

void Statement::DropTrigger::append_debug(std::string& out) const {
  Fields(out, "DropTrigger")
      .f("name", name)
      .f("if_exists", if_exists);
}

void Statement::ShowTriggers::append_debug(std::string& out) const {
  out += "ShowTriggers";
}

void Statement::DropSearchIndex::append_debug(std::string& out) const {
  Fields(out, "DropSearchIndex")
      .f("name", name)
      .f("if_exists", if_exists);
}

void Statement::DropStream::append_debug(std::string& out) const {
  Fields(out, "DropStream")
      .f("name", name)
      .f("if_exists", if_exists);
}

void Statement::RebuildSearchIndex::append_debug(std::string& out) const {
  Fields(out, "RebuildSearchIndex")
      .f("name", name);
}

void Statement::AlterSearchIndex::append_debug(std::string& out) const {
  Fields(out, "AlterSearchIndex")
      .f("name", name)
      .f("options", options);
}

void Statement::AlterVectorIndex::append_debug(std::string& out) const {
  Fields(out, "AlterVectorIndex")
      .f("name", name)
      .f("options", options);
}

// `limit` is a plain number that defaults to 5, so the text cannot show whether it was given or
// defaulted. `column` is optional and does keep that difference.
void Statement::Suggest::append_debug(std::string& out) const {
  Fields(out, "Suggest")
      .f("text", text)
      .f("index", index)
      .f("column", column)
      .f("limit", limit);
}

// `select` holds an ast::Select rather than a Statement, so the outer Select( … ) that
// Statement::append_debug adds is not part of this form.
void Statement::ExplainScore::append_debug(std::string& out) const {
  Fields(out, "ExplainScore")
      .f("select", select)
      .f("key", key);
}

// The child is a complete Statement and may itself be an Explain, so rendering goes as deep as the
// statements are nested.
void Statement::Explain::append_debug(std::string& out) const {
  Fields(out, "Explain")
      .f("statement", statement);
}

void Statement::ShowCluster::append_debug(std::string& out) const {
  out += "ShowCluster";
}

void Statement::ShowConfig::append_debug(std::string& out) const {
  Fields(out, "ShowConfig")
      .f("like", like);
}

// The key is printed in every case and only the value is replaced: key "auth.token" gives value
// "<redacted>", while a key that is_secret_key rejects shows its value as stored. Any other code
// that prints `value` has to make the same check.
void Statement::SetConfig::append_debug(std::string& out) const {
  Fields(out, "SetConfig")
      .f("key", key)
      .f("value", is_secret_key(key) ? std::string("<redacted>") : value);
}

// Unlike Suggest, the limit is optional here, so a missing limit stays visible as missing instead
// of turning into a default number.
void Statement::ShowSlowQueries::append_debug(std::string& out) const {
  Fields(out, "ShowSlowQueries")
      .f("limit", limit);
}

void Statement::ShowQueries::append_debug(std::string& out) const {
  out += "ShowQueries";
}

void Statement::ShowMaintenance::append_debug(std::string& out) const {
  out += "ShowMaintenance";
}

void Statement::KillQuery::append_debug(std::string& out) const {
  Fields(out, "KillQuery")
      .f("id", id);
}

// `node` is this struct's own optional string, not the variant Statement::node; a nested struct
// has no access to an enclosing object's members.
void Statement::ResetOomCounter::append_debug(std::string& out) const {
  Fields(out, "ResetOomCounter")
      .f("node", node);
}

void Statement::SetConsistency::append_debug(std::string& out) const {
  Fields(out, "SetConsistency")
      .f("level", level);
}

void Statement::RepairCluster::append_debug(std::string& out) const {
  out += "RepairCluster";
}

void Statement::Reclaim::append_debug(std::string& out) const {
  out += "Reclaim";
}

// One kind serves both values of `add`, so the flag has to be printed for the two forms to be told
// apart.
void Statement::AlterCluster::append_debug(std::string& out) const {
  Fields(out, "AlterCluster")
      .f("add", add)
      .f("node", node);
}

void Statement::AlterClusterName::append_debug(std::string& out) const {
  Fields(out, "AlterClusterName")
      .f("name", name);
}

void Statement::AlterNodeName::append_debug(std::string& out) const {
  Fields(out, "AlterNodeName")
      .f("node", node)
      .f("name", name);
}

void Statement::Backup::append_debug(std::string& out) const {
  Fields(out, "Backup")
      .f("path", path);
}

// `to_timestamp` is kept as text and printed as it stands; nothing here parses it or checks its
// format.
void Statement::Restore::append_debug(std::string& out) const {
  Fields(out, "Restore")
      .f("path", path)
      .f("to_timestamp", to_timestamp);
}

void Statement::Begin::append_debug(std::string& out) const {
  out += "Begin";
}

// `partition` is a vector of name and value pairs, not a map, so order and repeated names survive
// into the text.
void Statement::BeginAtomic::append_debug(std::string& out) const {
  Fields(out, "BeginAtomic")
      .f("partition", partition);
}

void Statement::Commit::append_debug(std::string& out) const {
  out += "Commit";
}

void Statement::Rollback::append_debug(std::string& out) const {
  out += "Rollback";
}

void Statement::ShowTables::append_debug(std::string& out) const {
  out += "ShowTables";
}

void Statement::ShowIndexes::append_debug(std::string& out) const {
  out += "ShowIndexes";
}

void Statement::ShowStreams::append_debug(std::string& out) const {
  out += "ShowStreams";
}

void Statement::ShowProcedures::append_debug(std::string& out) const {
  out += "ShowProcedures";
}

void Statement::ShowStatus::append_debug(std::string& out) const {
  out += "ShowStatus";
}

// The three modifiers are independent members and are printed as stored; no combination is
// rejected at this point.
void Statement::Describe::append_debug(std::string& out) const {
  Fields(out, "Describe")
      .f("table", table)
      .f("full", full)
      .f("sample", sample)
      .f("exact", exact);
}

void Statement::ShowCreateTable::append_debug(std::string& out) const {
  Fields(out, "ShowCreateTable")
      .f("table", table);
}

void Statement::ShowDatabases::append_debug(std::string& out) const {
  out += "ShowDatabases";
}

// The create kinds in this struct carry if_not_exists where the drop kinds carry if_exists; the
// labels keep that difference.
void Statement::CreateDatabase::append_debug(std::string& out) const {
  Fields(out, "CreateDatabase")
      .f("name", name)
      .f("if_not_exists", if_not_exists);
}

void Statement::DropDatabase::append_debug(std::string& out) const {
  Fields(out, "DropDatabase")
      .f("name", name)
      .f("if_exists", if_exists);
}

void Statement::UseDatabase::append_debug(std::string& out) const {
  Fields(out, "UseDatabase")
      .f("name", name);
}

// The password goes through secret() instead of f(), which would print it like any other field.
// Unlike SetConfig, no name test is needed, because this field is always a secret.
void Statement::AlterUser::append_debug(std::string& out) const {
  Fields(out, "AlterUser")
      .f("name", name)
      .secret("password", password);
}

void Statement::DropUser::append_debug(std::string& out) const {
  Fields(out, "DropUser")
      .f("name", name)
      .f("if_exists", if_exists);
}

// `state` is optional text, printed without being checked against a set of known states.
void Statement::CreateRole::append_debug(std::string& out) const {
  Fields(out, "CreateRole")
      .f("name", name)
      .f("if_not_exists", if_not_exists)
      .f("state", state);
}

void Statement::DropRole::append_debug(std::string& out) const {
  Fields(out, "DropRole")
      .f("name", name)
      .f("if_exists", if_exists);
}

// Differs from Revoke in its last field: the receiver is labelled "to" here and "from" there,
// matching the SQL wording.
void Statement::Grant::append_debug(std::string& out) const {
  Fields(out, "Grant")
      .f("privilege", privilege)
      .f("object", object)
      .f("to", to);
}

void Statement::Revoke::append_debug(std::string& out) const {
  Fields(out, "Revoke")
      .f("privilege", privilege)
      .f("object", object)
      .f("from", from);
}

// Passes on a whole role, so it has no privilege or object; that is why it is a separate kind from
// Grant.
void Statement::GrantRole::append_debug(std::string& out) const {
  Fields(out, "GrantRole")
      .f("role", role)
      .f("to", to);
}

void Statement::RevokeRole::append_debug(std::string& out) const {
  Fields(out, "RevokeRole")
      .f("role", role)
      .f("from", from);
}

// `watermarks` is an optional Value, so a report without watermarks remains distinct from one that
// carries some.
void Statement::RegisterWitness::append_debug(std::string& out) const {
  Fields(out, "RegisterWitness")
      .f("witness_id", witness_id)
      .f("region", region)
      .f("watermarks", watermarks);
}

// The order of these definitions has no effect on kinds: ShowGrants is defined last but keeps
// index 74, ahead of RegisterWitness, because only Node and Kind set the numbering.
void Statement::ShowGrants::append_debug(std::string& out) const {
  Fields(out, "ShowGrants")
      .f("role", role);
}

}  // namespace kvoril_sql::ast
