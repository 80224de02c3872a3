#pragma once
// An in-memory FileSystem for tests: fails chosen calls and simulates crashes.
//
// Durability model of crash(), a disk losing power:
//  - A created, renamed, linked or removed name, of a file or of a directory, survives only once
//    its parent directory was flushed with sync_dir (unless set_names_durable_at_once). A file or
//    directory survives only when every directory above it survives.
//  - Bytes flushed with sync_data/sync_all always survive. Of the bytes written since, each
//    4 KiB page survives whole or is lost (reads back as it was at the last flush, zeros past
//    it), chosen at random from a seed; optionally a page is torn (each 512-byte sector new or
//    old), and optionally pages survive only in file order. The file's length is its flushed or
//    its current one, at random. See CrashModel.
//  - A directory rename is the exception: durable at once, with everything under it.
// crash() then makes every handle opened before it fail with EIO. Modes are recorded as
// requested (no umask).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kvoril_storage/posfile.h"

namespace kvoril_storage::posfile {

// Operation classes, combined as a bit mask to select which calls a fault counts.
namespace op {
inline constexpr std::uint32_t kOpen = 1u << 0;
inline constexpr std::uint32_t kRead = 1u << 1;
inline constexpr std::uint32_t kWrite = 1u << 2;
inline constexpr std::uint32_t kSyncData = 1u << 3;
inline constexpr std::uint32_t kSyncAll = 1u << 4;
inline constexpr std::uint32_t kSetLen = 1u << 5;
inline constexpr std::uint32_t kLen = 1u << 6;
inline constexpr std::uint32_t kRename = 1u << 7;
inline constexpr std::uint32_t kRemove = 1u << 8;
inline constexpr std::uint32_t kLink = 1u << 9;
inline constexpr std::uint32_t kCreateDir = 1u << 10;
inline constexpr std::uint32_t kRemoveDir = 1u << 11;
inline constexpr std::uint32_t kListDir = 1u << 12;
inline constexpr std::uint32_t kSyncDir = 1u << 13;
inline constexpr std::uint32_t kStat = 1u << 14;
inline constexpr std::uint32_t kAnySync = kSyncData | kSyncAll | kSyncDir;
inline constexpr std::uint32_t kAny = (1u << 15) - 1;
}  // namespace op

// Fail the `nth` (1-based) call that matches `ops` and, when given, whose path contains
// `path_contains`, counted from when the fault is added; with `sticky` every later matching call
// fails as well. A failed call changes nothing.
struct Fault {
  std::uint32_t ops = op::kAny;
  std::uint64_t nth = 1;
  int error = 5;  // EIO
  bool sticky = false;
  std::string path_contains;
};

// What crash() keeps of the bytes a file was given since its last flush.
struct CrashModel {
  enum class Fate {
    kRandom,  // page by page, at random
    kLose,    // every unsynced byte is lost, the length is the flushed one
    kKeep,    // every unsynced byte survives, the length is the current one
  };
  Fate fate = Fate::kRandom;
  std::uint64_t seed = 1;
  // A changed page may also survive torn: each of its 512-byte sectors new or old.
  bool torn_pages = false;
  // The disk writes a file's pages back in offset order: once a changed page is lost or torn,
  // every later changed page of that file is lost. Off: pages survive independently.
  bool in_order = false;
};

inline constexpr std::size_t kCrashPageBytes = 4096;
inline constexpr std::size_t kCrashSectorBytes = 512;

class FaultFs final : public FileSystem {
 public:
  FaultFs();
  ~FaultFs() override;

  void add_fault(Fault fault);
  void clear_faults();
  // The next `count` reads and writes (matching `ops`) fail with EINTR, as if interrupted.
  void interrupt_next(std::uint32_t ops, std::uint64_t count);
  // Reads and writes move at most this many bytes per call (0 = no limit).
  void set_max_io_per_call(std::size_t bytes);
  // Name changes (of files and directories) become durable without a directory flush.
  void set_names_durable_at_once(bool yes);
  // Every file flush takes this long, as on a disk, without holding up other calls meanwhile:
  // writers that share flushes only gather while one is under way.
  void set_flush_time(std::chrono::microseconds time);
  // How later crashes treat unsynced bytes; the random choices restart from the model's seed.
  void set_crash_model(CrashModel model);

  // Calls made so far (since construction) that match `ops`, failed ones included.
  std::uint64_t calls(std::uint32_t ops) const;

  // Keeps what survives a power loss (see the model above) and drops the rest.
  void crash();

  // Inspection without counting calls: current contents and requested mode of a file.
  std::optional<std::vector<std::uint8_t>> contents(const std::filesystem::path& path) const;
  std::optional<std::uint32_t> mode(const std::filesystem::path& path) const;
  // Writes a file as if it had been there, durably, before the test began.
  void put_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                std::uint32_t mode = 0644);
  // Makes a directory and its missing parents as if they had been there, durably.
  void put_dir(const std::filesystem::path& path, std::uint32_t mode = 0755);

  Result<FileRef> open(const std::filesystem::path& path, const OpenOptions& options) override;
  Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Result<void> remove_file(const std::filesystem::path& path) override;
  Result<void> hard_link(const std::filesystem::path& existing,
                         const std::filesystem::path& link) override;
  Result<void> create_dir_all(const std::filesystem::path& path, std::uint32_t mode) override;
  Result<void> remove_dir_all(const std::filesystem::path& path) override;
  Result<std::vector<std::string>> list_dir(const std::filesystem::path& path) override;
  Result<void> sync_dir(const std::filesystem::path& path) override;
  Result<Stat> stat(const std::filesystem::path& path) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kvoril_storage::posfile
