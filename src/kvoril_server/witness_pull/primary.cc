/*
 * Opens an SQL connection to the primary, builds the text sent over it and masks configured
 * secrets in error texts. Connecting takes a fresh config snapshot, gathers its secrets and hands
 * a copy to the client wrapper, so later statement errors are masked as connect errors are.
 * Registration is plain text built from quoted values and run through the abstract channel, which
 * lets a model stand in for the real client.
 */
#include "kvoril_server/witness_pull/primary.h"

#include <chrono>
#include <optional>
#include <utility>

#include "kvoril_driver/client.h"
#include "kvoril_server/context.h"
#include "kvoril_sql/token.h"

namespace kvoril_server::witness_pull {
namespace {

namespace msg = kvoril_proto::message;

class ClientPrimary final : public PrimarySql {
 public:
  ClientPrimary(kvoril_driver::Client client, std::vector<std::string> secrets)
      : client_(std::move(client)), secrets_(std::move(secrets)) {}

  Answer execute(std::string_view sql) override {
    auto got = client_.execute_with(sql, client_.consistency);
    if (!got) return std::unexpected(without_secrets(got.error().to_string(), secrets_));
    return std::move(*got);
  }

 private:
  kvoril_driver::Client client_;
  std::vector<std::string> secrets_;
};

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Example: it's becomes it''s. The surrounding quotes are left to the caller.
std::string sql_quoted(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

// The test works on bytes, so a name with UTF-8 letters outside ASCII is refused here though
// is_sql_identifier may accept it.
bool is_plain_identifier(std::string_view name) {
  if (name.empty() || !is_letter(name.front())) return false;
  for (char c : name) {
    if (!is_letter(c) && !is_digit(c)) return false;
  }
  return true;
}

bool is_sql_identifier(std::string_view name) {
  if (name.empty()) return false;
  auto tokens = kvoril_sql::token::tokenize(name);
  // The two tokens are the identifier and the end marker; the size test must come first because it
  // guards both index accesses. Comparing the token's text with the whole input refuses a name
  // that the tokenizer reads as something other than what was written.
  return tokens && tokens->size() == 2 && (*tokens)[0].is(kvoril_sql::token::TokenKind::Ident) &&
         (*tokens)[0].text() == name && (*tokens)[1].is_eof();
}

std::vector<std::string> witness_secrets(const kvoril_config::Config& config) {
  std::vector<std::string> out;
  for (const std::string* s : {&config.witness.password, &config.auth.internode_token,
                               &config.auth.internode_witness_token}) {
    if (!s->empty()) out.push_back(*s);
  }
  return out;
}

std::string without_secrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    // An empty string matches at every position, so without this skip the loop would insert masks
    // forever.
    if (secret.empty()) continue;
    // The search resumes after the three mask characters, so a secret made of asterisks cannot
    // match its own mask. With secret abc, xabcabc becomes x***abc, then x******.
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

PrimaryConnection connect_primary_sql(shared::Context& ctx,
                                      const kvoril_config::WitnessConfig& config) {
  const kvoril_config::Config live = ctx.config_snapshot();
  const std::vector<std::string> secrets = witness_secrets(live);
  std::optional<kvoril_driver::TlsConfig> tls;
  if (config.primary_tls) {
    // Left unset when neither CA file is configured, which selects the platform's roots.
    std::optional<std::string> ca;
    if (!config.primary_tls_ca.empty()) {
      ca = config.primary_tls_ca;
    } else if (!live.auth.internode_tls_ca.empty()) {
      ca = live.auth.internode_tls_ca;
    }
    auto made = kvoril_driver::TlsConfig::make(ca, /*accept_any_certificate=*/false,
                                               config.primary_tls_server_name);
    if (!made) {
      return std::unexpected("witness SQL TLS config: " +
                             without_secrets(made.error().message, secrets));
    }
    tls = std::move(*made);
  }
  auto client = kvoril_driver::Client::connect_inner(config.primary_sql_addrs, config.user,
                                                     config.password, std::nullopt, tls);
  if (!client) {
    return std::unexpected("primary SQL connect: " +
                           without_secrets(client.error().to_string(), secrets));
  }
  return std::make_unique<ClientPrimary>(std::move(*client), secrets);
}

// Id w'1 in region eu gives REGISTER WITNESS 'w''1' REGION 'eu'. The watermarks text goes in
// unescaped, so the caller must pass finished literal text.
std::string register_sql(const kvoril_config::WitnessConfig& config,
                         const std::optional<std::string>& watermarks) {
  std::string sql = "REGISTER WITNESS '" + sql_quoted(config.witness_id) + "' REGION '" +
                    sql_quoted(config.region) + "'";
  if (watermarks) sql += " WATERMARKS {" + *watermarks + "}";
  return sql;
}

std::expected<void, std::string> register_witness(PrimarySql& primary,
                                                  const kvoril_config::WitnessConfig& config) {
  if (auto done = primary.execute(register_sql(config)); !done) {
    return std::unexpected("witness registration: " + done.error());
  }
  return {};
}

std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // time.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace kvoril_server::witness_pull
