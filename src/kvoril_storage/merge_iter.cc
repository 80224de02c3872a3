#include "kvoril_storage/merge_iter.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "base/result.h"
#include "kvoril_storage/engine.h"
#include "kvoril_storage/sstable.h"

namespace kvoril_storage::engine {

namespace {

using memtable::compare_keys;

// Bytes ahead of the entry being read that a batch asks the processor to load: a few entries.
constexpr std::size_t kPrefetchAhead = 512;

// Whether two keys are equal. Neighbouring keys of a scan mostly share their length and their
// leading bytes and differ in the last ones, which are compared first.
bool same_key(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.size() >= 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + a.size() - 8, 8);
    std::memcpy(&y, b.data() + b.size() - 8, 8);
    if (x != y) return false;
  }
  return a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0;
}

template <class B>
class MemtableSource
    : public std::conditional_t<std::is_same_v<B, SharedBytes>, ViewSource, MergeSource<B>> {
 public:
  MemtableSource(const memtable::Memtable& mem, std::optional<ByteView> start,
                 std::optional<ByteView> end)
      : range_(mem.shared_range(start, end)), it_(range_.begin()), last_(range_.end()) {}

  std::optional<MergeItem<B>> next() override {
    return step([&](ByteView key, Hlc stamp, const skiplist::StoredVer& ver) {
      const auto value = ver.is_value ? memtable::VerView::of(ver.bytes())
                                      : memtable::VerView::tombstone();
      return std::optional<MergeItem<B>>(
          MergeEntry<B>{Bytes(key.begin(), key.end()), stamp, version_of(value)});
    });
  }

  // The range's share is a snapshot: a source empty when made stays empty.
  bool empty() const { return it_ == last_; }

 protected:
  const memtable::SharedRange& range() const { return range_; }

  // The next key's newest version, viewing the store, made into `make`'s item from its key,
  // stamp and version record, or nothing at the end; a key's older versions follow
  // its newest and are skipped. The parts go to `make` as they are read: handing out a whole
  // entry first costs stalled reloads of its just-written parts on every key.
  template <class Make>
  auto step(Make make) {
    using Item = decltype(make(ByteView{}, Hlc{}, std::declval<const skiplist::StoredVer&>()));
    while (it_ != last_) {
      const ByteView key = it_.key();
      if (has_prev_ && same_key(key, prev_key_)) {
        ++it_;
        continue;
      }
      prev_key_ = key;
      has_prev_ = true;
      const Hlc stamp = it_.stamp();
      const skiplist::StoredVer& ver = it_.ver();
      ++it_;
      return make(key, stamp, ver);
    }
    return Item();
  }

 private:
  // Shared values view the memtable's own bytes under the range's share of its store, which no
  // insert changes: a scan copies no value.
  BasicVer<B> version_of(const memtable::VerView& ver) const {
    if (!ver.value) return BasicVer<B>::tombstone();
    if constexpr (std::is_same_v<B, SharedBytes>) {
      return BasicVer<SharedBytes>::of(SharedBytes(range_.owner(), *ver.value));
    } else {
      return BasicVer<B>::of(Bytes(ver.value->begin(), ver.value->end()));
    }
  }

  memtable::SharedRange range_;
  memtable::VersionIter it_, last_;
  ByteView prev_key_;  // views the range's store
  bool has_prev_ = false;
};

// The memtable's bytes live as long as the source's share of its store, so a scan over a lone
// memtable views them: no key copy and no reference count per entry.
class MemtableViewSource final : public MemtableSource<SharedBytes> {
 public:
  using MemtableSource<SharedBytes>::MemtableSource;

  std::optional<Result<SourceView>> next_view() override {
    return step([](ByteView key, Hlc stamp, const skiplist::StoredVer& ver) {
      using Out = std::optional<Result<SourceView>>;
      if (!ver.is_value) return Out(std::in_place, std::in_place, key, stamp, std::nullopt);
      return Out(std::in_place, std::in_place, key, stamp, ver.bytes());
    });
  }

  // Every view is into the range's share of the store, so a batch may be of any length.
  Result<std::size_t> next_views(std::span<SourceView> out) override {
    std::size_t n = 0;
    while (n < out.size()) {
      const bool more = step([&](ByteView key, Hlc stamp, const skiplist::StoredVer& ver) {
        SourceView& v = out[n++];
        v.key = key;
        v.stamp = stamp;
        if (ver.is_value) {
          v.value = ver.bytes();
        } else {
          v.value.reset();
        }
        return true;
      });
      if (!more) break;
    }
    return n;
  }

