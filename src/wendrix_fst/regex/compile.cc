/*
 * Turns an expression tree into a flat instruction list by recursive descent. Each call to c
 * appends a fragment that, when it matches, falls through to the instruction after it, so
 * concatenation is plain appending. Forward targets are unknown while a branch is being emitted,
 * so splits and jumps are pushed with 0 and patched by set_split and set_jump afterwards. No match
 * instruction is added here; that is left to the caller.
 */
#include "wendrix_fst/regex/compile.h"

#include <cstdio>

#include "base/thread.h"
#include "wendrix_fst/regex/utf8_sequences.h"

namespace wendrix_fst::regex {

std::string Inst::debug_string() const {
  // The longest text, a split with two ten-digit targets, takes 28 characters plus the terminator.
  char buf[48];
  switch (kind) {
    case Kind::kMatch:
      return "Match";
    case Kind::kJump:
      std::snprintf(buf, sizeof buf, "JUMP %u", a);
      return buf;
    case Kind::kSplit:
      std::snprintf(buf, sizeof buf, "SPLIT %u, %u", a, b);
      return buf;
    case Kind::kRange:
      std::snprintf(buf, sizeof buf, "RANGE %X-%X", a, b);
      return buf;
  }
  return "";
}

base::Result<void, Error> Compiler::check_size() const {
  // Runs after instructions have been added, so the list can pass the limit briefly. With a limit
  // of 240 bytes, 10 instructions pass and 11 fail.
  if (insts_.size() * kInstSize > size_limit_) {
    return std::unexpected(Error::program_too_large(size_limit_));
  }
  return {};
}

void Compiler::set_jump(std::size_t index, std::size_t target) {
  // A wrong index or kind here means the compiler itself lost track of its placeholders, not that
  // the expression is bad, so it stops instead of returning an Error.
  if (index >= insts_.size() || insts_[index].kind != Inst::Kind::kJump) {
    throw base::ThreadStop("BUG: Invalid jump index.");
  }
  insts_[index].a = static_cast<std::uint32_t>(target);
}

void Compiler::set_split(std::size_t index, std::size_t first, std::size_t second) {
  if (index >= insts_.size() || insts_[index].kind != Inst::Kind::kSplit) {
    throw base::ThreadStop("BUG: Invalid split index.");
  }
  insts_[index].a = static_cast<std::uint32_t>(first);
  insts_[index].b = static_cast<std::uint32_t>(second);
}

// Emits one alternative per UTF-8 byte sequence. For a one-byte and then a two-byte sequence
// starting at 0: SPLIT 1, 3; RANGE; JUMP 5; RANGE; RANGE, with the code after it at 5. The last
// alternative needs neither split nor jump.
void Compiler::compile_class_range(char32_t first, char32_t last) {
  const auto seqs = utf8_sequences(first, last);
  std::vector<std::size_t> jumps;
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    const bool is_last = i + 1 == seqs.size();
    const std::size_t split = is_last ? 0 : push(Inst::split(0, 0));
    for (std::size_t r = 0; r < seqs[i].len; ++r) {
      push(Inst::range(seqs[i].ranges[r].lo, seqs[i].ranges[r].hi));
    }
    if (!is_last) {
      jumps.push_back(push(Inst::jump(0)));
      set_split(split, split + 1, insts_.size());
    }
  }
  for (std::size_t j : jumps) set_jump(j, insts_.size());
}

// On an error the instructions emitted so far stay in the list, possibly with unpatched targets,
// so the program must not be used then.
base::Result<void, Error> Compiler::c(const Hir& hir) {
  switch (hir.kind) {
    case Hir::Kind::kEmpty:
      break;
    case Hir::Kind::kLiteral:
      for (unsigned char b : hir.bytes) push(Inst::range(b, b));
      break;
    case Hir::Kind::kClass: {
      if (hir.ranges.empty()) break;
      std::vector<std::size_t> jumps;
      for (std::size_t i = 0; i + 1 < hir.ranges.size(); ++i) {
        const std::size_t split = push(Inst::split(0, 0));
        compile_class_range(hir.ranges[i].first, hir.ranges[i].second);
        jumps.push_back(push(Inst::jump(0)));
        set_split(split, split + 1, insts_.size());
        KV_TRY(check_size());
      }
      compile_class_range(hir.ranges.back().first, hir.ranges.back().second);
      for (std::size_t j : jumps) set_jump(j, insts_.size());
      break;
    }
    case Hir::Kind::kClassBytes:
      return std::unexpected(Error::byte_class());
    case Hir::Kind::kAssertion:
      return std::unexpected(Error::empty_match());
    case Hir::Kind::kRepetition: {
      if (!hir.greedy) return std::unexpected(Error::lazy_repetition());
      const Hir& sub = hir.subs[0];
      // A sub-expression that compiles to nothing repeats to nothing; stopping early keeps huge
      // counts of empty groups from looping without growing the program.
      const std::size_t before = insts_.size();
      std::uint32_t done = 0;
      for (; done < hir.min; ++done) {
        KV_TRY(c(sub));
        if (insts_.size() == before) {
          done = hir.min;
          break;
        }
      }
      // The optional copies each sit behind a split that leaves to the common end. For a
      // one-instruction body with min 2 and max 4: copies at 0 and 1, SPLIT 3, 6, copy, SPLIT 5,
      // 6, copy, end at 6.
      if (hir.has_max) {
        std::vector<std::size_t> splits;
        for (std::uint32_t i = hir.min; i < hir.max; ++i) {
          const std::size_t split = push(Inst::split(0, 0));
          splits.push_back(split);
          KV_TRY(c(sub));
          KV_TRY(check_size());
        }
        for (std::size_t s : splits) set_split(s, s + 1, insts_.size());
      } else {
        // The loop tests before the body, so zero further rounds are allowed. With a
        // one-instruction body and min 1: body at 0, SPLIT 2, 4, body, JUMP 1, end at 4.
        const std::size_t loop = push(Inst::split(0, 0));
        KV_TRY(c(sub));
        const std::size_t jump = push(Inst::jump(static_cast<std::uint32_t>(loop)));
        set_split(loop, loop + 1, jump + 1);
      }
      break;
    }
    case Hir::Kind::kGroup:
      KV_TRY(c(hir.subs[0]));
      break;
    case Hir::Kind::kConcat:
      for (const Hir& sub : hir.subs) KV_TRY(c(sub));
      break;
    case Hir::Kind::kAlternation: {
      if (hir.subs.empty()) return {};
      std::vector<std::size_t> jumps;
      // Three one-instruction branches become SPLIT 1, 3; first; JUMP 7; SPLIT 4, 6; second; JUMP
      // 7; third, with the end at 7.
      for (std::size_t i = 0; i + 1 < hir.subs.size(); ++i) {
        const std::size_t split = push(Inst::split(0, 0));
        KV_TRY(c(hir.subs[i]));
        jumps.push_back(push(Inst::jump(0)));
        set_split(split, split + 1, insts_.size());
      }
      KV_TRY(c(hir.subs.back()));
      for (std::size_t j : jumps) set_jump(j, insts_.size());
      break;
    }
  }
  return check_size();
}

}  // namespace wendrix_fst::regex
