#pragma once
// Test support for the Coordinator: one real member built around a database the given
// statements prepared, with scripted peers as the other members, and readers of what this
// member stores and what the peers were asked.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/fake_peer.h"
#include "kvoril_cluster/exec/coordinator.h"
#include "kvoril_cluster/node/node_testing.h"
#include "kvoril_engine/exec/read/gather.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_sql/parser.h"
#include "kvoril_sql/select.h"
#include "kvoril_types/value.h"

namespace kvoril_cluster::exec::coord_testing {

namespace tv = kvoril_types::value;
using internode::Request;
using internode::Response;
using Peer = kvoril_cluster::testing::FakePeer;
using Bytes = Coordinator::Bytes;
using Doc = tv::Document;

inline constexpr std::string_view kCoSelf = "127.0.0.1:1";

inline Bytes co_key(std::int64_t id) {
  return tv::Value::from_array(tv::Array{tv::Value::from_int(id)}).encode_key();
}

// {id, then the named fields}; a field given "null" holds NULL.
inline Doc co_row(std::int64_t id, const std::vector<std::pair<std::string, std::string>>& fields) {
  Doc d;
  d.insert("id", tv::Value::from_int(id));
  for (const auto& [name, v] : fields) {
    d.insert(name, v == "null" ? tv::Value::null() : tv::Value::from_string(v));
  }
  return d;
}

// The WHERE of "SELECT * FROM t WHERE <where>", kept alive by the holder.
struct CoWhere {
  std::optional<kvoril_sql::ast::Select> select;
  explicit CoWhere(const std::string& where) {
    auto st = kvoril_sql::parser::parse("SELECT * FROM t WHERE " + where);
    EXPECT_TRUE(st) << where;
    if (st) {
      if (auto* s = st->get_if<kvoril_sql::ast::Select>()) select = *s;
    }
    EXPECT_TRUE(select && select->filter) << where;
  }
  const kvoril_sql::ast::Expr* get() const {
    return select && select->filter ? &*select->filter : nullptr;
  }
};

struct CoSetup {
  std::vector<std::string> ddl;    // run on the database before the member starts
  std::vector<std::string> peers;  // the other members' addresses
  // Every table (side tables included) pinned to these members; none: the ring places them.
  std::optional<std::vector<std::string>> pin;
  // Tables pinned to other members than `pin` says, by stored name.
  std::map<std::string, std::vector<std::string>> pin_tables;
  std::uint32_t replication_factor = 3;
  node::ConsistencyByte read_default = node::ConsistencyByte::Quorum;
  kvoril_engine::exec::ApplyLoopOptions apply_loop;
};

struct CoMember {
  node::testing::TempDir dir;
  std::shared_ptr<node::Node> node;

  explicit CoMember(const CoSetup& setup) {
    auto db = kvoril_engine::exec::Database::open_with_options(dir.path, {});
    EXPECT_TRUE(db) << (db ? "" : db.error().to_string());
    for (const auto& sql : setup.ddl) {
      auto st = kvoril_sql::parser::parse(sql);
      EXPECT_TRUE(st) << sql;
      auto done = (*db)->execute_statement(std::move(*st));
      EXPECT_TRUE(done) << sql << ": " << (done ? "" : done.error().to_string());
    }
    node::MemberList members{{std::string(kCoSelf), std::string(kCoSelf)}};
    for (const auto& p : setup.peers) members.emplace_back(p, p);
    if (setup.pin) {
      for (auto& [name, def] : (*db)->catalog_mut().tables) def.pinned_nodes = *setup.pin;
    }
    for (const auto& [name, nodes] : setup.pin_tables) {
      (*db)->catalog_mut().tables.at(name).pinned_nodes = nodes;
    }
    auto config = node::testing::config_for(std::string(kCoSelf), members);
    config.start_services = false;
    config.replication_factor = setup.replication_factor;
    config.read_consistency = setup.read_default;
    config.apply_loop = setup.apply_loop;
    auto made = node::Node::create(std::move(*db), std::move(config));
    EXPECT_TRUE(made);
    node = *made;
  }
  ~CoMember() { node->shutdown(); }

  Coordinator at(std::uint8_t level) { return Coordinator(node, level); }

  // Stores a version on this member only, as a replica write that reached no one else.
  void store(std::string_view table, const Doc& doc) {
    auto key = kvoril_engine::exec::primary_key_bytes({"id"}, doc);
    ASSERT_TRUE(key);
    ASSERT_TRUE(
        node->apply_write_local(table, *key, tv::Value::encode_document(doc), node->hlc.now()));
  }

  // The live keys of a table on this member.
  std::vector<Bytes> local_keys(std::string_view table) {
    std::vector<Bytes> out;
    auto guard = node->db().read();
    auto engine = (**guard).table_engines().find(std::string(table));
    if (engine == (**guard).table_engines().end()) return out;
    auto pairs = engine->second->scan();
    EXPECT_TRUE(pairs);
    if (pairs) {
      for (const auto& p : *pairs) out.push_back(p.key);
    }
    return out;
  }

  // This member's copy of a row as "a=1 b=x" (id and hidden fields left out), "none" when it
  // has no live row.
  std::string local_row(std::string_view table, std::int64_t id) {
    auto guard = node->db().read();
    auto got = kvoril_engine::exec::local_get_versioned(**guard, table, co_key(id));
    EXPECT_TRUE(got);
    if (!got || !*got || !(*got)->live) return "none";
    auto doc = tv::Value::decode((*got)->value);
    if (!doc || !doc->get_document()) return "undecodable";
    return co_fields(*doc->get_document());
  }

  static std::string co_fields(const Doc& doc) {
    std::string out;
    for (const auto& [name, v] : doc) {
      if (name == "id" || name.starts_with('\x01')) continue;
      if (!out.empty()) out += " ";
      out += name + "=" +
             (v.get_int()      ? std::to_string(*v.get_int())
              : v.get_string() ? (v.get_string()->size() > 16
                                      ? "<" + std::to_string(v.get_string()->size()) + ">"
                                      : *v.get_string())
              : v.is_null()    ? std::string("null")
                               : std::string("?"));
    }
    return out;
  }
};

// The ids of rows in their order.
inline std::vector<std::int64_t> co_ids(const Coordinator::RowList& rows) {
  std::vector<std::int64_t> out;
  for (const auto& [key, doc] : rows) {
    const tv::Value* id = doc.get("id");
    out.push_back(id != nullptr && id->get_int() ? *id->get_int() : -1);
  }
  return out;
}

inline std::size_t co_count(const Peer& p, std::uint8_t op) {
  std::size_t n = 0;
  for (const auto& r : p.received()) n += r.opcode() == op ? 1 : 0;
  return n;
}

// A peer that holds nothing and takes every write.
inline void co_empty_replica(Peer& p) {
  p.on(Request::Get::kOp, Peer::Action::reply(Response::Get{}));
  p.on(Request::ScanPage::kOp, Peer::Action::reply(Response::Scan{}));
  p.on(Request::Put::kOp, Peer::Action::reply(Response::Ack{}));
  p.on(Request::Delete::kOp, Peer::Action::reply(Response::Ack{}));
  p.on(Request::Batch::kOp, Peer::Action::reply(Response::Ack{}));
}

}  // namespace kvoril_cluster::exec::coord_testing
