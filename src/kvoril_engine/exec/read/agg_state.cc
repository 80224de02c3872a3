/*
 * Computes aggregate values from running states instead of gathered rows.
 * collect_foldable_aggregates builds a template of distinct calls with initial states; copies of
 * those states take values through fold, partial states join through merge, and
 * lower_aggregates_from_states puts the finished values back into the expression. Integer totals
 * are kept beside the floating sum, and finish picks between them, because a Float arriving late
 * can still change the result's kind. finish_agg_pushdown serves a separate route, where the
 * groups arrive already computed and need only ordering, limiting and column mapping.
 */
#include "kvoril_engine/exec/read/agg_state.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/thread.h"
#include "kvoril_engine/exec/read/aggregate.h"
#include "kvoril_engine/exec/read/group_by.h"
#include "kvoril_engine/exec/read/pipeline.h"

namespace kvoril_engine::exec {

using kvoril_sql::ast::AggArg;
using kvoril_sql::ast::AggFunc;

std::optional<double> float_addend(const Value& v) {
  if (const auto* i = v.get_int()) return static_cast<double>(*i);
  if (const auto* t = v.get_timestamp()) return static_cast<double>(*t);
  if (const auto* f = v.get_float()) return *f;
  if (const auto* d = v.get_decimal()) {
    // Decimal{-5, 1} gives -5 / 10 = -0.5. The quotient is rounded to a double here, before it
    // enters any sum.
    return static_cast<double>(d->mantissa) / std::pow(10.0, static_cast<double>(d->scale));
  }
  return std::nullopt;
}

std::expected<Value, EngineError> checked_int_total(__int128 total) {
  // The test runs on the 128-bit total before narrowing, so only the final total matters:
  // INT64_MAX + 5 - 10 passes although a partial sum left the 64-bit range.
  if (total > std::numeric_limits<std::int64_t>::max() ||
      total < std::numeric_limits<std::int64_t>::min()) {
    return std::unexpected(EngineError::type("integer overflow in sum()"));
  }
  return Value::from_int(static_cast<std::int64_t>(total));
}

Value exact_average(__int128 total, std::uint64_t count) {
  return Value::from_float(base::exact_mean(total, count));
}

void AggState::fold(const Value* value) {
  // Must come before the null test: COUNT(*) is folded with nullptr and counts every row, which
  // the next check would drop.
  if (kind_ == Kind::CountStar) {
    ++count_;
    return;
  }
  if (value == nullptr || value->is_null()) return;
  switch (kind_) {
    case Kind::CountStar:
      break;
    case Kind::Count:
      ++count_;
      break;
    case Kind::Sum:
      // Also tells an empty group from a zero total: finish gives NULL for SUM and AVG while the
      // count is 0.
      ++count_;
      if (const auto* i = value->get_int()) {
        // Kept for every Int, deferred or not, since finish reads this total if no other kind
        // turns up. An Int that defer refuses goes into float_sum_ as well, ready for the floating
        // result.
        int_total_ += *i;
        if (defer(*i)) break;
      } else {
        all_ints_ = false;
      }
      if (auto x = float_addend(*value)) float_sum_.add(*x);
      break;
    case Kind::Avg:
      ++count_;
      if (const auto* i = value->get_int()) {
        int_total_ += *i;
        if (defer(*i)) break;
      }
      // A Timestamp enters both totals: the integer one serves an exact average, the floating one
      // is needed once a Float or Decimal sets has_inexact_.
      if (const auto* t = value->get_timestamp()) int_total_ += *t;
      if (value->get_float() != nullptr || value->get_decimal() != nullptr) has_inexact_ = true;
      if (auto x = float_addend(*value)) float_sum_.add(*x);
      break;
    case Kind::Min:
    case Kind::Max: {
      if (!best_) {
        best_ = *value;
        break;
      }
      const auto o = aggregate_order(*value, *best_);
      // The strict comparison keeps the value already held on a tie; merge follows the same rule.
      if (kind_ == Kind::Min ? o < 0 : o > 0) best_ = *value;
      break;
    }
  }
}

bool AggState::defer(std::int64_t i) {
  // Each such Int is a double exactly, so their exact sum stands for their doubles' exact sum.
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  // The bound is inclusive: 2^53 is deferred, while 2^53 + 1 is refused and reaches the floating
  // sum rounded to 2^53. Comparing against -kExact avoids negating i, which would overflow for
  // INT64_MIN.
  if (i > kExact || i < -kExact) return false;
  deferred_ += i;
  has_deferred_ = true;
  return true;
}

double AggState::float_total() const {
  // Returning early keeps the sign of zero: a sum of only -0.0 stays -0.0, whereas the loop below
  // would add +0.0 and lose it.
  if (!has_deferred_) return float_sum_.value();
  ExactSum sum = float_sum_;
  // The deferred total as doubles that add up to it exactly.
  __int128 rest = deferred_;
  // Runs at least once, so deferred Ints that cancel, such as 5 and -5, still add +0.0 as their
  // doubles would. A rest of 2^53 + 1 takes two passes: the first part rounds to 2^53 and the
  // second is 1.
  do {
    const double part = static_cast<double>(rest);
    sum.add(part);
    rest -= static_cast<__int128>(part);
  } while (rest != 0);
  return sum.value();
}

void AggState::merge(AggState&& other) {
  // Checked before any field changes, so a mismatch leaves this state as it was.
  if (other.kind_ != kind_) throw base::ThreadStop("aggregate states of different kinds");
  count_ += other.count_;
  all_ints_ = all_ints_ && other.all_ints_;
  has_inexact_ = has_inexact_ || other.has_inexact_;
  int_total_ += other.int_total_;
  deferred_ += other.deferred_;
  // Carried as a flag because deferred_ can be 0 after real Ints were folded, and float_total
  // treats that case differently from no Ints at all.
  has_deferred_ = has_deferred_ || other.has_deferred_;
  float_sum_.merge(other.float_sum_);
  if (other.best_) {
    if (!best_) {
      best_ = std::move(other.best_);
    } else {
      const auto o = aggregate_order(*other.best_, *best_);
      if (kind_ == Kind::Min ? o < 0 : o > 0) best_ = std::move(other.best_);
    }
  }
}

std::expected<Value, EngineError> AggState::finish() const {
  switch (kind_) {
    case Kind::CountStar:
    case Kind::Count:
      return Value::from_int(static_cast<std::int64_t>(count_));
    case Kind::Sum:
      if (count_ == 0) return Value();
      // Overflow is reported here and not in fold or merge, since later addends can bring the
      // total back into range.
      if (all_ints_) return checked_int_total(int_total_);
      return Value::from_float(float_total());
    case Kind::Avg:
      if (count_ == 0) return Value();
      if (has_inexact_) {
        return Value::from_float(float_total() / static_cast<double>(count_));
      }
      return exact_average(int_total_, count_);
    case Kind::Min:
    case Kind::Max:
      return best_ ? *best_ : Value();
  }
  return Value();
}

namespace {

std::optional<AggState::Kind> foldable_kind(const Expr::Aggregate& a) {
  using K = AggFunc::Kind;
  // Distinct counts need the set of values seen, which a state does not hold.
  if (a.arg.kind == AggArg::Kind::Distinct || a.arg.kind == AggArg::Kind::ApproxDistinct) {
    return std::nullopt;
  }
  const bool star = a.arg.kind == AggArg::Kind::Star;
  switch (a.func.kind) {
    case K::Count:
      return star ? AggState::Kind::CountStar : AggState::Kind::Count;
    case K::Sum:
      if (!star) return AggState::Kind::Sum;
      break;
    case K::Avg:
      if (!star) return AggState::Kind::Avg;
      break;
    case K::Min:
      if (!star) return AggState::Kind::Min;
      break;
    case K::Max:
      if (!star) return AggState::Kind::Max;
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace

bool collect_foldable_aggregates(const Expr& expr, AggTemplate& out) {
  bool ok = true;
  // map_aggregates visits every aggregate call; the copy it builds is dropped.
  (void)map_aggregates(expr, [&](const Expr& call) -> std::expected<Expr, EngineError> {
    const auto kind = foldable_kind(*call.get_if<Expr::Aggregate>());
    if (!kind) {
      // The walk continues after a refusal, so `out` can hold some calls even when the result is
      // false.
      ok = false;
    } else {
      bool known = false;
      for (const auto& [e, s] : out) known = known || e == call;
      if (!known) out.emplace_back(call, AggState(*kind));
    }
    return call;
  });
  return ok;
}

std::expected<Expr, EngineError> lower_aggregates_from_states(const Expr& expr,
                                                              const AggTemplate& calls,
                                                              const std::vector<AggState>& states) {
  return map_aggregates(expr, [&](const Expr& call) -> std::expected<Expr, EngineError> {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].first == call) {
        // Pairs by position: states[i] must belong to calls[i], so `states` needs the template's
        // order and at least its length. A SUM overflow surfaces here as the error of the whole
        // lowering.
        auto v = states[i].finish();
        if (!v) return std::unexpected(std::move(v).error());
        return Expr::literal(std::move(*v));
      }
    }
    return call;
  });
}

result::ResultSet finish_agg_pushdown(const Select& select, std::vector<AggRow> rows,
                                      const std::vector<AggTarget>& targets) {
  result::ResultSet out;
  for (const auto& item : select.items) {
    out.columns.push_back(item.alias ? *item.alias : expr_name(item.expr));
  }
  // The index gives its groups in no defined order.
  std::stable_sort(rows.begin(), rows.end(), [](const AggRow& a, const AggRow& b) {
    return aggregate_order(a.key, b.key) < 0;
  });
  for (AggRow& row : rows) {
    // Tested before a row is added, so LIMIT 0 gives the column names and no rows.
    if (select.limit && out.rows.size() >= *select.limit) break;
    std::vector<Value> values;
    values.reserve(targets.size());
    for (const AggTarget& target : targets) {
      if (target.is_group) {
        // Copied, not moved, as several select items may name the group key.
        values.push_back(row.key);
      } else {
        // A group with fewer metrics than the target's index yields NULL in that column.
        values.push_back(target.metric < row.values.size() ? row.values[target.metric] : Value());
      }
    }
    out.rows.push_back(std::move(values));
  }
  return out;
}

}  // namespace kvoril_engine::exec
