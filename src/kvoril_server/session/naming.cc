/*
 * Assigns, reads, changes and resolves the names of the cluster, its members and its witnesses by
 * running SQL statements. exec and exec_bound parse a text and hand it to run, which executes it
 * as the superuser and turns an error answer into an unexpected string; the statements issued here
 * go through these two. spawn_alias_assignment repeats assign_names_once in the background until
 * tables and names exist, and a member can be renamed only after that, since its rename updates an
 * existing row. rename_node finds its target through resolve_node_ref, so it takes the same forms
 * of reference.
 */
#include "kvoril_server/session/naming.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/random.h"
#include "base/siphash.h"
#include "base/thread.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_server/session/session_entry.h"
#include "kvoril_server/witnesses/registry.h"
#include "kvoril_sql/bind.h"
#include "kvoril_sql/parser.h"

namespace kvoril_server::naming {
namespace {

namespace msg = kvoril_proto::message;
using shared::Context;

// kNameWords sets the size of both lists and is the divisor in name_from_hash. A list with fewer
// words would be padded with empty entries, and a longer one would not compile, so words and
// constant change together.
constexpr std::array<std::string_view, kNameWords> kAdjectives = {
    "amber", "brisk", "calm",   "dapper", "eager", "fabled", "gentle", "hazel",  "ivory", "jolly",
    "keen",  "lucid", "mellow", "nimble", "opal",  "placid", "quiet",  "rustic", "sable", "tidy",
    "umber", "vivid", "wry",    "young",  "zesty", "bold",   "crisp",  "deft",   "early", "fleet"};
constexpr std::array<std::string_view, kNameWords> kAnimals = {
    "falcon", "otter",  "lynx",  "heron",  "badger",  "crane",   "dingo",  "egret",
    "ferret", "gecko",  "ibis",  "jackal", "kestrel", "lemur",   "marten", "newt",
    "osprey", "puffin", "quail", "raven",  "stoat",   "tapir",   "urchin", "vole",
    "wren",   "yak",    "zebra", "bison",  "condor",  "dormouse"};

// Callers pass the whole reference, qualifiers included, so the message repeats what the user
// typed.
std::string no_such(std::string_view reference) {
  return "no member or witness named '" + std::string(reference) + "'";
}


// Takes the parse result even when parsing failed: the session entry then words the parse error,
// and callers get it as they get any other failure. An Error body never leaves here as a
// successful answer.
std::expected<Response, std::string> run(
    Context& ctx, std::string sql,
    kvoril_sql::parser::PResult<kvoril_sql::ast::Statement> statement) {
  std::string database = "default";
  Response out = shared::execute_session_statement_via(
      ctx, ctx.superuser(), database, std::move(sql), std::move(statement),
      shared::kConsistencyUnset, "internal", nullptr);
  if (auto* e = std::get_if<msg::Error>(&out.body)) return std::unexpected(std::move(e->message));
  return out;
}

// The rows of a SELECT of two text columns, matched by name; empty on any error.
std::vector<std::pair<std::string, std::string>> text_pairs(Context& ctx, std::string_view sql,
                                                            std::string_view first,
                                                            std::string_view second) {
  std::vector<std::pair<std::string, std::string>> out;
  auto answer = exec(ctx, sql);
  if (!answer) return out;
  const auto* rows = std::get_if<msg::Rows>(&answer->body);
  if (rows == nullptr) return out;
  // Positions are looked up once by column name, so the result does not depend on the order in
  // which the answer lists its columns.
  auto column = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < rows->columns.size(); ++i)
      if (rows->columns[i] == name) return i;
    return std::nullopt;
  };
  const auto a = column(first), b = column(second);
  if (!a || !b) return out;
  for (const auto& row : rows->rows) {
    // A row that is too short, or whose cell in either column is not text, is left out without an
    // error.
    if (*a >= row.size() || *b >= row.size()) continue;
    const std::string* x = row[*a].get_string();
    const std::string* y = row[*b].get_string();
    if (x != nullptr && y != nullptr) out.emplace_back(*x, *y);
  }
  return out;
}

}  // namespace

std::expected<Response, std::string> exec(Context& ctx, std::string_view sql) {
  return run(ctx, std::string(sql), kvoril_sql::parser::parse(sql));
}

std::expected<Response, std::string> exec_bound(Context& ctx, std::string_view sql,
                                                std::vector<Value> params) {
  auto parsed = kvoril_sql::parser::parse(sql);
  // There is nothing to bind in a text that did not parse, so it goes to run for the same error
  // wording exec gives.
  if (!parsed) return run(ctx, std::string(sql), std::move(parsed));
  auto bound = kvoril_sql::bind::bind(*parsed, params);
  // A binding failure returns before anything is executed.
  if (!bound) return std::unexpected(bound.error().to_string());
  return run(ctx, std::string(sql), std::move(*bound));
}

