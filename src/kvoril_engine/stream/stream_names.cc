// Stream names, owners of internal tables, durations and the stream layer's statistics slot.

#include "kvoril_engine/stream/stream_names.h"

#include <charconv>

#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/job/job_ddl.h"
#include "kvoril_engine/stream/stream_layer.h"
#include "kvoril_types/slog.h"

namespace kvoril_engine::stream {

// The name is split before the prefix goes on, so the prefix lands on the bare part: "sales\x1fs"
// gives "sales\x1f_stream_s". Putting it in front of the whole stored name would make a table in a
// different database.
std::string stream_log_table(std::string_view stream) {
  auto [database, bare] = names::split(stream);
  return names::qualify(database, std::string(kLogPrefix) + std::string(bare));
}

std::optional<std::string> stream_of_log(const Database& db, std::string_view table) {
  auto [database, bare] = names::split(table);
  // A bare name that is just the prefix would stand for a stream with an empty name, hence <= and
  // not <.
  if (bare.size() <= kLogPrefix.size() || !bare.starts_with(kLogPrefix)) return std::nullopt;
  std::string stream = names::qualify(database, bare.substr(kLogPrefix.size()));
  // The prefix alone does not make a log. "_stream_x" is an ordinary table while no stream x
  // exists in the same database, and a log name loses its owner as soon as its stream leaves the
  // catalog.
  if (!db.catalog().streams.contains(stream)) return std::nullopt;
  return stream;
}

std::vector<std::string> streams_on(const Database& db, std::string_view table) {
  std::vector<std::string> out;
  for (const auto& [name, def] : db.catalog().streams) {
    if (def.table == table) out.push_back(name);
  }
  return out;
}

std::vector<StreamName> stream_names(const Database& db) {
  std::vector<StreamName> out;
  for (const auto& [name, def] : db.catalog().streams) {
    auto [database, bare] = names::split(name);
    out.push_back(StreamName{name, std::string(database), std::string(bare)});
  }
  return out;
}

namespace {

// Parses the whole text as a signed integer or gives nothing. std::from_chars takes a minus but no
// plus, so the plus is removed by hand, and "+-5" has to be refused here because "-5" would
// otherwise parse.
std::optional<std::int64_t> whole_int(std::string_view text) {
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text[0] == '-')) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Success with characters left over is still a refusal: "1.5" stops at the dot. A value beyond
  // 64 bits fails through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  // The result is a view into the caller's text and must not outlive it.
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

}  // namespace

std::expected<std::int64_t, EngineError> stream_duration_ms(std::string_view option,
                                                            std::string_view text) {
  auto refused = [&] {
    return std::unexpected(EngineError::constraint(
        std::string(option) + " must be a duration like '24h' (ms/s/m/h/d/w) or integer ms, got '" +
        std::string(text) + "'"));
  };
  // This runs on the untrimmed text, so blanks are accepted with a unit but not around a bare
  // number: " 90 " fails here, is trimmed to "90" below and is refused because '0' is no unit.
  if (auto ms = whole_int(text)) return *ms;
  std::string_view rest = trimmed(text);
  std::int64_t unit = 0;
  // "ms" has to be tested before the single letters. Otherwise "250ms" would be read as seconds
  // with "250m" left as its number, and refused.
  if (rest.ends_with("ms")) {
    unit = 1;
    rest.remove_suffix(2);
  } else if (!rest.empty()) {
    switch (rest.back()) {
      case 's':
        unit = 1000;
        break;
      case 'm':
        unit = 60000;
        break;
      case 'h':
        unit = 3600000;
        break;
      case 'd':
        unit = 86400000;
        break;
      case 'w':
        unit = 604800000;
        break;
      default:
        return refused();
    }
    rest.remove_suffix(1);
  } else {
    return refused();
  }
  // The second trim allows a blank before the unit: "90 s" leaves "90 ". A unit without a number,
  // such as "h", leaves an empty text, which whole_int refuses.
  auto value = whole_int(trimmed(rest));
  if (!value) return refused();
  std::int64_t ms = 0;
  // An overflowing product is no duration at all.
  if (__builtin_mul_overflow(*value, unit, &ms)) return refused();
  return ms;
}

void count_lost_event(std::string_view stream, std::string_view log, std::string_view error) {
  // Relaxed order is enough because the counter is a plain tally and publishes no other data.
  STREAM_EVENTS_LOST.fetch_add(1, std::memory_order_relaxed);
  kvoril_types::slog::server_log("kvoril: stream " + std::string(stream) + " could not append to " +
                                 std::string(log) + " (" + std::string(error) +
                                 "); the log is now behind its table");
}

bool install_stream_stats(Database& db, std::shared_ptr<const StreamStats> stats) {
  StreamEventLayer* layer = stream_layer(db);
  // False has two causes: the database has no StreamEventLayer, or that layer's slot is already
  // taken.
  return layer != nullptr && layer->install_stats(std::move(stats));
}

std::shared_ptr<const StreamStats> stream_stats(const Database& db) {
  const StreamEventLayer* layer = stream_layer(db);
  return layer != nullptr ? layer->stats() : nullptr;
}

}  // namespace kvoril_engine::stream

namespace kvoril_engine::exec {

std::optional<std::string> Database::stream_log_owner(std::string_view table) const {
  // The feature tables are asked first, so a name they claim is not looked up among the streams.
  // The text returned below carries the bare stream name without its database.
  if (auto owner = feature_table_owner(table)) return owner;
  auto stream = stream::stream_of_log(*this, table);
  if (!stream) return std::nullopt;
  return "stream '" + std::string(names::split(*stream).second) + "'";
}

}  // namespace kvoril_engine::exec
