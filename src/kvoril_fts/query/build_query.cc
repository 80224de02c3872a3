/*
 * Turns a SearchQuery tree into an engine query for one index. The outermost build_query on a
 * thread opens a tally of distinct terms and hands over to build_query_tree, which picks a
 * construction by query kind; nested queries come back through build_query and add to the same
 * tally. Text is analyzed separately for each field, since fields may have different analyzers,
 * and the parts are joined by boolean or best-of queries. If a CollectCheckScope is alive on the
 * building thread, the finished query is wrapped so that building its weight and walking its
 * matches run the caller's check, and a stop comes back as an error.
 */
#include "kvoril_fts/query/build_query.h"

#include <cmath>
#include <exception>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "base/thread.h"
#include "kvoril_fts/index/search_index.h"
#include "wendrix/query/all_query.h"
#include "wendrix/query/boolean_query/boolean_query.h"
#include "wendrix/query/boost_query.h"
#include "wendrix/query/debug_text.h"
#include "wendrix/query/disjunction_max_query.h"
#include "wendrix/query/empty_query.h"
#include "wendrix/query/fuzzy_query/fuzzy_query.h"
#include "wendrix/query/more_like_this/more_like_this.h"
#include "wendrix/query/phrase_query/phrase_query.h"
#include "wendrix/query/query_parser/query_parser.h"
#include "wendrix/query/term_query.h"
#include "wendrix/query/work_check.h"

namespace kvoril_fts::query {

namespace {

namespace wq = wendrix::query;
using wendrix::schema::IndexRecordOption;
using wendrix::schema::Term;
using wq::Occur;

// The position is kept so that a phrase preserves the distances the analyzer reported. The text is
// kept beside the term because a term belongs to one field, while synonyms and term-centric
// matching compare plain words.
struct Token {
  std::uint64_t position;
  Term term;
  std::string text;
};

// The analyzer is taken by value, so streaming works on a copy of its own, and each token's text
// is copied out so that the result does not depend on the stream.
std::vector<Token> analyze_tokens(wendrix::tokenizer::TextAnalyzer analyzer,
                                  wendrix::schema::Field field, std::string_view text) {
  std::vector<Token> tokens;
  auto stream = analyzer.token_stream(text);
  while (stream.advance()) {
    const auto& token = stream.token();
    tokens.push_back({token.position, Term::from_field_text(field, token.text), token.text});
  }
  return tokens;
}

std::vector<Token> tokens_of(const QueryFields& fields, const FieldRuntime& runtime,
                             std::string_view text) {
  return analyze_tokens(fields.search_analyzer(runtime), runtime.field, text);
}

bool is_neutral(float boost) { return std::fabs(boost - 1.0f) < kBoostEpsilon; }

// The distinct terms of the query being built on this thread, while the outermost build runs:
// that build refuses a query of more than kMaxQueryTerms.
thread_local std::set<Term>* t_query_terms = nullptr;

// Does nothing when no build is running on this thread, so the helpers that call it also work
// outside build_query. The tally is a set: a term used in several clauses counts once.
void note_term(const Term& term) {
  if (t_query_terms != nullptr) t_query_terms->insert(term);
}

// The tokens' terms, each once in first-seen order, with how often it occurs: a term repeated n
// times is one clause boosted by n, which is what n copies of it add up to.
std::vector<std::pair<Term, std::size_t>> counted_terms(std::vector<Token> tokens) {
  std::vector<std::pair<Term, std::size_t>> out;
  // Maps a term to its index in out; an index stays valid when out grows, which a pointer would
  // not. The words "a b a" give (a, 2), (b, 1).
  std::map<Term, std::size_t> at;
  for (Token& token : tokens) {
    // The key is copied into the map, so the term can still be noted and then moved into out; the
    // move has to come last.
    auto [it, fresh] = at.try_emplace(token.term, out.size());
    if (fresh) {
      note_term(token.term);
      out.emplace_back(std::move(token.term), 1);
    } else {
      ++out[it->second].second;
    }
  }
  return out;
}

QueryBox boosted(QueryBox query, float boost) {
  if (is_neutral(boost)) return query;
  return std::make_unique<wq::BoostQuery>(std::move(query), boost);
}

// Optional clauses alone must match at least once, or documents matching none of them would
// qualify. Next to a Must or MustNot clause the minimum is 0, so optional clauses there only add
// to the score. An empty list also gets 0.
QueryBox boolean(std::vector<wq::BooleanQuery::Clause> clauses) {
  bool all_should = !clauses.empty();
  for (const auto& clause : clauses) all_should = all_should && clause.first == Occur::Should;
  const std::size_t minimum = all_should ? 1 : 0;
  return std::make_unique<wq::BooleanQuery>(std::move(clauses), minimum);
}

QueryBox term_query(const Term& term) {
  return std::make_unique<wq::TermQuery>(term, IndexRecordOption::kWithFreqs);
}

// Nothing matches none, one stands alone, several: the best field wins.
QueryBox combine(std::vector<QueryBox> queries) {
  if (queries.empty()) return std::make_unique<wq::EmptyQuery>();
  if (queries.size() == 1) return std::move(queries.front());
  // The 0.0 tie breaker gives the other fields no share: a document scoring 2.0 in one field and
  // 1.5 in another gets 2.0, not a sum.
  return std::make_unique<wq::DisjunctionMaxQuery>(std::move(queries), 0.0f);
}

// Callers pass at least one token. A single token becomes a plain term query, because a phrase
// query needs two or more terms. The analyzer's own positions serve as offsets, so a gap between
// two tokens is also required in the document, within the slop.
Result<QueryBox> phrase_of(std::vector<Token> tokens, std::uint32_t slop) {
  for (const Token& token : tokens) note_term(token.term);
  if (tokens.size() == 1) return term_query(tokens.front().term);
  wq::PhraseTerms terms;
  for (Token& token : tokens) terms.emplace_back(token.position, std::move(token.term));
  auto phrase = wq::PhraseQuery::new_with_offset_and_slop(std::move(terms), slop);
  if (!phrase) return std::unexpected(FtsError::invalid(phrase.error().to_string()));
  return QueryBox(std::make_unique<wq::PhraseQuery>(std::move(*phrase)));
}

// The UTF-8 sequences of a text, one at a time; a stray byte stands alone.
template <class F>
void for_each_character(std::string_view text, F&& f) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: in "é*" (C3 A9 2A) the first step takes two bytes and the
    // second one. The next line cuts a sequence that runs past the end of the text, and as n is at
    // least 1 the loop always advances.
    std::size_t n = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    n = std::min(n, text.size() - i);
    f(text.substr(i, n));
    i += n;
  }
}

