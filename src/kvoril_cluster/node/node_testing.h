#pragma once
// Test support for the cluster node: a temporary data directory, a node configuration without
// internode authentication, and a way to poison a lock as a failing writer would.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "base/sync.h"
#include "base/test_temp_dir.h"
#include "kvoril_cluster/node/node.h"

namespace kvoril_cluster::node::testing {

using base::testing::TempDir;

inline NodeConfig config_for(const NodeId& id, MemberList members) {
  NodeConfig c;
  c.id = id;
  c.address = id;
  c.members = std::move(members);
  c.auth = std::make_shared<const transport::Authenticator>(transport::Authenticator::none());
  c.vnodes_per_node = 16;
  return c;
}

// A writer stopped while holding the lock.
template <class T>
void poison(base::RwLock<T>& lock) {
  try {
    auto w = lock.write();
    throw base::ThreadStop("test");
  } catch (const base::ThreadStop&) {
  }
}

}  // namespace kvoril_cluster::node::testing
