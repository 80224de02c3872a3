// The texts of change streams on untrusted input: a duration option as a client writes it and an
// event id as a journal or a log holds it. Neither parse fails hard; an accepted duration is its
// own integer form, and an accepted id is exactly the id its stamp and key give.

#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "kvoril_engine/stream/stream_events.h"
#include "kvoril_engine/stream/stream_names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(kvoril_fuzz::as_text({data, size}));
  if (auto ms = kvoril_engine::stream::stream_duration_ms("retention", text)) {
    auto again = kvoril_engine::stream::stream_duration_ms("retention", std::to_string(*ms));
    FUZZ_CHECK(again && *again == *ms, "a duration does not read back as its integer: " + text);
  }
  if (auto id = kvoril_engine::stream::parse_event_id(text)) {
    const std::string built =
        kvoril_engine::stream::stream_event_id(id->first.physical, id->first.logical, id->second);
    FUZZ_CHECK(built.size() == text.size(), "an id reads back at another length: " + text);
    auto back = kvoril_engine::stream::parse_event_id(built);
    FUZZ_CHECK(back && *back == *id, "a built id does not parse to its parts: " + built);
  }
  return 0;
}
