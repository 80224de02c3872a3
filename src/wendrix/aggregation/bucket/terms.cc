/*
 * Reads a terms request from JSON, prints it for debugging and turns it into settings with
 * defaults filled in. Reading keeps absent options empty instead of filling them at once, so
 * from_req can still tell "not given" from a given value and derive some defaults from other
 * fields. The final conversion of a terms result calls from_req to get its size, order and minimum
 * count.
 */
#include "wendrix/aggregation/bucket/terms.h"

#include <algorithm>
#include <array>
#include <limits>

namespace wendrix::aggregation {

using Presence = BodyKey::Presence;

std::string debug_of(const IncludeExcludeParam& param) {
  if (const auto* regex = std::get_if<IncludeExcludeParam::Regex>(&param.value)) {
    return "Regex(" + debug_of(regex->pattern) + ")";
  }
  // The variant has two alternatives, so once the regex test has failed the list is the one that
  // is held.
  return "Set(" + debug_of(std::get<std::vector<std::string>>(param.value)) + ")";
}

ReadStatus read_include_exclude(JsonValue& v, std::optional<IncludeExcludeParam>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (v.is_string()) {
    // Read into a local first, so a failed read leaves out as it was; the list below is handled
    // the same way.
    std::string pattern;
    KV_TRY(read_string(v, pattern));
    out = IncludeExcludeParam{IncludeExcludeParam::Regex{std::move(pattern)}};
    return {};
  }
  if (v.is_array()) {
    std::vector<std::string> terms;
    KV_TRY(read_string_list(v, terms));
    out = IncludeExcludeParam{std::move(terms)};
    return {};
  }
  return std::unexpected(type_error(v, "a string (regex) or an array of strings"));
}

std::string debug_of(const TermsAggregation& req) {
  return DebugStruct("TermsAggregation")
      .field("field", debug_of(req.field))
      .field("size", debug_of(req.size))
      .field("segment_size", debug_of(req.segment_size))
      .field("show_term_doc_count_error", debug_of(req.show_term_doc_count_error))
      .field("min_doc_count", debug_of(req.min_doc_count))
      .field("order", debug_of(req.order))
      .field("missing", debug_of(req.missing))
      .field("include", debug_of(req.include))
      .field("exclude", debug_of(req.exclude))
      .finish();
}

ReadStatus read_request(JsonValue& body, TermsAggregation& out) {
  static constexpr std::array<std::string_view, 2> kSegmentSizeNames = {"shard_size", "split_size"};
  // Starts from an empty request, so options from an earlier use of out can't survive when the
  // body doesn't name them.
  out = TermsAggregation{};
  auto optional_u32 = [](std::optional<std::uint32_t>& target) {
    // target is bound to the field of out itself, not to the parameter, so the returned reader
    // stays usable after optional_u32 has returned, as long as out lives.
    return [&target](JsonValue& v) { return read_nullable(v, target, read_u32); };
  };
  return read_body(
      body, "TermsAggregation",
      {{"field", Presence::kRequired, [&](JsonValue& v) { return read_string(v, out.field); }},
       {"size", Presence::kDefault, optional_u32(out.size)},
       {"segment_size", Presence::kDefault, optional_u32(out.segment_size), kSegmentSizeNames},
       {"show_term_doc_count_error", Presence::kDefault,
        [&](JsonValue& v) { return read_nullable(v, out.show_term_doc_count_error, read_bool); }},
       {"min_doc_count", Presence::kDefault,
        [&](JsonValue& v) { return read_nullable(v, out.min_doc_count, read_u64); }},
       {"order", Presence::kDefault, [&](JsonValue& v) { return read_custom_order(v, out.order); }},
       {"missing", Presence::kDefault, [&](JsonValue& v) { return read_key(v, out.missing); }},
       {"include", Presence::kDefault,
        [&](JsonValue& v) { return read_include_exclude(v, out.include); }},
       {"exclude", Presence::kDefault,
        [&](JsonValue& v) { return read_include_exclude(v, out.exclude); }}});
}

TermsAggregationInternal TermsAggregationInternal::from_req(const TermsAggregation& req) {
  TermsAggregationInternal out;
  out.field = req.field;
  out.missing = req.missing;
  out.size = req.size.value_or(10);
  // Multiplied in 64 bits and then capped: size 500000000 gives 5000000000, which doesn't fit 32
  // bits and becomes 4294967295. The default size of 10 gives 100.
  const std::uint64_t default_segment_size = static_cast<std::uint64_t>(out.size) * 10;
  out.segment_size = req.segment_size.value_or(static_cast<std::uint32_t>(
      std::min<std::uint64_t>(default_segment_size, std::numeric_limits<std::uint32_t>::max())));
  // Also raises a value the request gave: size 20 with segment_size 5 ends up as 20.
  out.segment_size = std::max(out.segment_size, out.size);
  out.min_doc_count = req.min_doc_count.value_or(1);
  if (req.order) out.order = *req.order;
  // Read from out.order, after the request's order has been applied, so a request without an order
  // counts as descending by count. An explicit flag in the request wins over this either way.
  const bool is_count_desc = std::holds_alternative<OrderTarget::Count>(out.order.target.value) &&
                             out.order.order == Order::kDesc;
  out.show_term_doc_count_error = req.show_term_doc_count_error.value_or(is_count_desc);
  return out;
}

}  // namespace wendrix::aggregation
