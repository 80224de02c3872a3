#pragma once
// The parser's statement cache. Statements sent again and again differ mostly in their literal
// values, so SELECT, INSERT, UPDATE and DELETE are looked up by their shape: the token sequence
// with the values of Int, Float and Str tokens left out (their kinds kept; names, keywords,
// durations and punctuation exact). A shape maps to a syntax tree parsed once and the places of
// its literal nodes; a hit copies that tree and writes the statement's own literal values into
// it, which is what a full parse of the text gives.
//
// A shape is cached only when each of its literal tokens became exactly one plain literal node
// of the tree; a literal the parser consumes otherwise (LIMIT n, an array element, a PERCENTILE
// fraction, a text read as a name or option) leaves the shape to the full parse. Learning is
// checked: the tree learnt, filled with the statement's own values, must render exactly as the
// full parse of that statement does. In check mode every hit is also parsed in full, and any
// difference aborts the process.
//
// One cache per thread, bounded in entries and in the bytes of the shapes it holds; a shape
// is learnt the second time it is seen, so one-off statements cost only the lookup.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kvoril_sql/parser.h"

namespace kvoril_sql::parser {

inline constexpr std::size_t kShapeCacheEntries = 256;
// Longer shapes are never cached (a 1,000-row INSERT of three columns is about 8 KB).
inline constexpr std::size_t kShapeCacheMaxShape = std::size_t{32} << 10;
// Budget of one thread's cache, small enough for a server's many threads; a learnt tree is
// charged kShapeTreeCharge bytes per shape byte (about twice what it holds), so the longest
// learnt shape takes half the budget.
inline constexpr std::size_t kShapeCacheBudget = std::size_t{4} << 20;
inline constexpr std::size_t kShapeTreeCharge = 64;
static_assert(kShapeCacheMaxShape * kShapeTreeCharge <= kShapeCacheBudget / 2);

// The parse of a token vector as the tokenizer returns it (defined by the parser frame).
PResult<ast::Statement> parse_tokens(std::vector<token::Token> tokens);
// As parse_tokens, through this thread's shape cache.
PResult<ast::Statement> parse_tokens_cached(std::vector<token::Token> tokens);
// The answer of this thread's cache for a text of a learnt shape, read without tokenizing: for
// texts of plain words, numbers, quoted texts and list punctuation, as parse_tokens_cached of
// their tokens answers them (counted as a hit). None for any other text or shape, which is then
// for the tokenizer and parse_tokens_cached, and leaves the cache as it was.
std::optional<ast::Statement> parse_learnt(std::string_view sql);

struct ShapeCacheStats {
  std::uint64_t hits = 0;
  std::uint64_t learnt = 0;
  // Shapes found not cacheable (their statements always take the full parse).
  std::uint64_t refused = 0;
  std::size_t entries = 0;
};
// This thread's counters.
ShapeCacheStats shape_cache_stats();
// Empties this thread's cache (the counters stay).
void clear_shape_cache();
// Check mode, for tests and fuzzing; on from the start when KVORIL_SQL_CACHE_CHECK=1.
void set_shape_cache_check(bool on);

}  // namespace kvoril_sql::parser
