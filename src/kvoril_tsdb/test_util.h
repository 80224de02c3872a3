/*
 * Builds a store's files in memory so that tests control exactly what is there when it opens. A
 * test sets options_, writes segments and blocks through the put helpers, may alter a block's
 * series file, and then calls open. The helpers and the store share fs_, so faults and call counts
 * set up there apply to the store's own file access.
 */
#pragma once
// Fixture pieces for store tests: a store directory on a FaultFs, filled with WAL segments and
// blocks before the store opens.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "kvoril_storage/fault_fs.h"
#include "kvoril_tsdb/tsdb.h"

namespace kvoril_tsdb {

// Exact, bit for bit, so read results compare whole in tests.
inline bool operator==(const Sample& a, const Sample& b) { return same_sample(a, b); }
// Prints with the stream's default precision, so two samples that compare unequal may look the
// same in a failure message.
inline std::ostream& operator<<(std::ostream& os, const Sample& s) {
  return os << s.ts << "=" << s.value;
}

}  // namespace kvoril_tsdb

namespace kvoril_tsdb::store::testutil {

// The samples in a samples_record refer to their series by this id.
inline wal::Record series_record(std::uint64_t id, Labels labels) {
  return wal::Record{wal::SeriesRecord{id, std::move(labels)}};
}

// The wall time is a constant by default, so equal samples give equal segment bytes.
inline wal::Record samples_record(std::vector<wal::WalSample> samples, std::int64_t wall = 1) {
  return wal::Record{wal::SamplesRecord{wall, std::move(samples)}};
}

// Frames follow one another in the order given, with nothing added between them.
inline std::vector<std::uint8_t> segment_image(const std::vector<wal::Record>& records) {
  std::vector<std::uint8_t> image;
  for (const auto& r : records) {
    auto frame = wal::encode_frame(r.encode());
    image.insert(image.end(), frame.begin(), frame.end());
  }
  return image;
}

// Set options_ before writing blocks: the chunk span is used both to cut the chunks and to open
// the store.
class StoreFixture : public ::testing::Test {
 protected:
  static constexpr const char* kDir = "/d";

  void put_segment(std::uint64_t seq, const std::vector<wal::Record>& records) {
    fs_->put_file(std::filesystem::path(kDir) / "wal" / wal::segment_name(seq),
                  segment_image(records));
  }

  void put_block(std::uint64_t seq, const Labels& labels, const std::vector<Sample>& samples,
                 std::optional<std::uint64_t> write_seq = std::nullopt) {
    put_series_block(seq, {{labels, samples}}, write_seq);
  }

  // A failed assertion here leaves only this helper; the calling test carries on with the failure
  // recorded.
  void put_series_block(std::uint64_t seq,
                        const std::vector<std::pair<Labels, std::vector<Sample>>>& series,
                        std::optional<std::uint64_t> write_seq = std::nullopt) {
    ASSERT_TRUE(fs_->create_dir_all(std::filesystem::path(kDir) / "blocks", 0777));
    block::SeriesChunks chunks;
    for (const auto& [labels, samples] : series) {
      // A smaller block_span_ms cuts the same samples into more chunks, which is how tests get
      // series of many chunks.
      auto c = rechunk(samples, options_.block_span_ms);
      ASSERT_TRUE(c);
      chunks.emplace_back(labels, std::move(*c));
    }
    ASSERT_TRUE(block::write_block(*fs_, std::filesystem::path(kDir) / "blocks", seq, 0,
                                   std::move(chunks), write_seq));
  }

  // Rewrites a block's series.dat after `change` edited its decoded series, as damage would.
  void damage_series(std::uint64_t seq,
                     const std::function<void(std::vector<block::BlockSeries>&)>& change) {
    std::filesystem::path path =
        std::filesystem::path(kDir) / "blocks" / block::block_dir_name(seq) / block::kSeriesFile;
    // The block must have been written already, since its file contents are dereferenced
    // unchecked.
    auto series = block::decode_series(*fs_->contents(path));
    ASSERT_TRUE(series);
    change(*series);
    // The fields must be written in the order decode_series reads them. Only the series file is
    // replaced, so edited references can disagree with the chunks they point to.
    std::vector<std::uint8_t> image;
    wal::put_uvarint(image, series->size());
    for (const block::BlockSeries& s : *series) {
      wal::put_uvarint(image, s.labels.size());
      for (const auto& [name, value] : s.labels) {
        wal::put_string(image, name);
        wal::put_string(image, value);
      }
      wal::put_uvarint(image, s.chunks.size());
      for (const block::ChunkRef& c : s.chunks) {
        wal::put_uvarint(image, c.offset);
        wal::put_uvarint(image, c.length);
        // Signed encoding, because an edit may move a time below zero, as when 0 is shifted by
        // -1000.
        wal::put_zigzag(image, c.min_ts);
        wal::put_zigzag(image, c.max_ts);
        wal::put_uvarint(image, c.count);
      }
    }
    fs_->put_file(path, image);
  }

  // Gives null after recording the failure, so tests should assert the result before using it.
  std::unique_ptr<Tsdb> open() {
    auto r = Tsdb::open(kDir, options_, fs_);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? std::move(*r) : nullptr;
  }

  // Every sample of every series as "labels: ts=value ..." for comparisons.
  static std::vector<SeriesSamples> everything(Tsdb& t) {
    // No matchers and the widest range select everything stored; a failed query is recorded and
    // yields an empty list.
    auto r = t.query({}, std::numeric_limits<std::int64_t>::min(),
                     std::numeric_limits<std::int64_t>::max());
    EXPECT_TRUE(r);
    return r ? *r : std::vector<SeriesSamples>{};
  }

  static std::vector<std::int64_t> timestamps(const std::vector<Sample>& samples) {
    std::vector<std::int64_t> out;
    for (const Sample& s : samples) out.push_back(s.ts);
    return out;
  }

  // Tests assign a new instance to start from an empty disk; a store opened earlier is not moved
  // to it.
  std::shared_ptr<kvoril_storage::posfile::FaultFs> fs_ =
      std::make_shared<kvoril_storage::posfile::FaultFs>();
  TsdbOptions options_;
};

}  // namespace kvoril_tsdb::store::testutil
