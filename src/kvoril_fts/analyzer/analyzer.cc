/*
 * Parses the text form of an analyzer, writes it back in one normal spelling, and builds the
 * tokenizer chain it describes. Analyzer::parse trims the text and splits it at top-level pipes; a
 * single stage goes to the parser of fixed names, while several stages, or a lone regex, go to the
 * pipeline parser. Parse errors are returned as message strings. Gram sizes and regex patterns are
 * checked during parsing, so build has no error result and throws if the library still refuses
 * them. The name used for registration is derived from the normal spelling.
 */
#include "kvoril_fts/analyzer/analyzer.h"

#include <re2/re2.h>

#include <array>
#include <utility>

#include "base/number_text.h"
#include "base/text.h"
#include "base/thread.h"
#include "kvoril_fts/analyzer/unicode_word_tokenizer.h"
#include "wendrix/tokenizer/alpha_num_only.h"
#include "wendrix/tokenizer/ascii_folding_filter.h"
#include "wendrix/tokenizer/lower_caser.h"
#include "wendrix/tokenizer/ngram_tokenizer.h"
#include "wendrix/tokenizer/raw_tokenizer.h"
#include "wendrix/tokenizer/regex_tokenizer.h"
#include "wendrix/tokenizer/remove_long.h"
#include "wendrix/tokenizer/stemmer.h"
#include "wendrix/tokenizer/stop_word_filter.h"
#include "wendrix/tokenizer/whitespace_tokenizer.h"

