/*
 * Strips type codes and JSON paths from bound terms and reads typed values out of the bytes that
 * remain. The numeric and date decoders signal a mismatch with an empty optional, whereas the
 * address decoder returns an error that can end the query.
 */
#include "wendrix/query/range_query/bound_decoders.h"

#include <algorithm>
#include <cstring>

namespace wendrix::query {

using schema::ByteSpan;

// The term must hold at least its type code. The result is a copy, so it outlives the term.
std::vector<std::uint8_t> term_value_bytes(const schema::Term& term) {
  const ByteSpan value = term.serialized_value_bytes().subspan(1);
  return {value.begin(), value.end()};
}

std::vector<std::uint8_t> term_value_payload(const schema::Term& term) {
  const ByteSpan value = term.serialized_value_bytes().subspan(1);
  if (term.serialized_value_bytes()[0] == static_cast<std::uint8_t>(schema::Type::kJson)) {
    // The first zero byte ends the path; later zeros belong to the value and are kept.
    const auto end_of_path = std::find(value.begin(), value.end(), std::uint8_t{0});
    if (end_of_path != value.end()) {
      // Past the end-of-path byte and the value's type code, when there is one.
      const auto payload = std::min(end_of_path + 2, value.end());
      return {payload, value.end()};
    }
  }
  return {value.begin(), value.end()};
}

std::optional<std::uint64_t> decode_u64_bound(const schema::ValueBytesRef& bytes) {
  return bytes.as_u64();
}

std::optional<std::int64_t> decode_i64_bound(const schema::ValueBytesRef& bytes) {
  return bytes.as_i64();
}

std::optional<double> decode_f64_bound(const schema::ValueBytesRef& bytes) {
  return bytes.as_f64();
}

std::optional<std::uint64_t> decode_date_bound(const schema::ValueBytesRef& bytes) {
  return schema::detail::fixed_u64(bytes.as_slice(), schema::Type::kDate);
}

Result<schema::Ipv6Addr> decode_ip_bound(const schema::Term& term) {
  const ByteSpan bytes = term.serialized_value_bytes();
  // 17 is one type code plus the 16 address bytes.
  if (bytes[0] != static_cast<std::uint8_t>(schema::Type::kIpAddr) || bytes.size() != 17) {
    return std::unexpected(WendrixError::invalid_argument("Expected ip address"));
  }
  schema::Ipv6Addr addr;
  std::memcpy(addr.data(), bytes.data() + 1, 16);
  return addr;
}

}  // namespace wendrix::query
