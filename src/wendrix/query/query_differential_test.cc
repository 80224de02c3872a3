// Random boolean trees over term, phrase, phrase-prefix, fuzzy, regex, term-set and range leaves,
// run on three segments with deletions and checked against a model that looks at each document
// directly: the match set, the count and a valid top 10 under reference BM25 scores.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>
#include <functional>
#include <random>
#include <set>

#include "wendrix/collector/collector.h"
#include "wendrix/collector/top_collectors.h"
#include "wendrix/core/searcher.h"
#include "wendrix/fieldnorm/code.h"
#include "wendrix/indexer/index_writer.h"
#include "wendrix/query/boolean_query/boolean_query.h"
#include "wendrix/query/fuzzy_query/fuzzy_query.h"
#include "wendrix/query/phrase_prefix_query/phrase_prefix_query.h"
#include "wendrix/query/phrase_query/phrase_query.h"
#include "wendrix/query/range_query/range_query.h"
#include "wendrix/query/regex_query/regex_query.h"
#include "wendrix/query/term_query.h"
#include "wendrix/query/term_set_query/term_set_query.h"
#include "wendrix/reader/index_reader.h"
#include "wendrix/testing/segment_fixture.h"
#include "wendrix/tokenizer/tokenizer_manager.h"
#include "wendrix_fst/levenshtein/osa_distance.h"

namespace wendrix::query {
namespace {

using schema::Field;
using schema::Term;
using schema::document::CompactDoc;
using schema::document::OwnedValue;
using Words = std::vector<std::string>;

// Both the documents and the queries draw from this list. Its words lie an edit or two apart
// (apple, apply, ample), share prefixes (he, her, hero, heron) or hold multi-byte characters, so
// fuzzy, prefix and regex leaves meet near misses. A new word must pass the single-token check at
// the start of the test.
const Words kVocabulary = {"apple", "apply",  "ample", "maple",  "angle", "bagel", "label", "cable",
                           "table", "stable", "abc",   "abd",    "acb",   "bca",   "cab",   "ab",
                           "ba",    "a",      "b",     "c",      "café",  "cafe",  "naïve", "naive",
                           "über",  "uber",   "日本",  "日本語", "本",    "語",    "zebra", "zeal",
                           "zero",  "hero",   "heron", "heroic", "her",   "he",    "x",     "xy"};

// One document as the model sees it. The index of a word in words is its token position in the
// body, which the phrase leaves rely on.
struct ModelDoc {
  std::uint64_t id;
  Words words;
  std::int64_t signed_value;
  std::int64_t when_secs;
  std::string attr;  // the JSON value under "s"
  // Cleared for deleted documents, which stay in the model because they still count in the
  // statistics.
  bool alive = true;
  std::uint32_t segment = 0;  // index into Model::segments
};

struct Model;
// A query and its model: whether a document matches, and its score when scoring.
struct Built {
  // tree() moves this into its parent's clause, after which the closures and the text are what
  // remains of use.
  QueryBox query;
  std::function<bool(const ModelDoc&)> matches;
  // Asked only about documents that match; tree() checks matches before adding a clause's score.
  std::function<double(const ModelDoc&)> score;
  std::string text;
};

// The reference data and BM25 statistics that the expected results are computed from. The leaves'
// closures keep references to it, so it must outlive every Built.
struct Model {
  // The outer index is the searcher's segment ordinal and the inner one the document id, so a
  // DocAddress finds its document directly.
  std::vector<std::vector<ModelDoc>> segments;
  std::uint64_t total_docs = 0;    // deleted included
  std::uint64_t total_tokens = 0;  // of the body, deleted included

