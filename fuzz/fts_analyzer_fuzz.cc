// Analyzer texts from search index declarations: any bytes either refuse with a message or
// parse into an analyzer whose display form parses back to the same value, prints the same, and
// builds into an analyzer that tokenizes a text. The same bytes, as a text, give the standard
// analyzer's one-stream tokens and those of its stages chained one by one alike.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "kvoril_fts/analyzer/analyzer.h"
#include "kvoril_fts/analyzer/unicode_word_tokenizer.h"
#include "wendrix/tokenizer/lower_caser.h"
#include "wendrix/tokenizer/remove_long.h"
#include "wendrix/tokenizer/text_analyzer.h"

namespace {

namespace wt = wendrix::tokenizer;

std::string describe(const wendrix_tokenizer_api::Token* t) {
  if (t == nullptr) return "end";
  return "'" + t->text + "' " + std::to_string(t->offset_from) + "-" +
         std::to_string(t->offset_to) + " @" + std::to_string(t->position) + " len " +
         std::to_string(t->position_length);
}

// Both sides keep their tokenizers across inputs, as an index does.
void compare_standard(std::string_view text) {
  using namespace kvoril_fts::analyzer;
  static wt::TextAnalyzer fused = Analyzer().build();
  static wt::TextAnalyzer chained = wt::TextAnalyzer::builder(UnicodeWordTokenizer())
                                        .filter(wt::RemoveLongFilter::limit(kNamedTokenLengthLimit))
                                        .filter(wt::LowerCaser())
                                        .build();
  auto ours = fused.token_stream(text);
  auto theirs = chained.token_stream(text);
  while (true) {
    const wendrix_tokenizer_api::Token* a = ours.next();
    const wendrix_tokenizer_api::Token* b = theirs.next();
    FUZZ_CHECK((a == nullptr) == (b == nullptr) && (a == nullptr || *a == *b),
               "standard analyzer " + describe(a) + ", chained stages " + describe(b));
    if (a == nullptr) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kvoril_fts::analyzer::Analyzer;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  compare_standard(text);
  auto parsed = Analyzer::parse(text);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().empty(), "a refusal without a message");
    return 0;
  }
  const std::string display = parsed->to_string();
  auto again = Analyzer::parse(display);
  FUZZ_CHECK(again.has_value(), "display form refused: " + display + ": " + again.error());
  FUZZ_CHECK(*again == *parsed, "display form parses to another value: " + display);
  FUZZ_CHECK(again->to_string() == display, "display form not canonical: " + display);
  auto analyzer = parsed->build();
  auto stream = analyzer.token_stream(text.substr(0, 256));
  std::uint64_t last_end = 0;
  while (stream.advance()) last_end = stream.token().offset_to;
  FUZZ_CHECK(last_end <= 256, "a token past the end of the text");
  return 0;
}