  SharedBytes share_value(ByteView value) const override { return SharedBytes(range().owner(), value); }
};

class TableSharedSource final : public ViewSource {
 public:
  TableSharedSource(const TablePtr& table, std::optional<ByteView> start,
                    std::optional<ByteView> end)
      : table_(table), iter_(table->shared_iter_from(start)) {
    if (start) start_.assign(start->begin(), start->end());
    if (end) end_ = Bytes(end->begin(), end->end());
  }

  // Entries below the start are stepped over as views; only yielded ones take a block reference.
  std::optional<MergeItem<SharedBytes>> next() override {
    if (pending_) return MergeItem<SharedBytes>(std::unexpected(take_pending()));
    auto more = step();
    if (!more) return MergeItem<SharedBytes>(std::unexpected(std::move(more.error())));
    if (!*more) return std::nullopt;
    sstable::SsTableIter& it = iter_.inner();
    ByteView key = it.key();
    std::optional<SharedBytes> value = it.shared_value();
    auto ver =
        value ? BasicVer<SharedBytes>::of(std::move(*value)) : BasicVer<SharedBytes>::tombstone();
    return MergeItem<SharedBytes>(
        MergeEntry<SharedBytes>{Bytes(key.begin(), key.end()), it.stamp(), std::move(ver)});
  }

  // Within a block that lies below the end and past the start, the next entry is in range.
  bool has_entry_ahead() const override {
    const sstable::SsTableIter& it = iter_.inner();
    return past_start_ && !ended_ && it.has_more_in_block() &&
           (!end_ || (end_checked_block_ == it.block_index() && block_below_end_));
  }

  // The entry is built in the returned object itself: building it in a temporary and copying
  // that costs the scan stalled reloads of the just-written stamp on every entry.
  std::optional<Result<SourceView>> next_view() override {
    if (pending_) return Result<SourceView>(std::unexpected(take_pending()));
    auto more = step();
    if (!more) return Result<SourceView>(std::unexpected(std::move(more.error())));
    if (!*more) return std::nullopt;
    const sstable::SsTableIter& it = iter_.inner();
    return std::optional<Result<SourceView>>(std::in_place, std::in_place, it.key(), it.stamp(),
                                             it.value());
  }

  // A batch holds the rest of the block it starts in (the first entry may load it): stepping
  // within a block keeps the block, so every view of the batch stays valid. The block is held
  // for the batch, since a damaged entry after the first ones lets the iterator drop it.
  Result<std::size_t> next_views(std::span<SourceView> out) override {
    if (pending_) return std::unexpected(take_pending());
    pinned_.reset();
    if (out.empty()) return 0;
    sstable::SsTableIter& it = iter_.inner();
    auto first = step();
    if (!first) return std::unexpected(std::move(first.error()));
    if (!*first) return 0;
    std::size_t n = 0;
    take(it, out[n++]);
    if (n == out.size() || !has_entry_ahead()) return n;
    pinned_ = it.block();
    // The rest of a block past the start and below the end is in range: the iterator is stepped
    // without the range checks while the block has more.
    while (n < out.size() && it.has_more_in_block()) {
      auto more = it.advance();
      if (!more) {
        pending_ = std::move(more.error());
        break;
      }
      if (!*more) {
        ended_ = true;
        break;
      }
      take(it, out[n++]);
    }
    return n;
  }

  SharedBytes share_value(ByteView) const override {
    std::optional<SharedBytes> value = iter_.inner().shared_value();
    return value ? std::move(*value) : SharedBytes();
  }

 private:
  // The entry the iterator is at, as views.
  static void take(const sstable::SsTableIter& it, SourceView& v) {
    // The block is cold in the processor's caches: the entries a few ahead are asked for now,
    // so their loads overlap the work on this one. Addresses past the block are only hints.
    const auto at = reinterpret_cast<std::uintptr_t>(it.key().data()) + kPrefetchAhead;
    __builtin_prefetch(reinterpret_cast<const void*>(at));
    __builtin_prefetch(reinterpret_cast<const void*>(at + 64));
    v.key = it.key();
    v.stamp = it.stamp();
    v.value = it.value();
  }

  StorageError take_pending() {
    StorageError error = std::move(*pending_);
    pending_.reset();
    return error;
  }

  // Moves to the next entry in range: true when there is one.
  Result<bool> step() {
    sstable::SsTableIter& it = iter_.inner();
    while (!ended_) {
      auto more = it.advance();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      ByteView key = it.key();
      // Keys ascend: once one reaches the start, the rest do.
      if (!past_start_) {
        if (compare_keys(key, start_) < 0) continue;
        past_start_ = true;
      }
      if (end_ && !below_end(it.block_index()) && compare_keys(key, *end_) >= 0) break;
      return true;
    }
    ended_ = true;
    return false;
  }

