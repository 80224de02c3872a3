// Write throughput of the search library's file path: 256 MiB written through ManagedDirectory over
// MmapDirectory (8192-byte stream buffer, CRC-32 footer, fdatasync at terminate), beside a raw
// write(2) loop of the same bytes in 8192-byte calls plus one fdatasync, in the same run and the
// same folder. Prints both rates and their ratio (goal: managed >= 0.85 x raw).
//
// The folder is $KVORIL_BENCH_DIR or a fresh one under /dev/shm; $WENDRIX_BENCH_MIB changes the
// size, $WENDRIX_BENCH_ROUNDS the number of alternating rounds (the best of each is kept).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "wendrix/directory/managed_directory.h"
#include "wendrix/directory/mmap_directory/mmap_directory.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using wendrix::directory::ManagedDirectory;
using wendrix::directory::MmapDirectory;

constexpr std::size_t kChunk = 8192;

std::size_t env_or(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "wendrix_directory_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double raw_write(const fs::path& path, const std::vector<std::uint8_t>& pattern,
                 std::size_t total) {
  const auto start = Clock::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) die("cannot create " + path.native());
  for (std::size_t done = 0; done < total; done += kChunk) {
    const std::uint8_t* chunk = pattern.data() + done % pattern.size();
    std::size_t left = kChunk;
    while (left > 0) {
      const ssize_t n = ::write(fd, chunk + (kChunk - left), left);
      if (n <= 0) die("raw write failed");
      left -= static_cast<std::size_t>(n);
    }
  }
  if (::fdatasync(fd) != 0) die("raw fdatasync failed");
  ::close(fd);
  return seconds_since(start);
}

double managed_write(const ManagedDirectory& dir, const fs::path& name,
                     const std::vector<std::uint8_t>& pattern, std::size_t total) {
  const auto start = Clock::now();
  auto stream = dir.open_write(name);
  if (!stream) die(stream.error().to_string());
  for (std::size_t done = 0; done < total; done += kChunk) {
    const std::uint8_t* chunk = pattern.data() + done % pattern.size();
    if (!(*stream)->write_all({chunk, kChunk})) die("managed write failed");
  }
  if (!wendrix_common::terminate(std::move(*stream))) die("managed terminate failed");
  return seconds_since(start);
}

}  // namespace

int main() {
  const std::size_t total = env_or("WENDRIX_BENCH_MIB", 256) << 20;
  const std::size_t rounds = std::max<std::size_t>(1, env_or("WENDRIX_BENCH_ROUNDS", 3));
  fs::path dir;
  if (const char* d = std::getenv("KVORIL_BENCH_DIR")) {
    dir = d;
  } else {
    std::string tmpl = "/dev/shm/wendrix-dir-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) die("cannot create a folder under /dev/shm");
    dir = tmpl;
  }
  // 1 MiB of varied bytes, repeated: the CRC sees real data, not a constant.
  std::vector<std::uint8_t> pattern(1 << 20);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& b : pattern) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }

  auto mmap = MmapDirectory::open(dir);
  if (!mmap) die(mmap.error().to_string());
  auto managed = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(*mmap));
  if (!managed) die(managed.error().to_string());

  double best_raw = 1e30;
  double best_managed = 1e30;
  for (std::size_t r = 0; r < rounds; ++r) {
    const fs::path raw_path = dir / ("raw-" + std::to_string(r));
    const fs::path managed_name = "managed-" + std::to_string(r) + ".idx";
    best_raw = std::min(best_raw, raw_write(raw_path, pattern, total));
    fs::remove(raw_path);
    best_managed = std::min(best_managed, managed_write(*managed, managed_name, pattern, total));
    fs::remove(dir / managed_name);
  }
  const double mib = static_cast<double>(total) / (1 << 20);
  const double raw_rate = mib / best_raw;
  const double managed_rate = mib / best_managed;
  std::printf("bytes: %zu MiB in %zu-byte writes, best of %zu rounds, folder %s\n", total >> 20,
              kChunk, rounds, dir.c_str());
  std::printf("raw write loop:      %8.1f MiB/s\n", raw_rate);
  std::printf("ManagedDirectory:    %8.1f MiB/s\n", managed_rate);
  std::printf("ratio managed/raw:   %8.3f (goal >= 0.85)\n", managed_rate / raw_rate);
  if (!std::getenv("KVORIL_BENCH_DIR")) fs::remove_all(dir);
  return 0;
}
