#pragma once
// The broker's tables in the internal database `_mqtt` and the statements that reach them.
//
//   sessions (client_id)       role, expiry_secs, disconnected_at, inbound_qos2 "[1,2]", will
//   subs     (client_id, filter)  opts: {"no_local":…,"qos":…,"rap":…,"rh":…,"sub_id":…}
//   queue    (client_id, seq)  topic, payload (Bytes), qos, props, state, expires_at, packet_id
//   retained (topic)           payload (Bytes), qos, props, stored_at, expires_at
//
// Every statement runs through the session entry as the superuser, via "internal": reads and
// table creation at consistency 3, row changes at `mqtt.state_consistency`. Rows are inserted
// from a statement tree with the values bound, so no client text is parsed as SQL; texts in the
// few SQL texts have their single quotes doubled.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_proto/message.h"
#include "kvoril_server/mqtt/broker.h"

namespace kvoril_server::shared {
class Context;
}

namespace kvoril_server::mqtt::store {

inline constexpr std::string_view kDatabase = "_mqtt";
inline constexpr std::uint8_t kReadConsistency = 3;

using Rows = kvoril_proto::message::Rows;
using kvoril_types::value::Value;

// `mqtt.state_consistency` as a level: one 0, quorum 1, all 2; 3 (the node's) otherwise.
std::uint8_t state_consistency(shared::Context& ctx);

// SQL text in `_mqtt`; the rows of a query, empty rows for other statements.
std::expected<Rows, std::string> exec(shared::Context& ctx, std::string_view sql,
                                      std::uint8_t consistency);
// A statement template whose `?` are bound to `values` in the tree.
std::expected<Rows, std::string> exec_bound(shared::Context& ctx, std::string_view sql,
                                            const std::vector<Value>& values,
                                            std::uint8_t consistency);

// The database and its four tables; the first failure's text.
std::expected<void, std::string> create_schema(shared::Context& ctx);

// "[1,2,3]".
std::string ids_json(const std::vector<std::uint16_t>& ids);
// The subscription options JSON of one subscription.
std::string opts_json(const SubOpts& opts, std::optional<std::uint32_t> sub_id);

// The broker's durable side over the tables.
class SqlStore : public BrokerStore {
 public:
  explicit SqlStore(std::weak_ptr<shared::Context> ctx) : ctx_(std::move(ctx)) {}

  std::expected<void, std::string> queue_append(std::span<const QueueInsert> rows) override;
  std::expected<std::vector<QueueRow>, std::string> queue_page(std::string_view client,
                                                               std::int64_t after_seq,
                                                               std::size_t limit) override;
  std::expected<std::vector<QueueRow>, std::string> queue_inflight(
      std::string_view client) override;
  std::expected<void, std::string> queue_mark(std::string_view client, std::int64_t seq,
                                              std::int64_t state, std::uint16_t packet_id) override;
  std::expected<void, std::string> queue_delete(std::string_view client, std::int64_t seq) override;
  std::expected<void, std::string> session_upsert(const SessionRow& row) override;
  std::expected<void, std::string> session_wipe(std::string_view client) override;
  std::expected<std::vector<std::string>, std::string> subs_for(std::string_view client) override;
  std::expected<void, std::string> sub_put(std::string_view client, std::string_view filter,
                                           std::string_view opts) override;
  std::expected<void, std::string> sub_delete(std::string_view client,
                                              std::string_view filter) override;
  std::expected<void, std::string> retained_put(std::string_view topic,
                                                const Retained& message) override;
  std::expected<void, std::string> retained_delete(std::string_view topic) override;

 private:
  std::expected<std::shared_ptr<shared::Context>, std::string> context() const;
  std::weak_ptr<shared::Context> ctx_;
};

}  // namespace kvoril_server::mqtt::store