// The pattern is applied to the terms as indexed, without analysis. It is compiled once per field,
// and a bad pattern fails the whole query. When no field resolves, nothing is compiled and the
// result matches nothing.
Result<QueryBox> per_field_regex(const QueryFields& fields, const std::optional<std::string>& field,
                                 const std::string& pattern) {
  const auto runtimes = KV_TRY(fields.resolve(field));
  std::vector<QueryBox> queries;
  for (const FieldRuntime* runtime : runtimes) {
    auto regex = KV_TRY(regex_query(runtime->field, pattern));
    queries.push_back(boosted(std::make_unique<wq::RegexQuery>(std::move(regex)), runtime->boost));
  }
  return combine(std::move(queries));
}

Result<QueryBox> build_query_string(const wendrix::index::Index& index, const QueryFields& fields,
                                    const std::string& text) {
  std::vector<wendrix::schema::Field> defaults;
  // Words without a field prefix search the text columns only. The boosts below are set for every
  // covered column, because a query string can also name one of the others.
  for (const FieldRuntime& runtime : fields.runtimes) {
    if (runtime.field_type.is_text_kind()) defaults.push_back(runtime.field);
  }
  try {
    auto parser = wq::QueryParser::new_(index.schema(), std::move(defaults), index.tokenizers());
    for (const FieldRuntime& runtime : fields.runtimes) {
      if (!is_neutral(runtime.boost)) parser.set_field_boost(runtime.field, runtime.boost);
    }
    auto parsed = parser.parse_query(text);
    if (!parsed)
      return std::unexpected(FtsError::invalid("invalid search query: " + parsed.error().text()));
    return std::move(*parsed);
  } catch (const std::exception&) {
    // A parser fault on odd input ends this query only, not the search thread.
    return std::unexpected(FtsError::invalid("invalid search query: unsupported syntax: " + text));
  }
}

// Groups by word first and by field second: for "red shoe" over two fields, each word scores as
// its best field and the two word scores add up. match_all_fields does the reverse, scoring the
// whole text per field and keeping the best field. Words are grouped by their analyzed text, so
// fields whose analyzers produce different forms of a word give separate clauses.
QueryBox term_centric(const QueryFields& fields, std::span<const FieldRuntime* const> runtimes,
                      std::string_view text) {
  std::map<std::string, std::vector<QueryBox>> by_word;
  for (const FieldRuntime* runtime : runtimes) {
    // A word repeated in one field adds nothing to the best of its fields.
    std::set<std::string> seen;
    for (Token& token : tokens_of(fields, *runtime, text)) {
      if (!seen.insert(token.text).second) continue;
      note_term(token.term);
      by_word[token.text].push_back(boosted(term_query(token.term), runtime->boost));
    }
  }
  std::vector<wq::BooleanQuery::Clause> clauses;
  for (auto& [word, queries] : by_word) {
    QueryBox q = queries.size() == 1
                     ? std::move(queries.front())
                     : std::make_unique<wq::DisjunctionMaxQuery>(std::move(queries), 0.0f);
    clauses.emplace_back(Occur::Should, std::move(q));
  }
  if (clauses.empty()) return std::make_unique<wq::EmptyQuery>();
  return boolean(std::move(clauses));
}

