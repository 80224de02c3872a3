#pragma once
// The records of one segment: its id, document count and delete record, the names of its seven
// files, and the inventory in which every record in use in the process is registered.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/sync.h"
#include "wendrix/error.h"
#include "wendrix/index/segment_id.h"

namespace wendrix::index {

struct DeleteMeta {
  std::uint32_t num_deleted_docs = 0;
  std::uint64_t opstamp = 0;  // also part of the delete file's name

  std::string debug_string() const;
  bool operator==(const DeleteMeta&) const = default;
};

struct InnerSegmentMeta {
  SegmentId segment_id;
  std::uint32_t max_doc = 0;  // deleted documents included
  std::optional<DeleteMeta> deletes;

  // InnerSegmentMeta { segment_id: Seg("1a2b3c4d"), max_doc: 5, deletes: None }
  std::string debug_string() const;
  bool operator==(const InnerSegmentMeta&) const = default;
};

// The file of each kind is the id's 32-digit stem plus the kind's suffix.
enum class SegmentFileKind : std::uint8_t {
  kPostings,    // ".idx"
  kPositions,   // ".pos"
  kFastFields,  // ".fast"
  kFieldNorms,  // ".fieldnorm"
  kTerms,       // ".term"
  kStore,       // ".store"
  kDelete,      // "." + delete opstamp (0 without deletes) + ".del"
};
inline constexpr SegmentFileKind kAllSegmentFileKinds[] = {
    SegmentFileKind::kPostings,   SegmentFileKind::kPositions, SegmentFileKind::kFastFields,
    SegmentFileKind::kFieldNorms, SegmentFileKind::kTerms,     SegmentFileKind::kStore,
    SegmentFileKind::kDelete};

class SegmentMetaInventory;

// A shared, immutable handle on a registered record. The "with" operations register a new
// record in the same inventory.
class SegmentMeta {
 public:
  const SegmentId& id() const { return inner_->segment_id; }
  std::uint32_t max_doc() const { return inner_->max_doc; }
  const std::optional<DeleteMeta>& delete_meta() const { return inner_->deletes; }
  std::optional<std::uint64_t> delete_opstamp() const;
  // A delete record of 0 documents counts as none.
  bool has_deletes() const { return num_deleted_docs() > 0; }
  std::uint32_t num_deleted_docs() const {
    return inner_->deletes ? inner_->deletes->num_deleted_docs : 0;
  }
  std::uint32_t num_docs() const { return max_doc() - num_deleted_docs(); }
  const InnerSegmentMeta& inner() const { return *inner_; }

  std::filesystem::path relative_path(SegmentFileKind kind) const;
  // All seven files, the delete file included whether or not there are deletes.
  std::set<std::filesystem::path> list_files() const;

  // Only for a segment just written (max_doc 0, no deletes); otherwise the thread stops.
  SegmentMeta with_max_doc(std::uint32_t max_doc) const;
  // More deleted documents than max_doc stops the thread.
  SegmentMeta with_delete_meta(std::uint32_t num_deleted_docs, std::uint64_t opstamp) const;

  std::string debug_string() const { return inner_->debug_string(); }

  friend void encode_json(base::json::Writer& writer, const SegmentMeta& meta);

 private:
  friend class SegmentMetaInventory;
  struct Registry;
  SegmentMeta(std::shared_ptr<const InnerSegmentMeta> inner, std::shared_ptr<Registry> registry)
      : inner_(std::move(inner)), registry_(std::move(registry)) {}

  std::shared_ptr<const InnerSegmentMeta> inner_;
  std::shared_ptr<Registry> registry_;
};

// Holds weak references only: a record leaves the inventory when its last handle is dropped.
// Copies share the same registry.
class SegmentMetaInventory {
 public:
  SegmentMetaInventory();

  SegmentMeta register_(InnerSegmentMeta meta) const;
  // A new segment: a fresh random id, max_doc 0, no deletes.
  Result<SegmentMeta> new_segment_meta() const;
  // A handle on every record some handle still refers to.
  std::vector<SegmentMeta> live_metas() const;

 private:
  friend class SegmentMeta;
  explicit SegmentMetaInventory(std::shared_ptr<SegmentMeta::Registry> registry)
      : registry_(std::move(registry)) {}
  std::shared_ptr<SegmentMeta::Registry> registry_;
};

void encode_json(base::json::Writer& writer, const DeleteMeta& meta);
void encode_json(base::json::Writer& writer, const InnerSegmentMeta& meta);
base::json::Status decode_json(base::json::Reader& reader, DeleteMeta& meta);
base::json::Status decode_json(base::json::Reader& reader, InnerSegmentMeta& meta);

}  // namespace wendrix::index
