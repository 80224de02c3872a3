#pragma once
// The scorer without members: a term or column missing from a segment.

#include "wendrix/query/scorer.h"

namespace wendrix::query {

class EmptyScorer final : public Scorer {
 public:
  DocId advance() override { return END_OF_DOCS; }
  DocId doc() const override { return END_OF_DOCS; }
  std::uint32_t size_hint() const override { return 0; }
  Score score() override { return 0.0f; }
};

}  // namespace wendrix::query
