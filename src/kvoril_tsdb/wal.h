#pragma once
// Series write-ahead log: numbered segment files "{:08}.wal" of framed records, no file header.
//
// Frame:  [payload length L: u32 LE][CRC-32 (IEEE) of the payload: u32 LE][payload: L bytes]
// Payload: a type byte, then fields. Integers are LEB128 varints (at most 10 bytes), signed ones
// zigzag-mapped first; strings are a varint length and UTF-8 bytes; values 8-byte LE doubles.
//   1 series:  id, label count n, n x (name, value)
//   2 samples without wall time (read only): count n, n x (id, zigzag ts, value)
//   3 samples: zigzag wall ms, count n, n x (id, zigzag ts, value)
// A segment rolls once a frame brings it to 64 MiB or more.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kvoril_storage/posfile.h"
#include "kvoril_tsdb/chunk.h"
#include "kvoril_tsdb/labels.h"

namespace kvoril_tsdb::wal {

namespace posfile = kvoril_storage::posfile;

inline constexpr std::uint8_t kSeriesRecord = 1;
inline constexpr std::uint8_t kSamplesRecordNoWall = 2;
inline constexpr std::uint8_t kSamplesRecord = 3;
inline constexpr std::size_t kFrameHeaderBytes = 8;
inline constexpr std::uint64_t kSegmentRollBytes = 64ull << 20;
inline constexpr std::size_t kWriterBufferBytes = 8192;
inline constexpr std::size_t kRetainedBufferBytes = 1u << 20;

struct SeriesRecord {
  std::uint64_t id = 0;
  Labels labels;
};

struct WalSample {
  std::uint64_t series_id = 0;
  std::int64_t ts = 0;
  double value = 0;
};

struct SamplesRecord {
  std::int64_t wall_ms = 0;  // 0 for the older format without wall time
  std::vector<WalSample> samples;
};

struct Record {
  std::variant<SeriesRecord, SamplesRecord> body;

  static Result<Record> decode(std::span<const std::uint8_t> payload);
  // Series as type 1, samples as type 3.
  std::vector<std::uint8_t> encode() const;
  // The same payload, appended to `out`.
  void encode_into(std::vector<std::uint8_t>& out) const;
};

// Appends the payload of a series record / a samples record (type 3) to `out`.
void encode_series_into(std::vector<std::uint8_t>& out, std::uint64_t id, const Labels& labels);
void encode_samples_into(std::vector<std::uint8_t>& out, std::int64_t wall_ms,
                         std::span<const WalSample> samples);

// Reads one record's fields from a byte slice; every short read is a corrupt-data error.
struct Dec {
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;

  std::size_t remaining() const { return data.size() - pos; }
  Result<std::uint8_t> byte();      // "truncated byte"
  Result<std::uint64_t> uvarint();  // "truncated byte", "truncated uvarint"
  Result<std::int64_t> zigzag();
  Result<std::string> string();    // "truncated length/bytes", "invalid utf-8"
  Result<std::uint64_t> u64_le();  // "truncated u64"
};

void put_uvarint(std::vector<std::uint8_t>& out, std::uint64_t v);
void put_zigzag(std::vector<std::uint8_t>& out, std::int64_t v);
void put_string(std::vector<std::uint8_t>& out, std::string_view s);

std::vector<std::uint8_t> encode_frame(std::span<const std::uint8_t> payload);

// Walks the frames of a segment image from offset 0 while at least 8 bytes remain, handing
// each decoded record to `on_record`. Stops at the first frame whose payload runs past the end,
// whose checksum differs or that does not decode, and gives its offset; nullopt when the walk
// reached the end (a tail under 8 bytes ends it normally).
std::optional<std::uint64_t> walk_frames(std::span<const std::uint8_t> image,
                                         const std::function<void(Record&&)>& on_record);

std::string segment_name(std::uint64_t seq);
// Parses "{digits}.wal", digits optionally after "+", as an unsigned 64-bit number.
std::optional<std::uint64_t> parse_segment_name(std::string_view name);
// Ascending sequence numbers of the segments in `dir`.
Result<std::vector<std::uint64_t>> segment_seqs(posfile::FileSystem& fs,
                                                const std::filesystem::path& dir);

// A place in the log: a segment and a byte offset in it, ordered as the log grows.
struct WalPoint {
  std::uint64_t seq = 0;
  std::uint64_t pos = 0;
  auto operator<=>(const WalPoint&) const = default;
};

class Wal {
 public:
  // Creates "{:08}.wal" exclusively (0666 before the umask) and flushes the directory.
  static Result<posfile::FileRef> create_segment(posfile::FileSystem& fs,
                                                 const std::filesystem::path& dir,
                                                 std::uint64_t seq);
  // A writer on a newly created segment `seq`.
  static Result<std::unique_ptr<Wal>> create(posfile::FileSystemRef fs, std::filesystem::path dir,
                                             std::uint64_t seq);

