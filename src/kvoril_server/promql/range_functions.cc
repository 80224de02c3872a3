#include "kvoril_server/promql/range_functions.h"

#include <cmath>
#include <limits>

namespace kvoril_server::promql {

bool window_fn_available(RangeFn fn) {
  switch (fn) {
    case RangeFn::AvgOverTime:
    case RangeFn::MinOverTime:
    case RangeFn::MaxOverTime:
    case RangeFn::SumOverTime:
    case RangeFn::CountOverTime:
    case RangeFn::LastOverTime:
    case RangeFn::PresentOverTime:
      return true;
    default:
      return false;
  }
}

std::optional<double> window_value(RangeFn fn, std::span<const kvoril_tsdb::Sample> window,
                                   std::int64_t, std::int64_t, double) {
  if (window.empty()) return std::nullopt;
  auto sum = [&] {
    double s = 0;
    for (const auto& sample : window) s += sample.value;
    return s;
  };
  switch (fn) {
    case RangeFn::AvgOverTime:
      return sum() / static_cast<double>(window.size());
    case RangeFn::MinOverTime: {
      double m = std::numeric_limits<double>::infinity();
      for (const auto& sample : window) {
        if (!std::isnan(sample.value) && sample.value < m) m = sample.value;
      }
      return m;
    }
    case RangeFn::MaxOverTime: {
      double m = -std::numeric_limits<double>::infinity();
      for (const auto& sample : window) {
        if (!std::isnan(sample.value) && sample.value > m) m = sample.value;
      }
      return m;
    }
    case RangeFn::SumOverTime:
      return sum();
    case RangeFn::CountOverTime:
      return static_cast<double>(window.size());
    case RangeFn::LastOverTime:
      return window.back().value;
    case RangeFn::PresentOverTime:
      return 1.0;
    default:
      return std::nullopt;
  }
}

}  // namespace kvoril_server::promql
