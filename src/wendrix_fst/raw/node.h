#pragma once
// The transducer byte format.
//
//   offset 0      u64 LE  format version (2; 1 is read too)
//   offset 8      u64 LE  FST type (0; kept, never interpreted)
//   offset 16     n bytes nodes, each written after every node it points to; root last
//   offset 16+n   u64 LE  number of keys
//   offset 24+n   u64 LE  root address
//
// An address is the offset of a node's last byte (its state byte); nodes are read backwards from
// it. Address 0 is the final node with no transitions and output 0 (never written); 1 means "no
// address". Transition targets are stored as deltas node_start - target (0 = address 0).
//
// State byte, bits 7-6: 11 SingleNextNode, 10 SingleNode (bits 5-0: common index of the input,
// 0 = input byte stored below); 01 final MultiNode, 00 non-final MultiNode (bits 5-0: count 1-63,
// 0 = count byte stored below it, 256 stored as 1).
//
//   SingleNextNode  [input?] [state]                    target = node_start - 1, output 0
//   SingleNode      [output: osize] [delta: tsize] [sizes] [input?] [state]
//   MultiNode       [final output: osize, final and outputs] [outputs N-1..0: osize each]
//                   [deltas N-1..0: tsize each] [inputs N-1..0] [index: 256, N > 32, v2]
//                   [sizes] [count?] [state]
//   sizes byte: tsize in bits 7-4, osize in bits 3-0 (0 = outputs not stored).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "wendrix_fst/raw/error.h"

namespace wendrix_fst::raw {

using Output = std::uint64_t;
using CompiledAddr = std::uint64_t;

inline constexpr std::uint64_t VERSION = 2;
inline constexpr CompiledAddr ADDR_EMPTY_FINAL = 0;
inline constexpr CompiledAddr ADDR_UNSET = 1;
inline constexpr std::size_t kHeaderLen = 16;
inline constexpr std::size_t kFooterLen = 16;
inline constexpr std::size_t kIndexedNodeMin =
    33;  // transition count from which v2 writes the index
inline constexpr std::string_view FREQUENT_INPUT_BYTES =
    "te/oasripcnw.hlm-du012g=:bf3y5&_4v9678k%?xCDASFIBEjPTzRNM+LOqHG";

// 1 to 8: the bytes needed for v (1 for 0).
std::uint8_t pack_size(std::uint64_t v);
// Common index of a byte: its position in FREQUENT_INPUT_BYTES plus one, 0 when absent.
std::uint8_t common_index(std::uint8_t b);

struct Transition {
  std::uint8_t input;
  Output output;
  CompiledAddr addr;
};

enum class NodeKind : std::uint8_t { kEmptyFinal, kSingleNext, kSingle, kMulti };

// A node decoded in place. Every field read from the bytes is checked when the view is made;
// transition targets are checked when a transition is read.
class NodeView {
 public:
  template <class T>
  using Result = base::Result<T, Error>;

  // data is the whole transducer (header and footer included).
  static Result<NodeView> at(std::span<const std::uint8_t> data, CompiledAddr addr,
                             std::uint64_t version);

  CompiledAddr addr() const { return addr_; }
  bool is_final() const { return is_final_; }
  Output final_output() const { return final_output_; }
  std::size_t len() const { return count_; }
  bool is_empty() const { return count_ == 0; }
  NodeKind kind() const { return kind_; }
  std::uint64_t node_start() const { return start_; }

  // Transition i (< len()); a target not below the node is a damaged file.
  Result<Transition> transition(std::size_t i) const;
  std::uint8_t input(std::size_t i) const;
  std::optional<std::size_t> find_input(std::uint8_t b) const;

 private:
  std::uint64_t read_packed(std::uint64_t at, unsigned width) const;

  const std::uint8_t* data_ = nullptr;
  CompiledAddr addr_ = ADDR_EMPTY_FINAL;
  NodeKind kind_ = NodeKind::kEmptyFinal;
  bool is_final_ = true;
  bool has_index_ = false;
  std::uint8_t tsize_ = 0;
  std::uint8_t osize_ = 0;
  std::uint8_t single_input_ = 0;
  std::size_t count_ = 0;
  Output final_output_ = 0;
  std::uint64_t start_ = 0;
  std::uint64_t end_ = 0;  // MultiNode: one past the highest input byte
  Output single_output_ = 0;
  std::uint64_t single_delta_ = 0;
};

}  // namespace wendrix_fst::raw
