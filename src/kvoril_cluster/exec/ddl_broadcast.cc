// The DDL broadcast: one schema change on every member under one stamp.

#include <string>
#include <variant>

#include "kvoril_cluster/internode/request.h"
#include "kvoril_cluster/internode/response.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/replication/scatter.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_sql/definitions.h"
#include "kvoril_sql/parser.h"

namespace kvoril_cluster::node {

Node::EResult<void> Node::broadcast_ddl(std::string_view database, std::string_view sql) {
  using kvoril_engine::EngineError;
  if (auto refused = clock_refusal()) return std::unexpected(std::move(*refused));
  const Hlc stamp = hlc.now();
  std::optional<Hlc> incarnation;
  {
    auto guard = db_.try_write();
    if (!guard) return std::unexpected(EngineError::cluster("local lock poisoned"));
    // CREATE TABLE IF NOT EXISTS of a table this member has changes nothing, as on a single
    // server: under a fresh stamp it would redefine the table everywhere (a newer definition
    // brings all its options, memory and distribution included).
    // A CREATE TABLE of a name dropped before makes a new incarnation, the statement's stamp,
    // which travels with it: a member that missed the drop learns from it that the rows it
    // holds are the dropped table's.
    if (auto parsed = kvoril_sql::parser::parse(sql)) {
      if (const auto* create = parsed->get_if<kvoril_sql::ast::CreateTable>()) {
        const std::string stored = kvoril_engine::names::resolve_table_ref(create->name, database);
        const auto& c = (***guard).catalog();
        const bool held = c.tables.contains(stored) || c.timeseries.contains(stored);
        if (held && create->if_not_exists) return {};
        if (!held && c.schema_versions.contains(std::string(kvoril_engine::catalog::kVersionTable) +
                                                stored)) {
          incarnation = stamp;
        }
      }
    }
    // Parses, runs with the stamp forced and clears it again; a failure here sends nothing.
    auto ran = (***guard).execute_session_with_hlc(database, sql, stamp.physical, stamp.logical,
                                                   incarnation);
    if (!ran) return std::unexpected(std::move(ran.error()));
  }
  // The session effect of the local run is not this caller's to apply; the lock is released
  // before any peer is contacted.
  std::size_t applied = 1;
  const std::vector<std::string> peers = peer_addrs();
  const internode::Request request{
      internode::Request::Execute{std::string(database), std::string(sql), stamp, {incarnation}}};
  const auto acks = replication::scatter(peers, [&](const std::string& peer) {
    auto answer = pool_.call(peer, request);
    return answer && std::holds_alternative<internode::Response::Ack>(answer->kind);
  });
  for (std::size_t i = 0; i < acks.size(); ++i) {
    if (acks[i]) {
      ++applied;
    } else {
      // The clock probe brings it the change once it answers again.
      note_schema_behind(peers[i]);
    }
  }
  const std::size_t majority = member_count() / 2 + 1;
  if (applied >= majority) return {};
  // Where it ran it stays: a reader must not take this for "not applied".
  return std::unexpected(EngineError::cluster(
      "DDL quorum not met: " + std::to_string(applied) + "/" + std::to_string(majority) +
      " members applied — applied on those members; repair brings the rest"));
}

}  // namespace kvoril_cluster::node
