// The reader of a node's `topology` file: every text reads or is refused, and a membership that
// reads writes a text that reads back to the same membership.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "kvoril_cluster/node/node.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace node = kvoril_cluster::node;
  auto file = node::parse_topology(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!file) return 0;
  FUZZ_CHECK(!file->members.empty(), "a usable file names a member");
  std::string text = std::to_string(file->epoch) + "\n";
  for (const auto& [id, addr] : file->members) text += id + " " + addr + "\n";
  auto again = node::parse_topology(text);
  FUZZ_CHECK(again.has_value() && *again == *file, text);
  return 0;
}