  std::uint64_t doc_freq(const std::string& w) const {
    std::uint64_t n = 0;
    for (const auto& s : segments) {
      // The comparison makes each document count once, however often it repeats the word.
      for (const ModelDoc& d : s) n += std::count(d.words.begin(), d.words.end(), w) > 0;
    }
    return n;
  }
  // Within one segment, deleted documents included: the order a phrase intersection takes.
  std::uint64_t segment_doc_freq(std::uint32_t segment, const std::string& w) const {
    std::uint64_t n = 0;
    for (const ModelDoc& d : segments[segment]) {
      n += std::count(d.words.begin(), d.words.end(), w) > 0;
    }
    return n;
  }
  // A word in 9 of 300 documents gives ln(1 + 291.5 / 9.5), about 3.46. The arithmetic stays in
  // float so that the result lies close to the scorer's.
  float idf(const std::string& w) const {
    const std::uint64_t n = doc_freq(w);
    return std::log(1.0f +
                    (static_cast<float>(total_docs - n) + 0.5f) / (static_cast<float>(n) + 0.5f));
  }
  // BM25 with k1 = 1.2 and b = 0.75; 2.2 is k1 + 1. The length passes through the field norm code
  // and back, because the index keeps the encoded norm and not the exact length. When the decoded
  // length equals the average, norm is 1.2, and a single occurrence scores exactly the idf.
  double bm25(float idf_sum, std::uint32_t tf, const ModelDoc& d) const {
    const float average = static_cast<float>(total_tokens) / static_cast<float>(total_docs);
    const auto id = fieldnorm::encode_fieldnorm(static_cast<std::uint32_t>(d.words.size()));
    const float length = static_cast<float>(fieldnorm::decode_fieldnorm(id));
    const float norm = ((length * 0.75f) / average + 0.25f) * 1.2f;
    const float t = static_cast<float>(tf);
    return t / (norm + t) * (idf_sum * 2.2f);
  }
};

// Start positions where the words stand at the given offsets.
std::uint32_t exact_count(const ModelDoc& d,
                          const std::vector<std::pair<std::uint32_t, std::string>>& p) {
  std::uint32_t n = 0;
  for (std::size_t s = 0; s < d.words.size(); ++s) {
    bool all = true;
    for (const auto& [offset, w] : p) {
      // The range test comes before the lookup, so a start too near the end of the document fails
      // instead of reading past it.
      all = all && s + offset < d.words.size() && d.words[s + offset] == w;
    }
    // Every start counts by itself, so overlaps count too: the phrase "a a" occurs twice in "a a
    // a".
    n += all;
  }
  return n;
}

// The result is in ascending order, which slop_match_count needs.
std::vector<std::uint32_t> positions_of(const ModelDoc& d, const std::string& w) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < d.words.size(); ++i) {
    if (d.words[i] == w) out.push_back(i);
  }
  return out;
}

Term body(const std::string& w) { return Term::from_field_text(Field(testing::kBody), w); }

// Draws random queries, each paired with closures that say what it should match and score. All
// draws come from the one rng_, so adding or removing a draw changes every tree after it for the
// same seed.
class Generator {
 public:
  Generator(const Model& model, std::uint64_t seed) : model_(model), rng_(seed) {}

