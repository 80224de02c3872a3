/*
 * Backs broker tests with a BrokerStore held in ordered maps, a clock that reads a settable
 * number, and helpers that put sessions and stored metadata straight into the broker's own tables.
 * The store's maps, counters and failure switches are public, so a test can prepare rows or make
 * writes fail, let the broker run, and then inspect what it left behind. Each store method takes
 * the store's one mutex, so broker threads and the test may call them concurrently. The fixture
 * joins the pieces in SetUp: context first, then the store, then the broker that receives both and
 * the clock.
 */
#pragma once
// Test fixtures of the broker: an in-memory offline queue, a test clock and sessions.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <tuple>

#include "kvoril_server/context.h"
#include "kvoril_server/mqtt/broker.h"
#include "kvoril_server/mqtt/lock_order.h"
#include "kvoril_server/testing/context_testing.h"

namespace kvoril_server::mqtt::testing {

// The offline queue as a map keyed like the table (client, seq); an append with a key that is
// already there replaces the row, as a plain INSERT does.
class MemStore : public BrokerStore {
 public:
  std::expected<void, std::string> queue_append(std::span<const QueueInsert> in) override {
    std::lock_guard lock(mu);
    // Counts calls, not rows, and counts a refused call too: a batch of three rows adds one, and
    // so does an append that fails.
    ++appends;
    if (fail_appends) return std::unexpected(std::string("disk full"));
    for (const QueueInsert& r : in) {
      rows[{r.client_id, r.seq}] =
          QueueRow{r.topic, r.payload, r.props, r.seq, r.qos, r.state, r.expires_at, 0};
    }
    return {};
  }
  std::expected<std::vector<QueueRow>, std::string> queue_page(std::string_view client,
                                                               std::int64_t after,
                                                               std::size_t limit) override {
    std::lock_guard lock(mu);
    ++page_reads;
    std::vector<QueueRow> out;
    // The map orders by client and then seq, so one client's rows lie together and the loop can
    // stop at the first foreign key. upper_bound starts strictly behind `after`, which lets a
    // caller pass the last seq it saw: with rows 3, 5 and 9, after 3 and limit 1 the page is row
    // 5. A limit of 0 gives an empty page.
    for (auto it = rows.upper_bound({std::string(client), after});
         it != rows.end() && it->first.first == client && out.size() < limit; ++it) {
      out.push_back(it->second);
    }
    return out;
  }
  std::expected<std::vector<QueueRow>, std::string> queue_inflight(
      std::string_view client) override {
    std::lock_guard lock(mu);
    std::vector<QueueRow> out;
    for (const auto& [key, row] : rows) {
      // Both conditions are needed: a row with a positive state but packet id 0 is not reported.
      // Rows come back in ascending seq.
      if (key.first == client && row.state > 0 && row.packet_id != 0) out.push_back(row);
    }
    return out;
  }
  std::expected<void, std::string> queue_mark(std::string_view client, std::int64_t seq,
                                              std::int64_t state,
                                              std::uint16_t packet_id) override {
    std::lock_guard lock(mu);
    auto it = rows.find({std::string(client), seq});
    // Marking needs an existing row, whereas queue_delete below succeeds for a missing one.
    if (it == rows.end()) return std::unexpected(std::string("no such row"));
    it->second.state = state;
    it->second.packet_id = packet_id;
    return {};
  }

  std::expected<void, std::string> queue_delete(std::string_view client,
                                                std::int64_t seq) override {
    std::lock_guard lock(mu);
    rows.erase({std::string(client), seq});
    return {};
  }
  std::expected<void, std::string> session_upsert(const SessionRow& row) override {
    std::lock_guard lock(mu);
    sessions[row.client_id] = row;
    return {};
  }
  std::expected<void, std::string> session_wipe(std::string_view client) override {
    std::lock_guard lock(mu);
    sessions.erase(std::string(client));
    // Session, subscriptions and queued rows go under one lock, so no other store call sees a
    // half-wiped client. Retained messages are keyed by topic and stay.
    std::erase_if(subs, [&](const auto& e) { return e.first.first == client; });
    std::erase_if(rows, [&](const auto& e) { return e.first.first == client; });
    return {};
  }
  std::expected<std::vector<std::string>, std::string> subs_for(std::string_view client) override {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    // Yields the filters only, in sorted order; the stored options are left out.
    for (const auto& [key, opts] : subs)
      if (key.first == client) out.push_back(key.second);
    return out;
  }
  std::expected<void, std::string> sub_put(std::string_view client, std::string_view filter,
                                           std::string_view opts) override {
    std::lock_guard lock(mu);
    subs[{std::string(client), std::string(filter)}] = std::string(opts);
    return {};
  }
  std::expected<void, std::string> sub_delete(std::string_view client,
                                              std::string_view filter) override {
    std::lock_guard lock(mu);
    subs.erase({std::string(client), std::string(filter)});
    return {};
  }
  std::expected<void, std::string> will_clear(std::string_view client) override {
    std::lock_guard lock(mu);
    // Only the will is emptied, the session row stays. An unknown client is not an error.
    if (auto it = sessions.find(std::string(client)); it != sessions.end()) it->second.will = "";
    return {};
  }
  std::expected<void, std::string> retained_write(std::span<const RetainedRow> in) override {
    std::lock_guard lock(mu);
    // Shared with retained_delete, so this counts writes and deletes together, failed ones
    // included. A failure returns before the map is touched.
    ++retained_writes;
    if (fail_retained) return std::unexpected(std::string("disk full"));
    for (const auto& [topic, message] : in) retained[topic] = message;
    return {};
  }
  std::expected<void, std::string> retained_delete(std::string_view topic) override {
    std::lock_guard lock(mu);
    ++retained_writes;
    if (fail_retained) return std::unexpected(std::string("disk full"));
    retained.erase(std::string(topic));
    return {};
  }

