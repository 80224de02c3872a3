#include "wendrix/core/searcher.h"

namespace wendrix::core {

SearcherGeneration SearcherGeneration::from_segment_readers(
    const std::vector<index::SegmentReader>& segment_readers, std::uint64_t generation_id) {
  SearcherGeneration generation;
  generation.generation_id = generation_id;
  for (const index::SegmentReader& reader : segment_readers) {
    generation.segments.emplace(reader.segment_id(), reader.delete_opstamp());
  }
  return generation;
}

std::uint64_t Searcher::num_docs() const {
  std::uint64_t total = 0;
  for (const index::SegmentReader& reader : inner_->segment_readers) total += reader.num_docs();
  return total;
}

}  // namespace wendrix::core
