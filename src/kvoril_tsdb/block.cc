/*
 * Writes a block as a directory of three files (chunk bytes, series index, JSON meta) and reads it
 * back. write_block builds the directory under a temporary name and renames it once its contents
 * are synced, while Block::open decodes meta and index into memory and leaves the chunk bytes on
 * disk. Range reads take a series' chunk references from that index, check them against the file's
 * size, fetch the bytes and pass each chunk to a visitor. raw_series instead returns the sealed
 * chunks undecoded, in the form write_block accepts. Removal also starts with a rename, so a
 * half-deleted block does not keep its block name.
 */
#include "kvoril_tsdb/block.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/json.h"
#include "base/result.h"
#include "base/text.h"
#include "kvoril_tsdb/wal.h"

namespace kvoril_tsdb::block {
namespace {

// Used twice: as the limit at which write_block flushes its gathered chunks, and as the size of
// the window raw_series reads through.
constexpr std::size_t kChunkWriteBytes = 1u << 20;

TsdbError io(const kvoril_storage::StorageError& e) { return TsdbError::from_storage(e); }

// Turns a file-system result into a TsdbError result, so that KV_TRY can pass the error on from
// functions that return Result.
template <class T>
Result<T> io_result(posfile::Result<T> r) {
  if (!r) return std::unexpected(io(r.error()));
  // A void result has no value to move out, so the other branch would not compile for it.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

TsdbError corrupt_block(const std::filesystem::path& dir, std::string_view what) {
  return TsdbError::corrupt(fmt::format("corrupt block {}: {}", dir.string(), what));
}

// A chunk's own header count must be the one its reference claims: readers that trust either
// alone would disagree about the samples the block holds.
Result<void> check_count(const std::filesystem::path& dir, const ChunkRef& ref,
                         std::span<const std::uint8_t> blob) {
  if (blob.size() < kChunkHeaderBytes) {
    return std::unexpected(
        corrupt_block(dir, fmt::format("chunk at offset {} shorter than header", ref.offset)));
  }
  // The count is the first two header bytes, low byte first: 0x2c 0x01 gives 0x2c + 0x100 = 300.
  // The length check above makes both bytes readable.
  auto count = static_cast<std::uint16_t>(blob[0] | (blob[1] << 8));
  if (count == ref.count) return {};
  return std::unexpected(
      corrupt_block(dir, fmt::format("chunk at offset {} holds {} samples, its reference claims {}",
                                     ref.offset, count, ref.count)));
}

// Syncs the file itself only. Its name in the directory becomes durable when the caller syncs that
// directory, as write_block does before its rename.
Result<void> write_synced(posfile::FileSystem& fs, const std::filesystem::path& path,
                          std::span<const std::uint8_t> bytes) {
  posfile::FileRef f = KV_TRY(io_result(fs.open(path, posfile::OpenOptions::create_truncate())));
  KV_TRY(io_result(posfile::write_all_at(*f, bytes, 0)));
  return io_result(f->sync_all());
}

}  // namespace

// A reference must lie inside chunks.dat; checked so, without forming offset + length, which a
// damaged reference can wrap.
Result<void> check_bounds(const std::filesystem::path& dir, const ChunkRef& ref,
                          std::uint64_t size) {
  // With a size of 100, offset 90 and length 20 are refused because 20 > 100 - 90. The first test
  // must come first: it keeps the unsigned subtraction from wrapping.
  if (ref.offset <= size && ref.length <= size - ref.offset) return {};
  return std::unexpected(corrupt_block(
      dir, fmt::format("chunk reference at offset {} of {} bytes lies past the end of {} ({} "
                       "bytes)",
                       ref.offset, ref.length, kChunksFile, size)));
}

// Lets a caller ask for the size once and hand it to for_each_chunk_sized or for_each_chunk_in for
// many series.
Result<std::uint64_t> chunks_size(posfile::File& file) { return io_result(file.len()); }

// Sequence 7 becomes b-00000007. Eight digits is a minimum width, so names sort in numeric order
// only up to 99999999.
std::string block_dir_name(std::uint64_t seq) { return fmt::format("b-{:08}", seq); }
std::string tmp_block_dir_name(std::uint64_t seq) { return fmt::format("tmp-b-{:08}", seq); }

// The member names must stay equal to those decode_meta reads, or blocks already on disk stop
// opening.
std::string encode_meta(const BlockMeta& meta) {
  base::json::Writer w;
  w.begin_object();
  w.member("seq", meta.seq);
  w.member("min_ts", meta.min_ts);
  w.member("max_ts", meta.max_ts);
  w.member("series", meta.series);
  w.member("samples", meta.samples);
  w.member("level", meta.level);
  // Left out when equal to seq, so an absent write_seq means either that none was given or that it
  // was the same as seq.
  if (meta.write_seq && *meta.write_seq != meta.seq) w.member("write_seq", *meta.write_seq);
  w.end_object();
  return w.take();
}

Result<BlockMeta> decode_meta(std::string_view text) {
  BlockMeta meta;
  base::json::Reader r(text);
  auto read = r.read_struct(
      "BlockMeta",
      {base::json::field("seq", meta.seq), base::json::field("min_ts", meta.min_ts),
       base::json::field("max_ts", meta.max_ts), base::json::field("series", meta.series),
       base::json::field("samples", meta.samples), base::json::field("level", meta.level),
       base::json::field("write_seq", meta.write_seq)});
  // Asked only after the struct was read, so that the first error is the one reported.
  if (read) read = r.finish();
  if (!read) return std::unexpected(TsdbError::corrupt("block meta: " + read.error().to_string()));
  return meta;
}

// Parses the index in exactly the order write_block puts it: the series count, then for each
// series its labels followed by its chunk references. A change to one side needs the same change
// to the other.
Result<std::vector<BlockSeries>> decode_series(std::span<const std::uint8_t> image) {
  wal::Dec d{image};
  std::uint64_t count = KV_TRY(d.uvarint());
  std::vector<BlockSeries> out;
  // Every count is bounded by the bytes left (a series takes at least 2, a label 2, a chunk
  // reference 5) before anything is reserved for it.
  out.reserve(std::min<std::uint64_t>(count, d.remaining() / 2));
  for (std::uint64_t i = 0; i < count; ++i) {
    BlockSeries s;
    std::uint64_t labels = KV_TRY(d.uvarint());
    s.labels.reserve(std::min<std::uint64_t>(labels, d.remaining() / 2));
    for (std::uint64_t l = 0; l < labels; ++l) {
      std::string name = KV_TRY(d.string());
      std::string value = KV_TRY(d.string());
      s.labels.emplace_back(std::move(name), std::move(value));
    }
    std::uint64_t chunks = KV_TRY(d.uvarint());
    s.chunks.reserve(std::min<std::uint64_t>(chunks, d.remaining() / 5));
    for (std::uint64_t c = 0; c < chunks; ++c) {
      ChunkRef ref;
      ref.offset = KV_TRY(d.uvarint());
      std::uint64_t length = KV_TRY(d.uvarint());
      ref.min_ts = KV_TRY(d.zigzag());
      ref.max_ts = KV_TRY(d.zigzag());
      std::uint64_t samples = KV_TRY(d.uvarint());
      // Checked before the narrowing casts below, which would otherwise turn 65536 samples into 0
      // or a length of 2^32 + 10 into 10.
      if (length > std::numeric_limits<std::uint32_t>::max() ||
          samples > std::numeric_limits<std::uint16_t>::max())
        return std::unexpected(TsdbError::corrupt("chunk reference out of range"));
      ref.length = static_cast<std::uint32_t>(length);
      ref.count = static_cast<std::uint16_t>(samples);
      s.chunks.push_back(ref);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Maps label name, then value, to the positions in `series` that carry the pair. Positions are
// appended in rising order, so each list is sorted. They are the same indexes find_series returns,
// and hold only while the series vector keeps its order.
BlockPostings build_postings(const std::vector<BlockSeries>& series) {
  BlockPostings postings;
  for (std::size_t i = 0; i < series.size(); ++i) {
    for (const auto& [name, value] : series[i].labels)
      postings[name][value].push_back(static_cast<std::uint32_t>(i));
  }
  return postings;
}

// Returns the final directory. A failure before the rename leaves only the temporary directory,
// which the next call with the same seq clears.
Result<std::filesystem::path> write_block(posfile::FileSystem& fs,
                                          const std::filesystem::path& blocks_dir,
                                          std::uint64_t seq, std::uint32_t level,
                                          const SeriesChunks& series,
                                          std::optional<std::uint64_t> write_seq) {
  // Sorted through pointers: the caller keeps its list, and copying every chunk to sort it
  // cost more than writing the block.
  std::vector<const SeriesChunks::value_type*> order;
  order.reserve(series.size());
  for (const auto& s : series) order.push_back(&s);
  // Sorted labels let find_series use a binary search after open. Being stable, the sort keeps
  // entries with equal labels in the caller's order.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  std::filesystem::path final_dir = blocks_dir / block_dir_name(seq);
  // An earlier attempt may have left this directory behind. It is cleared first so that no old
  // file ends up in the new block, and the result is ignored because usually there is nothing to
  // remove.
  std::filesystem::path tmp = blocks_dir / tmp_block_dir_name(seq);
  (void)fs.remove_dir_all(tmp);
  KV_TRY(io_result(posfile::create_dir_all_durably(fs, tmp, 0777)));

  posfile::FileRef chunks =
      KV_TRY(io_result(fs.open(tmp / kChunksFile, posfile::OpenOptions::create_truncate())));
  std::vector<std::uint8_t> image;
  wal::put_uvarint(image, series.size());
  // Chunks are small: gathered into large writes instead of one call each.
  std::vector<std::uint8_t> pending;
  std::uint64_t total = 0;
  for (const auto& [labels, list] : series)
    for (const SealedChunk& c : list) total += c.bytes.size();
  pending.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(total, kChunkWriteBytes)));
  std::uint64_t written = 0;
  // Appends the gathered bytes at `written`, the file position already reached. `offset` further
  // down runs ahead of it by what is still pending, because references are recorded before their
  // bytes are on disk.
  auto write_pending = [&]() -> Result<void> {
    if (pending.empty()) return {};
    KV_TRY(io_result(posfile::write_all_at(*chunks, pending, written)));
    written += pending.size();
    pending.clear();
    return {};
  };
  std::uint64_t offset = 0;
  // Starting from the opposite extremes lets the first chunk set both. A block without chunks
  // keeps them, so its meta has min_ts above max_ts.
  std::int64_t min_ts = std::numeric_limits<std::int64_t>::max();
  std::int64_t max_ts = std::numeric_limits<std::int64_t>::min();
  std::uint64_t samples = 0;
  for (const auto* entry : order) {
    const auto& [labels, list] = *entry;
    wal::put_uvarint(image, labels.size());
    for (const auto& [name, value] : labels) {
      wal::put_string(image, name);
      wal::put_string(image, value);
    }
    wal::put_uvarint(image, list.size());
    for (const SealedChunk& c : list) {
      // Written before it would outgrow its reservation, so the buffer is never moved.
      if (pending.size() + c.bytes.size() > kChunkWriteBytes) KV_TRY(write_pending());
      pending.insert(pending.end(), c.bytes.begin(), c.bytes.end());
      // Offset, length, min_ts, max_ts, count: decode_series reads these five in the same order.
      // Two chunks of 40 and 25 bytes get offsets 0 and 40, the back-to-back layout that
      // Block::open relies on.
      wal::put_uvarint(image, offset);
      wal::put_uvarint(image, c.bytes.size());
      wal::put_zigzag(image, c.min_ts);
      wal::put_zigzag(image, c.max_ts);
      wal::put_uvarint(image, c.count);
      offset += c.bytes.size();
      min_ts = std::min(min_ts, c.min_ts);
      max_ts = std::max(max_ts, c.max_ts);
      samples += c.count;
    }
  }
  // The last partial buffer must reach the file before the sync below, or the index would refer to
  // bytes that were not written.
  KV_TRY(write_pending());
  KV_TRY(io_result(chunks->sync_all()));
  KV_TRY(write_synced(fs, tmp / kSeriesFile, image));
  BlockMeta meta{seq, min_ts, max_ts, series.size(), samples, level, write_seq};
  std::string json = encode_meta(meta);
  KV_TRY(write_synced(fs, tmp / kMetaFile,
                      std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size())));
  // The three names must be durable before the block can appear under its final name.
  KV_TRY(io_result(fs.sync_dir(tmp)));
  KV_TRY(io_result(fs.rename(tmp, final_dir)));
  // Makes the rename itself durable. Without it a crash could bring the directory back under its
  // temporary name after success was reported.
  KV_TRY(io_result(fs.sync_dir(blocks_dir)));
  return final_dir;
}

// Loads and checks everything but the chunk bytes. The Block is built only after all checks have
// passed, so a caller gets either a complete block or an error.
Result<std::shared_ptr<Block>> Block::open(posfile::FileSystemRef fs, std::filesystem::path dir) {
  std::vector<std::uint8_t> meta_bytes =
      KV_TRY(io_result(posfile::read_file(*fs, dir / kMetaFile)));
  std::string_view meta_text(reinterpret_cast<const char*>(meta_bytes.data()), meta_bytes.size());
  if (!base::is_valid_utf8(meta_text))
    return std::unexpected(
        TsdbError::io(kvoril_storage::IoError::other("stream did not contain valid UTF-8")));
  BlockMeta meta = KV_TRY(decode_meta(meta_text));
  std::vector<std::uint8_t> image = KV_TRY(io_result(posfile::read_file(*fs, dir / kSeriesFile)));
  std::vector<BlockSeries> series = KV_TRY(decode_series(image));
  // Only makes sure that chunks.dat is there, so that a block without it fails now and not at its
  // first read.
  KV_TRY(io_result(fs->stat(dir / kChunksFile)));
  // The writer lays the chunks back to back in reference order. References that share bytes
  // would let a small file stand for any number of samples, so each must begin at or after the
  // end of the one before it: what a read of the block decodes is bounded by chunks.dat (the
  // reads check each reference against the file's length).
  std::uint64_t end = 0;
  for (const BlockSeries& s : series) {
    for (const ChunkRef& ref : s.chunks) {
      // After a chunk covering bytes 0 to 39, a reference at 40 or later passes and one at 30 is
      // refused. The second test keeps the sum that becomes `end` from wrapping, which would let
      // later references overlap unnoticed.
      if (ref.offset < end || ref.length > std::numeric_limits<std::uint64_t>::max() - ref.offset) {
        return std::unexpected(corrupt_block(
            dir, fmt::format("chunk reference at offset {} of {} bytes overlaps the one before "
                             "it or runs past any file",
                             ref.offset, ref.length)));
      }
      end = ref.offset + ref.length;
    }
  }
  std::shared_ptr<Block> b(new Block());
  // The postings and the sorted flag are both derived from `series`, so they must be computed
  // before it is moved into the block.
  b->postings_ = build_postings(series);
  // Tested instead of assumed: an index in another order still opens, and find_series then scans
  // it.
  b->series_sorted_ =
      std::is_sorted(series.begin(), series.end(),
                     [](const auto& x, const auto& y) { return x.labels < y.labels; });
  b->series_ = std::move(series);
  b->meta_ = meta;
  b->fs_ = std::move(fs);
  b->dir_ = std::move(dir);
  return b;
}

// The directory goes when the last shared_ptr to the block does, so readers still holding the
// block can finish. A destructor has no way to report a failure, so the result is dropped.
Block::~Block() {
  if (remove_on_drop_.load() && fs_) (void)remove_block_dir(*fs_, dir_);
}

// Renames b-00000007 to tmp-gone-b-00000007 before deleting anything, so a crash midway cannot
// leave a block with some of its files missing under its real name. Only a failed rename is
// reported.
Result<void> remove_block_dir(posfile::FileSystem& fs, const std::filesystem::path& dir) {
  std::filesystem::path parent = dir.parent_path();
  std::filesystem::path gone = parent / ("tmp-gone-" + dir.filename().string());
  (void)fs.remove_dir_all(gone);
  KV_TRY(io_result(fs.rename(dir, gone)));
  // Gone under its name from here on; what is left is cleared at the next open.
  (void)fs.sync_dir(parent);
  (void)fs.remove_dir_all(gone);
  return {};
}

Result<posfile::FileRef> Block::open_chunks(posfile::FileSystem& fs,
                                            const std::filesystem::path& dir) {
  return io_result(fs.open(dir / kChunksFile, posfile::OpenOptions::read_only()));
}

// Reads and decodes a single chunk from a bare offset and length. A range past the end of the file
// is reported as a short read, an io error, where the visitor functions report a corrupt block.
Result<std::vector<Sample>> Block::read_chunk(posfile::File& file, std::uint64_t offset,
                                              std::uint32_t length) {
  // The file's size bounds what a damaged reference can make us allocate.
  std::uint64_t size = KV_TRY(io_result(file.len()));
  if (offset > size || length > size - offset)
    return std::unexpected(
        TsdbError::io(kvoril_storage::IoError::unexpected_eof("failed to fill whole buffer")));
  std::vector<std::uint8_t> bytes(length);
  KV_TRY(io_result(posfile::read_exact_at(file, bytes, offset)));
  return decode_blob(bytes);
}

std::size_t sample_bound(const ChunkRef& ref) {
  // The first sample takes 72 bits and each later one at least two (a repeated delta and
  // value), so a chunk's stream holds at most four samples per byte.
  std::uint64_t stream = ref.length < kChunkHeaderBytes ? 0 : ref.length - kChunkHeaderBytes;
  // A stream of 10 bytes gives at most 40, even if the reference claims 65535 samples. The
  // reference's own count wins when it is smaller.
  return static_cast<std::size_t>(std::min<std::uint64_t>(ref.count, stream * 4));
}

Result<void> Block::read_series_into(const std::filesystem::path& dir, posfile::File& file,
                                     const BlockSeries& series, std::int64_t from, std::int64_t to,
                                     std::vector<Sample>& out) {
  std::vector<std::uint8_t> bytes;
  // Each chunk decodes straight onto the end of `out`, which then drops what lies outside.
  return for_each_chunk(dir, file, series, from, to, bytes,
                        [&](const ChunkRef&, std::span<const std::uint8_t> blob) -> Result<void> {
                          const std::size_t before = out.size();
                          KV_TRY(decode_blob_into(blob, out));
                          // `before` marks where this chunk's samples begin, so the trimming
                          // leaves alone what earlier chunks or the caller put in `out`.
                          keep_in_range(out, before, from, to);
                          return {};
                        });
}

Result<void> Block::for_each_chunk(const std::filesystem::path& dir, posfile::File& file,
                                   const BlockSeries& series, std::int64_t from, std::int64_t to,
                                   std::vector<std::uint8_t>& bytes, const ChunkVisit& visit) {
  // Both ends are inclusive: for 100 to 200, a chunk spanning 50 to 100 is read and one starting
  // at 201 is not. The same test, negated, picks the chunks in the two functions below.
  const auto in_range = [&](const ChunkRef& ref) { return ref.max_ts >= from && ref.min_ts <= to; };
  if (std::none_of(series.chunks.begin(), series.chunks.end(), in_range)) return {};
  // The file's size bounds what a damaged reference can make us read or allocate.
  const std::uint64_t size = KV_TRY(io_result(file.len()));
  return for_each_chunk_sized(dir, file, size, series, from, to, bytes, visit);
}

// `bytes` is the caller's scratch buffer, reused between calls to save allocations. The blobs
// given to `visit` point into it and are valid only until it is next resized, so a visitor must
// copy what it wants to keep.
Result<void> Block::for_each_chunk_sized(const std::filesystem::path& dir, posfile::File& file,
                                         std::uint64_t size, const BlockSeries& series,
                                         std::int64_t from, std::int64_t to,
                                         std::vector<std::uint8_t>& bytes,
                                         const ChunkVisit& visit) {
  // Every reference in range is checked against the size before any span is formed. A series'
  // chunks lie back to back: the ones in range are read with one call.
  std::uint64_t lo = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t hi = 0;
  bool any = false;
  for (const ChunkRef& ref : series.chunks) {
    if (ref.max_ts < from || ref.min_ts > to) continue;
    KV_TRY(check_bounds(dir, ref, size));
    lo = std::min(lo, ref.offset);
    hi = std::max(hi, ref.offset + ref.length);
    any = true;
  }
  if (!any) return {};
  // References at 100 (50 bytes) and 150 (30 bytes) give lo 100 and hi 180, so 80 bytes are read
  // at once. If the chunks in range are all empty, lo is not below hi and nothing is read.
  bytes.resize(lo < hi ? hi - lo : 0);
  if (!bytes.empty()) KV_TRY(io_result(posfile::read_exact_at(file, bytes, lo)));
  return for_each_chunk_in(dir, bytes, lo, size, series, from, to, visit);
}

// `image` holds the file's bytes from position `image_at` on, while `size` is the length of the
// whole file. The visitor runs in reference order, and the first error, its own included, ends the
// walk.
Result<void> Block::for_each_chunk_in(const std::filesystem::path& dir,
                                      std::span<const std::uint8_t> image,
                                      std::uint64_t image_at, std::uint64_t size,
                                      const BlockSeries& series, std::int64_t from,
                                      std::int64_t to, const ChunkVisit& visit) {
  for (const ChunkRef& ref : series.chunks) {
    if (ref.max_ts < from || ref.min_ts > to) continue;
    KV_TRY(check_bounds(dir, ref, size));
    std::span<const std::uint8_t> blob;
    // An empty reference keeps an empty blob, which check_count then refuses as shorter than a
    // header.
    if (ref.length != 0) {
      // The tests run in this order so that neither subtraction can wrap. With image_at 100, a
      // reference at 150 maps to index 50 of the image.
      if (ref.offset < image_at || ref.offset - image_at > image.size() ||
          ref.length > image.size() - (ref.offset - image_at)) {
        return std::unexpected(corrupt_block(
            dir, fmt::format("chunk at offset {} of {} bytes lies outside the bytes read",
                             ref.offset, ref.length)));
      }
      blob = image.subspan(ref.offset - image_at, ref.length);
    }
    KV_TRY(check_count(dir, ref, blob));
    KV_TRY(visit(ref, blob));
  }
  return {};
}

// Yields nullopt when no sample falls in the range, so callers do not get a series with labels and
// no samples.
Result<std::optional<SeriesSamples>> Block::read_series(const std::filesystem::path& dir,
                                                        posfile::File& file,
                                                        const BlockSeries& series,
                                                        std::int64_t from, std::int64_t to) {
  std::vector<Sample> out;
  KV_TRY(read_series_into(dir, file, series, from, to, out));
  if (out.empty()) return std::optional<SeriesSamples>();
  return std::optional<SeriesSamples>(SeriesSamples{series.labels, std::move(out)});
}

Result<SeriesChunks> Block::raw_series() const {
  posfile::FileRef file = KV_TRY(open_chunks());
  std::uint64_t size = KV_TRY(io_result(file->len()));
  SeriesChunks out;
  out.reserve(series_.size());
  // Chunks are read through a window of the file: they are small and mostly in file order, so
  // one read serves many of them.
  std::vector<std::uint8_t> window;
  std::uint64_t window_at = 0;
  for (const BlockSeries& s : series_) {
    std::vector<SealedChunk> chunks;
    chunks.reserve(s.chunks.size());
    for (const ChunkRef& ref : s.chunks) {
      KV_TRY(check_bounds(dir_, ref, size));
      SealedChunk c;
      // A window of 500 bytes at 1000 serves a reference at 1400 of up to 100 bytes; one of 101
      // bytes misses.
      bool in_window = ref.offset >= window_at && ref.offset - window_at <= window.size() &&
                       ref.length <= window.size() - (ref.offset - window_at);
      // The new window starts at the missed chunk and is cut at the end of the file. check_bounds
      // has already shown that the chunk fits before that end, so the window is sure to contain
      // it.
      if (!in_window && ref.length <= kChunkWriteBytes) {
        window.resize(
            static_cast<std::size_t>(std::min<std::uint64_t>(kChunkWriteBytes, size - ref.offset)));
        KV_TRY(io_result(posfile::read_exact_at(*file, window, ref.offset)));
        window_at = ref.offset;
        in_window = true;
      }
      if (in_window) {
        auto from = window.begin() + static_cast<std::ptrdiff_t>(ref.offset - window_at);
        c.bytes.assign(from, from + ref.length);
      } else {
        // A chunk larger than the window is read straight into its own buffer, and the current
        // window stays usable for the chunks after it.
        c.bytes.resize(ref.length);
        KV_TRY(io_result(posfile::read_exact_at(*file, c.bytes, ref.offset)));
      }
      KV_TRY(check_count(dir_, ref, c.bytes));
      c.min_ts = ref.min_ts;
      c.max_ts = ref.max_ts;
      c.count = ref.count;
      chunks.push_back(std::move(c));
    }
    out.emplace_back(s.labels, std::move(chunks));
  }
  return out;
}

std::optional<std::size_t> Block::find_series(const Labels& labels) const {
  if (!series_sorted_) {
    for (std::size_t i = 0; i < series_.size(); ++i)
      if (series_[i].labels == labels) return i;
    return std::nullopt;
  }
  // Finds the first of several equal entries, as the scan above does, so both paths give the same
  // index.
  auto it = std::lower_bound(series_.begin(), series_.end(), labels,
                             [](const BlockSeries& s, const Labels& l) { return s.labels < l; });
  if (it == series_.end() || it->labels != labels) return std::nullopt;
  return static_cast<std::size_t>(it - series_.begin());
}

// Null until set_series_digests has stored a list. The returned pointer keeps the list alive after
// the lock is released.
std::shared_ptr<const std::vector<SeriesDigest>> Block::series_digests() const {
  std::lock_guard lock(digests_mu_);
  return digests_;
}

std::shared_ptr<const std::vector<SeriesDigest>> Block::set_series_digests(
    std::vector<SeriesDigest> digests) const {
  std::lock_guard lock(digests_mu_);
  // The first list stored wins. If two threads compute digests at once, the later one's list is
  // dropped and both get the same pointer, so a list already handed out is not replaced.
  if (!digests_) digests_ = std::make_shared<const std::vector<SeriesDigest>>(std::move(digests));
  return digests_;
}

}  // namespace kvoril_tsdb::block
