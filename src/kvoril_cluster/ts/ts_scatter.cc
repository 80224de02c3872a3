/*
 * Runs one time-series read over the cluster: this member's own result is computed under the
 * database read lock, the lock is released, and the peers are then asked. Answers stay in
 * peer-list slots, so a second pass can ask just the peers whose slot is empty and put what it
 * gets back in place. Raw reads unite samples by timestamp. Partial reads keep the first state
 * seen per series and bucket, note the series on which members differ, and rebuild those from raw
 * samples through ts_scatter at the same consistency. The quorum is judged after the second pass,
 * so a result already merged is discarded when too few members answered.
 */
#include "kvoril_cluster/ts/ts_scatter.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "kvoril_cluster/internode/request.h"
#include "kvoril_cluster/internode/response.h"
#include "kvoril_cluster/read/point_read.h"
#include "kvoril_cluster/replication/scatter.h"
#include "kvoril_cluster/ts/ts_write.h"
#include "kvoril_engine/exec/ts/ts_ops.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_engine/ts_query/ts_query.h"
#include "kvoril_types/slog.h"

namespace kvoril_cluster::node {
namespace {

using internode::Request;
using internode::Response;
using kvoril_engine::EngineError;
using kvoril_engine::ts_query::TsPartial;
using kvoril_tsdb::Labels;
using kvoril_tsdb::store::Matcher;
using SteadyClock = std::chrono::steady_clock;

// Stands for a try_read that gave no guard. Both fan-outs return it before they contact a peer.
EngineError tss_poisoned() { return EngineError::cluster("local lock poisoned"); }

// Whole milliseconds, rounded down: 1,999 microseconds give 1. An interval that is empty or runs
// backwards gives 0, since a negative count cast to unsigned would turn into a huge number.
std::uint64_t tss_ms_since(SteadyClock::time_point from, SteadyClock::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

std::string tss_join(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (const auto& line : lines) {
    // The separator depends on the text gathered so far, not on the position, so {"x", "y"} with
    // "; " gives "x; y" and an empty list gives an empty string.
    if (!out.empty()) out += sep;
    out += line;
  }
  return out;
}

// True for an empty residual list, so when no matcher was held back from the wire each peer series
// is kept.
bool tss_keeps(const std::vector<Matcher>& residual, const Labels& labels) {
  return std::all_of(residual.begin(), residual.end(),
                     [&](const Matcher& m) { return m.matches(labels); });
}

// One line per failed call of a pass: the member's address and why.
class TssCauses {
 public:
  void add(const std::string& address, std::string_view reason) {
    // The guard is a temporary, so the lock is held just for this statement and calls that end
    // together can add their lines in turn.
    lines_.lock()->push_back(address + ": " + std::string(reason));
  }
  // Moves the list out and leaves it empty: a line that was logged once cannot turn up in a later
  // take.
  std::vector<std::string> take() { return std::move(*lines_.lock()); }

 private:
  base::Mutex<std::vector<std::string>> lines_{"causes lock"};
};

// The first-pass time of every peer call, in the order the calls ended.
class TssSpans {
 public:
  void add(const std::string& address, std::uint64_t ms) {
    spans_.lock()->emplace_back(address, ms);
  }
  std::vector<std::pair<std::string, std::uint64_t>> copy() { return *spans_.lock(); }

 private:
  base::Mutex<std::vector<std::pair<std::string, std::uint64_t>>> spans_{"spans lock"};
};

// The answer when it is of the expected kind; otherwise none, and the reason on the pass's list.
template <class Answer>
std::optional<Answer> tss_classify(transport::IoResult<Response> reply, const std::string& address,
                                   TssCauses& causes) {
  // Each path that returns no answer passes through the single add at the end, so one failed call
  // leaves exactly one line on the list.
  std::string reason;
  if (!reply) {
    reason = reply.error().to_string();
  } else if (auto* answer = std::get_if<Answer>(&reply->kind)) {
    return std::move(*answer);
  } else if (auto* err = std::get_if<Response::Err>(&reply->kind)) {
    reason = std::move(err->text);
  } else {
    // A reply of another kind than the request calls for is a failure like a transport error: the
    // peer does not count towards the quorum.
    reason = "unexpected response variant";
  }
  causes.add(address, reason);
  return std::nullopt;
}

template <class Answer>
using TssAnswers = std::vector<std::optional<Answer>>;

template <class Answer>
TssAnswers<Answer> tss_first_pass(Node& node, const std::vector<std::string>& peers,
                                  const Request& request, TssCauses& causes, TssSpans* spans) {
  // Slot i of the result belongs to peers[i]. The second pass relies on this when it turns empty
  // slots back into addresses.
  return replication::scatter(peers, [&](const std::string& address) -> std::optional<Answer> {
    // Counted before the call, so a peer that the pool turns away as suspended is still one
    // request.
    node.counters.peer_requests.fetch_add(1);
    const auto began = SteadyClock::now();
    auto answer = tss_classify<Answer>(node.pool().call(address, request), address, causes);
    // An error reply and a reply of the wrong kind count here too, not just a broken connection.
    if (!answer) node.counters.peer_errors.fetch_add(1);
    // Failed calls are timed as well, so a peer that was slow to fail shows up in the timing line.
    if (spans != nullptr) spans->add(address, tss_ms_since(began, SteadyClock::now()));
    return answer;
  });
}

// The peers at `indices` asked once more, each on a fresh connection whatever the pool thinks of
// the peer; failures here are not counted as internode errors. Results in index order.
template <class Answer>
std::pair<TssAnswers<Answer>, std::vector<std::string>> ts_scatter_second_chance(
    Node& node, const std::vector<std::string>& peers, const std::vector<std::size_t>& indices,
    const Request& request) {
  // A list of its own keeps the second-pass reasons apart from those of the first pass, which are
  // logged in a different line.
  TssCauses causes;
  auto results = replication::scatter(indices, [&](const std::size_t& i) -> std::optional<Answer> {
    // Second tries raise the request counter although their failures leave the error counter
    // alone. With two peers down at quorum level this makes 4 requests and 2 errors.
    node.counters.peer_requests.fetch_add(1);
    const std::string& address = peers[i];
    return tss_classify<Answer>(node.pool().call_timeout(address, request, kTsSecondChanceTimeout),
                                address, causes);
  });
  return {std::move(results), causes.take()};
}

// Turns the consistency byte into a number of members, this one included. Byte 3 is replaced by
// the node's configured level first. With three members, levels 0, 1 and 2 need 1, 2 and 3
// answers. A member count of 0 is raised to 1.
std::size_t tss_need(Node& node, std::uint8_t consistency) {
  const std::uint8_t level =
      consistency == 3 ? static_cast<std::uint8_t>(node.config().read_consistency) : consistency;
  return read_answers_needed(level, std::max<std::size_t>(node.member_count(), 1));
}

// The leading 1 is this member, whose local result exists before a peer is asked. Slots {answer,
// none} therefore give 2.
template <class Answer>
std::size_t tss_answered(const TssAnswers<Answer>& answers) {
  return 1 + static_cast<std::size_t>(std::count_if(answers.begin(), answers.end(),
                                                    [](const auto& a) { return a.has_value(); }));
}

// When the first pass is short of `need`, its failures are logged and the peers without an
// answer get their second chance; the answers it brings fill their gaps.
template <class Answer>
void tss_second_chance_if_short(Node& node, const std::vector<std::string>& peers,
                                const Request& request, TssAnswers<Answer>& answers,
                                TssCauses& first_causes, std::size_t need) {
  // With enough answers the failures are neither logged nor retried; their slots stay empty and
  // the merge passes over them.
  if (tss_answered(answers) >= need) return;
  if (auto lines = first_causes.take(); !lines.empty()) {
    kvoril_types::slog::server_log("kvoril: ts scatter first pass short of quorum (" +
                                   tss_join(lines, "; ") + ") — second chance");
  }
  // Indices rather than addresses, because the same number finds the peer in `peers` and its slot
  // in `answers`.
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (!answers[i]) missing.push_back(i);
  }
  auto [again, causes] = ts_scatter_second_chance<Answer>(node, peers, missing, request);
  // `again` runs parallel to `missing`, not to `answers`. With slots {A, none, none}, `missing` is
  // {1, 2} and again[0] belongs in answers[1].
  for (std::size_t k = 0; k < missing.size(); ++k) {
    if (again[k]) answers[missing[k]] = std::move(again[k]);
  }
  if (!causes.empty()) {
    kvoril_types::slog::server_log("kvoril: ts scatter second chance still short — " +
                                   tss_join(causes, "; "));
  }
}

// Reached once per fan-out, after the second pass, so a shortfall that the second pass repaired
// never raises the failure counter.
TsResult<void> tss_check_quorum(Node& node, std::size_t answered, std::size_t need) {
  if (answered >= need) return {};
  node.counters.read_quorum_failures.fetch_add(1);
  return std::unexpected(EngineError::cluster("read quorum not met: " + std::to_string(answered) +
                                              "/" + std::to_string(need) + " members responded"));
}

// Series and bucket (or evaluation time) to the state the members agree on; `diverged` once two
// members gave different states for the same place.
struct TssPartialMerge {
  // Ordered maps give `take` its order: series by labels, states within a series by bucket.
  std::map<Labels, std::map<std::int64_t, TsPartial>> series;
  std::set<Labels> diverged;

