/*
 * Answers an Elasticsearch-style _search request by turning its JSON body into SQL syntax trees,
 * running them for the calling user and shaping the rows into a hits object. The search function
 * drives the work: it translates the query or vector spec, counts matches, reads one page of hits,
 * then asks for aggregations. Helpers parse the sort, source filter, highlight and paging members,
 * and some of them write into the Select being built. Sort names must be resolved to columns
 * before paging is applied, since the paging condition and the reported sort values both use the
 * resolved names. A failed step ends the request with an error text.
 */
#include "kvoril_server/es/search.h"

#include "kvoril_server/es/aggs.h"
#include "kvoril_server/es/endpoints.h"
#include "kvoril_server/es/query.h"
#include "kvoril_server/es/retrievers.h"

namespace kvoril_server::es {
namespace {

namespace ast = kvoril_sql::ast;
using ast::Expr;
using kvoril_types::value::Value;
using Fail = std::unexpected<std::string>;

constexpr std::string_view kTieBreak =
    "search_after needs sort [<key>, {\"_id\": \"asc\"}] \xE2\x80\x94 the _id (primary key) "
    "tie-break must be the last sort key and ascending";

// Both spellings mean the primary key, so a sort may end in either one and still count as having
// the tie-break.
bool is_id(const std::string& name, const std::string& id_column) {
  return name == "_id" || name == id_column;
}

Expr score_call() { return func("score", {}); }

// An absent member and one that as_u64 does not accept both come back empty, so callers use their
// default for either.
std::optional<std::uint64_t> non_negative(const Json* v) {
  return v == nullptr ? std::nullopt : v->as_u64();
}

// One option of a highlight field: the field's own when it has the accepted form, else the
// shared one.
const Json* option(const Json* field_options, const Json& highlight, std::string_view name,
                   bool (*accepted)(const Json&)) {
  if (field_options != nullptr && field_options->is_object())
    if (const Json* v = field_options->find(name); v != nullptr && accepted(*v)) return v;
  if (const Json* v = highlight.find(name); v != nullptr && accepted(*v)) return v;
  return nullptr;
}

bool is_count(const Json& v) { return v.as_u64().has_value(); }

// The rows that come after (v, id) in the order [key, id ascending], or after id alone for a sort
// by the id only. Null sorts after every value ascending and before every value descending,
// and rows of equal keys (nulls too) go by ascending id.
Expr after_condition(const SortList& sort, const std::vector<Expr>& after,
                     const std::string& id_column) {
  auto cmp = [](ast::BinaryOp op, Expr l, Expr r) {
    return Expr::binary(op, std::move(l), std::move(r));
  };
  // The id literal is last whether the list came from one sort key or two, so back() fits both
  // layouts that apply_search_after builds.
  auto id_after = cmp(ast::BinaryOp::Gt, Expr::column(id_column), after.back());
  if (sort.size() == 1) return id_after;
  const auto& [key, desc] = sort.front();
  auto null_test = [&](bool negated) { return Expr(Expr::IsNull{Expr::column(key), negated}); };
  // A null boundary needs its own branch: in SQL a comparison with null is never true, so an
  // ordinary key comparison would select nothing after it.
  const auto* v = std::get_if<Expr::Literal>(&after.front().node);
  // This moves id_after out, so it may run only once on each path through the function.
  auto tied = [&](Expr tie) {
    return cmp(ast::BinaryOp::And, std::move(tie), std::move(id_after));
  };
  if (v != nullptr && v->value.is_null()) {
    // In the nulls: the rest of them, then, descending, every row with a value.
    Expr rest = tied(null_test(false));
    return desc ? cmp(ast::BinaryOp::Or, std::move(rest), null_test(true)) : rest;
  }
  // Ascending by price after (5, "b") this builds: price > 5 OR price IS NULL OR (price = 5 AND id
  // > "b"). Descending it is price < 5 OR (price = 5 AND id > "b"), without the null test because
  // the nulls were on earlier pages.
  Expr beyond = cmp(desc ? ast::BinaryOp::Lt : ast::BinaryOp::Gt, Expr::column(key), after.front());
  if (!desc) beyond = cmp(ast::BinaryOp::Or, std::move(beyond), null_test(false));
  return cmp(ast::BinaryOp::Or, std::move(beyond),
             tied(cmp(ast::BinaryOp::Eq, Expr::column(key), after.front())));
}

// Whether a sort can name the field: the search index covers it, or some document holds it. A
// field nothing holds is a misspelling, which would otherwise sort as all missing.
std::expected<bool, std::string> field_is_held(Context& ctx, const std::string& user,
                                               const std::string& index, const ExactFields& exact,
                                               const std::string& column,
                                               const std::string& id_column) {
  // Answering here saves a query for the id and for the columns listed in exact.types.
  if (column == id_column || exact.types.contains(column)) return true;
  // The probe asks for a single non-null value of the column, so one returned row is proof enough.
  // It runs for the calling user, and its failure is passed on rather than read as "not held".
  ast::Select probe = select_from(index);
  probe.items.push_back(ast::SelectItem::of(Expr::column(column)));
  probe.filter = Expr(Expr::IsNull{Expr::column(column), true});
  probe.limit = 1;
  auto ran = run(ctx, user, std::move(probe), "es:_search");
  if (!ran) return Fail(std::move(ran.error()));
  auto rows = rows_of(std::move(*ran));
  if (!rows) return Fail(std::move(rows.error()));
  return !rows->rows.empty();
}

// One result row while its answer is put together. The id is kept twice: as text for "_id" and
// with its JSON type for the "sort" array. A null score means no score column has been seen yet.
struct Hit {
  Json score;
  std::optional<std::string> id;
  Json id_json;
  std::vector<std::pair<std::string, Json>> sort_values;
  Json source = Json::object();
  Json highlight = Json::object();
};

}  // namespace

// Takes a single entry or an array of them, and stops at the first bad entry. Field names are
// returned as the request spells them; search resolves them to columns afterwards.
std::expected<SortList, std::string> parse_sort(const Json& sort, std::set<std::string>* unmapped) {
  SortList out;
  // Without an order the score sorts best first and a field ascending.
  auto order_of = [](const std::string& field,
                     const Json* order) -> std::expected<bool, std::string> {
    if (order == nullptr) return field == "_score";
    const std::string* text = order->as_string();
    // Elasticsearch reads the order in either case.
    if (text != nullptr && (*text == "asc" || *text == "ASC")) return false;
    if (text != nullptr && (*text == "desc" || *text == "DESC")) return true;
    return Fail("unknown sort order [" +
                (text != nullptr ? *text : base::json::to_string_compact(*order)) +
                "]: use asc or desc");
  };
  auto entry = [&](const Json& e) -> std::expected<void, std::string> {
    if (const auto* s = e.as_string()) {
      // A bare name carries no order, so "_score" becomes ("_score", true) and "price" becomes
      // ("price", false).
      out.emplace_back(*s, *s == "_score");
      return {};
    }
    const auto* o = e.as_object();
    if (o == nullptr) return Fail("unsupported sort specification");
    if (o->empty()) return Fail("empty sort entry");
    const auto& [field, value] = o->front();
    // Both the long and the short form are accepted: {"price": {"order": "desc"}} and {"price":
    // "desc"} give ("price", true). An object without "order" leaves a null pointer here, which
    // selects the default order.
    const Json* order = value.is_object() ? value.find("order") : &value;
    auto desc = order_of(field, order);
    if (!desc) return Fail(std::move(desc.error()));
    // Only the presence of "unmapped_type" counts; its value is not read.
    if (unmapped != nullptr && value.is_object() && value.find("unmapped_type") != nullptr)
      unmapped->insert(field);
    out.emplace_back(field, *desc);
    return {};
  };
  if (const auto* list = sort.as_array()) {
    for (const Json& e : *list)
      if (auto r = entry(e); !r) return Fail(std::move(r.error()));
  } else if (auto r = entry(sort); !r) {
    return Fail(std::move(r.error()));
  }
  return out;
}

// Reads a single string or an array of strings. Array elements of another type are skipped, and a
// null pointer gives an empty list.
std::vector<std::string> SourceSpec::list(const Json* v) {
  std::vector<std::string> out;
  if (v == nullptr) return out;
  if (const auto* s = v->as_string()) out.push_back(*s);
  if (const auto* a = v->as_array())
    for (const Json& e : *a)
      if (const auto* s = e.as_string()) out.push_back(*s);
  return out;
}

// An exclude wins over an include, and an empty include list admits every column that is not
// excluded.
bool SourceSpec::keeps(std::string_view column) const {
  auto matches = [&](const std::string& p) {
    // A star counts only as the last character, where it makes a prefix test: "user*" keeps
    // "user_name", and "*" alone keeps everything.
    if (!p.empty() && p.back() == '*')
      return column.starts_with(std::string_view(p).substr(0, p.size() - 1));
    return column == p;
  };
  if (std::any_of(excludes.begin(), excludes.end(), matches)) return false;
  return includes.empty() || std::any_of(includes.begin(), includes.end(), matches);
}

// Without "_source" the defaults stand and every column is kept. A boolean only switches the whole
// source on or off, an object gives both lists, and a string or array gives the includes.
SourceSpec source_spec(const Json& body) {
  SourceSpec spec;
  const Json* v = body.find("_source");
  if (v == nullptr) return spec;
  if (auto flag = v->as_bool()) {
    spec.enabled = *flag;
  } else if (v->is_object()) {
    spec.includes = SourceSpec::list(v->find("includes"));
    spec.excludes = SourceSpec::list(v->find("excludes"));
  } else {
    spec.includes = SourceSpec::list(v);
  }
  return spec;
}

std::optional<std::string> highlight_args(const Json* field_options, const Json& highlight,
                                          std::string_view name) {
  const Json* v = option(field_options, highlight, name, [](const Json& t) {
    const auto* a = t.as_array();
    return t.is_string() || (a != nullptr && !a->empty() && a->front().is_string());
  });
  if (v == nullptr) return std::nullopt;
  if (const auto* s = v->as_string()) return *s;
  // The predicate above let through only a string or an array that starts with a string, so both
  // dereferences rest on it.
  return *v->as_array()->front().as_string();
}

// The arguments of highlight are positional: column, size, opening tag, closing tag, no-match
// size, fragment count. A later one can be given only if all before it are, so defaults are filled
// in up to the last one needed.
ast::SelectItem highlight_item(const std::string& field, const Json* field_options,
                               const Json& highlight) {
  auto count_option = [&](std::string_view name) -> std::optional<std::uint64_t> {
    const Json* v = option(field_options, highlight, name, is_count);
    return v == nullptr ? std::nullopt : v->as_u64();
  };
  std::uint64_t size = count_option("fragment_size").value_or(150);
  auto fragments = count_option("number_of_fragments");
  auto no_match = count_option("no_match_size");
  auto pre = highlight_args(field_options, highlight, "pre_tags");
  auto post = highlight_args(field_options, highlight, "post_tags");
  // A count of 0 or 1 is treated like an absent one and adds no argument of its own.
  const bool multi = fragments && *fragments >= 2;
  const bool tags = pre || post;
  auto int_of = [](std::uint64_t n) {
    // Values above the signed 64-bit maximum are clamped, since the cast would otherwise turn them
    // negative.
    return Expr::literal(Value::from_int(n > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(n)));
  };
  std::vector<Expr> args{Expr::column(field)};
  // With only number_of_fragments 3 set, the call becomes highlight(field, 150, "<b>", "</b>", 0,
  // 3). With no options at all it is just highlight(field).
  if (size != 150 || tags || multi || no_match) args.push_back(int_of(size));
  if (tags || multi || no_match) {
    args.push_back(str_lit(pre.value_or("<b>")));
    args.push_back(str_lit(post.value_or("</b>")));
  }
  if (multi || no_match) args.push_back(int_of(no_match.value_or(0)));
  // The fragment count is capped, so a request for 50 is sent as 10.
  if (multi) args.push_back(int_of(std::min<std::uint64_t>(*fragments, 10)));
  return ast::SelectItem::of(func("highlight", std::move(args)), "_es_hl_" + field);
}

// Accepts two sort shapes: the id alone, ascending, or one key followed by the ascending id.
// Without the id as tie-break, rows with equal keys could be skipped or repeated between pages. On
// success hits.after holds exactly two literals.
std::expected<void, std::string> apply_search_after(ast::Select& hits, const SortList& sort,
                                                    const Json& after,
                                                    const std::string& id_column) {
  const auto* values = after.as_array();
  if (values == nullptr) return Fail("search_after must be an array");
  if (sort.empty()) return Fail("search_after requires an explicit sort");
  if (values->size() != sort.size()) return Fail("search_after must carry one value per sort key");
  auto lit = [](const Json& v) { return Expr::literal(Value::from_json(v)); };
  if (sort.size() == 1 && !sort[0].second && is_id(sort[0].first, id_column)) {
    hits.order_by.clear();
    hits.order_by.push_back(ast::OrderKey{Expr::column(id_column), false});
    // With the id as the only key, its value fills both places of the pair.
    hits.after = std::vector<Expr>{lit((*values)[0]), lit((*values)[0])};
    return {};
  }
  if (sort.size() == 2 && !sort[1].second && is_id(sort[1].first, id_column)) {
    // The id key is dropped from the order here and travels only in the pair; search puts it back
    // when it rewrites the page as a plain condition.
    if (hits.order_by.size() > 1) hits.order_by.resize(1);
    hits.after = std::vector<Expr>{lit((*values)[0]), lit((*values)[1])};
    return {};
  }
  return Fail(std::string(kTieBreak));
}

Outcome search(Context& ctx, const std::string& user, const std::string& index,
               std::string_view raw) {
  auto parsed = parse_body(raw);
  if (!parsed) return Fail(std::move(parsed.error()));
  // A body that parses to something other than an object is handled as an empty one, so the
  // defaults below apply.
  const Json body = parsed->is_object() ? std::move(*parsed) : Json::object();
  ExactFields exact = ExactFields::for_index(ctx.backend(), index);
  Condition condition;
  if (const Json* q = body.find("query")) {
    auto t = query_expr(*q, exact);
    if (!t) return Fail(std::move(t.error()));
    condition = std::move(*t);
  }
  std::uint64_t size = non_negative(body.find("size")).value_or(10);
  std::uint64_t from = non_negative(body.find("from")).value_or(0);
  // Comparing from with the remainder avoids overflow in from + size; the first test keeps the
  // subtraction from wrapping. Size 10 with from 9990 passes, and from 9991 is refused.
  if (size > kMaxResultWindow || from > kMaxResultWindow - size)
    return Fail("from + size must not exceed 10000 (use search_after to page deeper)");
  std::optional<VectorSpec> vector;
  // When both members are present "knn" is used and "retriever" is not read.
  if (const Json* knn = body.find("knn")) {
    auto nearest = knn_nearest(*knn, exact);
    if (!nearest) return Fail(std::move(nearest.error()));
    vector = VectorSpec::of_knn(std::move(*nearest));
  } else if (const Json* retriever = body.find("retriever")) {
    auto spec = retriever_spec(*retriever, exact);
    if (!spec) return Fail(std::move(spec.error()));
    vector = std::move(*spec);
  }

  std::int64_t total = 0;
  // The hits query is limited to one page, so the full number of matches needs a count of its own
  // over the same condition. A vector search takes its total from the returned hits further down.
  if (!vector) {
    ast::Select counting = select_from(index);
    counting.items.push_back(ast::SelectItem::of(
        Expr(Expr::Aggregate{ast::AggFunc::of(ast::AggFunc::Kind::Count), ast::AggArg::star()})));
    counting.filter = condition;
    auto counted = run(ctx, user, std::move(counting), "es:_search#count");
    if (!counted) return Fail(std::move(counted.error()));
    auto count_rows = rows_of(std::move(*counted));
    if (!count_rows) return Fail(std::move(count_rows.error()));
    if (!count_rows->rows.empty() && !count_rows->rows[0].empty())
      if (const auto* n = count_rows->rows[0][0].get_int()) total = *n;
  }

  const std::string stored = stored_table(index);
  auto key = ctx.backend().table_primary_key(stored);
  if (!key) return Fail("no such index (table) '" + index + "'");
  // The first column of the primary key serves as the document id throughout.
  const std::string id_column = key->empty() ? std::string() : key->front();

  Json hits_out = Json::array();
  Json max_score;
  // With size 0 no hits are read, but the total and the aggregations are still produced.
  if (size != 0) {
    ast::Select hits = select_from(index);
    hits.items.push_back(ast::SelectItem::wildcard());
    std::vector<std::string> highlighted;
    const Json* highlight = body.find("highlight");
    if (highlight != nullptr && highlight->is_object())
      if (const Json* fields = highlight->find("fields"); fields != nullptr && fields->is_object())
        for (const auto& [field, options] : *fields->as_object()) {
          hits.items.push_back(highlight_item(field, &options, *highlight));
          highlighted.push_back(field);
        }
    hits.filter = condition;
    // A vector search is narrowed by its spec's filter, not the top-level query, and its hits
    // come in the engine's rank order: "sort" is not read at all.
    if (vector) vector->apply(hits);
    // This picks the default order and the way search_after is carried out: a full-text condition
    // sorts by score and resumes through hits.after, anything else is paged by a rewritten filter.
    const bool uses_search = !vector && condition && expr_uses_search(*condition);
    std::optional<SortList> sort;
    if (const Json* s = vector ? nullptr : body.find("sort")) {
      std::set<std::string> unmapped;
      auto list = parse_sort(*s, &unmapped);
      if (!list) return Fail(std::move(list.error()));
      sort = std::move(*list);
      for (auto& [name, desc] : *sort) {
        if (name == "_score" || name == "_id") continue;
        auto column = exact.column_of(name);
        if (!column) return Fail(std::move(column.error()));
        // The lookup must use the name as requested, because parse_sort recorded it that way; the
        // name is replaced by its column only after this check.
        if (!unmapped.contains(name)) {
          auto held = field_is_held(ctx, user, index, exact, *column, id_column);
          if (!held) return Fail(std::move(held.error()));
          if (!*held) return Fail("No mapping found for [" + name + "] in order to sort on");
        }
        // From here on the list holds column names, which the result columns are compared with
        // when the sort values are collected.
        name = std::move(*column);
      }
      std::size_t keys = sort->size();
      // For a search the closing ascending id key is left out of ORDER BY but stays in the sort
      // list, so each hit still reports its value.
      if (uses_search && keys > 0 && !sort->back().second && is_id(sort->back().first, id_column))
        --keys;
      for (std::size_t i = 0; i < keys; ++i) {
        const auto& [name, desc] = (*sort)[i];
        Expr e = name == "_score" ? score_call() : Expr::column(name == "_id" ? id_column : name);
        hits.order_by.push_back(ast::OrderKey{std::move(e), desc});
      }
    } else if (uses_search) {
      // With no "sort" member a search returns the best score first.
      hits.order_by.push_back(ast::OrderKey{score_call(), true});
    }
    hits.limit = size;
    if (from != 0) hits.offset = from;
    if (const Json* after = body.find("search_after")) {
      if (vector) return Fail("search_after is not supported with knn/retriever queries");
      if (from != 0) return Fail("search_after cannot be combined with from");
      // A missing sort is passed as an empty list, which the callee refuses. Success therefore
      // means that sort and hits.after are both set, and the code below dereferences them on that
      // ground.
      if (auto r = apply_search_after(hits, sort.value_or(SortList{}), *after, id_column); !r)
        return Fail(std::move(r.error()));
      // Outside a search the engine resumes no SELECT * by its key: the rows after the pair
      // are asked for as a condition on the sort key and the id, in the same order.
      if (!uses_search) {
        hits.filter =
            merge_and(std::move(hits.filter), after_condition(*sort, *hits.after, id_column));
        // The order is built anew so that it matches the condition: the key, if there is one, then
        // the id ascending. The pair is cleared because the filter now does its work.
        hits.order_by.clear();
        if (sort->size() == 2)
          hits.order_by.push_back(
              ast::OrderKey{Expr::column(sort->front().first), sort->front().second});
        hits.order_by.push_back(ast::OrderKey{Expr::column(id_column), false});
        hits.after.reset();
      }
    }
    SourceSpec source = source_spec(body);
    auto ran = run(ctx, user, std::move(hits), "es:_search");
    if (!ran) return Fail(std::move(ran.error()));
    auto rows = rows_of(std::move(*ran));
    if (!rows) return Fail(std::move(rows.error()));
    const Json* explain = body.find("explain");
    const bool explaining = !vector && explain != nullptr && explain->as_bool() == true;
    // Score and highlight columns are computed for the hit, so a null in one of them says nothing
    // about the stored document.
    auto is_document_column = [](const std::string& column) {
      return column != "_score" && column != "_rrf_score" && !column.starts_with("_es_hl_") &&
             !column.starts_with("_highlight_");
    };
    for (const auto& row : rows->rows) {
      Hit hit;
      // Rows and column names are walked together only as far as both reach.
      std::size_t n = std::min(row.size(), rows->columns.size());
      // Stays unset unless the document is read on its own; the null check on each column further
      // down depends on that difference.
      std::optional<std::set<std::string>> members;
      auto at_id = std::find(rows->columns.begin(), rows->columns.begin() + n, id_column);
      // Only a null the source would show needs the document read alone.
      bool holds_null = false;
      for (std::size_t i = 0; i < n && !holds_null && source.enabled; ++i)
        holds_null = row[i].is_null() && is_document_column(rows->columns[i]) &&
                     source.keeps(rows->columns[i]);
      if (holds_null && at_id != rows->columns.begin() + n) {
        const Value& id = row[static_cast<std::size_t>(at_id - rows->columns.begin())];
        auto read = stored_members(ctx, user, index, id_column, id, "es:_search");
        if (!read) return Fail(std::move(read.error()));
        // If the read finds no document the set is empty, and every null column is then left out
        // of the source.
        members = read->value_or(std::set<std::string>{});
      }
      for (std::size_t i = 0; i < n; ++i) {
        const std::string& column = rows->columns[i];
        const Value& value = row[i];
        if (column == "_score" || column == "_rrf_score") {
          hit.score = json_of(value);
          continue;
        }
        if (column.starts_with("_es_hl_") || column.starts_with("_highlight_")) {
          // The numbers are the lengths of the prefixes "_es_hl_" and "_highlight_", so what
          // remains is the field name.
          std::string field = column.substr(column.starts_with("_es_hl_") ? 7 : 11);
          // Columns with the first alias were added by this request; those with the other prefix
          // are shown only if their field was asked for.
          bool requested =
              column.starts_with("_es_hl_") ||
              std::find(highlighted.begin(), highlighted.end(), field) != highlighted.end();
          if (!value.is_null() && requested) {
            Json fragments = json_of(value);
            // The answer gives fragments as an array, so a single text is wrapped into an array of
            // one.
            if (!fragments.is_array()) {
              Json one = Json::array();
              one.push_back(std::move(fragments));
              fragments = std::move(one);
            }
            hit.highlight.add_member(field, std::move(fragments));
          }
          continue;
        }
        if (column == "_distance") {
          // Turns a distance into a score that falls as the distance grows: 0 gives 1, 1 gives
          // 0.5, 3 gives 0.25. Negative distances count as 0, and a score already set is kept.
          if (const auto* d = value.get_float(); d != nullptr && hit.score.is_null())
            hit.score = Json(1.0 / (std::max(*d, 0.0) + 1.0));
        } else {
          if (column == id_column) {
            const auto* s = value.get_string();
            // An integer id 42 becomes the text "42" for "_id", while id_json keeps the number so
            // that a client can send it back in search_after with its type.
            hit.id = s != nullptr ? *s : base::json::to_string_compact(json_of(value));
            hit.id_json = json_of(value);
          }
          if (sort)
            for (const auto& [name, desc] : *sort)
              if (name == column) hit.sort_values.emplace_back(column, json_of(value));
        }
        // A row has a null both for a field stored as null and for one the document lacks. Only
        // the first belongs in the source, and members tells them apart.
        const bool lacked = value.is_null() && members && !members->contains(column);
        if (source.keeps(column) && !is_meta_key(column, id_column) && !lacked)
          hit.source.add_member(column, json_of(value));
      }
      Json out = Json::object();
      out.add_member("_index", index);
      out.add_member("_id", hit.id ? Json(*hit.id) : Json());
      out.add_member("_score", hit.score);
      if (sort) {
        Json values = Json::array();
        // Values follow the order of the sort keys, not of the columns, so the array can be passed
        // back as search_after. A key without a matching column gives null.
        for (const auto& [name, desc] : *sort) {
          if (name == "_score") {
            values.push_back(hit.score);
          } else if (is_id(name, id_column)) {
            values.push_back(hit.id_json);
          } else {
            Json found;
            for (const auto& [column, v] : hit.sort_values)
              if (column == name) found = v;
            values.push_back(std::move(found));
          }
        }
        out.add_member("sort", std::move(values));
      }
      if (source.enabled) out.add_member("_source", std::move(hit.source));
      if (!hit.highlight.as_object()->empty())
        out.add_member("highlight", std::move(hit.highlight));
      if (explaining && hit.id) {
        // The hit keeps its id as text only, so the string form is tried first and then, for
        // decimal text, the integer. The first candidate that yields an explanation is used.
        std::vector<Value> candidates{Value::from_string(*hit.id)};
        if (auto n = decimal_i64(*hit.id)) candidates.push_back(Value::from_int(*n));
        for (const Value& candidate : candidates) {
          auto explained =
              ctx.backend().search_explain(stored, condition ? &*condition : nullptr, candidate);
          if (!explained) return Fail("explain: " + explained.error());
          if (!*explained) continue;
          auto doc = base::json::parse(**explained);
          // An explanation that does not parse as JSON is returned as plain text.
          out.add_member("_explanation", doc ? std::move(*doc) : Json(**explained));
          break;
        }
      }
      if (max_score.is_null() && !hit.score.is_null()) max_score = hit.score;
      hits_out.push_back(std::move(out));
    }
  }
  // For a vector search the total is the number of hits returned, not a count over the index.
  if (vector) total = static_cast<std::int64_t>(hits_out.as_array()->size());
  auto aggregations = search_aggregations(ctx, user, index, condition, body);
  if (!aggregations) return Fail(std::move(aggregations.error()));
  Json total_json = Json::object();
  total_json.add_member("relation", "eq");
  total_json.add_member("value", total);
  Json hits_json = Json::object();
  hits_json.add_member("hits", std::move(hits_out));
  hits_json.add_member("max_score", std::move(max_score));
  hits_json.add_member("total", std::move(total_json));
  Json answer = Json::object();
  // The member is left out entirely when there are no aggregations to report.
  if (*aggregations) answer.add_member("aggregations", std::move(**aggregations));
  answer.add_member("hits", std::move(hits_json));
  answer.add_member("timed_out", false);
  answer.add_member("took", 0);
  return Answer{200, std::move(answer)};
}

}  // namespace kvoril_server::es
