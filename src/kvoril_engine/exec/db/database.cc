// Database open and recovery.

#include "kvoril_engine/exec/db/database.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/result.h"
#include "kvoril_engine/catalog/catalog_file.h"
#include "kvoril_engine/exec/db/fs_errors.h"
#include "kvoril_engine/exec/db/table_lookup.h"
#include "kvoril_engine/exec/ddl/alter_table.h"
#include "kvoril_engine/exec/ddl/users.h"
#include "kvoril_engine/exec/write/index_backfill.h"
#include "kvoril_engine/exec/write/maintenance.h"
#include "kvoril_engine/exec/write/owed.h"
#include "kvoril_storage/block_cache.h"
#include "kvoril_storage/posfile.h"
#include "kvoril_types/slog.h"

namespace kvoril_engine::exec {

namespace fs = std::filesystem;
using kvoril_types::slog::server_log;

namespace {

// What a failed replay of txn.journal reports: the cause, and that the commit is still owed.
struct JournalReplayError {
  std::string cause;
  std::string to_string() const {
    return "cannot replay the interrupted transaction commit in txn.journal (" + cause +
           "); the commit is still pending and txn.journal is kept for the next open";
  }
};

}  // namespace

void set_engine_ttl(Engine& engine, std::optional<std::int64_t> ttl_ms) {
  std::optional<std::uint64_t> ttl;
  if (ttl_ms && *ttl_ms > 0) ttl = static_cast<std::uint64_t>(*ttl_ms);
  if (engine.ttl_ms() == ttl) return;
  engine.set_ttl_ms(ttl);
  // The digest's recent folds were judged against the old TTL.
  engine.digest().reset();
}

Database::Database(fs::path data_dir, EngineOptions options, FeatureLayers layers)
    : data_dir_(std::move(data_dir)), options_(std::move(options)), layers_(std::move(layers)) {}

Database::~Database() = default;

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The lock is taken only on the real file system; in-memory test file systems have no files to
// share with another process.
EResult<DirectoryLock> lock_data_dir(const fs::path& data_dir) {
  const fs::path path = data_dir / "LOCK";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(
        EngineError::io(std::error_code(err, std::generic_category()),
                        "cannot open " + path.string() + ": " + std::strerror(err)));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return std::unexpected(
          EngineError::io(std::error_code(err, std::generic_category()),
                          "data directory " + data_dir.string() +
                              " is in use by another process (its LOCK file is held)"));
    }
    return std::unexpected(
        EngineError::io(std::error_code(err, std::generic_category()),
                        "cannot lock " + path.string() + ": " + std::strerror(err)));
  }
  return DirectoryLock(fd);
}

}  // namespace

EResult<std::unique_ptr<Engine>> Database::open_engine(const fs::path& dir, std::string_view place,
                                                       bool memory) const {
  EngineOptions opts = options_;
  opts.ephemeral = memory;
  opts.wal_archive_place = fs::path(std::string(place));
  auto engine = Engine::open_with_options(dir, std::move(opts));
  if (!engine) return std::unexpected(EngineError::storage(engine.error()));
  if (place.starts_with("tables/")) (*engine)->set_tombstone_grace_ms(tombstone_floor_ms);
  return std::move(*engine);
}