  void add(Labels labels, std::vector<TsPartial>& partials) {
    // A series already known keeps its entry, so states from a further member join those present.
    auto [entry, is_new] = series.try_emplace(std::move(labels));
    for (const TsPartial& p : partials) {
      auto [it, fresh] = entry->second.try_emplace(p.bucket, p);
      // The first state stays in place and a different one just marks the series. The comparison
      // is by bytes, so a NaN with the same bits on both sides is agreement, where == on doubles
      // would report a difference. A bucket that one member alone holds is not a divergence.
      if (!fresh && std::memcmp(&it->second, &p, sizeof(TsPartial)) != 0) {
        diverged.insert(entry->first);
      }
    }
  }

  TsPartialList take() {
    TsPartialList out;
    out.reserve(series.size());
    for (auto& [labels, buckets] : series) {
      // A series can be left without buckets when a member sent it with no states, or when it was
      // cleared for a rebuild and the gather brought nothing back. It is left out of the answer.
      if (buckets.empty()) continue;
      std::vector<TsPartial> states;
      states.reserve(buckets.size());
      for (auto& [bucket, p] : buckets) states.push_back(p);
      out.emplace_back(labels, std::move(states));
    }
    return out;
  }
};

// The partial scatter's shape, the request and the local computation left to the caller: local
// states merged under the read lock, the first pass, the quorum test with its second chance, the
// peers' states merged, and the final quorum test. Timings are noted when `timing` is given.
struct TssTiming {
  // The clock starts when the object is built, so a caller must create it before the work it wants
  // timed.
  SteadyClock::time_point entry = SteadyClock::now();
  std::uint64_t guard_ms = 0;
  std::uint64_t local_ms = 0;
  TssSpans spans;
};

// `local` computes this member's states from the locked database. The caller has already put the
// wire matchers into `request`, and must pass the full matchers here too, because the residual
// ones are derived from them again. A null `timing` turns off both the measuring and the slow
// line.
template <class Local>
TsResult<TssPartialMerge> tss_partials_fanout(Node& node, const TsMatchers& matchers,
                                              const Request& request, std::uint8_t consistency,
                                              const Local& local, TssTiming* timing,
                                              std::string_view table) {
  TssPartialMerge merge;
  {
    // The enclosing block ends the read lock before the network calls. Held longer, it would keep
    // writers waiting for as long as the slowest peer takes.
    auto guard = node.db().try_read();
    if (!guard) return std::unexpected(tss_poisoned());
    const auto computed_from = SteadyClock::now();
    if (timing != nullptr) timing->guard_ms = tss_ms_since(timing->entry, computed_from);
    auto states = KV_TRY(local(***guard));
    // Local states go in first and so are the ones kept wherever a peer differs.
    for (auto& [labels, partials] : states) merge.add(std::move(labels), partials);
    if (timing != nullptr) timing->local_ms = tss_ms_since(computed_from, SteadyClock::now());
  }
  const auto [wire, residual] = ts::split_wire_matchers(matchers);
  // One copy of the peer list serves both passes. Reading it again in between could shift the
  // slots against the addresses.
  const std::vector<std::string> peers = node.peer_addrs();
  TssCauses causes;
  auto answers = tss_first_pass<Response::TsPartials>(node, peers, request, causes,
                                                      timing != nullptr ? &timing->spans : nullptr);
  if (timing != nullptr) {
    // Measured before the second pass, whose time is therefore not part of the logged total. A
    // total of exactly 250 ms is logged, 249 ms is not.
    const std::uint64_t total = tss_ms_since(timing->entry, SteadyClock::now());
    if (total >= static_cast<std::uint64_t>(kTsSlowFanOut.count())) {
      auto spans = timing->spans.copy();
      // Longest first; peers with equal times stay in the order their calls ended.
      std::stable_sort(spans.begin(), spans.end(),
                       [](const auto& a, const auto& b) { return a.second > b.second; });
      std::vector<std::string> rendered;
      for (const auto& [address, ms] : spans) {
        rendered.push_back(address + " " + std::to_string(ms) + "ms");
      }
      kvoril_types::slog::server_log(
          "kvoril: ts windowed scatter " + std::string(table) + " took " + std::to_string(total) +
          "ms (guard " + std::to_string(timing->guard_ms) + "ms, local compute " +
          std::to_string(timing->local_ms) + "ms, peers: " + tss_join(rendered, ", ") + ")");
    }
  }
  const std::size_t need = tss_need(node, consistency);
  tss_second_chance_if_short(node, peers, request, answers, causes, need);
  std::size_t answered = 1;
  for (auto& answer : answers) {
    if (!answer) continue;
    for (auto& [labels, partials] : answer->series) {
      // The residual test must come before the move, which leaves `labels` without its content.
      if (tss_keeps(residual, labels)) merge.add(std::move(labels), partials);
    }
    // A peer that answered counts even when it had no series or when each of its series was
    // dropped.
    ++answered;
  }
  KV_TRY(tss_check_quorum(node, answered, need));
  return merge;
}

// Past this many diverged series one gather of the whole query is cheaper than one per series.
constexpr std::size_t kTssRefetchEach = 32;

}  // namespace

TsResult<TsSeriesList> ts_scatter(Node& node, std::string_view table, const TsMatchers& matchers,
                                  std::int64_t start, std::int64_t end, std::uint8_t consistency) {
  // Nested ordered maps remove duplicate timestamps and sort both levels at once.
  std::map<Labels, std::map<std::int64_t, double>> merged;
  const auto insert = [&merged](Labels labels, const auto& samples) {
    // The entry is made before the samples are looked at, so a series that a peer sends empty
    // still appears in the result, with no samples.
    auto& points = merged[std::move(labels)];
    // Later calls overwrite earlier ones. If one peer gives 30 at timestamp 3 and the next in the
    // list gives 300, the result holds 300.
    for (const auto& [ts, value] : samples) points.insert_or_assign(ts, value);
  };
  {
    auto guard = node.db().try_read();
    if (!guard) return std::unexpected(tss_poisoned());
    auto local = KV_TRY(kvoril_engine::exec::ts_query(***guard, table, matchers, start, end));
    for (auto& [labels, samples] : local) {
      auto& points = merged[std::move(labels)];
      for (const auto& s : samples) points.insert_or_assign(s.ts, s.value);
    }
  }
  const auto [wire, residual] = ts::split_wire_matchers(matchers);
  const std::vector<std::string> peers = node.peer_addrs();
  const Request request = Request::TsQuery{std::string(table), wire, start, end};
  TssCauses causes;
  auto answers = tss_first_pass<Response::TsSeries>(node, peers, request, causes, nullptr);
  const std::size_t need = tss_need(node, consistency);
  tss_second_chance_if_short(node, peers, request, answers, causes, need);
  std::size_t answered = 1;
  for (auto& answer : answers) {
    if (!answer) continue;
    for (auto& [labels, samples] : answer->series) {
      if (!tss_keeps(residual, labels)) continue;
      // Dropped series were skipped above and cost nothing on the meter. A refused tick ends the
      // query at once, whatever the quorum would have been.
      KV_TRY(kvoril_engine::scan_meter::tick(samples.size()));
      insert(std::move(labels), samples);
    }
    ++answered;
  }
  KV_TRY(tss_check_quorum(node, answered, need));
  TsSeriesList out;
  out.reserve(merged.size());
  for (auto& [labels, points] : merged) {
    std::vector<kvoril_tsdb::Sample> samples;
    samples.reserve(points.size());
    for (const auto& [ts, value] : points) samples.push_back({ts, value});
    out.emplace_back(labels, std::move(samples));
  }
  return out;
}

namespace {

// The diverged series' states made again from their members' samples in [from, to] united: no
// member's state is that of the union. `partialize` turns raw series into states. Few diverged
// series are gathered one by one, their labels as equality matchers; many, with the whole query.
template <class Partialize>
TsResult<void> tss_restate_diverged(Node& node, std::string_view table, const TsMatchers& matchers,
                                    std::int64_t from, std::int64_t to, std::uint8_t consistency,
                                    TssPartialMerge& merge, const Partialize& partialize) {
  // The usual case when the replicas agree: no raw samples travel at all.
  if (merge.diverged.empty()) return {};
  TsSeriesList raw;
  // 32 diverged series mean 32 gathers, 33 mean a single one for the whole query.
  if (merge.diverged.size() > kTssRefetchEach) {
    raw = KV_TRY(ts_scatter(node, table, matchers, from, to, consistency));
    // The whole-query gather also brings the series on which the members agreed; their merged
    // states stand and must not be replaced.
    std::erase_if(raw, [&](const auto& s) { return !merge.diverged.contains(s.first); });
  } else {
    for (const Labels& labels : merge.diverged) {
      // The query's own matchers are not repeated, since these labels have already passed them.
      TsMatchers exact;
      for (const auto& [name, value] : labels) exact.push_back(Matcher::equal(name, value));
      // Equality also admits series with more labels than these.
      for (auto& s : KV_TRY(ts_scatter(node, table, exact, from, to, consistency))) {
        if (s.first == labels) raw.push_back(std::move(s));
      }
    }
  }
  // Clearing first removes states that came from one member's samples alone. Without it, a bucket
  // that the gather does not return would keep such a state.
  for (const Labels& labels : merge.diverged) merge.series[labels].clear();
  for (auto& [labels, states] : partialize(raw)) {
    auto& buckets = merge.series[labels];
    for (const TsPartial& p : states) buckets.insert_or_assign(p.bucket, p);
  }
  return {};
}

}  // namespace

TsResult<TsPartialList> ts_partials_scatter(Node& node, std::string_view table,
                                            const TsMatchers& matchers, std::int64_t start,
                                            std::int64_t end, std::int64_t bucket_ms,
                                            std::uint8_t consistency) {
  // Peers get the wire matchers, while the local computation below uses the full list and needs no
  // residual filter afterwards.
  const Request request =
      Request::TsPartials{std::string(table), ts::split_wire_matchers(matchers).first, start, end, bucket_ms};
  auto merge = KV_TRY(tss_partials_fanout(
      node, matchers, request, consistency,
      [&](const Database& db) {
        return kvoril_engine::exec::ts_partials(db, table, matchers, start, end, bucket_ms);
      },
      nullptr, table));
  KV_TRY(tss_restate_diverged(node, table, matchers, start, end, consistency, merge,
                              [&](const TsSeriesList& raw) {
                                // The same bucket width as in the request, so the rebuilt states
                                // fall on the same bucket keys as those they replace.
                                return kvoril_engine::ts_query::ts_partialize(raw, bucket_ms);
                              }));
  return merge.take();
}

TsResult<TsPartialList> ts_windowed_partials_scatter(Node& node, std::string_view table,
                                                     const TsMatchers& matchers, std::int64_t start,
                                                     std::int64_t end, std::int64_t step,
                                                     std::int64_t window,
                                                     std::uint8_t consistency) {
  // Built before anything else, so the wait for the read lock is part of the total.
  TssTiming timing;
  const Request request = Request::TsWindowedPartials{
      std::string(table), ts::split_wire_matchers(matchers).first, start, end, step, window};
  auto merge = KV_TRY(tss_partials_fanout(
      node, matchers, request, consistency,
      [&](const Database& db) {
        return kvoril_engine::exec::ts_windowed_partials(db, table, matchers, start, end, step,
                                                         window);
      },
      &timing, table));
  // The windows reach back `window` before the first evaluation time.
  const __int128 lower = static_cast<__int128>(start) - window;
  // The subtraction is done in 128 bits because `start` may lie near the lowest timestamp. A start
  // of 5,000 and a window of 8,000 give -3,000; a result below INT64_MIN becomes INT64_MIN.
  const std::int64_t from = lower < INT64_MIN ? INT64_MIN : static_cast<std::int64_t>(lower);
  KV_TRY(tss_restate_diverged(
      node, table, matchers, from, end, consistency, merge, [&](const TsSeriesList& raw) {
        // The evaluation times still begin at `start`; the earlier `from` just widens the range of
        // samples fetched.
        return kvoril_engine::ts_query::ts_windowed_partialize(raw, start, end, step, window);
      }));
  return merge.take();
}

}  // namespace kvoril_cluster::node