namespace kvoril_fts::analyzer {

namespace {

namespace wt = wendrix::tokenizer;
using Message = std::string;

// A name's position is the value of its Language: language_name indexes the table and
// language_from_name casts the position back. The order must therefore follow the library's enum.
// Names are lowercase because callers lower their text before the lookup.
constexpr std::array<std::string_view, wt::kTokenizerLanguageCount> kLanguageNames = {
    "arabic",   "danish",  "dutch",     "english", "finnish",   "french",
    "german",   "greek",   "hungarian", "italian", "norwegian", "portuguese",
    "romanian", "russian", "spanish",   "swedish", "tamil",     "turkish"};

// The same budget the library's regex tokenizer compiles with; used only to word a refusal.
constexpr std::int64_t kRegexProgramMemory = 8 << 20;

std::string_view trim(std::string_view s) { return base::trim_unicode_whitespace(s); }

// Two comma-separated sizes, each trimmed.
std::optional<std::pair<std::uint64_t, std::uint64_t>> gram_sizes(std::string_view args) {
  // Exactly one comma is accepted: "2,3" gives (2, 3), while "2" and "2,3,4" give nothing. The
  // range is left to check_gram_sizes, so that a malformed pair and a bad range get different
  // messages.
  const std::size_t comma = args.find(',');
  if (comma == std::string_view::npos || args.find(',', comma + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const auto min = base::parse_unsigned_decimal(trim(args.substr(0, comma)));
  const auto max = base::parse_unsigned_decimal(trim(args.substr(comma + 1)));
  if (!min || !max) return std::nullopt;
  return std::pair{*min, *max};
}

// Shared by the named and the pipeline forms, so both keep the same limits. A minimum of 0 is
// refused, and equal sizes are allowed.
base::Result<void, Message> check_gram_sizes(std::uint64_t min, std::uint64_t max) {
  if (min >= 1 && min <= max && max <= MAX_NGRAM) return {};
  return std::unexpected(
      "ngram sizes must satisfy 1 <= min <= max <= " + std::to_string(MAX_NGRAM) + ", got (" +
      std::to_string(min) + "," + std::to_string(max) + ")");
}

std::string unknown_analyzer(std::string_view lowered) {
  return "unknown analyzer '" + std::string(lowered) +
         "' (expected standard, folding, whitespace, keyword, ngram(min,max), "
         "edge_ngram(min,max), a language (" +
         language_names() +
         "), or a custom pipeline '<tokenizer> | <filter> | \xE2\x80\xA6' \xE2\x80\x94 see "
         "docs/SEARCH.md)";
}

// Expects text that is already trimmed and lowercased, as the comparisons are exact.
base::Result<Analyzer, Message> parse_named(const std::string& lowered) {
  if (lowered == "standard") return Analyzer(Analyzer::Standard{});
  if (lowered == "folding") return Analyzer(Analyzer::Folding{});
  if (lowered == "whitespace") return Analyzer(Analyzer::Whitespace{});
  if (lowered == "keyword") return Analyzer(Analyzer::Keyword{});
  if (lowered == "unicode") {
    // A lone "unicode" has no kind of its own and becomes a pipeline without filters. Unlike
    // "standard", it therefore neither lowercases nor drops long words.
    return Analyzer(Analyzer::Pipeline{PipeTokenizer{PipeTokenizer::Unicode{}}, {}});
  }
  if (const auto language = language_from_name(lowered)) {
    return Analyzer(Analyzer::Language{*language});
  }
  const bool edge = lowered.starts_with("edge_ngram(");
  // The closing parenthesis is tested before the cut below, which keeps its length from going
  // under zero. For "ngram(2,3)" the size is 10 and `open` is 5, so 3 characters are taken from
  // position 6: "2,3".
  if ((edge || lowered.starts_with("ngram(")) && lowered.ends_with(')')) {
    const std::size_t open = lowered.find('(');
    const std::string_view inner =
        std::string_view(lowered).substr(open + 1, lowered.size() - open - 2);
    const auto sizes = gram_sizes(inner);
    if (!sizes) {
      return std::unexpected("'" + lowered +
                             "' must be of the form ngram(min,max) / edge_ngram(min,max)");
    }
    KV_TRY(check_gram_sizes(sizes->first, sizes->second));
    if (edge) return Analyzer(Analyzer::EdgeNgram{sizes->first, sizes->second});
    return Analyzer(Analyzer::Ngram{sizes->first, sizes->second});
  }
  return std::unexpected(unknown_analyzer(lowered));
}

// Reads the first stage of a pipeline. The name arrives lowercased, but the arguments keep their
// case, which matters for a regex pattern.
base::Result<PipeTokenizer, Message> parse_tokenizer(std::string_view stage) {
  const StageParts parts = KV_TRY(stage_parts(stage));
  const std::string& name = parts.name;
  if (name == "unicode") return no_args(name, parts.args, PipeTokenizer{PipeTokenizer::Unicode{}});
  if (name == "whitespace") {
    return no_args(name, parts.args, PipeTokenizer{PipeTokenizer::Whitespace{}});
  }
  if (name == "keyword") return no_args(name, parts.args, PipeTokenizer{PipeTokenizer::Keyword{}});
  if (name == "ngram" || name == "edge_ngram") {
    // A missing argument list is treated like an unreadable one, so "ngram" and "ngram(x)" get the
    // same message.
    const auto sizes = parts.args ? gram_sizes(*parts.args) : std::nullopt;
    if (!sizes) return std::unexpected("'" + name + "' must be of the form " + name + "(min,max)");
    KV_TRY(check_gram_sizes(sizes->first, sizes->second));
    return PipeTokenizer{PipeTokenizer::Ngram{name == "edge_ngram", sizes->first, sizes->second}};
  }
  if (name == "regex") {
    if (!parts.args) return std::unexpected(Message("regex(<pattern>) needs a pattern"));
    const std::string_view pattern = *parts.args;
    // Compiled here only to find out whether the pattern is accepted. The result is dropped, the
    // pattern text is stored, and pipe_tokenizer compiles it again for each build.
    auto compiled = wt::RegexTokenizer::new_(pattern);
    if (!compiled) {
      // The library names only the pattern; RE2's own text says what is wrong with it.
      RE2::Options options;
      // RE2 logs a failed compile by default; the reason is returned to the caller instead.
      options.set_log_errors(false);
      // With a different budget the probe could accept a pattern that the library refused for its
      // size, and the reason would be lost.
      options.set_max_mem(kRegexProgramMemory);
      const RE2 probe(re2::StringPiece(pattern.data(), pattern.size()), options);
      // If RE2 alone accepts the pattern, it has no error text, so the library's own message is
      // used.
      const std::string why = probe.ok() ? compiled.error().to_string() : probe.error();
      return std::unexpected("bad regex tokenizer pattern '" + std::string(pattern) + "': " + why);
    }
    return PipeTokenizer{PipeTokenizer::Regex{std::string(pattern)}};
  }
  return std::unexpected("unknown pipeline tokenizer '" + name +
                         "' (expected unicode, whitespace, keyword, ngram(min,max), "
                         "edge_ngram(min,max), or regex(pattern))");
}

// Reads one stage after the tokenizer. An empty stage comes from a doubled or trailing pipe, as in
// "unicode |", and is refused rather than skipped.
base::Result<PipeFilter, Message> parse_filter(std::string_view stage) {
  if (stage.empty()) return std::unexpected(Message("empty stage in analyzer pipeline"));
  const StageParts parts = KV_TRY(stage_parts(stage));
  const std::string& name = parts.name;
  if (name == "lowercase") return no_args(name, parts.args, PipeFilter{PipeFilter::Lowercase{}});
  // Both spellings give the same filter, and to_string writes "ascii_folding" for either, so they
  // share one registered name.
  if (name == "ascii_folding" || name == "folding") {
    return no_args(name, parts.args, PipeFilter{PipeFilter::AsciiFolding{}});
  }
  if (name == "alphanum_only") {
    return no_args(name, parts.args, PipeFilter{PipeFilter::AlphaNumOnly{}});
  }
  if (name == "remove_long") {
    // A missing, unreadable or zero length ends in the same message; the arguments are only read
    // when they are present.
    const auto length = parts.args ? base::parse_unsigned_decimal(trim(*parts.args)) : std::nullopt;
    if (!length || *length < 1) {
      return std::unexpected(Message("remove_long(<max chars>) needs a length >= 1"));
    }
    return PipeFilter{PipeFilter::RemoveLong{*length}};
  }
  if (name == "stop") return PipeFilter{PipeFilter::Stop{KV_TRY(language_arg(name, parts.args))}};
  if (name == "stem") return PipeFilter{PipeFilter::Stem{KV_TRY(language_arg(name, parts.args))}};
  if (name == "stopwords") {
    std::vector<std::string> words;
    if (parts.args) {
      std::string_view rest = *parts.args;
      // Walks the comma-separated list. On the last word `comma` is npos, so substr takes the rest
      // and the loop ends. Blank pieces are skipped: "a,,b" gives a and b. The words keep the case
      // they were written in, since only the stage name is lowercased.
      while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view word = trim(rest.substr(0, comma));
        if (!word.empty()) words.emplace_back(word);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    // "stopwords", "stopwords()" and "stopwords( , )" all arrive here without a word.
    if (words.empty()) {
      return std::unexpected(Message("stopwords(w1, w2, \xE2\x80\xA6) needs at least one word"));
    }
    return PipeFilter{PipeFilter::Stopwords{std::move(words)}};
  }
  return std::unexpected("unknown pipeline filter '" + name +
                         "' (expected lowercase, ascii_folding, alphanum_only, remove_long(n), "
                         "stop(<language>), stopwords(w1, w2, \xE2\x80\xA6), or "
                         "stem(<language>))");
}

base::Result<Analyzer, Message> parse_pipeline(std::string_view text) {
  const std::vector<std::string_view> stages = split_stages(text);
  // split_stages returns at least one stage, so it is the test of the first one that catches text
  // such as "| lowercase".
  if (stages.empty() || stages.front().empty()) {
    return std::unexpected(Message("empty analyzer pipeline"));
  }
  Analyzer::Pipeline pipeline{KV_TRY(parse_tokenizer(stages.front())), {}};
  for (std::size_t i = 1; i < stages.size(); ++i) {
    pipeline.filters.push_back(KV_TRY(parse_filter(stages[i])));
  }
  // Counted after every filter has been parsed, so a faulty filter is reported before the excess.
  // The tokenizer does not count towards the limit.
  if (pipeline.filters.size() > MAX_PIPELINE_FILTERS) {
    return std::unexpected("analyzer pipeline has " + std::to_string(pipeline.filters.size()) +
                           " filters (max " + std::to_string(MAX_PIPELINE_FILTERS) + ")");
  }
  return Analyzer(std::move(pipeline));
}

// Writes the sizes without spaces, so differently spaced inputs end up with the same text and the
// same registered name.
std::string gram_text(std::string_view name, std::uint64_t min, std::uint64_t max) {
  return std::string(name) + "(" + std::to_string(min) + "," + std::to_string(max) + ")";
}

// Joins several lambdas into one visitor for std::visit. As each lambda names its alternative,
// adding one to a variant without handling it here stops the code from compiling.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

wt::NgramTokenizer gram_tokenizer(std::uint64_t min, std::uint64_t max, bool prefix_only) {
  auto tokenizer = wt::NgramTokenizer::new_(min, max, prefix_only);
  // The sizes passed check_gram_sizes when the text was parsed, so a refusal here is not a user's
  // mistake and is thrown rather than returned.
  if (!tokenizer) throw base::ThreadStop("sizes validated at parse");
  return std::move(*tokenizer);
}

// std::visit needs one return type from all branches, so each tokenizer is wrapped in a
// TextAnalyzer. That also lets add_filter work on a single chain type whatever the tokenizer is.
wt::TextAnalyzer pipe_tokenizer(const PipeTokenizer& tokenizer) {
  return std::visit(
      Overloaded{
          [](const PipeTokenizer::Unicode&) { return wt::TextAnalyzer(UnicodeWordTokenizer()); },
          [](const PipeTokenizer::Whitespace&) {
            return wt::TextAnalyzer(wt::WhitespaceTokenizer());
          },
          [](const PipeTokenizer::Keyword&) { return wt::TextAnalyzer(wt::RawTokenizer()); },
          [](const PipeTokenizer::Ngram& n) {
            return wt::TextAnalyzer(gram_tokenizer(n.min, n.max, n.edge));
          },
          [](const PipeTokenizer::Regex& r) {
            auto regex = wt::RegexTokenizer::new_(r.pattern);
            if (!regex) throw base::ThreadStop("pattern validated at parse");
            return wt::TextAnalyzer(std::move(*regex));
          },
      },
      tokenizer.value);
}

using Chain = wt::TextAnalyzerBuilder<wt::TextAnalyzer>;

// Takes the chain by value and hands it back with one more stage. filter_boxed returns the same
// Chain type for every filter, which lets build apply a list known only at run time in a loop; the
// fixed chains use filter instead.
Chain add_filter(Chain chain, const PipeFilter& filter, bool fold_final_sigma) {
  return std::visit(
      Overloaded{
          [&](const PipeFilter::Lowercase&) {
            return std::move(chain).filter_boxed(wt::LowerCaser{fold_final_sigma});
          },
          [&](const PipeFilter::AsciiFolding&) {
            return std::move(chain).filter_boxed(wt::AsciiFoldingFilter());
          },
          [&](const PipeFilter::AlphaNumOnly&) {
            return std::move(chain).filter_boxed(wt::AlphaNumOnlyFilter());
          },
          [&](const PipeFilter::RemoveLong& r) {
            return std::move(chain).filter_boxed(wt::RemoveLongFilter::limit(r.length));
          },
          [&](const PipeFilter::Stop& s) {
            auto stop = wt::StopWordFilter::new_(s.language);
            // When the library offers no stop filter for the language, the stage is left out and
            // the chain goes on unchanged, as in language_analyzer.
            if (!stop) return std::move(chain);
            return std::move(chain).filter_boxed(*stop);
          },
          [&](const PipeFilter::Stopwords& s) {
            return std::move(chain).filter_boxed(wt::StopWordFilter::from_words(s.words));
          },
          [&](const PipeFilter::Stem& s) {
            return std::move(chain).filter_boxed(wt::Stemmer{s.language});
          },
      },
      filter.value);
}

// The start of the standard, folding and language chains: Unicode words of under 255 bytes,
// lowercased. One stream does the three stages, which the indexer runs on every text.
auto lowercased_words(bool fold_final_sigma) {
  return wt::TextAnalyzer::builder(
      LowercasedWordTokenizer(kNamedTokenLengthLimit, fold_final_sigma));
}

wt::TextAnalyzer language_analyzer(Language language, bool fold_final_sigma) {
  // Stop words are removed before stemming, so the filter is given lowercased words and not their
  // stems. A language without a stop filter is only stemmed.
  if (auto stop = wt::StopWordFilter::new_(language)) {
    return lowercased_words(fold_final_sigma).filter(*stop).filter(wt::Stemmer{language}).build();
  }
  return lowercased_words(fold_final_sigma).filter(wt::Stemmer{language}).build();
}

}  // namespace

// The value must be one of the library's languages, as the index is not checked.
std::string_view language_name(Language language) {
  return kLanguageNames[static_cast<std::size_t>(language)];
}

// An exact match, so the caller lowers the name first; an unknown name gives an empty result and
// the caller words the error.
std::optional<Language> language_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kLanguageNames.size(); ++i) {
    if (kLanguageNames[i] == name) return static_cast<Language>(i);
  }
  return std::nullopt;
}

const std::string& language_names() {
  // Built on the first call and kept for the rest of the program, so the returned reference stays
  // valid. Initialization of a local static is thread-safe.
  static const std::string names = [] {
    std::string out;
    for (const auto name : kLanguageNames) {
      if (!out.empty()) out += ", ";
      out += name;
    }
    return out;
  }();
  return names;
}

// Splits at pipes outside parentheses, so a pattern may hold alternatives: "regex(a|b) |
// lowercase" gives "regex(a|b)" and "lowercase". The stages are views into `text`, which must
// outlive them.
std::vector<std::string_view> split_stages(std::string_view text) {
  std::vector<std::string_view> stages;
  std::size_t depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') {
      ++depth;
    } else if (text[i] == ')') {
      // The depth is unsigned, so a stray closing parenthesis must not take it below zero; it
      // would wrap to a huge value and no later pipe would split.
      if (depth > 0) --depth;
    } else if (text[i] == '|' && depth == 0) {
      stages.push_back(trim(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  // The last stage has no pipe after it. It is added even when empty, so the result is never an
  // empty list and a trailing pipe remains visible to the parser.
  stages.push_back(trim(text.substr(start)));
  return stages;
}

// Without parentheses the arguments are absent, while "name()" has arguments that are present but
// empty, so callers can tell the two apart. The stage is expected to be trimmed, since a space
// after the closing parenthesis would fail the test below.
base::Result<StageParts, std::string> stage_parts(std::string_view stage) {
  const std::size_t open = stage.find('(');
  if (open == std::string_view::npos) return StageParts{base::ascii_lower(trim(stage)), {}};
  if (!stage.ends_with(')') || open + 1 == stage.size()) {
    return std::unexpected("unbalanced parens in '" + std::string(stage) + "'");
  }
  // Cuts between the first opening and the final closing parenthesis, so inner ones stay:
  // "regex((a|b)+)" gives "(a|b)+". The arguments are neither trimmed nor lowercased, because
  // spaces and case are part of a pattern; callers that want otherwise trim for themselves. They
  // are a view into `stage`.
  return StageParts{base::ascii_lower(trim(stage.substr(0, open))),
                    stage.substr(open + 1, stage.size() - open - 2)};
}

// Shared by the stop and stem filters; `name` serves only to word the errors.
base::Result<wendrix::tokenizer::TokenizerLanguage, std::string> language_arg(
    std::string_view name, std::optional<std::string_view> args) {
  if (!args) return std::unexpected("'" + std::string(name) + "(<language>)' needs a language");
  const std::string lowered = base::ascii_lower(trim(*args));
  if (const auto language = language_from_name(lowered)) return *language;
  return std::unexpected("unknown language '" + lowered + "' for '" + std::string(name) +
                         "' (expected one of: " + language_names() + ")");
}

base::Result<Analyzer, std::string> Analyzer::parse(std::string_view text) {
  const std::string_view trimmed = trim(text);
  const std::string lowered = base::ascii_lower(trimmed);
  // A lone regex goes to the pipeline parser with its case intact. The lowered text would change
  // its meaning, turning \W into \w. The prefix is tested on the lowered text, so "REGEX(" is
  // recognized too.
  if (split_stages(trimmed).size() == 1 && !lowered.starts_with("regex(")) {
    return parse_named(lowered);
  }
  return parse_pipeline(trimmed);
}

// Gives the normal spelling of the stage: a lowercase name, and arguments in the form that
// parse_tokenizer reads.
std::string PipeTokenizer::to_string() const {
  return std::visit(
      Overloaded{
          [](const Unicode&) { return std::string("unicode"); },
          [](const Whitespace&) { return std::string("whitespace"); },
          [](const Keyword&) { return std::string("keyword"); },
          [](const Ngram& n) { return gram_text(n.edge ? "edge_ngram" : "ngram", n.min, n.max); },
          [](const Regex& r) { return "regex(" + r.pattern + ")"; },
      },
      value);
}

std::string PipeFilter::to_string() const {
  return std::visit(
      Overloaded{
          [](const Lowercase&) { return std::string("lowercase"); },
          [](const AsciiFolding&) { return std::string("ascii_folding"); },
          [](const AlphaNumOnly&) { return std::string("alphanum_only"); },
          [](const RemoveLong& r) { return "remove_long(" + std::to_string(r.length) + ")"; },
          [](const Stop& s) { return "stop(" + std::string(language_name(s.language)) + ")"; },
          [](const Stopwords& s) {
            // Words are joined by bare commas, the separator that parse_filter splits on. Parsed
            // words hold no comma and no outer spaces, so the list reads back the same.
            std::string out = "stopwords(";
            for (std::size_t i = 0; i < s.words.size(); ++i) {
              if (i > 0) out += ',';
              out += s.words[i];
            }
            return out + ")";
          },
          [](const Stem& s) { return "stem(" + std::string(language_name(s.language)) + ")"; },
      },
      value);
}

// Different inputs can meet in one text: "whitespace|FOLDING" comes back as "whitespace |
// ascii_folding". registered_name builds on this, so changing a spelling here also changes the
// registered names.
std::string Analyzer::to_string() const {
  return std::visit(Overloaded{
                        [](const Standard&) { return std::string("standard"); },
                        [](const Folding&) { return std::string("folding"); },
                        [](const Language& l) { return std::string(language_name(l.language)); },
                        [](const Whitespace&) { return std::string("whitespace"); },
                        [](const Keyword&) { return std::string("keyword"); },
                        [](const Ngram& n) { return gram_text("ngram", n.min, n.max); },
                        [](const EdgeNgram& n) { return gram_text("edge_ngram", n.min, n.max); },
                        [](const Pipeline& p) {
                          std::string out = p.tokenizer.to_string();
                          for (const auto& filter : p.filters) out += " | " + filter.to_string();
                          return out;
                        },
                    },
                    value_);
}

// Standard with the flag set gives "kvoril.standard.u1.sigma", and keyword without it gives
// "kvoril.keyword". The ".u1" part marks the three kinds whose chains start from lowercased_words.
// The ".sigma" part follows the flag alone, even for kinds such as keyword whose chain does not
// use it.
std::string Analyzer::registered_name(bool fold_final_sigma) const {
  const bool versioned = std::holds_alternative<Standard>(value_) ||
                         std::holds_alternative<Folding>(value_) ||
                         std::holds_alternative<Language>(value_);
  return "kvoril." + to_string() + (versioned ? ".u1" : "") + (fold_final_sigma ? ".sigma" : "");
}

// Creates a new chain on each call. The flag changes how text is lowercased, so it should be the
// same one that was given to registered_name; otherwise the name would describe another chain.
wt::TextAnalyzer Analyzer::build(bool fold_final_sigma) const {
  const bool fold = fold_final_sigma;
  return std::visit(Overloaded{
                        [&](const Standard&) { return lowercased_words(fold).build(); },
                        [&](const Folding&) {
                          return lowercased_words(fold).filter(wt::AsciiFoldingFilter()).build();
                        },
                        [&](const Language& l) { return language_analyzer(l.language, fold); },
                        [](const Whitespace&) {
                          // The named form drops over-long tokens, while the pipeline tokenizer of
                          // the same name does not unless a remove_long stage asks for it. Case is
                          // kept in both.
                          return wt::TextAnalyzer::builder(wt::WhitespaceTokenizer())
                              .filter(wt::RemoveLongFilter::limit(kNamedTokenLengthLimit))
                              .build();
                        },
                        [](const Keyword&) { return wt::TextAnalyzer(wt::RawTokenizer()); },
                        [&](const Ngram& n) {
                          // Grams are cut from the text as written and lowercased afterwards. The
                          // last argument is the only difference from the edge form below, which
                          // keeps to prefixes.
                          return wt::TextAnalyzer::builder(gram_tokenizer(n.min, n.max, false))
                              .filter(wt::LowerCaser{fold})
                              .build();
                        },
                        [&](const EdgeNgram& n) {
                          return wt::TextAnalyzer::builder(gram_tokenizer(n.min, n.max, true))
                              .filter(wt::LowerCaser{fold})
                              .build();
                        },
                        [&](const Pipeline& p) {
                          // Filters are applied in the order they were written, which can change
                          // the outcome, for instance when stemming comes before or after a stop
                          // list. Nothing is added on its own: a pipeline without "lowercase"
                          // keeps the case of its tokens.
                          Chain chain(pipe_tokenizer(p.tokenizer));
                          for (const auto& filter : p.filters)
                            chain = add_filter(std::move(chain), filter, fold);
                          return std::move(chain).build();
                        },
                    },
                    value_);
}

}  // namespace kvoril_fts::analyzer
