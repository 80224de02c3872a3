/*
 * Resolves an owned vector, a View checked on every read or a Pinned span to one span in as_bytes,
 * which the text view, the copy out and equality build on.
 */
#include "kvoril_storage/bytes.h"

#include <algorithm>

#include "base/thread.h"

namespace kvoril_storage::bytes {

SharedBytes::SharedBytes(const SharedBuffer& shared, std::uint32_t start, std::uint32_t len) {
  // Summed in 64 bits because a 32-bit sum could wrap: start 4294967295 with len 2 would give 1
  // and pass the check.
  std::uint64_t end = std::uint64_t{start} + len;
  if (!shared || end > shared->size()) base::stop_thread("shared bytes view out of range");
  repr_ = Pinned{shared, std::span<const std::uint8_t>(shared->data() + start, len)};
}

std::span<const std::uint8_t> SharedBytes::as_bytes() const {
  if (const auto* owned = std::get_if<std::vector<std::uint8_t>>(&repr_)) return *owned;
  if (const auto* pinned = std::get_if<Pinned>(&repr_)) return pinned->bytes;
  const View& v = std::get<View>(repr_);
  std::uint64_t end = std::uint64_t{v.start} + v.len;
  if (!v.shared || end > v.shared->size()) base::stop_thread("shared bytes view out of range");
  return std::span<const std::uint8_t>(v.shared->data() + v.start, v.len);
}

std::string_view SharedBytes::as_string_view() const {
  auto b = as_bytes();
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

std::vector<std::uint8_t> SharedBytes::into_vec() && {
  if (auto* owned = std::get_if<std::vector<std::uint8_t>>(&repr_)) return std::move(*owned);
  auto b = as_bytes();
  std::vector<std::uint8_t> out(b.begin(), b.end());
  // Must follow the copy, since this may drop the last reference keeping the bytes under b alive.
  repr_ = std::vector<std::uint8_t>();
  return out;
}

bool SharedBytes::operator==(const SharedBytes& other) const {
  auto a = as_bytes();
  auto b = other.as_bytes();
  // Contents decide, so an owned string equals a shared view of the same bytes.
  return std::ranges::equal(a, b);
}

}  // namespace kvoril_storage::bytes
