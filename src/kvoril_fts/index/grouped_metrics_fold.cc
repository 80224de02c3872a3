// Keyword groups with numeric metrics folded straight from the fast fields: per segment by term
// ordinal into a slot list, then merged across segments by term text.

#include <cmath>
#include <limits>
#include <unordered_map>

#include "base/exact_sum.h"
#include "base/text.h"
#include "kvoril_fts/index/search_index.h"
#include "wendrix/core/searcher.h"
#include "wendrix/fastfield/fast_field_readers.h"

namespace kvoril_fts::index {

namespace {

namespace wx = wendrix;
using wendrix_columnar::Column;
using wendrix_columnar::StrColumn;
using wendrix::query::DocId;

// Bounds beyond which the fold gives no answer instead of growing.
constexpr std::uint64_t kFoldMaxTerms = 65'536;
// Counted after merging, with the group of documents without a value included: 65,536 distinct
// terms in one segment still pass the per-segment bound, but together with that group they make
// 65,537 and the fold gives no answer.
constexpr std::size_t kFoldMaxGroups = 65'536;


// The rows' order of doubles: -0.0 below 0.0.
bool fold_below(double v, double than) {
  // A plain < calls the two zeros equal, so the sign decides between them; a comparison with NaN
  // is false, so NaN is never below anything.
  return v < than || (v == than && std::signbit(v) && !std::signbit(than));
}

// Running state of one metric in one group. A column feeds either the float or the integer
// members, while count serves both; the starting minimum and maximum are neutral, so merging an
// accumulator that saw no value changes nothing.
struct FoldMetricAcc {
  std::uint64_t count = 0;
  base::ExactSum sum;
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  // Long columns: exact, whatever the number of values.
  __int128 int_sum = 0;
  std::int64_t int_min = std::numeric_limits<std::int64_t>::max();
  std::int64_t int_max = std::numeric_limits<std::int64_t>::min();

  void add_float(double v) {
    ++count;
    sum.add(v);
    // NaN is counted and summed but never becomes the minimum or the maximum.
    if (fold_below(v, min) || std::isnan(min)) min = v;
    if (fold_below(max, v) || std::isnan(max)) max = v;
  }
  void add_int(std::int64_t v) {
    ++count;
    int_sum += v;
    int_min = std::min(int_min, v);
    int_max = std::max(int_max, v);
  }
  void merge(const FoldMetricAcc& o) {
    count += o.count;
    sum.merge(o.sum);
    if (fold_below(o.min, min) || std::isnan(min)) min = o.min;
    if (fold_below(max, o.max) || std::isnan(max)) max = o.max;
    int_sum += o.int_sum;
    int_min = std::min(int_min, o.int_min);
    int_max = std::max(int_max, o.int_max);
  }
};

// docs counts documents, while each metric's count counts values: a document with three values in
// a column adds 1 to docs and 3 to count.
struct FoldAcc {
  std::vector<FoldMetricAcc> metrics;
  std::uint64_t docs = 0;