  QueueRow row_at(std::string_view client, std::int64_t seq) {
    std::lock_guard lock(mu);
    // Throws std::out_of_range when the row is missing. The result is a copy, so it stays valid
    // after the lock is released.
    return rows.at({std::string(client), seq});
  }

  std::size_t count(std::string_view client) {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& [key, row] : rows) n += key.first == client ? 1 : 0;
    return n;
  }

  // Guards the maps and the plain bool switches below. Test code that touches them directly while
  // broker threads run has to hold it as well; the atomic counters can be read without it.
  std::mutex mu;
  std::map<std::pair<std::string, std::int64_t>, QueueRow> rows;
  std::map<std::string, SessionRow> sessions;
  std::map<std::pair<std::string, std::string>, std::string> subs;
  std::map<std::string, Retained> retained;
  bool fail_appends = false;
  bool fail_retained = false;
  std::atomic<int> retained_writes{0};
  std::atomic<int> appends{0};
  std::atomic<int> page_reads{0};
};

struct TestClock {
  // The closure from clock() shares this number through its own shared_ptr. A test that stores a
  // new value moves the broker's time at once, and the closure stays valid even after the
  // TestClock is gone.
  std::shared_ptr<std::atomic<std::int64_t>> ms =
      std::make_shared<std::atomic<std::int64_t>>(1'700'000'000'000);
  WallClock clock() const {
    return [ms = ms] { return ms->load(); };
  }
};

// The session is only built here; the broker does not know it until register_session is called.
inline std::shared_ptr<Session> make_session(
    std::string_view client, bool persistent,
    session::ProtocolVersion version = session::ProtocolVersion::V5, std::uint32_t max_packet = 0) {
  session::SessionInit init;
  init.principal = "admin";
  init.client_id = client_id(client);
  init.persistent = persistent;
  init.version = version;
  init.max_packet = max_packet;
  return std::make_shared<Session>(std::move(init));
}

inline void register_session(Broker& b, const std::shared_ptr<Session>& s) {
  // A session already registered under the same id is replaced in the map, and this helper does
  // not close it.
  b.registry.lock()->insert_or_assign(*s->client_id, s);
}

// Writes the broker's in-memory metadata only; no row appears in MemStore. An existing entry for
// the client is overwritten whole.
inline void store_meta(Broker& b, std::string_view client, std::uint64_t queued = 0) {
  StoredMeta meta;
  meta.queued = queued;
  b.stored.lock()->insert_or_assign(std::string(client), meta);
}

// The topics waiting in a session's outbox, front first.
inline std::vector<std::string> outbox_topics(Session& s) {
  return s.with_inner([](session::SessionInner& in) {
    std::vector<std::string> out;
    for (const auto& [msg, opts] : in.outbox) out.push_back(msg->topic);
    return out;
  });
}

inline kvoril_storage::SharedBytes bytes_of(std::string_view text) {
  return kvoril_storage::SharedBytes(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// A broker over a fresh standalone context, the in-memory queue and the test clock, with the
// lock-order check on.
class BrokerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Switched on before the broker exists, so that its first lock is already checked.
    lock_order::checks_enabled() = true;
    ctx = kvoril_server::testing::make_context(dir.path);
    // A failed assertion leaves SetUp here, with store and broker still null, and gtest then skips
    // the test body.
    ASSERT_NE(ctx, nullptr);
    store = std::make_shared<MemStore>();
    broker = std::make_shared<Broker>(ctx, store, clock.clock());
  }

  // Declared first so that it is destroyed last: members go in reverse order, the fixture's hold
  // on the broker before those on the store and the context, and the directory after them all.
  kvoril_server::testing::TempDir dir;
  std::shared_ptr<shared::Context> ctx;
  std::shared_ptr<MemStore> store;
  TestClock clock;
  std::shared_ptr<Broker> broker;
};

}  // namespace kvoril_server::mqtt::testing