  Built tree(int depth) {
    // Depth 0 forces a leaf and bounds the recursion; above that, one draw in three ends the
    // branch early.
    if (depth == 0 || below(3) == 0) return leaf();
    const int n = 1 + static_cast<int>(below(3));
    std::vector<BooleanQuery::Clause> clauses;
    std::vector<std::pair<Occur, Built>> parts;
    bool positive = false;
    for (int i = 0; i < n; ++i) {
      Occur occur = std::array{Occur::Must, Occur::Should, Occur::MustNot}[below(3)];
      // Ensures at least one clause that is not MustNot. If all earlier clauses are negative and
      // the last draws MustNot too, it becomes Should; a single clause therefore cannot be purely
      // negative.
      if (i == n - 1 && !positive && occur == Occur::MustNot) occur = Occur::Should;
      positive = positive || occur != Occur::MustNot;
      parts.emplace_back(occur, tree(depth - 1));
    }
    bool has_must = false, has_should = false;
    std::string text = "(";
    for (auto& [occur, b] : parts) {
      has_must = has_must || occur == Occur::Must;
      has_should = has_should || occur == Occur::Should;
      text += std::string(occur == Occur::Must      ? "+"
                          : occur == Occur::MustNot ? "-"
                                                    : "") +
              b.text + " ";
      // Takes the query out of the part but leaves its matches, score and text, which the closures
      // below still use.
      clauses.emplace_back(occur, std::move(b.query));
    }
    text += ")";
    // Should clauses are optional beside a Must and merely add to the score. For "+a b" the
    // minimum is 0; for "a b" it is 1, so a document with neither word does not match.
    const std::size_t minimum = has_should && !has_must ? 1 : 0;
    // std::function needs copyable closures, and Built holds a unique_ptr, so the parts sit behind
    // a shared pointer that both closures hold.
    auto shared = std::make_shared<std::vector<std::pair<Occur, Built>>>(std::move(parts));
    Built out;
    out.query = std::make_unique<BooleanQuery>(std::move(clauses), minimum);
    out.text = text;
    out.matches = [shared, minimum](const ModelDoc& d) {
      std::size_t should = 0;
      for (const auto& [occur, b] : *shared) {
        const bool m = b.matches(d);
        if (occur == Occur::Must && !m) return false;
        if (occur == Occur::MustNot && m) return false;
        should += occur == Occur::Should && m;
      }
      return should >= minimum;
    };
    out.score = [shared](const ModelDoc& d) {
      double s = 0;
      for (const auto& [occur, b] : *shared) {
        // A Should clause that fails adds nothing, and a MustNot clause has no part in the score.
        if (occur != Occur::MustNot && b.matches(d)) s += b.score(d);
      }
      return s;
    };
    return out;
  }

