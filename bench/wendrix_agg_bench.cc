// Terms aggregation throughput over 1,000,000 generated documents, one thread: a u64 field of
// 1,000 Zipf-distributed values and a string field of 100,000 terms, each with and without an
// avg sub-aggregation, under AllQuery and a term query matching about a quarter of the
// documents. Beside each run, the ceiling: a plain loop that reads the same column for the same
// documents through the block accessor and counts into a vector. Prints documents/s, ms and the
// ratio to the ceiling. No peer; no goal.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "wendrix/aggregation/agg_collector.h"
#include "wendrix/aggregation/agg_req.h"
#include "wendrix/aggregation/agg_segment_ctx.h"
#include "wendrix/core/searcher.h"
#include "wendrix/directory/ram_directory.h"
#include "wendrix/index/index.h"
#include "wendrix/indexer/index_writer.h"
#include "wendrix/query/all_query.h"
#include "wendrix/query/term_query.h"
#include "wendrix/reader/index_reader.h"
#include "wendrix_columnar/block_accessor.h"

namespace {

namespace schema = wendrix::schema;
namespace agg = wendrix::aggregation;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kDocs = 1'000'000;
// These numbers serve as field ids when documents and the term query are built, so their order
// must stay that of the add_field calls in bench_schema: body 0, u 1, s 2, v 3.
enum : std::uint32_t { kBody = 0, kU, kS, kV };

schema::Schema bench_schema() {
  schema::SchemaBuilder b;
  schema::TextOptions body;
  body.indexing = schema::TextFieldIndexing{schema::IndexRecordOption::kBasic, false, "raw"};
  (void)b.add_field(schema::FieldEntry("body", schema::FieldType::str(body)));
  // Shared by u and v: both are read through their columns, u as the terms field and v by the avg,
  // and no query looks them up.
  schema::NumericOptions fast;
  fast.fast = true;
  (void)b.add_field(schema::FieldEntry("u", schema::FieldType::u64(fast)));
  schema::TextOptions tag;
  tag.indexing = schema::TextFieldIndexing{schema::IndexRecordOption::kBasic, false, "raw"};
  // The aggregation and the ceiling loop read s by column, which this switches on; body goes
  // without one because it only serves the term query.
  tag.fast.value = schema::FastFieldTextOptions::IsEnabled{true};
  (void)b.add_field(schema::FieldEntry("s", schema::FieldType::str(tag)));
  (void)b.add_field(schema::FieldEntry("v", schema::FieldType::u64(fast)));
  return std::move(b).build();
}

// Zipf over 1..n with exponent 1 by inverse lookup in the cumulative weights.
class Zipf {
 public:
  // Turns the weights 1/(k+1) into running sums and divides by the total. For n = 3 the sums 1,
  // 1.5, 1.833 become 0.545, 0.818, 1. The last entry is a number divided by itself, exactly 1, so
  // a draw from [0, 1) cannot fall past the end.
  explicit Zipf(std::uint32_t n) : cdf_(n) {
    double sum = 0;
    for (std::uint32_t k = 0; k < n; ++k) cdf_[k] = sum += 1.0 / (k + 1);
    for (double& c : cdf_) c /= sum;
  }
  // Returns the zero-based index of the first entry not below the draw, so results run from 0 to n
  // - 1 and 0 is the most frequent. With n = 3, a draw of 0.6 gives 1.
  std::uint32_t operator()(std::mt19937_64& rng) {
    const double x = std::uniform_real_distribution<double>(0, 1)(rng);
    return static_cast<std::uint32_t>(std::lower_bound(cdf_.begin(), cdf_.end(), x) - cdf_.begin());
  }

