#pragma once
// What a query becomes once it is fixed against a schema: a matcher evaluated segment by segment.

#include <cstddef>
#include <functional>
#include <span>

#include "wendrix/error.h"
#include "wendrix/query/doc_set.h"

namespace wendrix::index {
class SegmentReader;
}

namespace wendrix::query {

// The batch size of the unscored loops.
inline constexpr std::size_t DOC_BUFFER_LEN = 64;

using DocBatchCallback = std::function<void(std::span<const DocId>)>;

class Weight {
 public:
  virtual ~Weight() = default;
  // Hands over the segment's matching ids in increasing order, in batches, without scores.
  // Deleted documents are included: the caller filters them when it cares.
  virtual Result<void> for_each_no_score(const index::SegmentReader& reader,
                                         const DocBatchCallback& callback) const = 0;
};

}  // namespace wendrix::query
