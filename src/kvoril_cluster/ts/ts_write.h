#pragma once
// The member-to-member side of time-series tables: the answers a member gives to the
// time-series requests, the split of label matchers into what travels and what the asker
// applies itself, the exchange that makes one series agree between two members, and the
// time-series leg of a repair pass.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvoril_cluster/internode/request.h"
#include "kvoril_cluster/internode/response.h"
#include "kvoril_engine/error.h"
#include "kvoril_tsdb/matcher.h"
#include "kvoril_tsdb/tsdb.h"

namespace kvoril_cluster::node {
class Node;
}

namespace kvoril_cluster::ts {

using internode::Request;
using internode::Response;
using kvoril_engine::EngineError;
using Labels = std::vector<std::pair<std::string, std::string>>;

// Samples of one series are pushed to a peer in requests of at most this many.
inline constexpr std::size_t kPushChunk = 10'000;
// Reconciliation reads and pulls at most one day of a series at a time.
inline constexpr std::int64_t kWindowMs = 86'400'000;
// The windowed-partials answer that takes this long in all is logged.
inline constexpr std::int64_t kSlowPartialsMs = 250;

// ---- Serving ----
Response serve(node::Node& node, const Request::TsAppend& r);
// The answer to an append the store took with these counts: an Ack, carrying the refusals when
// the store refused any sample.
Response append_answer(const kvoril_tsdb::store::AppendCounts& counts);
Response serve(node::Node& node, const Request::TsQuery& r);
Response serve(node::Node& node, const Request::TsQueryCapped& r);
Response serve(node::Node& node, const Request::TsMerge& r);
Response serve(node::Node& node, const Request::TsSummary& r);
Response serve(node::Node& node, const Request::TsPartials& r);
Response serve(node::Node& node, const Request::TsWindowedPartials& r);
Response serve(node::Node& node, const Request::TsSeriesSets& r);
Response serve(node::Node& node, const Request::TsLocalRange& r);

// One attempt of a capped query over [from, to]: the series and whether they stayed within
// `cap` (no cap: the whole answer, which always fits), or the text to answer instead.
using CappedAttempt =
    std::function<std::expected<std::pair<internode::SeriesPoints, bool>, std::string>(
        std::int64_t from, std::int64_t to, std::optional<std::uint64_t> cap)>;
// The end of the next, narrower window of a capped query over [t0, e]: t0 + (e - t0) / 8, the
// difference saturating at the largest signed value.
std::int64_t narrowed_end(std::int64_t t0, std::int64_t e);
// The window narrowing of a capped query: the window [t0, e] shrinks to [t0, t0 + (e - t0) / 8]
// until its answer fits the cap; a single instant is answered whole. `resume_t0` follows the
// last instant answered when the answer stopped short of t1.
std::expected<Response::TsSeriesPage, std::string> narrow_capped(std::int64_t t0, std::int64_t t1,
                                                                 std::uint32_t cap,
                                                                 const CappedAttempt& attempt);

// Attempts against this member's store, each under its own hold of the local lock: the bounded
// read (its busy text when it gives nothing) or the blocking one. A store or lock failure is
// also kept in `failure` when given, for callers that report it as it is.
CappedAttempt store_attempt(node::Node& node, std::string table,
                            std::vector<kvoril_tsdb::store::Matcher> matchers, bool bounded,
                            std::shared_ptr<std::optional<EngineError>> failure = nullptr);

// The slow-answer line of a windowed-partials answer, none under the threshold.
std::optional<std::string> slow_partials_line(std::string_view table, std::int64_t guard_ms,
                                              std::int64_t compute_ms);

// Wire matchers as store matchers: equality, or inequality when negated.
std::vector<kvoril_tsdb::store::Matcher> store_matchers(const internode::Matchers& wire);

// ---- Asking ----
// Equality and inequality matchers travel; the regular-expression kinds stay with the asker.
// Both lists keep the input order.
std::pair<internode::Matchers, std::vector<kvoril_tsdb::store::Matcher>> split_wire_matchers(
    const std::vector<kvoril_tsdb::store::Matcher>& matchers);

// Makes one series (and any stored series whose labels include all of its pairs) agree between
// this member and the peer at `peer_addr`: day by day over the range either member holds for
// it, the peer's samples are merged here and then this member's are pushed there. Empty
// stretches of the range are stepped over in a few capped probes rather than walked day by day.
std::expected<void, EngineError> ts_reconcile_series(node::Node& node, std::string_view table,
                                                     const std::string& peer_addr,
                                                     const Labels& labels);

// A capped query with a cap of one sample over [from, to], as a member answers it.
using PageFn =
    std::function<std::expected<Response::TsSeriesPage, std::string>(std::int64_t, std::int64_t)>;
// Where the samples in [from, to] begin, found with pages of one sample each halving the window
// at least: the earliest sample itself, or a timestamp at most `precision` - 1 before it (never
// after it). None when the window holds none; a failed page is returned as its text.
std::expected<std::optional<std::int64_t>, std::string> series_start_near(std::int64_t from,
                                                                          std::int64_t to,
                                                                          std::int64_t precision,
                                                                          const PageFn& page);

// The time-series leg of a repair pass: per table and peer, every series this member is the
// first replica of whose summary the peer lacks or holds differently is reconciled. The count of
// series reconciled; a local failure or a failed reconciliation ends the leg with its error.
std::expected<std::uint64_t, EngineError> ts_repair_leg(node::Node& node);

}  // namespace kvoril_cluster::ts
