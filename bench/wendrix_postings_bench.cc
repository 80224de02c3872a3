// Postings on one core:
//   DecodeBlocks/<simd>: walking a 1M-document list block by block, documents and frequencies
//     (items = documents/s); goal at least 200M documents/s per core with the vector code.
//   SegmentPostingsAdvance: the same list one document at a time through the doc set.
//   IntersectBySeek: leap-frogging seeks over two lists of 1M and 100k documents.
//   RecorderSubscribe/<option>: one occurrence recorded in the term index (ns per item); the
//     label reports heap allocations per occurrence, which must be 0 once the terms exist.

#include <benchmark/benchmark.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "base/test_allocations.h"
#include "wendrix/directory/managed_directory.h"
#include "wendrix/directory/ram_directory.h"
#include "wendrix/postings/postings_writer.h"
#include "wendrix/postings/segment_postings.h"
#include "wendrix/postings/serializer.h"
#include "wendrix_bitpacker/cpu.h"

namespace {
// Raised by the allocation hook below and read by the recorder benchmark as a difference of two
// loads. Relaxed order is enough because only the count matters and no other data is published
// through it.
std::atomic<std::uint64_t> g_allocations{0};
}

// Stands outside the unnamed namespace so that it has external linkage and code outside this file
// can call it. It must not allocate, or it would count itself.
void kvoril_test_note_allocation(std::size_t) { g_allocations.fetch_add(1, std::memory_order_relaxed); }