  // Whether every key of the block lies below the end: the next block starts before it.
  // Decided once per block, so the keys inside are not compared with the end one by one.
  bool below_end(std::size_t block) {
    if (block != end_checked_block_) {
      end_checked_block_ = block;
      const auto& blocks = table_->blocks();
      block_below_end_ =
          block + 1 < blocks.size() && compare_keys(blocks[block + 1].first_key, *end_) < 0;
    }
    return block_below_end_;
  }

  TablePtr table_;
  sstable::SsTableSharedIter iter_;
  Bytes start_;  // empty: no lower bound, every key is >= it
  std::optional<Bytes> end_;
  bool past_start_ = false;
  bool ended_ = false;
  std::size_t end_checked_block_ = static_cast<std::size_t>(-1);
  bool block_below_end_ = false;
  sstable::Block pinned_;                 // the last batch's block
  std::optional<StorageError> pending_;  // met after the last batch's first entries
};

class TableAfterSource final : public MergeSource<Bytes> {
 public:
  TableAfterSource(const TablePtr& table, std::optional<ByteView> after)
      : iter_(after ? table->seek(*after) : table->iter()) {
    if (after) after_ = Bytes(after->begin(), after->end());
  }

  std::optional<MergeItem<Bytes>> next() override {
    while (auto item = iter_.next()) {
      if (!*item) return MergeItem<Bytes>(std::unexpected(std::move(item->error())));
      sstable::SstEntry& e = **item;
      if (after_ && compare_keys(e.key, *after_) <= 0) continue;
      auto ver = e.value ? Ver::of(std::move(*e.value)) : Ver::tombstone();
      return MergeItem<Bytes>(MergeEntry<Bytes>{std::move(e.key), e.stamp, std::move(ver)});
    }
    return std::nullopt;
  }

 private:
  sstable::SsTableIter iter_;
  std::optional<Bytes> after_;
};

MergeItem<NoBytes> stamp_item(sstable::StampEntry&& e) {
  auto ver = e.live ? BasicVer<NoBytes>::of(NoBytes{}) : BasicVer<NoBytes>::tombstone();
  return MergeEntry<NoBytes>{std::move(e.key), e.stamp, ver};
}

class TableStampsSource final : public MergeSource<NoBytes> {
 public:
  TableStampsSource(const TablePtr& table, std::optional<ByteView> after)
      : iter_(table, start_block(*table, after)) {
    if (after) after_ = Bytes(after->begin(), after->end());
  }

  std::optional<MergeItem<NoBytes>> next() override {
    while (auto item = iter_.next()) {
      if (!*item) return MergeItem<NoBytes>(std::unexpected(std::move(item->error())));
      if (after_ && compare_keys((*item)->key, *after_) <= 0) continue;
      return stamp_item(std::move(**item));
    }
    return std::nullopt;
  }

 private:
  // The last block that can hold keys just above `after`.
  static std::size_t start_block(const sstable::SsTable& t, std::optional<ByteView> after) {
    if (!after) return 0;
    std::size_t p = t.blocks_at_or_below(*after);
    return p == 0 ? 0 : p - 1;
  }

  sstable::StampsIter iter_;
  std::optional<Bytes> after_;
};

class TableStampsDescSource final : public MergeSource<NoBytes> {
 public:
  TableStampsDescSource(const TablePtr& table, std::optional<ByteView> before)
      : iter_(table, before ? std::optional(table->blocks_below(*before)) : std::nullopt,
              before ? std::optional(Bytes(before->begin(), before->end())) : std::nullopt) {}

  std::optional<MergeItem<NoBytes>> next() override {
    auto item = iter_.next();
    if (!item) return std::nullopt;
    if (!*item) return MergeItem<NoBytes>(std::unexpected(std::move(item->error())));
    return stamp_item(std::move(**item));
  }

 private:
  sstable::StampsRevIter iter_;
};

template <class B, class Base = MergeSource<B>>
class LevelSource : public Base {
 public:
  LevelSource(std::vector<TablePtr> tables, std::size_t first, std::optional<Bytes> end,
              bool descending, TableSourceMaker<B> make)
      : tables_(std::move(tables)),
        next_(first),
        end_(std::move(end)),
        descending_(descending),
        make_(std::move(make)) {}

  std::optional<MergeItem<B>> next() override {
    while (MergeSource<B>* s = current()) {
      if (auto item = s->next()) return item;
      current_.reset();
    }
    return std::nullopt;
  }

