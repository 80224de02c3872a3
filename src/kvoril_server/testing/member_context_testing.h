#pragma once
// Test support: a server context over a one-member cluster node whose background services are
// off, so a test drives every pass itself.

#include <filesystem>
#include <memory>
#include <string>

#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/node/node_testing.h"
#include "kvoril_server/testing/context_testing.h"

namespace kvoril_server::testing {

struct MemberContext {
  std::shared_ptr<kvoril_cluster::node::Node> node;
  std::shared_ptr<shared::Context> ctx;
};

inline MemberContext one_member_context(const std::filesystem::path& dir, const std::string& self,
                                        std::uint64_t hint_max_age_secs = 86400) {
  auto db = kvoril_engine::exec::Database::open_with_options(dir / "data", {});
  if (!db) {
    ADD_FAILURE() << db.error().to_string();
    return {};
  }
  auto config = kvoril_cluster::node::testing::config_for(self, {{self, self}});
  config.start_services = false;
  config.hint_max_age_secs = hint_max_age_secs;
  auto node = kvoril_cluster::node::Node::create(std::move(*db), std::move(config));
  if (!node) {
    ADD_FAILURE() << node.error();
    return {};
  }
  shared::ContextOptions options;
  options.config.server.data_dir = (dir / "data").string();
  return {*node, context_over(shared::Backend::cluster(*node), std::move(options))};
}

}  // namespace kvoril_server::testing
