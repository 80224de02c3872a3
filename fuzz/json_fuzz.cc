// The strict JSON reader on untrusted text (catalog.json, HTTP bodies, the JSON form of the
// configuration): a parsed document written compact or pretty parses back to the same document,
// and the written text is a fixed point; typed reads fail cleanly or give records that write and
// read back equal.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "fuzz/fuzz_util.h"
#include "kvoril_types/json.h"
#include "kvoril_types/value.h"

namespace {

namespace json = base::json;

// A record with every kind of member the catalog and the configuration use.
struct Sample {
  std::string name;
  std::optional<std::int64_t> count;
  std::vector<double> weights;
  std::map<std::string, bool> flags;
  std::vector<std::pair<std::string, std::optional<std::string>>> pairs;
  std::uint32_t small = 0;

  friend bool operator==(const Sample&, const Sample&) = default;
};

json::Status decode_json(json::Reader& r, Sample& s) {
  return r.read_struct("Sample", {json::field("name", s.name), json::field("count", s.count),
                                  json::field("weights", s.weights), json::field("flags", s.flags),
                                  json::field("pairs", s.pairs),
                                  json::field_or_default("small", s.small)},
                       json::UnknownFields::kDeny);
}

void encode_json(json::Writer& w, const Sample& s) {
  w.begin_object();
  w.member("name", s.name);
  w.member("count", s.count);
  w.member("weights", s.weights);
  w.member("flags", s.flags);
  w.member("pairs", s.pairs);
  w.member("small", s.small);
  w.end_object();
}

void check_written(const json::Value& v, json::Writer::Style style, std::string_view input) {
  json::Writer w(style);
  w.value(v);
  std::string text = w.take();
  auto back = json::parse(text);
  FUZZ_CHECK(back.has_value(), "written JSON does not parse: " + text + "\nerror " +
                                   back.error().to_string() + "\ninput " + std::string(input));
  FUZZ_CHECK(*back == v, "written JSON parses to another value: " + text);
  json::Writer again(style);
  again.value(*back);
  FUZZ_CHECK(again.text() == text, "writing is not stable: " + text + " then " + again.text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = kvoril_fuzz::as_text({data, size});

  auto parsed = json::parse(text);
  if (parsed) {
    check_written(*parsed, json::Writer::Style::kCompact, text);
    check_written(*parsed, json::Writer::Style::kPretty, text);
    // The value layer's view of the same document writes as JSON too.
    auto value = kvoril_types::value::Value::from_json(*parsed);
    auto value_text = json::to_string_compact(value);
    FUZZ_CHECK(json::parse(value_text).has_value(), "value JSON does not parse: " + value_text);
  } else {
    (void)parsed.error().to_string();
  }

  auto sample = json::from_str<Sample>(text);
  if (sample) {
    std::string written = json::to_string_pretty(*sample);
    auto back = json::from_str<Sample>(written);
    FUZZ_CHECK(back.has_value(), "written record does not read back: " + written);
    // NaN cannot be written, so only finite weights can compare equal; the reader gives none.
    FUZZ_CHECK(*back == *sample, "record read back differs: " + written);
  } else {
    (void)sample.error().to_string();
  }
  return 0;
}