 protected:
  // The source of the table being read, opening the next one when needed; null at the end.
  MergeSource<B>* current() {
    if (current_) return current_.get();
    if (descending_ ? next_ == 0 : next_ >= tables_.size()) return nullptr;
    const TablePtr& t = tables_[descending_ ? next_ - 1 : next_];
    if (!descending_ && end_) {
      auto first = t->smallest_key();
      // Tables are in key order: none from here on holds a key below the end.
      if (first && compare_keys(*first, *end_) >= 0) {
        next_ = tables_.size();
        return nullptr;
      }
    }
    current_ = make_(t);
    descending_ ? --next_ : ++next_;
    return current_.get();
  }

  MergeSourcePtr<B> current_;

 private:
  std::vector<TablePtr> tables_;
  std::size_t next_;  // descending: one past the next table
  std::optional<Bytes> end_;
  bool descending_;
  TableSourceMaker<B> make_;
};

class SharedLevelSource final : public LevelSource<SharedBytes, ViewSource> {
 public:
  using LevelSource::LevelSource;

  std::optional<Result<SourceView>> next_view() override {
    // Mostly the table being read has more: its entry is then returned as it was built, not
    // copied out of a local (a copy that reloads the stamp just written).
    // A table's own source is called by its type, so the step is not two calls through tables
    // of functions for every entry.
    if (current_.get() == viewed_) {
      if (table_ != nullptr) {
        if (table_->has_entry_ahead()) return table_->next_view();
      } else if (view_ != nullptr && view_->has_entry_ahead()) {
        return view_->next_view();
      }
    }
    while (MergeSource<SharedBytes>* s = current()) {
      look_at(s);
      if (view_ == nullptr) return ViewSource::next_view();
      if (auto item = view_->next_view()) return item;
      drop_current();
    }
    return std::nullopt;
  }

  // A batch comes from one table: the next table's source is made only on the call after the
  // last one ended, so the views handed out before stay valid until then.
  Result<std::size_t> next_views(std::span<SourceView> out) override {
    while (MergeSource<SharedBytes>* s = current()) {
      look_at(s);
      if (view_ == nullptr) return ViewSource::next_views(out);
      auto n = view_->next_views(out);
      if (!n || *n > 0) return n;
      drop_current();
    }
    return 0;
  }

  SharedBytes share_value(ByteView value) const override {
    return view_ != nullptr ? view_->share_value(value) : ViewSource::share_value(value);
  }

 private:
  void look_at(MergeSource<SharedBytes>* s) {
    if (s == viewed_) return;
    viewed_ = s;
    view_ = dynamic_cast<ViewSource*>(s);
    table_ = dynamic_cast<TableSharedSource*>(s);
  }
  // The next source may take the freed address; it is looked at afresh.
  void drop_current() {
    current_.reset();
    viewed_ = nullptr;
    view_ = nullptr;
    table_ = nullptr;
  }

  const MergeSource<SharedBytes>* viewed_ = nullptr;
  ViewSource* view_ = nullptr;
  TableSharedSource* table_ = nullptr;  // view_ when it is a table's source
};

template <class B>
MergeSourcePtr<B> make_level_source(std::vector<TablePtr> tables, std::size_t first,
                                    std::optional<Bytes> end, bool descending,
                                    TableSourceMaker<B> make) {
  if constexpr (std::is_same_v<B, SharedBytes>) {
    return std::make_unique<SharedLevelSource>(std::move(tables), first, std::move(end), descending,
                                               std::move(make));
  } else {
    return std::make_unique<LevelSource<B>>(std::move(tables), first, std::move(end), descending,
                                            std::move(make));
  }
}

// Whether a table holds no key of [start, end). A last key that cannot be read keeps the table
// in, so its reader meets the damage.
bool table_outside(const sstable::SsTable& t, std::optional<ByteView> start,
                   std::optional<ByteView> end) {
  auto first = t.smallest_key();
  if (!first) return true;
  if (end && compare_keys(*first, *end) >= 0) return true;
  if (start) {
    auto last = t.largest_key();
    if (last && *last && compare_keys(**last, *start) < 0) return true;
  }
  return false;
}

