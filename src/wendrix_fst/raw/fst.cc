/*
 * Opens a transducer from raw bytes and looks up single keys in it. Opening checks the length,
 * reads header and footer, and decodes the root once before the bytes move into the Fst. A lookup
 * then walks from the root, one transition per key byte, adding outputs on the way and decoding
 * each node only when it is reached.
 */
#include "wendrix_fst/raw/fst.h"

namespace wendrix_fst::raw {
namespace {

// Reads eight bytes, lowest first, without a bounds check, so the caller must have checked the
// length.
std::uint64_t read_u64(std::span<const std::uint8_t> data, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{data[at + i]} << (8 * i);
  return v;
}

}  // namespace

base::Result<std::optional<Output>, Error> FstMeta::empty_final_output(
    std::span<const std::uint8_t> data) const {
  // Address 0 has no bytes to decode: it stands for a final root whose output is 0.
  if (root_addr == ADDR_EMPTY_FINAL) return Output{0};
  auto root = NodeView::at(data, root_addr, version);
  if (!root) return std::unexpected(root.error());
  // Single-transition forms are decoded as non-final, so only a MultiNode root can hold the empty
  // key.
  if (root->kind() != NodeKind::kMulti || !root->is_final()) return std::nullopt;
  return root->final_output();
}

Fst::Result<Fst> Fst::open(wendrix_common::OwnedBytes bytes) {
  const auto data = bytes.as_slice();
  // Must come before the reads below: with fewer than 32 bytes, header and footer would overlap or
  // run past the end.
  if (data.size() < kHeaderLen + kFooterLen) return std::unexpected(Error::invalid_format());
  FstMeta meta;
  meta.version = read_u64(data, 0);
  if (meta.version != 1 && meta.version != 2) {
    return std::unexpected(Error::unsupported_version(VERSION, meta.version));
  }
  meta.ty = read_u64(data, 8);
  meta.root_addr = read_u64(data, data.size() - 8);
  meta.len = read_u64(data, data.size() - 16);
  // A root at address 0 has no node bytes, so the data must be exactly the 32 bytes of header and
  // footer.
  if (meta.root_addr == ADDR_EMPTY_FINAL && data.size() != kHeaderLen + kFooterLen) {
    return std::unexpected(Error::invalid_format());
  }
  auto root = NodeView::at(data, meta.root_addr, meta.version);
  if (!root) return std::unexpected(root.error());
  return Fst(std::move(bytes), meta);
}

Fst::Result<std::optional<Output>> Fst::get(std::span<const std::uint8_t> key) const {
  auto node = KV_TRY(root());
  // A value is spread over its path: with only "ab" = 3, the 'a' transition gives 3, 'b' gives 0
  // and the final output is 0.
  Output sum = 0;
  for (std::uint8_t b : key) {
    const auto i = node.find_input(b);
    if (!i) return std::nullopt;
    const Transition t = KV_TRY(node.transition(*i));
    sum += t.output;
    node = KV_TRY(this->node(t.addr));
  }
  // The bytes matched but no key ends here, as for "a" when only "ab" is stored.
  if (!node.is_final()) return std::nullopt;
  return sum + node.final_output();
}

}  // namespace wendrix_fst::raw
