// The search library's one-pass default analyzer on untrusted text: the first byte is the
// length limit (mod 64), the rest the text, valid UTF-8 or not. Its tokens, read token by token
// and through its own loop, must be exactly those of the chain it stands for.

#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "wendrix/tokenizer/default_tokenizer.h"
#include "wendrix/tokenizer/lower_caser.h"
#include "wendrix/tokenizer/remove_long.h"
#include "wendrix/tokenizer/simple_tokenizer.h"
#include "wendrix/tokenizer/text_analyzer.h"

namespace {

using kvoril_fuzz::Input;
using namespace wendrix::tokenizer;

std::vector<Token> advanced(TextAnalyzer& analyzer, std::string_view text) {
  std::vector<Token> out;
  auto stream = analyzer.token_stream(text);
  while (stream.advance()) out.push_back(stream.token());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint64_t limit = in.u8() % 64;
  const auto rest = in.rest();
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  TextAnalyzer chain = TextAnalyzer::builder(SimpleTokenizer())
                           .filter(RemoveLongFilter::limit(limit))
                           .filter(LowerCaser())
                           .build();
  TextAnalyzer fused(DefaultTokenizer{limit});
  const std::vector<Token> expected = advanced(chain, text);
  FUZZ_CHECK(advanced(fused, text) == expected, "tokens differ from the chain's");
  std::vector<Token> processed;
  fused.token_stream(text).process([&](const Token& t) { processed.push_back(t); });
  FUZZ_CHECK(processed == expected, "processed tokens differ from the chain's");
  return 0;
}
