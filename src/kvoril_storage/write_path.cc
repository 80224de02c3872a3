// The write path: every change to an engine's data goes through append_buffered.

#include <algorithm>
#include <limits>

#include "base/result.h"
#include "kvoril_storage/engine.h"
#include "kvoril_storage/sstable.h"

namespace kvoril_storage::engine {
namespace {

bool is_late(Hlc stamp, std::uint64_t now_ms) {
  return now_ms > kLateWriteMs && stamp.physical < now_ms - kLateWriteMs;
}

std::int64_t arrival_key(Hlc stamp) {
  constexpr std::uint64_t kHighest = static_cast<std::uint64_t>(ArrivalLog::kNothing) - 1;
  return static_cast<std::int64_t>(std::min(stamp.physical, kHighest));
}

}  // namespace

void Engine::fold_into_digest(ByteView key, Hlc stamp, bool live) {
  ContentDigest& d = *digest_;
  // The key's newest existing version over every source.
  std::optional<std::pair<Hlc, bool>> existing;
  auto consider = [&](Hlc s, bool l) {
    if (!existing || s > existing->first || (s == existing->first && l && !existing->second)) {
      existing = std::pair{s, l};
    }
  };
  if (auto m = mem_.get_stamp(key)) consider(m->first, m->second);
  for (const auto& f : frozen_) {
    if (auto m = f.memtable->get_stamp(key)) consider(m->first, m->second);
  }
  bool failed = false;
  for_each_table_for_key(key, [&](const SsTableRef& t) {
    if (failed) return;
    auto found = t->get(key);
    if (!found) {
      failed = true;
      return;
    }
    if (*found) consider((*found)->stamp, (*found)->value.has_value());
  });
  if (failed) {
    // A digest that may have missed a version is worse than none: it is rebuilt later.
    digest_.reset();
    return;
  }
  if (existing) {
    auto [es, elive] = *existing;
    if (es > stamp || (es == stamp && (!live || elive))) return;
    content_digest_fold(d.buckets, key, es, elive);
  }
  content_digest_fold(d.buckets, key, stamp, live);
  d.recent.push_at(key, content_digest_entry_hash(key, stamp, live), stamp, now_ms());
}

Result<wal::WalCommit> Engine::append_buffered(ByteView key, Hlc stamp,
                                               std::optional<Bytes> value) {
  delay_write(key.size() + (value ? value->size() : 0));
  KV_TRY(make_room_for_write());
  if (digest_) {
    const ContentDigest& d = *digest_;
    bool folds = d.is_complete() ||
                 (d.cursor && memtable::compare_keys(key, *d.cursor) <= 0);
    if (folds) fold_into_digest(key, stamp, value.has_value());
  }
  std::optional<ByteView> view;
  if (value) view = ByteView(*value);
  key_tags_.note_key(key);
  auto commit = KV_TRY(wal_->append_op(stamp, key, view));
  mem_.insert(key, stamp, view);
  arrivals_.note(arrival_key(stamp));
  if (is_late(stamp, now_ms())) ++late_writes_;
  read_cache_->remove(key);
  after_write();
  return commit;
}

// The clock only knows the stamps it issued, observed or replayed: a replicated write may carry
// a stamp from a clock ahead of ours, and flushed versions are not replayed at open. A local
// write stamped below the key's newest version would be reported as done and never be read, so
// it is stamped above that version instead.
bool Engine::is_above_every_source(Hlc stamp) {
  auto below = [&](std::optional<Hlc> newest) { return !newest || *newest < stamp; };
  if (!below(mem_.newest_stamp())) return false;
  for (const auto& f : frozen_) {
    if (!below(f.memtable->newest_stamp())) return false;
  }
  if (!tables_newest_known_) {
    // Learnt once after open; until then (or when a table cannot be read) the lookups decide.
    std::optional<Hlc> newest;
    bool failed = false;
    for_each_table([&](const SsTableRef& t) {
      if (failed) return;
      auto s = t->max_stamp();
      if (!s) {
        failed = true;
      } else if (*s && (!newest || **s > *newest)) {
        newest = **s;
      }
    });
    if (failed) return false;
    tables_newest_ = newest;
    tables_newest_known_ = true;
  }
  return below(tables_newest_);
}

Result<Hlc> Engine::local_stamp(ByteView key) {
  Hlc stamp = clock_.now();
  // The clock is almost always ahead of everything stored; only after a clock setback, or a
  // replicated write from a faster clock, can a source hold a newer version of this key.
  if (is_above_every_source(stamp)) return stamp;
  std::optional<Hlc> newest;
  auto consider = [&](Hlc s) {
    if (!newest || s > *newest) newest = s;
  };
  if (auto m = mem_.get_stamp(key)) consider(m->first);
  for (const auto& f : frozen_) {
    if (auto m = f.memtable->get_stamp(key)) consider(m->first);
  }
  std::optional<StorageError> error;
  for_each_table_for_key(key, [&](const SsTableRef& t) {
    if (error) return;
    auto found = t->get(key);
    if (!found) {
      error = std::move(found.error());
    } else if (*found) {
      consider((*found)->stamp);
    }
  });
  if (error) return std::unexpected(std::move(*error));
  if (newest && *newest >= stamp) stamp = clock_.observe(*newest);
  return stamp;
}

Result<DeferredPut> Engine::put_deferred(ByteView key, Bytes value) {
  Hlc stamp = KV_TRY(local_stamp(key));
  auto commit = KV_TRY(append_buffered(key, stamp, std::move(value)));
  // A rotation after the append would have flushed the old file already: a commit of another
  // generation is then a no-op for the current handle.
  return DeferredPut{stamp, pending(commit)};
}

namespace {

std::vector<BatchOpView> views_of(const std::vector<BatchOp>& ops) {
  std::vector<BatchOpView> out;
  out.reserve(ops.size());
  for (const BatchOp& op : ops) {
    std::optional<ByteView> value;
    if (op.value) value = ByteView(*op.value);
    out.push_back(BatchOpView{op.key, value});
  }
  return out;
}

std::uint64_t batch_bytes(std::span<const BatchOpView> ops) {
  std::uint64_t n = 0;
  for (const BatchOpView& op : ops) n += op.key.size() + (op.value ? op.value->size() : 0);
  return n;
}

}  // namespace

Result<BatchWrite> Engine::write_batch(std::vector<BatchOp> ops) {
  return write_batch(std::span<const BatchOpView>(views_of(ops)));
}

Result<BatchWrite> Engine::write_batch(std::span<const BatchOpView> ops) {
  delay_write(batch_bytes(ops));
  KV_TRY(make_room_for_write());
  BatchWrite out;
  out.stamps.reserve(ops.size());
  // The clock only moves forward, so a key written twice gets the greater stamp the second time.
  // A run of stamps above every source needs no per-key lookup: each of them is above it too.
  std::optional<Hlc> first;
  if (!ops.empty() && ops.size() <= std::numeric_limits<std::uint32_t>::max()) {
    first = clock_.now_run(static_cast<std::uint32_t>(ops.size()));
  }
  if (first && is_above_every_source(*first)) {
    for (std::uint32_t i = 0; i < ops.size(); ++i) {
      out.stamps.push_back(Hlc{first->physical, first->logical + i});
    }
  } else {
    for (const BatchOpView& op : ops) out.stamps.push_back(KV_TRY(local_stamp(op.key)));
  }
  out.pending = KV_TRY(log_batch(ops, out.stamps));
  return out;
}

Result<PendingCommit> Engine::write_batch_at(std::vector<BatchOp> ops,
                                             const std::vector<Hlc>& stamps) {
  auto views = views_of(ops);
  delay_write(batch_bytes(views));
  KV_TRY(make_room_for_write());
  const std::uint64_t now = now_ms();
  for (const Hlc& stamp : stamps) (void)clock_.observe(stamp);
  auto pending = KV_TRY(log_batch(views, stamps));
  for (const Hlc& stamp : stamps) {
    if (is_late(stamp, now)) ++late_writes_;
  }
  return pending;
}

Result<PendingCommit> Engine::log_batch(std::span<const BatchOpView> ops,
                                        const std::vector<Hlc>& stamps) {
  std::vector<wal::WalOp> logged;
  logged.reserve(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    key_tags_.note_key(ops[i].key);
    logged.push_back(wal::WalOp{stamps[i], ops[i].key, ops[i].value});
  }
  auto commit = KV_TRY(wal_->append_ops(logged));
  logged.clear();
  // Applied only once logged: the digest and the memtable see the ops in order, as if each had
  // been written alone.
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const BatchOpView& op = ops[i];
    Hlc stamp = stamps[i];
    if (digest_) {
      const ContentDigest& d = *digest_;
      bool folds = d.is_complete() || (d.cursor && memtable::compare_keys(op.key, *d.cursor) <= 0);
      if (folds) fold_into_digest(op.key, stamp, op.value.has_value());
    }
    read_cache_->remove(op.key);
    mem_.insert(op.key, stamp, op.value);
    arrivals_.note(arrival_key(stamp));
  }
  after_write();
  return pending(commit);
}

Result<Hlc> Engine::delete_key(ByteView key) {
  Hlc stamp = KV_TRY(local_stamp(key));
  auto commit = KV_TRY(append_buffered(key, stamp, std::nullopt));
  KV_TRY(wal_->sync()->sync_through(commit));
  return stamp;
}

}  // namespace kvoril_storage::engine
