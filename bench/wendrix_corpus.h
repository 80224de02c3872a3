/*
 * Draws weighted words from a fixed table into one long string, then slices that string into
 * documents. The slicing happens on first use, and the resulting list is kept and handed out by
 * reference, so later callers pay nothing for generation. The byte total is summed from that same
 * list.
 */
#pragma once
// The text corpus of the search-library benchmarks: generated sentences of common English words
// (Zipf-like frequencies, sentence case, punctuation, numbers, the odd accented loan word), about
// 8 MB cut into documents of about 2 KB between words. Always the same bytes (fixed seed).

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace wendrix_bench {

// Position sets frequency: "the" at index 0 has weight 1, "of" at index 1 has 1/2. Inserting or
// moving a word changes the generated text.
inline constexpr const char* kWords[] = {
    "the",
    "of",
    "and",
    "to",
    "in",
    "a",
    "is",
    "that",
    "for",
    "it",
    "as",
    "was",
    "with",
    "be",
    "by",
    "on",
    "not",
    "he",
    "this",
    "are",
    "or",
    "his",
    "from",
    "at",
    "which",
    "but",
    "have",
    "an",
    "had",
    "they",
    "you",
    "were",
    "their",
    "one",
    "all",
    "we",
    "can",
    "her",
    "has",
    "there",
    "been",
    "if",
    "more",
    "when",
    "will",
    "would",
    "who",
    "so",
    "no",
    "time",
    "people",
    "year",
    "way",
    "day",
    "thing",
    "man",
    "world",
    "life",
    "hand",
    "part",
    "child",
    "eye",
    "woman",
    "place",
    "work",
    "week",
    "case",
    "point",
    "government",
    "company",
    "number",
    "group",
    "problem",
    "fact",
    "running",
    "database",
    "distributed",
    "replication",
    "cluster",
    "storage",
    "engine",
    "searching",
    "indexed",
    "documents",
    "analysis",
    "throughput",
    "question",
    "answer",
    "national",
    "international",
    "development",
    "information",
    "understanding",
    "relationship",
    "responsibility",
    "café",
    "naïve",
    "résumé",
    "2024",
    "42",
    "100",
    "Mr",
    "London",
    "Europe",
    "September",
};

// Length is checked only between sentences, so the result can run past `bytes` by part of a
// sentence; 0 gives an empty string.
inline std::string make_corpus(std::size_t bytes) {
  // One generator feeds all three distributions, so an added or reordered draw alters all the text
  // after it.
  std::mt19937 rng(2024);
  // Zipf-like: word i is chosen with weight 1 / (i + 1).
  std::vector<double> weights;
  for (std::size_t i = 0; i < std::size(kWords); ++i) weights.push_back(1.0 / double(i + 1));
  std::discrete_distribution<std::size_t> word(weights.begin(), weights.end());
  std::uniform_int_distribution<int> sentence_length(6, 24);
  std::uniform_int_distribution<int> punct(0, 19);
  std::string out;
  while (out.size() < bytes) {
    const int n = sentence_length(rng);
    for (int i = 0; i < n; ++i) {
      std::string w = kWords[word(rng)];
      // Only ASCII lower case is shifted: "the" becomes "The", while "2024" and "London" stay as
      // they are.
      if (i == 0 && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 32);
      out += w;
      const int p = punct(rng);
      if (i + 1 == n) {
        // Of the 20 equally likely values, 15 end in a full stop, 3 in a question mark and 2 in an
        // exclamation mark.
        out += p < 15 ? ". " : p < 18 ? "? " : "! ";
      } else {
        out += p == 0 ? ", " : p == 1 ? "; " : p == 2 ? " - " : " ";
      }
    }
    if (punct(rng) == 0) out += "\n\n";
  }
  return out;
}

inline const std::vector<std::string>& corpus() {
  static const std::vector<std::string> docs = [] {
    const std::string text = make_corpus(8 << 20);
    std::vector<std::string> out;
    constexpr std::size_t kDocBytes = 2048;
    std::size_t start = 0;
    while (start < text.size()) {
      // With a space at byte 2051 and none from 2048 on before it, the first document is 2051
      // bytes and the next starts with that space. No byte is dropped, and the last document may
      // be shorter.
      std::size_t end = std::min(text.size(), start + kDocBytes);
      while (end < text.size() && text[end] != ' ') ++end;  // cut between words
      out.push_back(text.substr(start, end - start));
      start = end;
    }
    return out;
  }();
  return docs;
}

inline std::size_t corpus_bytes() {
  std::size_t n = 0;
  for (const std::string& d : corpus()) n += d.size();
  return n;
}

}  // namespace wendrix_bench
