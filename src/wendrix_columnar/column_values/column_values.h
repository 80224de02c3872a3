#pragma once
// The read interface of every value sequence of a column, addressed by row, and the re-readable
// value source that the codec writers consume.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/thread.h"

namespace wendrix_columnar {

using RowId = std::uint32_t;
using DocId = std::uint32_t;

// low..=high; empty when low > high.
template <class T>
struct ValueRange {
  T low;
  T high;
};

// begin..end, half open.
struct RowRange {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  bool empty() const { return begin >= end; }
  bool operator==(const RowRange&) const = default;
};

inline constexpr const char* kBatchLengthMismatch =
    "assertion failed: indexes.len() == output.len()";

// A single pass over values; next() gives nothing once exhausted.
template <class T>
class ValueIterator {
 public:
  virtual ~ValueIterator() = default;
  virtual std::optional<T> next() = 0;
};

// A source that hands out a fresh pass from the first value as often as asked.
template <class T>
class Iterable {
 public:
  virtual ~Iterable() = default;
  virtual std::unique_ptr<ValueIterator<T>> boxed_iter() const = 0;
};

template <class T>
class SpanIterator final : public ValueIterator<T> {
 public:
  explicit SpanIterator(std::span<const T> values) : values_(values) {}
  std::optional<T> next() override {
    if (pos_ >= values_.size()) return std::nullopt;
    return values_[pos_++];
  }

 private:
  std::span<const T> values_;
  std::size_t pos_ = 0;
};

// An array as an Iterable; the array must outlive every pass.
template <class T>
class SpanIterable final : public Iterable<T> {
 public:
  explicit SpanIterable(std::span<const T> values) : values_(values) {}
  std::unique_ptr<ValueIterator<T>> boxed_iter() const override {
    return std::make_unique<SpanIterator<T>>(values_);
  }

 private:
  std::span<const T> values_;
};

// Values are immutable once built, held through shared_ptr and read from any thread.
template <class T>
class ColumnValues {
 public:
  using Value = T;
  virtual ~ColumnValues() = default;

  // row < num_vals().
  virtual T get_val(RowId row) const = 0;
  virtual void get_vals(std::span<const RowId> rows, std::span<T> output) const {
    check_lengths(rows.size(), output.size());
    for (std::size_t i = 0; i < rows.size(); ++i) output[i] = get_val(rows[i]);
  }
  virtual void get_vals_opt(std::span<const RowId> rows, std::span<std::optional<T>> output) const {
    check_lengths(rows.size(), output.size());
    for (std::size_t i = 0; i < rows.size(); ++i) output[i] = get_val(rows[i]);
  }
  // Rows start, start + 1, ... as 32-bit row ids.
  virtual void get_range(std::uint64_t start, std::span<T> output) const {
    for (std::size_t i = 0; i < output.size(); ++i) {
      output[i] = get_val(static_cast<RowId>(start + i));
    }
  }
  // Appends, ascending, the rows of `rows` whose value lies in `range`. Callers pass hits empty;
  // some implementations replace its content instead of appending.
  virtual void get_row_ids_for_value_range(ValueRange<T> range, RowRange rows,
                                           std::vector<RowId>& hits) const {
    const RowId stop = std::min(rows.end, num_vals());
    for (RowId row = rows.begin; row < stop; ++row) {
      const T v = get_val(row);
      if (range.low <= v && v <= range.high) hits.push_back(row);
    }
  }
  virtual T min_value() const = 0;
  virtual T max_value() const = 0;
  virtual std::uint32_t num_vals() const = 0;
  // The iterator reads this object: it must not outlive it.
  virtual std::unique_ptr<ValueIterator<T>> iter() const;

 protected:
  static void check_lengths(std::size_t a, std::size_t b) {
    if (a != b) [[unlikely]]
      base::stop_thread(kBatchLengthMismatch);
  }
};

// Calls get_val of a concrete column without dynamic dispatch.
template <class C>
class RowIterator final : public ValueIterator<typename C::Value> {
 public:
  explicit RowIterator(const C* column) : column_(column), num_vals_(column->num_vals()) {}
  std::optional<typename C::Value> next() override {
    if (row_ >= num_vals_) return std::nullopt;
    return column_->get_val(row_++);
  }

