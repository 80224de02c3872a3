#pragma once
// Named aggregations of a search: each one is a single grouped or aggregate SELECT over the
// index's table with the search's query as its WHERE; bucket order, size limits, composite
// paging and the result shape are applied here to the rows it returns. Top hits run one more
// SELECT per bucket.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "kvoril_server/es/frame.h"
#include "kvoril_server/es/query.h"
#include "kvoril_sql/select.h"

namespace kvoril_server::es {

// The select items of one metric sub-aggregation and how its columns read back.
struct MetricSql {
  // ValueCount counts the elements of array values: COUNT(f), COUNT(array_length(f)) and
  // SUM(array_length(f)), read back as one number.
  enum class Form : std::uint8_t { Single, Percentiles, ValueCount };
  Form form = Form::Single;
  kvoril_sql::ast::SelectItem single;  // Single
  // A sum over no value is 0, not null.
  bool is_sum = false;
  std::string field;  // ValueCount
  std::vector<std::pair<double, kvoril_sql::ast::SelectItem>>
      percents;  // Percentiles, in request order

  std::vector<kvoril_sql::ast::SelectItem> items() const;
  // The metric's JSON read from `row` at `start`, and the number of columns it took.
  std::pair<Json, std::size_t> shape(const std::vector<kvoril_types::value::Value>& row,
                                     std::size_t start) const;
};

struct TopHitsSpec {
  std::string name;
  std::int64_t size = 3;
  bool include_source = true;
};

// A bucket aggregation's sub-aggregations, each list in name order.
struct SubAggs {
  std::vector<std::pair<std::string, MetricSql>> metrics;
  std::vector<TopHitsSpec> top_hits;
};

std::expected<SubAggs, std::string> parse_metrics(const Json& body);

// func(field) as an unaliased item.
kvoril_sql::ast::SelectItem metric_item(kvoril_sql::ast::AggFunc func, const std::string& field);

std::expected<std::vector<std::pair<double, kvoril_sql::ast::SelectItem>>, std::string>
percentile_items(const std::string& field, const Json& body);

// "90m" is 5400000; units d, h, m, s and ms, case-sensitive.
std::expected<std::int64_t, std::string> parse_interval_ms(std::string_view text);

// A percent as a result key: 50 is "50.0", 99.9 is "99.9".
std::string percent_key(double p);

// One named aggregation; `filter` is the search's translated query.
std::expected<Json, std::string> run_one_agg(Context& ctx, const std::string& user,
                                             const std::string& index, const Condition& filter,
                                             const Json& body);

// The "aggregations" member of a search answer: none when the body asks for none.
std::expected<std::optional<Json>, std::string> search_aggregations(Context& ctx,
                                                                    const std::string& user,
                                                                    const std::string& index,
                                                                    const Condition& filter,
                                                                    const Json& body);

}  // namespace kvoril_server::es