Result<std::vector<QueryBox>> build_all(const wendrix::index::Index& index,
                                        const QueryFields& fields,
                                        const std::vector<SearchQuery>& queries) {
  std::vector<QueryBox> built;
  built.reserve(queries.size());
  // Going through build_query is what adds the children's terms to the tally of the outermost
  // build. The first child that fails ends the whole list with its error.
  for (const SearchQuery& q : queries) built.push_back(KV_TRY(build_query(index, fields, q)));
  return built;
}

std::vector<wq::BooleanQuery::Clause> with_occur(Occur occur, std::vector<QueryBox> queries) {
  std::vector<wq::BooleanQuery::Clause> clauses;
  clauses.reserve(queries.size());
  for (QueryBox& q : queries) clauses.emplace_back(occur, std::move(q));
  return clauses;
}

// A field whose analyzer leaves no token adds no clause. If that holds for every field, as with
// text made of separators, combine returns a query that matches nothing.
Result<QueryBox> match_all_fields(const QueryFields& fields,
                                  std::span<const FieldRuntime* const> runtimes,
                                  std::string_view text) {
  std::vector<QueryBox> queries;
  for (const FieldRuntime* runtime : runtimes) {
    if (auto q = match_terms_query(fields.synonyms, fields, *runtime, text)) {
      queries.push_back(boosted(std::move(*q), runtime->boost));
    }
  }
  return combine(std::move(queries));
}

}  // namespace

// The analyzers stand in the same order as the runtimes; search_analyzer finds one by the position
// of the other.
QueryFields QueryFields::of(const index::SearchIndex& index) {
  return QueryFields{.runtimes = index.runtimes(),
                     .synonyms = index.config().synonyms,
                     .analyzers = index.search_analyzers()};
}

// Without a name this yields every text column, possibly none, which is not an error. With a name
// it yields exactly one column or an error that tells a column of the wrong type from one not
// covered. The pointers lead into runtimes, so they are valid only as long as its elements are.
Result<std::vector<const FieldRuntime*>> QueryFields::resolve(
    const std::optional<std::string>& field) const {
  std::vector<const FieldRuntime*> out;
  if (!field) {
    for (const FieldRuntime& runtime : runtimes) {
      if (runtime.field_type.is_text_kind()) out.push_back(&runtime);
    }
    return out;
  }
  for (const FieldRuntime& runtime : runtimes) {
    if (runtime.name != *field) continue;
    if (!runtime.field_type.is_text_kind()) {
      return std::unexpected(FtsError::invalid(
          "column '" + *field + "' is declared " + std::string(runtime.field_type.name()) +
          " \u2014 text predicates need a text or keyword column"));
    }
    out.push_back(&runtime);
    return out;
  }
  return std::unexpected(
      FtsError::invalid("column '" + *field + "' is not covered by the search index"));
}

wendrix::tokenizer::TextAnalyzer QueryFields::search_analyzer(const FieldRuntime& runtime) const {
  // A runtime that is an element of runtimes gets the prepared analyzer of the same index:
  // &runtimes[2] gives analyzers[2]. The range test has to precede the subtraction, which is
  // defined only within one array. A runtime from elsewhere, or lists of different lengths, lead
  // to a newly built analyzer.
  if (analyzers.size() == runtimes.size() && !runtimes.empty() && &runtime >= runtimes.data() &&
      &runtime < runtimes.data() + runtimes.size()) {
    return analyzers[static_cast<std::size_t>(&runtime - runtimes.data())];
  }
  return runtime.search_analyzer.build(runtime.fold_final_sigma);
}

// Needs no QueryFields and therefore builds the analyzer on each call; only positions and terms
// are returned.
AnalyzedTokens analyze(const FieldRuntime& runtime, std::string_view text) {
  AnalyzedTokens out;
  for (Token& token : analyze_tokens(runtime.search_analyzer.build(runtime.fold_final_sigma),
                                     runtime.field, text)) {
    out.emplace_back(token.position, std::move(token.term));
  }
  return out;
}

