/*
 * Walks parsed SQL expressions and builds full-text query trees from them. split_search_filter
 * cuts a WHERE at its top-level ANDs; conjuncts that is_pure_search accepts go through
 * to_search_query, and the rest become the residual unless a search function is buried in them.
 * to_search_query and search_query_from_func call each other, because BOOSTED takes whole
 * predicates as arguments. Aggregates take a separate path through map_search_aggregate, where an
 * empty result means "no index form" and is not an error. Nothing is kept between calls, and bad
 * calls come back as error values.
 */
#include "kvoril_engine/search/search_sql.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "base/result.h"
#include "kvoril_engine/exec/read/select.h"

namespace kvoril_engine::search {
namespace {

namespace fq = kvoril_fts::query;
using kvoril_sql::ast::BinaryOp;
using kvoril_sql::ast::UnaryOp;

// Names are lower case and compared exactly. The list must stay in step with the branches of
// search_query_from_func: a name added here alone ends in its "unknown search function" error, and
// a branch added there alone is not recognised in a WHERE. score is absent, so a condition on
// score() counts as an ordinary one.
constexpr std::array<std::string_view, 11> kSearchFuncs = {
    "search",   "match",  "match_phrase",   "match_prefix", "match_best", "match_cross",
    "fuzzy",    "wildcard", "regexp",       "more_like_this", "boosted"};

constexpr std::string_view kCrossUsage = "MATCH_CROSS(column, ..., 'text')";

exec::PipeResult<SearchQuery> type_error(std::string text) {
  return std::unexpected(EngineError::type(std::move(text)));
}

// Null means the expression is not a bare column. The pointer leads into e, so e must outlive its
// use.
const std::string* column_arg(const Expr& e) {
  const auto* c = e.get_if<Expr::Column>();
  return c == nullptr ? nullptr : &c->name;
}

const std::string* text_arg(const Expr& e) {
  const auto* l = e.get_if<Expr::Literal>();
  return l == nullptr ? nullptr : l->value.get_string();
}

// A non-negative integer literal.
std::optional<std::uint64_t> count_arg(const Expr& e) {
  const auto* l = e.get_if<Expr::Literal>();
  if (l == nullptr) return std::nullopt;
  // The value is signed, so the sign has to be tested before the cast: -1 would otherwise turn
  // into 18446744073709551615.
  const std::int64_t* v = l->value.get_int();
  if (v == nullptr || *v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

// Column then text, the shape most functions share; the messages quote the usage text.
exec::PipeResult<std::pair<std::string, std::string>> column_text(std::string_view usage,
                                                                  const std::vector<Expr>& args) {
  // Reads args[0] and args[1] unchecked, so callers must test the argument count first. The
  // strings are returned as copies, which lets callers move them into the query while the parsed
  // statement stays intact.
  const std::string* column = column_arg(args[0]);
  if (column == nullptr) {
    return std::unexpected(
        EngineError::type(std::string(usage) + " takes a column as its first argument"));
  }
  const std::string* text = text_arg(args[1]);
  if (text == nullptr) {
    return std::unexpected(
        EngineError::type(std::string(usage) + " takes a string literal as its query text"));
  }
  return std::pair{*column, *text};
}

// The index-side metric of one aggregate call over a bare column (COUNT(*) over none).
std::optional<kvoril_fts::AggMetric> metric_of(const Expr::Aggregate& a) {
  using kvoril_fts::AggMetricFunc;
  using K = kvoril_sql::ast::AggFunc::Kind;
  using Arg = kvoril_sql::ast::AggArg::Kind;
  // Star is settled before the argument expression is dereferenced below. COUNT(*) yields a metric
  // with no column.
  if (a.arg.kind == Arg::Star) {
    if (a.func.kind != K::Count) return std::nullopt;
    return kvoril_fts::AggMetric{AggMetricFunc::kCount, std::nullopt};
  }
  // A computed argument such as SUM(a + b) has no index metric, so the result is empty.
  const std::string* column = column_arg(*a.arg.expr);
  if (column == nullptr) return std::nullopt;
  std::optional<AggMetricFunc> func;
  switch (a.func.kind) {
    case K::Count:
      // COUNT(x) counts values, COUNT(DISTINCT x) counts distinct values, and the remaining
      // argument kind maps to the approximate distinct count.
      func = a.arg.kind == Arg::Expr       ? AggMetricFunc::kValueCount
             : a.arg.kind == Arg::Distinct ? AggMetricFunc::kCountDistinct
                                           : AggMetricFunc::kApproxCountDistinct;
      break;
    case K::Sum: func = AggMetricFunc::kSum; break;
    case K::Avg: func = AggMetricFunc::kAvg; break;
    case K::Min: func = AggMetricFunc::kMin; break;
    case K::Max: func = AggMetricFunc::kMax; break;
    default: return std::nullopt;
  }
  // The switch looks at the argument kind for COUNT alone. Without this test SUM(DISTINCT x) would
  // be mapped to a plain sum and give a different answer.
  if (a.func.kind != K::Count && a.arg.kind != Arg::Expr) return std::nullopt;
  return kvoril_fts::AggMetric{*func, *column};
}

// GROUP BY column, or GROUP BY time_bucket(<integer ms, at least 1>, column).
std::optional<kvoril_fts::AggGroupBy> group_of(const Expr& e) {
  if (const std::string* column = column_arg(e)) return kvoril_fts::AggGroupBy::keyword(*column);
  const auto* f = e.get_if<Expr::Func>();
  if (f == nullptr || f->name != "time_bucket" || f->args.size() != 2) return std::nullopt;
  const auto* width = f->args[0].get_if<Expr::Literal>();
  const std::int64_t* ms = width == nullptr ? nullptr : width->value.get_int();
  const std::string* column = column_arg(f->args[1]);
  // time_bucket(60000, ts) becomes a date histogram on ts with a width of 60000 ms. A width of 0,
  // a computed width or a computed column gives no grouping.
  if (ms == nullptr || *ms < 1 || column == nullptr) return std::nullopt;
  return kvoril_fts::AggGroupBy::date_histogram(*column, *ms);
}

// Appends the conjuncts in source order, left before right. (a AND b) AND (c OR d) gives a, b, (c
// OR d): an OR stays whole because its sides cannot be filtered separately. The stored pointers
// lead into the expression tree, which must outlive the vector.
void flatten_and(const Expr& e, std::vector<const Expr*>& out) {
  if (const auto* b = e.get_if<Expr::Binary>(); b != nullptr && b->op == BinaryOp::And) {
    flatten_and(*b->left, out);
    flatten_and(*b->right, out);
    return;
  }
  out.push_back(&e);
}

}  // namespace

bool is_search_func(std::string_view name) {
  for (std::string_view f : kSearchFuncs) {
    if (f == name) return true;
  }
  return false;
}

// True when the tree consists of AND, OR and NOT over search functions and nothing else. It
// recurses into the left side and loops down the right one. MATCH(a, 'x') AND b = 1 is false
// because b = 1 is a binary with another operator. Arguments are not checked here, so a malformed
// MATCH still counts as pure and gets its precise error from search_query_from_func.
bool is_pure_search(const Expr& expr) {
  const Expr* e = &expr;
  while (true) {
    if (const auto* u = e->get_if<Expr::Unary>()) {
      if (u->op != UnaryOp::Not) return false;
      e = &*u->expr;
    } else if (const auto* b = e->get_if<Expr::Binary>()) {
      if (b->op != BinaryOp::And && b->op != BinaryOp::Or) return false;
      if (!is_pure_search(*b->left)) return false;
      e = &*b->right;
    } else if (const auto* f = e->get_if<Expr::Func>()) {
      return is_search_func(f->name);
    } else {
      return false;
    }
  }
}

bool is_score_call(const Expr& expr) {
  const auto* f = expr.get_if<Expr::Func>();
  // score with arguments does not match.
  return f != nullptr && f->name == "score" && f->args.empty();
}

// Each branch checks the argument count before it touches args, since the helpers index without
// bounds checks. Optional third arguments are checked before the column and text, so a call wrong
// in both reports the third argument first.
exec::PipeResult<SearchQuery> search_query_from_func(std::string_view name,
                                                     const std::vector<Expr>& args) {
  const std::size_t n = args.size();
  if (name == "search") {
    if (n != 1) return type_error("SEARCH('query') takes exactly one string argument");
    const std::string* text = text_arg(args[0]);
    if (text == nullptr) return type_error("SEARCH('query') takes a string literal as its query text");
    return SearchQuery(fq::QueryString{*text});
  }
  if (name == "match") {
    if (n != 2) return type_error("MATCH(column, 'text') takes exactly two arguments");
    auto [c, t] = KV_TRY(column_text("MATCH(column, 'text')", args));
    return SearchQuery(fq::Match{std::move(c), std::move(t)});
  }
  if (name == "match_phrase") {
    if (n != 2 && n != 3) {
      return type_error("MATCH_PHRASE(column, 'text' [, slop]) takes two or three arguments");
    }
    std::uint32_t slop = 0;
    if (n == 3) {
      auto count = count_arg(args[2]);
      if (!count) return type_error("MATCH_PHRASE slop must be a non-negative integer literal");
      // The range test comes before the narrowing cast: a slop of 4294967296 would otherwise wrap
      // to 0 and silently ask for an exact phrase.
      if (*count > std::numeric_limits<std::uint32_t>::max()) {
        return type_error("MATCH_PHRASE slop is too large");
      }
      slop = static_cast<std::uint32_t>(*count);
    }
    auto [c, t] = KV_TRY(column_text("MATCH_PHRASE(column, 'text')", args));
    return SearchQuery(fq::Phrase{std::move(c), std::move(t), slop});
  }
  if (name == "match_prefix") {
    if (n != 2) return type_error("MATCH_PREFIX(column, 'prefix') takes exactly two arguments");
    auto [c, t] = KV_TRY(column_text("MATCH_PREFIX(column, 'prefix')", args));
    return SearchQuery(fq::Prefix{std::move(c), std::move(t)});
  }
  if (name == "match_best" || name == "match_cross") {
    if (n == 0) return type_error(std::string(kCrossUsage) + " takes columns then the query text");
    // Two columns and the text make three arguments, hence the bound.
    if (n < 3) {
      return type_error(std::string(kCrossUsage) +
                        " needs at least two columns (use MATCH() for one)");
    }
    fq::MultiMatch multi;
    // Visits everything but the last argument, which is the text. With (title, body, 'x') n is 3,
    // so i takes 0 and 1. Writing i + 1 < n avoids subtracting from an unsigned count.
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const std::string* column = column_arg(args[i]);
      if (column == nullptr) {
        return type_error(std::string(kCrossUsage) + " takes a column as its first argument");
      }
      multi.fields.push_back(*column);
    }
    const std::string* text = text_arg(args[n - 1]);
    if (text == nullptr) {
      return type_error(std::string(kCrossUsage) + " takes a string literal as its query text");
    }
    multi.text = *text;
    // The two names share parsing and differ in this flag alone.
    multi.term_centric = name == "match_cross";
    return SearchQuery(std::move(multi));
  }
  if (name == "fuzzy") {
    if (n != 2 && n != 3) {
      return type_error("FUZZY(column, 'text' [, distance]) takes two or three arguments");
    }
    std::uint8_t distance = 1;
    if (n == 3) {
      auto count = count_arg(args[2]);
      if (!count) return type_error("FUZZY distance must be a non-negative integer literal");
      // The distance is stored in eight bits, so 256 would wrap to 0 without this test.
      if (*count > 255) return type_error("FUZZY distance is too large");
      distance = static_cast<std::uint8_t>(*count);
    }
    auto [c, t] = KV_TRY(column_text("FUZZY(column, 'text')", args));
    return SearchQuery(fq::Fuzzy{std::move(c), std::move(t), distance});
  }
  if (name == "wildcard") {
    if (n != 2) return type_error("WILDCARD(column, 'pattern') takes exactly two arguments");
    auto [c, t] = KV_TRY(column_text("WILDCARD(column, 'pattern')", args));
    return SearchQuery(fq::Wildcard{std::move(c), std::move(t)});
  }
  if (name == "regexp") {
    if (n != 2) return type_error("REGEXP(column, 'pattern') takes exactly two arguments");
    auto [c, t] = KV_TRY(column_text("REGEXP(column, 'pattern')", args));
    return SearchQuery(fq::Regexp{std::move(c), std::move(t)});
  }
  if (name == "more_like_this") {
    if (n != 2) return type_error("MORE_LIKE_THIS(column, 'text') takes exactly two arguments");
    auto [c, t] = KV_TRY(column_text("MORE_LIKE_THIS(column, 'text')", args));
    return SearchQuery(fq::MoreLikeThis{std::move(c), std::move(t)});
  }
  if (name == "boosted") {
    if (n == 0) return type_error("BOOSTED(required, optional...) takes at least one search predicate");
    if (n == 1) {
      return type_error(
          "BOOSTED(required, optional...) needs at least one optional predicate (without one it "
          "is just the required predicate)");
    }
    // Checked ahead of any translation, so an ordinary condition as an argument gets this message
    // and not the general "not a search predicate" from to_search_query.
    for (const Expr& a : args) {
      if (!is_pure_search(a)) {
        return type_error(
            "BOOSTED() arguments must be search predicates (MATCH()-family functions composed "
            "with AND/OR/NOT)");
      }
    }
    fq::Boosted boosted;
    // The first argument is the required predicate; the others are optional ones, kept in call
    // order. An argument may itself be a BOOSTED call.
    boosted.required = KV_TRY(to_search_query(args[0]));
    for (std::size_t i = 1; i < n; ++i) boosted.optional.push_back(KV_TRY(to_search_query(args[i])));
    return SearchQuery(std::move(boosted));
  }
  // Reached when to_search_query meets a function that is not a search function, for example
  // lower(x).
  return type_error("unknown search function " + std::string(name) + "()");
}

// Translates a predicate tree node by node. Callers here test is_pure_search first; on other input
// it returns an error.
exec::PipeResult<SearchQuery> to_search_query(const Expr& expr) {
  if (const auto* u = expr.get_if<Expr::Unary>(); u != nullptr && u->op == UnaryOp::Not) {
    return SearchQuery(fq::Not{KV_TRY(to_search_query(*u->expr))});
  }
  if (const auto* b = expr.get_if<Expr::Binary>()) {
    // Both sides are translated before the operator is looked at, so for a = 1 the error comes
    // from the operand a. Nesting is preserved: (a AND b) AND c becomes All{All{a, b}, c}. An
    // operator other than AND or OR falls through to the error at the end.
    SearchQuery left = KV_TRY(to_search_query(*b->left));
    SearchQuery right = KV_TRY(to_search_query(*b->right));
    std::vector<SearchQuery> both;
    both.push_back(std::move(left));
    both.push_back(std::move(right));
    if (b->op == BinaryOp::And) return SearchQuery(fq::All{std::move(both)});
    if (b->op == BinaryOp::Or) return SearchQuery(fq::Any{std::move(both)});
  }
  if (const auto* f = expr.get_if<Expr::Func>()) return search_query_from_func(f->name, f->args);
  return std::unexpected(EngineError::unsupported("not a search predicate"));
}

exec::PipeResult<exec::SplitFilter> split_search_filter(const Expr* where) {
  exec::SplitFilter out;
  // No WHERE gives neither queries nor a residual.
  if (where == nullptr) return out;
  std::vector<const Expr*> conjuncts;
  flatten_and(*where, conjuncts);
  for (const Expr* c : conjuncts) {
    // For MATCH(a, 'x') AND b > 1 AND c < 2 the queries hold the one match and the residual is b >
    // 1 AND c < 2.
    if (is_pure_search(*c)) {
      out.queries.push_back(KV_TRY(to_search_query(*c)));
    } else if (exec::expr_has_func(*c, is_search_func)) {
      return std::unexpected(EngineError::unsupported(
          "search predicates compose with AND/OR/NOT among themselves; mixing them with ordinary "
          "conditions under OR/NOT is not supported"));
    } else {
      // Conjuncts are copied, so the residual does not depend on the statement. It grows to the
      // left in source order: b, c, d become (b AND c) AND d.
      out.residual = out.residual ? Expr::binary(BinaryOp::And, std::move(*out.residual), *c) : *c;
    }
  }
  return out;
}

exec::PipeResult<std::optional<SearchQuery>> filter_search_query(const Expr* where) {
  // The residual is dropped here. A caller that must also filter rows by the ordinary conditions
  // needs split_search_filter itself.
  exec::SplitFilter split = KV_TRY(split_search_filter(where));
  if (split.queries.empty()) return std::optional<SearchQuery>();
  // A single query is returned bare; several are joined under one All, matching the AND they came
  // from.
  if (split.queries.size() == 1) return std::optional<SearchQuery>(std::move(split.queries[0]));
  return std::optional<SearchQuery>(SearchQuery(fq::All{std::move(split.queries)}));
}

std::optional<AggMapping> map_search_aggregate(const exec::Select& s) {
  // The request built below carries a grouping and metrics, with no place for these clauses, so a
  // statement using one of them is declined as a whole.
  if (s.having || s.offset || s.offset_param || !s.order_by.empty() || s.group_top) {
    return std::nullopt;
  }
  if (s.group_by.size() > 1) return std::nullopt;
  AggMapping out;
  const Expr* group = s.group_by.empty() ? nullptr : &s.group_by[0];
  if (group != nullptr) {
    // The index's groups have no order of their own: which groups a LIMIT keeps is the row
    // path's to decide.
    if (s.limit || s.limit_param) return std::nullopt;
    out.first.group_by = group_of(*group);
    if (!out.first.group_by) return std::nullopt;
  }
  for (const auto& item : s.items) {
    if (item.is_wildcard()) return std::nullopt;
    // An item equal to the GROUP BY expression shows the group key. For SELECT status, COUNT(*),
    // SUM(x) GROUP BY status the targets are group, metric 0, metric 1.
    if (group != nullptr && item.expr == *group) {
      out.second.push_back(exec::AggTarget::group());
      continue;
    }
    const auto* a = item.expr.get_if<Expr::Aggregate>();
    // One item without an index form declines the whole statement; a partial mapping is not
    // returned.
    if (a == nullptr) return std::nullopt;
    auto metric = metric_of(*a);
    if (!metric) return std::nullopt;
    // The target takes the index the metric is about to get, so this must run before the
    // push_back; swapped, it would point one past its metric.
    out.second.push_back(exec::AggTarget::of_metric(out.first.metrics.size()));
    out.first.metrics.push_back(std::move(*metric));
  }
  return out;
}

std::optional<AggMapping> FtsSqlLayer::map_search_aggregate(const exec::Select& select) const {
  // The namespace qualifier is needed: an unqualified name would find this member and recurse
  // forever.
  return search::map_search_aggregate(select);
}

exec::PipeResult<exec::SplitFilter> FtsSqlLayer::split_search_filter(const Expr* where) const {
  return search::split_search_filter(where);
}

const exec::SearchSqlLayer& fts_sql_layer() {
  // Built on first use, with initialisation that C++ guarantees to happen once even across
  // threads. The reference stays valid until static objects are destroyed at exit.
  static const FtsSqlLayer layer;
  return layer;
}

}  // namespace kvoril_engine::search
