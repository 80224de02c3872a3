#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/test_temp_dir.h"
#include "kvoril_fts/index/search_index.h"
#include "kvoril_fts/index/search_index_test_support.h"

namespace kvoril_fts::index {
namespace {

using testing::key_bytes;

// Columns body and title (text) and price (long) unless told otherwise; each put is one row of
// body words.
class SuggestIndex {
 public:
  SuggestIndex(std::vector<std::string> columns = {"body", "title", "price"},
               std::vector<std::pair<std::string, std::string>> options = {
                   {"price.type", "long"}}) {
    auto config = SearchIndexConfig::from_declaration(columns, options);
    EXPECT_TRUE(config.has_value()) << config.error().to_string();
    auto opened = SearchIndex::open(tmp_.path, *config, 16'777'216, OpenOptions{.num_cpus = 1});
    EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
    index_.emplace(std::move(*opened));
  }
  void put(const std::string& words, const std::string& column = "body") {
    const std::string key = std::to_string(++stamp_);
    auto put =
        index_->put(key_bytes(key), Document::from_fields({{column, Value::from_string(words)}}),
                    Hlc{stamp_, 0});
    ASSERT_TRUE(put.has_value()) << put.error().to_string();
  }
  void commit() {
    auto committed = index_->commit();
    ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
  }
  std::vector<Suggestion> suggest(const std::string& input, std::size_t limit,
                                  const std::string& column = "body") {
    auto out = index_->suggest(column, input, limit);
    EXPECT_TRUE(out.has_value()) << out.error().to_string();
    return out.value_or(std::vector<Suggestion>{});
  }
  std::size_t segments() const { return index_->reader().searcher().segment_readers().size(); }
  SearchIndex& index() { return *index_; }

