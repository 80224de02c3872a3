/*
 * Builds a Regex by parsing, compiling and constructing the DFA in turn, stopping at the first
 * failure, and matches keys byte by byte.
 */
#include "wendrix_fst/regex/regex.h"

#include "wendrix_fst/regex/compile.h"
#include "wendrix_fst/regex/parser.h"

namespace wendrix_fst::regex {

base::Result<Regex, Error> Regex::with_size_limit(std::size_t size_limit,
                                                  std::string_view pattern) {
  auto hir = parse(pattern);
  if (!hir) return std::unexpected(Error::parse_failed(std::move(hir).error()));
  Compiler compiler(size_limit);
  KV_TRY(compiler.c(*hir));
  // Added past the compiler's size check, so a limit of 96 bytes still holds four 24-byte
  // instructions.
  compiler.insts().push_back(Inst::match());
  auto dfa = KV_TRY(DfaBuilder(std::move(compiler).into_insts()).build());
  return Regex(std::string(pattern), std::make_shared<const Dfa>(std::move(dfa)));
}

bool Regex::matches(std::string_view key) const {
  State s = start();
  for (unsigned char b : key) {
    s = accept(s, b);
    if (!s) return false;
  }
  return is_match(s);
}

}  // namespace wendrix_fst::regex
