// The bodies and paths of the HTTP API from the network, and the answers of the inference
// service: scope prefixes and form parameters, /insert documents, embedding and rerank
// responses, and /query bodies. None of them crashes, and what each accepts keeps its promises.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz/fuzz_util.h"
#include "kvoril_server/rest/inference.h"
#include "kvoril_server/rest/insert.h"
#include "kvoril_server/rest/prom.h"
#include "kvoril_server/rest/server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using namespace kvoril_server;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto scoped = rest::parse_scope(text);
      if (scoped) {
        FUZZ_CHECK(scoped->second.starts_with("/api/v1/") || !text.starts_with("/db/"),
                   "a /db/ scope only in front of the API");
        FUZZ_CHECK(scoped->first.custom_table == (scoped->first.table != "metrics"),
                   "custom flag follows the table");
      }
      (void)rest::parse_params(text);
      break;
    }
    case 1: {
      auto plan = rest::plan_insert({data + 1, size - 1});
      if (plan) {
        FUZZ_CHECK(!plan->table.empty(), "an accepted body names its table");
        for (const auto& g : plan->groups) {
          FUZZ_CHECK(!g.rows.empty(), "no empty group");
          for (const auto& row : g.rows)
            FUZZ_CHECK(row.size() == g.columns.size(), "one value per column");
          for (std::size_t i = 1; i < g.columns.size(); ++i)
            FUZZ_CHECK(g.columns[i - 1] < g.columns[i], "columns in ascending order");
        }
      } else {
        FUZZ_CHECK(plan.error().first == 400, "refusals are 400");
      }
      break;
    }
    case 3: {
      // The SQL is the decoded "sql" member of an object body, else the trimmed text.
      auto body = rest::read_query_body(text);
      std::string_view t = text;
      auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
      while (!t.empty() && blank(t.front())) t.remove_prefix(1);
      while (!t.empty() && blank(t.back())) t.remove_suffix(1);
      std::string want(t);
      if (!t.empty() && t.front() == '{') {
        auto doc = base::json::parse(t);
        const base::json::Value* sql = doc && doc->is_object() ? doc->find("sql") : nullptr;
        if (sql && sql->is_string()) want = *sql->as_string();
      }
      FUZZ_CHECK(body.sql == want, "the SQL the decoder reads");
      break;
    }
    default: {
      auto doc = embed_http::parse_response(text, "embeddings");
      if (!doc) break;
      for (std::size_t n : {0u, 1u, 3u}) {
        auto vectors = embed_http::read_embeddings(*doc, n);
        if (vectors) FUZZ_CHECK(vectors->size() == n, "one vector per text");
        auto scores = rerank_http::read_scores(*doc, n);
        if (scores) FUZZ_CHECK(scores->size() == n, "one score per document");
      }
      break;
    }
  }
  return 0;
}