  void merge(const FoldAcc& o) {
    docs += o.docs;
    for (std::size_t i = 0; i < metrics.size() && i < o.metrics.size(); ++i) {
      metrics[i].merge(o.metrics[i]);
    }
  }
};

struct FoldNumCol {
  std::optional<Column<std::int64_t>> i64;
  std::optional<Column<double>> f64;
};

// One segment's groups: (term text or none, accumulator), or no answer.
struct SegmentGroups {
  bool over_bound = false;
  std::vector<std::pair<std::optional<std::string>, FoldAcc>> groups;
};

Result<std::vector<DocId>> fold_matching_docs(const wx::query::Weight& weight,
                                              const wx::index::SegmentReader& reader) {
  std::vector<DocId> docs;
  const auto& alive = reader.alive_bitset();
  // Deleted documents are dropped here, by the alive bitset, so that neither docs nor the metrics
  // see them; a segment without a bitset keeps every match.
  auto status = weight.for_each_no_score(reader, [&](std::span<const DocId> block) {
    for (DocId d : block) {
      if (!alive || alive->is_alive(d)) docs.push_back(d);
    }
  });
  if (!status) return std::unexpected(FtsError::from_engine(status.error()));
  return docs;
}

Result<wendrix_columnar::RowRange> fold_rows(const wendrix_columnar::ColumnIndex& index,
                                             DocId doc) {
  auto range = index.value_row_ids(doc);
  if (!range) return std::unexpected(FtsError::from_engine(wx::WendrixError(range.error())));
  return *range;
}

// Collects the matching documents, opens the columns, then walks the documents once, adding each
// to the slots of its term ordinals. Slots become pairs of term and accumulator only at the end,
// so a term's text is read once per segment, and only if a matching document has it.
Result<SegmentGroups> fold_segment(const wx::query::Weight& weight,
                                   const wx::index::SegmentReader& reader,
                                   std::optional<std::string_view> group_field,
                                   const AggRequest& request,
                                   const SearchIndex::ColumnKind& column_kind) {
  const std::vector<DocId> docs = KV_TRY(fold_matching_docs(weight, reader));
  const wx::fastfield::FastFieldReaders& fast = reader.fast_fields();

  std::optional<StrColumn> group;
  if (group_field) {
    auto opened = fast.str(*group_field);
    if (!opened) {
      return std::unexpected(FtsError::engine("group column: " + opened.error().to_string()));
    }
    group = std::move(*opened);
  }

  std::vector<FoldNumCol> columns(request.metrics.size());
  for (std::size_t i = 0; i < request.metrics.size(); ++i) {
    const AggMetric& metric = request.metrics[i];
    if (!metric.column) continue;
    const std::optional<FieldType> kind = column_kind(*metric.column);
    if (kind == FieldType::kDouble) {
      auto opened = fast.f64(*metric.column);
      if (!opened) {
        return std::unexpected(FtsError::engine("metric column: " + opened.error().to_string()));
      }
      columns[i].f64 = std::move(*opened);
    } else if (kind == FieldType::kLong) {
      auto opened = fast.i64(*metric.column);
      if (!opened) {
        return std::unexpected(FtsError::engine("metric column: " + opened.error().to_string()));
      }
      columns[i].i64 = std::move(*opened);
    }
  }

  const std::uint64_t n = group ? group->bytes.num_terms() : 0;
  SegmentGroups out;
  // Checked before the slots are allocated, since their number follows the whole dictionary, not
  // the matches.
  if (n > kFoldMaxTerms) {
    out.over_bound = true;
    return out;
  }
  // Slot n, after the last ordinal, takes the documents without a value. Without a group field n
  // is 0, so slot 0 takes every document. A slot stays empty until a document reaches it.
  std::vector<std::optional<FoldAcc>> slots(n + 1);
  std::vector<std::uint64_t> ords;
  for (DocId d : docs) {
    ords.clear();
    if (group) {
      const auto& column = group->ords();
      const auto rows = KV_TRY(fold_rows(column.index, d));
      for (auto row = rows.begin; row < rows.end; ++row) {
        const std::uint64_t ord = column.values->get_val(row);
        // Only a damaged segment holds one; it fails this search, nothing more.
        if (ord >= n) {
          // Ordinal n would land unnoticed in the slot for documents without a value, and a larger
          // one outside the vector.
          return std::unexpected(
              FtsError::engine("group column: ordinal outside the term dictionary"));
        }
        // Equal neighbours count the document once: rows 3, 3, 5 give slots 3 and 5.
        if (ords.empty() || ords.back() != ord) ords.push_back(ord);
      }
    }
    if (ords.empty()) ords.push_back(n);
    // A document with several terms is added whole to each of their groups, so the groups' docs
    // can sum to more than the number of matches.
    for (std::uint64_t o : ords) {
      std::optional<FoldAcc>& slot = slots[o];
      if (!slot) {
        slot.emplace();
        slot->metrics.resize(request.metrics.size());
      }
      ++slot->docs;
      for (std::size_t i = 0; i < columns.size(); ++i) {
        FoldMetricAcc& acc = slot->metrics[i];
        if (const auto& c = columns[i].i64) {
          const auto rows = KV_TRY(fold_rows(c->index, d));
          for (auto row = rows.begin; row < rows.end; ++row) acc.add_int(c->values->get_val(row));
        } else if (const auto& c = columns[i].f64) {
          const auto rows = KV_TRY(fold_rows(c->index, d));
          for (auto row = rows.begin; row < rows.end; ++row) acc.add_float(c->values->get_val(row));
        }
      }
    }
  }

  std::string term;
  for (std::uint64_t o = 0; o <= n; ++o) {
    if (!slots[o]) continue;
    std::optional<std::string> key;
    if (o < n) {
      term.clear();
      auto read = group->ord_to_str(o, term);
      // A term that cannot be read or is not UTF-8 joins the documents without a value.
      if (read && *read && base::is_valid_utf8(term)) key = term;
    }
    // Unreadable terms and slot n can each give a pair without a key; the merge across segments
    // joins them.
    out.groups.emplace_back(std::move(key), std::move(*slots[o]));
  }
  return out;
}

// The row values of one group; none when a Long sum leaves the 64-bit range.
std::optional<std::vector<Value>> fold_values(const FoldAcc& acc, const AggRequest& request,
                                              const SearchIndex::ColumnKind& column_kind) {
  std::vector<Value> values;
  values.reserve(request.metrics.size());
  for (std::size_t i = 0; i < request.metrics.size(); ++i) {
    const AggMetric& metric = request.metrics[i];
    const FoldMetricAcc& a = acc.metrics[i];
    const bool is_long = metric.column && column_kind(*metric.column) == FieldType::kLong;
    switch (metric.func) {
      case AggMetricFunc::kCount:
        values.push_back(Value::from_int(static_cast<std::int64_t>(acc.docs)));
        continue;
      case AggMetricFunc::kValueCount:
        values.push_back(Value::from_int(static_cast<std::int64_t>(a.count)));
        continue;
      case AggMetricFunc::kCountDistinct:
      case AggMetricFunc::kApproxCountDistinct:
        values.emplace_back();
        continue;
      default:
        break;
    }
    // A metric without values gets a default Value; otherwise the starting infinities and integer
    // limits would come out as results and the float mean would divide by zero.
    if (a.count == 0) {
      values.emplace_back();
      continue;
    }
    switch (metric.func) {
      case AggMetricFunc::kSum:
        if (is_long) {
          // Only the final total has to fit: the largest 64-bit value plus 1 minus 1 passes,
          // because the sum runs in 128 bits.
          if (a.int_sum > std::numeric_limits<std::int64_t>::max() ||
              a.int_sum < std::numeric_limits<std::int64_t>::min()) {
            return std::nullopt;
          }
          values.push_back(Value::from_int(static_cast<std::int64_t>(a.int_sum)));
        } else {
          values.push_back(Value::from_float(a.sum.value()));
        }
        break;
      case AggMetricFunc::kAvg:
        // The mean of a long column takes the 128-bit sum directly, so it has a result even where
        // the sum itself would not fit.
        values.push_back(Value::from_float(is_long ? base::exact_mean(a.int_sum, a.count)
                                                   : a.sum.value() / static_cast<double>(a.count)));
        break;
      case AggMetricFunc::kMin:
        values.push_back(is_long ? Value::from_int(a.int_min) : Value::from_float(a.min));
        break;
      case AggMetricFunc::kMax:
        values.push_back(is_long ? Value::from_int(a.int_max) : Value::from_float(a.max));
        break;
      default:
        values.emplace_back();
        break;
    }
  }
  return values;
}

}  // namespace

// Folds each segment on its own, merges the partial groups by term and turns them into rows. There
// are three outcomes: an error, an empty optional when a bound or the range of a Long sum is
// exceeded, or the rows. Term rows come in the hash map's order, so a caller that needs an order
// has to sort them; the group without a value comes last.
Result<std::optional<std::vector<AggRow>>> SearchIndex::grouped_metrics_fold(
    const wendrix::core::Searcher& searcher, const wendrix::query::Query& query,
    std::optional<std::string_view> group_field, const AggRequest& request,
    const ColumnKind& column_kind) {
  auto weight = query.weight(wx::query::ScoringMode::disabled(searcher.schema(), &searcher));
  if (!weight) return std::unexpected(FtsError::from_engine(weight.error()));
  const wx::query::Weight& w = **weight;

  std::vector<std::uint32_t> ordinals(searcher.segment_readers().size());
  for (std::uint32_t i = 0; i < ordinals.size(); ++i) ordinals[i] = i;
  // Segment tasks carry FtsErrors through the executor inside their output.
  const std::shared_ptr<const wx::core::Executor>& executor = searcher.index().executor();
  const wx::core::Executor& run = executor ? *executor : wx::core::Executor::single_thread();
  // The outer result is the executor's and the inner one the fold's, so both are checked.
  // column_kind is called inside the tasks and must bear concurrent calls when the executor runs
  // them in parallel.
  auto per_segment = run.map(
      [&](std::uint32_t ord) -> wx::Result<Result<SegmentGroups>> {
        return fold_segment(w, searcher.segment_reader(ord), group_field, request, column_kind);
      },
      std::move(ordinals));
  if (!per_segment) return std::unexpected(FtsError::from_engine(per_segment.error()));

  std::unordered_map<std::string, FoldAcc> by_term;
  std::optional<FoldAcc> without_value;
  // Ordinals mean nothing outside their segment: a term can be number 3 in one and number 7 in
  // another, so groups meet by text.
  for (auto& segment : *per_segment) {
    if (!segment) return std::unexpected(std::move(segment.error()));
    if (segment->over_bound) return std::optional<std::vector<AggRow>>();
    for (auto& [key, acc] : segment->groups) {
      if (!key) {
        if (without_value) {
          without_value->merge(acc);
        } else {
          without_value = std::move(acc);
        }
        continue;
      }
      auto [it, inserted] = by_term.try_emplace(std::move(*key), acc);
      if (!inserted) it->second.merge(acc);
    }
    // Tested after each segment, so the map grows past the bound by one segment's groups at most.
    if (by_term.size() + (without_value ? 1 : 0) > kFoldMaxGroups) {
      return std::optional<std::vector<AggRow>>();
    }
  }

  std::vector<AggRow> rows;
  // Without a group field every matching document is in the one group, which exists even when
  // nothing matches.
  if (!group_field && !without_value) {
    without_value.emplace();
    // fold_values indexes metrics by position in the request, so an empty vector would be read out
    // of bounds.
    without_value->metrics.resize(request.metrics.size());
  }
  rows.reserve(by_term.size() + 1);
  for (const auto& [term, acc] : by_term) {
    auto values = fold_values(acc, request, column_kind);
    // One group's overflowing sum withdraws the whole answer, since dropping just that group would
    // leave an incomplete result that looks complete.
    if (!values) return std::optional<std::vector<AggRow>>();
    rows.push_back(AggRow{Value::from_string(term), acc.docs, std::move(*values)});
  }
  if (without_value) {
    auto values = fold_values(*without_value, request, column_kind);
    if (!values) return std::optional<std::vector<AggRow>>();
    rows.push_back(AggRow{Value(), without_value->docs, std::move(*values)});
  }
  return std::optional<std::vector<AggRow>>(std::move(rows));
}

}  // namespace kvoril_fts::index
