/*
 * Turns a declaration's column names and option texts into a checked configuration, and that
 * configuration into library field options and query runtimes. Parsing runs in three steps:
 * columns are validated and stored, options are applied one by one, and rules that span several
 * options or columns are checked at the end, when the written order no longer matters. The first
 * problem ends the parse with an Invalid error. Runtimes come later and need a schema that already
 * holds the columns, their keyword sub-fields and the copy_to targets, because they store field
 * handles looked up by name.
 */
#include "kvoril_fts/config.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "base/number_text.h"
#include "base/text.h"
#include "base/thread.h"

namespace kvoril_fts {

namespace {

using analyzer::Analyzer;

// Shared by the collision check in keyword_owner and the naming in build_runtimes; the two must
// agree, or a clash with a keyword sub-field would go unnoticed.
constexpr std::string_view kKeywordSuffix = ".keyword";
constexpr std::string_view kKeyField = "_key";
constexpr std::string_view kRingField = "_ring";

FtsError invalid(std::string message) { return FtsError::invalid(std::move(message)); }

// Rewraps the analyzer parser's message, unchanged, as an Invalid error. The index-wide and the
// per-column options both come through here, so the message does not say which option was at
// fault.
Result<Analyzer> parse_analyzer(std::string_view text) {
  auto parsed = Analyzer::parse(text);
  if (!parsed) return std::unexpected(invalid(std::move(parsed).error()));
  return std::move(*parsed);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal 32-bit float: sign, digits with an optional fraction and exponent, or the words
// for infinity and not-a-number in any letter case. None when the text is not one.
std::optional<float> parse_float(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  // The sign is taken off by hand because std::from_chars refuses a leading plus. One sign is
  // removed, so "+-1" still fails below for want of a digit.
  if (s.starts_with('+') || s.starts_with('-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const std::string lowered = base::ascii_lower(s);
  if (lowered == "inf" || lowered == "infinity") {
    return negative ? -INFINITY : INFINITY;
  }
  if (lowered == "nan") return NAN;
  // The scan settles the syntax before any conversion: at least one digit around an optional full
  // stop, so "5." and ".5" pass and "." does not, and at least one digit after an exponent mark,
  // so "1e" is refused. Whatever is left over, such as a trailing space, also makes it no number.
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < s.size() && is_ascii_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  bool negative_exponent = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative_exponent = s[i++] == '-';
    const std::size_t exponent_start = i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i;
    if (i == exponent_start) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) {
    value = negative_exponent ? 0.0 : INFINITY;
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  // The range of a double is far wider than a float's: "1e99" converts above without error and
  // becomes infinity here, so the boost option reports it as not positive rather than as not a
  // number.
  const float f = static_cast<float>(value);
  return negative ? -f : f;
}

// Splits on semicolons, then on commas, and trims each term. Empty terms are dropped, and a group
// left with none is skipped, so "a,b;;c,d" gives two groups and an empty text gives none. A group
// with exactly one term is an error, as in "car ,". Equal terms are not merged: "a,a" counts as
// two.
Result<std::vector<std::vector<std::string>>> parse_synonyms(std::string_view value) {
  std::vector<std::vector<std::string>> groups;
  std::string_view rest = value;
  while (true) {
    const std::size_t semicolon = rest.find(';');
    // With no semicolon left the position is npos, and substr then takes the whole remainder, so
    // the last group needs no separate handling.
    const std::string_view group = rest.substr(0, semicolon);
    std::vector<std::string> terms;
    std::string_view terms_rest = group;
    while (true) {
      const std::size_t comma = terms_rest.find(',');
      const std::string_view term = base::trim_unicode_whitespace(terms_rest.substr(0, comma));
      if (!term.empty()) terms.emplace_back(term);
      if (comma == std::string_view::npos) break;
      terms_rest.remove_prefix(comma + 1);
    }
    if (terms.size() == 1) {
      return std::unexpected(invalid("synonym group '" + std::string(group) +
                                     "' needs at least two comma-separated terms"));
    }
    if (!terms.empty()) groups.push_back(std::move(terms));
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  return groups;
}

// Writes straight into the field, so a repeated option overwrites the earlier value. Whether the
// option suits the column's type is not judged here, since the type option may still follow;
// check_columns does that afterwards.
Result<void> apply_column_option(FieldConfig& field, std::string_view key, std::string_view option,
                                 const std::string& value) {
  const auto quoted = [&] { return std::string(key) + " must be"; };
  if (option == "type") {
    field.field_type = KV_TRY(FieldType::parse(value));
  } else if (option == "analyzer") {
    field.analyzer = KV_TRY(parse_analyzer(value));
  } else if (option == "search_analyzer") {
    field.search_analyzer = KV_TRY(parse_analyzer(value));
  } else if (option == "boost") {
    const auto boost = parse_float(value);
    if (!boost) return std::unexpected(invalid(quoted() + " a number, got '" + value + "'"));
    // Zero, "-0" and values too small for a float all fail the comparison with zero, while
    // infinity and not-a-number fail the finiteness test. A boost that gets past this line keeps
    // the range FieldConfig promises.
    if (!std::isfinite(*boost) || !(*boost > 0)) {
      return std::unexpected(invalid(quoted() + " a positive number, got '" + value + "'"));
    }
    field.boost = *boost;
  } else if (option == "keyword") {
    if (value != "true" && value != "false") {
      return std::unexpected(invalid(quoted() + " true or false, got '" + value + "'"));
    }
    field.keyword = value == "true";
  } else if (option == "copy_to") {
    // Stored as written, even when empty; check_columns judges the name once all columns and
    // keyword options are known.
    field.copy_to = value;
  } else {
    return std::unexpected(invalid("unknown per-column option '" + std::string(option) +
                                   "' for column '" + field.name +
                                   "' (expected analyzer, search_analyzer, type, boost, keyword, "
                                   "or copy_to)"));
  }
  return {};
}

// The column a per-column key belongs to: the longest column name followed by a full stop.
FieldConfig* column_of(std::vector<FieldConfig>& fields, std::string_view key) {
  // Longest match matters because column names may contain full stops. With columns "a" and "a.b",
  // the key "a.b.boost" fits both; choosing "a" would leave the unknown option "b.boost", choosing
  // "a.b" leaves "boost". The result points into the vector, so it must not grow while the pointer
  // is in use.
  FieldConfig* best = nullptr;
  for (auto& field : fields) {
    if (key.size() > field.name.size() && key.starts_with(field.name) &&
        key[field.name.size()] == '.' && (!best || field.name.size() > best->name.size())) {
      best = &field;
    }
  }
  return best;
}

// The library refuses these field names when the schema is built; refusing them here keeps a
// declaration from reaching it.
std::optional<std::string> bad_field_name(std::string_view what, std::string_view name) {
  if (name == kKeyField || name == kRingField) {
    return std::string(what) + " '" + std::string(name) + "' is a reserved search index field name";
  }
  if (!wendrix::schema::is_valid_field_name(name)) {
    return std::string(what) + " '" + std::string(name) +
           "' is not a valid search index field name (empty or starting with '-')";
  }
  return std::nullopt;
}

// The column whose keyword field is named `name`, if any.
const FieldConfig* keyword_owner(const std::vector<FieldConfig>& fields, std::string_view name) {
  for (const auto& field : fields) {
    // The length test pins the name to exactly column plus suffix. Without it, "t.x.keyword" would
    // count as the keyword field of column "t", since it starts and ends the right way.
    if (field.keyword && name.size() == field.name.size() + kKeywordSuffix.size() &&
        name.starts_with(field.name) && name.ends_with(kKeywordSuffix)) {
      return &field;
    }
  }
  return nullptr;
}

// Runs after the last option, on the finished fields. Boost is left out of the text options, so a
// numeric column may have one, and "keyword" set to false on such a column passes as well. Several
// columns may name the same copy_to target; what is refused is a target that equals a column or a
// keyword sub-field.
Result<void> check_columns(const std::vector<FieldConfig>& fields) {
  for (const auto& field : fields) {
    const bool has_text_options =
        field.analyzer || field.search_analyzer || field.keyword || field.copy_to;
    if (!field.field_type.is_text_kind() && has_text_options) {
      return std::unexpected(invalid("column '" + field.name + "' is declared " +
                                     std::string(field.field_type.name()) +
                                     " and cannot take analyzer/keyword/copy_to options"));
    }
    if (const FieldConfig* owner = keyword_owner(fields, field.name)) {
      return std::unexpected(invalid("column '" + field.name +
                                     "' collides with the keyword field of column '" + owner->name +
                                     "'"));
    }
    if (!field.copy_to) continue;
    const std::string& target = *field.copy_to;
    const bool collides = std::any_of(fields.begin(), fields.end(),
                                      [&](const FieldConfig& f) { return f.name == target; });
    if (collides) {
      return std::unexpected(
          invalid("copy_to target '" + target + "' collides with an indexed column"));
    }
    if (auto bad = bad_field_name("copy_to target", target)) {
      return std::unexpected(invalid(std::move(*bad)));
    }
    if (const FieldConfig* owner = keyword_owner(fields, target)) {
      return std::unexpected(invalid("copy_to target '" + target +
                                     "' collides with the keyword field of column '" + owner->name +
                                     "'"));
    }
  }
  return {};
}

// A missing field here means schema and configuration do not belong together, which no declaration
// text can cause, so it throws instead of returning an Invalid error to the user.
wendrix::schema::Field schema_field(const wendrix::schema::Schema& schema, std::string_view name) {
  auto field = schema.get_field(name);
  if (!field) throw base::ThreadStop("schema owns declared field");
  return *field;
}

}  // namespace

// The error quotes the lower-cased text, so "Texts" is reported as 'texts'.
Result<FieldType> FieldType::parse(std::string_view text) {
  const std::string lowered = base::ascii_lower(text);
  if (lowered == "text") return FieldType(kText);
  if (lowered == "keyword") return FieldType(kKeyword);
  if (lowered == "long") return FieldType(kLong);
  if (lowered == "double") return FieldType(kDouble);
  if (lowered == "bool") return FieldType(kBool);
  if (lowered == "date") return FieldType(kDate);
  return std::unexpected(invalid("unknown field type '" + lowered +
                                 "' (expected text, keyword, long, double, bool, or date)"));
}

std::string_view FieldType::name() const {
  switch (kind_) {
    case kText:
      return "Text";
    case kKeyword:
      return "Keyword";
    case kLong:
      return "Long";
    case kDouble:
      return "Double";
    case kBool:
      return "Bool";
    case kDate:
      return "Date";
  }
  return "Text";
}

Result<SearchIndexConfig> SearchIndexConfig::from_declaration(
    std::span<const std::string> columns,
    std::span<const std::pair<std::string, std::string>> options) {
  if (columns.empty()) {
    return std::unexpected(invalid("a search index needs at least one column"));
  }
  SearchIndexConfig config;
  // Holds views into the caller's column strings, which outlive this function, so no copies are
  // made to spot duplicates.
  std::set<std::string_view> seen;
  for (const auto& column : columns) {
    if (auto bad = bad_field_name("column", column)) return std::unexpected(invalid(*bad));
    if (!seen.insert(column).second) {
      return std::unexpected(invalid("column '" + column + "' is declared twice"));
    }
    config.fields.push_back(FieldConfig{.name = column});
  }
  for (const auto& [key, value] : options) {
    // The index-wide keys are tested first. They contain no full stop, while column_of requires
    // one after the column name, so a column called "analyzer" does not compete for the key
    // "analyzer".
    if (key == "analyzer") {
      config.analyzer = KV_TRY(parse_analyzer(value));
    } else if (key == "synonyms") {
      config.synonyms = KV_TRY(parse_synonyms(value));
    } else if (key == "refresh_ms") {
      const auto refresh = base::parse_unsigned_decimal(value);
      if (!refresh) {
        return std::unexpected(
            invalid("refresh_ms must be a non-negative integer, got '" + value + "'"));
      }
      config.refresh_ms = *refresh;
    } else {
      FieldConfig* field = column_of(config.fields, key);
      if (!field) {
        return std::unexpected(invalid("unknown search index option '" + key +
                                       "' (not a global option or a '<column>.<option>' of an "
                                       "indexed column)"));
      }
      // The extra one skips the full stop. column_of guarantees the key is longer than the name,
      // so the start is in range; "title." gives an empty option, which is then refused as
      // unknown.
      const std::string_view option = std::string_view(key).substr(field->name.size() + 1);
      KV_TRY(apply_column_option(*field, key, option, value));
    }
  }
  // Has to follow the loop: "price.analyzer" may be written before "price.type", and the conflict
  // shows only when both are set.
  KV_TRY(check_columns(config.fields));
  return config;
}

// The analyzer reaches the options only through its registered name, and the fold flag takes part
// in that name, so pass the flag the index was built with.
wendrix::schema::TextOptions text_options(const analyzer::Analyzer& analyzer,
                                          bool fold_final_sigma) {
  wendrix::schema::TextOptions options;
  options.indexing = wendrix::schema::TextFieldIndexing{
      .record = wendrix::schema::IndexRecordOption::kWithFreqsAndPositions,
      .fieldnorms = true,
      .tokenizer = analyzer.registered_name(fold_final_sigma)};
  options.stored = false;
  options.fast = wendrix::schema::FastFieldTextOptions{};
  return options;
}

wendrix::schema::TextOptions keyword_options() {
  wendrix::schema::TextOptions options;
  options.indexing = wendrix::schema::TextFieldIndexing{
      .record = wendrix::schema::IndexRecordOption::kWithFreqs,
      .fieldnorms = true,
      .tokenizer = Analyzer(Analyzer::Keyword{}).registered_name()};
  options.stored = false;
  options.fast.value = wendrix::schema::FastFieldTextOptions::IsEnabled{true};
  return options;
}

std::vector<FieldRuntime> build_runtimes(const SearchIndexConfig& config,
                                         const wendrix::schema::Schema& schema) {
  const Analyzer keyword(Analyzer::Keyword{});
  std::vector<FieldRuntime> runtimes;
  // Collects targets while the columns are walked; being a sorted set, it yields one runtime for a
  // target shared by several columns, in byte order, after all columns.
  std::set<std::string> targets;
  for (const auto& column : config.fields) {
    // A column of keyword type is indexed with the keyword analyzer whatever its analyzer option
    // says. Other types, numeric ones included, take their own analyzer or else the index-wide
    // one.
    const Analyzer index_analyzer = column.field_type.kind() == FieldType::kKeyword
                                        ? keyword
                                        : column.analyzer.value_or(config.analyzer);
    // The search analyzer falls back to the index analyzer just chosen, not to the index-wide
    // default, so a column with "english" alone is also searched with it.
    runtimes.push_back(
        FieldRuntime{.name = column.name,
                     .field = schema_field(schema, column.name),
                     .index_analyzer = index_analyzer,
                     .search_analyzer = column.search_analyzer.value_or(index_analyzer),
                     .boost = column.boost,
                     .field_type = column.field_type,
                     .fold_final_sigma = config.fold_final_sigma});
    if (column.keyword) {
      const std::string name = column.name + std::string(kKeywordSuffix);
      // The sub-field does not inherit the column's settings: with "title.boost" at 2,
      // "title.keyword" still has boost 1, and its search analyzer stays keyword even if the
      // column names another.
      runtimes.push_back(FieldRuntime{.name = name,
                                      .field = schema_field(schema, name),
                                      .index_analyzer = keyword,
                                      .search_analyzer = keyword,
                                      .boost = 1.0f,
                                      .field_type = FieldType::kKeyword,
                                      .fold_final_sigma = config.fold_final_sigma});
    }
    if (column.copy_to) targets.insert(*column.copy_to);
  }
  for (const auto& target : targets) {
    // A catch-all field may gather columns with different analyzers, so it uses the index-wide one
    // for both indexing and searching.
    runtimes.push_back(FieldRuntime{.name = target,
                                    .field = schema_field(schema, target),
                                    .index_analyzer = config.analyzer,
                                    .search_analyzer = config.analyzer,
                                    .boost = 1.0f,
                                    .field_type = FieldType::kText,
                                    .fold_final_sigma = config.fold_final_sigma});
  }
  return runtimes;
}

}  // namespace kvoril_fts
