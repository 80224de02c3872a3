/*
 * Opens the output files of a new segment and closes them once they are filled. for_segment
 * registers the paths with the directory, then opens each file and wraps it in its writer; the
 * caller fills these through the accessors and finally calls close, which uses the serializer up.
 * The first error ends either step and is returned.
 */
#include "wendrix/indexer/segment_serializer.h"

#include <array>
#include <filesystem>
#include <functional>

#include "base/thread.h"

namespace wendrix::indexer {

using index::SegmentFileKind;

Result<SegmentSerializer> SegmentSerializer::for_segment(index::Segment segment) {
  const index::IndexSettings& settings = segment.settings();
  // One durable write of the managed list instead of one per file: writers that start together
  // would otherwise take those writes in turn, under the list's lock.
  const std::array<std::filesystem::path, 6> paths = {
      segment.relative_path(SegmentFileKind::kStore),
      segment.relative_path(SegmentFileKind::kFastFields),
      segment.relative_path(SegmentFileKind::kFieldNorms),
      segment.relative_path(SegmentFileKind::kTerms),
      segment.relative_path(SegmentFileKind::kPostings),
      segment.relative_path(SegmentFileKind::kPositions)};
  // Registration comes before the first open_write, so no file is created that the managed list
  // does not know. A failure concerns the whole list but is reported under the store's path, the
  // first one.
  if (auto listed = segment.directory().register_files_as_managed(paths); !listed) {
    return std::unexpected(
        WendrixError(directory::open_write_refusal(paths[0], std::move(listed.error()))));
  }
  // Filled member by member below. An early return drops it along with the writers opened so far.
  SegmentSerializer out(segment);
  auto store_write = segment.open_write(SegmentFileKind::kStore);
  if (!store_write) return std::unexpected(WendrixError(std::move(store_write.error())));
  auto store = store::StoreWriter::new_(std::move(*store_write), settings.docstore_compression,
                                        settings.docstore_blocksize,
                                        settings.docstore_compress_dedicated_thread);
  if (!store) return std::unexpected(WendrixError(std::move(store.error())));
  out.doc_store_.emplace(std::move(*store));

  auto fast = segment.open_write(SegmentFileKind::kFastFields);
  if (!fast) return std::unexpected(WendrixError(std::move(fast.error())));
  out.fast_fields_output_ = std::move(*fast);

  auto norms = segment.open_write(SegmentFileKind::kFieldNorms);
  if (!norms) return std::unexpected(WendrixError(std::move(norms.error())));
  out.fieldnorms_output_.emplace(fieldnorm::FieldNormsSerializer::from_write(std::move(*norms)));

  auto terms = segment.open_write(SegmentFileKind::kTerms);
  if (!terms) return std::unexpected(WendrixError(std::move(terms.error())));
  auto postings = segment.open_write(SegmentFileKind::kPostings);
  if (!postings) return std::unexpected(WendrixError(std::move(postings.error())));
  auto positions = segment.open_write(SegmentFileKind::kPositions);
  if (!positions) return std::unexpected(WendrixError(std::move(positions.error())));
  // Terms, postings and positions go to one serializer, so all three must be open before it can be
  // built.
  out.inverted_index_output_.emplace(std::move(*terms), std::move(*postings),
                                     std::move(*positions), segment.schema());
  return out;
}

Result<void> SegmentSerializer::close() && {
  // Empty when take_fieldnorms_output has handed the serializer over; closing it is then up to
  // whoever took it.
  if (fieldnorms_output_) {
    auto closed = std::move(*fieldnorms_output_).close();
    fieldnorms_output_.reset();
    if (!closed) return std::unexpected(WendrixError(std::move(closed.error())));
  }
  // Every close ends in a data sync of its file, so they wait on the disk together. The store
  // stays the last file finished, as a merge's pause points expect.
  wendrix_common::IoResult<void> fast_done, inverted_done;
  // Each job touches its own member and its own result variable, so the two need no lock. The
  // results are read after run_together has returned.
  const std::function<void()> closes[] = {
      [&] {
        std::unique_ptr<wendrix_common::TerminatingWrite> fast = std::move(fast_fields_output_);
        // Buffered bytes must reach the file before it is terminated. If the flush fails,
        // terminate is skipped and the flush error is kept.
        fast_done = fast->flush();
        if (fast_done) fast_done = wendrix_common::terminate(std::move(fast));
      },
      [&] { inverted_done = std::move(*inverted_index_output_).close(); },
  };
  base::run_together(closes);
  inverted_index_output_.reset();
  // Both jobs have run by now, even if one failed. When both failed, the fast fields error is the
  // one returned.
  if (!fast_done) return std::unexpected(WendrixError(std::move(fast_done.error())));
  if (!inverted_done) return std::unexpected(WendrixError(std::move(inverted_done.error())));
  // Reached only when the other files closed without error, so after a failure above the store is
  // not closed here.
  auto done = std::move(*doc_store_).close();
  doc_store_.reset();
  if (!done) return std::unexpected(WendrixError(std::move(done.error())));
  return {};
}

}  // namespace wendrix::indexer
