#pragma once
// BM25 scoring of one term (or one group of terms of a field): score = (tf / (norm[fieldnorm id]
// + tf)) * idf * 2.2, with norm[id] = ((L(id) * 0.75) / average fieldnorm + 0.25) * 1.2 and
// idf = ln(1 + (N - n + 0.5) / (n + 0.5)), all in f32 in that order.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "wendrix/error.h"
#include "wendrix/query/explanation.h"
#include "wendrix/schema/term.h"

namespace wendrix::query {

// Collection statistics that BM25 weights are built from.
class Bm25StatisticsProvider {
 public:
  virtual ~Bm25StatisticsProvider() = default;
  // Tokens indexed in the field over the collection.
  virtual Result<std::uint64_t> total_num_tokens(schema::Field field) const = 0;
  // Documents of the collection, deleted ones included.
  virtual Result<std::uint64_t> total_num_docs() const = 0;
  // Documents holding the term, deleted ones included.
  virtual Result<std::uint64_t> doc_freq(const schema::Term& term) const = 0;
};

class Bm25Weight {
 public:
  static constexpr float K1 = 1.2f;
  static constexpr float B = 0.75f;
  static constexpr float K1_PLUS_ONE = 2.2f;
  // The largest fieldnorm of the table as the nearest f32.
  static constexpr float kMaxTf = 2013265920.0f;

  // One or more terms of one field, with explanation; several terms score with the sum of their
  // idfs. An empty list, terms of two fields and a doc_freq above the total are InvalidArgument.
  static Result<Bm25Weight> for_terms(const Bm25StatisticsProvider& statistics,
                                      std::span<const schema::Term> terms);
  // With explanation; doc_freq above num_docs is InvalidArgument "<N> >= <n>".
  static Result<Bm25Weight> for_one_term(std::uint64_t doc_freq, std::uint64_t num_docs,
                                         float average_fieldnorm);
  // For the postings writer, which counts n and N itself: doc_freq above num_docs stops the
  // thread.
  static Bm25Weight for_one_term_without_explain(std::uint64_t doc_freq, std::uint64_t num_docs,
                                                 float average_fieldnorm);
  // From a ready idf explanation, whose value is the idf.
  static Bm25Weight new_(Explanation idf_explanation, float average_fieldnorm);

  float score(std::uint8_t fieldnorm_id, std::uint32_t term_freq) const {
    const float tf = static_cast<float>(term_freq);
    return tf / ((*length_norms_)[fieldnorm_id] + tf) * score_multiplier_;
  }
  float max_score() const { return kMaxTf / ((*length_norms_)[255] + kMaxTf) * score_multiplier_; }
  Explanation explain(std::uint8_t fieldnorm_id, std::uint32_t term_freq) const;
  // A copy whose scores are multiplied by boost; the norms stay shared.
  Bm25Weight boost_by(float boost) const;

  float score_multiplier() const { return score_multiplier_; }
  float average_fieldnorm() const { return average_fieldnorm_; }
  const std::array<float, 256>& length_norms() const { return *length_norms_; }
  const Explanation* idf_explanation() const { return idf_explanation_.get(); }

  // Stops the thread on doc_freq above num_docs.
  static float idf(std::uint64_t doc_freq, std::uint64_t num_docs);

 private:
  Bm25Weight(std::shared_ptr<const Explanation> idf_explanation, float idf,
             float average_fieldnorm);

  std::shared_ptr<const Explanation> idf_explanation_;
  float score_multiplier_;
  float average_fieldnorm_;
  // Shared read-only by every copy of the weight.
  std::shared_ptr<const std::array<float, 256>> length_norms_;
};

}  // namespace wendrix::query
