#pragma once
// A search index's configuration, read from the options of its declaration (the WITH clause's
// key and value texts): per column its type, analyzers, boost, keyword sub-field and catch-all
// target, and the index-wide default analyzer, synonym groups and refresh interval. Keys are
// compared byte for byte; per-column keys are "<column>.<option>". Also the library field
// options of text and keyword fields and the query-time runtimes of the searchable fields.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvoril_fts/analyzer/analyzer.h"
#include "kvoril_fts/error.h"
#include "wendrix/schema/field_type.h"
#include "wendrix/schema/schema.h"

namespace kvoril_fts {

class FieldType {
 public:
  enum Kind : std::uint8_t { kText, kKeyword, kLong, kDouble, kBool, kDate };

  constexpr FieldType(Kind kind = kText) : kind_(kind) {}  // NOLINT: implicit by design

  // text, keyword, long, double, bool or date, in any ASCII letter case (nothing trimmed).
  static Result<FieldType> parse(std::string_view text);

  Kind kind() const { return kind_; }
  // The capitalised name used in messages: "Text", "Long", ...
  std::string_view name() const;
  // Text and keyword columns: the only ones that take analyzers, a keyword field or copy_to.
  bool is_text_kind() const { return kind_ == kText || kind_ == kKeyword; }

  friend bool operator==(const FieldType&, const FieldType&) = default;

 private:
  Kind kind_;
};

struct FieldConfig {
  std::string name;
  FieldType field_type = FieldType::kText;
  std::optional<analyzer::Analyzer> analyzer;         // none: the index-wide analyzer
  std::optional<analyzer::Analyzer> search_analyzer;  // none: the index-time analyzer
  float boost = 1.0f;                                 // finite, > 0
  bool keyword = false;                               // also index "<name>.keyword"
  std::optional<std::string> copy_to;                 // a catch-all text field

  friend bool operator==(const FieldConfig&, const FieldConfig&) = default;
};

inline constexpr std::uint64_t kDefaultRefreshMs = 1000;

struct SearchIndexConfig {
  std::vector<FieldConfig> fields;                 // declaration order, never empty
  std::vector<std::vector<std::string>> synonyms;  // groups of two terms or more
  analyzer::Analyzer analyzer;                     // default of text and catch-all fields
  std::uint64_t refresh_ms = kDefaultRefreshMs;
  // Lower-casing folds the final sigma. Not an option of the declaration: the owner of the
  // definition records which analysis the index's files were built with.
  bool fold_final_sigma = false;

  // The configuration of a declaration, options applied in the order written (a later key
  // replaces an earlier one), or the first problem found as an Invalid error.
  static Result<SearchIndexConfig> from_declaration(
      std::span<const std::string> columns,
      std::span<const std::pair<std::string, std::string>> options);

  friend bool operator==(const SearchIndexConfig&, const SearchIndexConfig&) = default;
};

// The query-time view of one searchable schema field.
struct FieldRuntime {
  std::string name;
  wendrix::schema::Field field;
  analyzer::Analyzer index_analyzer;
  analyzer::Analyzer search_analyzer;
  float boost = 1.0f;
  FieldType field_type;
  bool fold_final_sigma = false;  // the index's, for building either analyzer

  friend bool operator==(const FieldRuntime&, const FieldRuntime&) = default;
};

// A text field analyzed with the analyzer: frequencies and positions, norms, not stored.
wendrix::schema::TextOptions text_options(const analyzer::Analyzer& analyzer,
                                          bool fold_final_sigma = false);
// A keyword field: the keyword analyzer, frequencies only, norms, fast, not stored.
wendrix::schema::TextOptions keyword_options();

// Every column's runtime (with its keyword field right after it), then one per distinct copy_to
// target in byte order. The schema must hold every such field (it is built from the same
// configuration); a missing one stops the thread.
std::vector<FieldRuntime> build_runtimes(const SearchIndexConfig& config,
                                         const wendrix::schema::Schema& schema);

}  // namespace kvoril_fts
