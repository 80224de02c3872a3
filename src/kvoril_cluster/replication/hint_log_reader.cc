#include "kvoril_cluster/replication/hint_log_reader.h"

#include <algorithm>

#include "kvoril_cluster/transport/message_frame.h"

namespace kvoril_cluster::replication {

static_assert(kMaxHintRecord == transport::kMaxMessageFrame);

HintLogReader::HintLogReader(Source source, std::uint64_t file_size, std::size_t chunk,
                             std::size_t max_record)
    : source_(std::move(source)),
      file_size_(file_size),
      chunk_(std::max<std::size_t>(chunk, 1)),
      max_record_(max_record) {}

bool HintLogReader::refill() {
  if (eof_ || error_) return false;
  // Drop what was parsed, then read one chunk (until that many bytes arrived or the end).
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
  base_ += pos_;
  pos_ = 0;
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

bool HintLogReader::hopeless(const HintParse& p, std::size_t at) const {
  // At the end everything the source holds is buffered.
  if (eof_ || p.need > max_record_) return true;
  const std::uint64_t here = base_ + at;
  return here > file_size_ || p.need > file_size_ - here;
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
    if (hopeless(p, pos_)) {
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
  // so a long stretch of damage costs no more memory than a record.
  std::size_t at = pos_ + 1;
  while (true) {
    if (at >= buf_.size()) {
      if (eof_) break;
      pos_ = at;
      if (!refill() && error_) return Next::kReadError;
      at = pos_;
      continue;
    }
    const HintParse p = parse_hint_record(buf_, at);
    if (p.status == HintParse::Status::kRecord && p.next - at <= max_record_) {
      pos_ = at;
      damage_ = Damage{start, base_ + at - start};
      return Next::kCorrupt;
    }
    if (p.status != HintParse::Status::kIncomplete || hopeless(p, at)) {
      ++at;
      continue;
    }
    pos_ = at;
    if (!refill() && error_) return Next::kReadError;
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
