/*
 * Builds segment records and hands out shared, immutable handles on them, while a registry tracks
 * which records are still held. with_max_doc, with_delete_meta and new_segment_meta each put
 * together a record and pass it to register_, which adds a weak entry under the registry's mutex.
 * Dropping the last handle runs a deleter that takes the same mutex to remove the entry, so no
 * last handle may be released while that mutex is held. The rest derives file names, debug text
 * and JSON from a record.
 */
#include "wendrix/index/segment_meta.h"

#include "base/thread.h"

namespace wendrix::index {

using Entries = std::unordered_map<const InnerSegmentMeta*, std::weak_ptr<const InnerSegmentMeta>>;

// Keyed by the record's address, so two records with the same segment id and equal contents are
// still separate entries.
struct SegmentMeta::Registry {
  base::Mutex<Entries> entries{"segment meta inventory"};
};

std::string DeleteMeta::debug_string() const {
  return "DeleteMeta { num_deleted_docs: " + std::to_string(num_deleted_docs) +
         ", opstamp: " + std::to_string(opstamp) + " }";
}

std::string InnerSegmentMeta::debug_string() const {
  return "InnerSegmentMeta { segment_id: " + segment_id.debug_string() +
         ", max_doc: " + std::to_string(max_doc) +
         ", deletes: " + (deletes ? "Some(" + deletes->debug_string() + ")" : "None") + " }";
}

// A record of 0 deleted documents still yields its opstamp here, though has_deletes() is false for
// it.
std::optional<std::uint64_t> SegmentMeta::delete_opstamp() const {
  if (!inner_->deletes) return std::nullopt;
  return inner_->deletes->opstamp;
}

std::filesystem::path SegmentMeta::relative_path(SegmentFileKind kind) const {
  std::string name = id().file_stem();
  switch (kind) {
    case SegmentFileKind::kPostings:
      return name + ".idx";
    case SegmentFileKind::kPositions:
      return name + ".pos";
    case SegmentFileKind::kFastFields:
      return name + ".fast";
    case SegmentFileKind::kFieldNorms:
      return name + ".fieldnorm";
    case SegmentFileKind::kTerms:
      return name + ".term";
    case SegmentFileKind::kStore:
      return name + ".store";
    case SegmentFileKind::kDelete:
      // The "with" operations keep the id, so a new delete record changes this name alone: from
      // stem.0.del without deletes to stem.17.del at opstamp 17.
      return name + "." + std::to_string(delete_opstamp().value_or(0)) + ".del";
  }
  return name;
}

std::set<std::filesystem::path> SegmentMeta::list_files() const {
  std::set<std::filesystem::path> files;
  for (SegmentFileKind kind : kAllSegmentFileKinds) files.insert(relative_path(kind));
  return files;
}

SegmentMeta SegmentMeta::with_max_doc(std::uint32_t max_doc) const {
  // max_doc 0 stands for a segment whose count is not set yet: going from 0 to 10 passes, a second
  // call on the 10 stops the thread.
  if (inner_->max_doc != 0 || inner_->deletes) {
    base::stop_thread("with_max_doc is only for a segment that has just been written");
  }
  return SegmentMetaInventory(registry_).register_({inner_->segment_id, max_doc, std::nullopt});
}

SegmentMeta SegmentMeta::with_delete_meta(std::uint32_t num_deleted_docs,
                                          std::uint64_t opstamp) const {
  // Equality passes: 10 of 10 leaves num_docs() at 0. With 11 of 10 its unsigned subtraction would
  // wrap to 4294967295.
  if (num_deleted_docs > inner_->max_doc) {
    base::stop_thread("There cannot be more deleted docs than there are docs.");
  }
  // The count replaces that of an earlier delete record and is not added to it, so it must be the
  // segment's total.
  return SegmentMetaInventory(registry_).register_(
      {inner_->segment_id, inner_->max_doc, DeleteMeta{num_deleted_docs, opstamp}});
}

SegmentMetaInventory::SegmentMetaInventory()
    : registry_(std::make_shared<SegmentMeta::Registry>()) {}

SegmentMeta SegmentMetaInventory::register_(InnerSegmentMeta meta) const {
  // The last handle's release takes its record out of the registry, if the registry still
  // exists; the registry itself lives as long as any inventory or handle refers to it.
  std::weak_ptr<SegmentMeta::Registry> weak_registry = registry_;
  std::shared_ptr<const InnerSegmentMeta> inner(new InnerSegmentMeta(std::move(meta)),
                                                [weak_registry](const InnerSegmentMeta* p) {
                                                  // The entry goes before the memory does: once freed,
                                                  // the address could serve a new record, whose
                                                  // emplace would meet the stale key and add nothing.
                                                  if (auto registry = weak_registry.lock())
                                                    registry->entries.lock()->erase(p);
                                                  delete p;
                                                });
  registry_->entries.lock()->emplace(inner.get(), inner);
  return SegmentMeta(std::move(inner), registry_);
}

Result<SegmentMeta> SegmentMetaInventory::new_segment_meta() const {
  const SegmentId id = KV_TRY(SegmentId::generate_random());
  return register_({id, 0, std::nullopt});
}

std::vector<SegmentMeta> SegmentMetaInventory::live_metas() const {
  std::vector<SegmentMeta> live;
  // Declared after live, so that an exception releases the lock before the handles; a last handle
  // dropped under it would lock the same mutex again in its deleter.
  auto entries = registry_->entries.lock();
  for (const auto& [_, weak] : *entries) {
    // Null for a record whose last handle is gone but whose deleter still waits for this mutex.
    if (auto inner = weak.lock()) live.push_back(SegmentMeta(std::move(inner), registry_));
  }
  return live;
}

void encode_json(base::json::Writer& writer, const DeleteMeta& meta) {
  writer.begin_object();
  writer.member("num_deleted_docs", meta.num_deleted_docs);
  writer.member("opstamp", meta.opstamp);
  writer.end_object();
}

void encode_json(base::json::Writer& writer, const InnerSegmentMeta& meta) {
  writer.begin_object();
  writer.member("segment_id", meta.segment_id);
  writer.member("max_doc", meta.max_doc);
  writer.member("deletes", meta.deletes);
  writer.end_object();
}

void encode_json(base::json::Writer& writer, const SegmentMeta& meta) {
  encode_json(writer, meta.inner());
}

base::json::Status decode_json(base::json::Reader& reader, DeleteMeta& meta) {
  return reader.read_struct("DeleteMeta",
                            {base::json::field("num_deleted_docs", meta.num_deleted_docs),
                             base::json::field("opstamp", meta.opstamp)});
}

// The member names must match those encode_json writes, or stored records no longer read back. The
// result is a plain record; register_ turns it into a handle.
base::json::Status decode_json(base::json::Reader& reader, InnerSegmentMeta& meta) {
  return reader.read_struct(
      "InnerSegmentMeta",
      {base::json::field("segment_id", meta.segment_id), base::json::field("max_doc", meta.max_doc),
       base::json::field_or_default("deletes", meta.deletes)});
}

}  // namespace wendrix::index
