#include "kvoril_server/session/sentinel.h"

#include <thread>

#include "base/text.h"
#include "base/thread.h"
#include "kvoril_server/context.h"
#include "kvoril_server/duties/memtier.h"
#include "kvoril_types/slog.h"

namespace kvoril_server::queries {
namespace {

std::string tail_of(const QueryRegistry& registry, const Running& r) {
  return "user=" + r.user + " via=" + r.via + " elapsed=" + std::to_string(registry.elapsed_ms(r)) +
         "ms rows_examined=" + std::to_string(r.rows_examined()) + " sql=" + r.sql;
}

}  // namespace

bool node_overloaded() { return memtier::GUARD().over.load(); }

std::optional<std::string> sentinel_round(shared::Context& ctx, bool overloaded) {
  auto config = ctx.config_snapshot();
  if (!base::equals_ignore_ascii_case(config.iwm.sentinel, "auto") || !overloaded) return std::nullopt;
  auto& registry = ctx.queries();
  auto killed = registry.sentinel_step();
  if (!killed) return std::nullopt;
  return "kvoril: IWM sentinel killed query " + std::to_string(killed->first.id) + " (score " +
         score_to_string(killed->second) + "): " + tail_of(registry, killed->first);
}

std::vector<std::string> reaper_round(shared::Context& ctx) {
  std::vector<std::string> lines;
  if (!ctx.config_snapshot().iwm.disconnect_cancellation) return lines;
  auto& registry = ctx.queries();
  for (const Running& r : registry.reap_disconnected(std::chrono::seconds(1)))
    lines.push_back("kvoril: cancelled query " + std::to_string(r.id) +
                    " — client disconnected: " + tail_of(registry, r));
  return lines;
}

void spawn_sentinel(const std::shared_ptr<shared::Context>& ctx) {
  base::spawn("iwm-sentinel", [ctx] {
    while (true) {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      if (auto line = sentinel_round(*ctx, node_overloaded())) kvoril_types::slog::server_log(*line);
    }
  }).detach();
}

void spawn_disconnect_reaper(const std::shared_ptr<shared::Context>& ctx) {
  base::spawn("disconnect-reaper", [ctx] {
    while (true) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      for (const auto& line : reaper_round(*ctx)) kvoril_types::slog::server_log(line);
    }
  }).detach();
}

}  // namespace kvoril_server::queries
