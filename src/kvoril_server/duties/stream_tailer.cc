#include "kvoril_server/duties/stream_tailer.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_server/duties/lane_start.h"
#include "kvoril_server/session/session_entry.h"
#include "kvoril_sql/bind.h"
#include "kvoril_sql/parser.h"
#include "kvoril_storage/posfile.h"
#include "kvoril_types/slog.h"

namespace kvoril_server::streams {
namespace {

namespace ast = kvoril_sql::ast;
namespace names = kvoril_engine::names;
using kvoril_types::value::Value;

void server_log(const std::string& line) { kvoril_types::slog::server_log(line); }

// The template's table replaced by the log table of the session's database, and its `?` by the
// cursor. A reference led by U+001F is kept whole, so a name holding a full stop stays one name.
std::expected<ast::Statement, std::string> log_select(std::string_view sql, std::string_view log,
                                                      const std::optional<std::string>& cursor) {
  auto parsed = kvoril_sql::parser::parse(sql);
  if (!parsed) return std::unexpected("parse error: " + parsed.error().to_string());
  ast::Statement st = std::move(*parsed);
  if (cursor) {
    const Value values[] = {Value::from_string(*cursor)};
    auto bound = kvoril_sql::bind::bind(st, values);
    if (!bound) return std::unexpected(bound.error().to_string());
    st = std::move(*bound);
  }
  st.get_if<ast::Select>()->from = std::string(1, names::kSeparator) + std::string(log);
  return st;
}

// What the registry shows for a statement built from a template.
std::string shown(std::string_view sql, std::string_view log) {
  std::string out(sql);
  out.replace(out.find("log"), 3, log);
  return out;
}

void save_positions(shared::Context& ctx, const Positions& positions) {
  std::string text;
  {
    auto guard = positions->try_lock();
    if (!guard) return;
    text = positions_text(**guard);
  }
  const std::optional<std::string> dir = ctx.backend().data_dir();
  if (!dir) return;
  const std::filesystem::path base(*dir);
  auto fs = kvoril_storage::posfile::default_file_system();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // A failed write keeps the previous file; the next batch writes again.
  (void)kvoril_storage::posfile::replace_file_durably(*fs, base / kTailFile, base / kTailTmpFile,
                                                      {bytes, text.size()});
}

// Sets the stream's entry unless the positions are poisoned.
void set_position(const Positions& positions, const std::string& stream, TailPosition position) {
  if (auto guard = positions->try_lock()) (**guard)[stream] = std::move(position);
}

}  // namespace

std::string TailStats::fmt() const {
  std::string out = "TailStats { positions: {";
  if (auto guard = positions->try_lock()) {
    bool first = true;
    for (const auto& [name, p] : **guard) {
      out += first ? " " : ", ";
      first = false;
      out += nlohmann::json(name).dump() +
             ": TailPosition { last_id: " + nlohmann::json(p.last_id).dump() +
             ", lag: " + std::to_string(p.lag) + ", consumers: " + std::to_string(p.consumers) +
             " }";
    }
    if (!first) out += " ";
  } else {
    out += " <poisoned> ";
  }
  return out + "} }";
}

TailStats::Figures TailStats::stats(std::string_view stream) const {
  auto guard = positions->try_lock();
  if (!guard) return {};
  auto it = (**guard).find(std::string(stream));
  if (it == (**guard).end()) return {};
  return {it->second.consumers, it->second.lag};
}

PositionMap load_positions(const std::optional<std::filesystem::path>& dir) {
  PositionMap out;
  if (!dir) return out;
  auto fs = kvoril_storage::posfile::default_file_system();
  auto bytes = kvoril_storage::posfile::read_file(*fs, *dir / kTailFile);
  if (!bytes) return out;
  return parse_positions({reinterpret_cast<const char*>(bytes->data()), bytes->size()});
}

PositionMap parse_positions(std::string_view text) {
  PositionMap out;
  auto parsed = base::json::from_str<std::map<std::string, std::string>>(text);
  if (!parsed) return out;
  for (auto& [name, id] : *parsed) out[name] = TailPosition{std::move(id), 0, 0};
  return out;
}

std::string positions_text(const PositionMap& positions) {
  std::map<std::string, std::string> ids;
  for (const auto& [name, p] : positions) ids[name] = p.last_id;
  return base::json::to_string_compact(ids);
}

std::string event_payload(const Row& row) {
  auto column = [&](std::size_t i) {
    return i < row.size() ? row[i].to_json().dump() : std::string("null");
  };
  return "{\"doc\":" + column(4) + ",\"id\":" + column(0) + ",\"k\":" + column(2) +
         ",\"op\":" + column(1) + ",\"ts\":" + column(3) + "}";
}

std::expected<std::vector<Row>, std::string> query(shared::Context& ctx, std::string database,
                                                   ast::Statement statement, std::string sql) {
  const std::string user = ctx.superuser();
  auto response = shared::execute_session_statement_via(
      ctx, user, database, std::move(sql), std::move(statement), shared::kConsistencyUnset,
      queries::kInternalVia, nullptr);
  namespace msg = kvoril_proto::message;
  if (const auto* rows = std::get_if<msg::Rows>(&response.body)) return rows->rows;
  if (const auto* error = std::get_if<msg::Error>(&response.body)) {
    return std::unexpected(error->message);
  }
  return std::vector<Row>{};
}

std::expected<std::string, std::string> last_id(shared::Context& ctx, std::string_view database,
                                                std::string_view log_table) {
  constexpr std::string_view kSql = "SELECT id FROM log ORDER BY id DESC LIMIT 1";
  auto st = log_select(kSql, log_table, std::nullopt);
  if (!st) return std::unexpected(st.error());
  auto rows = query(ctx, std::string(database), std::move(*st), shown(kSql, log_table));
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty() || rows->front().empty()) return std::string();
  const std::string* id = rows->front().front().get_string();
  return id != nullptr ? *id : std::string();
}