// Returns nullopt when the text has no tokens, so the caller can leave the field out instead of
// adding an empty clause. Otherwise every word, and every synonym of a member found in the text,
// becomes an optional clause, and one of them is enough for a match.
std::optional<QueryBox> match_terms_query(std::span<const std::vector<std::string>> synonyms,
                                          const QueryFields& fields, const FieldRuntime& runtime,
                                          std::string_view text) {
  std::vector<Token> tokens = tokens_of(fields, runtime, text);
  if (tokens.empty()) return std::nullopt;
  // Synonyms of several words are collected here and become exact phrases; synonyms of one word go
  // to extra and are treated like words of the text.
  std::vector<std::vector<Term>> alternatives;
  if (!synonyms.empty()) {
    std::vector<std::string> words;
    for (const Token& token : tokens) words.push_back(token.text);
    std::vector<Token> extra;
    for (const auto& group : synonyms) {
      // Members go through the same analyzer as the text, so both sides are compared in analyzed
      // form. A member that leaves no word is dropped, as an empty sequence would be found in any
      // text.
      std::vector<std::vector<std::string>> members;
      for (const std::string& member : group) {
        std::vector<std::string> member_words;
        for (Token& t : tokens_of(fields, runtime, member)) member_words.push_back(t.text);
        if (!member_words.empty()) members.push_back(std::move(member_words));
      }
      // A member counts as present when its words stand side by side in the text; then all the
      // other members of its group are added. With the group "tv", "television", "flat screen" and
      // the text "tv stand", tv is found, television goes to extra and (flat, screen) to
      // alternatives.
      for (std::size_t m = 0; m < members.size(); ++m) {
        const auto& member = members[m];
        if (member.size() > words.size()) continue;
        bool found = false;
        for (std::size_t at = 0; at + member.size() <= words.size() && !found; ++at) {
          found = std::equal(member.begin(), member.end(), words.begin() + at);
        }
        if (!found) continue;
        for (std::size_t o = 0; o < members.size(); ++o) {
          if (o == m) continue;
          // The position 0 is a filler: these tokens end up in counted_terms, which ignores
          // positions.
          if (members[o].size() == 1) {
            extra.push_back(
                {0, Term::from_field_text(runtime.field, members[o][0]), members[o][0]});
            continue;
          }
          std::vector<Term> sequence;
          for (const std::string& w : members[o]) {
            sequence.push_back(Term::from_field_text(runtime.field, w));
          }
          // Two groups, or two members found in the same text, can bring in the same sequence;
          // keeping it once stops it from scoring twice.
          if (std::find(alternatives.begin(), alternatives.end(), sequence) == alternatives.end()) {
            alternatives.push_back(std::move(sequence));
          }
        }
      }
    }
    for (Token& token : extra) tokens.push_back(std::move(token));
    // Merges only neighbours with the same term. If two groups both add television, the tokens tv,
    // stand, television, television become three, and television keeps weight 1. Equal terms
    // further apart stay and are turned into a boost by counted_terms.
    std::vector<Token> collapsed;
    for (Token& token : tokens) {
      if (!collapsed.empty() && collapsed.back().term == token.term) continue;
      collapsed.push_back(std::move(token));
    }
    tokens = std::move(collapsed);
  }
  std::vector<wq::BooleanQuery::Clause> clauses;
  for (auto& [term, n] : counted_terms(std::move(tokens))) {
    clauses.emplace_back(Occur::Should, boosted(term_query(term), static_cast<float>(n)));
  }
  for (auto& alternative : alternatives) {
    wq::PhraseTerms terms;
    // Offsets 0, 1, 2 with a slop of 0 demand the words next to each other and in this order. The
    // term is noted before it is moved from.
    for (std::size_t i = 0; i < alternative.size(); ++i) {
      note_term(alternative[i]);
      terms.emplace_back(i, std::move(alternative[i]));
    }
    auto phrase = wq::PhraseQuery::new_with_offset_and_slop(std::move(terms), 0);
    // Two or more terms of one field, by construction.
    if (!phrase) base::stop_thread(phrase.error().to_string());
    clauses.emplace_back(Occur::Should, std::make_unique<wq::PhraseQuery>(std::move(*phrase)));
  }
  return boolean(std::move(clauses));
}