 private:
  std::vector<double> cdf_;
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The documents the query matches, per segment.
std::vector<std::vector<std::uint32_t>> matching_docs(const wendrix::core::Searcher& searcher,
                                                      const wendrix::query::Query& q) {
  // One list per segment, in segment_readers() order and empty where nothing matches; ceiling_ms
  // pairs lists and segments by that position.
  std::vector<std::vector<std::uint32_t>> out;
  auto weight = q.weight(wendrix::query::ScoringMode::disabled(searcher.schema(), nullptr));
  if (!weight) std::abort();
  for (const auto& reader : searcher.segment_readers()) {
    std::vector<std::uint32_t> docs;
    auto scorer = (*weight)->scorer(reader, 1.0f);
    if (!scorer) std::abort();
    // A scorer already stands on its first match, so doc() is read before the first advance();
    // advancing first would lose one document per segment.
    for (auto d = (*scorer)->doc(); d != wendrix::query::END_OF_DOCS; d = (*scorer)->advance()) {
      if (reader.is_alive(d)) docs.push_back(d);
    }
    out.push_back(std::move(docs));
  }
  return out;
}

// Counts every value of the field's column for the given documents, in blocks of 64.
double ceiling_ms(const wendrix::core::Searcher& searcher, const std::string& field,
                  const std::vector<std::vector<std::uint32_t>>& docs, std::uint64_t& checksum) {
  // The clock also covers opening the column and allocating the counters, not just the counting
  // loop.
  const Clock::time_point start = Clock::now();
  for (std::size_t s = 0; s < docs.size(); ++s) {
    const auto& reader = searcher.segment_readers()[s];
    auto column = agg::get_ff_reader(reader, field, agg::ALL_BUT_BYTES);
    if (!column) std::abort();
    // Column values index the counters directly, hence one slot more than the largest value: for
    // u, at most 999, that is up to 1,000 slots.
    std::vector<std::uint32_t> counts(column->first.values->max_value() + 1, 0);
    wendrix_columnar::ColumnBlockAccessor<std::uint64_t> block;
    const auto& d = docs[s];
    for (std::size_t i = 0; i < d.size(); i += 64) {
      // The last block may be short: 100 documents are fetched as 64 and then 36.
      const std::size_t n = std::min<std::size_t>(64, d.size() - i);
      block.fetch_block(std::span(d.data() + i, n), column->first);
      for (std::uint64_t v : block.vals) ++counts[v];
    }
    // Adds the number of values counted to the caller's total, which keeps growing over repeated
    // calls.
    for (std::uint32_t c : counts) checksum += c;
  }
  return ms_since(start);
}

}  // namespace

int main() {
  auto ram = std::make_shared<wendrix::directory::RamDirectory>();
  auto index = wendrix::index::IndexBuilder().schema(bench_schema()).create(ram->box_clone());
  if (!index) return 1;
  {
    const Clock::time_point start = Clock::now();
    auto writer = wendrix::indexer::IndexWriter::create(*index, 1'000'000'000, 1);
    if (!writer) return 1;
    // The fixed seed repeats the same documents from run to run. u, s and v draw from this one
    // generator in turn, so an added or reordered draw changes all later values.
    std::mt19937_64 rng(23);
    Zipf zipf(1000);
    for (std::uint32_t n = 0; n < kDocs; ++n) {
      schema::document::CompactDoc doc;
      (void)doc.add_field(kBody, schema::document::OwnedValue::str(n % 4 == 0 ? "hit" : "miss"));
      (void)doc.add_field(kU, schema::document::OwnedValue::u64(zipf(rng)));
      (void)doc.add_field(kS,
                          schema::document::OwnedValue::str("s" + std::to_string(rng() % 100'000)));
      (void)doc.add_field(kV, schema::document::OwnedValue::u64(rng() % 1000));
      if (!(*writer)->add_document(std::move(doc))) return 1;
    }
    if (!(*writer)->commit()) return 1;
    std::printf("indexed %u documents in %.0f ms\n", kDocs, ms_since(start));
  }
  // Opened after the commit: with manual reloading, the reader stays at the index state it finds
  // here.
  auto reader =
      index->reader_builder().reload_policy(wendrix::reader::ReloadPolicy::kManual).try_into();
  if (!reader) return 1;
  const wendrix::core::Searcher searcher = reader->searcher();
  std::printf("segments: %zu\n", searcher.segment_readers().size());

  const wendrix::query::AllQuery all;
  const wendrix::query::TermQuery term(schema::Term::from_field_text(schema::Field(kBody), "hit"),
                                       schema::IndexRecordOption::kBasic);
  struct Q {
    const char* name;
    const wendrix::query::Query* query;
  };
  const Q queries[] = {{"AllQuery", &all}, {"TermQuery", &term}};
  std::printf("%-10s %-6s %-4s %12s %9s %12s %9s %6s\n", "query", "field", "avg", "docs/s", "ms",
              "ceiling/s", "ceil_ms", "ratio");
  for (const Q& q : queries) {
    // Matching happens once, outside the clock, so the ceiling pays for column reads alone while
    // the timed search also pays for running the query. AllQuery yields 1,000,000 documents,
    // TermQuery 250,000.
    const auto docs = matching_docs(searcher, *q.query);
    std::uint64_t matched = 0;
    for (const auto& d : docs) matched += d.size();
    for (const char* field : {"u", "s"}) {
      std::uint64_t checksum = 0;
      double ceiling = 1e300;
      for (int r = 0; r < 3; ++r)
        ceiling = std::min(ceiling, ceiling_ms(searcher, field, docs, checksum));
      // Both variants are held against the same ceiling, which never reads v, so the avg rows
      // carry the cost of a second column in their ratio.
      for (bool with_avg : {false, true}) {
        // With the avg, the pieces join to
        // {"t":{"terms":{"field":"u"},"aggs":{"a":{"avg":{"field":"v"}}}}}; the final two braces
        // close t and the whole request.
        std::string req = std::string(R"({"t":{"terms":{"field":")") + field + R"("})";
        if (with_avg) req += R"(,"aggs":{"a":{"avg":{"field":"v"}}})";
        req += "}}";
        auto parsed = base::json::parse(req);
        auto aggs = agg::aggregations_from_json(std::move(*parsed));
        if (!aggs) return 1;
        // Parsing and building the collector stay outside the clock, and the three rounds share
        // it.
        const agg::AggregationCollector collector(*aggs, std::nullopt);
        double best = 1e300;
        for (int r = 0; r < 3; ++r) {
          const Clock::time_point start = Clock::now();
          auto out = searcher.search(*q.query, collector);
          if (!out) {
            std::printf("error: %s\n", out.error().to_string().c_str());
            return 1;
          }
          // Best of three, as for the ceiling, taken while the result is still alive, so freeing
          // it is not timed.
          best = std::min(best, ms_since(start));
        }
        // Times are in ms, hence the division by 1000: 250,000 documents in 5 ms print as
        // 50,000,000 docs/s. The ratio is ceiling time over search time, so a 1 ms ceiling gives
        // 0.20, and higher is better.
        std::printf("%-10s %-6s %-4s %12.0f %9.1f %12.0f %9.1f %6.2f\n", q.name, field,
                    with_avg ? "yes" : "no", matched / (best / 1000), best,
                    matched / (ceiling / 1000), ceiling, ceiling / best);
      }
    }
  }
  return 0;
}
