// Index writer throughput on real prose: the kernel's reStructuredText documentation (every
// Documentation/**/*.rst.gz of the linux-doc package, in path order, cut into blank-line
// separated paragraphs) written to disk by this index writer with 1 and 4 workers, one final
// commit, beside Xapian (positions, no stemmer, body as data, one commit) and SQLite FTS5 (one
// transaction, one prepared insert). Both peers write from one thread. Counters: docs_per_s,
// MB_per_s (of body text), bytes_on_disk after the writer is closed, and cpu_s with
// docs_per_cpu_s: the process's CPU time over the same span, which a loaded machine does not
// inflate. The writer's runs also split their wall time into add_s (creating the writer and
// adding every document), commit_s (the commit, in which the workers write their segments) and
// close_s (closing the writer).
//
// Run under `taskset -c 0-3`. The corpus comes with `scripts/install-deps.sh --bench`; its folder
// can be moved with KVORIL_WENDRIX_DOC_CORPUS. Without it every benchmark skips with a message.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifdef KVORIL_BENCH_HAVE_XAPIAN  // set by the build when libxapian-dev is there
#include <xapian.h>
#endif

#include "wendrix/directory/mmap_directory/mmap_directory.h"
#include "wendrix/index/index.h"
#include "wendrix/indexer/index_writer.h"
#include "wendrix/schema/document/owned_value.h"
#include "wendrix_doc_corpus.h"

