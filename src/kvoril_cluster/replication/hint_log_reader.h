#pragma once
// Streams the records of a hint log (hint_record.h) with bounded memory: the carried-over part
// of one record (with up to a quarter of it again in bytes already read) plus one read-ahead
// chunk. Stepping over damage costs time linear in the damaged bytes.
//
// Damage is told apart from a torn tail by what follows it. A record whose checksum fails, or
// whose declared length runs past the end of the file or past kMaxHintRecord, is damaged when a
// whole record with a good checksum starts anywhere after its first byte: the reader steps over
// the damaged bytes to that record and reports them once (kCorrupt), so nothing behind damage is
// lost. Only when no such record follows is an incomplete record a torn tail (kTorn), the debris
// of an append a crash cut short, which may be cut off.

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
  enum class Next : std::uint8_t { kRecord, kEnd, kTorn, kCorrupt, kReadError };
  // The bytes stepped over at the last kCorrupt.
  struct Damage {
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
  };

  // `file_size`: the bytes the source holds in all, which bounds what one record may claim, as
  // `max_record` does.
  HintLogReader(Source source, std::uint64_t file_size, std::size_t chunk,
                std::size_t max_record = kMaxHintRecord);

  // After kCorrupt the reader stands at the next whole record (or the end): call again.
  Next next(HintRecord& out);
  // File offset of the first byte not yet returned as part of a record or stepped over as
  // damage; after kTorn, the start of the torn record.
  std::uint64_t offset() const { return torn_ ? torn_at_ : base_ + pos_; }
  const Damage& damage() const { return damage_; }
  // Read but not parsed: from offset() on (nothing after kTorn). The source holds what follows.
  std::span<const std::uint8_t> unparsed() const {
    if (torn_) return {};
    return std::span<const std::uint8_t>(buf_).subspan(pos_);
  }
  bool at_end() const { return eof_; }

 private:
  // False at the end of the source or on an error (error_ set).
  bool refill();
  // Whether a record at buffer position `at` that spans at least `need` bytes can never be whole.
  bool hopeless(std::size_t need, std::size_t at) const;
  // From the unusable record at pos_: to the next whole record, or to the end.
  Next step_over_damage(bool complete);

  Source source_;
  std::uint64_t file_size_;
  std::size_t chunk_;
  std::size_t max_record_;
  Bytes buf_;
  std::size_t pos_ = 0;
  std::uint64_t base_ = 0;  // file offset of buf_[0]
  bool eof_ = false;
  bool error_ = false;
  bool torn_ = false;
  std::uint64_t torn_at_ = 0;
  Damage damage_;
};

}  // namespace kvoril_cluster::replication
