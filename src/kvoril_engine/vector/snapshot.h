#pragma once
// The file of one vector index, <data_dir>/vector/<name>.hnsw: a 12-byte watermark (the stamp of
// the newest row change the graph reflects, big-endian physical then logical), then either the
// graph body in the clear or a key envelope and sealed frames whose plaintext is the body.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "kvoril_engine/catalog/catalog.h"
#include "kvoril_engine/vector/hnsw.h"
#include "kvoril_engine/vector/snapshot_io.h"
#include "kvoril_storage/crypto.h"
#include "kvoril_storage/hlc.h"

namespace kvoril_engine::vector {

using kvoril_storage::Hlc;

// Bounds on what a damaged file may declare; beyond them the file is damage.
inline constexpr std::uint64_t kMaxNodes = 1048576;
inline constexpr std::uint64_t kMaxKeyBytes = 1048576;
inline constexpr std::uint64_t kMaxLists = 64;
inline constexpr std::uint64_t kMaxDim = 1048576;

// The fixed fields at the start of a graph body.
struct BodyHeader {
  bool quantized = false;
  Metric metric;
  std::uint64_t dim = 0, m = 0, m0 = 0, ef_construction = 0, ef_search = 0;
  double level_mult = 0;
  std::uint64_t rng = 0;
  std::uint32_t entry = 0xFFFFFFFF;
  std::uint32_t count = 0;
};

IoResult<BodyHeader> read_body_header(ByteReader& in);
// `available`: how many bytes the stream can still hold at most; it bounds what is reserved ahead
// of reading (0: nothing is reserved).
IoResult<Hnsw> read_body_nodes(ByteReader& in, const BodyHeader& h, std::uint64_t available = 0);
IoResult<void> write_graph_body(ByteWriter& out, const Hnsw& graph);

std::array<std::uint8_t, 12> watermark_bytes(Hlc wm);
Hlc watermark_from(std::span<const std::uint8_t, 12> bytes);

struct LoadedGraph {
  Hnsw graph;
  Hlc watermark;
};

// Writes the graph's file under a temporary name and renames it over `path`. The caller clears
// the graph's dirty flag on success. `seal`: the ring to seal under, or none for the clear form.
IoResult<void> save_vector_snapshot(kvoril_storage::posfile::FileSystem& fs,
                                    const std::filesystem::path& path, Hnsw& graph,
                                    std::uint64_t wm_physical, std::uint32_t wm_logical,
                                    bool file_backed,
                                    const std::optional<kvoril_storage::crypto::Keyring>& seal);

// The graph a file holds, or none: the caller then rebuilds the index from its rows. Reasons
// that concern the configuration or the key envelope are logged; damage is not.
std::optional<LoadedGraph> load_vector_snapshot(kvoril_storage::posfile::FileSystem& fs,
                                                const std::filesystem::path& path,
                                                const catalog::VectorIndexDef& def,
                                                bool file_backed,
                                                const kvoril_storage::crypto::Keyring* keyring);

}  // namespace kvoril_engine::vector

namespace kvoril_engine::exec {
using vector::load_vector_snapshot;
using vector::save_vector_snapshot;
}  // namespace kvoril_engine::exec