namespace {

namespace fs = std::filesystem;
namespace schema = wendrix::schema;
using schema::document::CompactDoc;
using schema::document::OwnedValue;
using wendrix_bench::corpus;
using wendrix_bench::Corpus;
using wendrix_bench::fresh_dir;
using wendrix_bench::Paragraph;
using wendrix_bench::skip_without_corpus;

constexpr std::uint64_t kBudget = 512'000'000;

std::uint64_t bytes_on_disk(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

// CPU seconds of the whole process (every thread) so far: on a shared machine the wall clock
// also counts the time other work held the CPUs, the CPU time does not.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

void set_counters(benchmark::State& state, double seconds, double cpu_seconds, std::uint64_t disk) {
  const Corpus& c = corpus();
  state.counters["cpu_s"] = benchmark::Counter(cpu_seconds);
  state.counters["docs_per_cpu_s"] = benchmark::Counter(double(c.docs.size()) / cpu_seconds);
  state.counters["docs_per_s"] = benchmark::Counter(double(c.docs.size()) / seconds);
  state.counters["MB_per_s"] = benchmark::Counter(double(c.body_bytes) / seconds / 1e6);
  state.counters["bytes_on_disk"] = benchmark::Counter(double(disk));
  state.counters["docs"] = benchmark::Counter(double(c.docs.size()));
}

schema::Schema corpus_schema() {
  schema::SchemaBuilder b;
  schema::TextOptions path;
  path.stored = true;
  path.indexing = schema::TextFieldIndexing{schema::IndexRecordOption::kBasic, false, "raw"};
  (void)b.add_field(schema::FieldEntry("path", schema::FieldType::str(path)));
  schema::TextOptions body;
  body.stored = true;
  body.indexing =
      schema::TextFieldIndexing{schema::IndexRecordOption::kWithFreqsAndPositions, true, "default"};
  (void)b.add_field(schema::FieldEntry("body", schema::FieldType::str(body)));
  schema::NumericOptions id;
  id.indexed = true;
  id.fast = true;
  (void)b.add_field(schema::FieldEntry("id", schema::FieldType::u64(id)));
  return std::move(b).build();
}

// Arg: the number of workers (1, or 0 for the split of the budget over the process's CPUs).
void BM_IndexWriter(benchmark::State& state) {
  if (skip_without_corpus(state)) return;
  const Corpus& c = corpus();
  const fs::path dir = fresh_dir("index", "wendrix");
  double seconds = 0;
  double cpu_seconds = 0;
  // Where the wall time went: creating the writer and handing it every document, the commit
  // (the workers write their segments, then meta.json), and closing the writer.
  double add_seconds = 0;
  double commit_seconds = 0;
  for (auto _ : state) {
    auto mmap = wendrix::directory::MmapDirectory::open(dir);
    auto index = wendrix::index::IndexBuilder().schema(corpus_schema()).create(mmap->box_clone());
    if (!index) {
      state.SkipWithError(index.error().to_string().c_str());
      return;
    }
    // The documents are built before the clock starts: the figure is the writer's, not the
    // feeding thread's (the peers, too, are handed text that already exists).
    std::vector<CompactDoc> docs(c.docs.size());
    for (std::size_t i = 0; i < c.docs.size(); ++i) {
      (void)docs[i].add_field(0, OwnedValue::str(c.docs[i].path));
      (void)docs[i].add_field(1, OwnedValue::str(c.docs[i].body));
      (void)docs[i].add_field(2, OwnedValue::u64(i));
    }
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_seconds();
    std::optional<std::size_t> cpus;
    if (state.range(0) > 0) cpus = static_cast<std::size_t>(state.range(0));
    auto writer = wendrix::indexer::IndexWriter::create(*index, kBudget, cpus);
    if (!writer) {
      state.SkipWithError(writer.error().to_string().c_str());
      return;
    }
    state.counters["workers"] = benchmark::Counter(double((*writer)->num_threads()));
    for (CompactDoc& doc : docs) {
      if (!(*writer)->add_document(std::move(doc))) {
        state.SkipWithError("add_document failed");
        return;
      }
    }
    const auto added = std::chrono::steady_clock::now();
    auto committed = (*writer)->commit();
    if (!committed) {
      state.SkipWithError(committed.error().to_string().c_str());
      return;
    }
    const auto commit_end = std::chrono::steady_clock::now();
    writer->reset();  // waits for the merges the commit may have started
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    add_seconds = std::chrono::duration<double>(added - start).count();
    commit_seconds = std::chrono::duration<double>(commit_end - added).count();
    cpu_seconds = process_cpu_seconds() - cpu_start;
    state.SetIterationTime(seconds);
    // A figure counts only for an index that holds every document.
    auto meta = index->load_metas();
    std::uint64_t held = 0;
    if (meta) {
      for (const auto& segment : meta->segments) held += segment.num_docs();
    }
    if (held != c.docs.size()) {
      state.SkipWithError(("the index holds " + std::to_string(held) + " documents").c_str());
      return;
    }
  }
  set_counters(state, seconds, cpu_seconds, bytes_on_disk(dir));
  state.counters["add_s"] = benchmark::Counter(add_seconds);
  state.counters["commit_s"] = benchmark::Counter(commit_seconds);
  state.counters["close_s"] = benchmark::Counter(seconds - add_seconds - commit_seconds);
  // KVORIL_WENDRIX_BENCH_KEEP=<dir> keeps the 1-worker index there, to compare the files a
  // change writes against those written before it.
  const char* keep = std::getenv("KVORIL_WENDRIX_BENCH_KEEP");
  if (keep != nullptr && state.range(0) == 1) {
    fs::remove_all(keep);
    fs::rename(dir, keep);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_IndexWriter)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

#ifdef KVORIL_BENCH_HAVE_XAPIAN
void BM_Xapian(benchmark::State& state) {
  if (skip_without_corpus(state)) return;
  const Corpus& c = corpus();
  const fs::path dir = fresh_dir("index", "xapian");
  double seconds = 0;
  double cpu_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_seconds();
    {
      Xapian::WritableDatabase db(dir.native(), Xapian::DB_CREATE_OR_OVERWRITE);
      Xapian::TermGenerator terms;  // no stemmer: unstemmed terms with positions
      for (const Paragraph& p : c.docs) {
        Xapian::Document doc;
        doc.set_data(p.body);
        terms.set_document(doc);
        terms.index_text(p.body);
        db.add_document(doc);
      }
      db.commit();
      if (db.get_doccount() != c.docs.size()) {
        state.SkipWithError("Xapian holds fewer documents than were added");
        return;
      }
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu_seconds = process_cpu_seconds() - cpu_start;
    state.SetIterationTime(seconds);
  }
  set_counters(state, seconds, cpu_seconds, bytes_on_disk(dir));
  fs::remove_all(dir);
}
BENCHMARK(BM_Xapian)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
#endif

void BM_SqliteFts5(benchmark::State& state) {
  if (skip_without_corpus(state)) return;
  const Corpus& c = corpus();
  const fs::path dir = fresh_dir("index", "fts5");
  const fs::path file = dir / "fts5.db";
  double seconds = 0;
  double cpu_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_seconds();
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, "CREATE VIRTUAL TABLE docs USING fts5(path UNINDEXED, body)",
                           nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, "INSERT INTO docs(path, body) VALUES (?1, ?2)", -1, &insert,
                                 nullptr) == SQLITE_OK;
    for (std::size_t i = 0; ok && i < c.docs.size(); ++i) {
      sqlite3_bind_text(insert, 1, c.docs[i].path.data(), int(c.docs[i].path.size()),
                        SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, c.docs[i].body.data(), int(c.docs[i].body.size()),
                        SQLITE_STATIC);
      ok = sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK;
    }
    sqlite3_finalize(insert);
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_close(db);
    if (!ok) return;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu_seconds = process_cpu_seconds() - cpu_start;
    state.SetIterationTime(seconds);
    sqlite3_int64 held = -1;
    if (sqlite3_open(file.c_str(), &db) == SQLITE_OK) {
      sqlite3_exec(
          db, "SELECT count(*) FROM docs",
          [](void* out, int, char** row, char**) {
            *static_cast<sqlite3_int64*>(out) = row[0] ? std::atoll(row[0]) : -1;
            return 0;
          },
          &held, nullptr);
    }
    sqlite3_close(db);
    if (held != static_cast<sqlite3_int64>(c.docs.size())) {
      state.SkipWithError("FTS5 holds fewer documents than were added");
      return;
    }
  }
  set_counters(state, seconds, cpu_seconds, bytes_on_disk(dir));
  fs::remove_all(dir);
}
BENCHMARK(BM_SqliteFts5)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