 private:
  const C* column_;
  std::uint32_t num_vals_;
  std::uint32_t row_ = 0;
};

template <class T>
std::unique_ptr<ValueIterator<T>> ColumnValues<T>::iter() const {
  return std::make_unique<RowIterator<ColumnValues<T>>>(this);
}

// The default batch bodies of ColumnValues, compiled against a final Derived so that each batch
// costs one dynamic call and the decoding of every row is inlined into its loop.
template <class Derived, class T>
class ColumnValuesBase : public ColumnValues<T> {
 public:
  void get_vals(std::span<const RowId> rows, std::span<T> output) const override {
    this->check_lengths(rows.size(), output.size());
    const Derived& self = derived();
    std::size_t i = 0;
    for (; i + 4 <= rows.size(); i += 4) {
      output[i] = self.Derived::get_val(rows[i]);
      output[i + 1] = self.Derived::get_val(rows[i + 1]);
      output[i + 2] = self.Derived::get_val(rows[i + 2]);
      output[i + 3] = self.Derived::get_val(rows[i + 3]);
    }
    for (; i < rows.size(); ++i) output[i] = self.Derived::get_val(rows[i]);
  }
  void get_vals_opt(std::span<const RowId> rows,
                    std::span<std::optional<T>> output) const override {
    this->check_lengths(rows.size(), output.size());
    const Derived& self = derived();
    std::size_t i = 0;
    for (; i + 4 <= rows.size(); i += 4) {
      output[i] = self.Derived::get_val(rows[i]);
      output[i + 1] = self.Derived::get_val(rows[i + 1]);
      output[i + 2] = self.Derived::get_val(rows[i + 2]);
      output[i + 3] = self.Derived::get_val(rows[i + 3]);
    }
    for (; i < rows.size(); ++i) output[i] = self.Derived::get_val(rows[i]);
  }
  void get_range(std::uint64_t start, std::span<T> output) const override {
    const Derived& self = derived();
    T* out = output.data();
    const std::size_t n = output.size();
    for (std::size_t i = 0; i < n; ++i)
      out[i] = self.Derived::get_val(static_cast<RowId>(start + i));
  }
  void get_row_ids_for_value_range(ValueRange<T> range, RowRange rows,
                                   std::vector<RowId>& hits) const override {
    const Derived& self = derived();
    const RowId stop = std::min(rows.end, self.Derived::num_vals());
    for (RowId row = rows.begin; row < stop; ++row) {
      const T v = self.Derived::get_val(row);
      if (range.low <= v && v <= range.high) hits.push_back(row);
    }
  }
  std::unique_ptr<ValueIterator<T>> iter() const override {
    return std::make_unique<RowIterator<Derived>>(&derived());
  }

 private:
  const Derived& derived() const { return static_cast<const Derived&>(*this); }
};

inline constexpr const char* kEmptyColumnGetVal = "Internal Error: Called get_val of empty column.";

// The sequence without rows.
template <class T = std::uint64_t>
class EmptyColumnValues final : public ColumnValuesBase<EmptyColumnValues<T>, T> {
 public:
  T get_val(RowId) const override { base::stop_thread(kEmptyColumnGetVal); }
  T min_value() const override { return T{}; }
  T max_value() const override { return T{}; }
  std::uint32_t num_vals() const override { return 0; }
};

// The handle as C when the object behind it is a C (the same object, shared); otherwise the
// handle itself, as the failure value.
template <class C, class T>
std::expected<std::shared_ptr<const C>, std::shared_ptr<const ColumnValues<T>>> downcast_arc(
    std::shared_ptr<const ColumnValues<T>> handle) {
  if (auto typed = std::dynamic_pointer_cast<const C>(handle)) return typed;
  return std::unexpected(std::move(handle));
}

}  // namespace wendrix_columnar
