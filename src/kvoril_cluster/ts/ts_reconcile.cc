// Series reconciliation between two members and the time-series leg of a repair pass. Samples
// are exchanged, not compared: the store's merge takes a sample it already holds like any other.

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <span>

#include "base/result.h"
#include "kvoril_cluster/dispatch/dispatch.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/repair/repair.h"
#include "kvoril_cluster/ts/ts_write.h"
#include "kvoril_engine/exec/ts/ts_ops.h"
#include "kvoril_engine/exec/ts/ts_store.h"
#include "kvoril_types/slog.h"

namespace kvoril_cluster::ts {
namespace {

namespace kx = kvoril_engine::exec;
using kvoril_tsdb::store::Matcher;
using kvoril_tsdb::store::TsRow;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kLatestTs = std::numeric_limits<std::int64_t>::max();
// A probe's window shrinks eightfold per step, so 64-bit spans need far fewer than this.
constexpr int kProbeSteps = 128;

EngineError reconcile_poisoned() { return EngineError::cluster("local lock poisoned"); }

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  const __int128 sum = static_cast<__int128>(a) + b;
  return sum > kLatestTs ? kLatestTs : static_cast<std::int64_t>(sum);
}

std::optional<std::int64_t> earliest(const internode::SeriesPoints& series) {
  std::optional<std::int64_t> out;
  for (const auto& [labels, points] : series) {
    for (const auto& [ts, v] : points) out = out ? std::min(*out, ts) : ts;
  }
  return out;
}

std::optional<std::pair<std::int64_t, std::int64_t>> widen(
    std::optional<std::pair<std::int64_t, std::int64_t>> a,
    const std::optional<std::pair<std::int64_t, std::int64_t>>& b) {
  if (!b) return a;
  if (!a) return b;
  return std::pair{std::min(a->first, b->first), std::max(a->second, b->second)};
}

std::string answer_text(const transport::IoResult<Response>& answer) {
  return answer ? answer->debug_string() : answer.error().to_string();
}

// One series of one table, between this member and one peer.
class Exchange {
 public:
  Exchange(node::Node& node, std::string_view table, const std::string& peer, const Labels& labels)
      : node_(node), table_(table), peer_(peer) {
    for (const auto& [name, value] : labels) {
      local_.push_back(Matcher::equal(name, value));
      wire_.push_back({false, name, value});
    }
  }

  std::expected<void, EngineError> run() {
    std::optional<std::pair<std::int64_t, std::int64_t>> span;
    {
      auto guard = node_.db().try_read();
      if (!guard) return std::unexpected(reconcile_poisoned());
      span = kx::ts_local_range(***guard, table_);
    }
    auto answer = node_.pool().call(peer_, Request::TsLocalRange{table_});
    if (answer) {
      if (auto* got = std::get_if<Response::TsRange>(&answer->kind)) span = widen(span, got->range);
    }
    if (!span || span->second < span->first) return {};
    const std::int64_t hi = span->second;
    std::int64_t t = span->first;
    bool find_start = true;
    for (;;) {
      if (find_start) {
        auto next = KV_TRY(next_sample(t, hi));
        if (!next) return {};
        t = *next;
      }
      const std::int64_t end = std::min(sat_add(t, kWindowMs - 1), hi);
      // Pull before push, so the push carries back what the pull merged here.
      const std::uint64_t pulled = KV_TRY(pull(t, end));
      const std::uint64_t pushed = KV_TRY(push(t, end));
      const std::uint64_t moved = pulled + pushed;
      if (end >= hi) return {};
      t = end + 1;
      // Past an empty day the next samples may be years away: look for them instead of walking.
      find_start = moved == 0;
    }
  }

 private:
  // Where the samples either member holds for the series in [from, to] begin, at most a window
  // early. A peer that cannot be probed is taken to hold one at `from`, so nothing of its is
  // stepped over.
  std::expected<std::optional<std::int64_t>, EngineError> next_sample(std::int64_t from,
                                                                      std::int64_t to) {
    auto local_error = std::make_shared<std::optional<EngineError>>();
    CappedAttempt attempt = store_attempt(node_, table_, local_, false, local_error);
    PageFn local_page = [&](std::int64_t f, std::int64_t e) {
      return narrow_capped(f, e, 1, attempt);
    };
    auto mine = series_start_near(from, to, kWindowMs, local_page);
    if (!mine) return std::unexpected(local_error->value_or(EngineError::cluster(mine.error())));

    PageFn peer_page = [&](std::int64_t f,
                           std::int64_t e) -> std::expected<Response::TsSeriesPage, std::string> {
      auto answer = node_.pool().call(peer_, Request::TsQueryCapped{table_, wire_, f, e, 1});
      auto* page = answer ? std::get_if<Response::TsSeriesPage>(&answer->kind) : nullptr;
      if (page == nullptr) return std::unexpected(answer_text(answer));
      return std::move(*page);
    };
    std::optional<std::int64_t> peer_next = from;
    if (peer_probes_) {
      auto theirs = series_start_near(from, to, kWindowMs, peer_page);
      if (theirs) peer_next = *theirs;
      // An older peer will not learn to probe during this call: walk its days instead.
      if (!theirs && theirs.error().find(dispatch::kUnknownOp) != std::string::npos) {
        peer_probes_ = false;
      }
    }
    if (!*mine) return peer_next;
    if (!peer_next) return *mine;
    return std::min(**mine, *peer_next);
  }

