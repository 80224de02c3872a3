// A label matcher's pattern from a query (PromQL text, a SQL or HTTP matcher): compiling it never
// crashes, and a matcher answers exactly as the regex library does, whether it matches through
// the library or through the literal alternatives it found in the pattern. The input is the
// pattern, a line feed, then probe values one per line.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "fuzz/fuzz_util.h"
#include "kvoril_tsdb/matcher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kvoril_tsdb::store::Matcher;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = text.find('\n');
  const std::string_view pattern = text.substr(0, cut);
  std::vector<std::string> probes;
  if (cut != std::string_view::npos) {
    std::string_view rest = text.substr(cut + 1);
    while (true) {
      const std::size_t end = rest.find('\n');
      probes.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest = rest.substr(end + 1);
    }
  }
  auto re = kvoril_tsdb::store::compile_anchored(pattern);
  auto m = Matcher::regex("l", pattern);
  FUZZ_CHECK(re.has_value() == m.has_value(), std::string(pattern));
  if (!re) return 0;
  const auto literals = kvoril_tsdb::store::literal_alternatives(pattern);
  if (literals) {
    // Every alternative matches, and so does nothing that is not one.
    for (const std::string& l : *literals) {
      FUZZ_CHECK(RE2::FullMatch(l, **re), std::string(pattern) + " / " + l);
      probes.push_back(l);
      probes.push_back(l + "x");
    }
  }
  probes.emplace_back();
  for (const std::string& v : probes) {
    FUZZ_CHECK(m->matches_value(v) == RE2::FullMatch(v, **re), std::string(pattern) + " / " + v);
  }
  FUZZ_CHECK(m->pattern_matches_empty() == RE2::FullMatch("", **re), std::string(pattern));
  return 0;
}
