#include "kvoril_storage/key_index.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kvoril_storage/key_hint.h"

namespace kvoril_storage::memtable {
namespace {

ByteView view(const std::string& s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Large tables of a dead index serve the next index of their size: what the dead one held must
// be gone, whatever sizes and keys follow. The lists outlive the indexes, so a stale slot would
// name a live node and be found rather than fault.
TEST(StorageKeyIndex, ATableOfADeadIndexHoldsNothingOfIt) {
  // 2 MiB and 512 KiB tables, both large enough to be kept for reuse.
  for (std::size_t keys : {std::size_t{100'000}, std::size_t{25'000}}) {
    SCOPED_TRACE(keys);
    std::vector<std::string> gone, kept;
    for (int i = 0; i < 600; ++i) {
      gone.push_back("gone-" + std::to_string(i));
      kept.push_back("kept-" + std::to_string(i));
    }
    skiplist::VersionList gone_list, kept_list;
    for (const auto& k : gone) gone_list.insert(view(k), {1, 0}, view(k));
    for (const auto& k : kept) kept_list.insert(view(k), {1, 0}, view(k));
    {
      KeyIndex dead;
      dead.build(gone_list, keys);
      for (const auto& k : gone) ASSERT_NE(dead.find(key_hash(view(k)), view(k)), nullptr);
    }
    for (int round = 0; round < 2; ++round) {
      KeyIndex index;
      index.build(kept_list, keys);
      for (const auto& k : gone) EXPECT_EQ(index.find(key_hash(view(k)), view(k)), nullptr) << k;
      for (const auto& k : kept) {
        const skiplist::Node* n = index.find(key_hash(view(k)), view(k));
        ASSERT_NE(n, nullptr) << k;
        EXPECT_EQ(std::string(n->key().begin(), n->key().end()), k);
      }
    }
  }
}

}  // namespace
}  // namespace kvoril_storage::memtable