 private:
  // Draws from 0 to n - 1; n must not be 0.
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }
  const std::string& word() { return kVocabulary[below(kVocabulary.size())]; }

  // A phrase read from a live document, so that phrases do match.
  Words phrase_from_corpus(std::size_t len) {
    // Twenty tries to find a document with at least len words. If all fail, random words are used,
    // and that phrase may occur nowhere.
    for (int attempt = 0; attempt < 20; ++attempt) {
      const auto& seg = model_.segments[below(model_.segments.size())];
      const ModelDoc& d = seg[below(seg.size())];
      if (d.words.size() < len) continue;
      // The + 1 makes the last possible start reachable: 5 words and len 3 allow the starts 0, 1
      // and 2.
      const std::size_t s = below(d.words.size() - len + 1);
      return Words(d.words.begin() + static_cast<long>(s),
                   d.words.begin() + static_cast<long>(s + len));
    }
    Words w;
    for (std::size_t i = 0; i < len; ++i) w.push_back(word());
    return w;
  }

  Built leaf() {
    switch (below(8)) {
      case 0:
        return term_leaf();
      case 1:
        return phrase_leaf();
      case 2:
        return phrase_prefix_leaf();
      case 3:
        return fuzzy_leaf();
      case 4:
        return regex_leaf();
      case 5:
        return term_set_leaf();
      case 6:
        return range_leaf();
      default:
        // The eighth draw is shared by terms and phrases, so each of them comes up 3 times in 16
        // and the other kinds 2 times in 16.
        return below(2) ? term_leaf() : phrase_leaf();
    }
  }

  // The word is captured by value because the closures outlive this call; the model is captured by
  // reference.
  Built term_leaf() {
    const std::string w = word();
    const Model& m = model_;
    return {std::make_unique<TermQuery>(body(w), schema::IndexRecordOption::kWithFreqs),
            [w](const ModelDoc& d) { return std::count(d.words.begin(), d.words.end(), w) > 0; },
            [w, &m](const ModelDoc& d) {
              const auto tf =
                  static_cast<std::uint32_t>(std::count(d.words.begin(), d.words.end(), w));
              return m.bm25(m.idf(w), tf, d);
            },
            w};
  }

  Built phrase_leaf() {
    const std::size_t len = 2 + below(2);
    const Words ws = phrase_from_corpus(len);
    // Slop from 1 to 3 is given to half of the two-word phrases. Three-word phrases stay exact,
    // since the model below counts sloppy occurrences for two terms only.
    const std::uint32_t slop = len == 2 && below(2) ? static_cast<std::uint32_t>(1 + below(3)) : 0;
    PhraseTerms terms;
    std::vector<std::pair<std::uint32_t, std::string>> pairs;
    float idf_sum = 0.0f;
    for (std::uint32_t i = 0; i < ws.size(); ++i) {
      terms.emplace_back(i, body(ws[i]));
      pairs.emplace_back(i, ws[i]);
      // Summed over the places in the phrase, so a word that appears twice adds its idf twice.
      idf_sum += model_.idf(ws[i]);
    }
    const Model& m = model_;
    // Two sloppy terms: the first's position + 1 and the second's within the slop. Occurrences
    // are counted from the rarer term of the segment, as the scorer walks them.
    auto freq = [pairs, slop, &m](const ModelDoc& d) -> std::uint32_t {
      if (slop == 0) return exact_count(d, pairs);
      std::vector<std::uint32_t> first = positions_of(d, pairs[0].second);
      // The shift the scorer gives to the term at offset 0 when the last offset is 1: words at 4
      // and 5 then both stand at 5.
      for (std::uint32_t& p : first) p += 1;
      std::vector<std::uint32_t> second = positions_of(d, pairs[1].second);
      // The order changes the count. With slop 2, candidates {1, 2} against next {3, 4} count 1,
      // but {3, 4} against {1, 2} count 2. A tie keeps phrase order, like the scorer's stable
      // sort, and the frequencies are those of the document's own segment because each segment
      // sorts its terms by itself.
      if (m.segment_doc_freq(d.segment, pairs[1].second) <
          m.segment_doc_freq(d.segment, pairs[0].second)) {
        std::swap(first, second);
      }
      // The scorer counts two-term sloppy phrases with this same function, so a change to it moves
      // both sides of the comparison.
      return slop_match_count(first, second, slop);
    };
    std::string text = "\"";
    for (const std::string& w : ws) text += w + " ";
    text += "\"~" + std::to_string(slop);
    return {std::make_unique<PhraseQuery>(*PhraseQuery::new_with_offset_and_slop(terms, slop)),
            [freq](const ModelDoc& d) { return freq(d) > 0; },
            [freq, idf_sum, &m](const ModelDoc& d) { return m.bm25(idf_sum, freq(d), d); }, text};
  }

  // Takes a phrase from the corpus and cuts its last word to a prefix; the words before it stay
  // fixed.
  Built phrase_prefix_leaf() {
    const std::size_t len = 2 + below(2);
    Words ws = phrase_from_corpus(len);
    const std::string full = ws.back();
    // A prefix of whole characters of the last word.
    const auto chars = wendrix_fst::levenshtein::decode_utf8(full);
    // Keeps from one character up to the whole word.
    const std::size_t keep = 1 + below(chars.size());
    std::size_t bytes = 0;
    for (std::size_t i = 0, k = 0; k < keep; ++k) {
      const auto b = static_cast<std::uint8_t>(full[i]);
      // The lead byte of a UTF-8 character tells its length. Keeping two characters of 日本語 takes 3
      // + 3 = 6 bytes, and all four of café take 5.
      const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      i += n, bytes = i;
    }
    const std::string prefix = full.substr(0, bytes);
    ws.back() = prefix;
    std::vector<Term> terms;
    for (const std::string& w : ws) terms.push_back(body(w));
    std::vector<std::pair<std::uint32_t, std::string>> fixed;
    float idf_sum = 0.0f;
    for (std::uint32_t i = 0; i + 1 < ws.size(); ++i) {
      fixed.emplace_back(i, ws[i]);
      // The prefix has no part in the idf sum, which covers the fixed words alone.
      idf_sum += model_.idf(ws[i]);
    }
    const Model& m = model_;
    auto matches = [fixed, prefix](const ModelDoc& d) {
      // The bound leaves room for the word after the fixed ones, which also keeps every d.words[s
      // + o] below in range.
      for (std::size_t s = 0; s + fixed.size() < d.words.size(); ++s) {
        bool all = d.words[s + fixed.size()].starts_with(prefix);
        for (const auto& [o, w] : fixed) all = all && d.words[s + o] == w;
        if (all) return true;
      }
      return false;
    };
    std::string text = "\"";
    for (const std::string& w : ws) text += w + " ";
    text += "*\"";
    return {std::make_unique<PhrasePrefixQuery>(*PhrasePrefixQuery::new_(terms)), matches,
            [fixed, idf_sum, &m](const ModelDoc& d) {
              // A single fixed word gives a constant score. With two, the frequency is that of the
              // fixed phrase, including occurrences with no word of the prefix after them.
              if (fixed.size() == 1) return 1.0;
              return m.bm25(idf_sum, exact_count(d, fixed), d);
            },
            text};
  }

  // Builds a fuzzy query of distance 0 to 2 on the body or, one time in five, on the JSON
  // attribute. The expected matches come from a brute-force distance instead of an automaton.
  Built fuzzy_leaf() {
    const auto distance = static_cast<std::uint8_t>(below(3));
    const bool transposition = below(2), prefix = below(4) == 0;
    const bool json = below(5) == 0;
    std::string text = word();
    // An edit or two away from a vocabulary word.
    const auto ascii = [&](std::size_t i) {
      return (static_cast<unsigned char>(text[i]) & 0x80) == 0;
    };
    // Swaps bytes, so both must be ASCII; otherwise a multi-byte character would be torn apart.
    // "ab" can become "ba" here, and "bae" after the next line.
    if (below(2) && text.size() > 1 && ascii(0) && ascii(1)) std::swap(text[0], text[1]);
    if (below(3) == 0) text += "e";
    auto within = [text, distance, transposition, prefix](const std::string& key) {
      return wendrix_fst::levenshtein::brute_distance(text, key, transposition, prefix) <= distance;
    };
    Term t = body(text);
    // A body document matches when any of its words is near enough; a JSON document has just the
    // one value to compare.
    std::function<bool(const ModelDoc&)> matches;
    if (json) {
      t = Term::from_field_json_path(Field(testing::kAttrs), "s", false);
      const std::string value = "s" + text;
      // The value's bytes, led by "s", go behind the path already in the term.
      t.append_bytes({reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
      // The query text and the keys both carry the path: "s", 0x00, "s", then the value.
      matches = [text, distance, transposition, prefix](const ModelDoc& d) {
        const std::string head = std::string("s") + '\0' + "s";
        return wendrix_fst::levenshtein::brute_distance(head + text, head + d.attr, transposition,
                                                        prefix) <= distance;
      };
    } else {
      matches = [within](const ModelDoc& d) {
        return std::any_of(d.words.begin(), d.words.end(), within);
      };
    }
    FuzzyTermQuery q = prefix ? FuzzyTermQuery::new_prefix(t, distance, transposition)
                              : FuzzyTermQuery(t, distance, transposition);
    return {std::make_unique<FuzzyTermQuery>(std::move(q)), matches,
            [](const ModelDoc&) { return 1.0; },
            std::string(json ? "attrs.s:" : "") + text + "~" + std::to_string(distance) +
                (transposition ? "t" : "") + (prefix ? "p" : "")};
  }

  // Literals, classes, '.', alternation and single repetitions, read alike by both engines.
  std::string pattern(int depth) {
    std::string out;
    const int atoms = 1 + static_cast<int>(below(3));
    for (int i = 0; i < atoms; ++i) {
      std::string atom;
      // At depth 0 the two recursive kinds are out of reach, which ends the recursion.
      switch (depth > 0 ? below(5) : below(3)) {
        case 0: {
          const std::string& w = word();
          // The cut is made in bytes and may fall inside a character: four bytes of café end in
          // the first half of é. A last byte of 0x80 or more therefore brings the whole word back.
          atom = w.substr(0, 1 + below(w.size()));
          if (static_cast<unsigned char>(atom.back()) >= 0x80) atom = w;  // whole characters
          // The group makes a repetition apply to the whole literal: (ab)* and not ab*.
          atom = "(" + atom + ")";
          break;
        }
        case 1:
          atom = std::array<const char*, 4>{"[a-e]", "[^x]", "[bc]", "[h-z]"}[below(4)];
          break;
        case 2:
          atom = ".";
          break;
        case 3:
          atom = "(" + pattern(depth - 1) + "|" + pattern(depth - 1) + ")";
          break;
        default:
          atom = "(" + pattern(depth - 1) + ")";
      }
      // Four draws in six add a repetition; the other two leave the atom as it is.
      switch (below(6)) {
        case 0:
          atom += "*";
          break;
        case 1:
          atom += "+";
          break;
        case 2:
          atom += "?";
          break;
        case 3:
          atom += "{1,2}";
          break;
        default:
          break;
      }
      out += atom;
    }
    return out;
  }

  Built regex_leaf() {
    const std::string p = pattern(below(3) == 0 ? 2 : 1);
    // RE2 cannot be copied but the closure must be, so the closure shares ownership of the
    // compiled pattern.
    auto re = std::make_shared<RE2>(p);
    EXPECT_TRUE(re->ok()) << p;
    auto query = RegexQuery::from_pattern(p, Field(testing::kBody));
    if (!query) {
      // The library's DFA has a state budget that a deep random pattern may exceed.
      if (query.error().text().find("exceeds size limit") == std::string::npos) {
        ADD_FAILURE() << p << ": " << query.error().to_string();
      }
      return term_leaf();
    }
    // Counted after the fallback, so it tells how many regex leaves really reached the index.
    ++regexes_run;
    return {std::make_unique<RegexQuery>(std::move(*query)),
            [re](const ModelDoc& d) {
              return std::any_of(d.words.begin(), d.words.end(),
                                 [&](const std::string& w) { return RE2::FullMatch(w, *re); });
            },
            [](const ModelDoc&) { return 1.0; }, "/" + p + "/"};
  }

  Built term_set_leaf() {
    std::set<std::string> ws;
    const std::size_t n = 1 + below(4);
    std::vector<Term> terms;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& w = word();
      ws.insert(w);
      // The query may receive the same term several times, while the model's set holds it once;
      // repeats must not change the result.
      terms.push_back(body(w));
    }
    std::string text = "IN[";
    for (const std::string& w : ws) text += w + " ";
    return {std::make_unique<TermSetQuery>(terms),
            [ws](const ModelDoc& d) {
              return std::any_of(d.words.begin(), d.words.end(),
                                 [&](const std::string& w) { return ws.count(w) > 0; });
            },
            [](const ModelDoc&) { return 1.0; }, text + "]"};
  }

  Built range_leaf() {
    const bool on_date = below(2);
    // Values lie in -30..30 and every segment holds both ends: no range covers a whole segment,
    // whose all-documents scorer the boolean weight treats apart.
    const std::int64_t lo = static_cast<std::int64_t>(below(46)) - 25;
    const std::int64_t hi = std::min<std::int64_t>(lo + static_cast<std::int64_t>(below(40)), 24);
    const bool lo_in = below(2), hi_in = below(2);
    // Both sides are never open at once, since that range would hold every document.
    const bool lo_open = below(6) == 0, hi_open = !lo_open && below(6) == 0;
    auto term_of = [on_date](std::int64_t v) {
      return on_date ? Term::from_field_date(Field(testing::kWhen),
                                             wendrix_common::DateTime::from_timestamp_secs(v))
                     : Term::from_field_i64(Field(testing::kSigned), v);
    };
    using B = schema::Bound<Term>;
    const B lower = lo_open ? B::unbounded()
                    : lo_in ? B::included(term_of(lo))
                            : B::excluded(term_of(lo));
    const B upper = hi_open ? B::unbounded()
                    : hi_in ? B::included(term_of(hi))
                            : B::excluded(term_of(hi));
    auto matches = [=](const ModelDoc& d) {
      const std::int64_t v = on_date ? d.when_secs : d.signed_value;
      const bool above = lo_open || (lo_in ? v >= lo : v > lo);
      // An open side passes whatever the value; otherwise the test is strict unless the end is
      // included.
      const bool below_hi = hi_open || (hi_in ? v <= hi : v < hi);
      return above && below_hi;
    };
    return {std::make_unique<RangeQuery>(schema::BoundsRange<Term>{lower, upper}), matches,
            [](const ModelDoc&) { return 1.0; },
            std::string(on_date ? "when" : "signed") + ":" + (lo_in ? "[" : "{") +
                (lo_open ? "*" : std::to_string(lo)) + " " + (hi_open ? "*" : std::to_string(hi)) +
                (hi_in ? "]" : "}")};
  }

  const Model& model_;
  std::mt19937_64 rng_;

 public:
  int regexes_run = 0;
};

