// Acceptor records and CAS histories from damaged bytes: a record that decodes re-encodes to the
// bytes it was read from (its flag byte written as 1, bytes after it dropped) and decodes again
// to the same state; the history reader never fails and returns only well-formed entries.

#include <cstdint>
#include <span>

#include "fuzz/fuzz_util.h"
#include "kvoril_cluster/paxos/state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kvoril_cluster::node::PaxosState;
  const std::span<const std::uint8_t> in(data, size);
  if (auto state = PaxosState::decode(in)) {
    const auto again = state->encode();
    FUZZ_CHECK(again.size() <= in.size(), "a record is never longer than its input");
    FUZZ_CHECK(PaxosState::decode(again) == state, "a re-encoded record decodes the same");
    std::vector<std::uint8_t> head(in.begin(), in.begin() + static_cast<long>(again.size()));
    if (state->accepted) head[16 + state->promised.node.size()] = 1;
    FUZZ_CHECK(head == again, "the encoding is the bytes it was read from");
  }
  for (const auto& [stamp, id] : kvoril_cluster::node::cas_history_of(in)) {
    (void)stamp;
    FUZZ_CHECK(id.size() <= in.size(), "an entry comes from the input");
  }
  return 0;
}
