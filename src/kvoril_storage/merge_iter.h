#pragma once
// The merge sources of an engine's memtables and tables, for the engine's reads and scans.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kvoril_storage/kway_merge.h"
#include "kvoril_storage/memtable.h"

namespace kvoril_storage::sstable {
class SsTable;
}  // namespace kvoril_storage::sstable

namespace kvoril_storage::engine {

using TablePtr = std::shared_ptr<const sstable::SsTable>;

// One entry of a source as views, valid until the source's next step.
struct SourceView {
  ByteView key;
  Hlc stamp;
  std::optional<ByteView> value;  // none: a tombstone
};

// A source that can also hand its entries as views into what it reads, so a scan over one source
// takes no key copy and no block reference per entry. The default keeps the last item it pulled
// and views that; sources over blocks override it.
class ViewSource : public MergeSource<SharedBytes> {
 public:
  virtual std::optional<Result<SourceView>> next_view();
  // Up to out.size() of the next entries, as next_view would yield them one by one, all valid
  // together until the source's next step; 0 at the end. A source whose entries live in blocks
  // fills a batch only from the block it is in, the default only one entry. An error after some
  // entries ends the batch and is returned by the next call.
  virtual Result<std::size_t> next_views(std::span<SourceView> out);
  // True only when next_view is sure to yield an entry or an error, not the end; false when it
  // cannot tell cheaply.
  virtual bool has_entry_ahead() const { return false; }
  // A share of `value`, the value of the entry next_view yielded last, for a caller that keeps it
  // past the source's next step.
  virtual SharedBytes share_value(ByteView value) const;

 private:
  std::optional<MergeEntry<SharedBytes>> held_;
};

// The merge of view sources into one stream in which every key occurs once, with its newest
// version, by the rule of BasicKWayMerge. Heads are views into the sources, so a step copies no
// key and takes no value reference; a source is stepped only on the call after its head was
// taken or dropped, so the view returned stays valid until the next call.
class ViewMerge {
 public:
  // Sources in priority order, as BasicKWayMerge takes them; each must be a ViewSource.
  explicit ViewMerge(std::vector<MergeSourcePtr<SharedBytes>> sources);
  ViewMerge(ViewMerge&&) = default;
  ViewMerge& operator=(ViewMerge&&) = default;

  // The next key's newest version (a tombstone included), the first source error, or nothing
  // once every source is done.
  std::optional<Result<SourceView>> next();
  // The source the last entry came from, for a share of its value.
  const ViewSource& winner_source() const { return *views_[winner_]; }

 private:
  bool before(std::size_t a, std::size_t b) const;
  void push(std::size_t i);
  std::size_t pop();

  std::vector<MergeSourcePtr<SharedBytes>> sources_;
  std::vector<ViewSource*> views_;
  std::vector<SourceView> heads_;
  // An exhausted source is not asked again: table iterators end for good after an error.
  std::vector<bool> done_;
  std::vector<std::size_t> heap_;    // sources with a head
  std::vector<std::size_t> refill_;  // sources to step before the next choice, ascending
  std::size_t winner_ = 0;
  bool started_ = false;
};

// A memtable's newest version of every key in [start, end), walked in place over a share of its
// store (Memtable::shared_range): the source reads the memtable as it was when the source was made,
// whatever the engine does afterwards, without copying it. Making one needs read access.
MergeSourcePtr<Bytes> memtable_source(const memtable::Memtable& mem, std::optional<ByteView> start,
                                      std::optional<ByteView> end);
MergeSourcePtr<SharedBytes> memtable_shared_source(const memtable::Memtable& mem,
                                                   std::optional<ByteView> start,
                                                   std::optional<ByteView> end);

// A table's entries with start <= key < end, values as slices of its cached blocks, read lazily.
MergeSourcePtr<SharedBytes> table_shared_source(TablePtr table, std::optional<ByteView> start,
                                                std::optional<ByteView> end);
// A table's entries with key > after (every entry without `after`), values copied, read lazily.
MergeSourcePtr<Bytes> table_source_after(TablePtr table, std::optional<ByteView> after);
// Stamps of a table's entries with key > after, ascending, from its sidecar when it has one.
MergeSourcePtr<NoBytes> table_stamps_source(TablePtr table, std::optional<ByteView> after);
// Stamps of a table's entries with key < before, descending.
MergeSourcePtr<NoBytes> table_stamps_desc_source(TablePtr table, std::optional<ByteView> before);

// One source over the tables of one level (key order, no two overlapping), made one table at a
// time: a level of many tables costs the merge one head, and a scan reads only the tables it
// reaches. Ascending from the table that may hold `start` and stopping before the first table
// that begins at or after `end`; descending from the last table that begins below `before`.
template <class B>
using TableSourceMaker = std::function<MergeSourcePtr<B>(const TablePtr&)>;
template <class B>
MergeSourcePtr<B> level_source(std::vector<TablePtr> tables, std::optional<ByteView> start,
                               std::optional<ByteView> end, TableSourceMaker<B> make);
template <class B>
MergeSourcePtr<B> level_source_desc(std::vector<TablePtr> tables, std::optional<ByteView> before,
                                    TableSourceMaker<B> make);

template <class B>
BasicVer<B> convert_ver(const Ver& v);
template <>
inline BasicVer<Bytes> convert_ver<Bytes>(const Ver& v) {
  return v;
}
template <>
inline BasicVer<SharedBytes> convert_ver<SharedBytes>(const Ver& v) {
  return v.value ? BasicVer<SharedBytes>::of(SharedBytes(*v.value))
                 : BasicVer<SharedBytes>::tombstone();
}
template <>
inline BasicVer<NoBytes> convert_ver<NoBytes>(const Ver& v) {
  return v.value ? BasicVer<NoBytes>::of(NoBytes{}) : BasicVer<NoBytes>::tombstone();
}

}  // namespace kvoril_storage::engine
