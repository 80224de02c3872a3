#pragma once
// The change-stream tailer: one thread that follows every stream's log and hands each new event
// to the MQTT broker on "$stream/<database>/<stream>", at most 256 per stream a pass, 250 ms
// between passes while any stream exists and 1 s otherwise. The last id passed on per stream is
// kept in stream_tail.json of the data directory, replaced crash-safe after each batch the broker
// took and after each first sighting or jump, so a restart resumes after it and repeats at most
// the batch in flight. Without a broker the events are consumed all the same.
//
// A stream the tailer first meets while it runs starts at the beginning of its log (its events
// all postdate its creation, backfills included); a stream already there when the tailer started
// and missing from the file starts at the end. A stream more than 10000 events behind jumps to
// the end of its log.
//
// Its SQL runs through the session statement entry as the configured superuser, built as syntax
// trees: names and ids never become SQL text.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "kvoril_engine/stream/stream_names.h"
#include "kvoril_server/context.h"

namespace kvoril_server::streams {

using Log = std::function<void(const std::string&)>;
// Sleeps for the pause; false ends the loop (tests only: the server's sleep never does).
using Sleep = std::function<bool(std::chrono::milliseconds)>;
using Row = std::vector<kvoril_types::value::Value>;

inline constexpr std::size_t kBatch = 256;
inline constexpr std::int64_t kMaxBehind = 10000;
inline constexpr std::chrono::milliseconds kBusyPause{250};
inline constexpr std::chrono::milliseconds kIdlePause{1000};
inline constexpr std::string_view kTailFile = "stream_tail.json";
inline constexpr std::string_view kTailTmpFile = "stream_tail.json.tmp";

struct TailPosition {
  std::string last_id;  // empty: from the beginning of the log
  std::uint64_t lag = 0;
  std::uint64_t consumers = 0;
  friend bool operator==(const TailPosition&, const TailPosition&) = default;
};

using PositionMap = std::map<std::string, TailPosition>;  // by stored stream name
using Positions = std::shared_ptr<base::Mutex<PositionMap>>;

// The tailer's figures as SHOW STREAMS reads them.
class TailStats final : public kvoril_engine::stream::StreamStats {
 public:
  explicit TailStats(Positions positions) : positions(std::move(positions)) {}
  std::string fmt() const override;
  // (0, 0) without an entry or with the positions poisoned.
  Figures stats(std::string_view stream) const override;

  Positions positions;
};

// What the tailer keeps between passes.
struct Tailer {
  Positions positions;
  // The streams listed by the first pass and not yet met: they start at the end of their logs.
  std::optional<std::set<std::string>> present_at_start;
};

// stream_tail.json of `dir` read back; empty for a missing directory, an unreadable file or any
// text that is not one object of string members.
PositionMap load_positions(const std::optional<std::filesystem::path>& dir);
// The same for the file's text.
PositionMap parse_positions(std::string_view text);
// The file text: one object of stored names to last ids, without blanks.
std::string positions_text(const PositionMap& positions);
// {"doc":…,"id":…,"k":…,"op":…,"ts":…} of a row of id, op, k, ts, doc; null for a missing column.
std::string event_payload(const Row& row);

// Runs one statement in `database` as the configured superuser via "internal": the rows of a row
// set, none for any other answer, or the error text. `sql` is only what the query registry shows.
std::expected<std::vector<Row>, std::string> query(shared::Context& ctx, std::string database,
                                                   kvoril_sql::ast::Statement statement,
                                                   std::string sql);
// The greatest id of the log table (bare name) of `database`; empty for an empty log.
std::expected<std::string, std::string> last_id(shared::Context& ctx, std::string_view database,
                                                std::string_view log_table);

// One pass over all streams; true when at least one stream exists.
std::expected<bool, std::string> tick(shared::Context& ctx, Tailer& tailer, const Log& log);

// Passes until `sleep` answers false; the first pass runs at once.
void tailer_loop(shared::Context& ctx, Tailer& tailer, const Sleep& sleep, const Log& log);

// Loads the positions, installs their figures in the engine and starts the tailer thread.
std::expected<void, std::string> spawn(std::shared_ptr<shared::Context> ctx);

}  // namespace kvoril_server::streams
