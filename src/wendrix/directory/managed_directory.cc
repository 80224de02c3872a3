/*
 * Wraps another Directory and keeps a list of the files written through it, so that garbage
 * collection can delete those no longer in use. open_write first records the name in the list on
 * disk, then creates the file behind a FooterProxy; open_read checks that footer and returns the
 * body alone. Concurrent registrations are merged through a queue, and the list in memory is
 * guarded by a read-write lock that is held while the list is saved. Copies share both, so they
 * act on one list. The rule behind the order of steps is that a file may be missing while listed,
 * but should not exist unlisted.
 */
#include "wendrix/directory/managed_directory.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/json.h"
#include "base/result.h"
#include "base/text.h"
#include "base/thread.h"
#include "wendrix/directory/footer.h"
#include "wendrix_common/log.h"

namespace wendrix::directory {

using wendrix_common::IoError;
using wendrix_common::IoErrorKind;

namespace {

constexpr const char* kLogTarget = "wendrix::directory::managed_directory";

std::string quoted(const std::filesystem::path& p) { return base::debug_quoted(p.native()); }

// Re-encodes the input one code point at a time, so the JSON reader is given text rather than raw
// bytes. next_code_point moves i forward, which is what ends the loop.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) base::append_utf8(out, base::next_code_point(bytes, i));
  return out;
}

// The JSON reader's error in its debug form: Error("…", line: L, column: C).
std::string json_error_debug(const base::json::Error& e) {
  // An error without a position is printed with a default one.
  const base::json::Position at = e.position().value_or(base::json::Position{});
  return "Error(" + base::debug_quoted(e.message()) + ", line: " + std::to_string(at.line) +
         ", column: " + std::to_string(at.column) + ")";
}

// All or nothing: a single bad name refuses the whole list. Repeated names collapse in the set.
Result<std::set<std::filesystem::path>> parse_managed_list(const std::vector<std::uint8_t>& raw) {
  const std::string text =
      lossy_utf8(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  auto names = base::json::from_str<std::vector<std::string>>(text);
  if (!names) {
    return std::unexpected(WendrixError(DataCorruption{
        MANAGED_FILEPATH,
        "Managed file cannot be deserialized: " + json_error_debug(names.error()) + ". "}));
  }
  std::set<std::filesystem::path> paths;
  for (std::string& name : *names) {
    // Garbage collection deletes what the list names: a name reaching outside the folder would
    // let a damaged list delete any file.
    if (!check_file_name(name)) {
      return std::unexpected(
          WendrixError(DataCorruption{MANAGED_FILEPATH, "Managed file lists an invalid file name " +
                                                            base::debug_quoted(name)}));
    }
    paths.insert(std::filesystem::path(std::move(name)));
  }
  return paths;
}

}  // namespace

// An empty set gives "MetaInformation { managed_paths: {} }".
std::string MetaInformation::debug_string() const {
  std::string out = "MetaInformation { managed_paths: {";
  bool first = true;
  for (const auto& p : managed_paths) {
    if (!first) out += ", ";
    first = false;
    out += quoted(p);
  }
  return out + "} }";
}

// Only a valid UTF-8 path whose very first character is a dot is unmanaged: ".x" is not tracked,
// "a/.x" is. A name that is not valid UTF-8 counts as managed even with a leading dot, and
// save_managed_paths then refuses it.
bool is_managed(const std::filesystem::path& path) {
  const std::string& name = path.native();
  return !(base::is_valid_utf8(name) && !name.empty() && name.front() == '.');
}

// Replaces the whole list, for example ["a","b"] and a newline, or [] for an empty set. The text
// is finished before anything is written, so a name that is not UTF-8 leaves the stored list
// untouched. The caller must keep managed_paths from changing meanwhile.
IoResult<void> save_managed_paths(const Directory& directory,
                                  const std::set<std::filesystem::path>& managed_paths) {
  std::string text;
  text.reserve(128);
  text.push_back('[');
  bool first = true;
  for (const auto& p : managed_paths) {
    if (!base::is_valid_utf8(p.native())) {
      return std::unexpected(IoError::invalid_data("path contains invalid UTF-8 characters"));
    }
    if (!first) text.push_back(',');
    first = false;
    // A fresh writer per name yields one quoted and escaped string; the brackets and commas are
    // added by hand.
    base::json::Writer w;
    w.string(p.native());
    text += w.text();
  }
  text += "]\n";
  return directory.atomic_write(
      MANAGED_FILEPATH, Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Loads the stored list before the directory can be used. A missing list file means an empty list,
// as in a new directory; any other read error, or a list that does not parse, is returned, since
// starting empty would make the next save drop the names already recorded.
Result<ManagedDirectory> ManagedDirectory::wrap(std::unique_ptr<Directory> directory) {
  std::set<std::filesystem::path> paths;
  auto raw = directory->atomic_read(MANAGED_FILEPATH);
  if (raw) {
    auto parsed = parse_managed_list(*raw);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    paths = std::move(*parsed);
  } else if (std::holds_alternative<OpenReadError::IncompatibleIndex>(raw.error().value)) {
    return std::unexpected(WendrixError::incompatible_index(
        std::get<OpenReadError::IncompatibleIndex>(raw.error().value).incompatibility));
  } else if (!std::holds_alternative<OpenReadError::FileDoesNotExist>(raw.error().value)) {
    return std::unexpected(WendrixError(std::move(raw.error())));
  }
  auto meta = std::make_shared<base::RwLock<MetaInformation>>("managed paths",
                                                              MetaInformation{std::move(paths)});
  return ManagedDirectory(std::move(directory), std::move(meta));
}

// Writers that start side by side register their files at once: the calls that arrive while
// one save is under way go out together in the next, so they pay for two durable writes in
// turn rather than one each.
struct ManagedDirectory::RegistrationQueue {
  // Lives on the stack of the waiting caller, as does the vector that paths points to. The
  // pointers in the queue stay valid because the caller does not return before its outcome is set.
  struct Request {
    const std::vector<std::filesystem::path>* paths;
    // Empty until the save that covers this request has ended, whether well or badly.
    std::optional<IoResult<void>> outcome;
  };
  // Guards the other queue fields and the outcome of queued requests. It is not held during the
  // save itself.
  std::mutex mu;
  std::condition_variable saved;
  bool is_saving = false;
  std::vector<Request*> waiting;
};

ManagedDirectory::ManagedDirectory(std::unique_ptr<Directory> directory, SharedMeta meta)
    : directory_(std::move(directory)),
      meta_informations_(std::move(meta)),
      registrations_(std::make_shared<RegistrationQueue>()) {}

// The inner directory is cloned, but the list and the queue are shared. With a list of its own,
// each copy would overwrite the names saved by the other.
ManagedDirectory::ManagedDirectory(const ManagedDirectory& other)
    : directory_(other.directory_->box_clone()),
      meta_informations_(other.meta_informations_),
      registrations_(other.registrations_) {}

IoResult<void> ManagedDirectory::register_file_as_managed(const std::filesystem::path& path) const {
  return register_files_as_managed(std::span(&path, 1));
}

// Returns once the names are in the saved list. Suppose A is saving when B and C arrive: both
// queue up and wait. When A ends, B might wake first, take both requests and save them; C then
// sees a save under way, waits again, and finds its outcome filled in.
IoResult<void> ManagedDirectory::register_files_as_managed(
    std::span<const std::filesystem::path> paths) const {
  // Every name is checked before the first is queued, so one bad name refuses the call without
  // registering the others.
  for (const auto& path : paths) KV_TRY(check_file_name(path));
  std::vector<std::filesystem::path> managed;
  for (const auto& path : paths) {
    if (is_managed(path)) managed.push_back(path);
  }
  if (managed.empty()) return {};
  RegistrationQueue& queue = *registrations_;
  RegistrationQueue::Request request{&managed, std::nullopt};
  std::unique_lock lock(queue.mu);
  queue.waiting.push_back(&request);
  // Tested again after each wake-up, because the save that just ended may have started before this
  // request was queued.
  while (!request.outcome) {
    if (queue.is_saving) {
      queue.saved.wait(lock);
      continue;
    }
    // No save under way: this call saves for every waiting one, itself included.
    std::vector<RegistrationQueue::Request*> batch = std::exchange(queue.waiting, {});
    queue.is_saving = true;
    // With the mutex released, later callers can queue while the disk is busy. They land in the
    // emptied waiting list and so form the next batch.
    lock.unlock();
    std::vector<const std::vector<std::filesystem::path>*> lists;
    lists.reserve(batch.size());
    for (const RegistrationQueue::Request* r : batch) lists.push_back(r->paths);
    std::optional<IoResult<void>> outcome;
    try {
      outcome = save_registrations(lists);
    } catch (...) {
      // The others must not wait for a save that will never end.
      lock.lock();
      queue.is_saving = false;
      for (RegistrationQueue::Request* r : batch) {
        r->outcome = std::unexpected(IoError::other("Managed file lock poisoned"));
      }
      queue.saved.notify_all();
      throw;
    }
    lock.lock();
    queue.is_saving = false;
    // The batch shares one write, so it shares one result: a failure is reported to every caller
    // in it.
    for (RegistrationQueue::Request* r : batch) r->outcome = *outcome;
    queue.saved.notify_all();
  }
  return std::move(*request.outcome);
}

// Adds the names of a batch to the list and saves it once. The write lock is held until the save
// has ended, so neither a reader nor garbage collection sees names that might still be taken back.
IoResult<void> ManagedDirectory::save_registrations(
    std::span<const std::vector<std::filesystem::path>* const> batch) const {
  auto meta = meta_informations_->try_write();
  if (!meta) base::stop_thread("Managed file lock poisoned");
  auto& managed = (*meta)->managed_paths;
  const bool was_empty = managed.empty();
  std::vector<std::filesystem::path> added;
  for (const auto* paths : batch) {
    for (const auto& path : *paths) {
      // Records just the names that were new, so undoing a failed save does not remove ones
      // registered earlier. A path requested twice in a batch is added once.
      if (managed.insert(path).second) added.push_back(path);
    }
  }
  // Registering known names again costs no disk write.
  if (added.empty()) return {};
  if (auto saved = save_managed_paths(*directory_, managed); !saved) {
    // Kept in memory, the names would never reach the file if this caller retried, and a crash
    // would leave files that no list names and no collection ever deletes.
    for (const auto& path : added) managed.erase(path);
    return saved;
  }
  // With an empty list the list file may have just been created, and its directory entry needs a
  // sync of its own to survive a crash.
  if (was_empty) return directory_->sync_directory();
  return {};
}

// Returns a copy, so the caller holds no lock and does not see later changes.
std::set<std::filesystem::path> ManagedDirectory::list_managed_files() const {
  auto meta = meta_informations_->try_read();
  if (!meta) base::stop_thread("Managed directory rlock poisoned in list damaged.");
  return (*meta)->managed_paths;
}

// Returns false for a body that does not match its CRC; an error means the file or its footer
// could not be read. It reads through the inner directory because this class's open_read strips
// the footer, and with it the stored CRC. Index format compatibility is not looked at.
std::expected<bool, OpenReadError> ManagedDirectory::validate_checksum(
    const std::filesystem::path& path) const {
  auto file = directory_->open_read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto split = Footer::extract_footer(*file);
  if (!split) return std::unexpected(open_read_refusal(path, std::move(split.error())));
  auto body = split->second.read_bytes();
  if (!body) return std::unexpected(open_read_refusal(path, std::move(body.error())));
  return base::Crc32::of(body->as_slice()) == split->first.crc;
}

// Works in three steps: choose the files under locks, delete them without locks, then remove the
// names under the write lock. Deleting can be slow, and this way it does not hold up
// registrations.
Result<GarbageCollectionResult> ManagedDirectory::collect_garbage(
    const LivingPaths& living_paths) const {
  wendrix_common::log::info(kLogTarget, "Garbage collect");
  std::vector<std::filesystem::path> to_delete;
  {
    // Registration needs the write lock, so no name can join the list while it is compared with
    // the living files.
    auto meta = meta_informations_->try_read();
    if (!meta) base::stop_thread("Managed directory rlock poisoned in garbage collect.");
    // Index readers hold the meta lock while they open a new generation's files.
    auto meta_lock = acquire_lock(META_LOCK);
    if (!meta_lock) {
      wendrix_common::log::error(kLogTarget, "Failed to acquire lock for GC");
      return std::unexpected(
          WendrixError::lock_failure(std::move(meta_lock.error()), std::nullopt));
    }
    // Asked for after the meta lock is taken, so the answer is not older than the lock. The
    // callback runs with the read lock held and must not register files with this directory.
    const std::set<std::filesystem::path> living = living_paths();
    for (const auto& p : (*meta)->managed_paths) {
      if (!living.contains(p)) to_delete.push_back(p);
    }
  }  // the meta lock goes first, then the read lock
  GarbageCollectionResult result;
  for (const auto& p : to_delete) {
    auto deleted = delete_file(p);
    if (deleted) {
      wendrix_common::log::info(kLogTarget, "Deleted " + quoted(p));
      result.deleted_files.push_back(p);
    } else if (std::holds_alternative<DeleteError::FileDoesNotExist>(deleted.error().value)) {
      // The file is already gone, perhaps because an earlier run ended before saving the list.
      // Counting it as deleted gets its name off the list.
      result.deleted_files.push_back(p);
    } else {
      wendrix_common::log::error(kLogTarget, "Failed to delete " + quoted(p));
      // The name stays in the list, so the next collection tries again.
      result.failed_to_delete_files.push_back(p);
    }
  }
  if (!result.deleted_files.empty()) {
    auto meta = meta_informations_->try_write();
    if (!meta) base::stop_thread("Managed directory wlock poisoned (2).");
    for (const auto& p : result.deleted_files) (*meta)->managed_paths.erase(p);
    // The deletions are made durable before the shorter list is saved. In the other order, a crash
    // could bring back a file that the list no longer names. A crash between the two steps merely
    // leaves names without files, which the next run clears.
    if (auto synced = directory_->sync_directory(); !synced) {
      return std::unexpected(WendrixError(std::move(synced.error())));
    }
    if (auto saved = save_managed_paths(*directory_, (*meta)->managed_paths); !saved) {
      return std::unexpected(WendrixError(std::move(saved.error())));
    }
  }
  return result;
}

std::unique_ptr<Directory> ManagedDirectory::box_clone() const {
  return std::make_unique<ManagedDirectory>(*this);
}

std::string ManagedDirectory::debug_string() const {
  std::string list;
  if (auto meta = meta_informations_->try_read()) {
    list = (*meta)->debug_string();
  } else {
    // Printing for diagnosis must still work after another thread failed, so a poisoned lock is
    // shown here instead of stopping the thread.
    list = "<poisoned>";
  }
  return "ManagedDirectory { directory: " + directory_->debug_string() +
         ", meta_informations: " + list + " }";
}

std::expected<std::shared_ptr<const FileHandle>, OpenReadError> ManagedDirectory::get_file_handle(
    const std::filesystem::path& path) const {
  auto slice = open_read(path);
  if (!slice) return std::unexpected(std::move(slice.error()));
  return std::make_shared<const FileSlice>(std::move(*slice));
}

// Gives the body without the footer, after checking that the index format is readable. The body is
// not compared with its CRC here; validate_checksum does that.
std::expected<FileSlice, OpenReadError> ManagedDirectory::open_read(
    const std::filesystem::path& path) const {
  auto file = directory_->open_read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto split = Footer::extract_footer(*file);
  if (!split) return std::unexpected(open_read_refusal(path, std::move(split.error())));
  if (!split->first.is_compatible()) {
    return std::unexpected(
        OpenReadError{OpenReadError::IncompatibleIndex{split->first.incompatibility()}});
  }
  return std::move(split->second);
}

// Leaves the name in the list; collect_garbage removes names after deleting and relies on this not
// changing the list.
std::expected<void, DeleteError> ManagedDirectory::delete_file(
    const std::filesystem::path& path) const {
  return directory_->delete_file(path);
}

std::expected<bool, OpenReadError> ManagedDirectory::exists(
    const std::filesystem::path& path) const {
  return directory_->exists(path);
}

std::expected<WritePtr, OpenWriteError> ManagedDirectory::open_write(
    const std::filesystem::path& path) const {
  // Must come before the file is created. A crash in between leaves a listed name without a file,
  // which collection tolerates; the reverse would leave a file that no collection finds.
  if (auto registered = register_file_as_managed(path); !registered) {
    return std::unexpected(open_write_refusal(path, std::move(registered.error())));
  }
  auto stream = directory_->open_write(path);
  if (!stream) return std::unexpected(std::move(stream.error()));
  // The new stream holds no data yet: take its writer out of the buffer so the footer writer
  // sits directly on the file, under a single buffer.
  auto file = std::move(**stream).into_inner();
  if (!file) return std::unexpected(open_write_refusal(path, std::move(file.error())));
  // The footer is appended when the returned stream is terminated, so a stream dropped before that
  // leaves a file without one.
  return make_write_ptr(std::make_unique<FooterProxy>(std::move(*file)));
}

// Returns the bytes exactly as the inner directory gives them; no footer is expected, which
// matches atomic_write.
std::expected<std::vector<std::uint8_t>, OpenReadError> ManagedDirectory::atomic_read(
    const std::filesystem::path& path) const {
  return directory_->atomic_read(path);
}

// Registers the name first, as open_write does, but adds no footer.
IoResult<void> ManagedDirectory::atomic_write(const std::filesystem::path& path, Bytes data) const {
  KV_TRY(register_file_as_managed(path));
  return directory_->atomic_write(path, data);
}

IoResult<void> ManagedDirectory::sync_directory() const { return directory_->sync_directory(); }

std::expected<DirectoryLock, LockError> ManagedDirectory::acquire_lock(const LockSpec& lock) const {
  return directory_->acquire_lock(lock);
}

Result<WatchSubscription> ManagedDirectory::watch(WatchCallback callback) const {
  return directory_->watch(std::move(callback));
}

}  // namespace wendrix::directory
