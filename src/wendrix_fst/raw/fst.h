#pragma once
// An opened transducer: immutable, read in place, shared by any number of readers.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "wendrix_common/owned_bytes.h"
#include "wendrix_fst/error.h"
#include "wendrix_fst/raw/node.h"

namespace wendrix_fst::raw {

struct FstMeta {
  std::uint64_t version = VERSION;
  CompiledAddr root_addr = ADDR_EMPTY_FINAL;
  std::uint64_t ty = 0;
  std::uint64_t len = 0;

  // The value of the empty key, or nothing when it is absent; a damaged root is an error.
  base::Result<std::optional<Output>, Error> empty_final_output(
      std::span<const std::uint8_t> data) const;
};

class Fst {
 public:
  template <class T>
  using Result = base::Result<T, wendrix_fst::Error>;

  // Applies the opening checks; the root node is decoded once to catch a damaged footer early.
  static Result<Fst> open(wendrix_common::OwnedBytes bytes);
  static Result<Fst> open(std::vector<std::uint8_t> bytes) {
    return open(wendrix_common::OwnedBytes(std::move(bytes)));
  }

  // The key's value, or nothing when absent; a damaged node is InvalidFormat.
  Result<std::optional<Output>> get(std::span<const std::uint8_t> key) const;
  Result<std::optional<Output>> get(std::string_view key) const {
    return get(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  }

  const FstMeta& meta() const { return meta_; }
  std::uint64_t len() const { return meta_.len; }
  std::span<const std::uint8_t> as_slice() const { return data_.as_slice(); }
  base::Result<NodeView, Error> root() const { return node(meta_.root_addr); }
  base::Result<NodeView, Error> node(CompiledAddr addr) const {
    return NodeView::at(data_.as_slice(), addr, meta_.version);
  }

 private:
  Fst(wendrix_common::OwnedBytes data, FstMeta meta) : data_(std::move(data)), meta_(meta) {}

  wendrix_common::OwnedBytes data_;
  FstMeta meta_;
};

}  // namespace wendrix_fst::raw
