// The document store: English paragraphs (one stored text field each) written as an LZ4 store,
// inline and with the compressor thread (MB/s of document bytes), and random get_document_bytes
// with every block cached (hit) and with no cache (miss: a block read and decompressed per call).
// The same documents in their stored form are also written through add_raw_document, which
// leaves out the document codec. In the same run, Debian's `lz4 -b1 -B16K` compresses the store's
// raw block bytes (the same blocks, uncompressed) in 16 KiB blocks; the write rate is printed as a
// ratio of its compression rate (goal >= 0.7), and the hit as ns per call (goal < 1000). MB are
// 10^6 bytes.
//
// The corpus is generated: sentences of common English words with Zipf-like frequencies, cut at
// paragraph breaks. $WENDRIX_BENCH_MB sets its size (default 64), $WENDRIX_BENCH_ROUNDS the
// number of rounds (best kept).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "wendrix/directory/directory.h"
#include "wendrix/schema/document/binary_codec.h"
#include "wendrix/schema/document/compact_doc.h"
#include "wendrix/schema/document/owned_value.h"
#include "wendrix/schema/schema.h"
#include "wendrix/store/store_reader.h"
#include "wendrix/store/store_writer.h"

namespace {

using Clock = std::chrono::steady_clock;
using wendrix::store::StoreCompressor;
using wendrix::store::StoreReader;
using wendrix::store::StoreWriter;

// Only an unset variable gives the fallback. A set value is read as decimal up to its first
// non-digit, so "12x" gives 12, and text with no leading digits gives 0.
std::size_t env_or(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

// Since this never returns, callers can use a result straight after `if (!x) die(...)` without an
// else branch.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "wendrix_store_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The order is part of the data: make_paragraphs gives the word at index i the weight 1/(i+1).
// With these 88 words the weights sum to about 5.06, so the first word makes up roughly one draw
// in five and the second one in ten. Moving or adding words changes the text and so the figures.
// The accented entries put multi-byte UTF-8 into the corpus.
constexpr const char* kWords[] = {
    "the",     "of",        "and",     "to",       "a",          "in",      "is",      "that",
    "for",     "it",        "as",      "was",      "with",       "be",      "by",      "on",
    "not",     "he",        "this",    "are",      "or",         "his",     "from",    "at",
    "which",   "but",       "have",    "an",       "had",        "they",    "you",     "were",
    "their",   "one",       "all",     "we",       "can",        "her",     "has",     "there",
    "been",    "if",        "more",    "when",     "will",       "would",   "who",     "so",
    "no",      "time",      "people",  "year",     "between",    "after",   "first",   "world",
    "water",   "country",   "number",  "system",   "government", "school",  "history", "river",
    "company", "market",    "music",   "language", "mountain",   "railway", "century", "village",
    "station", "library",   "council", "museum",   "research",   "summer",  "winter",  "London",
    "Europe",  "September", "café",    "naïve",    "résumé",     "2024",    "42",      "1890",
};

// Paragraphs of 2 to 9 sentences.
std::vector<std::string> make_paragraphs(std::size_t bytes) {
  // The fixed seed gives the same paragraphs for the same size on each run with one standard
  // library, which keeps runs comparable.
  std::mt19937 rng(2024);
  std::vector<double> weights;
  for (std::size_t i = 0; i < std::size(kWords); ++i) weights.push_back(1.0 / double(i + 1));
  std::discrete_distribution<std::size_t> word(weights.begin(), weights.end());
  std::uniform_int_distribution<int> sentence_length(6, 24), sentences(2, 9), punct(0, 19);
  std::vector<std::string> out;
  std::size_t total = 0;
  // Paragraphs are added whole, so the result passes the requested size by less than one
  // paragraph.
  while (total < bytes) {
    std::string p;
    const int n_sentences = sentences(rng);
    for (int s = 0; s < n_sentences; ++s) {
      const int n = sentence_length(rng);
      for (int i = 0; i < n; ++i) {
        std::string w = kWords[word(rng)];
        // Only ASCII lowercase first letters are raised ('t' is 116, 'T' is 84); digits and words
        // already capitalised pass unchanged.
        if (i == 0 && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 32);
        p += w;
        const int c = punct(rng);
        // punct is uniform over 0 to 19. After the last word of a sentence, 0-14 gives a full stop
        // (75%), 15-17 a question mark (15%) and 18-19 an exclamation mark (10%). Elsewhere only 0
        // gives a comma (5%). Each choice ends in a space, so a paragraph does too.
        p += i + 1 == n ? (c < 15 ? ". " : c < 18 ? "? " : "! ") : (c == 0 ? ", " : " ");
      }
    }
    total += p.size();
    out.push_back(std::move(p));
  }
  return out;
}

// Keeps what is written in memory, or with no vector only counts it, so the timed runs measure
// the store and not first-touch page faults of a growing buffer.
class MemorySink final : public wendrix_common::TerminatingWrite {
 public:
  // The vector is borrowed, not owned, and has to outlive the sink's last write.
  explicit MemorySink(std::vector<std::uint8_t>* out) : out_(out) {}
  wendrix_common::IoResult<std::size_t> write(wendrix_common::Bytes buf) override {
    // Both modes report the whole buffer as taken, so the store writer never sees a short write.
    if (out_) out_->insert(out_->end(), buf.begin(), buf.end());
    return buf.size();
  }
  wendrix_common::IoResult<void> flush() override { return {}; }
  wendrix_common::IoResult<void> terminate_ref(wendrix_common::AntiCallToken) override {
    return {};
  }

 private:
  std::vector<std::uint8_t>* out_;
};

// The body stays empty unless the run was asked to keep its output; seconds is set either way.
struct Written {
  std::vector<std::uint8_t> body;
  double seconds = 0;
};

// The clock runs from creating the writer until close() returns, so work left for closing counts
// in the rate. With keep set, the time also includes growth of the body vector, and main therefore
// ignores the seconds of those runs.
Written write_store(const std::vector<wendrix::schema::document::CompactDoc>& docs,
                    const wendrix::schema::Schema& schema, StoreCompressor compressor,
                    bool dedicated_thread, bool keep = false) {
  Written w;
  const auto start = Clock::now();
  auto writer = StoreWriter::new_(
      wendrix::directory::make_write_ptr(std::make_unique<MemorySink>(keep ? &w.body : nullptr)),
      compressor, 16384, dedicated_thread);
  if (!writer) die(writer.error().to_string());
  for (const auto& doc : docs) {
    if (!writer->add_document(doc, schema)) die("add_document failed");
  }
  if (auto closed = std::move(*writer).close(); !closed) die(closed.error().to_string());
  w.seconds = seconds_since(start);
  return w;
}

// The same documents already in their stored form (as a merge copies them).
Written write_raw_store(const std::vector<std::vector<std::uint8_t>>& docs, bool dedicated_thread) {
  // No schema is needed here because the documents are already encoded. Block size and compressor
  // match the LZ4 runs of write_store, so the gap between the two rates comes from the document
  // path rather than from compression settings.
  Written w;
  const auto start = Clock::now();
  auto writer =
      StoreWriter::new_(wendrix::directory::make_write_ptr(std::make_unique<MemorySink>(nullptr)),
                        StoreCompressor::kLz4, 16384, dedicated_thread);
  if (!writer) die(writer.error().to_string());
  for (const auto& doc : docs) {
    if (!writer->add_raw_document(doc)) die("add_raw_document failed");
  }
  if (auto closed = std::move(*writer).close(); !closed) die(closed.error().to_string());
  w.seconds = seconds_since(start);
  return w;
}

// Both rates are in MB/s as lz4 prints them. A zero decompression rate means that figure was not
// found in the output.
struct Lz4Figures {
  double compress_mb_s = 0;
  double decompress_mb_s = 0;
};

// Runs `lz4 -b1 -B16K` on the file and reads its final figures.
Lz4Figures run_lz4_bench(const std::filesystem::path& file) {
  // popen reads standard output only, so standard error is merged in; the figures are then found
  // on either stream, and a failure message can show what lz4 said.
  const std::string command = "lz4 -b1 -B16K '" + file.native() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) die("cannot run lz4");
  std::string output;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  // A missing lz4 binary shows up here, not at popen, because the shell starts normally and then
  // exits with a non-zero status.
  if (::pclose(pipe) != 0) die("lz4 failed: " + output);
  // The last progress line holds the final figures: "... (2.718), 500.0 MB/s ,3000.0 MB/s".
  const std::size_t at = output.rfind("), ");
  if (at == std::string::npos) die("unexpected lz4 output: " + output);
  Lz4Figures f;
  char* end = nullptr;
  // Skipping the three characters "), " lands on the compression rate. For "(2.718), 500.0 MB/s
  // ,3000.0 MB/s" strtod reads 500.0 and leaves end just after it, so the comma search below
  // starts past the first comma and finds the one before 3000.0.
  f.compress_mb_s = std::strtod(output.c_str() + at + 3, &end);
  const std::size_t comma = output.find(',', static_cast<std::size_t>(end - output.c_str()));
  if (comma != std::string::npos)
    f.decompress_mb_s = std::strtod(output.c_str() + comma + 1, nullptr);
  return f;
}

// Ids are drawn before the clock starts, which keeps the generator out of the figure. The fixed
// seed makes a shorter run use the first ids of a longer one, so hits and misses are measured on
// the same sequence. num_docs must not be zero, as it is the divisor.
double lookup_ns(const StoreReader& reader, std::uint32_t num_docs, std::size_t lookups) {
  std::mt19937 rng(7);
  std::vector<std::uint32_t> ids(lookups);
  for (auto& id : ids) id = rng() % num_docs;
  // Summing the lengths and testing the sum keeps the results in use, so the loop cannot be
  // optimised away.
  std::size_t checksum = 0;
  const auto start = Clock::now();
  for (std::uint32_t id : ids) {
    auto bytes = reader.get_document_bytes(id);
    if (!bytes) die(bytes.error().to_string());
    checksum += bytes->len();
  }
  const double s = seconds_since(start);
  if (checksum == 0) die("empty documents");
  // Seconds become nanoseconds per call: 0.5 s over 1,000,000 lookups is 500 ns.
  return s * 1e9 / double(lookups);
}

}  // namespace

