/*
 * Creates and opens indexes, and answers questions about their segments, files and tokenizers.
 * Both routes wrap the directory as a managed one and end in open_from_metas; create first writes
 * meta.json, while open reads it. Segment queries load the metas again, so they follow what is on
 * disk and not what was true at opening.
 */
#include "wendrix/index/index.h"

#include "base/result.h"
#include "base/text.h"
#include "base/thread.h"
#include "wendrix/index/segment.h"

namespace wendrix::index {

using schema::FieldType;
using Kind = schema::FieldType::Kind;

std::expected<bool, OpenReadError> Index::exists(const directory::Directory& directory) {
  return directory.exists(META_FILEPATH);
}

// Only the schema and settings are taken from metas; its segments, opstamp and payload are not
// kept in the handle.
Index Index::open_from_metas(directory::ManagedDirectory directory, const IndexMeta& metas,
                             SegmentMetaInventory inventory) {
  return Index(std::make_shared<const directory::ManagedDirectory>(std::move(directory)),
               metas.schema, metas.index_settings, std::move(inventory));
}

Result<Index> Index::open(std::unique_ptr<directory::Directory> directory) {
  directory::ManagedDirectory managed = KV_TRY(directory::ManagedDirectory::wrap(std::move(directory)));
  // The inventory that registers the loaded segments is the same one the index then keeps.
  SegmentMetaInventory inventory;
  IndexMeta metas = KV_TRY(index::load_metas(managed, inventory));
  return open_from_metas(std::move(managed), metas, std::move(inventory));
}

Result<IndexMeta> Index::load_metas() const { return index::load_metas(*directory_, inventory_); }

Result<std::vector<Segment>> Index::searchable_segments() const {
  IndexMeta metas = KV_TRY(load_metas());
  std::vector<Segment> segments;
  segments.reserve(metas.segments.size());
  for (SegmentMeta& meta : metas.segments) segments.push_back(segment(std::move(meta)));
  return segments;
}

Segment Index::segment(SegmentMeta meta) const { return Segment(*this, std::move(meta)); }

Result<Segment> Index::new_segment() const {
  SegmentMeta meta = KV_TRY(inventory_.new_segment_meta());
  return segment(std::move(meta));
}

Result<std::set<std::filesystem::path>> Index::validate_checksum() const {
  const std::set<std::filesystem::path> managed = directory_->list_managed_files();
  const IndexMeta metas = KV_TRY(load_metas());
  std::set<std::filesystem::path> named;
  // A set holds a file named by several segments once, so it is checked once.
  for (const SegmentMeta& meta : metas.segments) named.merge(meta.list_files());
  std::set<std::filesystem::path> damaged;
  for (const std::filesystem::path& path : named) {
    // A named file that the directory does not manage is skipped, and so is not reported as
    // damaged.
    if (!managed.contains(path)) continue;
    auto sound = directory_->validate_checksum(path);
    // A failed read ends the whole check and discards the damaged names found so far; a mismatch
    // is only noted and the loop goes on.
    if (!sound) return std::unexpected(WendrixError(std::move(sound.error())));
    if (!*sound) damaged.insert(path);
  }
  return damaged;
}

Result<tokenizer::TextAnalyzer> Index::tokenizer_for_field(schema::Field field) const {
  const schema::FieldEntry& entry = schema_.get_field_entry(field);
  const FieldType& type = entry.field_type();
  // Text and JSON options keep their indexing in different places; the pointer lets both share the
  // checks below.
  const std::optional<schema::TextFieldIndexing>* indexing = nullptr;
  if (type.kind() == Kind::kStr) {
    indexing = &type.text_options()->indexing;
  } else if (type.kind() == Kind::kJsonObject) {
    indexing = &type.json_object_options()->indexing;
  } else {
    return std::unexpected(
        WendrixError::schema_error(base::debug_quoted(entry.name()) + " is not a text field."));
  }
  if (!indexing->has_value()) {
    return std::unexpected(WendrixError::invalid_argument("No indexing options set for field " +
                                                          entry.debug_string()));
  }
  // The lookup goes by the name in the schema, so a custom tokenizer has to be registered in this
  // manager before the field can be used.
  std::optional<tokenizer::TextAnalyzer> analyzer = tokenizers_.get((*indexing)->tokenizer);
  if (!analyzer) {
    return std::unexpected(
        WendrixError::invalid_argument("No Tokenizer found for field " + entry.debug_string()));
  }
  return std::move(*analyzer);
}

Result<schema::Schema> IndexBuilder::get_expect_schema() const {
  if (!schema_) return std::unexpected(WendrixError::index_builder_missing_argument("schema"));
  return *schema_;
}

Result<Index> IndexBuilder::create(std::unique_ptr<directory::Directory> directory) const {
  // Existence is tested while directory is still owned here; the wrap below moves it away. Both
  // refusals come before the wrap, which leaves an existing index untouched.
  auto present = Index::exists(*directory);
  if (!present) return std::unexpected(WendrixError(std::move(present.error())));
  if (*present) return std::unexpected(WendrixError::index_already_exists());
  if (!schema_) return std::unexpected(WendrixError::invalid_argument("no schema passed"));
  directory::ManagedDirectory managed = KV_TRY(directory::ManagedDirectory::wrap(std::move(directory)));
  KV_TRY(save_new_metas(*schema_, settings_, managed));
  // The metas are built in memory to match what was just saved, with no segments, hence the empty
  // inventory.
  IndexMeta metas = IndexMeta::with_schema(*schema_);
  metas.index_settings = settings_;
  Index index = Index::open_from_metas(std::move(managed), metas, SegmentMetaInventory());
  // open_from_metas installs default managers, so the builder's own have to replace them
  // afterwards.
  index.set_tokenizers(tokenizers_);
  index.set_fast_field_tokenizers(fast_field_tokenizers_);
  return index;
}

}  // namespace wendrix::index
