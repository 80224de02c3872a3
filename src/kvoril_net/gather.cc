#include "kvoril_net/gather.h"

#include <algorithm>

namespace kvoril_net {

using kvoril_proto::frame::IoResult;

IoResult<std::size_t> GatherWriter::write_some(std::span<const std::uint8_t> data) {
  if (data.empty()) return 0;
  if (buf_.empty() && data.size() >= limit_) {
    auto n = inner_.write_some(data);
    if (n) sent_ += *n;
    return n;
  }
  std::size_t take = std::min(data.size(), limit_ - buf_.size());
  // Grown by doubling but never past the limit, so a connection's buffer stays within it.
  if (buf_.capacity() - buf_.size() < take)
    buf_.reserve(std::min(limit_, std::max(buf_.size() + take, 2 * buf_.capacity())));
  buf_.insert(buf_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
  if (buf_.size() >= limit_)
    if (auto r = drain(); !r) return std::unexpected(r.error());
  return take;
}

IoResult<void> GatherWriter::flush() {
  if (auto r = drain(); !r) return r;
  return inner_.flush();
}

IoResult<void> GatherWriter::drain() {
  if (buf_.empty()) return {};
  auto r = kvoril_proto::frame::write_all(inner_, buf_);
  // Counted whole even when the send failed part way: the answer has begun either way.
  sent_ += buf_.size();
  // After a failed send the connection is done for; what was held is dropped either way.
  buf_.clear();
  return r;
}

}  // namespace kvoril_net
