/*
 * Turns SearchQuery trees into compact JSON text and back. Both directions meet in kVariants,
 * whose positions match the alternatives of SearchQuery::Value: the writer looks up a key by
 * index, while the reader gets an index from a key and switches on it. Reading recurses from
 * read_query through read_content into read_box or read_queries and back; writing recurses between
 * write_query and write_queries. Reader failures travel up as a json::Status, which from_json
 * turns into an Invalid error.
 */
#include "kvoril_fts/query/search_query.h"

#include <array>
#include <span>

#include "base/json.h"

namespace kvoril_fts::query {

namespace json = base::json;

namespace {

// Inherits from one lambda per alternative and joins their call operators into one overload set,
// so std::visit picks the handler by argument type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

using json::VariantKind;
// The order must equal that of SearchQuery::Value and of the cases in read_content. Not, for
// example, is entry 11, alternative 11 and case 11; swapping two entries would write one kind
// under the other's name. The second member separates records with named fields from variants
// whose content is a single value.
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

// A default-constructed Box already owns a query, so there is an object to read into.
json::Status read_box(json::Reader& r, Box<SearchQuery>& out) { return read_query(r, *out); }

json::Status read_queries(json::Reader& r, std::vector<SearchQuery>& out) {
  out.clear();
  return r.read_seq("a sequence", [&](json::Reader& er) -> json::Status {
    // A fresh query for each element, appended only once it has been read whole; an error leaves
    // the earlier elements in `out`.
    SearchQuery query;
    KV_TRY(read_query(er, query));
    out.push_back(std::move(query));
    return {};
  });
}

// A record variant read into q through its fields, then made the query.
template <class Q>
json::Status read_record(json::Reader& r, std::size_t index,
                         std::initializer_list<json::Field> fields, Q& q, SearchQuery& out) {
  // The entries in `fields` refer to members of q, so q must be filled here before it is moved
  // into `out`. A failed read leaves `out` as it was.
  KV_TRY(r.read_struct(kVariants[index].name, fields));
  out = SearchQuery(std::move(q));
  return {};
}

// The content of the variant with this index, read into `out`.
json::Status read_content(std::size_t index, json::Reader& r, SearchQuery& out) {
  using json::field;
  // Index 12 falls to the default, which reads Boosted. A further variant needs a case of its own,
  // or its content would be read as Boosted too.
  switch (index) {
    case 0: {
      Match q;
      return read_record(r, index, {field("field", q.field), field("text", q.text)}, q, out);
    }
    case 1: {
      Phrase q;
      return read_record(r, index,
                         {field("field", q.field), field("text", q.text), field("slop", q.slop)}, q,
                         out);
    }
    case 2: {
      Fuzzy q;
      return read_record(
          r, index, {field("field", q.field), field("text", q.text), field("distance", q.distance)},
          q, out);
    }
    case 3: {
      Prefix q;
      return read_record(r, index, {field("field", q.field), field("text", q.text)}, q, out);
    }
    case 4: {
      Wildcard q;
      return read_record(r, index, {field("field", q.field), field("pattern", q.pattern)}, q, out);
    }
    case 5: {
      Regexp q;
      return read_record(r, index, {field("field", q.field), field("pattern", q.pattern)}, q, out);
    }
    case 6: {
      MoreLikeThis q;
      return read_record(r, index, {field("field", q.field), field("text", q.text)}, q, out);
    }
    case 7: {
      MultiMatch q;
      return read_record(
          r, index,
          {field("fields", q.fields), field("text", q.text), field("term_centric", q.term_centric)},
          q, out);
    }
    case 8: {
      QueryString q;
      KV_TRY(r.read(q.query));
      out = SearchQuery(std::move(q));
      return {};
    }
    case 9: {
      All q;
      KV_TRY(read_queries(r, q.queries));
      out = SearchQuery(std::move(q));
      return {};
    }
    case 10: {
      Any q;
      KV_TRY(read_queries(r, q.queries));
      out = SearchQuery(std::move(q));
      return {};
    }
    case 11: {
      Not q;
      KV_TRY(read_box(r, q.query));
      out = SearchQuery(std::move(q));
      return {};
    }
    default: {
      Boosted q;
      auto required = [&](json::Reader& er) { return read_box(er, q.required); };
      auto optional = [&](json::Reader& er) { return read_queries(er, q.optional); };
      return read_record(
          r, index,
          {json::field_with("required", required), json::field_with("optional", optional)}, q, out);
    }
  }
}

json::Status read_query(json::Reader& r, SearchQuery& out) {
  // read_enum matches the key against kVariants and hands its position to read_content, which
  // fills `out`; the returned index then only tells success from failure.
  auto index = r.read_enum(
      kVariants, [&](std::size_t i, json::Reader& er) { return read_content(i, er, out); });
  if (!index) return std::unexpected(std::move(index).error());
  return {};
}

// Opens the fields object of a variant with `field` and its text; the caller adds the rest and
// closes it.
void open_fields(json::Writer& w, const std::optional<std::string>& field, std::string_view key,
                 const std::string& value) {
  w.begin_object();
  // A missing field is written as null, not left out, so the key is present in every record opened
  // here.
  w.key("field");
  if (field) {
    w.string(*field);
  } else {
    w.null();
  }
  w.member(key, value);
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
  // Each handler writes exactly one value for the key above. An alternative without a handler does
  // not compile, whereas the switch in read_content gives no such error.
  std::visit(Overloaded{
                 [&](const Match& m) {
                   open_fields(w, m.field, "text", m.text);
                   w.end_object();
                 },
                 [&](const Phrase& p) {
                   open_fields(w, p.field, "text", p.text);
                   w.member("slop", p.slop);
                   w.end_object();
                 },
                 [&](const Fuzzy& f) {
                   open_fields(w, f.field, "text", f.text);
                   w.member("distance", f.distance);
                   w.end_object();
                 },
                 [&](const Prefix& p) {
                   open_fields(w, p.field, "text", p.text);
                   w.end_object();
                 },
                 [&](const Wildcard& x) {
                   open_fields(w, x.field, "pattern", x.pattern);
                   w.end_object();
                 },
                 [&](const Regexp& x) {
                   open_fields(w, x.field, "pattern", x.pattern);
                   w.end_object();
                 },
                 [&](const MoreLikeThis& m) {
                   open_fields(w, m.field, "text", m.text);
                   w.end_object();
                 },
                 [&](const MultiMatch& m) {
                   // MultiMatch has a list in `fields` and no optional `field`, so it opens its
                   // object itself.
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
  // The lambda gathers both failure points into one Status, so that the error is converted in one
  // place below.
  const json::Status read = [&]() -> json::Status {
    KV_TRY(read_query(r, query));
    // Refuses text after the query, such as the final x in {"Match":{"text":"x"}} x, which
    // read_query leaves unread.
    return r.finish();
  }();
  if (!read) return std::unexpected(FtsError::invalid(read.error().to_string()));
  return query;
}

}  // namespace kvoril_fts::query
