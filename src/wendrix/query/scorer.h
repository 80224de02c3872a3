#pragma once
// A scorer is a doc set that can also score the member it sits on. Scorers are owned through
// boxes of this interface; a box forwards every operation to its contents by virtual dispatch.

#include <expected>
#include <memory>

#include "wendrix/query/doc_set.h"

namespace wendrix::query {

class Scorer : public DocSet {
 public:
  // Asked only while the set sits on a member.
  virtual Score score() = 0;
};

using ScorerBox = std::unique_ptr<Scorer>;

// The boxed scorer as a box of T when it is one; otherwise the same box back, as the error.
template <class T>
std::expected<std::unique_ptr<T>, ScorerBox> downcast(ScorerBox scorer) {
  if (T* concrete = dynamic_cast<T*>(scorer.get())) {
    scorer.release();
    return std::unique_ptr<T>(concrete);
  }
  return std::unexpected(std::move(scorer));
}

}  // namespace wendrix::query