  // The peer's samples of the window merged here; a peer that cannot answer only loses this
  // window's pull.
  std::expected<std::uint64_t, EngineError> pull(std::int64_t from, std::int64_t to) {
    auto answer = node_.pool().call(peer_, Request::TsQuery{table_, wire_, from, to});
    auto* got = answer ? std::get_if<Response::TsSeries>(&answer->kind) : nullptr;
    if (got == nullptr) return 0;
    std::vector<TsRow> rows;
    for (const auto& [labels, points] : got->series) {
      for (const auto& [ts, value] : points) rows.push_back(TsRow{labels, ts, value});
    }
    if (rows.empty()) return 0;
    auto guard = node_.db().try_read();
    if (!guard) return std::unexpected(reconcile_poisoned());
    KV_TRY(kx::ts_merge(***guard, table_, rows));
    return rows.size();
  }

  // This member's samples of the window sent to the peer in chunks.
  std::expected<std::uint64_t, EngineError> push(std::int64_t from, std::int64_t to) {
    kx::TsSeriesList series;
    {
      auto guard = node_.db().try_read();
      if (!guard) return std::unexpected(reconcile_poisoned());
      series = KV_TRY(kx::ts_query(***guard, table_, local_, from, to));
    }
    std::uint64_t sent = 0;
    for (const auto& [labels, samples] : series) {
      for (std::size_t at = 0; at < samples.size(); at += kPushChunk) {
        const std::size_t n = std::min(kPushChunk, samples.size() - at);
        Request::TsMerge merge{table_, {}};
        merge.samples.reserve(n);
        for (std::size_t i = at; i < at + n; ++i) {
          merge.samples.push_back({labels, samples[i].ts, samples[i].value});
        }
        auto answer = repair::repair_call_busy_retry(node_, peer_, merge);
        if (!answer || !std::holds_alternative<Response::Ack>(answer->kind)) {
          return std::unexpected(EngineError::cluster("ts repair: merge to " + peer_ +
                                                      " not acked: " + answer_text(answer)));
        }
        sent += n;
      }
    }
    return sent;
  }