std::optional<std::string> one_string(const Response& response) {
  const auto* rows = std::get_if<msg::Rows>(&response.body);
  // These checks must precede the front() calls, which are undefined on an empty container. An
  // answer without a result set, without rows or without cells gives no value.
  if (rows == nullptr || rows->rows.empty() || rows->rows.front().empty()) return std::nullopt;
  const std::string* s = rows->rows.front().front().get_string();
  if (s == nullptr) return std::nullopt;
  return *s;
}

std::vector<std::pair<std::string, std::string>> all_aliases(Context& ctx) {
  // Read before the first start has made the table: no aliases yet, and nothing to report.
  if (!ctx.backend().has_local_table("node_aliases")) return {};
  return text_pairs(ctx, "SELECT node_id, alias FROM node_aliases", "node_id", "alias");
}

std::optional<std::string> cluster_name(Context& ctx) {
  // A missing table, a failed query and a missing name all give nullopt, so callers cannot tell
  // them apart.
  if (!ctx.backend().has_local_table("cluster_meta")) return std::nullopt;
  auto answer = exec(ctx, "SELECT name FROM cluster_meta WHERE id = 'cluster'");
  if (!answer) return std::nullopt;
  return one_string(*answer);
}

// The two words come from different bits. For h = 131077, h mod 30 is 7 (hazel) and h >> 16 is 2
// (lynx), giving "hazel-lynx". There are 30 x 30 = 900 names, so two draws can coincide.
std::string name_from_hash(std::uint64_t h) {
  return std::string(kAdjectives[h % kNameWords]) + "-" +
         std::string(kAnimals[(h >> 16) % kNameWords]);
}

std::expected<std::string, std::string> random_name() {
  std::array<std::uint8_t, 16> key{};
  if (auto filled = base::fill_os_random(key); !filled) return std::unexpected(filled.error());
  std::uint64_t k0 = 0, k1 = 0;
  std::memcpy(&k0, key.data(), 8);
  std::memcpy(&k1, key.data() + 8, 8);
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Clamped at zero before the cast, because a negative count from a clock set before 1970 would
  // turn into a huge unsigned number.
  const auto ns = static_cast<unsigned __int128>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()));
  std::array<std::uint8_t, 16> message{};
  // Written byte by byte, lowest first, so the message does not depend on the machine's byte
  // order.
  for (std::size_t i = 0; i < 16; ++i) message[i] = static_cast<std::uint8_t>(ns >> (8 * i));
  return name_from_hash(base::siphash13(k0, k1, std::string_view(reinterpret_cast<const char*>(message.data()), message.size())));
}

// Serves both the first assignment and later renames: the key is always 'cluster', so a rename
// relies on INSERT replacing the row with that key.
std::expected<void, std::string> rename_cluster(Context& ctx, std::string_view name) {
  auto done = exec_bound(ctx, "INSERT INTO cluster_meta (id, name) VALUES ('cluster', ?)",
                         {Value::from_string(std::string(name))});
  if (!done) return std::unexpected(std::move(done).error());
  return {};
}

std::expected<void, std::string> rename_node(Context& ctx, std::string_view node,
                                             std::string_view alias) {
  auto resolved = resolve_node_ref(ctx, node);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  std::expected<Response, std::string> done;
  if (const auto* member = std::get_if<Member>(&*resolved)) {
    for (const auto& [id, taken] : all_aliases(ctx)) {
      // The id comparison lets a member be given the alias it already has. Members are compared
      // with members only, and the other branch compares witnesses with witnesses.
      if (taken == alias && id != member->node_id) {
        return std::unexpected("a member named '" + std::string(alias) + "' already exists");
      }
    }
    done =
        exec_bound(ctx, "UPDATE node_aliases SET alias = ? WHERE node_id = ?",
                   {Value::from_string(std::string(alias)), Value::from_string(member->node_id)});
  } else {
    const auto& witness = std::get<Witness>(*resolved);
    for (const auto& row : witnesses::read_all(ctx)) {
      if (row.alias == alias && row.witness_id != witness.witness_id) {
        return std::unexpected("a witness named '" + std::string(alias) + "' already exists");
      }
    }
    done = exec_bound(
        ctx, "UPDATE witnesses SET alias = ? WHERE witness_id = ?",
        {Value::from_string(std::string(alias)), Value::from_string(witness.witness_id)});
  }
  if (!done) return std::unexpected(std::move(done).error());
  return {};
}

