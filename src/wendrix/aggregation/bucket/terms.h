#pragma once
// The terms request as the request reader fills it; defaults are applied when it is used.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "wendrix/aggregation/bucket/order.h"
#include "wendrix/aggregation/key.h"
#include "wendrix/aggregation/request_json.h"

namespace wendrix::aggregation {

// Which terms "include" or "exclude" selects: a regular expression (compiled when the request
// is used) or a list of exact terms.
struct IncludeExcludeParam {
  struct Regex {
    std::string pattern;
    bool operator==(const Regex&) const = default;
  };
  std::variant<Regex, std::vector<std::string>> value;
  bool operator==(const IncludeExcludeParam&) const = default;
};
std::string debug_of(const IncludeExcludeParam& param);
// A string (regex), an array of strings, or null (absent).
ReadStatus read_include_exclude(JsonValue& v, std::optional<IncludeExcludeParam>& out);

struct TermsAggregation {
  std::string field;
  std::optional<std::uint32_t> size;
  // Also read under the names "shard_size" and "split_size".
  std::optional<std::uint32_t> segment_size;
  std::optional<bool> show_term_doc_count_error;
  std::optional<std::uint64_t> min_doc_count;
  std::optional<CustomOrder> order;
  std::optional<Key> missing;
  std::optional<IncludeExcludeParam> include;
  std::optional<IncludeExcludeParam> exclude;

  bool operator==(const TermsAggregation&) const = default;
};
std::string debug_of(const TermsAggregation& req);
ReadStatus read_request(JsonValue& body, TermsAggregation& out);

// The terms request with its defaults applied.
struct TermsAggregationInternal {
  std::string field;
  std::uint32_t size = 10;
  // Never below size.
  std::uint32_t segment_size = 100;
  std::uint64_t min_doc_count = 1;
  // When the request leaves it open: set exactly for the order by count, descending.
  bool show_term_doc_count_error = true;
  CustomOrder order{OrderTarget{OrderTarget::Count{}}, Order::kDesc};
  std::optional<Key> missing;

  static TermsAggregationInternal from_req(const TermsAggregation& req);
};

}  // namespace wendrix::aggregation
