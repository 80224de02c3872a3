#pragma once
// Decoders that turn a bound term (or the typed value inside a JSON bound) into the value a
// range weight compares; applied to each bound through map_bound or map_bound_res.

#include <cstdint>
#include <optional>
#include <vector>

#include "wendrix/error.h"
#include "wendrix/schema/ip_addr.h"
#include "wendrix/schema/term.h"

namespace wendrix::query {

// The bytes after the type code (may be empty).
std::vector<std::uint8_t> term_value_bytes(const schema::Term& term);
// For a JSON term with an end-of-path byte: what follows it and the value's type code; for any
// other term, term_value_bytes.
std::vector<std::uint8_t> term_value_payload(const schema::Term& term);

// Typed values of a JSON bound's value bytes (type code, then 8 payload bytes); none for another
// type or another length.
std::optional<std::uint64_t> decode_u64_bound(const schema::ValueBytesRef& bytes);
std::optional<std::int64_t> decode_i64_bound(const schema::ValueBytesRef& bytes);
std::optional<double> decode_f64_bound(const schema::ValueBytesRef& bytes);
// The stored order-preserving word, not converted to a date.
std::optional<std::uint64_t> decode_date_bound(const schema::ValueBytesRef& bytes);

// An IP address term with exactly 16 value bytes, else InvalidArgument "Expected ip address".
Result<schema::Ipv6Addr> decode_ip_bound(const schema::Term& term);

}  // namespace wendrix::query
