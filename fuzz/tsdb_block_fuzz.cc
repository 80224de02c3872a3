// A time-series block directory from untrusted files (a damaged disk, a hostile copy), in
// memory through FaultFs. The input is split into the three files of a block:
//   u16 LE n, n bytes meta.json; u16 LE m, m bytes series.dat; the rest is chunks.dat
// (a missing piece is an empty file). The block either fails to open with an error, or every
// read path agrees: the range read of each series (the query's), the raw chunks (compaction's)
// decoded, a store's query over the block, and the store's fold of each series a chunk at a time
// give the same samples or all fail.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "kvoril_storage/fault_fs.h"
#include "kvoril_tsdb/block.h"
#include "kvoril_tsdb/tsdb.h"

namespace {

using kvoril_fuzz::Input;
using kvoril_storage::posfile::FaultFs;
using kvoril_tsdb::Labels;
using kvoril_tsdb::Sample;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
const std::filesystem::path kStore = "/d";
const std::filesystem::path kBlock = "/d/blocks/b-00000001";

bool same(const std::vector<Sample>& a, const std::vector<Sample>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!kvoril_tsdb::same_sample(a[i], b[i])) return false;
  }
  return true;
}

// Per label list, every sample of every series with it, sorted with one per timestamp.
using BySeries = std::map<Labels, std::vector<Sample>>;

void collapse(BySeries& all) {
  for (auto it = all.begin(); it != all.end();) {
    kvoril_tsdb::sort_and_collapse(it->second);
    it = it->second.empty() ? all.erase(it) : std::next(it);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  auto meta = in.bytes(in.u16());
  auto series = in.bytes(in.u16());
  auto chunks = in.rest();
  auto fs = std::make_shared<FaultFs>();
  fs->put_file(kBlock / kvoril_tsdb::block::kMetaFile, meta);
  fs->put_file(kBlock / kvoril_tsdb::block::kSeriesFile, series);
  fs->put_file(kBlock / kvoril_tsdb::block::kChunksFile, chunks);

  namespace block = kvoril_tsdb::block;
  auto opened = block::Block::open(fs, kBlock);
  if (!opened) {
    (void)opened.error().to_string();
    return 0;
  }
  const block::Block& b = **opened;
  auto file = b.open_chunks();
  FUZZ_CHECK(file.has_value(), "an opened block's chunks.dat does not open");

  // The query's reader.
  std::optional<std::string> read_error;
  BySeries read;
  for (const block::BlockSeries& s : b.series()) {
    std::vector<Sample> out;
    auto r = block::Block::read_series_into(b.dir(), **file, s, kMin, kMax, out);
    if (!r) {
      if (!read_error) read_error = r.error().to_string();
      continue;
    }
    auto& into = read[s.labels];
    into.insert(into.end(), out.begin(), out.end());
  }

  // Compaction's reader, whose chunks are decoded as a merge decodes them.
  auto raw = b.raw_series();
  std::optional<std::string> raw_error;
  BySeries decoded;
  if (raw) {
    for (const auto& [labels, list] : *raw) {
      for (const kvoril_tsdb::SealedChunk& c : list) {
        auto samples = kvoril_tsdb::decode_blob(c.bytes);
        if (!samples) {
          if (!raw_error) raw_error = samples.error().to_string();
          continue;
        }
        FUZZ_CHECK(samples->size() == c.count,
                   "a raw chunk decodes to another count than its reference claims");
        auto& into = decoded[labels];
        into.insert(into.end(), samples->begin(), samples->end());
      }
    }
  } else {
    raw_error = raw.error().to_string();
  }
  FUZZ_CHECK(read_error.has_value() == raw_error.has_value(),
             "the query's reader and compaction's disagree about damage: " +
                 read_error.value_or("none") + " / " + raw_error.value_or("none"));
  if (read_error) return 0;
  collapse(read);
  collapse(decoded);
  FUZZ_CHECK(read.size() == decoded.size(), "the two readers find different series");
  for (const auto& [labels, samples] : read) {
    auto it = decoded.find(labels);
    FUZZ_CHECK(it != decoded.end() && same(samples, it->second),
               "the two readers give different samples");
  }

  // A store holding the block answers a query over all time with the same samples.
  auto store = kvoril_tsdb::store::Tsdb::open(kStore, {}, fs);
  FUZZ_CHECK(store.has_value(),
             "a block that opens fails the store's open: " + store.error().to_string());
  auto q = (*store)->query({}, kMin, kMax);
  FUZZ_CHECK(q.has_value(), "a block both readers read fails the query: " + q.error().to_string());
  FUZZ_CHECK(q->size() == read.size(), "the query finds other series than the readers");
  for (const auto& [labels, samples] : *q) {
    auto it = read.find(labels);
    FUZZ_CHECK(it != read.end() && same(samples, it->second),
               "the query gives other samples than the readers");
  }

  // The fold hands over the query's samples, whether the chunks are in line with their
  // references or not.
  auto reads = (*store)->prepare_reads({}, kMin, kMax);
  FUZZ_CHECK(reads.has_value(), "a readable block fails the read's preparation");
  const kvoril_tsdb::store::Tick no_limit = [](std::uint64_t) -> kvoril_tsdb::Result<void> {
    return {};
  };
  for (std::size_t i = 0; i < reads->size(); ++i) {
    std::vector<Sample> folded;
    const kvoril_tsdb::store::SeriesReads::Fold fold{[&](std::span<const Sample> piece) {
                                                       folded.insert(folded.end(), piece.begin(),
                                                                     piece.end());
                                                     },
                                                     [&] { folded.clear(); }};
    FUZZ_CHECK(reads->fold(i, no_limit, fold).has_value(), "a readable series fails its fold");
    auto it = read.find(reads->labels(i));
    FUZZ_CHECK(folded.empty() ? it == read.end() : it != read.end() && same(folded, it->second),
               "the fold gives other samples than the readers");
  }
  return 0;
}
