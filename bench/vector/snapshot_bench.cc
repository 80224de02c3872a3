// Vector snapshot save and load bandwidth against the file system and the cipher:
//
//   build/bench/snapshot_bench [--n 1000000] [--dim 128] [--dir /tmp]
//
// A graph of n nodes (dim floats, one layer of 32 neighbours each, as a built graph's layer 0
// holds) is written as a classic snapshot, read back with the cache dropped, and saved again in
// the clear and sealed. The peers run on the same file system: dd's sequential write
// (conv=fdatasync) and direct read (iflag=direct) of a file of the same size, and
// `openssl speed -evp aes-256-gcm` on 1 MiB blocks for the sealed save.

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "kvoril_engine/catalog/catalog.h"
#include "kvoril_engine/vector/file_base.h"
#include "kvoril_engine/vector/snapshot.h"
#include "kvoril_storage/crypto.h"
#include "kvoril_storage/posfile.h"

namespace {

namespace vector = kvoril_engine::vector;
namespace posfile = kvoril_storage::posfile;

// Resident bytes of this process.
double rss_mib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void drop_cache(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// The graph body of a synthetic graph, laid out as the snapshot writer lays it out.
void write_synthetic(const std::filesystem::path& path, std::size_t n, std::size_t dim) {
  auto& fs = *posfile::default_file_system();
  auto file = fs.open(path, posfile::OpenOptions::create_truncate());
  if (!file) throw std::runtime_error(file.error().to_string());
  vector::FileWriter out(*file);
  std::mt19937 gen(3);
  std::normal_distribution<float> normal;
  (void)out.write(vector::watermark_bytes({1, 0}));
  (void)out.write({reinterpret_cast<const std::uint8_t*>("KVHNSW01"), 8});
  (void)out.u8(1);
  for (std::uint64_t v : {std::uint64_t(dim), std::uint64_t{16}, std::uint64_t{32},
                          std::uint64_t{200}, std::uint64_t{64}})
    (void)out.u64_le(v);
  (void)out.write(vector::raw_bytes(0.36067376022224085));
  (void)out.u64_le(0x2545F4914F6CDD1DULL);
  (void)out.u32_le(0);
  (void)out.u32_le(static_cast<std::uint32_t>(n));
  std::vector<float> v(dim);
  std::vector<std::uint32_t> ids(32);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t key = i;
    (void)out.u32_le(8);
    (void)out.write(vector::raw_bytes(key));
    (void)out.u8(0);
    (void)out.u32_le(1);
    for (auto& id : ids) id = static_cast<std::uint32_t>(gen() % n);
    (void)out.u32_le(32);
    (void)out.write({reinterpret_cast<const std::uint8_t*>(ids.data()), ids.size() * 4});
    for (float& x : v) x = normal(gen);
    (void)out.write({reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * 4});
  }
  (void)out.flush();
  (void)out.file().sync_all();
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

// dd's own seconds, from "... copied, 1.234 s, ...".
double dd_seconds(const std::string& out) {
  auto at = out.find("copied, ");
  return at == std::string::npos ? 0.0 : std::stod(out.substr(at + 8));
}

// The 1 MiB column of `openssl speed`, in bytes per second.
double openssl_rate() {
  const std::string out =
      run("openssl speed -evp aes-256-gcm -bytes 1048576 -seconds 3 2>/dev/null | tail -1");
  auto at = out.find_last_of(' ', out.find_last_not_of(" \nk"));
  if (at == std::string::npos) return 0.0;
  return std::stod(out.substr(at + 1)) * 1000.0;  // openssl prints thousands of bytes per second
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 1'000'000, dim = 128;
  std::filesystem::path dir = std::filesystem::temp_directory_path();
  // --profile save|sealed|load: that step alone, repeated, for a profiler to look at.
  std::string profile;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--n") n = std::stoull(argv[i + 1]);
    if (a == "--dim") dim = std::stoull(argv[i + 1]);
    if (a == "--dir") dir = argv[i + 1];
    if (a == "--profile") profile = argv[i + 1];
  }
  dir /= "kvoril_snapshot_bench_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const auto path = dir / "vector" / "v.hnsw";
  std::filesystem::create_directories(path.parent_path());
  write_synthetic(path, n, dim);
  const double mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  std::printf("graph %zu x %zu, snapshot %.1f MB, in %s\n", n, dim, mb, dir.c_str());

  auto& fs = *posfile::default_file_system();
  kvoril_engine::catalog::VectorIndexDef def{"t", "v", "l2", dim, std::nullopt, false, false};
  if (std::getenv("KEEP_CACHE") == nullptr) drop_cache(path);
  auto t = std::chrono::steady_clock::now();
  auto loaded = vector::load_vector_snapshot(fs, path, def, false, nullptr);
  const double load_s = seconds_since(t);
  if (!loaded) {
    std::printf("load failed\n");
    return 1;
  }
  kvoril_storage::crypto::KeyBytes key{};
  key.fill(7);
  const kvoril_storage::crypto::Keyring ring{kvoril_storage::crypto::Kek(key)};
  if (!profile.empty()) {
    for (int round = 0; round < 5; ++round) {
      t = std::chrono::steady_clock::now();
      bool ok = true;
      if (profile == "load") {
        if (std::getenv("KEEP_CACHE") == nullptr) drop_cache(path);
        ok = vector::load_vector_snapshot(fs, path, def, false, nullptr).has_value();
      } else {
        ok = vector::save_vector_snapshot(fs, path, loaded->graph, 1, 0, false,
                                          profile == "sealed"
                                              ? std::optional<kvoril_storage::crypto::Keyring>(ring)
                                              : std::nullopt)
                 .has_value();
      }
      std::printf("%s %s %.3f s\n", profile.c_str(), ok ? "ok" : "failed", seconds_since(t));
    }
    std::filesystem::remove_all(dir);
    return 0;
  }
  t = std::chrono::steady_clock::now();
  auto saved = vector::save_vector_snapshot(fs, path, loaded->graph, 1, 0, false, std::nullopt);
  const double save_s = seconds_since(t);
  t = std::chrono::steady_clock::now();
  auto sealed = vector::save_vector_snapshot(fs, path, loaded->graph, 1, 0, false, ring);
  const double sealed_s = seconds_since(t);
  if (!saved || !sealed) {
    std::printf("save failed\n");
    return 1;
  }

  const std::size_t count = static_cast<std::size_t>(mb / 1.048576) + 1;
  const auto dd_file = dir / "dd.bin";
  const double dd_write =
      dd_seconds(run("dd if=/dev/zero of=" + dd_file.string() +
                     " bs=1M count=" + std::to_string(count) + " conv=fdatasync 2>&1"));
  drop_cache(dd_file);
  const double dd_read =
      dd_seconds(run("dd if=" + dd_file.string() + " of=/dev/null bs=1M iflag=direct 2>&1"));
  const double dd_mb = static_cast<double>(count) * 1.048576;
  const double cipher = openssl_rate() / 1e6;

  const double save_rate = mb / save_s, load_rate = mb / load_s, sealed_rate = mb / sealed_s;
  const double dd_w = dd_mb / dd_write, dd_r = dd_mb / dd_read;
  std::printf("\n%-22s %10s %14s %8s\n", "", "MB/s", "peer MB/s", "ratio");
  std::printf("%-22s %10.0f %14.0f %7.2fx  (dd conv=fdatasync)\n", "save (classic)", save_rate,
              dd_w, save_rate / dd_w);
  std::printf("%-22s %10.0f %14.0f %7.2fx  (dd iflag=direct)\n", "load (classic)", load_rate, dd_r,
              load_rate / dd_r);
  std::printf("%-22s %10.0f %14.0f %7.2fx  (openssl speed -evp aes-256-gcm, 1 MiB)\n",
              "save (sealed)", sealed_rate, cipher, sealed_rate / cipher);

  // File-backed: the graph frozen into a base, the memory released, then searches over the base
  // read records through the 32 MiB cache only.
  if (!vector::save_vector_snapshot(fs, path, loaded->graph, 1, 0, true, std::nullopt)) {
    std::printf("freeze failed\n");
    return 1;
  }
  loaded.reset();
  ::malloc_trim(0);
  const double before = rss_mib();
  auto opened = vector::Hnsw::open_file_backed(fs, path);
  if (!opened) {
    std::printf("open failed\n");
    return 1;
  }
  const vector::Hnsw& base = opened->first;
  const double after_open = rss_mib();
  std::mt19937 gen(11);
  std::normal_distribution<float> normal;
  std::vector<float> q(dim);
  const int searches = 2000;
  t = std::chrono::steady_clock::now();
  std::size_t answered = 0;
  for (int i = 0; i < searches; ++i) {
    for (float& x : q) x = normal(gen);
    answered += base.gather(q, 10)->size();
  }
  const double search_s = seconds_since(t);
  const double after = rss_mib();
  // The open keeps the offsets, the base keys and the key map; searches add only the records
  // the cache holds, bounded by its 32 MiB of record weight.
  std::printf(
      "\nfile-backed %zu records: RSS %.0f MiB, +%.0f MiB after the open (offsets, base keys, key "
      "map), then +%.0f MiB over %d searches (%.0f per second, %zu answers) against a record "
      "cache budget of 32 MiB\n",
      n, before, after_open - before, after - after_open, searches, searches / search_s, answered);
  std::filesystem::remove_all(dir);
  return 0;
}
