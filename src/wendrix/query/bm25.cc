/*
 * Turns collection counts into BM25 weights. for_terms and for_one_term report a document
 * frequency above the total as an error, while idf and for_one_term_without_explain throw
 * base::ThreadStop for it; both ways end in one formula, so equal counts give equal idfs. The
 * private constructor folds the idf into a single multiplier and fills a table of 256 length
 * norms, which leaves a table lookup and a few float steps for each score. Copies share that
 * table, and a boost changes the multiplier alone.
 */
#include "wendrix/query/bm25.h"

#include <cmath>
#include <string>

#include "base/result.h"
#include "base/thread.h"
#include "wendrix/fieldnorm/code.h"

namespace wendrix::query {

namespace {

std::string above_total_text(std::uint64_t doc_freq, std::uint64_t num_docs) {
  return std::to_string(num_docs) + " >= " + std::to_string(doc_freq);
}

// Needs doc_freq <= num_docs, as the unsigned subtraction would otherwise wrap to a huge count.
// The 1 added inside the log keeps the result from going negative: 7 of 7 documents give ln(1 +
// 0.5 / 7.5), about 0.065.
float unchecked_idf(std::uint64_t doc_freq, std::uint64_t num_docs) {
  const float x =
      (static_cast<float>(num_docs - doc_freq) + 0.5f) / (static_cast<float>(doc_freq) + 0.5f);
  return std::log(1.0f + x);
}

Result<float> checked_idf(std::uint64_t doc_freq, std::uint64_t num_docs) {
  // A damaged dictionary or a caller's own N can break n <= N: refused, not trusted.
  if (doc_freq > num_docs) {
    return std::unexpected(WendrixError::invalid_argument(above_total_text(doc_freq, num_docs)));
  }
  return unchecked_idf(doc_freq, num_docs);
}

}  // namespace

float Bm25Weight::idf(std::uint64_t doc_freq, std::uint64_t num_docs) {
  if (doc_freq > num_docs) throw base::ThreadStop(above_total_text(doc_freq, num_docs));
  return unchecked_idf(doc_freq, num_docs);
}

Bm25Weight::Bm25Weight(std::shared_ptr<const Explanation> idf_explanation, float idf,
                       float average_fieldnorm)
    : idf_explanation_(std::move(idf_explanation)),
      score_multiplier_(idf * K1_PLUS_ONE),
      average_fieldnorm_(average_fieldnorm) {
  auto norms = std::make_shared<std::array<float, 256>>();
  for (std::size_t id = 0; id < 256; ++id) {
    // One entry per byte value means a uint8_t id needs no range check. An average of 2 and a
    // length of 2 give (1.5 / 2 + 0.25) * 1.2 = 1.2.
    const float length = static_cast<float>(fieldnorm::FIELDNORM_VALUES[id]);
    (*norms)[id] = ((length * B) / average_fieldnorm + (1.0f - B)) * K1;
  }
  length_norms_ = std::move(norms);
}

Bm25Weight Bm25Weight::for_one_term_without_explain(std::uint64_t doc_freq, std::uint64_t num_docs,
                                                    float average_fieldnorm) {
  return Bm25Weight(nullptr, idf(doc_freq, num_docs), average_fieldnorm);
}

Bm25Weight Bm25Weight::new_(Explanation idf_explanation, float average_fieldnorm) {
  // Read before the move below: the order in which arguments are evaluated is unspecified, so
  // value() inside the call might see an explanation already moved from.
  const float idf = idf_explanation.value();
  return Bm25Weight(std::make_shared<const Explanation>(std::move(idf_explanation)), idf,
                    average_fieldnorm);
}

Result<Bm25Weight> Bm25Weight::for_one_term(std::uint64_t doc_freq, std::uint64_t num_docs,
                                            float average_fieldnorm) {
  const float idf = KV_TRY(checked_idf(doc_freq, num_docs));
  Explanation explanation("idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))", idf);
  explanation.add_detail(
      Explanation("n, number of docs containing this term", static_cast<float>(doc_freq)));
  explanation.add_detail(Explanation("N, total number of docs", static_cast<float>(num_docs)));
  return new_(std::move(explanation), average_fieldnorm);
}

Result<Bm25Weight> Bm25Weight::for_terms(const Bm25StatisticsProvider& statistics,
                                         std::span<const schema::Term> terms) {
  if (terms.empty()) {
    return std::unexpected(WendrixError::invalid_argument("Bm25 requires at least one term"));
  }
  // The average length belongs to one field, so terms of two fields would have no common norm
  // table.
  const schema::Field field = terms.front().field();
  for (const schema::Term& term : terms) {
    if (term.field() != field) {
      return std::unexpected(
          WendrixError::invalid_argument("All terms must belong to the same field."));
    }
  }
  const std::uint64_t num_tokens = KV_TRY(statistics.total_num_tokens(field));
  const std::uint64_t num_docs = KV_TRY(statistics.total_num_docs());
  // 0 / 0 for an empty collection: NaN norms, but then no document is ever scored.
  const float average_fieldnorm = static_cast<float>(num_tokens) / static_cast<float>(num_docs);
  // A single term keeps n and N as details of its idf; the summed case below has only a bare node.
  if (terms.size() == 1) {
    const std::uint64_t doc_freq = KV_TRY(statistics.doc_freq(terms.front()));
    return for_one_term(doc_freq, num_docs, average_fieldnorm);
  }
  float idf_sum = 0.0f;
  for (const schema::Term& term : terms) {
    const std::uint64_t doc_freq = KV_TRY(statistics.doc_freq(term));
    idf_sum += KV_TRY(checked_idf(doc_freq, num_docs));
  }
  return new_(Explanation("idf", idf_sum), average_fieldnorm);
}

Explanation Bm25Weight::explain(std::uint8_t fieldnorm_id, std::uint32_t term_freq) const {
  const float tf = static_cast<float>(term_freq);
  const float factor = tf / ((*length_norms_)[fieldnorm_id] + tf);
  // The same product as in score() with the factors swapped, which does not change a float result,
  // so both agree exactly.
  const float score = score_multiplier_ * factor;
  Explanation tf_part("freq / (freq + k1 * (1 - b + b * dl / avgdl))", factor);
  tf_part.add_detail(Explanation("freq, occurrences of term within document", tf));
  tf_part.add_detail(Explanation("k1, term saturation parameter", K1));
  tf_part.add_detail(Explanation("b, length normalization parameter", B));
  tf_part.add_detail(Explanation("dl, length of field",
                                 static_cast<float>(fieldnorm::FIELDNORM_VALUES[fieldnorm_id])));
  tf_part.add_detail(Explanation("avgdl, average length of field", average_fieldnorm_));
  Explanation result("TermQuery, product of...", score);
  result.add_detail(Explanation("(K1+1)", K1_PLUS_ONE));
  // Null for weights built without explanation; the result then has two details, not three.
  if (idf_explanation_) result.add_detail(*idf_explanation_);
  result.add_detail(std::move(tf_part));
  return result;
}

Bm25Weight Bm25Weight::boost_by(float boost) const {
  Bm25Weight copy = *this;
  // Boosts compound: 2 and then 3 scale by 6. The idf explanation stays unboosted.
  copy.score_multiplier_ *= boost;
  return copy;
}

}  // namespace wendrix::query
