/*
 * Collects the HIGHLIGHT calls of a select list as checked requests without duplicates, then
 * builds and applies the highlighters that answer them. The argument checks need only the parsed
 * expressions; whether a column can be highlighted at all comes out later, when the index is asked
 * for its highlighter. Snippets are written into the row under a name made from the column alone,
 * which is why a statement can carry only one set of options per column.
 */
#include "kvoril_engine/search/search_highlight.h"

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "kvoril_engine/search/search_layer.h"
#include "kvoril_engine/search/search_sql.h"

namespace kvoril_engine::search {

namespace {

using kvoril_sql::ast::AggArg;
using kvoril_sql::ast::Expr;
using Requests = std::vector<exec::HighlightRequest>;

// The usage text spells out the same limit as 1-10, so the two must change together.
constexpr std::size_t kMaxFragments = 10;

EngineError usage() { return EngineError::type(std::string(kHighlightUsage)); }

// Only a literal node counts: a column, a function call or a literal of another type gives
// nullopt.
std::optional<std::int64_t> int_literal(const Expr& e) {
  const auto* l = e.get_if<Expr::Literal>();
  const std::int64_t* v = l == nullptr ? nullptr : l->value.get_int();
  if (v == nullptr) return std::nullopt;
  return *v;
}

// The pointer refers to the literal inside the expression, so it must not outlive e.
const std::string* string_literal(const Expr& e) {
  const auto* l = e.get_if<Expr::Literal>();
  return l == nullptr ? nullptr : l->value.get_string();
}

// Arguments are positional: the column, then max_chars, the tag pair, no_match_size and fragments.
// Options that are not given keep the defaults of HighlightOpts.
exec::PipeResult<exec::HighlightRequest> highlight_request(const std::vector<Expr>& args) {
  const auto* column = args.empty() ? nullptr : args[0].get_if<Expr::Column>();
  if (column == nullptr) return std::unexpected(usage());
  exec::HighlightOpts o;
  const std::size_t n = args.size();
  // Three arguments would be an opening tag without its closing one.
  if (n == 3 || n > 6) return std::unexpected(usage());
  if (n >= 2) {
    const auto max_chars = int_literal(args[1]);
    // The range is tested before the cast, which would turn a negative number into a huge size.
    if (!max_chars || *max_chars < 1) return std::unexpected(usage());
    o.max_chars = static_cast<std::size_t>(*max_chars);
  }
  if (n >= 4) {
    const std::string* pre = string_literal(args[2]);
    const std::string* post = string_literal(args[3]);
    if (pre == nullptr || post == nullptr) return std::unexpected(usage());
    o.pre_tag = *pre;
    o.post_tag = *post;
  }
  if (n >= 5) {
    const auto no_match = int_literal(args[4]);
    // Zero is accepted here, unlike for max_chars.
    if (!no_match || *no_match < 0) return std::unexpected(usage());
    o.no_match_size = static_cast<std::size_t>(*no_match);
  }
  if (n == 6) {
    const auto fragments = int_literal(args[5]);
    if (!fragments || *fragments < 1 || *fragments > static_cast<std::int64_t>(kMaxFragments)) {
      return std::unexpected(usage());
    }
    o.fragments = static_cast<std::size_t>(*fragments);
  }
  return exec::HighlightRequest{column->name, std::move(o)};
}

// Options are compared after the defaults are filled in, so HIGHLIGHT(body) and HIGHLIGHT(body,
// 150) are one request as long as 150 is the default. An equal request is dropped; a different one
// for the same column is refused.
exec::PipeResult<void> add_request(Requests& out, exec::HighlightRequest request) {
  for (const auto& r : out) {
    if (r.column != request.column) continue;
    if (r.options == request.options) return {};
    return std::unexpected(
        EngineError::type("conflicting HIGHLIGHT options for column '" + request.column + "'"));
  }
  out.push_back(std::move(request));
  return {};
}

// Goes depth first and stops at the first error. Function arguments are walked too, so the call
// inside upper(HIGHLIGHT(body, 0)) is found and checked.
exec::PipeResult<void> walk(const Expr& e, Requests& out) {
  // Walks the children from left to right; once r holds an error the fold skips the rest and
  // returns it.
  auto each = [&](const auto&... children) -> exec::PipeResult<void> {
    exec::PipeResult<void> r;
    ((r ? (void)(r = walk(children, out)) : (void)0), ...);
    return r;
  };
  return std::visit(
      [&](const auto& n) -> exec::PipeResult<void> {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Expr::Func>) {
          std::string lower = n.name;
          // Lower case makes the match independent of spelling. The cast to unsigned char is
          // needed because std::tolower is undefined for negative char values.
          for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          if (lower == "highlight") {
            KV_TRY(add_request(out, KV_TRY(highlight_request(n.args))));
          }
          for (const auto& a : n.args) KV_TRY(walk(a, out));
          return {};
        } else if constexpr (std::is_same_v<N, Expr::Unary> || std::is_same_v<N, Expr::IsNull>) {
          return each(*n.expr);
        } else if constexpr (std::is_same_v<N, Expr::Binary>) {
          return each(*n.left, *n.right);
        } else if constexpr (std::is_same_v<N, Expr::InList>) {
          KV_TRY(each(*n.expr));
          for (const auto& item : n.list) KV_TRY(walk(item, out));
          return {};
        } else if constexpr (std::is_same_v<N, Expr::Between>) {
          return each(*n.expr, *n.lo, *n.hi);
        } else if constexpr (std::is_same_v<N, Expr::Like>) {
          return each(*n.expr, *n.pattern);
        } else if constexpr (std::is_same_v<N, Expr::Aggregate>) {
          // arg.expr is read for the Expr kind only.
          if (n.arg.kind == AggArg::Kind::Expr) return each(*n.arg.expr);
          return {};
        } else {
          // Node types not named above count as leaves, so a new one with children needs a branch
          // of its own.
          return {};
        }
      },
      e.node);
}

}  // namespace

