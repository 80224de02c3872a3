#pragma once
// Block files: the durable, immutable form of a set of series' chunks.
//
// Directory blocks/b-{:08} (written as blocks/tmp-b-{:08}, renamed once complete) holding:
//   meta.json   {"seq":N,"min_ts":N,"max_ts":N,"series":N,"samples":N,"level":N}, compact; a
//               compaction output adds "write_seq":N, the newest write its inputs held
//   series.dat  varint S; S x (varint L; L x (string name, string value); varint C;
//               C x (varint offset, varint length, zigzag min_ts, zigzag max_ts, varint count))
//               in ascending label order; varints are LEB128, strings varint length + UTF-8
//   chunks.dat  the chunk blobs back to back, in series then chunk order; no header
// An empty block has min_ts i64::MAX and max_ts i64::MIN.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kvoril_storage/posfile.h"
#include "kvoril_tsdb/chunk.h"
#include "kvoril_tsdb/head.h"
#include "kvoril_tsdb/labels.h"
#include "kvoril_tsdb/summary.h"

namespace kvoril_tsdb::block {

namespace posfile = kvoril_storage::posfile;

inline constexpr const char* kMetaFile = "meta.json";
inline constexpr const char* kSeriesFile = "series.dat";
inline constexpr const char* kChunksFile = "chunks.dat";

struct ChunkRef {
  std::uint64_t offset = 0;
  std::int64_t min_ts = 0;
  std::int64_t max_ts = 0;
  std::uint32_t length = 0;
  std::uint16_t count = 0;
};

struct BlockSeries {
  Labels labels;
  std::vector<ChunkRef> chunks;
};

struct BlockMeta {
  std::uint64_t seq = 0;
  std::int64_t min_ts = 0;
  std::int64_t max_ts = 0;
  std::uint64_t series = 0;
  std::uint64_t samples = 0;
  std::uint32_t level = 0;
  // Absent when it equals seq, as for every block written by a flush or a merge.
  std::optional<std::uint64_t> write_seq;
};

using SeriesChunks = std::vector<std::pair<Labels, std::vector<SealedChunk>>>;
using BlockPostings =
    std::unordered_map<std::string, std::unordered_map<std::string, std::vector<std::uint32_t>>>;

std::string block_dir_name(std::uint64_t seq);
std::string tmp_block_dir_name(std::uint64_t seq);

// Deletes a block directory so that no crash can leave it half deleted under its own name: it
// is renamed to a "tmp-" name first (which open clears away), then removed. Fails only when the
// rename does, with the block left whole.
Result<void> remove_block_dir(posfile::FileSystem& fs, const std::filesystem::path& dir);

std::string encode_meta(const BlockMeta& meta);
// "block meta: " and the JSON reader's message on failure.
Result<BlockMeta> decode_meta(std::string_view text);
Result<std::vector<BlockSeries>> decode_series(std::span<const std::uint8_t> image);
BlockPostings build_postings(const std::vector<BlockSeries>& series);

// Writes the series (sorted by labels) as block `seq` of `level` and gives its final path.
// `write_seq` is the newest write the block holds when it is not `seq` itself.
Result<std::filesystem::path> write_block(posfile::FileSystem& fs,
                                          const std::filesystem::path& blocks_dir,
                                          std::uint64_t seq, std::uint32_t level,
                                          const SeriesChunks& series,
                                          std::optional<std::uint64_t> write_seq = std::nullopt);

using SeriesSamples = std::pair<Labels, std::vector<Sample>>;

// A reference must lie inside a chunks.dat of `size` bytes: otherwise the corrupt-data error
// "corrupt block <dir>: …". Checked without forming offset + length, which can wrap.
Result<void> check_bounds(const std::filesystem::path& dir, const ChunkRef& ref,
                          std::uint64_t size);
// The length of an open chunks.dat.
Result<std::uint64_t> chunks_size(posfile::File& file);

// The most samples the chunk of a reference can hold: its count, and no more than its bytes
// can encode. A reservation taken from references is bounded by this.
std::size_t sample_bound(const ChunkRef& ref);

class Block {
 public:
  static Result<std::shared_ptr<Block>> open(posfile::FileSystemRef fs, std::filesystem::path dir);
  static Result<posfile::FileRef> open_chunks(posfile::FileSystem& fs,
                                              const std::filesystem::path& dir);
  static Result<std::vector<Sample>> read_chunk(posfile::File& file, std::uint64_t offset,
                                                std::uint32_t length);
  // The series' samples in [from, to] in chunk order (neither sorted nor de-duplicated);
  // nullopt when there are none. A reference past the end of the file, or whose count is not
  // its chunk's own, is the corrupt-data error "corrupt block <dir>: …".
  static Result<std::optional<SeriesSamples>> read_series(const std::filesystem::path& dir,
                                                          posfile::File& file,
                                                          const BlockSeries& series,
                                                          std::int64_t from, std::int64_t to);
  // The same samples appended to `out`.
  static Result<void> read_series_into(const std::filesystem::path& dir, posfile::File& file,
                                       const BlockSeries& series, std::int64_t from,
                                       std::int64_t to, std::vector<Sample>& out);
  // The undecoded chunks of the series overlapping [from, to], in reference order, each with its
  // count checked; `bytes` holds them while `visit` runs. Checked like read_series.
  using ChunkVisit =
      std::function<Result<void>(const ChunkRef& ref, std::span<const std::uint8_t> blob)>;
  static Result<void> for_each_chunk(const std::filesystem::path& dir, posfile::File& file,
                                     const BlockSeries& series, std::int64_t from, std::int64_t to,
                                     std::vector<std::uint8_t>& bytes, const ChunkVisit& visit);
  // The same for a chunks.dat of known `size`: no call asks the file for it.
  static Result<void> for_each_chunk_sized(const std::filesystem::path& dir, posfile::File& file,
                                           std::uint64_t size, const BlockSeries& series,
                                           std::int64_t from, std::int64_t to,
                                           std::vector<std::uint8_t>& bytes,
                                           const ChunkVisit& visit);
  // The same from `image`, the bytes of a chunks.dat of `size` bytes from offset `image_at` on:
  // a chunk it does not hold whole is the corrupt-data error, as one past the file's end is.
  static Result<void> for_each_chunk_in(const std::filesystem::path& dir,
                                        std::span<const std::uint8_t> image,
                                        std::uint64_t image_at, std::uint64_t size,
                                        const BlockSeries& series, std::int64_t from,
                                        std::int64_t to, const ChunkVisit& visit);

  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block();