// Builds the index and its model side by side from one seed: three commits of 100 documents, then
// deletions, then a reader. The model's segments are filled last, because their order is known
// only from the searcher.
struct Corpus {
  std::shared_ptr<directory::RamDirectory> ram = std::make_shared<directory::RamDirectory>();
  index::Index index = testing::create_index(ram, testing::every_type_schema());
  // Optional because it can be opened only once the documents and deletions are committed.
  std::optional<reader::IndexReader> reader;
  Model model;

  explicit Corpus(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uint64_t next_id = 0;
    std::vector<std::vector<ModelDoc>> segments;
    for (int s = 0; s < 3; ++s) {
      std::vector<ModelDoc> docs;
      std::vector<CompactDoc> out;
      for (int i = 0; i < 100; ++i) {
        ModelDoc m;
        m.id = next_id++;
        const std::size_t n = 1 + rng() % 10;
        for (std::size_t k = 0; k < n; ++k)
          m.words.push_back(kVocabulary[rng() % kVocabulary.size()]);
        // The first two documents pin both ends of the value range in each segment, in opposite
        // order for the two fields; range_leaf depends on it.
        m.signed_value = i == 0 ? -30 : i == 1 ? 30 : static_cast<std::int64_t>(rng() % 61) - 30;
        m.when_secs = i == 0 ? 30 : i == 1 ? -30 : static_cast<std::int64_t>(rng() % 61) - 30;
        m.attr = kVocabulary[rng() % kVocabulary.size()];
        CompactDoc doc;
        std::string text;
        for (const std::string& w : m.words) text += (text.empty() ? "" : " ") + w;
        (void)doc.add_field(testing::kNum, OwnedValue::u64(m.id));
        (void)doc.add_field(testing::kBody, OwnedValue::str(text));
        (void)doc.add_field(testing::kSigned, OwnedValue::i64(m.signed_value));
        (void)doc.add_field(
            testing::kWhen,
            OwnedValue::date(wendrix_common::DateTime::from_timestamp_secs(m.when_secs)));
        (void)doc.add_field(testing::kAttrs, testing::json_value("{\"s\": \"" + m.attr + "\"}"));
        // Taken before the document is moved away, and for all documents, because deletions come
        // later and do not lower the total.
        model.total_tokens += m.words.size();
        out.push_back(std::move(doc));
        docs.push_back(std::move(m));
      }
      EXPECT_TRUE(testing::write_and_commit(index, out).has_value());
      segments.push_back(std::move(docs));
    }
    model.total_docs = next_id;
    auto writer = indexer::IndexWriter::create(index, 16'777'216, 1);
    EXPECT_TRUE(writer.has_value());
    for (auto& docs : segments) {
      for (ModelDoc& m : docs) {
        // About one document in six is deleted by its unique id, in the index and in the model
        // together.
        if (rng() % 6 == 0) {
          m.alive = false;
          (*writer)->delete_term(Term::from_field_u64(Field(testing::kNum), m.id));
        }
      }
    }
    EXPECT_TRUE((*writer)->commit().has_value());
    // Opened after the commit, since with manual reloading it would not pick up the deletions by
    // itself.
    reader.emplace(*index.reader_builder().reload_policy(reader::ReloadPolicy::kManual).try_into());
    // Follow the snapshot's segment order by the stored ids.
    const core::Searcher view = reader->searcher();
    for (std::uint32_t ord = 0; ord < view.segment_readers().size(); ++ord) {
      // Document 0 identifies its segment, as ids grow in the order of writing and every batch
      // starts with a different one.
      auto first = view.doc(DocAddress{ord, 0});
      EXPECT_TRUE(first.has_value());
      const std::uint64_t id =
          std::get<std::uint64_t>(first->first_value(testing::kNum)->to_owned().storage());
      for (auto& docs : segments) {
        if (docs.empty() || docs.front().id != id) continue;
        // Set before the copy into the model, since segment_doc_freq looks a document's segment up
        // by this ordinal.
        for (ModelDoc& m : docs) m.segment = ord;
        model.segments.push_back(docs);
      }
    }
    // Fails if a commit gave more or fewer segments than one, or if a first id was not recognised;
    // the addresses would then not line up.
    EXPECT_EQ(model.segments.size(), 3u);
  }
};

