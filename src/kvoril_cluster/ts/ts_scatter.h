#pragma once
// Time-series reads across the cluster. Series are not looked up on their replicas at read time:
// every member is asked, this one included, and the answers are united. A first pass that stays
// short of the read quorum gives the members without a usable answer one more try, each over a
// fresh connection limited to two seconds; the members' failures are logged only then.
//
// Raw samples unite by timestamp, later members in peer-list order deciding a timestamp several
// hold. Partial states cannot be united that way: when two members hold different states for one
// series and bucket (a replica missed samples, or holds other values), no state of either is the
// state of the union, so the query is answered from the united raw samples instead.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>

#include "kvoril_cluster/node/node.h"
#include "kvoril_engine/error.h"
#include "kvoril_engine/exec/db/database.h"

namespace kvoril_cluster::node {

using TsSeriesList = Database::TsSeriesList;
using TsPartialList = Database::TsPartials;
using TsMatchers = Database::TsMatchers;
template <class T>
using TsResult = std::expected<T, kvoril_engine::EngineError>;

inline constexpr std::chrono::seconds kTsSecondChanceTimeout{2};
// A windowed fan-out at least this long logs its timings.
inline constexpr std::chrono::milliseconds kTsSlowFanOut{250};

// Every series of the table that the matchers select, with its samples in [start, end], from
// every member at the consistency byte (3: the node's default read level). A failing local query
// is returned as it is and no peer is asked; each peer series is counted on the statement's scan
// meter before it is merged. Series ascend by labels, samples by timestamp.
TsResult<TsSeriesList> ts_scatter(Node& node, std::string_view table, const TsMatchers& matchers,
                                  std::int64_t start, std::int64_t end, std::uint8_t consistency);

// One partial state per series and bucket of `bucket_ms`, in the form Database::ts_partials gives.
TsResult<TsPartialList> ts_partials_scatter(Node& node, std::string_view table,
                                            const TsMatchers& matchers, std::int64_t start,
                                            std::int64_t end, std::int64_t bucket_ms,
                                            std::uint8_t consistency);

// One partial state per series and evaluation time start + k*step, over the window ending there,
// in the form Database::ts_windowed_partials gives. A fan-out of kTsSlowFanOut or longer logs
// how its time was spent.
TsResult<TsPartialList> ts_windowed_partials_scatter(Node& node, std::string_view table,
                                                     const TsMatchers& matchers, std::int64_t start,
                                                     std::int64_t end, std::int64_t step,
                                                     std::int64_t window, std::uint8_t consistency);

}  // namespace kvoril_cluster::node