// The fuzzy counterpart of match_all_fields: each distinct word becomes a fuzzy clause, any one of
// which is enough, and the best field wins. The distance is not checked here; the Fuzzy branch of
// build_query_tree refuses values above kMaxFuzzyDistance first.
QueryBox per_field_union(const QueryFields& fields, std::span<const FieldRuntime* const> runtimes,
                         std::string_view text, std::uint8_t distance) {
  std::vector<QueryBox> queries;
  for (const FieldRuntime* runtime : runtimes) {
    std::vector<Token> tokens = tokens_of(fields, *runtime, text);
    if (tokens.empty()) continue;
    std::vector<wq::BooleanQuery::Clause> clauses;
    for (auto& [term, n] : counted_terms(std::move(tokens))) {
      clauses.emplace_back(
          Occur::Should,
          boosted(std::make_unique<wq::FuzzyTermQuery>(std::move(term), distance,
                                                       /*transposition_cost_one=*/true),
                  static_cast<float>(n)));
    }
    queries.push_back(boosted(boolean(std::move(clauses)), runtime->boost));
  }
  return combine(std::move(queries));
}

Result<wendrix::query::RegexQuery> regex_query(wendrix::schema::Field field,
                                               std::string_view pattern) {
  auto regex = wq::RegexQuery::from_pattern(pattern, field);
  if (!regex) {
    return std::unexpected(FtsError::invalid("invalid pattern '" + std::string(pattern) +
                                             "': " + regex.error().to_string()));
  }
  return std::move(*regex);
}

// Only a one-byte character can need escaping; a longer UTF-8 sequence is appended as it is.
// Callers must therefore pass whole characters, as for_each_character supplies them.
void push_regex_literal(std::string& pattern, std::string_view character) {
  if (character.size() == 1 && kRegexEscapeSet.find(character[0]) != std::string_view::npos) {
    pattern += '\\';
  }
  pattern += character;
}

namespace {

// Declared ahead because build_query and build_query_tree call each other.
Result<QueryBox> build_query_tree(const wendrix::index::Index& index, const QueryFields& fields,
                                  const SearchQuery& query);

// Read when a query is built, not when it runs. Shared ownership lets the finished query keep its
// check after the scope has ended, and also on other threads.
thread_local std::shared_ptr<const CollectCheck> t_collect_check;
// One hook for the whole process, unlike the check above, so each access takes the mutex.
std::shared_ptr<const std::function<void()>> g_collect_hook;
std::mutex g_collect_hook_mutex;

// Thrown out of a collection callback or the library's work check when the check says stop;
// caught by the weight that called into the library, on the same thread.
struct CollectionStopped {};

// The hook is copied under the lock and called after its release, so a hook may call
// set_collect_hook without a deadlock, and one replaced meanwhile stays alive until its call
// returns. It runs before the check is asked.
void run_check(const CollectCheck& check) {
  std::shared_ptr<const std::function<void()>> hook;
  {
    std::lock_guard lock(g_collect_hook_mutex);
    hook = g_collect_hook;
  }
  if (hook) (*hook)();
  if (!check()) throw CollectionStopped{};
}

// Counts the documents one loop hands over into the search's total, shared by the loops of all
// its segments, and runs the check each time the total passes a multiple of
// kCollectCheckEvery. The loop adds to the total in steps, not per document.
class CheckCounter {
 public:
  CheckCounter(const CollectCheck& check, std::atomic<std::uint64_t>& total)
      : check_(check), total_(total) {}
  // Hands in the remainder, so loops of fewer than 128 documents still count towards the total. It
  // runs no check, because an exception leaving a destructor would end the program.
  ~CheckCounter() { total_.fetch_add(pending_, std::memory_order_relaxed); }
  CheckCounter(const CheckCounter&) = delete;
  CheckCounter& operator=(const CheckCounter&) = delete;

  void add(std::uint64_t docs) {
    pending_ += docs;
    if (pending_ < kStep) return;
    // fetch_add returns the total before this step, so loops on several threads get ranges that do
    // not overlap and no two of them see the same multiple passed. Relaxed order is enough, since
    // the counter publishes no other data.
    const std::uint64_t before = total_.fetch_add(pending_, std::memory_order_relaxed);
    const std::uint64_t after = before + pending_;
    pending_ = 0;
    // Compares how many whole intervals lie below each total. If the interval were 1000, going
    // from 960 to 1088 would change the quotient from 0 to 1 and run the check, while 1088 to 1216
    // would not. A batch that spans several intervals runs it once.
    if (after / kCollectCheckEvery == before / kCollectCheckEvery) return;
    run_check(check_);
  }

 private:
  static constexpr std::uint64_t kStep = 128;
  const CollectCheck& check_;
  std::atomic<std::uint64_t>& total_;
  std::uint64_t pending_ = 0;
};

// Every stop yields this one error, so callers can tell it from a real failure by the
// kCollectStopped text.
wendrix::WendrixError stopped() {
  return wendrix::WendrixError::invalid_argument(std::string(kCollectStopped));
}

// The weight of a checked query: every loop over a segment's matches runs the check as it goes,
// and so does the library's work that hands over no match meanwhile (expanding a word against
// the dictionary, building each clause's scorer, the documents a pruning loop passes over).
class CheckedWeight final : public wq::Weight {
 public:
  CheckedWeight(wq::WeightBox inner, std::shared_ptr<const CollectCheck> check)
      : inner_(std::move(inner)), check_(std::move(check)) {}