// The uncompressed store comes first because lz4 needs its blocks as an input file. Write rounds
// follow, then lookups on a kept LZ4 store. The goals are only printed: missing one still returns
// 0, while a failed step exits with 1 through die.
int main() {
  const std::size_t mb = env_or("WENDRIX_BENCH_MB", 64);
  // At least one round has to run, or the minimums below would keep their 1e30 starting values.
  const std::size_t rounds = std::max<std::size_t>(1, env_or("WENDRIX_BENCH_ROUNDS", 3));
  const std::vector<std::string> paragraphs = make_paragraphs(mb * 1000 * 1000);

  wendrix::schema::SchemaBuilder builder;
  wendrix::schema::TextOptions stored;
  stored.stored = true;
  if (!builder.add_field(
          wendrix::schema::FieldEntry("body", wendrix::schema::FieldType::str(stored))))
    die("schema");
  const wendrix::schema::Schema schema = std::move(builder).build();
  std::vector<wendrix::schema::document::CompactDoc> docs(paragraphs.size());
  std::size_t doc_bytes = 0;
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    // Field 0 is "body", the only field in the schema.
    if (!docs[i].add_field(0, wendrix::schema::document::OwnedValue::str(paragraphs[i])))
      die("doc");
    doc_bytes += paragraphs[i].size();
  }

  // The raw blocks: an uncompressed store's blocks region is exactly those bytes.
  Written plain = write_store(docs, schema, StoreCompressor::kNone, false, true);
  auto plain_reader = StoreReader::open(wendrix_common::FileSlice::from_vec(plain.body), 0);
  if (!plain_reader) die(plain_reader.error().to_string());
  // Only this many leading bytes of the body go to lz4, which leaves out whatever the store holds
  // after its blocks.
  const std::size_t raw_len = plain_reader->data().len();
  // The process id keeps simultaneous runs from overwriting each other's file.
  const std::filesystem::path blocks_file = std::filesystem::temp_directory_path() /
                                            ("wendrix_store_bench_" + std::to_string(::getpid()));
  {
    // The enclosing scope closes the stream, flushing it before lz4 opens the file.
    std::ofstream out(blocks_file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(plain.body.data()),
              static_cast<std::streamsize>(raw_len));
  }

  // Encoding happens ahead of the timed runs, so the raw figures exclude it.
  std::vector<std::vector<std::uint8_t>> stored_docs(docs.size());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (!wendrix::schema::document::write_stored_document(docs[i], schema, stored_docs[i]))
      die("codec");
  }

  double inline_s = 1e30, thread_s = 1e30, raw_inline_s = 1e30, raw_thread_s = 1e30;
  // Kept for the lookups and the size report; its time is not used.
  const Written lz4_store = write_store(docs, schema, StoreCompressor::kLz4, false, true);
  Lz4Figures lz4{};
  // Each round runs the four write variants and lz4 in turn, so a slow change in machine load
  // touches them all. The best time or rate of each is kept.
  for (std::size_t r = 0; r < rounds; ++r) {
    inline_s = std::min(inline_s, write_store(docs, schema, StoreCompressor::kLz4, false).seconds);
    thread_s = std::min(thread_s, write_store(docs, schema, StoreCompressor::kLz4, true).seconds);
    raw_inline_s = std::min(raw_inline_s, write_raw_store(stored_docs, false).seconds);
    raw_thread_s = std::min(raw_thread_s, write_raw_store(stored_docs, true).seconds);
    const Lz4Figures f = run_lz4_bench(blocks_file);
    lz4.compress_mb_s = std::max(lz4.compress_mb_s, f.compress_mb_s);
    lz4.decompress_mb_s = std::max(lz4.decompress_mb_s, f.decompress_mb_s);
  }
  std::filesystem::remove(blocks_file);

  const auto num_docs = static_cast<std::uint32_t>(docs.size());
  // Both readers open the same bytes and differ only in the cache argument.
  auto cached = StoreReader::open(wendrix_common::FileSlice::from_vec(lz4_store.body), 1 << 20);
  auto uncached = StoreReader::open(wendrix_common::FileSlice::from_vec(lz4_store.body), 0);
  if (!cached || !uncached) die("open");
  // Reading each document once loads the blocks before timing. Errors are dropped here, but
  // lookup_ns stops on them.
  for (std::uint32_t id = 0; id < num_docs; ++id) (void)cached->get_document_bytes(id);  // warm
  double hit_ns = 1e30, miss_ns = 1e30;
  for (std::size_t r = 0; r < rounds; ++r) {
    // Both results are per call, so the different lookup counts do not affect the comparison.
    hit_ns = std::min(hit_ns, lookup_ns(*cached, num_docs, 1'000'000));
    miss_ns = std::min(miss_ns, lookup_ns(*uncached, num_docs, 50'000));
  }

  // The rates count text bytes, not raw block or compressed bytes: 64 MB in 0.16 s is 400 MB/s, a
  // ratio of 0.8 against an lz4 rate of 500.
  const double inline_mb_s = double(doc_bytes) / inline_s / 1e6;
  const double thread_mb_s = double(doc_bytes) / thread_s / 1e6;
  const std::size_t blocks = [&] {
    std::size_t n = 0;
    auto cursor = plain_reader->skip_index().checkpoints();
    while (cursor.next()) ++n;
    return n;
  }();
  std::printf(
      "corpus: %zu paragraphs, %.1f MB of text, %zu blocks, raw blocks %.1f MB, "
      "lz4 store %.1f MB (%.3f)\n",
      docs.size(), double(doc_bytes) / 1e6, blocks, double(raw_len) / 1e6,
      double(lz4_store.body.size()) / 1e6, double(raw_len) / double(lz4_store.body.size()));
  std::printf("lz4 -b1 -B16K on the raw blocks: compress %.1f MB/s, decompress %.1f MB/s\n",
              lz4.compress_mb_s, lz4.decompress_mb_s);
  std::printf(
      "store write, inline compression:  %.1f MB/s  ratio to lz4 compress %.2f (goal >= 0.7)\n",
      inline_mb_s, inline_mb_s / lz4.compress_mb_s);
  std::printf(
      "store write, compressor thread:   %.1f MB/s  ratio to lz4 compress %.2f (goal >= 0.7)\n",
      thread_mb_s, thread_mb_s / lz4.compress_mb_s);
  // The numerator is again the text size, not the length of the encoded documents, so these rates
  // compare directly with the two above.
  const double raw_inline_mb_s = double(doc_bytes) / raw_inline_s / 1e6;
  const double raw_thread_mb_s = double(doc_bytes) / raw_thread_s / 1e6;
  std::printf("stored bytes (add_raw_document), inline:  %.1f MB/s  ratio %.2f\n", raw_inline_mb_s,
              raw_inline_mb_s / lz4.compress_mb_s);
  std::printf("stored bytes (add_raw_document), thread:  %.1f MB/s  ratio %.2f\n", raw_thread_mb_s,
              raw_thread_mb_s / lz4.compress_mb_s);
  std::printf("get_document_bytes, cache hit:  %.0f ns (goal < 1000)\n", hit_ns);
  std::printf("get_document_bytes, cache miss: %.0f ns\n", miss_ns);
  return 0;
}
