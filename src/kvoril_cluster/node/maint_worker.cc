/*
 * Runs a node's background upkeep on one thread: a sleep, then a pass that works through its
 * duties in a fixed order until it finishes or must stop. Long duties work in pages, each under
 * its own hold of the local database lock, with a pause between pages so that other users of the
 * lock get in. Nearly all steps reach the environment through one per-pass object, which takes the
 * locks, counts the holds, logs and lists running jobs. In the steps that return a bool, false
 * means the pass must end, through shutdown or a poisoned lock, while an error on one index or
 * table is logged and the step moves on. The worker ends for good once a pass reports that it
 * stopped.
 */
#include "kvoril_cluster/node/maint_worker.h"

#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread.h"
#include "kvoril_cluster/membership/membership.h"
#include "kvoril_cluster/node/gidx_backfill.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/duties.h"
#include "kvoril_engine/exec/write/index_backfill.h"
#include "kvoril_engine/exec/write/repair.h"
#include "kvoril_engine/search/search_layer.h"
#include "kvoril_engine/vector/embed_queue.h"
#include "kvoril_engine/vector/vector_layer.h"
#include "kvoril_types/slog.h"

namespace kvoril_cluster::node::maint_worker {
namespace {

namespace duties = kvoril_engine::exec::duties;
namespace repair = kvoril_engine::exec::repair;
using kvoril_engine::exec::Bytes;

// The pass's view of its environment, the empty fields filled with the real ones.
struct Pass {
  Node& node;
  Log log;
  std::function<void(std::chrono::milliseconds)> pause;
  std::function<Node::Instant()> now;
  std::function<std::optional<Node::WriteGuard>()> write_bounded;
  std::function<Node::EResult<bool>(Database&, std::string_view, std::uint64_t)> digest_page;
  // Has no default, unlike the other hooks: an empty one is handed on empty to the global
  // backfill.
  gidx_backfill::Replicate replicate_batch;
  PassCounts& counts;
  // Shared by both lock sides for the whole pass, so several steps that meet the same poisoned
  // lock produce one log line.
  bool poison_logged = false;

  // The default hooks capture the node by reference, so this object must not outlive the node. The
  // caller keeps both the node and the counts alive for the length of the pass.
  Pass(Node& n, const PassEnv& env, PassCounts& c) : node(n), counts(c) {
    log = env.log ? env.log
                  : Log([](const std::string& line) { kvoril_types::slog::server_log(line); });
    // A shutdown cuts a pause short; the step after it sees the node stopping.
    pause = env.pause ? env.pause : [&n](std::chrono::milliseconds d) { (void)n.wait_running(d); };
    now = env.now ? env.now : [] { return std::chrono::steady_clock::now(); };
    write_bounded =
        env.write_bounded ? env.write_bounded : [&n] { return n.local_write_bounded(); };
    digest_page = env.digest_page ? env.digest_page
                                  : [](Database& db, std::string_view table, std::uint64_t size) {
                                      return repair::table_digest_build_page(db, table, size);
                                    };
    replicate_batch = env.replicate_batch;
  }

  // The lock sides; nothing when the lock is poisoned, after the one line that names it.
  std::optional<Node::WriteGuard> write(std::string_view step) {
    // Counted before the try, so an attempt that finds the lock poisoned counts as well. The
    // bounded variant counts a hold only once it has the guard.
    ++counts.write_holds;
    auto guard = node.db().try_write();
    // The comma expression logs first and then yields the empty optional, which callers treat as
    // the signal to end their step.
    if (!guard) return poisoned(step, guard.error().lock_name), std::nullopt;
    return std::move(*guard);
  }
  // The bounded try the digest build gives way to writers with; nothing when busy or poisoned.
  std::optional<Node::WriteGuard> bounded() {
    auto guard = write_bounded();
    if (guard) ++counts.write_holds;
    return guard;
  }
  std::optional<Node::ReadGuard> read(std::string_view step) {
    ++counts.read_holds;
    auto guard = node.db().try_read();
    if (!guard) return poisoned(step, guard.error().lock_name), std::nullopt;
    return std::move(*guard);
  }
  void poisoned(std::string_view step, const std::string& lock) {
    if (poison_logged) return;
    poison_logged = true;
    log("kvoril: maintenance " + std::string(step) + " stopped: " + lock +
        " is poisoned; the maintenance thread ends");
  }

