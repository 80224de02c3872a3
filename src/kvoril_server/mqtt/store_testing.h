#pragma once
// Test fixtures of the broker tables: a real engine in a temporary directory with `_mqtt`
// created, a store that fails on demand in front of the real one, and reading rows back.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "kvoril_server/mqtt/broker_testing.h"
#include "kvoril_server/mqtt/store.h"
#include "kvoril_server/testing/context_testing.h"

namespace kvoril_server::mqtt::testing {

inline std::string payload_text(const kvoril_storage::SharedBytes& b) {
  auto s = b.as_bytes();
  return std::string(s.begin(), s.end());
}

// The real store, refusing every write while `failing` is set, as a store whose disk is full.
class FaultyStore : public BrokerStore {
 public:
  explicit FaultyStore(std::shared_ptr<BrokerStore> inner) : inner_(std::move(inner)) {}

  std::atomic<bool> failing{false};
  std::atomic<int> writes{0};  // statements that reached the store, failed ones included

  std::expected<void, std::string> queue_append(std::span<const QueueInsert> rows) override {
    return write([&] { return inner_->queue_append(rows); });
  }
  std::expected<std::vector<QueueRow>, std::string> queue_page(std::string_view client,
                                                               std::int64_t after,
                                                               std::size_t limit) override {
    return inner_->queue_page(client, after, limit);
  }
  std::expected<std::vector<QueueRow>, std::string> queue_inflight(
      std::string_view client) override {
    return inner_->queue_inflight(client);
  }
  std::expected<void, std::string> queue_mark(std::string_view client, std::int64_t seq,
                                              std::int64_t state,
                                              std::uint16_t packet_id) override {
    return write([&] { return inner_->queue_mark(client, seq, state, packet_id); });
  }
  std::expected<void, std::string> queue_delete(std::string_view client,
                                                std::int64_t seq) override {
    return write([&] { return inner_->queue_delete(client, seq); });
  }
  std::expected<void, std::string> session_upsert(const SessionRow& row) override {
    return write([&] { return inner_->session_upsert(row); });
  }
  std::expected<void, std::string> session_wipe(std::string_view client) override {
    return write([&] { return inner_->session_wipe(client); });
  }
  std::expected<void, std::string> will_clear(std::string_view client) override {
    return write([&] { return inner_->will_clear(client); });
  }
  std::expected<std::vector<std::string>, std::string> subs_for(std::string_view client) override {
    return inner_->subs_for(client);
  }
  std::expected<void, std::string> sub_put(std::string_view client, std::string_view filter,
                                           std::string_view opts) override {
    return write([&] { return inner_->sub_put(client, filter, opts); });
  }
  std::expected<void, std::string> sub_delete(std::string_view client,
                                              std::string_view filter) override {
    return write([&] { return inner_->sub_delete(client, filter); });
  }
  std::expected<void, std::string> retained_write(std::span<const RetainedRow> rows) override {
    return write([&] { return inner_->retained_write(rows); });
  }
  std::expected<void, std::string> retained_delete(std::string_view topic) override {
    return write([&] { return inner_->retained_delete(topic); });
  }

 private:
  template <class F>
  std::expected<void, std::string> write(F&& f) {
    ++writes;
    if (failing.load()) return std::unexpected(std::string("no space left on device"));
    return f();
  }
  std::shared_ptr<BrokerStore> inner_;
};

// A context over a fresh engine with the broker tables, the real store behind a faulty one,
// and a broker on the test clock.
class TablesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    lock_order::checks_enabled() = true;
    ctx = kvoril_server::testing::make_context(dir.path);
    ASSERT_NE(ctx, nullptr);
    auto created = store::create_schema(*ctx);
    ASSERT_TRUE(created) << created.error();
    sql_store = std::make_shared<store::SqlStore>(ctx);
    faulty = std::make_shared<FaultyStore>(sql_store);
    broker = std::make_shared<Broker>(ctx, faulty, clock.clock());
  }

  // The rows of a query in `_mqtt`, as "a=1,b=x;a=2,b=y".
  std::string rows(std::string_view sql) {
    std::string database = "_mqtt";
    return kvoril_server::testing::text_of(shared::execute_session_via(
        *ctx, "admin", database, sql, shared::kConsistencyUnset, "rest"));
  }

  kvoril_server::testing::TempDir dir;
  std::shared_ptr<shared::Context> ctx;
  std::shared_ptr<store::SqlStore> sql_store;
  std::shared_ptr<FaultyStore> faulty;
  TestClock clock;
  std::shared_ptr<Broker> broker;
};

}  // namespace kvoril_server::mqtt::testing
