// Vector index files on untrusted bytes (what a crash, a failing disk or a hostile copy left in
// vector/), in memory through FaultFs. The first byte picks the case:
//   0  the rest is the file at the index's path
//   1  a graph built from the rest is saved (classic or sealed), damaged as the rest says and
//      loaded; an undamaged file must load back as saved
//   2  the rest is a graph body read from memory, as a delta frame's payload is
//   3  the rest follows a valid sealed header and key envelope: frames of any length
//   4  a graph built from the rest is frozen into a base file with a delta frame, damaged as the
//      rest says and opened file-backed; records are read by the searches
// A load gives nothing or a graph that searches, inserts and removes work on.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_keys.h"
#include "fuzz/fuzz_util.h"
#include "kvoril_engine/vector/snapshot.h"
#include "kvoril_engine/vector/vector_seal.h"
#include "kvoril_storage/fault_fs.h"

namespace {

using kvoril_engine::vector::Hnsw;
using kvoril_fuzz::Input;
using kvoril_storage::crypto::Keyring;
using kvoril_storage::posfile::FaultFs;
namespace vector = kvoril_engine::vector;

const std::filesystem::path kPath = "/d/vector/v.hnsw";

const Keyring& keyring() {
  static const Keyring ring(kvoril_fuzz::fuzz_kek());
  return ring;
}

std::vector<float> vec_from(Input& in, std::size_t dim) {
  std::vector<float> v(dim);
  for (float& x : v) x = static_cast<float>(static_cast<std::int8_t>(in.u8())) / 16.0f;
  return v;
}

// Everything a loaded graph promises its users.
void exercise(Hnsw& g, Input& in) {
  const auto n = g.node_count();
  FUZZ_CHECK(!g.entry() || *g.entry() < n, "entry outside the graph");
  FUZZ_CHECK(g.live() <= n + g.base_count(), "more keys than nodes");
  for (std::uint32_t i = 0; i < n; ++i) {
    for (std::size_t l = 0; l <= g.level(i); ++l) {
      for (auto id : g.links(i, l)) FUZZ_CHECK(id < n, "neighbour outside the graph");
    }
  }
  if (g.dim() > 64) return;  // a valid graph, too wide to search cheaply here
  (void)g.gather(vec_from(in, g.dim()), 3);
  g.insert({0xEE, in.u8()}, vec_from(in, g.dim()));
  if (g.node_count() != 0) g.remove(g.key(0));
  (void)g.gather(vec_from(in, g.dim()), 5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t which = in.u8() % 5;
  const std::uint8_t shape = in.u8();
  kvoril_engine::catalog::VectorIndexDef def;
  def.table = "t";
  def.path = "e";
  def.dim = 1 + shape % 8;
  def.metric = std::array<const char*, 3>{"cosine", "l2", "ip"}[(shape >> 3) % 3];
  def.quantized = (shape & 0x40) != 0;
  const bool file_backed = (shape & 0x80) != 0;
  FaultFs fs;

  auto load = [&](Input& rest) {
    auto loaded =
        vector::load_vector_snapshot(fs, kPath, def, file_backed || which == 4, &keyring());
    if (loaded) exercise(loaded->graph, rest);
    return loaded.has_value();
  };

  switch (which) {
    case 0: {
      auto bytes = in.rest();
      fs.put_file(kPath, bytes);
      Input none(nullptr, 0);
      load(none);
      break;
    }
    case 1:
    case 4: {
      Hnsw g = kvoril_engine::exec::new_hnsw(def);
      const std::size_t count = in.u8() % 48;
      for (std::size_t i = 0; i < count; ++i) g.insert({std::uint8_t(i)}, vec_from(in, def.dim));
      for (std::uint8_t r = in.u8() % 8; r > 0; --r) g.remove(vector::KeyBytes{in.u8()});
      const bool sealed = in.u8() & 1;
      std::optional<Keyring> seal;
      if (sealed) seal = keyring();
      const bool base = which == 4;
      if (base) seal.reset();
      auto saved = vector::save_vector_snapshot(fs, kPath, g, in.u64(), in.u32(), base, seal);
      FUZZ_CHECK(saved.has_value(), "a save to memory failed");
      if (base) {
        // A delta on top of the frozen base, saved as a frame.
        for (std::uint8_t i = in.u8() % 8; i > 0; --i) g.insert({0xD0, i}, vec_from(in, def.dim));
        if (g.node_count() != 0 || g.base_count() > 0) g.remove(vector::KeyBytes{in.u8()});
        FUZZ_CHECK(vector::save_vector_snapshot(fs, kPath, g, 1, 1, true, std::nullopt).has_value(),
                   "a delta save to memory failed");
      }
      auto bytes = *fs.contents(kPath);
      const std::uint8_t edits = in.u8() % 6;
      for (std::uint8_t e = 0; e < edits && !bytes.empty(); ++e) {
        const std::uint32_t at = in.u32() % bytes.size();
        const std::uint8_t x = in.u8();
        if (x == 0) {
          bytes.resize(at);
        } else {
          bytes[at] ^= x;
        }
      }
      fs.put_file(kPath, bytes);
      const bool loaded = load(in);
      FUZZ_CHECK(edits > 0 || loaded, "an undamaged snapshot did not load");
      break;
    }
    case 2: {
      const auto bytes = in.bytes(in.remaining() / 2 * 2);
      vector::MemReader reader(bytes);
      auto g = Hnsw::read_from(reader);
      if (g) exercise(*g, in);
      break;
    }
    case 3: {
      FUZZ_CHECK(fs.create_dir_all(kPath.parent_path(), 0700).has_value(), "directory");
      auto file = fs.open(kPath, kvoril_storage::posfile::OpenOptions::create_truncate());
      FUZZ_CHECK(file.has_value(), "open");
      vector::FileWriter out(*file);
      (void)out.write(vector::watermark_bytes({1, 2}));
      (void)out.write(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("KVHNSWE1"), 8));
      FUZZ_CHECK(kvoril_engine::vector_seal::write_envelope(out, keyring()).has_value(),
                 "envelope");
      (void)out.write(in.rest());
      (void)out.flush();
      Input none(nullptr, 0);
      load(none);
      break;
    }
  }
  return 0;
}
