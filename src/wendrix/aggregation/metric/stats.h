#pragma once
// Running summaries of the stats family: a compensated (Kahan) sum with count, minimum and
// maximum, and the extended form with the sums of squares behind variances and deviations.

#include <cstdint>
#include <limits>
#include <optional>

namespace wendrix::aggregation {

struct IntermediateStats {
  std::uint64_t count = 0;
  double sum = 0;
  double delta = 0;  // the running compensation of `sum`
  double min = std::numeric_limits<double>::max();
  double max = std::numeric_limits<double>::lowest();

  void collect(double v);
  // Adds the other summary; a NaN minimum or maximum on one side takes the other side's.
  void merge(const IntermediateStats& other);

  std::optional<double> finalized_min() const;
  std::optional<double> finalized_max() const;
  std::optional<double> finalized_avg() const;

  bool operator==(const IntermediateStats&) const = default;
};

struct StdDeviationBounds {
  double upper = 0;
  double lower = 0;
  double upper_sampling = 0;
  double lower_sampling = 0;
  double upper_population = 0;
  double lower_population = 0;
  bool operator==(const StdDeviationBounds&) const = default;
};

// The final values of extended stats.
struct ExtendedStats {
  std::uint64_t count = 0;
  double sum = 0;
  std::optional<double> min;
  std::optional<double> max;
  std::optional<double> avg;
  std::optional<double> sum_of_squares;
  std::optional<double> variance;
  std::optional<double> variance_population;
  std::optional<double> variance_sampling;
  std::optional<double> std_deviation;
  std::optional<double> std_deviation_population;
  std::optional<double> std_deviation_sampling;
  std::optional<StdDeviationBounds> std_deviation_bounds;
  bool operator==(const ExtendedStats&) const = default;
};

inline constexpr double kDefaultSigma = 2.0;

struct IntermediateExtendedStats {
  IntermediateStats intermediate_stats;
  double sum_of_squares = 0;  // squared deviations from the running mean
  double sum_of_squares_elastic = 0;  // compensated plain sum of the squared values
  double delta_sum_for_squares_elastic = 0;
  double mean = 0;
  double sigma = kDefaultSigma;

  void collect(double v);
  // The parallel variance merge. An empty self takes the other whole, sigma included;
  // otherwise self's sigma stays.
  void merge(const IntermediateExtendedStats& other);
  ExtendedStats finalize() const;

  bool operator==(const IntermediateExtendedStats&) const = default;
};

}  // namespace wendrix::aggregation