  // Every series with its chunks read back undecoded, in block order; checked like read_series.
  Result<SeriesChunks> raw_series() const;
  Result<posfile::FileRef> open_chunks() const { return open_chunks(*fs_, dir_); }

  // Deletes the directory once the last holder drops the block, so that readers that took it
  // before it was retired finish their reads.
  void remove_when_dropped() { remove_on_drop_.store(true); }

  const std::filesystem::path& dir() const { return dir_; }
  const std::vector<BlockSeries>& series() const { return series_; }
  // Whether series() is in label order, as every written block's is.
  bool series_sorted() const { return series_sorted_; }
  // The position of the series with exactly these labels, by binary search in label order.
  std::optional<std::size_t> find_series(const Labels& labels) const;

  // One digest per series in block order, once a summary request has computed them; null
  // before. Blocks never change, so the cache is never invalidated.
  std::shared_ptr<const std::vector<SeriesDigest>> series_digests() const;
  // Sets the cache unless another caller already did; gives the cache in place.
  std::shared_ptr<const std::vector<SeriesDigest>> set_series_digests(
      std::vector<SeriesDigest> digests) const;
  const BlockPostings& postings() const { return postings_; }
  const BlockMeta& meta() const { return meta_; }
  std::uint64_t seq() const { return meta_.seq; }
  std::int64_t min_ts() const { return meta_.min_ts; }
  std::int64_t max_ts() const { return meta_.max_ts; }
  std::uint32_t level() const { return meta_.level; }
  std::uint64_t write_seq() const { return meta_.write_seq.value_or(meta_.seq); }

 private:
  Block() = default;

  posfile::FileSystemRef fs_;
  std::filesystem::path dir_;
  std::vector<BlockSeries> series_;
  BlockPostings postings_;
  BlockMeta meta_;
  std::atomic<bool> remove_on_drop_{false};
  // Written blocks list their series in label order; one that does not is searched in full.
  bool series_sorted_ = true;
  mutable std::mutex digests_mu_;
  mutable std::shared_ptr<const std::vector<SeriesDigest>> digests_;
};

using BlockRef = std::shared_ptr<Block>;

}  // namespace kvoril_tsdb::block