 private:
  base::testing::TempDir tmp_;
  std::optional<SearchIndex> index_;
  std::uint64_t stamp_ = 0;
};

// Restricted Damerau-Levenshtein (optimal string alignment) over bytes; the words are ASCII.
unsigned osa(const std::string& a, const std::string& b) {
  std::vector<std::vector<unsigned>> d(a.size() + 1, std::vector<unsigned>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = static_cast<unsigned>(i);
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = static_cast<unsigned>(j);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0u : 1u)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

TEST(SearchSuggest, RanksByDistanceThenFrequencyThenText) {
  SuggestIndex f;
  // quick in three segments (1 + 2 + 1 documents); quack and quirk in one each.
  f.put("quick");
  f.commit();
  f.put("quick quack");
  f.put("quick");
  f.commit();
  f.put("quick quirk");
  f.put("quack");
  f.commit();
  ASSERT_EQ(f.segments(), 3u);
  const struct {
    std::string input;
    std::size_t limit;
    std::vector<Suggestion> expected;
  } cases[] = {
      // A swap of adjacent letters is one edit.
      {"quikc", 5, {{"quikc", "quick", 4, 1}, {"quikc", "quack", 2, 2}, {"quikc", "quirk", 1, 2}}},
      // Equal distances: the higher document frequency first, then the text.
      {"quock", 5, {{"quock", "quick", 4, 1}, {"quock", "quack", 2, 1}, {"quock", "quirk", 1, 2}}},
      {"quock", 2, {{"quock", "quick", 4, 1}, {"quock", "quack", 2, 1}}},
      // A word is never suggested for itself, its neighbours still are.
      {"quick", 5, {{"quick", "quack", 2, 1}, {"quick", "quirk", 1, 1}}},
      // The limit applies per word; the words come in input order, analyzed (lower-cased).
      {"QUIKC quirc zzzzzzz", 1, {{"quikc", "quick", 4, 1}, {"quirc", "quirk", 1, 1}}},
      {"", 5, {}},
      {"  ,, ", 5, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(f.suggest(c.input, c.limit), c.expected) << c.input;
}

TEST(SearchSuggest, SeesOnlyCommittedRowsAndTextColumns) {
  SuggestIndex f;
  f.put("quick");
  f.commit();
  f.put("quack");  // not committed
  EXPECT_EQ(f.suggest("quock", 5), (std::vector<Suggestion>{{"quock", "quick", 1, 1}}));
  EXPECT_TRUE(f.suggest("quock", 5, "title").empty());
  for (const std::string column : {"price", "nope", "Body"}) {
    auto out = f.index().suggest(column, "quock", 5);
    ASSERT_FALSE(out.has_value()) << column;
    EXPECT_EQ(out.error(),
              FtsError::invalid("SUGGEST needs a text column covered by the index, got '" + column +
                                "'"));
  }
}

// The automaton grows with the word, so a whole keyword value pasted as input must not expand
// into gigabytes of states: words up to 255 characters are corrected, longer ones get nothing.
TEST(SearchSuggest, LongWordsAreBoundedByCharacters) {
  SuggestIndex f({"tag"}, {{"tag.type", "keyword"}});
  auto repeat = [](const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  const std::string ascii = repeat("a", 254) + "b";            // 255 characters
  const std::string accented = repeat("\xC3\xA9", 254) + "b";  // 255 characters, 509 bytes
  const std::string longer = repeat("z", 255) + "b";
  for (const std::string& tag : {std::string("quick"), ascii, accented, longer}) f.put(tag, "tag");
  f.commit();
  const struct {
    std::string what;
    std::string input;
    std::vector<Suggestion> expected;
  } cases[] = {
      {"short", "quikc", {{"quikc", "quick", 1, 1}}},
      {"255 characters", repeat("a", 254) + "c", {{repeat("a", 254) + "c", ascii, 1, 1}}},
      {"255 characters in more bytes",
       repeat("\xC3\xA9", 254) + "c",
       {{repeat("\xC3\xA9", 254) + "c", accented, 1, 1}}},
      {"256 characters", repeat("z", 255) + "c", {}},
      {"a megabyte", repeat("a", 1 << 20), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.suggest(c.input, 5, "tag"), c.expected) << c.what;
  }
}

// Every word costs a pass over each dictionary: a pasted document is refused, not scanned.
TEST(SearchSuggest, InputsOfMoreThan256WordsAreRefused) {
  SuggestIndex f;
  f.put("quick brown");
  f.commit();
  std::string words;
  for (int i = 0; i < 255; ++i) words += "zz ";
  EXPECT_EQ(f.suggest(words + "quikc", 5), (std::vector<Suggestion>{{"quikc", "quick", 1, 1}}));
  auto refused = f.index().suggest("body", words + "quikc brwn", 5);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), FtsError::invalid("SUGGEST takes at most 256 words of input"));
}

// Against a scan of the whole dictionary: every term within two edits of the word but the word
// itself, nearest first, then most frequent, then by bytes.
TEST(SearchSuggest, MatchesABruteForceScanOfTheDictionary) {
  SuggestIndex f;
  std::mt19937 rng(20240611);
  const std::string letters = "abcdefgh";
  auto random_word = [&](std::size_t min_len, std::size_t max_len) {
    std::uniform_int_distribution<std::size_t> len(min_len, max_len);
    std::uniform_int_distribution<std::size_t> letter(0, letters.size() - 1);
    std::string w(len(rng), 'a');
    for (char& c : w) c = letters[letter(rng)];
    return w;
  };
  // Words are drawn and measured in ASCII and stored with h spelt as the two-byte \u00e9, so
  // distances count characters, not bytes; it still sorts last, as h does.
  auto utf8 = [](const std::string& ascii) {
    std::string out;
    for (const char c : ascii) out += c == 'h' ? std::string("\xC3\xA9") : std::string(1, c);
    return out;
  };
  std::set<std::string> dictionary;
  while (dictionary.size() < 5000) dictionary.insert(random_word(3, 7));
  const std::vector<std::string> terms(dictionary.begin(), dictionary.end());
  std::map<std::string, std::uint64_t> doc_freq;
  // Rows of one to three terms in four segments; a term may occur in several of them.
  std::uniform_int_distribution<std::size_t> pick(0, terms.size() - 1);
  std::uniform_int_distribution<int> words_per_row(1, 3);
  std::size_t next = 0;
  for (int segment = 0; segment < 4; ++segment) {
    for (int r = 0; r < 1500; ++r) {
      std::set<std::string> row_terms;
      // Every term appears at least once; later rows repeat random ones.
      if (next < terms.size()) row_terms.insert(terms[next++]);
      const int extra = words_per_row(rng);
      for (int k = 0; k < extra; ++k) row_terms.insert(terms[pick(rng)]);
      std::string text;
      for (const auto& t : row_terms) {
        text += utf8(t) + " ";
        ++doc_freq[t];
      }
      f.put(text);
    }
    f.commit();
  }
  while (next < terms.size()) {
    f.put(utf8(terms[next]));
    ++doc_freq[terms[next++]];
  }
  f.commit();
  ASSERT_GE(f.segments(), 2u);

  std::uniform_int_distribution<int> choice(0, 3);
  std::uniform_int_distribution<std::size_t> at(0, 7);
  for (int round = 0; round < 150; ++round) {
    std::string word;
    switch (choice(rng)) {
      case 0:  // a random word, often far from everything
        word = random_word(2, 8);
        break;
      case 1:  // a dictionary word itself
        word = terms[pick(rng)];
        break;
      default: {  // a dictionary word with one or two random edits
        word = terms[pick(rng)];
        for (int e = choice(rng) % 2; e >= 0; --e) {
          const std::size_t i = at(rng) % (word.size() + 1);
          switch (choice(rng)) {
            case 0:
              word.insert(word.begin() + static_cast<long>(i), letters[at(rng)]);
              break;
            case 1:
              if (i < word.size()) word.erase(i, 1);
              break;
            case 2:
              if (i + 1 < word.size()) std::swap(word[i], word[i + 1]);
              break;
            default:
              if (i < word.size()) word[i] = letters[at(rng)];
              break;
          }
        }
      }
    }
    if (word.empty()) continue;
    std::vector<Suggestion> expected;
    for (const auto& t : terms) {
      const unsigned d = osa(word, t);
      if (t == word || d > 2) continue;
      expected.push_back({utf8(word), utf8(t), doc_freq[t], static_cast<std::uint8_t>(d)});
    }
    std::sort(expected.begin(), expected.end(), [](const Suggestion& a, const Suggestion& b) {
      if (a.distance != b.distance) return a.distance < b.distance;
      if (a.doc_freq != b.doc_freq) return a.doc_freq > b.doc_freq;
      return a.suggestion < b.suggestion;
    });
    ASSERT_EQ(f.suggest(utf8(word), 100'000), expected) << word;
    const std::size_t limit = 3;
    if (expected.size() > limit) expected.resize(limit);
    ASSERT_EQ(f.suggest(utf8(word), limit), expected) << word;
  }
}

}  // namespace
}  // namespace kvoril_fts::index