  wendrix::Result<wq::ScorerBox> scorer(const wendrix::index::SegmentReader& reader,
                                        wq::Score boost) const override {
    // Makes the check available to the library's own work on this thread for the length of the
    // call. CollectionStopped passes through the library's frames and becomes an error here, so it
    // does not leave this method.
    const wq::WorkCheckScope scope(&work_check_);
    try {
      return inner_->scorer(reader, boost);
    } catch (const CollectionStopped&) {
      return std::unexpected(stopped());
    }
  }
  wendrix::Result<wq::Explanation> explain(const wendrix::index::SegmentReader& reader,
                                           wq::DocId doc) const override {
    return inner_->explain(reader, doc);
  }
  // Counts by walking the matches through the checked loop above the inner weight, so a long count
  // can be stopped too. Matches may include deleted documents, which the bitset filters out;
  // without a bitset every match counts.
  wendrix::Result<std::uint32_t> count(const wendrix::index::SegmentReader& reader) const override {
    const auto& alive = reader.alive_bitset();
    std::uint32_t n = 0;
    KV_TRY(for_each_no_score(reader, [&](std::span<const wq::DocId> docs) {
      for (wq::DocId d : docs) n += !alive || alive->is_alive(d) ? 1 : 0;
    }));
    return n;
  }
  wendrix::Result<void> for_each(const wendrix::index::SegmentReader& reader,
                                 const wq::ScoredDocCallback& callback) const override {
    CheckCounter counter(*check_, seen_);
    const wq::WorkCheckScope scope(&work_check_);
    try {
      return inner_->for_each(reader, [&](wq::DocId doc, wq::Score score) {
        // Counting comes before the callback, so the document on which the check says stop is no
        // longer handed over.
        counter.add(1);
        callback(doc, score);
      });
    } catch (const CollectionStopped&) {
      return std::unexpected(stopped());
    }
  }
  wendrix::Result<void> for_each_no_score(const wendrix::index::SegmentReader& reader,
                                          const wq::DocBatchCallback& callback) const override {
    CheckCounter counter(*check_, seen_);
    const wq::WorkCheckScope scope(&work_check_);
    try {
      return inner_->for_each_no_score(reader, [&](std::span<const wq::DocId> docs) {
        counter.add(docs.size());
        callback(docs);
      });
    } catch (const CollectionStopped&) {
      return std::unexpected(stopped());
    }
  }
  wendrix::Result<void> for_each_pruning(const wendrix::index::SegmentReader& reader,
                                         wq::Score threshold,
                                         const wq::PruningCallback& callback) const override {
    CheckCounter counter(*check_, seen_);
    const wq::WorkCheckScope scope(&work_check_);
    try {
      return inner_->for_each_pruning(reader, threshold, [&](wq::DocId doc, wq::Score score) {
        counter.add(1);
        // The callback's result has to reach the inner loop, which goes on pruning with it.
        return callback(doc, score);
      });
    } catch (const CollectionStopped&) {
      return std::unexpected(stopped());
    }
  }

 private:
  wq::WeightBox inner_;
  std::shared_ptr<const CollectCheck> check_;
  // Shared by all loops of this weight, so many small segments together reach the interval. It is
  // atomic because segments may be walked on different threads, and mutable because the loops are
  // const.
  mutable std::atomic<std::uint64_t> seen_{0};
  // Initialised from check_, which must therefore stay declared above it. The lambda holds its own
  // share of the check instead of pointing to this object.
  const wq::WorkCheck work_check_ = [check = check_] { run_check(*check); };
};

// A query whose collection runs a check every kCollectCheckEvery documents.
class CheckedQuery final : public wq::Query {
 public:
  CheckedQuery(QueryBox inner, std::shared_ptr<const CollectCheck> check)
      : inner_(std::move(inner)), check_(std::move(check)) {}
  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<CheckedQuery>(inner_->box_clone(), check_);
  }
  // The inner query's print: the check changes no result.
  std::string fmt(bool alternate) const override { return inner_->fmt(alternate); }
  // Building the clauses' weights (a fuzzy word's automaton each) is checked as well.
  wendrix::Result<wq::WeightBox> weight(const wq::ScoringMode& mode) const override {
    const wq::WorkCheck work_check = [check = check_] { run_check(*check); };
    const wq::WorkCheckScope scope(&work_check);
    try {
      auto inner = KV_TRY(inner_->weight(mode));
      return wq::WeightBox(std::make_unique<CheckedWeight>(std::move(inner), check_));
    } catch (const CollectionStopped&) {
      return std::unexpected(stopped());
    }
  }
  void query_terms(const wq::TermVisitor& visitor) const override { inner_->query_terms(visitor); }

