#pragma once
// The handle on one search index: its managed directory, schema, settings, tokenizer managers
// and segment-meta inventory. Copies are further handles on the same index: they share the
// directory state, schema, tokenizer registries, inventory and executor; settings are copied.
// The list of live segments is never held here; it is read from meta.json when needed.

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "wendrix/directory/managed_directory.h"
#include "wendrix/error.h"
#include "wendrix/index/index_meta.h"
#include "wendrix/index/segment_meta.h"
#include "wendrix/schema/schema.h"
#include "wendrix/tokenizer/tokenizer_manager.h"

namespace wendrix::core {
class Executor;
}
namespace wendrix::reader {
class IndexReaderBuilder;
}

namespace wendrix::index {

class Segment;

class Index {
 public:
  // True when the directory holds meta.json.
  static std::expected<bool, OpenReadError> exists(const directory::Directory& directory);
  // Opens the index the directory holds; whether its schema is the one expected is the caller's
  // check.
  static Result<Index> open(std::unique_ptr<directory::Directory> directory);
  // Default tokenizer managers, no executor.
  static Index open_from_metas(directory::ManagedDirectory directory, const IndexMeta& metas,
                               SegmentMetaInventory inventory);

  // Reads meta.json again at every call.
  Result<IndexMeta> load_metas() const;
  // One segment per record of the current meta.json, in its order.
  Result<std::vector<Segment>> searchable_segments() const;
  Segment segment(SegmentMeta meta) const;
  // A segment with a fresh random id, no documents and no deletes, registered in the inventory.
  // Fails only when the system cannot supply random bytes.
  Result<Segment> new_segment() const;

  // The names of the damaged files among the managed files the segments name; an error when a
  // file cannot be read at all.
  Result<std::set<std::filesystem::path>> validate_checksum() const;
  // The analyzer of a text or JSON field from the index's tokenizer manager.
  Result<tokenizer::TextAnalyzer> tokenizer_for_field(schema::Field field) const;

  reader::IndexReaderBuilder reader_builder() const;

  const schema::Schema& schema() const { return schema_; }
  const IndexSettings& settings() const { return settings_; }
  const directory::ManagedDirectory& directory() const { return *directory_; }
  const SegmentMetaInventory& inventory() const { return inventory_; }
  const tokenizer::TokenizerManager& tokenizers() const { return tokenizers_; }
  const tokenizer::TokenizerManager& fast_field_tokenizers() const {
    return fast_field_tokenizers_;
  }
  const std::shared_ptr<const core::Executor>& executor() const { return executor_; }

  void set_tokenizers(tokenizer::TokenizerManager manager) { tokenizers_ = std::move(manager); }
  void set_fast_field_tokenizers(tokenizer::TokenizerManager manager) {
    fast_field_tokenizers_ = std::move(manager);
  }
  void set_executor(std::shared_ptr<const core::Executor> executor) {
    executor_ = std::move(executor);
  }

 private:
  Index(std::shared_ptr<const directory::ManagedDirectory> directory, schema::Schema schema,
        IndexSettings settings, SegmentMetaInventory inventory)
      : directory_(std::move(directory)),
        schema_(std::move(schema)),
        settings_(settings),
        inventory_(std::move(inventory)) {}

  std::shared_ptr<const directory::ManagedDirectory> directory_;
  schema::Schema schema_;
  IndexSettings settings_;
  std::shared_ptr<const core::Executor> executor_;
  tokenizer::TokenizerManager tokenizers_ = tokenizer::TokenizerManager::default_();
  tokenizer::TokenizerManager fast_field_tokenizers_ = tokenizer::TokenizerManager::default_();
  SegmentMetaInventory inventory_;
};

// The options of a new index.
class IndexBuilder {
 public:
  IndexBuilder() = default;

  IndexBuilder& schema(schema::Schema schema) {
    schema_ = std::move(schema);
    return *this;
  }
  IndexBuilder& settings(IndexSettings settings) {
    settings_ = settings;
    return *this;
  }
  IndexBuilder& tokenizers(tokenizer::TokenizerManager manager) {
    tokenizers_ = std::move(manager);
    return *this;
  }
  IndexBuilder& fast_field_tokenizers(tokenizer::TokenizerManager manager) {
    fast_field_tokenizers_ = std::move(manager);
    return *this;
  }

  Result<schema::Schema> get_expect_schema() const;
  // Writes the first meta.json of a new index into the directory. Over an existing index, or
  // without a schema, nothing is written.
  Result<Index> create(std::unique_ptr<directory::Directory> directory) const;

 private:
  std::optional<schema::Schema> schema_;
  IndexSettings settings_;
  tokenizer::TokenizerManager tokenizers_ = tokenizer::TokenizerManager::default_();
  tokenizer::TokenizerManager fast_field_tokenizers_ = tokenizer::TokenizerManager::default_();
};

}  // namespace wendrix::index
