// Aggregation requests from untrusted JSON run over a small fixed index of two segments: every
// bucket and metric collector (ranges with their gap filling and overlap checks, filter
// queries, composite sources with any after key, interval and order) gives a result or one
// error, never a stop. The same request run twice gives the same answer, and once the search
// is over no memory charge is left on the run's counter.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "fuzz/fuzz_util.h"
#include "wendrix/aggregation/agg_collector.h"
#include "wendrix/core/searcher.h"
#include "wendrix/directory/ram_directory.h"
#include "wendrix/query/all_query.h"
#include "wendrix/reader/index_reader.h"
#include "wendrix/testing/segment_fixture.h"

namespace {

using wendrix::schema::FieldEntry;
using wendrix::schema::FieldType;
using wendrix::schema::document::OwnedValue;

// The index and the reader are optional only because fixed_index() fills them in after
// construction: the index needs the directory, and the reader needs the committed index.
struct FixedIndex {
  std::shared_ptr<wendrix::directory::RamDirectory> ram =
      std::make_shared<wendrix::directory::RamDirectory>();
  std::optional<wendrix::index::Index> index;
  std::optional<wendrix::reader::IndexReader> reader;
};

// Fields are numbered in the order they are added, and fixed_index() fills documents by those
// numbers: title is 0, p is 1, and so on to j at 8. A field inserted in the middle would shift the
// numbers after it and put values into fields of another type.
wendrix::schema::Schema fixed_schema() {
  wendrix::schema::SchemaBuilder b;
  wendrix::schema::TextOptions title;
  title.indexing = wendrix::schema::TextFieldIndexing{
      wendrix::schema::IndexRecordOption::kWithFreqs, true, "default"};
  (void)b.add_field(FieldEntry("title", FieldType::str(title)));
  wendrix::schema::NumericOptions fast;
  fast.fast = true;
  fast.indexed = true;
  (void)b.add_field(FieldEntry("p", FieldType::u64(fast)));
  (void)b.add_field(FieldEntry("i", FieldType::i64(fast)));
  (void)b.add_field(FieldEntry("f", FieldType::f64(fast)));
  (void)b.add_field(FieldEntry("b", FieldType::boolean(fast)));
  wendrix::schema::DateOptions date;
  date.fast = true;
  (void)b.add_field(FieldEntry("d", FieldType::date(date)));
  wendrix::schema::TextOptions tag;
  tag.indexing =
      wendrix::schema::TextFieldIndexing{wendrix::schema::IndexRecordOption::kBasic, false, "raw"};
  tag.fast.value = wendrix::schema::FastFieldTextOptions::IsEnabled{true};
  (void)b.add_field(FieldEntry("t", FieldType::str(tag)));
  wendrix::schema::IpAddrOptions ip;
  ip.fast = true;
  (void)b.add_field(FieldEntry("ip", FieldType::ip_addr(ip)));
  wendrix::schema::JsonObjectOptions json;
  json.fast.value = wendrix::schema::FastFieldTextOptions::IsEnabled{true};
  (void)b.add_field(FieldEntry("j", FieldType::json_object(json)));
  return std::move(b).build();
}

// Built on the first call and never freed, so inputs run in one process share the index. Nothing
// writes to it afterwards, which keeps an input's answer independent of the inputs before it.
const FixedIndex& fixed_index() {
  static const FixedIndex* built = [] {
    auto* idx = new FixedIndex;
    idx->index.emplace(
        *wendrix::index::IndexBuilder().schema(fixed_schema()).create(idx->ram->box_clone()));
    // Both arrays are read at k % 4. Tag "a" stands at 0 and 3, so it covers 12 of the 24
    // documents, while "b" and "c" cover 6 each.
    const char* titles[] = {"foo bar", "bar", "foo", "baz qux"};
    const char* tags[] = {"a", "b", "c", "a"};
    for (int seg = 0; seg < 2; ++seg) {
      std::vector<wendrix::schema::document::CompactDoc> docs;
      for (int n = 0; n < 12; ++n) {
        // k numbers the documents across both segments, 0 to 23, and the field values derive from
        // it. Dates step by 40,000 seconds, except that k = 3 lands at -80,000, before the epoch.
        const int k = seg * 12 + n;
        wendrix::schema::document::CompactDoc doc;
        (void)doc.add_field(0, OwnedValue::str(titles[k % 4]));
        // Together with the next line this gives p zero, one or two values: k = 5 has none, k = 1
        // has 7, and k = 3 has 21 and then 3, not in ascending order.
        if (k % 5 != 0) (void)doc.add_field(1, OwnedValue::u64(static_cast<std::uint64_t>(k * 7)));
        if (k % 3 == 0) (void)doc.add_field(1, OwnedValue::u64(static_cast<std::uint64_t>(k)));
        (void)doc.add_field(2, OwnedValue::i64(k - 10));
        // Six documents (k = 1, 5, 9 and so on) have no f. The others run from -5 to 12.25, so
        // ranges can cross zero.
        if (k % 4 != 1) (void)doc.add_field(3, OwnedValue::f64(k * 0.75 - 5));
        (void)doc.add_field(4, OwnedValue::boolean(k % 2 == 0));
        (void)doc.add_field(5, OwnedValue::date(wendrix_common::DateTime::from_timestamp_secs(
                                   1'700'000'000 + static_cast<std::int64_t>(k) * 40'000 -
                                   (k == 3 ? 1'700'200'000 : 0))));
        (void)doc.add_field(6, OwnedValue::str(tags[k % 4]));
        (void)doc.add_field(7, OwnedValue::ip_addr(wendrix::schema::ipv4_mapped(
                                   10, 0, static_cast<std::uint8_t>(k % 3), 1)));
        // One JSON path holds three types, chosen by k % 3: k = 3 stores the string "a", k = 4 the
        // integer 4 and k = 5 the double 2.5.
        base::json::Value j = base::json::Value::object();
        if (k % 3 == 0) j.add_member("k", std::string(tags[k % 4]));
        if (k % 3 == 1) j.add_member("k", k);
        if (k % 3 == 2) j.add_member("k", k * 0.5);
        (void)doc.add_field(8, OwnedValue::from_json(std::move(j)));
        docs.push_back(std::move(doc));
      }
      // One commit per pass keeps the two groups of documents apart. A failure here does not
      // depend on the input, so it aborts.
      if (!wendrix::testing::write_and_commit(*idx->index, docs)) std::abort();
    }
    // The reader is made after both commits because it does not reload by itself.
    idx->reader.emplace(*idx->index->reader_builder()
                             .reload_policy(wendrix::reader::ReloadPolicy::kManual)
                             .try_into());
    return idx;
  }();
  return *built;
}

// The final JSON, or the error's text.
std::string run(const wendrix::aggregation::Aggregations& req,
                const wendrix::aggregation::AggregationLimits& limits) {
  // The searcher, collector and result are locals and only text is returned, so they are gone
  // before the caller looks at the memory counter.
  const wendrix::core::Searcher searcher = fixed_index().reader->searcher();
  const wendrix::aggregation::AggregationCollector collector(
      req, wendrix::aggregation::AggContextParams(limits, fixed_index().index->tokenizers()));
  auto out = searcher.search(wendrix::query::AllQuery(), collector);
  // An error becomes text too, so two runs that fail must fail with the same message.
  if (!out) return "error: " + out.error().to_string();
  return base::json::to_string_compact(wendrix::aggregation::to_json(*out));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = base::json::parse(kvoril_fuzz::as_text({data, size}));
  if (!value) return 0;
  auto req = wendrix::aggregation::aggregations_from_json(std::move(*value));
  if (!req) return 0;
  // Small limits keep wide histograms and many buckets cheap; they fail as errors.
  const wendrix::aggregation::AggregationLimits limits(2'000'000, 2'000);
  // Both runs use the same limits object. A charge left by the first would bring the second closer
  // to the limit and could change its answer, so the counter is checked between them.
  const std::string first = run(*req, limits);
  FUZZ_CHECK(!first.empty(), "an empty answer");
  FUZZ_CHECK(limits.memory_consumption() == 0, "a charge outlived the search: " + first);
  const std::string second = run(*req, limits);
  FUZZ_CHECK(first == second, first + "\n---\n" + second);
  return 0;
}