  node::Node& node_;
  std::string table_;
  std::string peer_;
  std::vector<Matcher> local_;
  internode::Matchers wire_;
  bool peer_probes_ = true;
};

std::int64_t whole_secs(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

std::expected<std::optional<std::int64_t>, std::string> series_start_near(std::int64_t from,
                                                                          std::int64_t to,
                                                                          std::int64_t precision,
                                                                          const PageFn& page) {
  // Nothing lies in [from, lo); the earliest sample, if any, lies in [lo, hi].
  std::int64_t lo = from;
  std::int64_t hi = to;
  bool holds_some = false;
  for (int step = 0; step < kProbeSteps; ++step) {
    if (lo > hi) return std::optional<std::int64_t>();
    const __int128 width = static_cast<__int128>(hi) - lo;
    if (holds_some && width < precision) return lo;
    // The whole window first: when nothing or one sample is there, one page tells.
    const std::int64_t mid =
        step == 0 || width < precision ? hi : static_cast<std::int64_t>(lo + width / 2);
    auto got = page(lo, mid);
    if (!got) return std::unexpected(std::move(got.error()));
    if (auto first = earliest(got->series)) return *first;
    if (!got->resume_t0) {
      if (mid == hi) return std::optional<std::int64_t>();
      lo = mid + 1;
      continue;
    }
    // The member narrowed [lo, mid] to an empty window; the one it tried before that held more
    // than a sample. Its narrowing is replayed to find that window's end.
    const std::int64_t answered = *got->resume_t0 - 1;
    if (answered < lo) return lo;
    std::int64_t before = mid;
    std::int64_t end = narrowed_end(lo, mid);
    while (end > answered && end > lo) {
      before = end;
      end = narrowed_end(lo, end);
    }
    // A member narrowing otherwise still found more than a sample within [lo, mid].
    hi = end == answered ? before : mid;
    lo = *got->resume_t0;
    holds_some = true;
  }
  // Out of steps: stepping over nothing is always safe.
  return lo;
}

std::expected<void, EngineError> ts_reconcile_series(node::Node& node, std::string_view table,
                                                     const std::string& peer_addr,
                                                     const Labels& labels) {
  return Exchange(node, table, peer_addr, labels).run();
}

std::expected<std::uint64_t, EngineError> ts_repair_leg(node::Node& node) {
  std::vector<std::string> tables;
  {
    auto guard = node.db().try_read();
    if (!guard) return std::unexpected(reconcile_poisoned());
    tables = kx::ts_table_names(***guard);
  }
  const node::MemberList peers = node.peers_with_ids();
  const std::size_t rf = node.config().replication_factor;
  using Words = std::pair<std::uint64_t, std::uint64_t>;
  std::uint64_t total = 0;
  struct Slowest {
    std::string table;
    Clock::duration fold{}, summaries{}, reconcile{};
    std::uint64_t series = 0;
    Clock::duration all() const { return fold + summaries + reconcile; }
  };
  std::optional<Slowest> slowest;
  const auto leg_started = Clock::now();
  for (const auto& table : tables) {
    Slowest now{table};
    auto started = Clock::now();
    std::vector<std::pair<Labels, kvoril_tsdb::SeriesSummary>> local;
    {
      std::vector<Labels> series;
      {
        auto guard = node.db().try_read();
        if (!guard) return std::unexpected(reconcile_poisoned());
        series = KV_TRY(kx::ts_series_labels(***guard, table));
      }
      for (auto& labels : series) {
        if (node.memory_guard.over.load()) {
          kvoril_types::slog::server_log(
              "kvoril: anti-entropy — abandoning the TS leg, node is shedding");
          return total;
        }
        auto guard = node.db().try_read();
        if (!guard) return std::unexpected(reconcile_poisoned());
        auto summary = KV_TRY(kx::ts_series_summary(***guard, table, labels));
        if (summary) local.emplace_back(std::move(labels), *summary);
      }
    }
    now.fold = Clock::now() - started;
    for (const auto& [peer_id, peer_addr] : peers) {
      started = Clock::now();
      auto answer = node.pool().call(peer_addr, Request::TsSummary{table});
      now.summaries += Clock::now() - started;
      auto* got = answer ? std::get_if<Response::TsSummaries>(&answer->kind) : nullptr;
      if (got == nullptr) continue;
      // Series the peer holds and this member lacks differ too: left out, a series that only
      // a later replica received would never come to the first one.
      std::map<Labels, std::optional<Words>> differing;
      for (const auto& [labels, count, hash] : got->series) differing[labels] = Words{count, hash};
      for (const auto& [labels, summary] : local) {
        auto it = differing.find(labels);
        if (it != differing.end() && it->second == Words{summary.count, summary.hash}) {
          differing.erase(it);
        } else if (it == differing.end()) {
          differing.emplace(labels, std::nullopt);
        }
      }
      started = Clock::now();
      for (const auto& [labels, words] : differing) {
        const std::string key = node::ts_placement_key(labels);
        const auto replicas = node.replicas_for_rf(
            {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()}, rf);
        // Only the first replica repairs a series, so two members do not exchange it twice.
        if (replicas.empty() || replicas.front() != node.id()) continue;
        if (std::find(replicas.begin(), replicas.end(), peer_id) == replicas.end()) continue;
        KV_TRY(ts_reconcile_series(node, table, peer_addr, labels));
        ++total;
        ++now.series;
      }
      now.reconcile += Clock::now() - started;
    }
    if (!slowest || now.all() > slowest->all()) slowest = now;
  }
  if (slowest && whole_secs(Clock::now() - leg_started) >= 60) {
    const auto secs = [](Clock::duration d) {
      return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count() /
                            1000);
    };
    kvoril_types::slog::server_log(
        "kvoril: ts repair breakdown — slowest table '" + slowest->table + "' " +
        secs(slowest->all()) + "s: local summary fold " + secs(slowest->fold) +
        "s, peer summaries " + secs(slowest->summaries) + "s, reconcile " +
        secs(slowest->reconcile) + "s across " + std::to_string(slowest->series) + " series");
  }
  return total;
}

}  // namespace kvoril_cluster::ts
