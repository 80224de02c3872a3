#include "kvoril_cluster/replication/hint_log_reader.h"

#include <algorithm>
#include <deque>

#include "base/crc32c.h"
#include "kvoril_cluster/transport/message_frame.h"

namespace kvoril_cluster::replication {
namespace {

// Checksums of the bytes from `origin` up to every kStride-th offset past it, for the buffered
// bytes a resync may still look at: any prefix checksum costs at most kStride bytes of work.
class HintResyncCrcs {
 public:
  static constexpr std::uint64_t kStride = 256;

  explicit HintResyncCrcs(std::uint64_t origin) : origin_(origin), seen_(origin) {
    marks_.push_back(0);
  }

  // Takes in the bytes of `buf` (buf[0] at file offset `base`) past those already seen.
  void take(std::span<const std::uint8_t> buf, std::uint64_t base) {
    while (base + buf.size() > seen_) {
      const std::uint64_t mark = origin_ + (first_ + marks_.size()) * kStride;
      const std::uint64_t to = std::min<std::uint64_t>(mark, base + buf.size());
      run_ = base::crc32c::extend(run_, buf.subspan(seen_ - base, to - seen_));
      seen_ = to;
      if (to == mark) marks_.push_back(run_);
    }
  }

  // Forgets the marks before file offset `at`.
  void drop_before(std::uint64_t at) {
    while (!marks_.empty() && origin_ + first_ * kStride < at) {
      marks_.pop_front();
      ++first_;
    }
  }

  // The checksum of the bytes from origin to file offset `to`, given the one to `near` (at most
  // `to`, and no mark before it was dropped past it).
  std::uint32_t prefix(std::span<const std::uint8_t> buf, std::uint64_t base, std::uint64_t to,
                       std::uint64_t near, std::uint32_t near_crc) const {
    const std::uint64_t k = (to - origin_) / kStride;
    std::uint64_t from = near;
    std::uint32_t crc = near_crc;
    if (origin_ + k * kStride > near) {
      from = origin_ + k * kStride;
      crc = marks_[k - first_];
    }
    return base::crc32c::extend(crc, buf.subspan(from - base, to - from));
  }

 private:
  std::uint64_t origin_;
  std::uint64_t seen_;
  std::uint32_t run_ = 0;
  std::uint64_t first_ = 0;  // index of marks_.front()
  std::deque<std::uint32_t> marks_;
};

}  // namespace

static_assert(kMaxHintRecord == transport::kMaxMessageFrame);

HintLogReader::HintLogReader(Source source, std::uint64_t file_size, std::size_t chunk,
                             std::size_t max_record)
    : source_(std::move(source)),
      file_size_(file_size),
      chunk_(std::max<std::size_t>(chunk, 1)),
      max_record_(max_record) {}

bool HintLogReader::refill() {
  if (eof_ || error_) return false;
  // Drop what was parsed, then read one chunk (until that many bytes arrived or the end). A
  // resync moves on a byte at a time under a record's worth of buffered bytes, so the parsed part
  // goes only once it is a good share of what is kept: moving the rest costs a few bytes per
  // byte dropped, not the buffer per chunk.
  if (pos_ * 4 >= buf_.size() - pos_) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    base_ += pos_;
    pos_ = 0;
  }
  const std::size_t old = buf_.size();
  buf_.resize(old + chunk_);
  std::size_t got = 0;
  while (got < chunk_) {
    const long n = source_(buf_.data() + old + got, chunk_ - got);
    if (n < 0) {
      error_ = true;
      break;
    }
    if (n == 0) {
      eof_ = true;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  buf_.resize(old + got);
  return got > 0;
}

bool HintLogReader::hopeless(std::size_t need, std::size_t at) const {
  // At the end everything the source holds is buffered.
  if (eof_ || need > max_record_) return true;
  const std::uint64_t here = base_ + at;
  return here > file_size_ || need > file_size_ - here;
}

HintLogReader::Next HintLogReader::next(HintRecord& out) {
  if (torn_) return Next::kTorn;
  while (true) {
    if (pos_ == buf_.size()) {
      if (eof_) return Next::kEnd;
      if (!refill() && error_) return Next::kReadError;
      continue;
    }
    HintParse p = parse_hint_record(buf_, pos_);
    if (p.status == HintParse::Status::kRecord && p.next - pos_ <= max_record_) {
      pos_ = p.next;
      out = std::move(p.record);
      return Next::kRecord;
    }
    if (p.status != HintParse::Status::kIncomplete) return step_over_damage(true);
    if (hopeless(p.need, pos_)) {
      if (error_) return Next::kReadError;
      return step_over_damage(false);
    }
    if (!refill() && error_) return Next::kReadError;
  }
}

HintLogReader::Next HintLogReader::step_over_damage(bool complete) {
  // pos_ is inside the buffer here.
  const std::uint64_t start = base_ + pos_;
  // Every later offset is a candidate start; bytes before the candidate are never needed again,
  // so a long stretch of damage costs no more memory than a record. A candidate's checksum comes
  // from two prefix checksums, not from its bytes: inside a long damaged record whose bytes read
  // as short lengths, checksumming every candidate's body would cost its length per byte.
  HintResyncCrcs crcs(start);
  crcs.take(buf_, base_);
  std::size_t at = pos_ + 1;
  std::uint32_t at_crc = base::crc32c::extend(0, std::span(buf_).subspan(pos_, 1));
  auto advance = [&] {
    at_crc = base::crc32c::extend(at_crc, std::span(buf_).subspan(at, 1));
    ++at;
    crcs.drop_before(base_ + at);
  };
  while (true) {
    if (at >= buf_.size()) {
      if (eof_) break;
      pos_ = at;
      if (!refill() && error_) return Next::kReadError;
      crcs.take(buf_, base_);
      at = pos_;
      continue;
    }
    const HintExtent e = hint_record_extent(buf_, at);
    if (e.complete) {
      const std::size_t body_end = at + e.body;
      if (e.need <= max_record_ &&
          (crcs.prefix(buf_, base_, base_ + body_end, base_ + at, at_crc) ^
           base::crc32c::combine(at_crc, 0, e.body)) == hint_stored_crc(buf_, body_end)) {
        // A whole record: the next call reads it.
        pos_ = at;
        damage_ = Damage{start, base_ + at - start};
        return Next::kCorrupt;
      }
      advance();
      continue;
    }
    if (hopeless(e.need, at)) {
      advance();
      continue;
    }
    pos_ = at;
    if (!refill() && error_) return Next::kReadError;
    crcs.take(buf_, base_);
    at = pos_;
  }
  // Nothing whole follows.
  pos_ = buf_.size();
  if (complete) {
    damage_ = Damage{start, base_ + pos_ - start};
    return Next::kCorrupt;
  }
  torn_ = true;
  torn_at_ = start;
  return Next::kTorn;
}

}  // namespace kvoril_cluster::replication