exec::PipeResult<Requests> collect_highlights(
    const std::vector<kvoril_sql::ast::SelectItem>& items) {
  Requests out;
  for (const auto& item : items) {
    if (item.is_wildcard()) continue;
    KV_TRY(walk(item.expr, out));
  }
  return out;
}

exec::PipeResult<Requests> FtsSqlLayer::collect_highlights(
    const std::vector<kvoril_sql::ast::SelectItem>& items) const {
  // The qualifier is needed: the plain name would find this member first and call itself.
  return search::collect_highlights(items);
}

exec::EResult<Highlighter> search_highlighter(const exec::Database& db, std::string_view table,
                                              const exec::SearchQuery& query,
                                              std::string_view column,
                                              const exec::HighlightOpts& options) {
  const std::string index = KV_TRY(search_index_for_query(db, table, query));
  const SearchIndexes* state = search_state(db);
  // Without state the iterator is only a placeholder; the next test checks state first and so
  // never compares it.
  const auto live = state == nullptr ? decltype(state->live.end()){} : state->live.find(index);
  if (state == nullptr || live == state->live.end()) {
    return std::unexpected(EngineError::index_not_found(index));
  }
  auto highlighter = live->second.index.highlighter(query, column, options);
  if (!highlighter) return std::unexpected(fts_error(highlighter.error()));
  return std::move(*highlighter);
}

exec::EResult<Highlighters> build_highlighters(const kvoril_fts::index::SearchIndex& index,
                                               const exec::SearchQuery& query,
                                               const Requests& requests) {
  Highlighters out;
  out.reserve(requests.size());
  // The result keeps the order of the requests, and one failure discards the whole list.
  for (const auto& r : requests) {
    auto highlighter = index.highlighter(query, r.column, r.options);
    if (!highlighter) return std::unexpected(fts_error(highlighter.error()));
    out.emplace_back(r.column, std::move(*highlighter));
  }
  return out;
}

void apply_highlights(const Highlighters& highlighters, exec::Document& doc) {
  for (const auto& [column, highlighter] : highlighters) {
    // The snippet is computed from the document before the new field goes in; for body that field
    // is _highlight_body.
    exec::Value value = highlighter.snippet_doc(doc, column);
    doc.insert("_highlight_" + column, std::move(value));
  }
}

}  // namespace kvoril_engine::search