std::expected<bool, std::string> tick(shared::Context& ctx, Tailer& tailer, const Log& log) {
  const std::vector<kvoril_engine::stream::StreamName> streams = ctx.backend().streams();
  const Positions& positions = tailer.positions;
  if (!tailer.present_at_start) {
    tailer.present_at_start.emplace();
    for (const auto& s : streams) tailer.present_at_start->insert(s.stored);
  }
  {
    auto guard = positions->try_lock();
    if (streams.empty()) {
      if (guard) (**guard).clear();
      return false;
    }
    if (!guard) return std::unexpected(std::string("positions poisoned"));
    std::erase_if(**guard, [&](const auto& entry) {
      return std::ranges::none_of(streams, [&](const auto& s) { return s.stored == entry.first; });
    });
  }
  const std::shared_ptr<shared::Broker> broker = ctx.broker_cell().get();
  for (const auto& stream : streams) {
    const std::string log_table(
        names::split(kvoril_engine::stream::stream_log_table(stream.stored)).second);
    const std::string topic = "$stream/" + stream.database + "/" + stream.bare;
    const std::uint64_t consumers = broker ? broker->subscribers(topic) : 0;
    std::optional<std::string> last;
    {
      auto guard = positions->try_lock();
      if (!guard) return std::unexpected(std::string("positions poisoned"));
      if (auto it = (**guard).find(stream.stored); it != (**guard).end()) last = it->second.last_id;
    }
    if (!last) {
      // First sighting: a stream that was there when the tailer started resumes at the end of
      // its log, one created since then from its beginning.
      std::string start;
      if (tailer.present_at_start->contains(stream.stored)) {
        auto id = last_id(ctx, stream.database, log_table);
        if (!id) return std::unexpected(id.error());
        start = std::move(*id);
      }
      tailer.present_at_start->erase(stream.stored);
      set_position(positions, stream.stored, TailPosition{std::move(start), 0, consumers});
      // Kept at once: a restart before the first batch would otherwise start at the end again
      // and lose the events written meanwhile.
      save_positions(ctx, positions);
      continue;
    }
    tailer.present_at_start->erase(stream.stored);

    constexpr std::string_view kCount = "SELECT count(*) FROM log WHERE id > ?";
    auto count_st = log_select(kCount, log_table, *last);
    if (!count_st) return std::unexpected(count_st.error());
    auto counted = query(ctx, stream.database, std::move(*count_st), shown(kCount, log_table));
    if (!counted) return std::unexpected(counted.error());
    std::int64_t behind = 0;
    if (!counted->empty() && !counted->front().empty()) {
      if (auto n = counted->front().front().get_int()) behind = *n;
    }
    if (behind > kMaxBehind) {
      auto id = last_id(ctx, stream.database, log_table);
      if (!id) return std::unexpected(id.error());
      log("kvoril: stream " + stream.stored + " tail is " + std::to_string(behind) +
          " events behind; skipping to the end (replay from the log if you need them)");
      set_position(positions, stream.stored, TailPosition{std::move(*id), 0, consumers});
      save_positions(ctx, positions);
      continue;
    }

    constexpr std::string_view kBatchSql =
        "SELECT id, op, k, ts, doc FROM log WHERE id > ? ORDER BY id LIMIT 256";
    auto batch_st = log_select(kBatchSql, log_table, *last);
    if (!batch_st) return std::unexpected(batch_st.error());
    auto rows = query(ctx, stream.database, std::move(*batch_st), shown(kBatchSql, log_table));
    if (!rows) return std::unexpected(rows.error());
    std::string position = *last;
    std::int64_t taken = 0;
    for (const Row& row : *rows) {
      const std::string* id = row.empty() ? nullptr : row.front().get_string();
      if (id == nullptr) continue;
      if (broker) {
        const std::string payload = event_payload(row);
        broker->publish(topic, kvoril_storage::SharedBytes(
                                   std::vector<std::uint8_t>(payload.begin(), payload.end())));
      }
      position = *id;
      ++taken;
    }
    const std::uint64_t lag = behind > taken ? static_cast<std::uint64_t>(behind - taken) : 0;
    set_position(positions, stream.stored, TailPosition{std::move(position), lag, consumers});
    // Written only once the broker has the batch, so a restart repeats at most this batch.
    if (taken > 0) save_positions(ctx, positions);
  }
  return true;
}

void tailer_loop(shared::Context& ctx, Tailer& tailer, const Sleep& sleep, const Log& log) {
  while (true) {
    auto ticked = tick(ctx, tailer, log);
    if (!ticked) log("kvoril: stream tail: " + ticked.error());
    if (!sleep(ticked && *ticked ? kBusyPause : kIdlePause)) return;
  }
}

std::expected<void, std::string> spawn(std::shared_ptr<shared::Context> ctx) {
  std::optional<std::filesystem::path> dir;
  if (auto d = ctx->backend().data_dir()) dir = *d;
  auto positions =
      std::make_shared<base::Mutex<PositionMap>>("stream tail positions", load_positions(dir));
  ctx->backend().set_stream_stats(std::make_shared<TailStats>(positions));
  return jobs::start_detached([ctx = std::move(ctx), positions]() mutable {
    Tailer tailer{std::move(positions), std::nullopt};
    tailer_loop(*ctx, tailer, jobs::sleep_and_go_on, server_log);
  });
}

}  // namespace kvoril_server::streams
