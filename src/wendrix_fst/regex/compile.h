#pragma once
// Compiles a syntax tree into a small instruction program; every instruction counts 24 bytes
// against the size limit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "wendrix_fst/regex/error.h"
#include "wendrix_fst/regex/hir.h"

namespace wendrix_fst::regex {

struct Inst {
  enum class Kind : std::uint8_t { kMatch, kJump, kSplit, kRange };
  Kind kind;
  std::uint32_t a = 0;  // Jump target, Split first, Range lo
  std::uint32_t b = 0;  // Split second, Range hi

  static Inst match() { return {Kind::kMatch}; }
  static Inst jump(std::uint32_t t) { return {Kind::kJump, t}; }
  static Inst split(std::uint32_t x, std::uint32_t y) { return {Kind::kSplit, x, y}; }
  static Inst range(std::uint8_t lo, std::uint8_t hi) { return {Kind::kRange, lo, hi}; }

  // "Match", "JUMP 0", "SPLIT 1, 3", "RANGE 61-61".
  std::string debug_string() const;
};

inline constexpr std::size_t kInstSize = 24;

class Compiler {
 public:
  explicit Compiler(std::size_t size_limit) : size_limit_(size_limit) {}

  base::Result<void, Error> c(const Hir& hir);
  void compile_class_range(char32_t first, char32_t last);
  void set_jump(std::size_t index, std::size_t target);
  void set_split(std::size_t index, std::size_t first, std::size_t second);

  std::vector<Inst>& insts() { return insts_; }
  std::vector<Inst> into_insts() && { return std::move(insts_); }

 private:
  base::Result<void, Error> check_size() const;
  std::size_t push(Inst inst) {
    insts_.push_back(inst);
    return insts_.size() - 1;
  }

  std::size_t size_limit_;
  std::vector<Inst> insts_;
};

}  // namespace wendrix_fst::regex