 private:
  QueryBox inner_;
  std::shared_ptr<const CollectCheck> check_;
};

}  // namespace

// Puts the new check in place and keeps the one it replaces, so scopes can nest; the destructor
// brings the outer one back. The slot belongs to the thread, so a scope must end on the thread
// that opened it, innermost first.
CollectCheckScope::CollectCheckScope(CollectCheck check)
    : previous_(std::exchange(t_collect_check,
                              std::make_shared<const CollectCheck>(std::move(check)))) {}

CollectCheckScope::~CollectCheckScope() { t_collect_check = std::move(previous_); }

void set_collect_hook(std::function<void()> hook) {
  std::lock_guard lock(g_collect_hook_mutex);
  // An empty function clears the hook, so run_check has only a null pointer to test.
  g_collect_hook = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
}

Result<QueryBox> build_query(const wendrix::index::Index& index, const QueryFields& fields,
                             const SearchQuery& query) {
  // An open tally means this is a nested call. It adds to that tally and leaves the limit and the
  // check wrapper to the outermost call, so a tree is wrapped once however deep it is.
  if (t_query_terms != nullptr) return build_query_tree(index, fields, query);
  std::set<Term> terms;
  // Resets the pointer on every way out, exceptions included; otherwise the next build on this
  // thread would write to a set that is gone. It is declared after terms and so destroyed before
  // it.
  struct Tally {
    explicit Tally(std::set<Term>* terms) { t_query_terms = terms; }
    ~Tally() { t_query_terms = nullptr; }
  } tally(&terms);
  auto built = build_query_tree(index, fields, query);
  // The limit is tested once the whole tree is built, and an error from the build takes precedence
  // over it.
  if (built && terms.size() > kMaxQueryTerms) {
    return std::unexpected(FtsError::unsupported("a search query takes at most " +
                                                 std::to_string(kMaxQueryTerms) +
                                                 " distinct terms"));
  }
  if (built && t_collect_check) {
    return QueryBox(std::make_unique<CheckedQuery>(std::move(*built), t_collect_check));
  }
  return built;
}

