#include "kvoril_cluster/replication/hint_log_reader.h"

#include <algorithm>

namespace kvoril_cluster::replication {

HintLogReader::HintLogReader(Source source, std::uint64_t file_size, std::size_t chunk)
    : source_(std::move(source)), file_size_(file_size), chunk_(std::max<std::size_t>(chunk, 1)) {}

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

HintLogReader::Next HintLogReader::next(HintRecord& out) {
  while (true) {
    HintParse p = parse_hint_record(buf_, pos_);
    if (p.status == HintParse::Status::kRecord) {
      pos_ = p.next;
      out = std::move(p.record);
      return Next::kRecord;
    }
    if (p.status == HintParse::Status::kBadChecksum) return Next::kBadChecksum;
    if (pos_ == buf_.size() && eof_) return Next::kEnd;
    // A record claiming more than the file holds can never complete.
    const std::uint64_t here = offset();
    if (p.need && (here > file_size_ || *p.need > file_size_ - here)) {
      if (error_) return Next::kReadError;
      return Next::kTorn;
    }
    if (!refill()) {
      if (error_) return Next::kReadError;
      if (pos_ == buf_.size()) return Next::kEnd;
      return Next::kTorn;
    }
  }
}

}  // namespace kvoril_cluster::replication
