#pragma once
// Streams the records of a hint log (hint_record.h) with bounded memory: the carried-over part
// of one record plus one read-ahead chunk. A record whose declared length runs past the end of
// the file is a torn tail; a complete record with a wrong checksum stops the reader.

#include <cstdint>
#include <functional>
#include <span>

#include "kvoril_cluster/replication/hint_record.h"

namespace kvoril_cluster::replication {

class HintLogReader {
 public:
  // Reads up to n bytes into the buffer: the count, 0 at the end, negative on an error.
  // Interrupted reads are the source's to retry.
  using Source = std::function<long(std::uint8_t*, std::size_t)>;
  enum class Next : std::uint8_t { kRecord, kEnd, kTorn, kBadChecksum, kReadError };

  // `file_size`: the bytes the source holds in all, which bounds what one record may claim.
  HintLogReader(Source source, std::uint64_t file_size, std::size_t chunk);

  Next next(HintRecord& out);
  // File offset of the first byte not yet returned as part of a record.
  std::uint64_t offset() const { return base_ + pos_; }
  // Read but not parsed: from offset() on. The source holds what follows.
  std::span<const std::uint8_t> unparsed() const {
    return std::span<const std::uint8_t>(buf_).subspan(pos_);
  }
  bool at_end() const { return eof_; }

 private:
  // False at the end of the source or on an error (error_ set).
  bool refill();

  Source source_;
  std::uint64_t file_size_;
  std::size_t chunk_;
  Bytes buf_;
  std::size_t pos_ = 0;
  std::uint64_t base_ = 0;  // file offset of buf_[0]
  bool eof_ = false;
  bool error_ = false;
};

}  // namespace kvoril_cluster::replication
