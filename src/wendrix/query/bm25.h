#pragma once
// BM25 scoring of one term: score = (tf / (norm[fieldnorm id] + tf)) * idf * 2.2, with
// norm[id] = ((L(id) * 0.75) / average fieldnorm + 0.25) * 1.2, all in f32 in that order.

#include <array>
#include <cstdint>
#include <memory>

namespace wendrix::query {

class Bm25Weight {
 public:
  static constexpr float K1 = 1.2f;
  static constexpr float B = 0.75f;
  static constexpr float K1_PLUS_ONE = 2.2f;
  // The largest fieldnorm of the table as the nearest f32.
  static constexpr float kMaxTf = 2013265920.0f;

  // doc_freq above num_docs is a caller bug and stops the thread.
  static Bm25Weight for_one_term_without_explain(std::uint64_t doc_freq, std::uint64_t num_docs,
                                                 float average_fieldnorm);

  float score(std::uint8_t fieldnorm_id, std::uint32_t term_freq) const {
    const float tf = static_cast<float>(term_freq);
    return tf / ((*length_norms_)[fieldnorm_id] + tf) * score_multiplier_;
  }
  float max_score() const {
    return kMaxTf / ((*length_norms_)[255] + kMaxTf) * score_multiplier_;
  }

  float score_multiplier() const { return score_multiplier_; }
  float average_fieldnorm() const { return average_fieldnorm_; }
  const std::array<float, 256>& length_norms() const { return *length_norms_; }

  static float idf(std::uint64_t doc_freq, std::uint64_t num_docs);

 private:
  Bm25Weight(float idf, float average_fieldnorm);

  float score_multiplier_;
  float average_fieldnorm_;
  // Shared read-only by every copy of the weight.
  std::shared_ptr<const std::array<float, 256>> length_norms_;
};

}  // namespace wendrix::query
