// The readers of /proc and cgroup files on whatever the kernel (or a container runtime) may put
// there. The input is the files' contents, separated by lines "===", in the order of kFiles; the
// last piece is a disk watermark setting. Sampling never fails, and what it reports holds
// together: the host's figures from meminfo never show more in use than there is, a guard
// without a limit never sheds, and a percent watermark stays in 1..=90.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "kvoril_cluster/host/guards.h"
#include "kvoril_cluster/host/host.h"

namespace {

namespace fs = std::filesystem;
namespace host = kvoril_cluster::host;

constexpr const char* kFiles[] = {
    "proc/meminfo",
    "proc/stat",
    "proc/diskstats",
    "proc/self/stat",
    "proc/self/statm",
    "proc/loadavg",
    "proc/pressure/cpu",
    "proc/uptime",
    "sys/fs/cgroup/memory.max",
    "sys/fs/cgroup/memory.current",
    "sys/fs/cgroup/memory.stat",
    "sys/fs/cgroup/memory.events",
};

// One fixture tree per process, rewritten for every input.
struct Root {
  fs::path dir = fs::temp_directory_path() / ("kvoril_host_fuzz_" + std::to_string(::getpid()));
  Root() {
    fs::create_directories(dir / "proc/self");
    fs::create_directories(dir / "proc/pressure");
    fs::create_directories(dir / "sys/fs/cgroup");
  }
  ~Root() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::vector<std::string_view> pieces(std::string_view in) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t at = in.find("\n===\n");
    if (at == std::string_view::npos) break;
    out.push_back(in.substr(0, at));
    in.remove_prefix(at + 5);
  }
  out.push_back(in);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Root root;
  const auto parts = pieces(std::string_view(reinterpret_cast<const char*>(data), size));
  constexpr std::size_t kCount = std::size(kFiles);
  for (std::size_t i = 0; i < kCount; ++i) {
    const fs::path p = root.dir / kFiles[i];
    if (i < parts.size()) {
      std::ofstream(p, std::ios::binary | std::ios::trunc) << parts[i];
    } else {
      std::error_code ec;
      fs::remove(p, ec);
    }
  }

  host::reset_rate_state();
  const fs::path data_dir = root.dir / "data";
  const host::HostStats first = host::sample_at(data_dir, root.dir, 10'000);
  const host::HostStats second = host::sample_at(data_dir, root.dir, 11'500);
  FUZZ_CHECK(first.cpu_percent == 0 && first.disk_read_bps == 0, "first sample has rates");
  FUZZ_CHECK(second.disk_read_bps == 0 && second.disk_write_bps == 0, "unchanged files, rates");
  const auto m = host::cgroup_read("memory.max", root.dir);
  const auto c = host::cgroup_read("memory.current", root.dir);
  if (!(m && c && *m < (std::uint64_t{1} << 60))) {
    FUZZ_CHECK(first.mem_used_bytes <= first.mem_total_bytes, std::to_string(first.mem_used_bytes));
  }

  host::MemoryGuard guard(root.dir);
  const bool over = guard.sample();
  FUZZ_CHECK(over == guard.over.load(), "returned flag");
  if (guard.limit.load() == 0) FUZZ_CHECK(!over, "shedding without a limit");
  (void)host::anon_file_breakdown(root.dir);
  (void)host::cgroup_oom_kills(root.dir);

  if (parts.size() > kCount) {
    auto w = host::Watermark::parse(parts[kCount]);
    if (w) {
      if (const auto* p = std::get_if<host::Watermark::Percent>(&w->v)) {
        FUZZ_CHECK(p->p >= 1 && p->p <= 90, std::to_string(p->p));
      }
    }
  }
  return 0;
}
