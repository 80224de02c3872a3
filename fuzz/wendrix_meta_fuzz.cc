// The meta.json reader on untrusted text: it gives a record or a clean error, and a record that
// is read writes a text that reads back to the same record and writes the same text again.

#include <cstdint>
#include <string>

#include "base/json.h"
#include "fuzz/fuzz_util.h"
#include "wendrix/index/index_meta.h"

namespace {

using wendrix::index::IndexMeta;
using wendrix::index::SegmentMetaInventory;
using wendrix::index::UntrackedIndexMeta;

IndexMeta track(UntrackedIndexMeta untracked, const SegmentMetaInventory& inventory) {
  IndexMeta meta;
  meta.index_settings = untracked.index_settings;
  for (auto& inner : untracked.segments) meta.segments.push_back(inventory.register_(inner));
  meta.schema = std::move(untracked.schema);
  meta.opstamp = untracked.opstamp;
  meta.payload = std::move(untracked.payload);
  return meta;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kvoril_fuzz::as_text({data, size});
  auto parsed = wendrix::index::parse_meta_json(text);
  if (!parsed) {
    FUZZ_CHECK(parsed.error().message.size() < 32 * 1024, parsed.error().message.substr(0, 200));
    return 0;
  }
  SegmentMetaInventory inventory;
  const std::string written = base::json::to_string_pretty(track(std::move(*parsed), inventory));
  auto again = wendrix::index::parse_meta_json(written);
  FUZZ_CHECK(again.has_value(), again.error().message);
  const std::string rewritten = base::json::to_string_pretty(track(std::move(*again), inventory));
  FUZZ_CHECK(rewritten == written, written + "\n---\n" + rewritten);
  return 0;
}
