#pragma once
// A range read split in two: what each series needs (its blocks and its head samples) is taken
// under the store's lock, and reading it happens afterwards, series by series, on any thread:
// the block files are immutable and the head samples are copies.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "kvoril_storage/posfile.h"
#include "kvoril_tsdb/block.h"
#include "kvoril_tsdb/chunk.h"
#include "kvoril_tsdb/labels.h"

namespace kvoril_tsdb::store {

namespace posfile = kvoril_storage::posfile;

// Called with each scanned piece's sample count; an error ends the query with it.
using Tick = std::function<Result<void>(std::uint64_t)>;

class SeriesReads {
 public:
  // Receives a series' samples in ascending pieces, or the word that the pieces so far are void
  // and all of them come again. A piece lives until `add` returns, in a buffer of the calling
  // thread that `add` must not fold into again.
  struct Fold {
    std::function<void(std::span<const Sample>)> add;
    std::function<void()> restart;
  };

  // One block's part of a series: the block's index in the read and the series' in the block.
  struct Source {
    std::size_t block = 0;
    std::uint32_t series = 0;
  };

  std::size_t size() const { return series_.size(); }
  // In label order.
  const Labels& labels(std::size_t i) const { return series_[i].labels; }
  // Samples the sources of series i can hold at most.
  std::size_t bound(std::size_t i) const { return series_[i].bound; }

  // The samples of series i in [from, to]: ascending, one per timestamp, the most recent write
  // winning. Every sample read is ticked.
  Result<std::vector<Sample>> read(std::size_t i, const Tick& tick) const;
  // What read gives for every series, those left empty omitted, in label order. Blocks are
  // read one after another, each in the order of its own series, then the head: each piece is
  // ticked in that order. Each series' labels and head copy are handed over, not copied, so the
  // answer is not held twice; the reads are spent afterwards.
  Result<std::vector<block::SeriesSamples>> take_all(const Tick& tick);
  // The same samples handed to `fold` a chunk at a time, without gathering them, when the chunks
  // of its sources and its head samples follow one another in time; otherwise read whole and
  // handed over once. A chunk out of line with its references restarts the fold from whole
  // samples.
  Result<void> fold(std::size_t i, const Tick& tick, const Fold& fold) const;

 private:
  friend class Tsdb;
  struct Series {
    Labels labels;
    std::vector<Source> sources;  // in the order their writes override one another
    std::vector<Sample> head;     // ascending, one per timestamp
    std::size_t bound = 0;
  };
  // The bytes of a block's chunks.dat from `at` on, read once for all its selected series.
  struct Image {
    std::uint64_t at = 0;
    std::vector<std::uint8_t> bytes;
  };
  // `charged` gathers the samples ticked, so that a fold it abandons is not charged twice.
  Result<bool> fold_chunks(const Series& s, const Tick& tick, const Fold& fold,
                           std::uint64_t& charged) const;
  // The chunks of one source in range, from the block's image when it has one; `bytes` holds
  // them otherwise.
  Result<void> for_each_chunk(const Source& src, std::vector<std::uint8_t>& bytes,
                              const block::Block::ChunkVisit& visit) const;

  std::int64_t from_ = 0;
  std::int64_t to_ = 0;
  std::vector<block::BlockRef> blocks_;
  std::vector<posfile::FileRef> files_;
  std::vector<std::uint64_t> sizes_;  // of each block's chunks.dat, once its file is open
  std::vector<std::optional<Image>> images_;
  std::vector<Series> series_;
};

}  // namespace kvoril_tsdb::store