// The tables of every run that may hold a key of [start, end), in key order, when no two of them
// share a key: then reading them one after another is their merge. Nothing when two overlap or
// a last key cannot be read.
std::optional<std::vector<TablePtr>> disjoint_tables(
    const std::vector<sstable::SsTableRef>& l0,
    const std::vector<std::vector<sstable::SsTableRef>>& levels, std::optional<ByteView> start,
    std::optional<ByteView> end) {
  struct Span {
    TablePtr table;
    ByteView first, last;
  };
  std::vector<Span> spans;
  auto consider = [&](const sstable::SsTableRef& t) {
    auto first = t->smallest_key();
    if (!first) return true;
    if (end && compare_keys(*first, *end) >= 0) return true;
    auto last = t->largest_key();
    if (!last || !*last) return false;
    if (start && compare_keys(**last, *start) < 0) return true;
    spans.push_back(Span{t, *first, **last});
    return true;
  };
  for (const auto& t : l0) {
    if (!consider(t)) return std::nullopt;
  }
  for (const auto& level : levels) {
    std::size_t i = 0;
    if (start) {
      // The last table whose first key is <= start may hold it; the ones before end below it.
      auto at = std::upper_bound(level.begin(), level.end(), *start,
                                 [](ByteView k, const sstable::SsTableRef& t) {
                                   auto first = t->smallest_key();
                                   return first && compare_keys(k, *first) < 0;
                                 });
      const auto n = static_cast<std::size_t>(at - level.begin());
      i = n == 0 ? 0 : n - 1;
    }
    for (; i < level.size(); ++i) {
      auto first = level[i]->smallest_key();
      if (end && first && compare_keys(*first, *end) >= 0) break;
      if (!consider(level[i])) return std::nullopt;
    }
  }
  if (spans.empty()) return std::nullopt;
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return compare_keys(a.first, b.first) < 0; });
  std::vector<TablePtr> out;
  out.reserve(spans.size());
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (i > 0 && compare_keys(spans[i - 1].last, spans[i].first) >= 0) return std::nullopt;
    out.push_back(std::move(spans[i].table));
  }
  return out;
}

// Tables whose first key is <= key.
std::size_t tables_at_or_below(const std::vector<TablePtr>& tables, ByteView key) {
  auto it = std::upper_bound(tables.begin(), tables.end(), key, [](ByteView k, const TablePtr& t) {
    auto first = t->smallest_key();
    return first && compare_keys(k, *first) < 0;
  });
  return static_cast<std::size_t>(it - tables.begin());
}

// Tables whose first key is < key.
std::size_t tables_below(const std::vector<TablePtr>& tables, ByteView key) {
  auto it = std::lower_bound(tables.begin(), tables.end(), key, [](const TablePtr& t, ByteView k) {
    auto first = t->smallest_key();
    return !first || compare_keys(*first, k) < 0;
  });
  return static_cast<std::size_t>(it - tables.begin());
}

}  // namespace

std::optional<Result<SourceView>> ViewSource::next_view() {
  auto item = next();
  if (!item) return std::nullopt;
  if (!*item) return Result<SourceView>(std::unexpected(std::move(item->error())));
  held_ = std::move(**item);
  std::optional<ByteView> value;
  if (held_->ver.value) value = held_->ver.value->as_bytes();
  return Result<SourceView>(SourceView{held_->key, held_->stamp, value});
}

Result<std::size_t> ViewSource::next_views(std::span<SourceView> out) {
  if (out.empty()) return 0;
  auto item = next_view();
  if (!item) return 0;
  if (!*item) return std::unexpected(std::move(item->error()));
  out[0] = **item;
  return 1;
}

SharedBytes ViewSource::share_value(ByteView value) const {
  if (held_ && held_->ver.value) return *held_->ver.value;
  return SharedBytes(Bytes(value.begin(), value.end()));
}

namespace {

// Whether version (sa, va) of a key wins over version (sb, vb) of the same key: the rule of
// newer_version, over views.
bool newer_view(const SourceView& a, const SourceView& b) {
  if (a.stamp != b.stamp) return a.stamp > b.stamp;
  if (!a.value) return false;
  if (!b.value) return true;
  return compare_keys(*a.value, *b.value) > 0;
}

}  // namespace

ViewMerge::ViewMerge(std::vector<MergeSourcePtr<SharedBytes>> sources)
    : sources_(std::move(sources)),
      heads_(sources_.size()),
      done_(sources_.size(), false) {
  views_.reserve(sources_.size());
  for (const auto& s : sources_) {
    auto* view = dynamic_cast<ViewSource*>(s.get());
    if (view == nullptr) base::stop_thread("view merge over a source without views");
    views_.push_back(view);
  }
  heap_.reserve(sources_.size());
  refill_.reserve(sources_.size());
}

bool ViewMerge::before(std::size_t a, std::size_t b) const {
  const SourceView& x = heads_[a];
  const SourceView& y = heads_[b];
  int c = compare_keys(x.key, y.key);
  if (c != 0) return c < 0;
  if (newer_view(x, y)) return true;
  if (newer_view(y, x)) return false;
  return a < b;
}