namespace {

// Each query kind has its own branch. The assertion in the last one makes a newly added kind fail
// to compile instead of being handled as Boosted.
Result<QueryBox> build_query_tree(const wendrix::index::Index& index, const QueryFields& fields,
                                  const SearchQuery& query) {
  return std::visit(
      [&](const auto& q) -> Result<QueryBox> {
        using Q = std::remove_cvref_t<decltype(q)>;
        if constexpr (std::is_same_v<Q, Match>) {
          const auto runtimes = KV_TRY(fields.resolve(q.field));
          return match_all_fields(fields, runtimes, q.text);
        } else if constexpr (std::is_same_v<Q, Phrase>) {
          const auto runtimes = KV_TRY(fields.resolve(q.field));
          std::vector<QueryBox> queries;
          for (const FieldRuntime* runtime : runtimes) {
            std::vector<Token> tokens = tokens_of(fields, *runtime, q.text);
            if (tokens.empty()) continue;
            queries.push_back(
                boosted(KV_TRY(phrase_of(std::move(tokens), q.slop)), runtime->boost));
          }
          return combine(std::move(queries));
        } else if constexpr (std::is_same_v<Q, Fuzzy>) {
          // Tested before the fields are resolved, so an excessive distance is reported even when
          // the column is wrong as well.
          if (q.distance > kMaxFuzzyDistance) {
            return std::unexpected(
                FtsError::invalid("fuzzy distance " + std::to_string(q.distance) +
                                  " exceeds the maximum of " + std::to_string(kMaxFuzzyDistance)));
          }
          const auto runtimes = KV_TRY(fields.resolve(q.field));
          return per_field_union(fields, runtimes, q.text, q.distance);
        } else if constexpr (std::is_same_v<Q, Prefix>) {
          // The prefix is not analyzed and must have the form in which terms are indexed: with a
          // lower-casing analyzer, "Qu" does not find quick. The text "ab" becomes "ab.*", and an
          // empty prefix matches every term.
          std::string pattern;
          for_each_character(q.text, [&](std::string_view c) { push_regex_literal(pattern, c); });
          pattern += ".*";
          return per_field_regex(fields, q.field, pattern);
        } else if constexpr (std::is_same_v<Q, Wildcard>) {
          std::string pattern;
          // "ab*c?" becomes "ab.*c.", where ? stands for exactly one character. There is no way to
          // write a literal * or ?, since each one is translated wherever it appears.
          for_each_character(q.pattern, [&](std::string_view c) {
            if (c == "*") {
              pattern += ".*";
            } else if (c == "?") {
              pattern += '.';
            } else {
              push_regex_literal(pattern, c);
            }
          });
          return per_field_regex(fields, q.field, pattern);
        } else if constexpr (std::is_same_v<Q, Regexp>) {
          return per_field_regex(fields, q.field, q.pattern);
        } else if constexpr (std::is_same_v<Q, MoreLikeThis>) {
          const auto runtimes = KV_TRY(fields.resolve(q.field));
          // The text poses as a document that holds it in every resolved field, and the engine
          // picks the significant terms from that.
          wq::MoreLikeThisTarget::Fields target;
          for (const FieldRuntime* runtime : runtimes) {
            target.emplace_back(runtime->field,
                                std::vector{wendrix::schema::document::OwnedValue::str(q.text)});
          }
          wq::MoreLikeThis mlt;
          // Words found in fewer than two documents are passed over, one occurrence in the text is
          // enough, and at most 25 terms are used.
          mlt.min_doc_frequency = 2;
          mlt.min_term_frequency = 1;
          mlt.max_query_terms = 25;
          mlt.boost_factor = 1.0f;
          auto inner = std::make_unique<wq::MoreLikeThisQuery>(
              std::move(mlt), wq::MoreLikeThisTarget::document_fields(std::move(target)));
          return QueryBox(std::make_unique<ForceScoring>(std::move(inner)));
        } else if constexpr (std::is_same_v<Q, MultiMatch>) {
          // Each name resolves to one column or fails the whole query. An empty list selects no
          // column and so matches nothing, unlike an absent field elsewhere, which means all text
          // columns.
          std::vector<const FieldRuntime*> runtimes;
          for (const std::string& name : q.fields) {
            for (const FieldRuntime* r : KV_TRY(fields.resolve(name))) runtimes.push_back(r);
          }
          if (q.term_centric) return term_centric(fields, runtimes, q.text);
          return match_all_fields(fields, runtimes, q.text);
        } else if constexpr (std::is_same_v<Q, QueryString>) {
          return build_query_string(index, fields, q.query);
        } else if constexpr (std::is_same_v<Q, All>) {
          // Nothing to satisfy: every document; nothing to choose from: none.
          if (q.queries.empty()) return QueryBox(std::make_unique<wq::AllQuery>());
          return boolean(with_occur(Occur::Must, KV_TRY(build_all(index, fields, q.queries))));
        } else if constexpr (std::is_same_v<Q, Any>) {
          if (q.queries.empty()) return QueryBox(std::make_unique<wq::EmptyQuery>());
          return boolean(with_occur(Occur::Should, KV_TRY(build_all(index, fields, q.queries))));
        } else if constexpr (std::is_same_v<Q, Not>) {
          QueryBox child = KV_TRY(build_query(index, fields, *q.query));
          std::vector<wq::BooleanQuery::Clause> clauses;
          // An exclusion selects nothing by itself, so a clause matching every document supplies
          // the set from which the child's matches are removed.
          clauses.emplace_back(Occur::Must, std::make_unique<wq::AllQuery>());
          clauses.emplace_back(Occur::MustNot, std::move(child));
          return boolean(std::move(clauses));
        } else {
          static_assert(std::is_same_v<Q, Boosted>);
          QueryBox required = KV_TRY(build_query(index, fields, *q.required));
          std::vector<wq::BooleanQuery::Clause> clauses;
          clauses.emplace_back(Occur::Must, std::move(required));
          // Beside the Must clause these need not match: they raise the score of documents that
          // the required query already selects and never add documents.
          for (QueryBox& optional : KV_TRY(build_all(index, fields, q.optional))) {
            clauses.emplace_back(Occur::Should, std::move(optional));
          }
          return boolean(std::move(clauses));
        }
      },
      query.value());
}

}  // namespace

std::string ForceScoring::fmt(bool alternate) const {
  return wq::debug_tuple("ForceScoring", {inner_->fmt(alternate)}, alternate);
}

wendrix::Result<wq::WeightBox> ForceScoring::weight(const wq::ScoringMode& mode) const {
  // More-like-this chooses its terms by document frequency and needs the searcher that a scoring
  // mode carries, so a mode without scoring is replaced whenever it has a searcher to offer.
  // Without one the mode is passed on as it came.
  if (!mode.is_scoring_enabled() && mode.searcher() != nullptr) {
    return inner_->weight(wq::ScoringMode::enabled(*mode.searcher()));
  }
  return inner_->weight(mode);
}

}  // namespace kvoril_fts::query
