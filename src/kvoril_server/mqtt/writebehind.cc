// The write-behind of the broker: offline-queue marks and deletions, retained-message changes
// and failed subscription writes, written by the flush thread every 100 ms. A write the store
// refuses is kept and tried again at the next flush; a newer change of the same key replaces a
// waiting one.

#include <map>

#include "kvoril_server/mqtt/broker.h"
#include "kvoril_server/mqtt/lock_order.h"
#include "kvoril_types/slog.h"

namespace kvoril_server::mqtt {

using lock_order::Rank;

void Broker::push_delete(std::string_view client, std::uint64_t s) {
  std::pair<std::string, std::uint64_t> key(client, s);
  {
    auto rows = shared_rows.lock();
    if (!rows->empty()) rows->erase(key);
  }
  deletes.lock()->push_back(std::move(key));
}

void Broker::push_mark(QueueMark mark) { marks.lock()->push_back(std::move(mark)); }

FlushFailures Broker::flush_queue_writebehind() {
  std::lock_guard round(flush_mu_);
  using Key = std::pair<std::string, std::uint64_t>;
  std::vector<QueueMark> fresh_marks = std::move(*marks.lock());
  std::vector<Key> fresh_deletes = std::move(*deletes.lock());
  WriteBehindRetry waiting;
  {
    auto r = retry_.lock();
    waiting.marks = std::move(r->marks);
    waiting.deletes = std::move(r->deletes);
  }
  // Marks in the order taken, the waiting ones first; a later mark of a row replaces an earlier.
  std::vector<std::pair<Key, std::uint16_t>> mark_list;
  std::map<Key, std::size_t> mark_at;
  auto add_mark = [&](Key key, std::uint16_t id) {
    auto [it, fresh] = mark_at.try_emplace(key, mark_list.size());
    if (fresh) {
      mark_list.emplace_back(std::move(key), id);
    } else {
      mark_list[it->second].second = id;
    }
  };
  for (auto& [key, id] : waiting.marks) add_mark(key, id);
  for (QueueMark& m : fresh_marks) add_mark({std::move(m.client_id), m.seq}, m.packet_id);

  if (!fresh_deletes.empty()) {
    auto st = lock_order::lock(Rank::Stored, stored);
    if (!st->empty()) {
      for (const auto& [client, s] : fresh_deletes) {
        auto it = st->find(client);
        if (it != st->end() && it->second.queued > 0) --it->second.queued;
      }
    }
  }

  FlushFailures failures;
  WriteBehindRetry failed;
  for (const auto& [key, id] : mark_list) {
    if (auto r = store_->queue_mark(key.first, static_cast<std::int64_t>(key.second), 1, id); !r) {
      failures.add("mqtt: queue mark failed: ", r.error());
      failed.marks.emplace(key, id);
    }
  }
  std::set<Key> delete_set = std::move(waiting.deletes);
  for (auto& key : fresh_deletes) delete_set.insert(std::move(key));
  for (const Key& key : delete_set) {
    if (auto r = store_->queue_delete(key.first, static_cast<std::int64_t>(key.second)); !r) {
      failures.add("mqtt: queue delete failed: ", r.error());
      failed.deletes.insert(key);
    } else {
      // The row is gone: a mark of it that failed has nothing left to mark.
      failed.marks.erase(key);
    }
  }
  if (!failed.marks.empty() || !failed.deletes.empty()) {
    auto r = retry_.lock();
    for (auto& [key, id] : failed.marks) r->marks.try_emplace(key, id);
    r->deletes.merge(failed.deletes);
  }
  failures.kept = failed.marks.size() + failed.deletes.size();
  return failures;
}

FlushFailures Broker::flush_retained() {
  std::lock_guard round(flush_mu_);
  auto writing = retained.writing.lock();
  RetainedStore::Dirty pending = std::move(*retained.dirty.lock());
  FlushFailures failures;
  if (pending.empty()) return failures;
  RetainedStore::Dirty failed;
  std::vector<RetainedRow> writes;
  for (auto& [topic, message] : pending) {
    if (message) {
      writes.emplace_back(topic, std::move(*message));
      continue;
    }
    if (auto r = store_->retained_delete(topic); !r) {
      failures.add("mqtt: retained delete failed: ", r.error());
      failed.emplace(topic, std::nullopt);
    }
  }
  if (!writes.empty()) {
    if (auto r = store_->retained_write(writes); !r) {
      failures.add("mqtt: retained flush failed: ", r.error());
      failures.kept += writes.size() - 1;
      for (auto& [topic, message] : writes) failed.emplace(std::move(topic), std::move(message));
    }
  }
  if (failed.empty()) return failures;
  auto dirty = retained.dirty.lock();
  // A change made meanwhile is newer than the one that failed.
  for (auto& [topic, message] : failed) dirty->try_emplace(topic, std::move(message));
  return failures;
}

void Broker::sub_write(std::string_view client, std::string_view filter,
                       std::optional<std::string> opts) {
  std::pair<std::string, std::string> key{std::string(client), std::string(filter)};
  {
    // While an earlier write of the row waits, this one takes its place: written after it,
    // it would be undone by the retry.
    auto r = retry_.lock();
    if (auto it = r->subs.find(key); it != r->subs.end()) {
      it->second = std::move(opts);
      return;
    }
  }
  auto written = opts ? store_->sub_put(client, filter, *opts) : store_->sub_delete(client, filter);
  if (written) return;
  kvoril_types::slog::server_log("mqtt: subscription write failed: " + written.error());
  retry_.lock()->subs.try_emplace(std::move(key), std::move(opts));
}

void Broker::forget_sub_writes(std::string_view client) {
  std::erase_if(retry_.lock()->subs, [&](const auto& e) { return e.first.first == client; });
}

FlushFailures Broker::flush_sub_writes() {
  std::lock_guard round(flush_mu_);
  // The entries stay in the map while they are written, so a newer write of the same row
  // replaces the value instead of racing this one.
  decltype(WriteBehindRetry::subs) snapshot = retry_.lock()->subs;
  FlushFailures failures;
  std::set<std::pair<std::string, std::string>> written;
  for (const auto& [key, opts] : snapshot) {
    auto r = opts ? store_->sub_put(key.first, key.second, *opts)
                  : store_->sub_delete(key.first, key.second);
    if (r) {
      written.insert(key);
    } else {
      failures.add("mqtt: subscription write failed: ", r.error());
    }
  }
  if (!written.empty()) {
    auto r = retry_.lock();
    for (const auto& key : written) {
      auto it = r->subs.find(key);
      if (it != r->subs.end() && it->second == snapshot.at(key)) r->subs.erase(it);
    }
  }
  return failures;
}

void Broker::flush_writebehind() {
  if (tables_missing.load(std::memory_order_acquire)) {
    // Nothing can be written, and retrying every round would only fill the log.
    retained.dirty.lock()->clear();
    marks.lock()->clear();
    deletes.lock()->clear();
    return;
  }
  FlushFailures round;
  for (FlushFailures part : {flush_retained(), flush_sub_writes(), flush_queue_writebehind()}) {
    if (round.line.empty()) round.line = std::move(part.line);
    round.kept += part.kept;
  }
  if (round.kept == 0) return;
  kvoril_types::slog::server_log(round.line + " (" + std::to_string(round.kept) +
                                 " changes kept for the next flush)");
}

}  // namespace kvoril_server::mqtt
