#pragma once
// The kernel-documentation corpus of the search benchmarks: every Documentation/**/*.rst.gz of
// the linux-doc-6.1 package, read in path order and cut into blank-line separated paragraphs.
// `scripts/install-deps.sh --bench` installs it; KVORIL_WENDRIX_DOC_CORPUS moves its folder.

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace wendrix_bench {

namespace fs = std::filesystem;

inline constexpr const char* kDefaultCorpus = "/usr/share/doc/linux-doc-6.1/Documentation";

struct Paragraph {
  std::string path;  // relative to the corpus folder, without ".gz"
  std::string body;
};

struct Corpus {
  std::vector<Paragraph> docs;
  std::uint64_t body_bytes = 0;
  std::string missing;  // why there is no corpus
};

inline std::optional<std::string> gunzip(const fs::path& file) {
  gzFile in = gzopen(file.c_str(), "rb");
  if (in == nullptr) return std::nullopt;
  std::string out;
  char buf[1 << 16];
  for (int n; (n = gzread(in, buf, sizeof buf)) > 0;) out.append(buf, n);
  const bool ok = gzeof(in) != 0;
  gzclose(in);
  if (!ok) return std::nullopt;
  return out;
}

// The files are read as one text, in path order, and cut there: a paragraph runs on into the next
// file when a file does not end with an empty line, and is named by the file it starts in.
// Paragraphs are runs of non-empty lines; the lines of one keep their line feeds between them.
inline void cut_paragraphs(const std::string& text, const std::vector<std::size_t>& file_starts,
                           const std::vector<std::string>& paths, Corpus& corpus) {
  std::size_t start = std::string::npos;  // first byte of the open paragraph
  std::size_t end = 0;                    // one past its last line
  auto close = [&] {
    if (start == std::string::npos) return;
    auto file = std::upper_bound(file_starts.begin(), file_starts.end(), start) - 1;
    corpus.docs.push_back({paths[file - file_starts.begin()], text.substr(start, end - start)});
    corpus.body_bytes += end - start;
    start = std::string::npos;
  };
  for (std::size_t at = 0; at < text.size();) {
    std::size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    if (eol == at) {
      close();
    } else {
      if (start == std::string::npos) start = at;
      end = eol;
    }
    at = eol + 1;
  }
  close();
}

inline const Corpus& corpus() {
  static const Corpus loaded = [] {
    Corpus c;
    const char* env = std::getenv("KVORIL_WENDRIX_DOC_CORPUS");
    const fs::path root = env ? env : kDefaultCorpus;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
      c.missing = root.native() + " is missing: run scripts/install-deps.sh --bench";
      return c;
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const std::string name = entry.path().filename().native();
      if (entry.is_regular_file() && name.ends_with(".rst.gz")) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::string all;
    std::vector<std::size_t> file_starts;
    std::vector<std::string> paths;
    for (const fs::path& file : files) {
      auto text = gunzip(file);
      if (!text) {
        c.missing = "cannot read " + file.native();
        c.docs.clear();
        return c;
      }
      std::string rel = fs::relative(file, root.parent_path()).native();
      rel.resize(rel.size() - 3);
      file_starts.push_back(all.size());
      paths.push_back(std::move(rel));
      all += *text;
    }
    cut_paragraphs(all, file_starts, paths, c);
    if (c.docs.empty()) c.missing = "no .rst.gz file under " + root.native();
    return c;
  }();
  return loaded;
}

inline bool skip_without_corpus(benchmark::State& state) {
  if (corpus().missing.empty()) return false;
  state.SkipWithError(corpus().missing.c_str());
  for (auto _ : state) {
  }
  return true;
}

// A fresh folder kvoril-<bench>-bench-<pid>-<name> beside the others on the same file system,
// named by the process so that two runs at once do not remove each other's files.
inline fs::path fresh_dir(const std::string& bench, const std::string& name) {
  const fs::path dir = fs::temp_directory_path() /
                       ("kvoril-" + bench + "-bench-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

}  // namespace wendrix_bench
