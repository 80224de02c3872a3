/*
 * Ranks the paths, numbered by their place in paths_, in byte order; both methods use
 * by_path_order(), so ordered_paths()[ordered_ids()[id]] is the path of id.
 */
#include "wendrix/postings/indexing_context.h"

#include <algorithm>
#include <numeric>

namespace wendrix::postings {

namespace {

std::vector<std::uint32_t> by_path_order(const std::vector<std::string>& paths) {
  std::vector<std::uint32_t> order(paths.size());
  std::iota(order.begin(), order.end(), 0u);
  // Byte order: a prefix sorts first.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    // char may be signed, which would put bytes from 0x80 up before ASCII, hence the casts.
    return std::lexicographical_compare(
        paths[a].begin(), paths[a].end(), paths[b].begin(), paths[b].end(),
        [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
  });
  return order;
}

}  // namespace

std::vector<std::uint32_t> PathToUnorderedId::ordered_ids() const {
  const std::vector<std::uint32_t> order = by_path_order(paths_);
  std::vector<std::uint32_t> ranks(paths_.size());
  // Inverts the order: paths "b", "a", "ab" sort as ids 1, 2, 0, so the ranks by id are 2, 0, 1.
  for (std::uint32_t rank = 0; rank < order.size(); ++rank) ranks[order[rank]] = rank;
  return ranks;
}

std::vector<std::string> PathToUnorderedId::ordered_paths() const {
  std::vector<std::string> out;
  out.reserve(paths_.size());
  for (std::uint32_t id : by_path_order(paths_)) out.push_back(paths_[id]);
  return out;
}

}  // namespace wendrix::postings
