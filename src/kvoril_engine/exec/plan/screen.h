#pragma once
// The filter screen: decides many rows of a filtered scan from their stored encoding, extracting
// only the top-level fields the filter reads. It never accepts a row the filter rejects nor
// rejects one it accepts; rows it cannot decide are Undecided and the caller decodes them.
// One screen serves one thread at a time (its slots are overwritten per row).

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvoril_engine/error.h"
#include "kvoril_engine/exec/plan/key_plan.h"
#include "kvoril_types/row_scan.h"

namespace kvoril_engine::exec {

enum class Verdict : std::uint8_t { Reject, Accept, Undecided };

// Extracted fields as a row: names[i] has the value slots[i] (empty when missing).
class ColsRow {
 public:
  ColsRow(std::span<const std::string> names, std::span<const std::optional<Value>> values)
      : names_(names), values_(values) {}
  const Value* get(std::string_view name) const;
  const Value* get_path(std::string_view path) const;

 private:
  std::span<const std::string> names_;
  std::span<const std::optional<Value>> values_;
};

class FilterScreen {
 public:
  // No screen without a filter or without fields to extract. `whole_filter`: the screen may
  // evaluate the whole filter on the extracted fields.
  static std::optional<FilterScreen> make(const Expr* filter, bool whole_filter);

  std::expected<Verdict, EngineError> screen(std::span<const std::uint8_t> encoded) {
    if (auto v = screen_quick(encoded)) return *v;
    return screen_decoded(encoded);
  }
  // The two halves of screen, for a scan loop that screens every row: the verdict the stored
  // fields give without decoding, when they decide it (this half never fails), and the verdict
  // of the decoded fields otherwise.
  std::optional<Verdict> screen_quick(std::span<const std::uint8_t> encoded) {
    if (field_comparisons_.empty()) return std::nullopt;
    return screen_on_fields(encoded);
  }
  std::expected<Verdict, EngineError> screen_decoded(std::span<const std::uint8_t> encoded);

  const std::vector<std::string>& heads() const { return heads_; }
  bool complete() const { return complete_; }

 private:
  FilterScreen() = default;

  std::vector<std::string> heads_;
  std::vector<std::pair<std::size_t, ColConstraint>> checks_;
  std::vector<std::optional<Value>> slots_;
  const Expr* filter_ = nullptr;
  bool complete_ = false;
  // A filter that is only an AND of column-against-literal comparisons is decided from the slots
  // without walking the expression tree; empty otherwise.
  struct Comparison {
    BinaryOp op;
    const Expr* left;
    const Expr* right;
  };
  std::vector<Comparison> comparisons_;
  // When every such comparison has a top-level column on one side and a literal on the other,
  // the columns are found in the stored bytes and, while they hold numbers or other kinds of
  // fixed size, compared from there without filling the slots.
  struct FieldComparison {
    BinaryOp op;
    std::size_t field;  // into field_names_
    const Value* literal;
    bool is_field_left;
    // An Int literal, and the operator with the field on its left: what an Int field is compared
    // with on every row, worked out once.
    bool has_int_literal = false;
    std::int64_t int_literal = 0;
    BinaryOp field_op = BinaryOp::Eq;
  };
  std::vector<FieldComparison> field_comparisons_;
  std::vector<std::string> field_names_;
  std::vector<std::size_t> spots_;
  kvoril_types::codec::FixedLayout layout_;

  std::optional<Verdict> screen_on_fields(std::span<const std::uint8_t> encoded);
};

}  // namespace kvoril_engine::exec
