// A remote-write body from the network. The first byte picks the layer: 0 hands the rest to the
// Snappy step as sent, anything else compresses it first so the protobuf reader sees it whole.
// Decoding never crashes, and every series it yields carries a stored label set and samples.

#include <snappy.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz/fuzz_util.h"
#include "kvoril_server/promwrite/ingest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  std::string packed;
  if (data[0] != 0) {
    snappy::Compress(reinterpret_cast<const char*>(rest.data()), rest.size(), &packed);
    rest = std::span(reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size());
  }
  auto series = kvoril_server::promwrite::decode(rest);
  if (!series) {
    FUZZ_CHECK(!series.error().empty(), "a failure carries a message");
    return 0;
  }
  for (const auto& [labels, samples] : *series) {
    FUZZ_CHECK(!samples.empty(), "a series without samples is left out");
    FUZZ_CHECK(std::is_sorted(labels.begin(), labels.end()), "labels sorted");
    FUZZ_CHECK(std::adjacent_find(
                   labels.begin(), labels.end(),
                   [](const auto& a, const auto& b) { return a.first == b.first; }) == labels.end(),
               "label names unique");
    FUZZ_CHECK(std::find(labels.begin(), labels.end(),
                         std::pair<std::string, std::string>{"__field__", "value"}) != labels.end(),
               "the value field is named");
  }
  return 0;
}
