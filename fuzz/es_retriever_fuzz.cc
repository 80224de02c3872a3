// The knn and retriever members of search bodies from the network: reading them never crashes,
// answers the same way twice, a fused reading always has its kNN leg, a rerank window is never 0,
// and wrapping a retriever without a "standard" member in a reranker keeps its WHERE, NEAREST
// and fusion unchanged.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "kvoril_server/es/frame.h"
#include "kvoril_server/es/retrievers.h"

namespace {

namespace es = kvoril_server::es;
using es::Json;
using Spec = std::expected<es::VectorSpec, std::string>;

std::string shown(const Spec& spec) {
  if (!spec) return "error: " + spec.error();
  kvoril_sql::ast::Select hits = es::select_from("t");
  spec->apply(hits);
  return hits.debug_string();
}

Spec read(const Json& body, const es::ExactFields& exact) {
  if (const Json* knn = body.find("knn")) {
    auto nearest = es::knn_nearest(*knn, exact);
    if (!nearest) return std::unexpected(nearest.error());
    return es::VectorSpec::of_knn(std::move(*nearest));
  }
  if (const Json* retriever = body.find("retriever")) return es::retriever_spec(*retriever, exact);
  return es::retriever_spec(body, exact);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto body = es::parse_body(text);
  if (!body) return 0;
  const es::ExactFields exact{{"status", "title.keyword"}};
  const Spec first = read(*body, exact);
  const std::string once = shown(first);
  FUZZ_CHECK(once == shown(read(*body, exact)), "the reading differs between two runs: " + once);
  if (!first) {
    FUZZ_CHECK(!first.error().empty(), "empty failure message");
    return 0;
  }
  FUZZ_CHECK(!first->fusion || first->nearest, "fusion without a kNN leg");
  FUZZ_CHECK(!first->rerank || first->rerank->window > 0, "rerank window 0");
  if (first->rerank || body->find("knn") != nullptr) return 0;
  const Json* inner = body->find("retriever");
  if (inner == nullptr) inner = &*body;
  // Under a reranker a "standard" member is read first, unlike at the top.
  if (inner->find("standard") != nullptr) return 0;
  Json options = Json::object();
  options.add_member("retriever", *inner);
  Json wrapped = Json::object();
  wrapped.add_member("text_similarity_reranker", std::move(options));
  const Spec reranked = es::retriever_spec(wrapped, exact);
  FUZZ_CHECK(reranked && reranked->rerank, "a reranker around a valid retriever failed");
  es::VectorSpec without = *reranked;
  without.rerank.reset();
  FUZZ_CHECK(shown(without) == once, "the reranker changed its inner reading: " + shown(without));
  return 0;
}
