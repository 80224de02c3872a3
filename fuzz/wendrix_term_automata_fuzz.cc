// The texts the regex and fuzzy term queries take from users: the first byte picks the fuzzy
// distance (mod 3), the transposition flag and prefix mode; then a length-prefixed query text
// and a key, the rest a regex pattern. Patterns compile or are refused with a RegexQueryError;
// the Levenshtein DFA of the text accepts a key exactly when the brute-force distance allows.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz/fuzz_util.h"
#include "wendrix/query/fuzzy_query/fuzzy_query.h"
#include "wendrix/query/regex_query/regex_query.h"
#include "wendrix_fst/levenshtein/osa_distance.h"

namespace {

using kvoril_fuzz::Input;
namespace lev = wendrix_fst::levenshtein;

std::string text_of(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t mode = in.u8();
  const auto distance = static_cast<std::uint8_t>(mode % 3);
  const bool transposition = (mode & 0x04) != 0;
  const bool prefix = (mode & 0x08) != 0;
  // Short texts keep the brute-force reference cheap; the automaton itself has no such limit.
  const std::string query = text_of(in.bytes(in.u8() % 24));
  const std::string key = text_of(in.bytes(in.u8() % 24));
  const std::string pattern = text_of(in.rest());

  const lev::LevenshteinAutomatonBuilder& builder =
      wendrix::query::automaton_builder(distance, transposition);
  const lev::Dfa dfa = prefix ? builder.build_prefix_dfa(query) : builder.build_dfa(query);
  // Keys are read as bytes and a key byte outside UTF-8 leads nowhere, while the reference
  // would count it as a character: compare on valid keys.
  if (base::is_valid_utf8(key)) {
    const unsigned want = lev::brute_distance(query, key, transposition, prefix);
    FUZZ_CHECK(dfa.is_match(dfa.eval(key)) == (want <= distance), query + " / " + key);
  }
  if (base::is_valid_utf8(query)) FUZZ_CHECK(dfa.is_match(dfa.eval(query)), query);

  auto regex = wendrix::query::RegexQuery::from_pattern(pattern, wendrix::schema::Field(0));
  FUZZ_CHECK(regex || regex.error().text().starts_with("RegexQueryError: "), pattern);
  return 0;
}
