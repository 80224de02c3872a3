#pragma once
// The JSON form of a HostStats record, as one member answers a host-statistics probe.
//
// Written compact, as one object with all 27 keys in declaration order, floats always with a
// point or an exponent (0.0) and non-finite ones as null. Read tolerantly: keys in any order,
// unknown keys skipped, or the 27 values as an array; the first twelve fields are required, the
// rest may be missing (from the end, in the array form) and keep their defaults. A repeated key,
// a value of the wrong type (3.0 in an integer field, null in a float field) or anything but
// whitespace after the value makes the record unreadable.

#include <expected>
#include <string>
#include <string_view>

#include "base/json.h"
#include "kvoril_cluster/host/host.h"

namespace kvoril_cluster::host {

void encode_json(base::json::Writer& w, const HostStats& s);
base::json::Status decode_json(base::json::Reader& r, HostStats& s);

std::string host_stats_to_json(const HostStats& s);
// The reason of a refusal is for logs and tests only; a probing member treats every refusal as
// a missed probe.
std::expected<HostStats, std::string> host_stats_from_json(std::string_view text);

}  // namespace kvoril_cluster::host
