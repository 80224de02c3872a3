#pragma once
// Test support for SQL on a cluster: a ring of in-process members that speak the internode
// protocol over loopback, some of which may be left down (their addresses answer nothing), and
// statements run through the cluster statement executor.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_cluster/exec/executor.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/node/node_testing.h"
#include "kvoril_net/testing.h"
#include "kvoril_sql/parser.h"

namespace kvoril_cluster::exec::testing {

using node::Node;
using node::testing::TempDir;

struct RingMember {
  TempDir dir;
  std::string addr;
  std::shared_ptr<Node> node;  // null for a member left down
};

class Ring {
 public:
  // `size` members at replication factor `rf`; the first `live` are opened and serve their
  // internode port, the others are addresses nobody listens on.
  Ring(std::size_t size, std::size_t live, std::uint32_t rf = 3) {
    {
      // Held together so that no two members draw the same port, then released for the nodes.
      std::vector<std::unique_ptr<kvoril_net::testing::Listener>> ports;
      for (std::size_t i = 0; i < size; ++i) {
        ports.push_back(std::make_unique<kvoril_net::testing::Listener>());
        auto m = std::make_unique<RingMember>();
        m->addr = "127.0.0.1:" + std::to_string(ports.back()->port);
        members_.push_back(std::move(m));
      }
    }
    node::MemberList list;
    for (const auto& m : members_) list.emplace_back(m->addr, m->addr);
    for (std::size_t i = 0; i < live; ++i) {
      RingMember& m = *members_[i];
      auto db = kvoril_engine::exec::Database::open_with_options(m.dir.path / "data", {});
      if (!db) {
        ADD_FAILURE() << db.error().to_string();
        return;
      }
      auto config = node::testing::config_for(m.addr, list);
      config.replication_factor = rf;
      config.start_services = false;
      auto made = Node::create(std::move(*db), std::move(config));
      if (!made) {
        ADD_FAILURE() << made.error();
        return;
      }
      m.node = *made;
      if (auto served = m.node->serve_internode(); !served) {
        ADD_FAILURE() << served.error().message;
        return;
      }
    }
  }
  ~Ring() {
    for (auto& m : members_)
      if (m->node) m->node->shutdown();
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  Node& node(std::size_t i) { return *members_.at(i)->node; }
  RingMember& member(std::size_t i) { return *members_.at(i); }
  std::size_t size() const { return members_.size(); }
  std::vector<Node*> live() {
    std::vector<Node*> out;
    for (auto& m : members_)
      if (m->node) out.push_back(m->node.get());
    return out;
  }

 private:
  std::vector<std::unique_ptr<RingMember>> members_;
};

// Runs one statement as a session of `database` would, with a connection slot when `txn` is
// given; "error: " and the display text, or the outcome in short form.
inline std::string exec_text(Node& node, std::string_view sql, std::string database = "default",
                             ClusterTxn* txn = nullptr, std::uint8_t consistency = 3) {
  auto parsed = kvoril_sql::parser::parse(sql);
  if (!parsed) return "parse error: " + parsed.error().to_string();
  auto out = node.execute_session_parsed_txn(database, sql, std::move(*parsed), consistency, txn);
  if (!out) return "error: " + out.error().to_string();
  if (auto* sw = std::get_if<kvoril_engine::result::SessionEffect::SwitchDatabase>(&out->value)) {
    return "use " + sw->name;
  }
  const auto& q = std::get<kvoril_engine::result::QueryOutput>(out->value);
  if (q.is_done()) return "ok";
  if (const auto* n = q.affected_value()) return "affected " + std::to_string(*n);
  std::string text;
  for (const auto& row : q.rows_value()->rows) {
    if (!text.empty()) text += ";";
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) text += ",";
      if (const std::string* s = row[i].get_string()) {
        text += *s;
      } else if (const std::int64_t* v = row[i].get_int()) {
        text += std::to_string(*v);
      } else if (row[i].is_null()) {
        text += "NULL";
      } else {
        text += "<value>";
      }
    }
  }
  return text;
}

}  // namespace kvoril_cluster::exec::testing