void ViewMerge::push(std::size_t i) {
  heap_push(heap_, i, [this](std::size_t a, std::size_t b) { return before(a, b); });
}

std::size_t ViewMerge::pop() {
  return heap_pop(heap_, [this](std::size_t a, std::size_t b) { return before(a, b); });
}

std::optional<Result<SourceView>> ViewMerge::next() {
  if (!started_) {
    started_ = true;
    for (std::size_t i = 0; i < sources_.size(); ++i) refill_.push_back(i);
  }
  // Only the last winner's source to step, and its next key comes before every other head: it
  // wins as it stands, with no heap step (a stretch of keys that only one source holds).
  if (refill_.size() == 1 && !done_[refill_.front()]) {
    std::size_t i = refill_.front();
    auto item = views_[i]->next_view();
    if (!item) {
      done_[i] = true;
      refill_.clear();
    } else if (!item->has_value()) {
      // The source is asked again on the next call: an ended table iterator then says so.
      return item;
    } else if (heap_.empty() || compare_keys((*item)->key, heads_[heap_.front()].key) < 0) {
      winner_ = i;
      return item;
    } else {
      heads_[i] = **item;
      refill_.clear();
      push(i);
    }
  }
  std::size_t pulled = 0;
  for (; pulled < refill_.size(); ++pulled) {
    std::size_t i = refill_[pulled];
    if (done_[i]) continue;
    auto item = views_[i]->next_view();
    if (!item) {
      done_[i] = true;
      continue;
    }
    if (!item->has_value()) {
      refill_.erase(refill_.begin(), refill_.begin() + static_cast<std::ptrdiff_t>(pulled));
      return item;
    }
    heads_[i] = **item;
    push(i);
  }
  refill_.clear();
  if (heap_.empty()) return std::nullopt;
  std::size_t best = pop();
  winner_ = best;
  refill_.push_back(best);
  // Older or equal versions of the same key are dropped.
  const ByteView key = heads_[best].key;
  while (!heap_.empty() && compare_keys(heads_[heap_.front()].key, key) == 0) {
    refill_.push_back(pop());
  }
  if (refill_.size() > 2) std::sort(refill_.begin(), refill_.end());
  else if (refill_.size() == 2 && refill_[1] < refill_[0]) std::swap(refill_[0], refill_[1]);
  return Result<SourceView>(heads_[best]);
}

template <class B>
MergeSourcePtr<B> level_source(std::vector<TablePtr> tables, std::optional<ByteView> start,
                               std::optional<ByteView> end, TableSourceMaker<B> make) {
  std::size_t first = 0;
  if (start) {
    std::size_t n = tables_at_or_below(tables, *start);
    first = n == 0 ? 0 : n - 1;
  }
  std::optional<Bytes> end_key;
  if (end) end_key.emplace(end->begin(), end->end());
  return make_level_source<B>(std::move(tables), first, std::move(end_key), false, std::move(make));
}

template <class B>
MergeSourcePtr<B> level_source_desc(std::vector<TablePtr> tables, std::optional<ByteView> before,
                                    TableSourceMaker<B> make) {
  std::size_t past = before ? tables_below(tables, *before) : tables.size();
  return make_level_source<B>(std::move(tables), past, std::nullopt, true, std::move(make));
}

template MergeSourcePtr<Bytes> level_source(std::vector<TablePtr>, std::optional<ByteView>,
                                            std::optional<ByteView>, TableSourceMaker<Bytes>);
template MergeSourcePtr<SharedBytes> level_source(std::vector<TablePtr>, std::optional<ByteView>,
                                                  std::optional<ByteView>,
                                                  TableSourceMaker<SharedBytes>);
template MergeSourcePtr<NoBytes> level_source(std::vector<TablePtr>, std::optional<ByteView>,
                                              std::optional<ByteView>, TableSourceMaker<NoBytes>);
template MergeSourcePtr<NoBytes> level_source_desc(std::vector<TablePtr>, std::optional<ByteView>,
                                                   TableSourceMaker<NoBytes>);

MergeSourcePtr<Bytes> memtable_source(const memtable::Memtable& mem, std::optional<ByteView> start,
                                      std::optional<ByteView> end) {
  return std::make_unique<MemtableSource<Bytes>>(mem, start, end);
}

MergeSourcePtr<SharedBytes> memtable_shared_source(const memtable::Memtable& mem,
                                                   std::optional<ByteView> start,
                                                   std::optional<ByteView> end) {
  return std::make_unique<MemtableViewSource>(mem, start, end);
}