  // The caller keeps the returned guard in scope for as long as the job runs. It can be empty, so
  // it must be tested before progress is reported through it.
  std::optional<maint::MaintGuard> job(std::string_view kind, const std::string& detail) {
    return node.maint_start(kind, detail);
  }
};

// One kind of paged backfill over the names its list held.
struct BackfillStep {
  std::string_view step;  // the job name
  std::vector<std::string> (*take)(Database&);
  // One page has three outcomes: an error, an empty optional when the index is complete, or the
  // key from which the next page resumes. The first call for a name passes an empty resume key.
  Node::EResult<std::optional<Bytes>> (*page)(Database&, const std::string&,
                                              const std::optional<Bytes>&, std::size_t);
  void (*requeue)(Database&, const std::string&);
  std::string_view failed;    // "{index}: {error}" follows
  std::string_view complete;  // "{index}" follows
};

namespace vector = kvoril_engine::vector;

std::vector<std::string> take_index(Database& db) { return db.take_pending_index_backfills(); }
// The new indexes, then the rebuilds the open left, in one hold.
std::vector<std::string> take_vector(Database& db) {
  std::vector<std::string> names;
  // The exchange leaves the queue empty in the same step that copies it out, so a name queued
  // later is kept for another pass. Without vector state, only the startup rebuilds are returned.
  if (auto* state = vector::vector_state(db)) names = std::exchange(state->pending_vector_backfills, {});
  for (auto& name : vector::take_startup_vector_rebuilds(db)) names.push_back(std::move(name));
  return names;
}
Node::EResult<std::optional<Bytes>> vector_page(Database& db, const std::string& name,
                                                const std::optional<Bytes>& resume,
                                                std::size_t page) {
  return vector::backfill_vector_page(db, name, resume, page);
}
void requeue_vector(Database& db, const std::string& name) {
  if (auto* state = vector::vector_state(db)) state->pending_vector_backfills.push_back(name);
}
std::vector<std::string> take_geo(Database& db) { return db.take_pending_geo_backfills(); }
void requeue_index(Database& db, const std::string& name) { db.requeue_index_backfill(name); }
void requeue_geo(Database& db, const std::string& name) { db.requeue_geo_backfill(name); }

const BackfillStep kIndexBackfill{"index backfill",
                                  take_index,
                                  kvoril_engine::exec::backfill_index_page,
                                  requeue_index,
                                  "kvoril: index backfill failed on ",
                                  "kvoril: background index backfill complete: "};
const BackfillStep kVectorBackfill{"vector backfill",
                                   take_vector,
                                   vector_page,
                                   requeue_vector,
                                   "kvoril: vector backfill failed on ",
                                   "kvoril: background vector backfill complete: "};
const BackfillStep kGeoBackfill{"geo backfill",
                                take_geo,
                                kvoril_engine::exec::backfill_geo_page,
                                requeue_geo,
                                "kvoril: geo backfill failed on ",
                                "kvoril: background geo backfill complete: "};

// Takes the whole list of names in one hold, then works through them one at a time, a page per
// hold. A name whose page fails is logged and dropped from this run, and the next name still gets
// its turn. Only a poisoned lock or a shutdown returns false.
bool run_backfill(Pass& p, const BackfillStep& s) {
  std::vector<std::string> names;
  {
    auto db = p.write(s.step);
    if (!db) return false;
    names = s.take(***db);
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const auto job = p.job(s.step, name);
    std::optional<Bytes> cursor;
    while (true) {
      auto db = p.write(s.step);
      if (!db) return false;
      // Taken inside a fresh write hold each time around; between pages, nothing but the cursor
      // carries the position.
      auto page = s.page(***db, name, cursor, kBackfillPage);
      if (!page) {
        p.log(std::string(s.failed) + name + ": " + page.error().to_string());
        break;
      }
      if (!*page) {
        p.log(std::string(s.complete) + name);
        break;
      }
      cursor = std::move(*page);
      // Tested while the write hold is still in place, because requeueing needs the database. With
      // names {a, b, c} and a stop seen after a page of b, i is 1, so b and c go back and a does
      // not. A name that completes leaves the loop before this test, which is why the pass tests
      // for a stop again after this step.
      if (p.node.is_stopping()) {
        // A shutdown does not wait for long backfills: what is left stays queued, from the start.
        for (std::size_t j = i; j < names.size(); ++j) s.requeue(***db, names[j]);
        return false;
      }
      // The guard has to go before the pause; otherwise the pause would keep everyone else off the
      // database for its whole length.
      db.reset();
      p.pause(kPagePause);
    }
  }
  return true;
}

// The search indexes the open left behind their tables, each fed from its watermark in pages.
bool run_search_catchup(Pass& p) {
  constexpr std::string_view kStep = "search catch-up";
  namespace search = kvoril_engine::search;
  std::vector<std::pair<std::string, std::optional<Hlc>>> pending;
  {
    auto db = p.write(kStep);
    if (!db) return false;
    pending = search::take_pending_search_catchups(***db);
  }
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const auto& [name, since] = pending[i];
    const std::string shown = search::display_name(name);
    const auto job = p.job(kStep, shown);
    std::optional<Bytes> resume;
    while (true) {
      auto db = p.write(kStep);
      if (!db) return false;
      auto page = search::search_catchup_page(***db, name, since, resume, kSearchCatchupPage);
      if (!page) {
        p.log("kvoril: search catch-up failed on " + shown + ": " + page.error().to_string());
        break;
      }
      if (!*page) {
        p.log("kvoril: background search catch-up complete: " + shown);
        break;
      }
      resume = std::move(*page);
      if (p.node.is_stopping()) {
        // What is left is caught up by the next open, from the watermark.
        if (auto* state = search::search_state(***db)) {
          for (std::size_t j = i; j < pending.size(); ++j) state->pending_catchups.push_back(pending[j]);
        }
        return false;
      }
      db.reset();
      p.pause(kPagePause);
    }
  }
  return true;
}
bool run_global_backfill(Pass& p) {
  return gidx_backfill::run_queued(p.node, {p.log, p.pause, p.replicate_batch});
}
bool run_vector_merge(Pass& p) {
  constexpr std::string_view kStep = "vector merge";
  std::vector<std::string> due;
  {
    // Finding what is due needs only the read side; each merge page below takes the write side
    // anew.
    auto db = p.read(kStep);
    if (!db) return false;
    due = vector::vector_merges_due(***db);
  }
  for (const std::string& name : due) {
    const auto job = p.job(kStep, name);
    while (true) {
      auto db = p.write(kStep);
      if (!db) return false;
      auto done = vector::vector_merge_page(***db, name, vector::kVectorMergePage);
      if (!done) {
        p.log("kvoril: vector merge failed on " + name + ": " + done.error().to_string() +
              " \u2014 will retrigger");
        break;
      }
      // True means the merge is complete. False means more pages remain, and no cursor is passed
      // back in for them.
      if (*done) break;
      // The merge keeps its own position: a shutdown leaves it for a later start.
      if (p.node.is_stopping()) return false;
      db.reset();
      p.pause(kPagePause);
    }
  }
  return true;
}

// The embedding queues, the provider called with no side of the local lock held. A shutdown
// refuses the next hold: the rows left stay queued, and a graph left unsaved is rebuilt from the
// rows by the next start's rescan.
bool run_embed_drain(Pass& p) {
  constexpr std::string_view kStep = "embedding drain";
  // Stays set once a hold has been refused, so every later request in this drain is refused as
  // well, even if the lock could be taken again. It also turns into the step's result, which ends
  // the pass.
  bool ended = false;
  kvoril_engine::vector::EmbedDrainAccess access{
      [&](const std::function<void(const Database&)>& f) {
        if (ended || p.node.is_stopping()) return ended = true, false;
        auto db = p.read(kStep);
        if (!db) return ended = true, false;
        f(***db);
        return true;
      },
      [&](const std::function<void(Database&)>& f) {
        if (ended || p.node.is_stopping()) return ended = true, false;
        auto db = p.write(kStep);
        if (!db) return ended = true, false;
        f(***db);
        return true;
      }};
  kvoril_engine::vector::run_embed_drain_outside(access, false);
  return !ended;
}

void placement_tick(Pass& p) {
  bool due = false;
  {
    // Another holder of this mutex makes the tick give up at once instead of waiting; the deadline
    // is looked at again in the next pass.
    auto next = p.node.next_placement_check.try_lock();
    if (!next) return;
    const Node::Instant now = p.now();
    // The new deadline counts from now and not from the old one, so a late pass causes one tick
    // and no burst of missed ones. It is moved while the mutex is held, but the transitions are
    // driven after the mutex is released.
    if (now >= **next) {
      **next = now + kPlacementEvery;
      due = true;
    }
  }
  if (!due) return;
  ++p.counts.placement_ticks;
  membership::drive_placement_transitions(p.node.shared_from_this());
}

// Content digests of the tables every member holds in full, a page per hold of the write side.
bool run_digest_builds(Pass& p) {
  // Returning true skips the step without ending the pass.
  if (p.node.member_count() < 2 || p.node.repairing.load()) return true;
  std::vector<std::string> tables;
  {
    auto db = p.read("content-digest build");
    if (!db) return false;
    for (std::string& name : (***db).persistent_table_names()) {
      if (repair::table_digest_idle(***db, name)) tables.push_back(std::move(name));
    }
  }
  for (const std::string& table : tables) {
    if (!p.node.table_is_full_copy(table)) continue;
    // If the cooldown map is busy, the build goes ahead without reading or stamping it. Otherwise
    // the time is stamped before the build begins, so a table whose first lock try fails below
    // also waits out the cooldown.
    if (auto cooldown = p.node.digest_cooldown.try_lock()) {
      const Node::Instant now = p.now();
      auto& seen = **cooldown;
      if (auto it = seen.find(table); it != seen.end() && now - it->second < kDigestCooldown) {
        continue;
      }
      seen[table] = now;
    }
    {
      auto db = p.bounded();
      if (!db) continue;
      repair::table_digest_build_begin(***db, table);
    }
    auto job = p.job("content-digest build", table);
    std::uint64_t pages = 0;
    std::uint64_t missed = 0;
    while (true) {
      Node::EResult<bool> done = false;
      {
        auto db = p.bounded();
        if (!db) {
          // Counts misses in a row: a finished page resets it further down. With a limit of 3, for
          // example, two misses, a page and two more misses would not give up, but three misses
          // together would.
          if (++missed == kDigestMissedLocks) {
            p.log("kvoril: content digest build on " + table +
                  " yielding (engine contended); resuming after cooldown");
            break;
          }
          continue;
        }
        // The result outlives the inner block and the guard does not, so progress, logging and the
        // pause happen without the lock, and the invalidation below can take a hold of its own.
        done = p.digest_page(***db, table, kDigestPage);
      }
      ++pages;
      if (job && pages % kDigestProgressEvery == 0) job->progress("page " + std::to_string(pages));
      if (!done) {
        p.log("kvoril: content digest build failed on " + table + ": " + done.error().to_string());
        break;
      }
      if (*done) {
        p.log("kvoril: content digest built: " + table);
        break;
      }
      // Reached only when the page did not finish the digest, so a build that completes exactly on
      // the last allowed page is still accepted.
      if (pages >= kDigestMaxPages) {
        p.log("kvoril: content digest build on " + table + " exceeded " +
              std::to_string(kDigestMaxPages) + " pages \u2014 dropping it (bug?)");
        auto db = p.bounded();
        if (db) repair::table_digest_invalidate(***db, table);
        break;
      }
      // A shutdown does not wait for a long build: the engine keeps its progress for later.
      if (p.node.is_stopping()) return false;
      p.pause(kPagePause);
      missed = 0;
    }
  }
  return true;
}

// Returns nothing, so a poisoned lock here just skips the step. The flush step that closes the
// pass takes the write side itself and ends the pass if that fails.
void run_rewrap(Pass& p) {
  std::uint64_t n = 0;
  {
    auto db = p.write("kek rewrap");
    if (!db) return;
    n = duties::rewrap_stale_tails(***db, kRewrapBudget);
  }
  if (n > 0) p.log("kvoril: kek rewrap pass converged " + std::to_string(n) + " files");
}

void run_archive(Pass& p) {
  auto db = p.write("archive upkeep");
  if (db) duties::archive_maintenance(***db);
}

// An engine's job: whether it is an index's engine, and its name.
using JobKey = std::pair<bool, std::string>;

// Flushes first, then compactions, until neither has work. A job whose build or install failed
// is not offered again within the pass: a failing disk would otherwise be retried in a loop. Its
// memtable stays frozen (its inputs stay) for the next pass.
bool run_flushes_and_compactions(Pass& p) {
  std::set<JobKey> failed_flushes;
  std::set<JobKey> failed_compactions;
  while (true) {
    std::vector<duties::DutyJob<duties::FlushJob>> flushes;
    {
      auto db = p.write("flush");
      if (!db) return false;
      flushes = duties::background_flush_jobs(***db);
      // The ones already failed in this pass go back at once, unbuilt.
      for (auto it = flushes.begin(); it != flushes.end();) {
        if (failed_flushes.contains(JobKey{it->is_index, it->name})) {
          (void)duties::finish_flush_job(
              ***db, std::move(*it), std::unexpected(kvoril_storage::StorageError::io_errno(5)));
          it = flushes.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (!flushes.empty()) {
      for (auto& job : flushes) {
        const JobKey key{job.is_index, job.name};
        const auto listed = p.job("flush build", job.name);
        auto built = duties::build_flush_job(job);
        if (!built) failed_flushes.insert(key);
        auto db = p.write("flush");
        if (!db) return false;
        if (auto done = duties::finish_flush_job(***db, std::move(job), std::move(built)); !done) {
          failed_flushes.insert(key);
          p.log("kvoril: background flush install failed on " + key.second + ": " +
                done.error().to_string());
        }
      }
      // Lists the flushes again before looking at compactions. If a fails and b succeeds, the next
      // round hands a straight back, and with no other flush offered the list is empty, so
      // compactions get their turn.
      continue;
    }
    std::vector<duties::DutyJob<duties::CompactJob>> compactions;
    {
      auto db = p.write("compaction");
      if (!db) return false;
      compactions = duties::background_compact_jobs(***db);
      for (auto it = compactions.begin(); it != compactions.end();) {
        if (failed_compactions.contains(JobKey{it->is_index, it->name})) {
          (void)duties::finish_compact_job(
              ***db, std::move(*it), std::unexpected(kvoril_storage::StorageError::io_errno(5)));
          it = compactions.erase(it);
        } else {
          ++it;
        }
      }
    }
    // An empty list here means that this round's flush list was empty too, once failed jobs were
    // taken out, so the step is done.
    if (compactions.empty()) return true;
    for (auto& job : compactions) {
      const JobKey key{job.is_index, job.name};
      const auto listed = p.job("compaction", job.name);
      auto built = duties::build_compact_job(job);
      if (!built) {
        failed_compactions.insert(key);
        p.log("kvoril: background compaction build failed on " + key.second + ": " +
              built.error().to_string());
      }
      // Noted before the result is moved into the finish call. It keeps a failed build, already
      // logged above, from being reported a second time as a failed install.
      const bool was_built = built.has_value();
      auto db = p.write("compaction");
      if (!db) return false;
      // A failed build is finished too, which drops the files it reserved.
      if (auto done = duties::finish_compact_job(***db, std::move(job), std::move(built));
          !done && was_built) {
        failed_compactions.insert(key);
        p.log("kvoril: background compaction install failed on " + key.second + ": " +
              done.error().to_string());
      }
    }
  }
}

std::uint64_t wall_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before the epoch gives a negative count, which the cast alone would turn into a
  // huge number: -1 would become 18446744073709551615. Such values are reported as 0.
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

}  // namespace

// Runs one full pass on the calling thread; a null counts pointer sends the tallies to a local
// scratch object. The completion time is recorded only when every step was reached, so a pass that
// stops early leaves the previous time in place.
PassEnd run_pass(Node& node, const PassEnv& env, PassCounts* counts) {
  PassCounts scratch;
  Pass p(node, env, counts != nullptr ? *counts : scratch);
  // Backfills and digest builds can return true although a shutdown has begun, for instance when
  // their last page finished the work. The extra test after them keeps the next step from
  // starting.
  auto stopped = [&] { return node.is_stopping(); };
  if (!run_search_catchup(p)) return PassEnd::Stopped;
  if (!run_backfill(p, kIndexBackfill) || stopped()) return PassEnd::Stopped;
  if (!run_global_backfill(p)) return PassEnd::Stopped;
  placement_tick(p);
  if (!run_backfill(p, kVectorBackfill) || stopped()) return PassEnd::Stopped;
  if (!run_vector_merge(p)) return PassEnd::Stopped;
  if (!run_backfill(p, kGeoBackfill) || stopped()) return PassEnd::Stopped;
  if (!run_digest_builds(p) || stopped()) return PassEnd::Stopped;
  if (!run_embed_drain(p)) return PassEnd::Stopped;
  run_rewrap(p);
  run_archive(p);
  if (!run_flushes_and_compactions(p)) return PassEnd::Stopped;
  node.set_last_maint_pass_secs(wall_secs());
  return PassEnd::Done;
}

void run_worker(std::weak_ptr<Node> weak) {
  // The node's writers of a lagging engine are delayed only while this worker runs to catch up.
  std::optional<kvoril_storage::engine::WritePacing::Driver> driving;
  while (true) {
    // Between passes only the weak reference is held, so the worker never keeps the node alive.
    std::this_thread::sleep_for(kPassSleep);
    // The strong reference lasts for one round of the loop and is dropped before the next sleep. A
    // node that is gone or stopping is therefore noticed after at most one sleep.
    auto node = weak.lock();
    if (!node || node->is_stopping()) return;
    // Attached once and kept across passes, because the optional lives outside the loop; returning
    // from the function destroys it. While the options carry no pacing, the lookup is repeated
    // each round.
    if (!driving) {
      auto db = node->db().try_read();
      if (!db) return;
      if (const auto& pacing = (***db).options().write_pacing) {
        driving.emplace(pacing->attach_driver());
      }
    }
    if (run_pass(*node, {}) == PassEnd::Stopped) return;
  }
}

void install() {
  // The thread captures a copy of the weak pointer, so starting it does not extend the node's
  // life. Registration has to come before the node starts its maintenance thread for this starter
  // to be used.
  set_thread_starter(NodeThread::MaintenanceWorker, [](std::weak_ptr<Node> weak) {
    return base::spawn("maintenance worker", [weak] { run_worker(weak); });
  });
}

}  // namespace kvoril_cluster::node::maint_worker
