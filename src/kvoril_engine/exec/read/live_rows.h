#pragma once
// The live rows of a merged storage scan over a whole table: every entry that is neither a
// deletion marker nor past the table's TTL. An entry exactly TTL milliseconds old is still live;
// one stamped in the future is never expired.

#include <optional>

#include "kvoril_storage/engine.h"

namespace kvoril_engine::exec {

struct LiveRow {
  kvoril_storage::engine::Bytes key;
  kvoril_storage::engine::Bytes value;
  kvoril_storage::Hlc stamp;
};

class LiveRows {
 public:
  // `engine` is the table's own engine (its TTL and clock); it must outlive this filter.
  LiveRows(kvoril_storage::engine::KWayMerge merge, const kvoril_storage::engine::Engine& engine)
      : merge_(std::move(merge)), engine_(engine) {}
  // The next live row, the first storage error met, or nothing at the end.
  std::optional<kvoril_storage::engine::Result<LiveRow>> next();

 private:
  kvoril_storage::engine::KWayMerge merge_;
  const kvoril_storage::engine::Engine& engine_;
};

}  // namespace kvoril_engine::exec
