#pragma once
// A segment of an index: its meta record together with what is needed to open its files and
// interpret them (directory, schema, settings, tokenizers).

#include <filesystem>
#include <memory>

#include "wendrix/directory/directory.h"
#include "wendrix/error.h"
#include "wendrix/index/index_meta.h"
#include "wendrix/index/segment_meta.h"
#include "wendrix/schema/schema.h"
#include "wendrix/tokenizer/tokenizer_manager.h"

namespace wendrix::index {

// What every segment of one index shares.
struct SegmentContext {
  std::shared_ptr<const directory::Directory> directory;
  schema::Schema schema;
  IndexSettings settings;
  tokenizer::TokenizerManager tokenizers;
  tokenizer::TokenizerManager fast_field_tokenizers;
};

class Segment {
 public:
  Segment(std::shared_ptr<const SegmentContext> context, SegmentMeta meta)
      : context_(std::move(context)), meta_(std::move(meta)) {}

  const SegmentMeta& meta() const { return meta_; }
  const SegmentId& id() const { return meta_.id(); }
  const schema::Schema& schema() const { return context_->schema; }
  const IndexSettings& settings() const { return context_->settings; }
  const tokenizer::TokenizerManager& tokenizers() const { return context_->tokenizers; }
  const tokenizer::TokenizerManager& fast_field_tokenizers() const {
    return context_->fast_field_tokenizers;
  }
  const directory::Directory& directory() const { return *context_->directory; }
  const std::shared_ptr<const SegmentContext>& context() const { return context_; }

  std::filesystem::path relative_path(SegmentFileKind kind) const {
    return meta_.relative_path(kind);
  }
  std::expected<directory::WritePtr, OpenWriteError> open_write(SegmentFileKind kind) const {
    return context_->directory->open_write(relative_path(kind));
  }
  std::expected<wendrix_common::FileSlice, OpenReadError> open_read(SegmentFileKind kind) const {
    return context_->directory->open_read(relative_path(kind));
  }

  // The same segment under a new meta record (after its documents or deletes changed).
  Segment with_meta(SegmentMeta meta) const { return Segment(context_, std::move(meta)); }

 private:
  std::shared_ptr<const SegmentContext> context_;
  SegmentMeta meta_;
};

}  // namespace wendrix::index
