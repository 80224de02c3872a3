// Segment building throughput: one SegmentWriter takes every document of the corpus (one stored
// text field indexed with positions) and writes the segment, beside the tokenize-only loop over
// the same documents with the same analyzer in the same run: the ceiling of the add path, which
// tokenizes, then records postings, positions, fieldnorms and stored documents. Counters:
// bytes_per_second (MB/s of text on one core) and docs_per_s.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "wendrix/directory/ram_directory.h"
#include "wendrix/index/index.h"
#include "wendrix/index/segment.h"
#include "wendrix/indexer/segment_writer.h"
#include "wendrix/schema/document/owned_value.h"
#include "wendrix_corpus.h"

namespace {

using wendrix_bench::corpus;
using wendrix_bench::corpus_bytes;
namespace schema = wendrix::schema;

// The index writer's default per-thread budget is far below this; a budget that holds the whole
// corpus keeps the measure to one segment.
constexpr std::uint64_t kBudget = std::uint64_t{1} << 30;

schema::Schema body_schema() {
  schema::SchemaBuilder b;
  schema::TextOptions body;
  body.stored = true;
  body.indexing = schema::TextFieldIndexing{schema::IndexRecordOption::kWithFreqsAndPositions,
                                            true, "default"};
  (void)b.add_field(schema::FieldEntry("body", schema::FieldType::str(body)));
  return std::move(b).build();
}

const std::vector<schema::document::CompactDoc>& documents() {
  static const std::vector<schema::document::CompactDoc> docs = [] {
    std::vector<schema::document::CompactDoc> out;
    for (const std::string& text : corpus()) {
      schema::document::CompactDoc doc;
      (void)doc.add_field(0, schema::document::OwnedValue::str(text));
      out.push_back(std::move(doc));
    }
    return out;
  }();
  return docs;
}

void set_counters(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus_bytes()));
  state.counters["docs_per_s"] = benchmark::Counter(
      double(state.iterations() * documents().size()), benchmark::Counter::kIsRate);
}

// add_document for every document, then finalize (all six files written to a RAM directory).
void BM_SegmentWriter(benchmark::State& state) {
  const auto& docs = documents();
  for (auto _ : state) {
    state.PauseTiming();
    auto ram = std::make_shared<wendrix::directory::RamDirectory>();
    std::optional<wendrix::index::Index> index;
    index.emplace(*wendrix::index::IndexBuilder().schema(body_schema()).create(ram->box_clone()));
    auto segment = index->new_segment();
    std::optional<wendrix::indexer::SegmentWriter> writer;
    writer.emplace(*wendrix::indexer::SegmentWriter::for_segment(kBudget, *segment));
    state.ResumeTiming();
    std::uint64_t opstamp = 0;
    for (const auto& doc : docs) {
      if (!writer->add_document({opstamp++, doc})) state.SkipWithError("add_document failed");
    }
    auto written = std::move(*writer).finalize();
    if (!written) state.SkipWithError(written.error().to_string().c_str());
    state.PauseTiming();
    writer.reset();
    segment = std::unexpected(wendrix::WendrixError::internal_error("released"));
    index.reset();
    ram.reset();
    state.ResumeTiming();
  }
  set_counters(state);
}
BENCHMARK(BM_SegmentWriter)->Unit(benchmark::kMillisecond);

// The same documents through the field's analyzer only.
void BM_TokenizeOnly(benchmark::State& state) {
  auto analyzer = *wendrix::tokenizer::TokenizerManager::default_().get("default");
  std::size_t checksum = 0;
  for (auto _ : state) {
    for (const std::string& text : corpus()) {
      auto stream = analyzer.token_stream(text);
      while (stream.advance()) checksum += stream.token().text.size();
    }
  }
  benchmark::DoNotOptimize(checksum);
  (void)documents();
  set_counters(state);
}
BENCHMARK(BM_TokenizeOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