TEST(QueryDifferentialTest, RandomTreesAgreeWithTheModel) {
  // Every vocabulary word must be one token of the analyzer, as the model assumes.
  auto analyzer = tokenizer::TokenizerManager::default_().get("default");
  ASSERT_TRUE(analyzer.has_value());
  for (const std::string& w : kVocabulary) {
    auto stream = analyzer->token_stream(w);
    ASSERT_TRUE(stream.advance()) << w;
    ASSERT_EQ(stream.token().text, w);
    ASSERT_FALSE(stream.advance()) << w;
  }
  // Both seeds are fixed, so a failing round comes back on the next run.
  Corpus corpus(2117);
  const core::Searcher searcher = corpus.reader->searcher();
  const Model& model = corpus.model;
  Generator gen(model, 82);
  int with_matches = 0;
  for (int round = 0; round < 250; ++round) {
    Built b = gen.tree(3);
    // Names the round and the query text in every failure below.
    SCOPED_TRACE("round " + std::to_string(round) + ": " + b.text);
    std::set<DocAddress> want;
    for (std::uint32_t s = 0; s < model.segments.size(); ++s) {
      for (std::uint32_t d = 0; d < model.segments[s].size(); ++d) {
        const ModelDoc& m = model.segments[s][d];
        // Deleted documents drop out of the expected matches here, although they still shape the
        // scores.
        if (m.alive && b.matches(m)) want.insert({s, d});
      }
    }
    with_matches += !want.empty();
    auto found = searcher.search(*b.query, collector::DocSetCollector());
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    ASSERT_EQ(std::set<DocAddress>(found->begin(), found->end()), want);
    // Compared separately, since counting takes another path than collecting the documents.
    ASSERT_EQ(*b.query->count(searcher), want.size());

    auto top = searcher.search(
        *b.query, collector::TopBySortKeyCollector<collector::SortBySimilarityScore>(0, 10));
    ASSERT_TRUE(top.has_value()) << top.error().to_string();
    ASSERT_EQ(top->size(), std::min<std::size_t>(10, want.size()));
    auto model_score = [&](DocAddress a) {
      return b.score(model.segments[a.segment_ord][a.doc_id]);
    };
    std::set<DocAddress> in_top;
    // The list is not compared with one expected order, because documents with equal scores may
    // stand in any order or replace one another. Each entry must match and carry its own score.
    for (const auto& [score, address] : *top) {
      ASSERT_TRUE(want.count(address)) << address.segment_ord << "/" << address.doc_id;
      // The tolerance grows with the score, 0.002 at a score of 20, and is 1e-4 for scores up to
      // 1; float sums taken in another order differ slightly.
      ASSERT_NEAR(score, model_score(address),
                  1e-4 * std::max(1.0, std::abs(model_score(address))));
      in_top.insert(address);
    }
    // No document left out scores above the last one kept.
    if (!top->empty()) {
      // The last entry is taken as the lowest kept score. With ten matches or fewer, all are in
      // the list and the loop compares nothing.
      const double last = top->back().first;
      for (const DocAddress& a : want) {
        if (!in_top.count(a)) ASSERT_LE(model_score(a), last + 1e-4 * std::max(1.0, last));
      }
    }
  }
  // Guards against a run that proves little: more than 100 of the 250 trees must match something,
  // and more than 30 regex leaves must have been built.
  EXPECT_GT(with_matches, 100);
  EXPECT_GT(gen.regexes_run, 30);
}

}  // namespace
}  // namespace wendrix::query
