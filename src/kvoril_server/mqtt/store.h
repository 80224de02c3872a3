#pragma once
// The broker's tables in the internal database `_mqtt` and the statements that reach them.
//
//   sessions (client_id)       role, expiry_secs, disconnected_at, inbound_qos2 "[1,2]", will
//   subs     (client_id, filter)  opts: {"no_local":…,"qos":…,"rap":…,"rh":…,"sub_id":…}
//   queue    (client_id, seq)  topic, payload (Bytes), qos, props, state, expires_at, packet_id
//   retained (topic)           payload (Bytes), qos, props, stored_at, expires_at
//
// will: {"fire_at_ms":…,"payload_b64":…,"props":"<properties JSON>","qos":…,"retain":…,
//        "role":…,"topic":…}, or "" when no delayed will is pending.
//
// Every statement runs through the session entry as the superuser, via "internal": reads and
// table creation at consistency 3, row changes at `mqtt.state_consistency`. No value a client
// chose becomes SQL text: statement texts carry `?` and are parsed once, then bound per call;
// the multi-row INSERTs of the queue and the retained flush are built as statement trees.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvoril_proto/message.h"
#include "kvoril_server/mqtt/broker.h"

namespace kvoril_sql::ast {
struct Statement;
}
namespace kvoril_server::shared {
class Context;
}

namespace kvoril_server::mqtt::store {

inline constexpr std::string_view kDatabase = "_mqtt";
inline constexpr std::uint8_t kReadConsistency = 3;

using Rows = kvoril_proto::message::Rows;
using kvoril_types::value::Value;

// `mqtt.state_consistency`, byte for byte: "one" 0, "all" 2, anything else 1 (QUORUM); 3 when
// the configuration lock is poisoned.
std::uint8_t state_consistency(shared::Context& ctx);

// SQL text in `_mqtt`; the rows of a query, empty rows for other statements.
std::expected<Rows, std::string> exec(shared::Context& ctx, std::string_view sql,
                                      std::uint8_t consistency);
// A built statement; `description` stands where the SQL text would.
std::expected<Rows, std::string> exec_stmt(shared::Context& ctx, std::string_view description,
                                           kvoril_sql::ast::Statement statement,
                                           std::uint8_t consistency);
// A statement text with `?` for every value, parsed once per process and bound per call.
std::expected<Rows, std::string> exec_bound(shared::Context& ctx, std::string_view sql,
                                            std::span<const Value> values,
                                            std::uint8_t consistency);

// The database and its four tables; the first failure's text.
std::expected<void, std::string> create_schema(shared::Context& ctx);

// "[1,2,3]".
std::string ids_json(const std::vector<std::uint16_t>& ids);
// A JSON array of integers in 0..65535, blanks around it allowed; anything else gives none.
std::vector<std::uint16_t> ids_from_json(std::string_view text);

// The subscription options JSON of one subscription, and its lenient reader.
std::string opts_json(const SubOpts& opts, std::optional<std::uint32_t> sub_id);
std::pair<SubOpts, std::optional<std::uint32_t>> opts_from_json(std::string_view text);

struct WillText {
  std::int64_t fire_at_ms = 0;
  SharedBytes payload;
  Props props;
  std::uint8_t qos = 0;
  bool retain = false;
  std::string role;
  std::string topic;
};
std::string will_json(const WillText& will);
// None when a required member is missing or of another type.
std::optional<WillText> will_from_json(std::string_view text);

// The value of a named column of a row; null when the row set has no such column.
const Value* column(const Rows& rows, const kvoril_proto::message::Row& row, std::string_view name);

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
  std::expected<void, std::string> will_clear(std::string_view client) override;
  std::expected<std::vector<std::string>, std::string> subs_for(std::string_view client) override;
  std::expected<void, std::string> sub_put(std::string_view client, std::string_view filter,
                                           std::string_view opts) override;
  std::expected<void, std::string> sub_delete(std::string_view client,
                                              std::string_view filter) override;
  std::expected<void, std::string> retained_write(std::span<const RetainedRow> rows) override;
  std::expected<void, std::string> retained_delete(std::string_view topic) override;

 private:
  std::expected<std::shared_ptr<shared::Context>, std::string> context() const;
  std::weak_ptr<shared::Context> ctx_;
};

}  // namespace kvoril_server::mqtt::store
