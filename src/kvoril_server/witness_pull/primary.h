#pragma once
// The witness's SQL channel to its primary: a client-library connection logged in as
// witness.user, the registration statement that the heartbeat and every pull cycle send, and
// the text helpers for what goes into those statements.
//
// The client library binds no parameters, so values go into the SQL text as quoted literals
// with every single quote doubled, and names only once they are checked as plain identifiers.
// The password and the internode tokens never appear in an error text handed on: the channel
// scrubs them out of every error of the client library.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_config/config.h"
#include "kvoril_proto/message.h"

namespace kvoril_server::shared {
class Context;
}

namespace kvoril_server::witness_pull {

using PrimaryResponse = kvoril_proto::message::Response;

// One statement at a time on the primary; the error is the client library's display text.
class PrimarySql {
 public:
  using Answer = std::expected<PrimaryResponse, std::string>;
  virtual ~PrimarySql() = default;
  virtual Answer execute(std::string_view sql) = 0;
};

using PrimaryConnection = std::expected<std::unique_ptr<PrimarySql>, std::string>;

// The value with every single quote doubled, for use between single quotes.
std::string sql_quoted(std::string_view value);
// An ASCII letter or underscore, then letters, digits and underscores.
bool is_plain_identifier(std::string_view name);
// A name the SQL front end reads back as one bare identifier, exactly as written: letters of any
// script allowed, reserved words, quoted forms and anything else refused.
bool is_sql_identifier(std::string_view name);

// The configured secrets (witness.password and the internode tokens) that must never be shown.
std::vector<std::string> witness_secrets(const kvoril_config::Config& config);
// The text with every occurrence of a secret replaced by "***".
std::string without_secrets(std::string text, const std::vector<std::string>& secrets);

// Connects to witness.primary_sql_addrs, under TLS when witness.primary_tls is set (CA file:
// witness.primary_tls_ca, else auth.internode_tls_ca, else the platform's roots). Errors:
// "witness SQL TLS config: <text>", "primary SQL connect: <text>".
PrimaryConnection connect_primary_sql(shared::Context& ctx,
                                      const kvoril_config::WitnessConfig& config);

// The REGISTER WITNESS statement for this witness; `watermarks` is the text of an object literal
// (without braces) when the pull cycle reports one.
std::string register_sql(const kvoril_config::WitnessConfig& config,
                         const std::optional<std::string>& watermarks = std::nullopt);

// Inserts or refreshes this witness's row of the primary's `witnesses` table; the primary
// stamps it and writes no other row. Error: "witness registration: <text>".
// (`register` itself is a reserved word.)
std::expected<void, std::string> register_witness(PrimarySql& primary,
                                                  const kvoril_config::WitnessConfig& config);

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t wall_clock_ms();

}  // namespace kvoril_server::witness_pull