namespace {

using namespace wendrix;
using postings::SegmentPostings;
using schema::IndexRecordOption;
using Bytes = std::vector<std::uint8_t>;

// The postings bytes of one term written through the serializer.
Bytes write_term(std::uint32_t n, std::uint32_t max_gap, unsigned seed) {
  directory::RamDirectory ram;
  directory::ManagedDirectory managed = *directory::ManagedDirectory::wrap(ram.box_clone());
  schema::SchemaBuilder builder;
  schema::TextOptions text;
  text.indexing = schema::TextFieldIndexing{};
  text.indexing->record = IndexRecordOption::kWithFreqs;
  (void)builder.add_field(schema::FieldEntry("body", schema::FieldType::str(text)));
  postings::InvertedIndexSerializer s(*managed.open_write("s.term"), *managed.open_write("s.idx"),
                                      *managed.open_write("s.pos"), std::move(builder).build());
  auto field = s.new_field(schema::Field(0), n, std::nullopt);
  const std::uint8_t key[] = {'t'};
  (void)field->new_term(key, n, true);
  std::mt19937 rng(seed);
  std::uint32_t doc = 0;
  // Each gap is at least 1, so document ids strictly increase. With max_gap 8 the mean gap is 4.5
  // and a million documents reach about id 4.5 million; with 80 it is 40.5 and 100,000 documents
  // reach about 4.05 million, so the two lists overlap over almost their whole range.
  for (std::uint32_t i = 0; i < n; ++i) {
    field->write_doc(doc, 1 + rng() % 8, {});
    doc += 1 + rng() % max_gap;
  }
  (void)field->close_term();
  (void)std::move(*field).close();
  (void)std::move(s).close();
  // Read back only after the field and then the serializer have been closed.
  auto file = directory::CompositeFile::open(*managed.open_read("s.idx"));
  auto bytes = file->open_read(0)->read_bytes();
  // The returned bytes begin after the first 8 of the field's data, which is where
  // SegmentPostings::open expects to start.
  return Bytes(bytes->as_slice().begin() + 8, bytes->as_slice().end());
}

// The static is built on the first call. Callers fetch it before their timed loop, so writing the
// list is never measured, and the reference stays valid between benchmarks.
const Bytes& million() {
  static const Bytes bytes = write_term(1'000'000, 8, 1);
  return bytes;
}
const Bytes& hundred_k() {
  static const Bytes bytes = write_term(100'000, 80, 2);
  return bytes;
}

// The count n must be the one the bytes were written with. Callers open inside the timed loop, so
// this cost is part of each iteration.
SegmentPostings open(const Bytes& bytes, std::uint32_t n) {
  return SegmentPostings::open(n, wendrix_common::OwnedBytes::copy_from(bytes), std::nullopt,
                               IndexRecordOption::kWithFreqs, IndexRecordOption::kWithFreqs)
      .value();
}

void BM_DecodeBlocks(benchmark::State& state) {
  wendrix_bitpacker::force_scalar_for_testing(state.range(0) == 0);
  const Bytes& bytes = million();
  std::uint64_t sum = 0;
  for (auto _ : state) {
    SegmentPostings sp = open(bytes, 1'000'000);
    auto& block = sp.block_cursor();
    while (!block.docs().empty()) {
      // Reading one document and one frequency per block makes the result depend on both decoded
      // arrays while adding little work of its own.
      sum += block.docs().back() + block.freqs()[0];
      block.advance();
    }
    benchmark::DoNotOptimize(sum);
  }
  // The switch outlives this function, so it is put back or the benchmarks that run later would
  // stay on scalar code.
  wendrix_bitpacker::force_scalar_for_testing(false);
  state.SetItemsProcessed(state.iterations() * 1'000'000);
  state.SetLabel(state.range(0) ? "simd" : "scalar");
}
BENCHMARK(BM_DecodeBlocks)->Arg(0)->Arg(1);

void BM_SegmentPostingsAdvance(benchmark::State& state) {
  const Bytes& bytes = million();
  for (auto _ : state) {
    SegmentPostings sp = open(bytes, 1'000'000);
    std::uint64_t sum = 0;
    for (auto d = sp.doc(); d != query::END_OF_DOCS; d = sp.advance()) sum += sp.term_freq();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 1'000'000);
}
BENCHMARK(BM_SegmentPostingsAdvance);

void BM_IntersectBySeek(benchmark::State& state) {
  const Bytes& a = million();
  const Bytes& b = hundred_k();
  for (auto _ : state) {
    SegmentPostings x = open(a, 1'000'000);
    SegmentPostings y = open(b, 100'000);
    std::uint32_t hits = 0;
    auto dx = x.doc();
    auto dy = y.doc();
    while (dx != query::END_OF_DOCS && dy != query::END_OF_DOCS) {
      // On a match only x moves; y catches up by seeking. If both stand at 12 and x advances to
      // 15, the next round seeks y to 15 or beyond.
      if (dx == dy) {
        ++hits;
        dx = x.advance();
      } else if (dx < dy) {
        dx = x.seek(dy);
      } else {
        dy = y.seek(dx);
      }
    }
    benchmark::DoNotOptimize(hits);
  }
  // Items are the documents of the shorter list, not the hits.
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_IntersectBySeek);

void BM_RecorderSubscribe(benchmark::State& state) {
  const auto option = static_cast<IndexRecordOption>(state.range(0));
  postings::IndexingContext ctx(1 << 16);
  std::unique_ptr<postings::PostingsWriter> writer = postings::postings_writer_for(option);
  std::vector<postings::IndexingTerm> terms;
  // Every term is recorded once for document 0 here, so the timed loop, which starts at document
  // 1, meets only terms that already exist.
  for (int i = 0; i < 1000; ++i) {
    postings::IndexingTerm t(0);
    const std::string text = "term" + std::to_string(i);
    t.append_bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    terms.push_back(t);
    (void)writer->subscribe(0, 0, terms.back(), ctx);
  }
  std::uint32_t doc = 1;
  std::uint32_t position = 0;
  std::size_t i = 0;
  // Taken after the setup, whose allocations must not count.
  const std::uint64_t allocations_before = g_allocations.load();
  std::uint64_t occurrences = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(writer->subscribe(doc, position++, terms[i], ctx));
    ++occurrences;
    // Each term occurs once per document: after 1000 occurrences the index wraps, the document id
    // grows and positions restart at 0.
    if (++i == terms.size()) {
      i = 0;
      ++doc;
      position = 0;
      ctx.journal.clear();  // as the segment writer does once a document is in
    }
  }
  const double per = static_cast<double>(g_allocations.load() - allocations_before) /
                     static_cast<double>(occurrences == 0 ? 1 : occurrences);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("allocations/occurrence=" + std::to_string(per));
}
BENCHMARK(BM_RecorderSubscribe)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
