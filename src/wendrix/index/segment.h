#pragma once
// A segment of an index: its meta record together with the index whose directory, schema,
// settings and tokenizers are used to open its files and interpret them.

#include <filesystem>
#include <utility>

#include "wendrix/index/index.h"

namespace wendrix::index {

class Segment {
 public:
  Segment(Index index, SegmentMeta meta) : index_(std::move(index)), meta_(std::move(meta)) {}

  const Index& index() const { return index_; }
  const SegmentMeta& meta() const { return meta_; }
  const SegmentId& id() const { return meta_.id(); }
  const schema::Schema& schema() const { return index_.schema(); }
  const IndexSettings& settings() const { return index_.settings(); }
  const tokenizer::TokenizerManager& tokenizers() const { return index_.tokenizers(); }
  const tokenizer::TokenizerManager& fast_field_tokenizers() const {
    return index_.fast_field_tokenizers();
  }
  const directory::ManagedDirectory& directory() const { return index_.directory(); }

  std::filesystem::path relative_path(SegmentFileKind kind) const {
    return meta_.relative_path(kind);
  }
  // Registers the name as managed before the file is created.
  std::expected<directory::WritePtr, OpenWriteError> open_write(SegmentFileKind kind) const {
    return index_.directory().open_write(relative_path(kind));
  }
  // The file's body: the managed directory checks the footer and leaves it out.
  std::expected<wendrix_common::FileSlice, OpenReadError> open_read(SegmentFileKind kind) const {
    return index_.directory().open_read(relative_path(kind));
  }

  Segment with_max_doc(std::uint32_t max_doc) const {
    return Segment(index_, meta_.with_max_doc(max_doc));
  }
  // The same segment under a new meta record (after its documents or deletes changed).
  Segment with_meta(SegmentMeta meta) const { return Segment(index_, std::move(meta)); }

 private:
  Index index_;
  SegmentMeta meta_;
};

}  // namespace wendrix::index
