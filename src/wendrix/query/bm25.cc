#include "wendrix/query/bm25.h"

#include <cmath>
#include <string>

#include "base/thread.h"
#include "wendrix/fieldnorm/code.h"

namespace wendrix::query {

float Bm25Weight::idf(std::uint64_t doc_freq, std::uint64_t num_docs) {
  if (doc_freq > num_docs) {
    throw base::ThreadStop(std::to_string(num_docs) + " >= " + std::to_string(doc_freq));
  }
  const float x = (static_cast<float>(num_docs - doc_freq) + 0.5f) /
                  (static_cast<float>(doc_freq) + 0.5f);
  return std::log(1.0f + x);
}

Bm25Weight::Bm25Weight(float idf, float average_fieldnorm)
    : score_multiplier_(idf * K1_PLUS_ONE), average_fieldnorm_(average_fieldnorm) {
  auto norms = std::make_shared<std::array<float, 256>>();
  for (std::size_t id = 0; id < 256; ++id) {
    const float length = static_cast<float>(fieldnorm::FIELDNORM_VALUES[id]);
    (*norms)[id] = ((length * B) / average_fieldnorm + (1.0f - B)) * K1;
  }
  length_norms_ = std::move(norms);
}

Bm25Weight Bm25Weight::for_one_term_without_explain(std::uint64_t doc_freq,
                                                    std::uint64_t num_docs,
                                                    float average_fieldnorm) {
  return Bm25Weight(idf(doc_freq, num_docs), average_fieldnorm);
}

}  // namespace wendrix::query
