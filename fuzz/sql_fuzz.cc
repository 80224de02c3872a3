// The SQL front end on untrusted statement text: tokenizing, rendering the tokens and tokenizing
// again gives the same tokens; a parse gives a statement or an error, both with debug forms; and
// the stored definitions (jobs, triggers, procedures), rendered to the canonical text the catalog
// keeps, parse back to the same definition and render to the same text. Every answer of the
// statement cache, for this input and for the shapes earlier inputs left in it, is the full
// parse's.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "kvoril_sql/parser.h"
#include "kvoril_sql/render.h"
#include "kvoril_sql/shape_cache.h"
#include "kvoril_sql/statement.h"
#include "kvoril_sql/token.h"

namespace {

namespace ast = kvoril_sql::ast;
namespace token = kvoril_sql::token;

std::string token_list(std::span<const token::Token> tokens) {
  std::string out;
  for (const auto& t : tokens) out += t.debug_string() + " ";
  return out;
}

void check_tokens(std::string_view sql) {
  auto tokens = token::tokenize(sql);
  if (!tokens) {
    (void)tokens.error().to_string();
    (void)tokens.error().debug_string();
    return;
  }
  std::string rendered = token::render_tokens(*tokens);
  auto again = token::tokenize(rendered);
  FUZZ_CHECK(again.has_value(), "rendered tokens do not tokenize: " + rendered + "\nerror " +
                                    again.error().to_string() + "\ninput " + std::string(sql));
  FUZZ_CHECK(*again == *tokens, "rendered tokens read back differently: " + rendered + "\n" +
                                    token_list(*tokens) + "\n" + token_list(*again));
}

// The canonical text of a stored definition, with its definer made explicit the way the
// catalog stores it; nothing for other statements.
std::optional<std::string> render(ast::Statement& s) {
  if (auto* j = s.get_if<ast::CreateJob>()) {
    j->definer = j->definer.value_or("");
    return ast::render_create_job(j->name, j->if_not_exists, j->schedule_kind, j->schedule,
                                  j->call_sql, *j->definer, j->options);
  }
  if (auto* t = s.get_if<ast::CreateTrigger>()) {
    t->definer = t->definer.value_or("");
    return ast::render_create_trigger(t->name, t->if_not_exists, t->table, t->predicate_sql,
                                      t->call_sql, *t->definer, t->options);
  }
  if (auto* p = s.get_if<ast::CreateProcedure>()) {
    p->definer = p->definer.value_or("");
    return ast::render_create_procedure(p->name, p->if_not_exists, p->params, *p->definer,
                                        p->body_sql);
  }
  return std::nullopt;
}

std::string outcome(const kvoril_sql::parser::PResult<ast::Statement>& r) {
  return r ? "ok " + r->debug_string() : "error " + r.error().debug_string();
}

// Seen, learnt, then answered from the cache: each answer as the full parse gives it.
void check_cache(std::string_view sql) {
  const std::string full = outcome(kvoril_sql::parser::parse_uncached(sql));
  for (int i = 0; i < 3; ++i) {
    std::string cached = outcome(kvoril_sql::parser::parse(sql));
    FUZZ_CHECK(cached == full, "the statement cache answers otherwise: " + std::string(sql) +
                                   "\ncached " + cached + "\nfull   " + full);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view sql = kvoril_fuzz::as_text({data, size});
  check_tokens(sql);
  // Also every later hit of a shape this input shares with an earlier one.
  kvoril_sql::parser::set_shape_cache_check(true);
  check_cache(sql);

  auto parsed = kvoril_sql::parser::parse(sql);
  if (!parsed) {
    (void)parsed.error().to_string();
    (void)parsed.error().debug_string();
    return 0;
  }
  (void)parsed->debug_string();

  auto text = render(*parsed);
  if (!text) return 0;
  auto reparsed = kvoril_sql::parser::parse(*text);
  FUZZ_CHECK(reparsed.has_value(), "a rendered definition does not parse: " + *text + "\nerror " +
                                       reparsed.error().to_string() + "\ninput " +
                                       std::string(sql));
  FUZZ_CHECK(reparsed->debug_string() == parsed->debug_string(),
             "a rendered definition parses to another one: " + *text + "\nfirst  " +
                 parsed->debug_string() + "\nsecond " + reparsed->debug_string());
  auto rerendered = render(*reparsed);
  FUZZ_CHECK(rerendered == text, "rendering is not stable: " + *text + "\nthen " +
                                     rerendered.value_or("(nothing)"));
  return 0;
}
