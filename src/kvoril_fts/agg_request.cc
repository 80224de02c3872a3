/*
 * Converts aggregation requests and sort specs between their structs and JSON text. Writing drives
 * a json::Writer step by step, so the order of the calls fixes the order of the keys. Reading
 * nests callbacks: decode_text hands a reader to the record reader, which hands it on to one
 * callback per field or element. Both from_json functions fill a local that is returned only on
 * success, and turn a reader failure into an Invalid error with the reader's text.
 */
#include "kvoril_fts/agg_request.h"

#include <span>

#include "base/json.h"
#include "kvoril_fts/sort_spec.h"

namespace kvoril_fts {

namespace {

namespace json = base::json;

// read_group_by picks the branch by position in this table, so the order here and the index test
// there must change together.
constexpr std::array<json::Variant, 2> kGroupByVariants = {{
    {"Keyword", json::VariantKind::kNewtype},
    {"DateHistogram", json::VariantKind::kStruct},
}};

json::Status read_func(json::Reader& r, AggMetricFunc& out) {
  auto index = KV_TRY(r.read_unit_variant(
      std::span<const std::string_view>(kAggMetricFuncNames.data(), kAggMetricFuncNames.size())));
  // The index is a position in kAggMetricFuncNames, so that table must follow the enum values:
  // "sum" stands at position 4 and kSum is 4.
  out = static_cast<AggMetricFunc>(index);
  return {};
}

json::Status read_metric(json::Reader& r, AggMetric& out) {
  auto func = [&](json::Reader& er) { return read_func(er, out.func); };
  return r.read_struct("AggMetric", {json::field_with("func", func), json::field("column", out.column)});
}

json::Status read_group_by(json::Reader& r, AggGroupBy& out) {
  auto index = r.read_enum(kGroupByVariants, [&](std::size_t i, json::Reader& er) -> json::Status {
    if (i == 0) {
      AggGroupBy::Keyword k;
      KV_TRY(er.read(k.column));
      out.value = std::move(k);
      return {};
    }
    // Every index but 0 lands here, so a third variant in the table would need its own branch
    // before this one.
    AggGroupBy::DateHistogram d;
    KV_TRY(er.read_struct("DateHistogram", {json::field("column", d.column),
                                            json::field("interval_ms", d.interval_ms)}));
    out.value = std::move(d);
    return {};
  });
  // Only the error matters: on success the callback has already stored the group in `out`.
  if (!index) return std::unexpected(std::move(index).error());
  return {};
}

json::Status read_request(json::Reader& r, AggRequest& out) {
  auto group_by = [&](json::Reader& er) -> json::Status {
    // Null is tried first because it names no variant, and read_group_by expects one.
    if (KV_TRY(er.take_null())) {
      out.group_by.reset();
      return {};
    }
    AggGroupBy g;
    KV_TRY(read_group_by(er, g));
    out.group_by = std::move(g);
    return {};
  };
  auto metrics = [&](json::Reader& er) -> json::Status {
    out.metrics.clear();
    return er.read_seq("a sequence", [&](json::Reader& mr) -> json::Status {
      AggMetric m;
      KV_TRY(read_metric(mr, m));
      out.metrics.push_back(std::move(m));
      return {};
    });
  };
  // A missing "group_by" is allowed and leaves its callback without a value to read, so the reset
  // makes it equal to an explicit null.
  out.group_by.reset();
  return r.read_struct("AggRequest",
                       {json::field_with("group_by", group_by, json::Field::Presence::kOptional),
                        json::field_with("metrics", metrics)});
}

}  // namespace

std::string AggRequest::to_json() const {
  json::Writer w;
  w.begin_object();
  w.key("group_by");
  if (!group_by) {
    w.null();
  } else if (const auto* k = group_by->as_keyword()) {
    w.begin_object();
    w.member("Keyword", k->column);
    w.end_object();
  } else {
    // The variant has two alternatives, so a group that is not Keyword gives a non-null pointer
    // here.
    const auto& d = *group_by->as_date_histogram();
    w.begin_object();
    w.key("DateHistogram");
    w.begin_object();
    w.member("column", d.column);
    w.member("interval_ms", d.interval_ms);
    w.end_object();
    w.end_object();
  }
  w.key("metrics");
  w.begin_array();
  for (const AggMetric& m : metrics) {
    w.begin_object();
    w.member("func", agg_metric_func_name(m.func));
    w.member("column", m.column);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

Result<AggRequest> AggRequest::from_json(std::string_view text) {
  AggRequest out;
  // `out` may be half filled when reading fails; it is then dropped and only the error leaves the
  // function.
  auto status = json::decode_text(text, [&](json::Reader& r) { return read_request(r, out); });
  if (!status) return std::unexpected(FtsError::invalid(status.error().to_string()));
  return out;
}

std::string SortSpec::to_json() const {
  json::Writer w;
  w.begin_object();
  w.member("column", column);
  w.member("descending", descending);
  w.end_object();
  return w.take();
}

Result<SortSpec> SortSpec::from_json(std::string_view text) {
  SortSpec out;
  auto status = json::decode_text(text, [&](json::Reader& r) {
    // Neither field is marked optional: {"column":"a"} alone is refused.
    return r.read_struct("SortSpec",
                         {json::field("column", out.column), json::field("descending", out.descending)});
  });
  if (!status) return std::unexpected(FtsError::invalid(status.error().to_string()));
  return out;
}

}  // namespace kvoril_fts
