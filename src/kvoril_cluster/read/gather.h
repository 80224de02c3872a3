#pragma once
// The whole-table gather's pieces: where its rows go (GatherSink), the last-writer-wins merge
// buffer the members' pages meet in, the projection applied to a value before it is buffered,
// and the paging cursor over one member's versioned pages.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kvoril_cluster/internode/wire.h"
#include "kvoril_engine/error.h"
#include "kvoril_storage/hlc.h"
#include "kvoril_types/value.h"

namespace kvoril_cluster::node {

using GatherBytes = std::vector<std::uint8_t>;
using GatherRow = std::pair<GatherBytes, kvoril_types::value::Document>;
// Called once per surviving row, in key order; its error ends the gather.
using GatherFoldFn = std::function<std::expected<void, kvoril_engine::EngineError>(
    const GatherBytes& key, kvoril_types::value::Document doc)>;

// Entries a remote page asks for, and a local page reads.
inline constexpr std::uint32_t kRemotePageEntries = 2000;
inline constexpr std::uint64_t kLocalPageEntries = 20000;

// Where the gathered rows go. The counter and the map belong to the caller and outlive the call.
struct GatherSink {
  struct Collect {
    std::optional<std::uint64_t> limit;
  };
  struct Count {
    std::uint64_t* counter = nullptr;
  };
  // The first value seen for each key encoding is kept; absent and null values are not.
  struct Distinct {
    std::string path;  // dotted, through nested documents
    std::map<GatherBytes, kvoril_types::value::Value>* values = nullptr;
  };
  struct Fold {
    GatherFoldFn callback;
  };
  std::variant<Collect, Count, Distinct, Fold> mode;

  static GatherSink collect(std::optional<std::uint64_t> limit = std::nullopt) {
    return GatherSink{Collect{limit}};
  }
  static GatherSink count(std::uint64_t& counter) { return GatherSink{Count{&counter}}; }
  static GatherSink distinct(std::string path,
                             std::map<GatherBytes, kvoril_types::value::Value>& values) {
    return GatherSink{Distinct{std::move(path), &values}};
  }
  static GatherSink fold(GatherFoldFn callback) { return GatherSink{Fold{std::move(callback)}}; }
};

// One key's running winner: its stamp and value bytes, none for a deletion.
struct MergedVersion {
  kvoril_storage::hlc::Hlc stamp;
  std::optional<GatherBytes> value;
  bool operator==(const MergedVersion&) const = default;
};
// Ordered bytewise by key.
using MergeBuffer = std::map<GatherBytes, MergedVersion>;

// Merges one version by last writer wins: the newer stamp, then a live value over a deletion,
// then the greater bytes (a prefix being the smaller); a full tie keeps what is buffered.
// Returns the change of resident bytes (key plus value length for a new key, the value length
// difference for a replacement, 0 when unchanged) and whether the key was new.
std::pair<std::int64_t, bool> merge_row(MergeBuffer& buffer, GatherBytes key,
                                        std::optional<GatherBytes> value,
                                        kvoril_storage::hlc::Hlc stamp);

// The document re-encoded with only the projected fields and the hidden ones (names beginning
// with 0x01, which carry the large-value manifest); "corrupt row: …" when it does not decode.
std::expected<GatherBytes, kvoril_engine::EngineError> prune_row_bytes(
    std::span<const std::uint8_t> encoded, const std::set<std::string>& projection);

// Paging over one member's versioned entries: the entries of the last page, where the next page
// starts after, and whether the member has no more.
class PageCursor {
 public:
  std::deque<internode::Row> queue;
  std::optional<GatherBytes> resume;
  bool finished = false;

  // A page shorter than kRemotePageEntries finishes the cursor; a non-empty page replaces the
  // queue and moves the resume key to its last key, an empty one only empties the queue.
  void fill(std::vector<internode::Row> page);
};

}  // namespace kvoril_cluster::node
