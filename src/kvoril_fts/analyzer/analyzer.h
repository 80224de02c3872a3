#pragma once
// Analyzers: how the text of a column is cut into index terms. An analyzer is written as a short
// text, either a named analyzer (standard, english, ngram(2,3), ...) or a pipeline of one
// tokenizer and up to 16 filters separated by vertical bars (unicode | lowercase | stem(english)).
// parse() does all the checking, so every Analyzer value builds. The display form (to_string)
// is canonical: parsing it gives the same value back. An analyzer is registered with the search
// library under "kvoril." and its display form, with ".u1" appended for the standard, folding
// and language analyzers and ".sigma" when it folds the final sigma.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "wendrix/tokenizer/text_analyzer.h"
#include "wendrix/tokenizer/tokenizer_language.h"

namespace kvoril_fts::analyzer {

using Language = wendrix::tokenizer::TokenizerLanguage;

inline constexpr std::uint64_t MAX_NGRAM = 32;
inline constexpr std::size_t MAX_PIPELINE_FILTERS = 16;
// The named analyzers standard, folding, whitespace and the languages drop tokens this long.
inline constexpr std::uint64_t kNamedTokenLengthLimit = 255;

// The small-letter name of a language ("english"), the only form read and printed.
std::string_view language_name(Language language);
std::optional<Language> language_from_name(std::string_view name);
// The eighteen names in enumeration order, joined by ", ".
const std::string& language_names();

struct PipeTokenizer {
  struct Unicode {
    friend bool operator==(const Unicode&, const Unicode&) = default;
  };
  struct Whitespace {
    friend bool operator==(const Whitespace&, const Whitespace&) = default;
  };
  struct Keyword {
    friend bool operator==(const Keyword&, const Keyword&) = default;
  };
  struct Ngram {
    bool edge = false;
    std::uint64_t min = 1;
    std::uint64_t max = 1;
    friend bool operator==(const Ngram&, const Ngram&) = default;
  };
  struct Regex {
    std::string pattern;  // as written
    friend bool operator==(const Regex&, const Regex&) = default;
  };
  std::variant<Unicode, Whitespace, Keyword, Ngram, Regex> value;

  std::string to_string() const;
  friend bool operator==(const PipeTokenizer&, const PipeTokenizer&) = default;
};

struct PipeFilter {
  struct Lowercase {
    friend bool operator==(const Lowercase&, const Lowercase&) = default;
  };
  struct AsciiFolding {
    friend bool operator==(const AsciiFolding&, const AsciiFolding&) = default;
  };
  struct AlphaNumOnly {
    friend bool operator==(const AlphaNumOnly&, const AlphaNumOnly&) = default;
  };
  struct RemoveLong {
    std::uint64_t length = 1;  // drops tokens of this many bytes or more
    friend bool operator==(const RemoveLong&, const RemoveLong&) = default;
  };
  struct Stop {
    Language language = Language::kEnglish;
    friend bool operator==(const Stop&, const Stop&) = default;
  };
  struct Stopwords {
    std::vector<std::string> words;  // non-empty, letter case kept
    friend bool operator==(const Stopwords&, const Stopwords&) = default;
  };
  struct Stem {
    Language language = Language::kEnglish;
    friend bool operator==(const Stem&, const Stem&) = default;
  };
  std::variant<Lowercase, AsciiFolding, AlphaNumOnly, RemoveLong, Stop, Stopwords, Stem> value;

  std::string to_string() const;
  friend bool operator==(const PipeFilter&, const PipeFilter&) = default;
};

class Analyzer {
 public:
  struct Standard {
    friend bool operator==(const Standard&, const Standard&) = default;
  };
  struct Folding {
    friend bool operator==(const Folding&, const Folding&) = default;
  };
  struct Language {
    wendrix::tokenizer::TokenizerLanguage language;
    friend bool operator==(const Language&, const Language&) = default;
  };
  struct Whitespace {
    friend bool operator==(const Whitespace&, const Whitespace&) = default;
  };
  struct Keyword {
    friend bool operator==(const Keyword&, const Keyword&) = default;
  };
  struct Ngram {
    std::uint64_t min = 1;
    std::uint64_t max = 1;
    friend bool operator==(const Ngram&, const Ngram&) = default;
  };
  struct EdgeNgram {
    std::uint64_t min = 1;
    std::uint64_t max = 1;
    friend bool operator==(const EdgeNgram&, const EdgeNgram&) = default;
  };
  struct Pipeline {
    PipeTokenizer tokenizer;
    std::vector<PipeFilter> filters;  // at most MAX_PIPELINE_FILTERS
    friend bool operator==(const Pipeline&, const Pipeline&) = default;
  };
  using Value =
      std::variant<Standard, Folding, Language, Whitespace, Keyword, Ngram, EdgeNgram, Pipeline>;

  Analyzer() = default;                                // Standard
  Analyzer(Value value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  template <class V>
  requires(!std::same_as<std::remove_cvref_t<V>, Analyzer> &&
           !std::same_as<std::remove_cvref_t<V>, Value> && std::constructible_from<Value, V>)
      Analyzer(V&& variant)  // NOLINT: implicit by design
      : value_(std::forward<V>(variant)) {}

  // The analyzer of a text, or the message that refuses it.
  static base::Result<Analyzer, std::string> parse(std::string_view text);

  const Value& value() const { return value_; }
  // The canonical display form.
  std::string to_string() const;
  // "kvoril." and the display form, plus ".u1" for standard, folding and language analyzers,
  // then ".sigma" when built to fold the final sigma: an index's files name the analysis they
  // were written with, so files of the other one read as a schema mismatch.
  std::string registered_name(bool fold_final_sigma = false) const;
  // A new, independent search-library analyzer. With fold_final_sigma, every lower-casing
  // stage also writes a final sigma as the ordinary one; the stages that keep the letter case
  // are unchanged.
  wendrix::tokenizer::TextAnalyzer build(bool fold_final_sigma = false) const;

  friend bool operator==(const Analyzer&, const Analyzer&) = default;

 private:
  Value value_;
};

// ---- the parser's steps ----

// The stages of a text: split at the vertical bars outside parentheses, each stage trimmed and
// kept even when empty.
std::vector<std::string_view> split_stages(std::string_view text);

struct StageParts {
  std::string name;                      // trimmed, ASCII-lowercased
  std::optional<std::string_view> args;  // between the parentheses, unchanged; may be empty
};
base::Result<StageParts, std::string> stage_parts(std::string_view stage);
base::Result<wendrix::tokenizer::TokenizerLanguage, std::string> language_arg(
    std::string_view name, std::optional<std::string_view> args);

template <class T>
base::Result<T, std::string> no_args(std::string_view name, std::optional<std::string_view> args,
                                     T value) {
  if (args) return std::unexpected("'" + std::string(name) + "' takes no arguments");
  return value;
}

}  // namespace kvoril_fts::analyzer
