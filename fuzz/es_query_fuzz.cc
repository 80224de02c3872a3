// Search request bodies from the network: the query translator never crashes, answers the same
// way twice, and a clause wrapped in a one-element "bool" list translates as the clause itself
// ("must") or as its negation ("must_not"). The same bytes as a path segment: decoding never
// crashes, and a decoded segment percent-encoded whole decodes back to itself.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "kvoril_server/es/frame.h"
#include "kvoril_server/es/query.h"

namespace {

using kvoril_server::es::ExactFields;
using kvoril_server::es::Json;
using kvoril_server::es::Translated;

std::string shown(const Translated& t) {
  if (!t) return "error: " + t.error();
  return *t ? (*t)->debug_string() : "none";
}

Json wrapped(const char* list, const Json& query) {
  Json items = Json::array();
  items.push_back(query);
  Json b = Json::object();
  b.add_member(list, std::move(items));
  Json outer = Json::object();
  outer.add_member("bool", std::move(b));
  return outer;
}

void check_segment(std::string_view text) {
  auto decoded = kvoril_server::es::decode_segment(text);
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().empty(), "empty segment failure message");
    return;
  }
  FUZZ_CHECK(decoded->size() <= text.size(), "a decoded segment grew");
  if (text.find('%') == std::string_view::npos) FUZZ_CHECK(*decoded == text, "plain segment changed");
  std::string encoded;
  for (unsigned char c : *decoded) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    encoded += hex;
  }
  auto again = kvoril_server::es::decode_segment(encoded);
  FUZZ_CHECK(again && *again == *decoded, "an encoded segment does not decode back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_segment(text);
  auto body = kvoril_server::es::parse_body(text);
  if (!body) return 0;
  const Json* query = body->find("query");
  if (query == nullptr) query = &*body;
  const ExactFields exact{{"status", "title.keyword"}};
  const Translated first = kvoril_server::es::query_expr(*query, exact);
  const std::string once = shown(first);
  FUZZ_CHECK(once == shown(kvoril_server::es::query_expr(*query, exact)),
             "translation differs between two runs: " + once);
  if (!first) FUZZ_CHECK(!first.error().empty(), "empty failure message");
  if (!query->is_object()) return 0;
  const std::string must = shown(kvoril_server::es::query_expr(wrapped("must", *query), exact));
  FUZZ_CHECK(must == once, "bool.must [q] is " + must + " but q is " + once);
  const Translated negated = kvoril_server::es::query_expr(wrapped("must_not", *query), exact);
  if (first && *first) {
    FUZZ_CHECK(negated && *negated, "bool.must_not [q] lost its condition");
    const auto* u = (*negated)->get_if<kvoril_sql::ast::Expr::Unary>();
    FUZZ_CHECK(u != nullptr && u->expr->debug_string() == once,
               "bool.must_not [q] is not NOT q: " + shown(negated));
  } else {
    FUZZ_CHECK(shown(negated) == (first ? "none" : once), "bool.must_not [q] differs: " + shown(negated));
  }
  return 0;
}
