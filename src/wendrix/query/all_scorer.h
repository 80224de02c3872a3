#pragma once
// Every document of a segment, 0 to max_doc - 1, each scoring 1.0. Segments never have max_doc 0,
// so the scorer starts on a member.

#include "wendrix/query/scorer.h"

namespace wendrix::query {

class AllScorer final : public Scorer {
 public:
  explicit AllScorer(std::uint32_t max_doc) : max_doc_(max_doc) {}

  DocId advance() override {
    doc_ = doc_ + 1 < max_doc_ ? doc_ + 1 : END_OF_DOCS;
    return doc_;
  }
  DocId seek(DocId target) override {
    doc_ = target < max_doc_ ? target : END_OF_DOCS;
    return doc_;
  }
  std::size_t fill_buffer(DocBuffer& block) override;
  DocId doc() const override { return doc_; }
  std::uint32_t size_hint() const override { return max_doc_; }
  Score score() override { return 1.0f; }

 private:
  DocId doc_ = 0;
  std::uint32_t max_doc_;
};

}  // namespace wendrix::query