  Wal(const Wal&) = delete;
  Wal& operator=(const Wal&) = delete;
  // Writes out the buffer without syncing; errors are dropped.
  ~Wal();

  // Buffers the record's frame; rolls when the segment reaches 64 MiB. Neither writes out nor
  // syncs otherwise.
  Result<void> append(const Record& record);
  // The same for a series / samples record, without building a Record first.
  Result<void> append_series(std::uint64_t id, const Labels& labels);
  Result<void> append_samples(std::int64_t wall_ms, std::span<const WalSample> samples);
  // Writes the buffer out to the segment file.
  Result<void> flush();
  // Writes the buffer out and data-syncs the segment.
  Result<void> sync();
  // Closes the current segment durably and starts segment seq + 1.
  Result<void> roll();
  // Marks everything appended so far as belonging to calls that succeeded.
  void mark_committed();
  // The same up to `through`, when that lies beyond what is committed already.
  void mark_committed_through(WalPoint through);
  // The end of what was appended, buffered bytes included, and of what is committed.
  WalPoint end() const { return {seq_, file_pos_ + buf_.size()}; }
  WalPoint committed() const { return {committed_seq_, committed_pos_}; }
  // The segment being written, for a data sync taken without the store's lock.
  const posfile::FileRef& file() const { return file_; }
  // Drops what is buffered, cuts the segment back to the last committed end (best effort) and
  // writes nothing more, not even on destruction: after a failed write or sync the log must
  // not keep records of a call reported as failed.
  void abandon();

  std::uint64_t seq() const { return seq_; }
  std::uint64_t bytes() const { return bytes_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Retires every segment below `limit`: deleted, or archived first when `archive` is given.
  static Result<void> truncate_before(posfile::FileSystem& fs, const std::filesystem::path& dir,
                                      std::uint64_t limit,
                                      const std::optional<std::filesystem::path>& archive);
  // Ascending (seq, path) of the archived segments; never fails.
  static std::vector<std::pair<std::uint64_t, std::filesystem::path>> archived_segments(
      posfile::FileSystem& fs, const std::filesystem::path& archive);
  // Deletes archived segments modified before `cutoff_ms` (Unix milliseconds); gives the count.
  static std::uint64_t sweep_archive(posfile::FileSystem& fs, const std::filesystem::path& archive,
                                     std::int64_t cutoff_ms);

 private:
  Wal(posfile::FileSystemRef fs, std::filesystem::path dir, posfile::FileRef file,
      std::uint64_t seq);
  // Reserves a frame header at the end of the buffer; gives its offset.
  std::size_t begin_frame();
  // Fills in the header of the frame whose payload was appended since begin_frame, then
  // writes out a full buffer and rolls a full segment.
  Result<void> end_frame(std::size_t start);

  posfile::FileSystemRef fs_;
  std::filesystem::path dir_;
  posfile::FileRef file_;
  std::vector<std::uint8_t> buf_;
  std::uint64_t file_pos_ = 0;  // bytes already written to the file
  std::uint64_t seq_ = 0;
  std::uint64_t bytes_ = 0;  // frames appended to this segment, headers included
  bool abandoned_ = false;
  std::uint64_t committed_seq_ = 0;
  std::uint64_t committed_pos_ = 0;
};

}  // namespace kvoril_tsdb::wal
