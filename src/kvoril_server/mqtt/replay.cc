#include "kvoril_server/mqtt/replay.h"

#include <algorithm>
#include <set>

#include "kvoril_types/slog.h"

namespace kvoril_server::mqtt::conn {

namespace fsm = kvoril_mqtt::session_fsm;
namespace codec = kvoril_mqtt::codec;
using session::AppMsg;
using session::DeliverOpts;
using session::Session;

namespace {

std::uint8_t qos_of(std::int64_t qos) {
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(qos, 0, 2));
}

// The rows already under way, in sequence order, with their identifiers entered in the window.
std::vector<QueueRow> reserve_inflight(Broker& broker, Session& s) {
  auto rows = broker.store().queue_inflight(*s.client_id);
  if (!rows) {
    kvoril_types::slog::server_log("mqtt: replay read failed: " + rows.error());
    return {};
  }
  std::erase_if(*rows, [](const QueueRow& r) { return r.state <= 0 || r.packet_id == 0; });
  // Newest first, to keep one row per identifier: an older row under the same identifier was
  // acknowledged on a connection that ended before its deletion was written.
  std::sort(rows->begin(), rows->end(),
            [](const QueueRow& a, const QueueRow& b) { return a.seq > b.seq; });
  std::set<std::uint16_t> taken;
  std::erase_if(*rows, [&](const QueueRow& r) { return !taken.insert(r.packet_id).second; });
  std::reverse(rows->begin(), rows->end());
  s.with_inner([&](session::SessionInner& inner) {
    for (const QueueRow& r : *rows) {
      std::uint8_t state = r.state == 2         ? fsm::kAwaitPubcomp
                           : qos_of(r.qos) == 2 ? fsm::kAwaitPubrec
                                                : fsm::kAwaitPuback;
      inner.window.inflight[r.packet_id] = state;
      inner.inflight_seq[r.packet_id] = static_cast<std::uint64_t>(r.seq);
    }
  });
  return std::move(*rows);
}

// Hands one row to the session; false once the session is closed. `reserved`: the row's
// identifier is held for it in the window; any other row goes out as a fresh message.
bool feed(Broker& broker, Session& s, const QueueRow& row, std::size_t limit, bool reserved) {
  std::int64_t now = broker.now_ms();
  auto seq = static_cast<std::uint64_t>(row.seq);
  if (row.expires_at > 0 && row.expires_at <= now) {
    if (reserved) {
      // Its identifier was reserved up front; release it with the row.
      s.with_inner([&](session::SessionInner& inner) {
        inner.window.inflight.erase(row.packet_id);
        inner.inflight_seq.erase(row.packet_id);
      });
    }
    broker.push_delete(*s.client_id, seq);
    return true;
  }
  std::uint8_t qos = qos_of(row.qos);
  if (reserved && row.state == 2) {
    s.with_inner([&](session::SessionInner& inner) {
      inner.window.inflight[row.packet_id] = fsm::kAwaitPubcomp;
      inner.inflight_seq[row.packet_id] = seq;
    });
    s.send_control(codec::Pubrel{row.packet_id, 0, {}});
    return true;
  }
  const bool resumed = reserved;
  auto msg = std::make_shared<const AppMsg>(
      AppMsg{row.topic, props_from_json(row.props), row.payload, row.expires_at, false, qos});
  DeliverOpts opts{
      seq,   {},      resumed ? std::optional<std::uint16_t>(row.packet_id) : std::nullopt,
      false, resumed, qos};
  auto inner = s.lock();
  while (!inner->closed && inner->outbox.size() >= limit) s.wait(inner);
  if (inner->closed) return false;
  inner->outbox.emplace_back(std::move(msg), std::move(opts));
  s.wake(*inner);
  return true;
}

// The rows under way go first: their identifiers fill the window, and a fresh row ahead of
// them would wait for acknowledgements of messages not yet resent.
void run_replay(Broker& broker, Session& s, std::size_t limit, std::vector<QueueRow> under_way) {
  std::set<std::int64_t> fed;
  for (const QueueRow& row : under_way) {
    if (!feed(broker, s, row, limit, true)) return;
    fed.insert(row.seq);
  }
  std::int64_t last = -1;
  bool final_pass = false;
  while (true) {
    std::vector<QueueRow> page;
    if (auto r = broker.store().queue_page(*s.client_id, last, kReplayPage); r) {
      page = std::move(*r);
    } else {
      kvoril_types::slog::server_log("mqtt: replay read failed: " + r.error());
    }
    if (page.empty()) {
      if (final_pass) return;
      s.replaying.store(false, std::memory_order_release);
      final_pass = true;
      continue;
    }
    for (const QueueRow& row : page) {
      last = std::max(last, row.seq);
      if (fed.contains(row.seq)) continue;
      if (!feed(broker, s, row, limit, false)) return;
    }
  }
}

}  // namespace

void spawn_replay(std::shared_ptr<Broker> broker, std::shared_ptr<Session> session,
                  std::size_t outbox_limit) {
  auto under_way = reserve_inflight(*broker, *session);
  auto t =
      base::spawn_sized("mqtt-replay", session::kThreadStack,
                        [broker, session, outbox_limit, rows = std::move(under_way)]() mutable {
                          run_replay(*broker, *session, outbox_limit, std::move(rows));
                        });
  if (t) t->detach();
}

}  // namespace kvoril_server::mqtt::conn
