// backup.manifest on untrusted input (a backup directory handed to RESTORE): the check never
// fails hard, and a manifest it accepts lists only regular files inside the backup, each of the
// size it states.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz/fuzz_util.h"
#include "kvoril_engine/exec/ops/backup.h"

namespace {

namespace fs = std::filesystem;

const char kCatalog[] = R"({"tables":{"t":{"primary_key":["id"]}},"indexes":{}})";

// Removed when the process ends.
struct TempDir {
  fs::path path;
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// One backup directory per process, made once: a catalog, a table file and a link that leads
// out of it.
const fs::path& backup_dir() {
  static const TempDir dir{[] {
    std::string templ = (fs::temp_directory_path() / "kvoril-manifest-fuzz-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    const fs::path d(templ);
    fs::create_directories(d / "tables" / "t");
    std::ofstream(d / "catalog.json") << kCatalog;
    std::ofstream(d / "tables" / "t" / "a") << "abc";
    fs::create_symlink("/etc/hostname", d / "tables" / "link");
    return d;
  }()};
  return dir.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& dir = backup_dir();
  {
    std::ofstream out(dir / kvoril_engine::exec::kBackupManifest,
                      std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  if (!kvoril_engine::exec::check_backup(dir)) return 0;
  const auto manifest = nlohmann::json::parse(kvoril_fuzz::as_text({data, size}), nullptr, false);
  FUZZ_CHECK(manifest.is_object() && manifest.contains("files") && manifest["files"].is_array(),
             "an accepted manifest has no file list");
  for (const auto& f : manifest["files"]) {
    const std::string rel = f.at(0).get<std::string>();
    FUZZ_CHECK(!rel.empty() && rel.front() != '/' && rel.find("..") == std::string::npos,
               "an accepted manifest lists a path outside the backup: " + rel);
    struct stat st {};
    FUZZ_CHECK(::lstat((dir / rel).c_str(), &st) == 0 && S_ISREG(st.st_mode),
               "an accepted manifest lists something that is not a regular file: " + rel);
    FUZZ_CHECK(static_cast<std::uint64_t>(st.st_size) == f.at(1).get<std::uint64_t>(),
               "an accepted manifest lists a file with another size: " + rel);
  }
  return 0;
}
