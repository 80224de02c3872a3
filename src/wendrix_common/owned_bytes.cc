/*
 * Implements a shared view as an owner, a pointer and a length. Slicing checks the range first and
 * then makes a new view on the same owner; splitting and deferred reads both go through slicing,
 * so they refuse the same ranges.
 */
#include "wendrix_common/owned_bytes.h"

namespace wendrix_common {

std::string ByteRange::debug_string() const {
  return std::to_string(start) + ".." + std::to_string(end);
}

const char* sub_range_refusal(ByteRange relative, std::size_t len) {
  // For len 5, 6..2 reports the start, 3..2 the end before it, and 2..9 the end past the run. The
  // empty range 5..5 is allowed.
  if (relative.start > len) return kStartAfterEnd;
  if (relative.end < relative.start) return kEndBeforeStart;
  if (relative.end > len) return kEndAfterEnd;
  return nullptr;
}

OwnedBytes::OwnedBytes(std::vector<std::uint8_t> bytes) {
  auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  // Taken after the move into the shared const vector, whose storage no longer moves.
  data_ = owner->data();
  len_ = owner->size();
  owner_ = std::move(owner);
}

OwnedBytes OwnedBytes::copy_from(std::span<const std::uint8_t> bytes) {
  return OwnedBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

IoResult<OwnedBytes> OwnedBytes::slice(ByteRange relative) const {
  if (const char* refusal = sub_range_refusal(relative, len_)) {
    return std::unexpected(IoError::invalid_data(refusal));
  }
  return OwnedBytes(
      owner_, std::span<const std::uint8_t>(data_ + relative.start, relative.end - relative.start));
}

IoResult<std::pair<OwnedBytes, OwnedBytes>> OwnedBytes::split(std::size_t n) const {
  // An n beyond len_ already fails here, with kEndAfterEnd.
  auto left = slice({0, n});
  if (!left) return std::unexpected(std::move(left.error()));
  auto right = slice({n, len_});
  if (!right) return std::unexpected(std::move(right.error()));
  return std::pair{std::move(*left), std::move(*right)};
}

std::string OwnedBytes::debug_string() const {
  return "OwnedBytes(len=" + std::to_string(len_) + ")";
}

DeferredRead OwnedBytes::read_bytes_async(ByteRange range) const {
  // Captures a copy of the view, so the bytes outlive this object; the range is checked only when
  // the read runs.
  return [self = *this, range] { return self.slice(range); };
}

}  // namespace wendrix_common