EResult<std::unique_ptr<Database>> Database::open_with_options(const fs::path& data_dir,
                                                               EngineOptions options,
                                                               FeatureLayers layers) {
  if (!options.fs) options.fs = kvoril_storage::posfile::default_file_system();
  auto& fsys = *options.fs;
  // 1. The data directory, private to the server.
  if (auto made = kvoril_storage::posfile::create_dir_all_durably(fsys, data_dir, 0700); !made) {
    return std::unexpected(io_error_of(made.error()));
  }
  // 2. One block cache shared by every engine of the database, and one write pacing, which the
  // owner's background driver attaches to.
  if (!options.shared_block_cache) {
    options.shared_block_cache =
        std::make_shared<kvoril_storage::sstable::BlockCache>(options.block_cache_bytes);
  }
  if (!options.write_pacing) {
    options.write_pacing = std::make_shared<kvoril_storage::engine::WritePacing>();
  }
  DirectoryLock dir_lock;
  if (options.fs == kvoril_storage::posfile::default_file_system()) {
    dir_lock = KV_TRY(lock_data_dir(data_dir));
  }
  std::unique_ptr<Database> db(new Database(data_dir, std::move(options), std::move(layers)));
  db->dir_lock_ = std::move(dir_lock);
  // 3. The catalog.
  db->catalog_ = KV_TRY(catalog::load_catalog(data_dir, fsys));
  // 4. The DDL clock, past every recorded version.
  for (const auto& [key, v] : db->catalog_.schema_versions) {
    db->clock_.observe(Hlc{v.physical, v.logical});
  }
  KV_TRY(resume_table_rename(*db));
  // 5. Tables; a damaged one is set aside and the others serve.
  for (const auto& [name, def] : db->catalog_.tables) {
    auto engine = db->open_engine(table_dir(data_dir, name), "tables/" + name, def.memory);
    if (!engine) {
      const auto* se = engine.error().source()->get<kvoril_storage::StorageError>();
      if (se != nullptr && se->is_corruption()) {
        server_log("kvoril: table '" + name + "' QUARANTINED — its files are damaged (" +
                   se->to_string() +
                   "); other tables serve normally. Restore the table's directory from a backup "
                   "or wipe-resync this node from peers, or DROP TABLE to discard it.");
        db->quarantined_[name] = se->to_string();
        continue;
      }
      return std::unexpected(std::move(engine.error()));
    }
    set_engine_ttl(**engine, def.ttl_ms);
    db->tables_[name] = std::move(*engine);
  }
  // 6, 7. Local secondary and geo index engines; global indexes live in side tables.
  for (const auto& [name, def] : db->catalog_.indexes) {
    if (def.global) continue;
    db->indexes_[name] = KV_TRY(db->open_engine(index_dir(data_dir, name), "indexes/" + name,
                                                /*memory=*/false));
    if (def.building) db->pending_index_backfills_.push_back(name);
  }
  for (const auto& [name, def] : db->catalog_.geo_indexes) {
    db->indexes_[name] = KV_TRY(db->open_engine(index_dir(data_dir, name), "indexes/" + name,
                                                /*memory=*/false));
    if (def.building) db->pending_geo_backfills_.push_back(name);
  }
  // 8 to 10. Time-series stores, vector indexes and search indexes.
  KV_TRY(db->layers_.timeseries->open_all(*db));
  KV_TRY(db->layers_.vectors->open_all(*db));
  KV_TRY(db->layers_.search->open_all(*db));
  // A column rename cut short, completed over open tables and indexes.
  KV_TRY(resume_column_rename(*db));
  // 11. The role store.
  db->roles_ = build_role_store(db->catalog_);
  // 12 to 15. Index upkeep that replica writes left undone when the process stopped.
  load_applied_watermarks(*db);
  KV_TRY(recover_deferred_maintenance(*db));
  KV_TRY(recover_owed(*db));
  // 16. Backfills a restart interrupted, unless the owner drives them in the background.
  if (!db->options_.defer_startup_work) {
    for (const auto& name : db->take_pending_index_backfills()) {
      server_log("kvoril: resuming index backfill interrupted by restart: " + name);
      KV_TRY(run_index_backfill(*db, name));
    }
  }
  // Statements stream.journal still holds go first: an interrupted COMMIT came after them.
  KV_TRY(db->replay_stream_journal());
  // 17. A commit cut short by a crash is completed before anything else may write. Only a
  // journal proven damaged is dropped: one that cannot be read fails the open and stays.
  auto bytes = kvoril_storage::posfile::read_file(fsys, data_dir / kJournalName);
  if (!bytes && !is_not_found(bytes.error())) {
    return std::unexpected(EngineError::storage(
        JournalReplayError{"it cannot be read: " + bytes.error().to_string()}));
  }
  if (bytes) {
    if (auto writes = decode_txn_journal(*bytes)) {
      const std::size_t count = writes->size();
      db->replaying_at_open_ = true;
      auto applied = db->apply_txn_writes(std::move(*writes));
      db->replaying_at_open_ = false;
      if (!applied) {
        return std::unexpected(
            EngineError::storage(JournalReplayError{applied.error().to_string()}));
      }
      if (!remove_txn_journal(fsys, data_dir)) db->stale_journal_ = true;
      server_log("kvoril: replayed an interrupted transaction commit (" + std::to_string(count) +
                 " writes) from txn.journal");
    } else {
      // Torn or damaged: its commit never reached the point of no return.
      (void)remove_txn_journal(fsys, data_dir);
    }
  }
  return db;
}

}  // namespace kvoril_engine::exec