// For "amber-falcon.witness.calm-otter" the part between the first two dots is "witness", so the
// cluster is "amber-falcon" and the name "calm-otter". With fewer than two dots, or another word
// in the middle, the whole reference is taken as a plain name.
std::expected<Resolved, std::string> resolve_node_ref(Context& ctx, std::string_view reference) {
  std::string_view name = reference;
  std::optional<std::string_view> kind;
  const std::size_t first = reference.find('.');
  const std::size_t second =
      first == std::string_view::npos ? std::string_view::npos : reference.find('.', first + 1);
  if (second != std::string_view::npos) {
    const std::string_view middle = reference.substr(first + 1, second - first - 1);
    if (middle == "witness" || middle == "node") {
      // A member's id or alias may itself look qualified, such as "eu.node.1". An exact match wins
      // over splitting, so that member can still be addressed; kind then stays unset and name
      // stays the whole reference.
      bool plain = false;
      for (const auto& [id, alias] : all_aliases(ctx)) {
        if (id == reference || alias == reference) plain = true;
      }
      if (!plain) {
        const std::string_view cluster = reference.substr(0, first);
        const std::string ours = cluster_name(ctx).value_or(std::string());
        if (cluster != ours) {
          return std::unexpected("unknown cluster '" + std::string(cluster) + "' (this is '" +
                                 ours + "')");
        }
        kind = middle;
        // Takes everything after the second dot, so the name may contain dots: "c.node.a.b" gives
        // "a.b".
        name = reference.substr(second + 1);
      }
    }
  }

  // An unset kind also differs from "witness", so an unqualified name is tried here first and
  // among the witnesses afterwards.
  if (kind != "witness") {
    for (const auto& [id, alias] : all_aliases(ctx)) {
      // Returns the id even when the alias matched, so callers key their statements on the value
      // that a rename does not change.
      if (alias == name || id == name) return Member{id};
    }
    // A reference qualified with "node" ends here, so a witness of the same name is never returned
    // for it.
    if (kind == "node") return std::unexpected(no_such(reference));
  }
  for (const auto& row : witnesses::read_all(ctx)) {
    if (row.alias == name || row.witness_id == name) return Witness{row.witness_id};
  }
  return std::unexpected(no_such(reference));
}

std::string own_node_id(Context& ctx) {
  if (kvoril_cluster::node::Node* node = ctx.backend().as_node()) return node->id();
  return "local";
}

// Can be repeated after stopping at any step: the tables are created only if absent, and a name is
// drawn only where none is found, so the next pass carries on from there. The tables come first
// because the reads below need them.
std::expected<void, std::string> assign_names_once(Context& ctx) {
  if (auto made = exec(ctx, kCreateClusterMeta); !made) return std::unexpected(made.error());
  if (auto made = exec(ctx, kCreateNodeAliases); !made) return std::unexpected(made.error());

  auto name = exec(ctx, "SELECT name FROM cluster_meta WHERE id = 'cluster'");
  // A failed read must not count as a missing name, or a passing error would lead to a new name
  // being written over the existing one.
  if (!name) return std::unexpected(name.error());
  if (!one_string(*name)) {
    auto drawn = random_name();
    if (!drawn) return std::unexpected(drawn.error());
    if (auto set = rename_cluster(ctx, *drawn); !set) return set;
  }

  const std::string id = own_node_id(ctx);
  auto alias =
      exec_bound(ctx, "SELECT alias FROM node_aliases WHERE node_id = ?", {Value::from_string(id)});
  if (!alias) return std::unexpected(alias.error());
  // The same rule for this node's alias: only a successful read that yields no text leads to a
  // draw.
  if (!one_string(*alias)) {
    auto drawn = random_name();
    if (!drawn) return std::unexpected(drawn.error());
    auto added =
        exec_bound(ctx, "INSERT INTO node_aliases (node_id, alias, function) VALUES (?, ?, 'node')",
                   {Value::from_string(id), Value::from_string(std::move(*drawn))});
    if (!added) return std::unexpected(added.error());
  }
  return {};
}

// The thread owns a share of the context, so the context outlives the caller's pointer for as long
// as passes keep failing. The error text of a failed pass is dropped, and success is the loop's
// only exit.
void spawn_alias_assignment(std::shared_ptr<Context> ctx) {
  std::thread t = base::spawn("node alias assignment", [ctx = std::move(ctx)] {
    while (!assign_names_once(*ctx)) std::this_thread::sleep_for(std::chrono::seconds(1));
  });
  t.detach();
}

}  // namespace kvoril_server::naming
