// The witness's reading of a primary's SHOW TABLES answer: the first byte chooses the table
// filters, the rest is the answer's payload as the client protocol carries it. Whatever the
// primary sends, every table accepted has a name and key columns that can stand bare in SQL (they
// go into statement text), and each row table accepted gets exactly one side table, listed just
// before it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "kvoril_proto/message.h"
#include "kvoril_server/witness_pull/cycle.h"
#include "kvoril_server/witness_pull/primary.h"
#include "kvoril_sql/token.h"

namespace {

namespace wp = kvoril_server::witness_pull;

// What may stand bare in statement text: no quote, blank, separator or control byte, no leading
// digit, not a reserved word.
bool bare_name(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  for (unsigned char c : name) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c >= 0x80;
    if (!word) return false;
  }
  kvoril_sql::token::Keyword unused;
  return !kvoril_sql::token::lookup_keyword(name, &unused);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kvoril_fuzz::Input in(data, size);
  const std::uint8_t filters = in.u8();
  kvoril_config::WitnessConfig config;
  if (filters & 1) config.tables = {"sales.a*", "sales.orders"};
  if (filters & 2) config.exclude_tables = {"sales.ab*"};
  auto response = kvoril_proto::message::Response::decode(in.rest());
  if (!response) return 0;
  auto tables = wp::table_list(config, "sales", *response);
  if (!tables) return 0;
  std::size_t row_tables = 0, side_tables = 0;
  for (std::size_t i = 0; i < tables->size(); ++i) {
    const auto& t = (*tables)[i];
    // A side table is pulled right before its table, so base rows never name missing values.
    if (t.is_side_table) {
      FUZZ_CHECK(i + 1 < tables->size() && !(*tables)[i + 1].is_side_table &&
                     std::string(wp::kSideTablePrefix) + (*tables)[i + 1].name == t.name,
                 t.name);
    }
    FUZZ_CHECK(bare_name(t.name), t.name);
    for (const auto& k : t.key_columns) FUZZ_CHECK(k.empty() || bare_name(k), k);
    FUZZ_CHECK(config.mirrors_table("sales", t.name) || t.is_side_table, t.name);
    if (t.is_side_table) {
      ++side_tables;
      FUZZ_CHECK(!t.is_timeseries && t.key_columns.size() == 1, t.name);
    } else if (!t.is_timeseries && !t.name.starts_with(wp::kSideTablePrefix)) {
      ++row_tables;
    }
  }
  FUZZ_CHECK(row_tables == side_tables,
             std::to_string(row_tables) + " vs " + std::to_string(side_tables));
  return 0;
}
