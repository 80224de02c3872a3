#include "kvoril_fts/query/search_query.h"

#include <array>
#include <span>

#include "base/json.h"

namespace kvoril_fts::query {

namespace json = base::json;

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

using json::VariantKind;
constexpr std::array<json::Variant, 13> kVariants = {{
    {"Match", VariantKind::kStruct},
    {"Phrase", VariantKind::kStruct},
    {"Fuzzy", VariantKind::kStruct},
    {"Prefix", VariantKind::kStruct},
    {"Wildcard", VariantKind::kStruct},
    {"Regexp", VariantKind::kStruct},
    {"MoreLikeThis", VariantKind::kStruct},
    {"MultiMatch", VariantKind::kStruct},
    {"QueryString", VariantKind::kNewtype},
    {"All", VariantKind::kNewtype},
    {"Any", VariantKind::kNewtype},
    {"Not", VariantKind::kNewtype},
    {"Boosted", VariantKind::kStruct},
}};

json::Status read_query(json::Reader& r, SearchQuery& out);

json::Status read_box(json::Reader& r, Box<SearchQuery>& out) { return read_query(r, *out); }

json::Status read_queries(json::Reader& r, std::vector<SearchQuery>& out) {
  out.clear();
  return r.read_seq("a sequence", [&](json::Reader& er) -> json::Status {
    SearchQuery query;
    KV_TRY(read_query(er, query));
    out.push_back(std::move(query));
    return {};
  });
}

// The content of the variant with this index, read into `out`.
json::Status read_content(std::size_t index, json::Reader& r, SearchQuery& out) {
  const std::string_view name = kVariants[index].name;
  switch (index) {
    case 0: {
      Match m;
      KV_TRY(r.read_struct(name, {json::field("field", m.field), json::field("text", m.text)}));
      out = SearchQuery(std::move(m));
      return {};
    }
    case 1: {
      Phrase p;
      KV_TRY(r.read_struct(name, {json::field("field", p.field), json::field("text", p.text),
                                  json::field("slop", p.slop)}));
      out = SearchQuery(std::move(p));
      return {};
    }
    case 2: {
      Fuzzy f;
      KV_TRY(r.read_struct(name, {json::field("field", f.field), json::field("text", f.text),
                                  json::field("distance", f.distance)}));
      out = SearchQuery(std::move(f));
      return {};
    }
    case 3: {
      Prefix p;
      KV_TRY(r.read_struct(name, {json::field("field", p.field), json::field("text", p.text)}));
      out = SearchQuery(std::move(p));
      return {};
    }
    case 4: {
      Wildcard w;
      KV_TRY(
          r.read_struct(name, {json::field("field", w.field), json::field("pattern", w.pattern)}));
      out = SearchQuery(std::move(w));
      return {};
    }
    case 5: {
      Regexp x;
      KV_TRY(
          r.read_struct(name, {json::field("field", x.field), json::field("pattern", x.pattern)}));
      out = SearchQuery(std::move(x));
      return {};
    }
    case 6: {
      MoreLikeThis m;
      KV_TRY(r.read_struct(name, {json::field("field", m.field), json::field("text", m.text)}));
      out = SearchQuery(std::move(m));
      return {};
    }
    case 7: {
      MultiMatch m;
      KV_TRY(r.read_struct(name, {json::field("fields", m.fields), json::field("text", m.text),
                                  json::field("term_centric", m.term_centric)}));
      out = SearchQuery(std::move(m));
      return {};
    }
    case 8: {
      QueryString q;
      KV_TRY(r.read(q.query));
      out = SearchQuery(std::move(q));
      return {};
    }
    case 9: {
      All a;
      KV_TRY(read_queries(r, a.queries));
      out = SearchQuery(std::move(a));
      return {};
    }
    case 10: {
      Any a;
      KV_TRY(read_queries(r, a.queries));
      out = SearchQuery(std::move(a));
      return {};
    }
    case 11: {
      Not n;
      KV_TRY(read_box(r, n.query));
      out = SearchQuery(std::move(n));
      return {};
    }
    default: {
      Boosted b;
      auto required = [&](json::Reader& er) { return read_box(er, b.required); };
      auto optional = [&](json::Reader& er) { return read_queries(er, b.optional); };
      KV_TRY(r.read_struct(
          name, {json::field_with("required", required), json::field_with("optional", optional)}));
      out = SearchQuery(std::move(b));
      return {};
    }
  }
}

json::Status read_query(json::Reader& r, SearchQuery& out) {
  auto index = r.read_enum(
      kVariants, [&](std::size_t i, json::Reader& er) { return read_content(i, er, out); });
  if (!index) return std::unexpected(std::move(index).error());
  return {};
}

void write_field(json::Writer& w, const std::optional<std::string>& field) {
  w.key("field");
  if (field) {
    w.string(*field);
  } else {
    w.null();
  }
}

void write_query(json::Writer& w, const SearchQuery& query);

void write_queries(json::Writer& w, const std::vector<SearchQuery>& queries) {
  w.begin_array();
  for (const auto& q : queries) write_query(w, q);
  w.end_array();
}

void write_query(json::Writer& w, const SearchQuery& query) {
  w.begin_object();
  w.key(kVariants[query.value().index()].name);
  std::visit(Overloaded{
                 [&](const Match& m) {
                   w.begin_object();
                   write_field(w, m.field);
                   w.member("text", m.text);
                   w.end_object();
                 },
                 [&](const Phrase& p) {
                   w.begin_object();
                   write_field(w, p.field);
                   w.member("text", p.text);
                   w.member("slop", p.slop);
                   w.end_object();
                 },
                 [&](const Fuzzy& f) {
                   w.begin_object();
                   write_field(w, f.field);
                   w.member("text", f.text);
                   w.member("distance", f.distance);
                   w.end_object();
                 },
                 [&](const Prefix& p) {
                   w.begin_object();
                   write_field(w, p.field);
                   w.member("text", p.text);
                   w.end_object();
                 },
                 [&](const Wildcard& x) {
                   w.begin_object();
                   write_field(w, x.field);
                   w.member("pattern", x.pattern);
                   w.end_object();
                 },
                 [&](const Regexp& x) {
                   w.begin_object();
                   write_field(w, x.field);
                   w.member("pattern", x.pattern);
                   w.end_object();
                 },
                 [&](const MoreLikeThis& m) {
                   w.begin_object();
                   write_field(w, m.field);
                   w.member("text", m.text);
                   w.end_object();
                 },
                 [&](const MultiMatch& m) {
                   w.begin_object();
                   w.member("fields", m.fields);
                   w.member("text", m.text);
                   w.member("term_centric", m.term_centric);
                   w.end_object();
                 },
                 [&](const QueryString& q) { w.string(q.query); },
                 [&](const All& a) { write_queries(w, a.queries); },
                 [&](const Any& a) { write_queries(w, a.queries); },
                 [&](const Not& n) { write_query(w, *n.query); },
                 [&](const Boosted& b) {
                   w.begin_object();
                   w.key("required");
                   write_query(w, *b.required);
                   w.key("optional");
                   write_queries(w, b.optional);
                   w.end_object();
                 },
             },
             query.value());
  w.end_object();
}

}  // namespace

std::string SearchQuery::to_json() const {
  json::Writer w(json::Writer::Style::kCompact);
  write_query(w, *this);
  return w.take();
}

Result<SearchQuery> SearchQuery::from_json(std::string_view text) {
  json::Reader r(text);
  SearchQuery query;
  const json::Status read = [&]() -> json::Status {
    KV_TRY(read_query(r, query));
    return r.finish();
  }();
  if (!read) return std::unexpected(FtsError::invalid(read.error().to_string()));
  return query;
}

}  // namespace kvoril_fts::query