MergeSourcePtr<SharedBytes> table_shared_source(TablePtr table, std::optional<ByteView> start,
                                                std::optional<ByteView> end) {
  return std::make_unique<TableSharedSource>(table, start, end);
}

MergeSourcePtr<Bytes> table_source_after(TablePtr table, std::optional<ByteView> after) {
  return std::make_unique<TableAfterSource>(table, after);
}

MergeSourcePtr<NoBytes> table_stamps_source(TablePtr table, std::optional<ByteView> after) {
  return std::make_unique<TableStampsSource>(table, after);
}

MergeSourcePtr<NoBytes> table_stamps_desc_source(TablePtr table, std::optional<ByteView> before) {
  return std::make_unique<TableStampsDescSource>(table, before);
}

// The copy keeps this engine's directory and options for the messages that name them; its read
// cache is empty and off, since the engine's own follows the newest state.
std::unique_ptr<Engine> Engine::snapshot() const {
  std::unique_ptr<Engine> s(new Engine(dir_, opts_));
  s->is_snapshot_ = true;
  s->mem_ = mem_.moment();
  s->ttl_ms_ = ttl_ms_;
  s->frozen_ = frozen_;
  s->l0_ = l0_;
  s->levels_ = levels_;
  s->tree_ = tree_;
  s->tables_newest_ = tables_newest_;
  s->tables_newest_known_ = tables_newest_known_;
  s->read_cache_ = std::make_unique<cache::ReadCache>(0, 0);
  s->block_cache_ = block_cache_;
  s->key_tags_.note_bits(key_tags_.bits());
  s->next_wal_seq_ = next_wal_seq_;
  s->next_table_seq_ = next_table_seq_;
  s->last_freeze_ms_ = last_freeze_ms_;
  s->flushes_ = flushes_;
  s->compactions_ = compactions_;
  s->applied_watermark_ = applied_watermark_;
  return s;
}

// Every source holds a share of what it reads (memtable stores, tables), so a merge is a snapshot
// of the engine at the moment it is made, and may outlive the caller's access to the engine.
KWayMerge Engine::merged_iter() const {
  std::vector<MergeSourcePtr<Bytes>> sources;
  sources.push_back(memtable_source(mem_, std::nullopt, std::nullopt));
  for (auto it = frozen_.rbegin(); it != frozen_.rend(); ++it) {
    sources.push_back(memtable_source(*it->memtable, std::nullopt, std::nullopt));
  }
  for_each_run(std::nullopt, std::nullopt, sources,
               [](const TablePtr& t) { return table_source_after(t, std::nullopt); });
  return KWayMerge(std::move(sources), false);
}

// Memtables are walked in place over shares of their stores rather than copied at build time: a
// seek followed by a few steps then costs a few steps, not a copy of everything above the seek key.
ScanRangeIter Engine::scan_range_iter(std::optional<ByteView> start,
                                      std::optional<ByteView> end) const {
  std::vector<MergeSourcePtr<SharedBytes>> sources;
  if (start && end && memtable::compare_keys(*start, *end) >= 0) {
    return ScanRangeIter(ViewMerge(std::move(sources)), ttl_ms_, clock_.wall());
  }
  // Sources that cannot yield a key of the range are left out, so a range over tables that share
  // no key is read from them in turn, without the merge.
  auto add_memtable = [&](const memtable::Memtable& mem) {
    auto source = std::make_unique<MemtableViewSource>(mem, start, end);
    if (!source->empty()) sources.push_back(std::move(source));
  };
  add_memtable(mem_);
  for (auto it = frozen_.rbegin(); it != frozen_.rend(); ++it) add_memtable(*it->memtable);
  std::optional<Bytes> lo, hi;
  if (start) lo.emplace(start->begin(), start->end());
  if (end) hi.emplace(end->begin(), end->end());
  auto make = [lo, hi](const TablePtr& t) {
    return table_shared_source(t, lo ? std::optional<ByteView>(*lo) : std::nullopt,
                               hi ? std::optional<ByteView>(*hi) : std::nullopt);
  };
  if (sources.empty()) {
    if (auto chain = disjoint_tables(l0_, tree_, start, end)) {
      sources.push_back(level_source<SharedBytes>(std::move(*chain), start, end,
                                                  TableSourceMaker<SharedBytes>(make)));
      auto* view = dynamic_cast<ViewSource*>(sources.front().get());
      MergeSourcePtr<SharedBytes> single = std::move(sources.front());
      return ScanRangeIter(std::move(single), view, ttl_ms_, clock_.wall());
    }
  }
  for (const auto& t : l0_) {
    if (!table_outside(*t, start, end)) sources.push_back(make(t));
  }
  for (const auto& level : tree_) {
    if (level.size() == 1 && !table_outside(*level.front(), start, end)) {
      sources.push_back(make(level.front()));
    }
    if (level.size() < 2) continue;
    sources.push_back(level_source<SharedBytes>(std::vector<TablePtr>(level.begin(), level.end()),
                                                start, end, TableSourceMaker<SharedBytes>(make)));
  }
  if (sources.size() == 1) {
    if (auto* view = dynamic_cast<ViewSource*>(sources.front().get())) {
      MergeSourcePtr<SharedBytes> single = std::move(sources.front());
      sources.clear();
      return ScanRangeIter(std::move(single), view, ttl_ms_, clock_.wall());
    }
  }
  return ScanRangeIter(ViewMerge(std::move(sources)), ttl_ms_, clock_.wall());
}

