// The Unicode word tokenizer against ICU's word-break iterator, one thread, over the same texts:
// the word list of wamerican (texts of 64 words) and the blank-line separated paragraphs of the
// kernel documentation (Documentation/**/*.rst.gz of linux-doc-6.1, in path order); both come
// with scripts/install-deps.sh --bench. The tokenizer produces every
// token; ICU walks every boundary and reads each segment's rule status to tell words from the
// rest. Prints MB/s of both sides and their ratio.
//
// Then the default analyzer of a search index column (the standard one: words, long ones dropped,
// lowercased) as the indexer drives it, one process() pass per text, against the same stages
// chained from the generic tokenizer and filters; both produce the same tokens. Prints the CPU
// time per MB of each and their ratio.

#include <time.h>
#include <unicode/brkiter.h>
#include <unicode/utext.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kvoril_fts/analyzer/analyzer.h"
#include "kvoril_fts/analyzer/unicode_word_tokenizer.h"
#include "wendrix/tokenizer/lower_caser.h"
#include "wendrix/tokenizer/remove_long.h"
#include "wendrix/tokenizer/text_analyzer.h"

namespace {

constexpr const char* kWordList = "/usr/share/dict/american-english";
constexpr const char* kDocs = "/usr/share/doc/linux-doc-6.1/Documentation";
constexpr std::size_t kWordsPerText = 64;
constexpr std::size_t kMaxDocBytes = 64u << 20;

std::vector<std::string> word_texts() {
  std::vector<std::string> texts;
  std::ifstream in(kWordList);
  std::string word;
  std::string text;
  std::size_t words = 0;
  while (std::getline(in, word)) {
    if (!text.empty()) text += ' ';
    text += word;
    if (++words % kWordsPerText == 0) texts.push_back(std::move(text)), text.clear();
  }
  if (!text.empty()) texts.push_back(std::move(text));
  return texts;
}

std::string gunzip(const std::filesystem::path& path) {
  std::string out;
  gzFile in = gzopen(path.c_str(), "rb");
  if (!in) return out;
  char buf[1 << 16];
  for (int n; (n = gzread(in, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  gzclose(in);
  return out;
}

std::vector<std::string> paragraph_texts() {
  std::vector<std::string> texts;
  std::size_t bytes = 0;
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (auto it = std::filesystem::recursive_directory_iterator(kDocs, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file() && it->path().native().ends_with(".rst.gz")) {
      files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    std::istringstream in(gunzip(path));
    std::string line;
    std::string paragraph;
    while (std::getline(in, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) {
        if (!paragraph.empty()) bytes += paragraph.size(), texts.push_back(std::move(paragraph));
        paragraph.clear();
      } else {
        if (!paragraph.empty()) paragraph += '\n';
        paragraph += line;
      }
    }
    if (!paragraph.empty()) bytes += paragraph.size(), texts.push_back(std::move(paragraph));
    if (bytes > kMaxDocBytes) break;
  }
  return texts;
}

std::size_t total_bytes(const std::vector<std::string>& texts) {
  std::size_t n = 0;
  for (const auto& t : texts) n += t.size();
  return n;
}

template <class F>
double best_seconds(F&& run) {
  double best = 1e30;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

void compare(const char* name, const std::vector<std::string>& texts) {
  if (texts.empty()) {
    std::printf("%-12s no texts (install the corpora: scripts/install-deps.sh --bench)\n", name);
    return;
  }
  const double mb = static_cast<double>(total_bytes(texts)) / 1e6;
  kvoril_fts::analyzer::UnicodeWordTokenizer tokenizer;
  std::uint64_t ours = 0;
  const double ours_s = best_seconds([&] {
    ours = 0;
    for (const auto& text : texts) {
      auto stream = tokenizer.token_stream(text);
      while (stream.advance()) ours += stream.token().text.size() > 0;
    }
  });
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> words(
      icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) {
    std::printf("ICU word iterator: %s\n", u_errorName(status));
    return;
  }
  std::uint64_t icu_words = 0;
  const double icu_s = best_seconds([&] {
    icu_words = 0;
    UText text = UTEXT_INITIALIZER;
    for (const auto& t : texts) {
      UErrorCode s = U_ZERO_ERROR;
      utext_openUTF8(&text, t.data(), static_cast<std::int64_t>(t.size()), &s);
      words->setText(&text, s);
      for (std::int32_t end = words->next(); end != icu::BreakIterator::DONE; end = words->next()) {
        icu_words += words->getRuleStatus() != UBRK_WORD_NONE;
      }
    }
    utext_close(&text);
  });
  std::printf(
      "%-12s %8.1f MB  tokenizer %8.1f MB/s (%llu tokens)  ICU %8.1f MB/s (%llu words)"
      "  ratio %.2fx\n",
      name, mb, mb / ours_s, static_cast<unsigned long long>(ours), mb / icu_s,
      static_cast<unsigned long long>(icu_words), icu_s / ours_s);
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The best of five passes, in thread CPU seconds; the checksum folds every token's offsets,
// position, text length and last byte, so two analyzers that agree print the same one.
double best_cpu(wendrix::tokenizer::TextAnalyzer& analyzer, const std::vector<std::string>& texts,
                std::uint64_t& tokens, std::uint64_t& checksum) {
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    tokens = 0;
    checksum = 0;
    const double start = thread_cpu_seconds();
    for (const auto& text : texts) {
      auto stream = analyzer.token_stream(text);
      stream.process([&](const wendrix_tokenizer_api::Token& token) {
        ++tokens;
        checksum = checksum * 31 + token.text.size() + token.offset_from * 7 +
                   token.offset_to * 13 + token.position * 17 +
                   static_cast<unsigned char>(token.text.empty() ? 0 : token.text.back());
      });
    }
    best = std::min(best, thread_cpu_seconds() - start);
  }
  return best;
}

void compare_chain(const char* name, const std::vector<std::string>& texts) {
  if (texts.empty()) return;
  namespace wt = wendrix::tokenizer;
  const double mb = static_cast<double>(total_bytes(texts)) / 1e6;
  wt::TextAnalyzer standard = kvoril_fts::analyzer::Analyzer().build();
  wt::TextAnalyzer generic =
      wt::TextAnalyzer::builder(kvoril_fts::analyzer::UnicodeWordTokenizer())
          .filter(wt::RemoveLongFilter::limit(kvoril_fts::analyzer::kNamedTokenLengthLimit))
          .filter(wt::LowerCaser())
          .build();
  std::uint64_t standard_tokens = 0, standard_sum = 0, generic_tokens = 0, generic_sum = 0;
  const double generic_s = best_cpu(generic, texts, generic_tokens, generic_sum);
  const double standard_s = best_cpu(standard, texts, standard_tokens, standard_sum);
  std::printf(
      "%-12s standard analyzer %6.2f ms cpu/MB (%llu tokens, sum %016llx)  generic chain %6.2f "
      "ms cpu/MB (%llu tokens, sum %016llx)  ratio %.2fx\n",
      name, standard_s * 1e3 / mb, static_cast<unsigned long long>(standard_tokens),
      static_cast<unsigned long long>(standard_sum), generic_s * 1e3 / mb,
      static_cast<unsigned long long>(generic_tokens), static_cast<unsigned long long>(generic_sum),
      generic_s / standard_s);
}

}  // namespace

int main() {
  const std::vector<std::string> words = word_texts();
  const std::vector<std::string> docs = paragraph_texts();
  compare("wamerican", words);
  compare("linux-doc", docs);
  compare_chain("wamerican", words);
  compare_chain("linux-doc", docs);
  return 0;
}