std::optional<Result<LiveItem>> ScanRangeIter::next() {
  if (!single_) {
    // Merged as views: only the entry handed out is copied, its value shared with its source.
    while (auto item = merge_.next()) {
      if (!*item) return Result<LiveItem>(std::unexpected(std::move(item->error())));
      const SourceView& e = **item;
      if (!e.value || (ttl_ms_ && is_past_ttl(*ttl_ms_, wall_(), e.stamp.physical))) continue;
      return Result<LiveItem>(std::in_place, Bytes(e.key.begin(), e.key.end()), e.stamp,
                              merge_.winner_source().share_value(*e.value));
    }
    return std::nullopt;
  }
  while (auto item = single_->next()) {
    if (!*item) return Result<LiveItem>(std::unexpected(std::move(item->error())));
    MergeEntry<SharedBytes>& e = **item;
    if (e.ver.is_tombstone() || (ttl_ms_ && is_past_ttl(*ttl_ms_, wall_(), e.stamp.physical))) {
      continue;
    }
    return Result<LiveItem>(LiveItem{std::move(e.key), e.stamp, std::move(*e.ver.value)});
  }
  return std::nullopt;
}

std::optional<Result<LiveView>> ScanRangeIter::next_view() {
  if (!single_) {
    while (auto item = merge_.next()) {
      if (!*item) return Result<LiveView>(std::unexpected(std::move(item->error())));
      const SourceView& e = **item;
      if (!e.value || (ttl_ms_ && is_past_ttl(*ttl_ms_, wall_(), e.stamp.physical))) continue;
      return Result<LiveView>(LiveView{e.key, e.stamp, *e.value});
    }
    return std::nullopt;
  }
  if (view_ == nullptr) {
    auto item = next();
    if (!item) return std::nullopt;
    if (!*item) return Result<LiveView>(std::unexpected(std::move(item->error())));
    held_ = std::move(**item);
    return Result<LiveView>(LiveView{held_->key, held_->stamp, held_->value.as_bytes()});
  }
  while (auto item = view_->next_view()) {
    if (!*item) return Result<LiveView>(std::unexpected(std::move(item->error())));
    const SourceView& e = **item;
    if (!e.value || (ttl_ms_ && is_past_ttl(*ttl_ms_, wall_(), e.stamp.physical))) continue;
    return Result<LiveView>(LiveView{e.key, e.stamp, *e.value});
  }
  return std::nullopt;
}

Result<std::span<const LiveView>> ScanRangeIter::next_views() {
  live_.clear();
  if (view_ == nullptr) {
    // A merge's view, or a held item, lasts only to the next step: one key a batch.
    auto item = next_view();
    if (!item) return std::span<const LiveView>();
    if (!*item) return std::unexpected(std::move(item->error()));
    live_.push_back(**item);
    return std::span<const LiveView>(live_);
  }
  // Batches start small and grow, so a scan that stops early (a limit, a kill) reads little
  // past where it stops.
  if (batch_.size() < kBatch) batch_.resize(batch_.empty() ? 4 : 2 * batch_.size());
  // A batch of tombstones and expired keys only is passed over: its views are needed no more.
  while (live_.empty()) {
    const std::size_t n = KV_TRY(view_->next_views(batch_));
    if (n == 0) break;
    for (std::size_t i = 0; i < n; ++i) {
      const SourceView& e = batch_[i];
      if (!e.value || (ttl_ms_ && is_past_ttl(*ttl_ms_, wall_(), e.stamp.physical))) continue;
      live_.push_back(LiveView{e.key, e.stamp, *e.value});
    }
  }
  return std::span<const LiveView>(live_);
}

}  // namespace kvoril_storage::engine
