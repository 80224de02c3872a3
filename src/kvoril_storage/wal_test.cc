#include "kvoril_storage/wal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "base/test_sizes.h"
#include "kvoril_storage/crc32.h"
#include "kvoril_storage/fault_fs.h"

namespace kvoril_storage::wal {
namespace {

namespace op = posfile::op;
using crypto::Kek;
using crypto::Keyring;

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

Keyring keyring_of(std::uint8_t fill, std::vector<Kek> previous = {}) {
  crypto::KeyBytes k;
  k.fill(fill);
  return Keyring(Kek(k), std::move(previous));
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Crash states a randomised test tries: `fallback` in CI, five times as many in the heavy tier,
// or what KVORIL_CRASH_SEEDS names.
int crash_seeds(int fallback) {
  return base::testing::test_size("KVORIL_CRASH_SEEDS", fallback, 5 * fallback);
}

// The copy the open keeps of a torn tail from `end` to the last byte that is not zero: the tail
// alone, or for an encrypted log the header and the tail at its own offset.
Bytes expected_copy(const Bytes& log, std::size_t end, bool encrypted) {
  auto data_end = std::find_if(log.rbegin(), log.rend(), [](auto v) { return v != 0; }).base();
  Bytes out;
  if (encrypted) {
    out.assign(log.begin(), log.begin() + kHeaderLen);
    out.resize(end);
  }
  out.insert(out.end(), log.begin() + end, std::max(data_end, log.begin() + end));
  return out;
}

constexpr std::uint64_t kNowMs = 1700000000000;
constexpr const char* kDamagedName = "wal.log.damaged-1700000000000";

std::uint32_t get_u32(ByteView v, std::size_t at) {
  return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | static_cast<std::uint32_t>(v[at + 3]) << 24;
}

// The data key and nonce prefix of an encryption header at the start of `bytes`, read by this
// test's own reading of the layout; nothing when there is none.
std::optional<std::pair<crypto::KeyBytes, std::uint32_t>> header_key(ByteView bytes,
                                                                     const Keyring& keys) {
  if (bytes.size() < kMinHeaderFileLen ||
      !std::equal(kEncMagic.begin(), kEncMagic.end(), bytes.begin())) {
    return std::nullopt;
  }
  std::size_t region = bytes[8] | bytes[9] << 8;
  if (bytes.size() < 10 + region) return std::nullopt;
  std::uint32_t prefix = region == kRegionLen ? get_u32(bytes, 10 + kKekIdLen) : 0;
  auto dek =
      keys.unwrap_dek(std::nullopt, bytes.subspan(10 + region - kWrappedDekLen, kWrappedDekLen));
  if (!dek) return std::nullopt;
  return std::pair{dek->bytes(), prefix};
}

// The (data key, 12-byte nonce) of every record frame of an encrypted log file's bytes, with the
// frame, walked from its header to the first zero length word or a frame that runs past the end.
using SealedAt = std::pair<crypto::KeyBytes, std::array<std::uint8_t, crypto::kNonceBytes>>;
std::vector<std::pair<SealedAt, Bytes>> record_nonces(ByteView file, const Keyring& keys) {
  std::vector<std::pair<SealedAt, Bytes>> out;
  auto key = header_key(file, keys);
  if (!key) return out;
  for (std::size_t o = 10 + (file[8] | file[9] << 8); o + kFrameOverhead <= file.size();) {
    std::uint32_t n = get_u32(file, o);
    if (n == 0 || o + kFrameOverhead + n > file.size()) break;
    std::array<std::uint8_t, crypto::kNonceBytes> nonce{};
    for (int i = 0; i < 4; ++i) nonce[i] = static_cast<std::uint8_t>(key->second >> (8 * i));
    for (int i = 0; i < 8; ++i) {
      nonce[4 + i] = static_cast<std::uint8_t>(std::uint64_t{o} >> (8 * i));
    }
    out.emplace_back(SealedAt{key->first, nonce},
                     Bytes(file.begin() + o + 4, file.begin() + o + 4 + n));
    o += kFrameOverhead + n;
  }
  return out;
}

// Passes everything to another file system and notes, for every record frame written to an
// encrypted log file, the data key, nonce prefix and offset it was sealed at: a triple noted
// twice is a reused AES-GCM nonce.
class SealRecorder final : public posfile::FileSystem {
 public:
  SealRecorder(posfile::FileSystemRef inner, const Keyring& keys)
      : inner_(std::move(inner)), keys_(keys) {}

  // (key, offset) pairs sealed more than once.
  std::uint64_t reuses() const { return reuses_; }
  std::size_t sealed() const { return seen_.size(); }

  Result<posfile::FileRef> open(const std::filesystem::path& path,
                                const posfile::OpenOptions& options) override {
    auto f = inner_->open(path, options);
    if (!f) return std::unexpected(f.error());
    return std::make_shared<File>(*this, std::move(*f));
  }
  Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return inner_->rename(from, to);
  }
  Result<void> remove_file(const std::filesystem::path& path) override {
    return inner_->remove_file(path);
  }
  Result<void> hard_link(const std::filesystem::path& existing,
                         const std::filesystem::path& link) override {
    return inner_->hard_link(existing, link);
  }
  Result<void> create_dir_all(const std::filesystem::path& path, std::uint32_t mode) override {
    return inner_->create_dir_all(path, mode);
  }
  Result<void> remove_dir_all(const std::filesystem::path& path) override {
    return inner_->remove_dir_all(path);
  }
  Result<std::vector<std::string>> list_dir(const std::filesystem::path& path) override {
    return inner_->list_dir(path);
  }
  Result<void> sync_dir(const std::filesystem::path& path) override {
    return inner_->sync_dir(path);
  }
  Result<posfile::Stat> stat(const std::filesystem::path& path) override {
    return inner_->stat(path);
  }

 private:
  class File final : public posfile::File {
   public:
    File(SealRecorder& owner, posfile::FileRef inner) : owner_(owner), inner_(std::move(inner)) {}
    Result<std::size_t> read_at(std::span<std::uint8_t> buf, std::uint64_t offset) override {
      return inner_->read_at(buf, offset);
    }
    Result<std::size_t> write_at(std::span<const std::uint8_t> buf, std::uint64_t offset) override {
      auto n = inner_->write_at(buf, offset);
      if (n) owner_.note(*inner_, buf.first(*n), offset);
      return n;
    }
    Result<void> sync_data() override { return inner_->sync_data(); }
    Result<void> sync_all() override { return inner_->sync_all(); }
    Result<void> set_len(std::uint64_t len) override { return inner_->set_len(len); }
    Result<std::uint64_t> len() override { return inner_->len(); }

   private:
    SealRecorder& owner_;
    posfile::FileRef inner_;
  };

  // The frames of one write, under the key of the header it carries or, failing that, of the
  // header already in the file.
  void note(posfile::File& file, ByteView bytes, std::uint64_t at) {
    std::size_t pos = 0;
    std::optional<std::pair<crypto::KeyBytes, std::uint32_t>> key;
    if (at == 0 && (key = header_key(bytes, keys_))) {
      pos = 10 + (bytes[8] | bytes[9] << 8);
    } else if (Bytes head(kHeaderLen); file.read_at(head, 0)) {
      key = header_key(head, keys_);
    }
    if (!key) return;
    while (pos + kFrameOverhead <= bytes.size()) {
      std::uint32_t n = get_u32(bytes, pos);
      if (n == 0 || pos + kFrameOverhead + n > bytes.size()) break;
      if (!seen_.insert({key->first, key->second, at + pos}).second) ++reuses_;
      pos += kFrameOverhead + n;
    }
  }

  posfile::FileSystemRef inner_;
  const Keyring& keys_;
  std::set<std::tuple<crypto::KeyBytes, std::uint32_t, std::uint64_t>> seen_;
  std::uint64_t reuses_ = 0;
};

class StorageWal : public ::testing::Test {
 protected:
  void SetUp() override { fs_->put_dir(dir_, 0700); }

  Result<Wal::Opened> open(const Keyring* keyring = nullptr, bool at_rest = false,
                           std::uint64_t threshold = 4096) {
    return Wal::open(fs_, dir_, keyring, at_rest, threshold);
  }
  Wal::Opened open_ok(const Keyring* keyring = nullptr, bool at_rest = false,
                      std::uint64_t threshold = 4096) {
    auto o = open(keyring, at_rest, threshold);
    if (!o) ADD_FAILURE() << o.error().to_string();
    return std::move(*o);
  }
  static WalCommit put(Wal& wal, std::string_view key, std::string_view value, Hlc stamp) {
    Bytes k = b(key), v = b(value);
    auto c = wal.append_op(stamp, k, ByteView(v));
    if (!c) ADD_FAILURE() << c.error().to_string();
    return c.value_or(WalCommit{});
  }
  static WalRecord rec(std::string_view key, std::string_view value, Hlc stamp) {
    return WalRecord{b(key), b(value), stamp};
  }
  Bytes log_bytes() { return *fs_->contents(dir_ / "wal.log"); }
  void put_log(const Bytes& bytes) { fs_->put_file(dir_ / "wal.log", bytes); }
  // Names of the copies of torn tails in the directory, sorted.
  std::vector<std::string> damaged_copies() {
    std::vector<std::string> out;
    for (const auto& name : fs_->list_dir(dir_).value_or(std::vector<std::string>{})) {
      if (name.starts_with("wal.log.damaged-")) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<posfile::FaultFs> fs_ = std::make_shared<posfile::FaultFs>();
  std::filesystem::path dir_ = "/db/t1";
};

TEST_F(StorageWal, GroupCommitSharesOneFlush) {
  auto o = open_ok();
  Wal& wal = *o.wal;
  WalSyncRef sync = wal.sync();
  WalCommit c1 = put(wal, "a", "1", {1, 0});
  WalCommit c2 = put(wal, "b", "2", {2, 0});
  std::uint64_t before = fs_->calls(op::kSyncData);
  ASSERT_TRUE(sync->sync_through(c2));
  EXPECT_EQ(sync->syncs(), 1u);
  ASSERT_TRUE(sync->sync_through(c1));
  EXPECT_EQ(sync->syncs(), 1u);
  EXPECT_EQ(fs_->calls(op::kSyncData) - before, 1u);
  // Synced is the position written through, not the preallocated length.
  EXPECT_EQ(sync->synced(), c2.position);
  EXPECT_LT(c2.position, wal.allocated());
  WalCommit c3 = put(wal, "c", "3", {3, 0});
  ASSERT_TRUE(sync->sync_through(c3));
  EXPECT_EQ(sync->syncs(), 2u);
}

// Writers append under an exclusive lock and wait for durability outside it, while rotations
// replace the handle under them: every wait ends, successfully, covering its commit.
TEST_F(StorageWal, ConcurrentWritersAndRotations) {
  auto o = open_ok();
  Wal& wal = *o.wal;
  std::mutex engine;
  std::uint64_t stamp = 0, segment = 0;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        WalSyncRef sync;
        WalCommit c;
        {
          std::lock_guard lock(engine);
          if (++stamp % 97 == 0 && !wal.rotate(++segment)) failures++;
          Bytes v(8, 1);
          auto r = wal.append_op({stamp, 0}, b("k"), ByteView(v));
          if (!r) {
            failures++;
            continue;
          }
          c = *r;
          sync = wal.sync();
        }
        if (!sync->sync_through(c) || sync->synced() < c.position) failures++;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  o.wal.reset();
  EXPECT_EQ(open_ok().records.size(), 1600u);
}

// Writers waiting on a flush that fails are all woken: none is left waiting, none is told its
// record is durable past the last good flush, and every later wait reports the failure.
TEST_F(StorageWal, WaitersOfAFailedFlushAllEndWithTheError) {
  auto o = open_ok();
  Wal& wal = *o.wal;
  fs_->add_fault({.ops = op::kSyncData, .nth = 5});
  std::mutex engine;
  std::uint64_t stamp = 0;
  std::atomic<int> wrong{0}, failed{0};
  auto writers = std::async(std::launch::async, [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i) {
          WalSyncRef sync;
          WalCommit c;
          {
            std::lock_guard lock(engine);
            Bytes v(8, 1);
            auto r = wal.append_op({++stamp, 0}, b("k"), ByteView(v));
            if (!r) {
              wrong++;
              return;
            }
            c = *r;
            sync = wal.sync();
          }
          if (!sync->sync_through(c)) {
            failed++;
            return;
          }
          if (sync->synced() < c.position) wrong++;
        }
      });
    }
    for (auto& t : threads) t.join();
  });
  ASSERT_EQ(writers.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "a writer was left waiting";
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed.load(), 8);  // the failure is sticky: each writer meets it
}

// Writers that stop coming leave a batch that never fills: the flush still starts once its wait
// runs out, so a lone writer that remains keeps committing.
TEST_F(StorageWal, ABatchThatStopsFillingIsStillFlushed) {
  // An instant flush lets each writer flush alone on a busy machine, and no batch ever forms.
  fs_->set_flush_time(std::chrono::microseconds(200));
  const auto began = std::chrono::steady_clock::now();
  auto o = open_ok();
  Wal& wal = *o.wal;
  std::mutex engine;
  std::uint64_t stamp = 0;
  auto commit = [&]() -> bool {
    WalSyncRef sync;
    WalCommit c;
    {
      std::lock_guard lock(engine);
      Bytes v(8, 1);
      auto r = wal.append_op({++stamp, 0}, b("k"), ByteView(v));
      if (!r) return false;
      c = *r;
      sync = wal.sync();
    }
    return sync->sync_through(c) && sync->synced() >= c.position;
  };
  auto run = std::async(std::launch::async, [&] {
    std::atomic<int> failures{0};
    for (int round = 0; round < 3; ++round) {
      // Many writers make the batch large; then all but one leave.
      std::vector<std::thread> crowd;
      for (int t = 0; t < 8; ++t) {
        crowd.emplace_back([&] {
          for (int i = 0; i < 20; ++i) {
            if (!commit()) failures++;
          }
        });
      }
      for (auto& t : crowd) t.join();
      for (int i = 0; i < 20; ++i) {
        if (!commit()) failures++;
      }
    }
    return failures.load();
  });
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "a commit waited for writers that had left";
  EXPECT_EQ(run.get(), 0);
  EXPECT_LT(wal.sync()->syncs(), stamp);  // the crowd shared flushes
  // Each flush took at least the file system's flush time, and flushes run one at a time.
  EXPECT_GE(wal.sync()->flush_time(), wal.sync()->syncs() * std::chrono::microseconds(200));
  EXPECT_LE(wal.sync()->flush_time(), std::chrono::steady_clock::now() - began);
  o.wal.reset();
  EXPECT_EQ(open_ok().records.size(), stamp);
}

// A log flushed after every small commit grows by written zeros, so that its flushes commit no
// block allocation; a log appended in bulk grows by a hole, so its bytes are written once.
// Holes are only visible on a real file system.
TEST(StorageWalFile, GrowthIsWrittenOnlyWhileFlushesAreSmall) {
  auto fs = posfile::default_file_system();
  std::filesystem::path dir =
      ::testing::TempDir() + "kvoril_wal_growth_" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // Whether any byte from `from` to the end of the log is a hole.
  auto hole_after = [&](std::uint64_t from) {
    int fd = ::open((dir / "wal.log").c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    off_t size = ::lseek(fd, 0, SEEK_END);
    off_t hole = ::lseek(fd, static_cast<off_t>(from), SEEK_HOLE);
    ::close(fd);
    return hole != size;
  };
  auto next_page = [](std::uint64_t at) { return (at + 4095) / 4096 * 4096; };
  constexpr std::uint64_t kChunk = 65536;
  const Bytes v(200, 7);
  std::uint64_t stamp = 0;
  {
    auto o = Wal::open(fs, dir, nullptr, false, kChunk);
    ASSERT_TRUE(o) << o.error().to_string();
    Wal& wal = *o->wal;
    while (wal.sync()->written() < 2 * kChunk + 100) {
      auto c = wal.append_op({++stamp, 0}, b("k"), ByteView(v));
      ASSERT_TRUE(c);
      ASSERT_TRUE(wal.sync()->sync_through(*c));
    }
    EXPECT_EQ(wal.allocated(), 3 * kChunk);
    EXPECT_FALSE(hole_after(next_page(wal.sync()->written()))) << "flushed per commit";

    // Flushes above a few KiB each but several per chunk (a statement of many rows per sync)
    // grow the log by zeros too.
    ASSERT_TRUE(wal.rotate(1));
    const Bytes statement(kChunk / 5, 9);
    while (wal.sync()->written() < 2 * kChunk + 100) {
      auto c = wal.append_op({++stamp, 0}, b("k"), ByteView(statement));
      ASSERT_TRUE(c);
      ASSERT_TRUE(wal.sync()->sync_through(*c));
    }
    EXPECT_FALSE(hole_after(next_page(wal.sync()->written()))) << "a few flushes per chunk";

    // The new file starts with a hole; appends with no flush between them keep growing by holes.
    ASSERT_TRUE(wal.rotate(2));
    while (wal.sync()->written() < 2 * kChunk + 100) {
      ASSERT_TRUE(wal.append_op({++stamp, 0}, b("k"), ByteView(v)));
    }
    EXPECT_EQ(wal.allocated(), 3 * kChunk);
    EXPECT_TRUE(hole_after(next_page(wal.sync()->written()))) << "appended in bulk";
    ASSERT_TRUE(wal.sync()->sync_through(WalCommit{wal.sync()->generation(),
                                                   wal.sync()->written()}));
  }
  auto again = Wal::open(fs, dir, nullptr, false, kChunk);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->records.size(), stamp);
  std::filesystem::remove_all(dir);
}

TEST_F(StorageWal, CommitsAcrossRotation) {
  auto o = open_ok();
  Wal& wal = *o.wal;
  WalSyncRef old_sync = wal.sync();
  WalCommit before = put(wal, "a", "1", {1, 0});
  auto range = wal.rotate(1);
  ASSERT_TRUE(range);
  EXPECT_EQ(*range, (StampRange{{1, 0}, {1, 0}}));
  // On the new handle an old commit is done at once; on the old one it needs no flush either:
  // rotation flushed the file it closed.
  std::uint64_t flushes = fs_->calls(op::kSyncData | op::kSyncAll);
  ASSERT_TRUE(wal.sync()->sync_through(before));
  ASSERT_TRUE(old_sync->sync_through(before));
  EXPECT_EQ(fs_->calls(op::kSyncData | op::kSyncAll), flushes);
  EXPECT_EQ(wal.sync()->generation(), 1u);

  // A rotation of a log with nothing appended still closes a segment, with no range.
  auto empty = wal.rotate(2);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  EXPECT_EQ(list_segments(*fs_, dir_ / "wal.log"), (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(StorageWal, RotationAndDirectoryFlushSurviveCrash) {
  {
    auto o = open_ok();
    WalCommit c = put(*o.wal, "a", "1", {1, 0});
    ASSERT_TRUE(o.wal->sync()->sync_through(c));
    ASSERT_TRUE(o.wal->rotate(7));
    c = put(*o.wal, "b", "2", {2, 0});
    ASSERT_TRUE(o.wal->sync()->sync_through(c));
  }
  fs_->crash();
  auto o = open_ok();
  EXPECT_EQ(o.segments, (std::vector<std::uint64_t>{7}));
  EXPECT_EQ(o.records, (std::vector<WalRecord>{rec("a", "1", {1, 0}), rec("b", "2", {2, 0})}));
  EXPECT_EQ(o.wal->range(), (StampRange{{1, 0}, {2, 0}}));
}

TEST_F(StorageWal, FailedRotationKeepsRangeAndLog) {
  auto o = open_ok();
  Wal& wal = *o.wal;
  put(wal, "a", "1", {5, 0});
  struct Case {
    const char* name;
    posfile::Fault fault;
  } cases[] = {
      {"rename", {.ops = op::kRename}},
      {"creating the new file", {.ops = op::kOpen}},
      {"directory flush", {.ops = op::kSyncDir}},
  };
  for (const auto& c : cases) {
    fs_->add_fault(c.fault);
    EXPECT_FALSE(wal.rotate(3)) << c.name;
    fs_->clear_faults();
    EXPECT_EQ(wal.range(), (StampRange{{5, 0}, {5, 0}})) << c.name;
    EXPECT_TRUE(fs_->contents(dir_ / "wal.log")) << c.name;
  }
  WalCommit last = put(wal, "b", "2", {6, 0});
  ASSERT_TRUE(wal.sync()->sync_through(last));
  o.wal.reset();
  auto again = open_ok();
  EXPECT_EQ(again.records, (std::vector<WalRecord>{rec("a", "1", {5, 0}), rec("b", "2", {6, 0})}));
}

TEST_F(StorageWal, FailedFlushIsNeverReportedDurableLater) {
  auto o = open_ok();
  WalCommit c = put(*o.wal, "a", "1", {1, 0});
  fs_->add_fault({.ops = op::kSyncData});
  EXPECT_FALSE(o.wal->sync()->sync_through(c));
  // The retry's flush would succeed, but the pages the first one lost may not be on disk.
  auto retry = o.wal->sync()->sync_through(c);
  ASSERT_FALSE(retry);
  EXPECT_TRUE(retry.error().is_io());
  // Rotation's own flush fails the same way; the rotation changes nothing.
  fs_->add_fault({.ops = op::kSyncAll});
  EXPECT_FALSE(o.wal->rotate(1));
  EXPECT_EQ(o.wal->range(), (StampRange{{1, 0}, {1, 0}}));
  // A new file is a fresh start.
  ASSERT_TRUE(o.wal->rotate(1));
  WalCommit d = put(*o.wal, "b", "2", {2, 0});
  EXPECT_TRUE(o.wal->sync()->sync_through(d));
}

TEST_F(StorageWal, FailedAppendLeavesNoBytesBehind) {
  auto o = open_ok();
  WalCommit c = put(*o.wal, "a", "1", {1, 0});
  fs_->set_max_io_per_call(8);
  fs_->add_fault({.ops = op::kWrite, .nth = 2});  // the first 8 bytes land, then it fails
  EXPECT_FALSE(o.wal->append_op({2, 0}, b("b"), ByteView(b("2"))));
  fs_->set_max_io_per_call(0);
  EXPECT_EQ(log_bytes().size(), c.position);
  ASSERT_TRUE(o.wal->sync()->sync_through(c));
  fs_->crash();
  EXPECT_EQ(open_ok().records, (std::vector<WalRecord>{rec("a", "1", {1, 0})}));
}

// Growth by zeros that cannot be written (a full disk) leaves a hole instead: the append that
// needed the room still succeeds.
TEST_F(StorageWal, GrowthFallsBackToAHoleWhenZerosFail) {
  auto o = open_ok();  // grows 4096 bytes at a time
  Wal& wal = *o.wal;
  std::vector<WalRecord> want;
  std::uint64_t stamp = 0;
  std::uint64_t record_len = 0;
  auto commit = [&] {
    std::uint64_t at = wal.sync()->written();
    WalCommit c = put(wal, "k", "v", {++stamp, 0});
    record_len = c.position - at;
    want.push_back(rec("k", "v", {stamp, 0}));
    return wal.sync()->sync_through(c).has_value();
  };
  // Small flushed commits up to where the next one needs the log to grow.
  ASSERT_TRUE(commit());
  while (wal.sync()->written() + record_len <= wal.allocated()) ASSERT_TRUE(commit());
  const std::uint64_t before = wal.allocated();
  fs_->add_fault({.ops = op::kWrite, .nth = 1, .error = 28});  // ENOSPC, at the zeros' write
  ASSERT_TRUE(commit());
  EXPECT_EQ(wal.allocated(), before + 4096);
  EXPECT_EQ(log_bytes().size(), before + 4096);
  fs_->crash();
  EXPECT_EQ(open_ok().records, want);
}

TEST_F(StorageWal, TornTailIsCutAndOverwritten) {
  Bytes log;
  {
    auto o = open_ok();
    put(*o.wal, "a", "1", {1, 0});
    put(*o.wal, "b", "2", {2, 0});
    log = log_bytes();
  }
  std::uint64_t second = encode_record({1, 0}, b("a"), ByteView(b("1"))).size();
  std::uint64_t end = second + encode_record({2, 0}, b("b"), ByteView(b("2"))).size();
  log.resize(end - 3);  // the second record lost its last bytes
  put_log(log);
  auto o = open_ok();
  EXPECT_EQ(o.records, (std::vector<WalRecord>{rec("a", "1", {1, 0})}));
  WalCommit c = put(*o.wal, "c", "3", {3, 0});
  EXPECT_EQ(c.position, second + encode_record({3, 0}, b("c"), ByteView(b("3"))).size());
  o.wal.reset();
  EXPECT_EQ(open_ok().records,
            (std::vector<WalRecord>{rec("a", "1", {1, 0}), rec("c", "3", {3, 0})}));
}

// How recovery judges damage: in the active file it is a torn tail wherever it lies, kept in a
// damaged copy and cut; in a closed segment it fails the open.
TEST_F(StorageWal, RecoveryCases) {
  Keyring keys = keyring_of(7);
  auto r1 = encode_record({1, 0}, b("a"), ByteView(b("1")));
  auto r2 = encode_record({2, 0}, b("b"), ByteView(b("2")));
  auto r3 = encode_record({3, 0}, b("c"), ByteView(b("3")));
  auto bad_crc = [](Bytes r) {
    r.back() ^= 0xFF;
    return r;
  };
  auto reframed = [](Bytes r, std::size_t at, std::uint8_t v) {
    Bytes payload(r.begin() + 4, r.end() - 4);
    payload[at] = v;
    Bytes out;
    append_frame(out, payload);
    return out;
  };
  Bytes huge_len = r2;
  huge_len[3] = 0x40;  // length field damaged: the frame now runs past the end
  Bytes zero_len = r2;
  std::fill_n(zero_len.begin(), 4, 0);  // the length word's page was lost, the rest survived

  struct Case {
    const char* name;
    Bytes active;
    std::vector<Bytes> segments;
    std::size_t records;  // when it opens
    std::size_t end;      // where appends continue
    bool is_torn;         // the bytes from `end` on are kept in a copy, then cut
    const char* error;    // display text when it must not open
  } cases[] = {
      {"bad CRC on the last record", cat({r1, r2, bad_crc(r3)}), {}, 2, 62, true, nullptr},
      {"zero tail", cat({r1, Bytes(100, 0)}), {}, 1, 31, false, nullptr},
      {"bad CRC mid-log", cat({r1, bad_crc(r2), r3}), {}, 1, 31, true, nullptr},
      {"damaged length mid-log", cat({r1, huge_len, r3}), {}, 1, 31, true, nullptr},
      {"zero word mid-log", cat({r1, Bytes(4, 0), r3}), {}, 1, 31, true, nullptr},
      {"zero word, then the rest of the record", cat({r1, zero_len}), {}, 1, 31, true, nullptr},
      {"remnant far into the zero tail", cat({r1, Bytes(5000, 0), r2}), {}, 1, 31, true, nullptr},
      {"a few zero bytes at the end", cat({r1, Bytes(3, 0)}), {}, 1, 31, false, nullptr},
      {"unknown op byte",
       cat({r1, reframed(r2, 0, 3)}),
       {},
       0,
       0,
       false,
       "WAL corruption at offset 31: unknown op byte"},
      {"short payload",
       cat({r1, reframed(r2, 13, 9)}),
       {},
       0,
       0,
       false,
       "WAL corruption at offset 31: payload too short"},
      {"torn tail of a closed segment",
       r1,
       {cat({r2, Bytes(r3.begin(), r3.end() - 2)})},
       0,
       0,
       false,
       "WAL corruption at offset 31: damaged record in a closed WAL segment"},
      {"bad CRC inside a closed segment",
       r3,
       {cat({r1, bad_crc(r2), r3})},
       0,
       0,
       false,
       "WAL corruption at offset 31: damaged record in a closed WAL segment"},
      {"zero word inside a closed segment",
       r3,
       {cat({r1, zero_len})},
       0,
       0,
       false,
       "WAL corruption at offset 31: damaged record in a closed WAL segment"},
      {"zeros ending a closed segment", r3, {cat({r1, r2, Bytes(9, 0)})}, 3, 31, false, nullptr},
      {"segments replay first", r3, {r1, r2}, 3, 31, false, nullptr},
  };
  for (const auto& c : cases) {
    fs_ = std::make_shared<posfile::FaultFs>();
    fs_->put_dir(dir_, 0700);
    put_log(c.active);
    for (std::size_t i = 0; i < c.segments.size(); ++i) {
      fs_->put_file(segment_path(dir_ / "wal.log", i + 1), c.segments[i]);
    }
    auto o = Wal::open(fs_, dir_, &keys, false, 4096, kNowMs);
    if (c.error != nullptr) {
      ASSERT_FALSE(o) << c.name;
      EXPECT_EQ(o.error().to_string(), c.error) << c.name;
      EXPECT_EQ(log_bytes(), c.active) << c.name;
      EXPECT_EQ(damaged_copies(), std::vector<std::string>{}) << c.name;
      continue;
    }
    ASSERT_TRUE(o) << c.name << ": " << o.error().to_string();
    EXPECT_EQ(o->records.size(), c.records) << c.name;
    EXPECT_EQ(o->wal->sync()->written(), c.end) << c.name;
    Bytes log = log_bytes();
    EXPECT_TRUE(std::all_of(log.begin() + c.end, log.end(), [](auto v) { return v == 0; }))
        << c.name;
    if (!c.is_torn) {
      EXPECT_EQ(damaged_copies(), std::vector<std::string>{}) << c.name;
      continue;
    }
    EXPECT_EQ(damaged_copies(), std::vector<std::string>{kDamagedName}) << c.name;
    EXPECT_EQ(fs_->contents(dir_ / kDamagedName), expected_copy(c.active, c.end, false)) << c.name;
  }
}

// A torn tail can begin with a zero length word while the rest of its sealed bytes reached the
// disk. Cut or not, those bytes were sealed at their offset under the file's key: whatever is
// appended after the open is sealed under another key or at another offset.
TEST_F(StorageWal, NeverSealsTwoRecordsAtOneKeyAndOffset) {
  Keyring keys = keyring_of(11);
  struct Case {
    const char* name;
    std::size_t lost;  // leading bytes of the torn record that read back as zeros
  } cases[] = {
      {"only the length word lost", 4},
      {"all but the CRC lost", 4 + 21 + 1 + 12 + kTagLen},
  };
  for (const auto& c : cases) {
    fs_ = std::make_shared<posfile::FaultFs>();
    fs_->put_dir(dir_, 0700);
    auto recorder = std::make_shared<SealRecorder>(fs_, keys);
    auto reopen = [&] {
      auto o = Wal::open(recorder, dir_, &keys, true, 4096, kNowMs);
      if (!o) ADD_FAILURE() << c.name << ": " << o.error().to_string();
      return std::move(o).value();
    };
    std::uint64_t torn_at = 0;
    {
      auto o = reopen();
      put(*o.wal, "a", "1", {1, 0});
      WalCommit synced = put(*o.wal, "b", "2", {2, 0});
      ASSERT_TRUE(o.wal->sync()->sync_through(synced));
      torn_at = synced.position;
      put(*o.wal, "c", "3-not-synced", {3, 0});
    }
    Bytes log = log_bytes();
    std::fill_n(log.begin() + torn_at, c.lost, 0);
    put_log(log);
    {
      auto o = reopen();
      EXPECT_EQ(o.records, (std::vector<WalRecord>{rec("a", "1", {1, 0}), rec("b", "2", {2, 0})}))
          << c.name;
      // Same length as the torn record: without a fresh key it would be sealed exactly there.
      WalCommit d = put(*o.wal, "d", "4-not-synced", {4, 0});
      ASSERT_TRUE(o.wal->sync()->sync_through(d));
      ASSERT_TRUE(o.wal->rotate(1));
      WalCommit e = put(*o.wal, "e", "5", {5, 0});
      ASSERT_TRUE(o.wal->sync()->sync_through(e));
    }
    fs_->crash();
    EXPECT_EQ(reopen().records,
              (std::vector<WalRecord>{rec("a", "1", {1, 0}), rec("b", "2", {2, 0}),
                                      rec("d", "4-not-synced", {4, 0}), rec("e", "5", {5, 0})}))
        << c.name;
    EXPECT_EQ(recorder->reuses(), 0u) << c.name;
    EXPECT_GE(recorder->sealed(), 6u) << c.name;  // the recorder saw the appends
    ASSERT_EQ(damaged_copies(), std::vector<std::string>{kDamagedName}) << c.name;
    EXPECT_EQ(*fs_->contents(dir_ / kDamagedName), expected_copy(log, torn_at, true)) << c.name;
  }
}

// A crash can leave zeros where unsynced sealed records were, with nothing torn to notice, while
// their bytes may still exist elsewhere (a copy taken before, a remapped block). Appends after
// an open go to a new file under a key and nonce prefix of its own: of every record of every
// file ever seen, no two different frames share a (key, nonce).
TEST_F(StorageWal, AppendsAfterACrashNeverReuseANonce) {
  Keyring keys = keyring_of(12);
  auto recorder = std::make_shared<SealRecorder>(fs_, keys);
  fs_->set_crash_model({.fate = posfile::CrashModel::Fate::kLose});
  std::vector<Bytes> files;  // every file of the directory before each crash, and at the end
  auto keep_files = [&] {
    std::vector<std::string> names = fs_->list_dir(dir_).value();
    for (const auto& name : names) {
      auto bytes = fs_->contents(dir_ / name);
      ASSERT_TRUE(bytes) << name;
      files.push_back(std::move(*bytes));
    }
  };
  auto reopen = [&] {
    auto o = Wal::open(recorder, dir_, &keys, true, 4096, kNowMs);
    if (!o) ADD_FAILURE() << o.error().to_string();
    return std::move(o).value();
  };
  std::vector<WalRecord> synced;
  for (std::uint64_t round = 0; round < 3; ++round) {
    {
      auto o = reopen();
      EXPECT_EQ(o.records, synced) << "round " << round;
      WalCommit c = put(*o.wal, "k", "synced", {2 * round + 1, 0});
      ASSERT_TRUE(o.wal->sync()->sync_through(c));
      synced.push_back(rec("k", "synced", {2 * round + 1, 0}));
      put(*o.wal, "k", "unsynced", {2 * round + 2, 0});
      if (round == 1) {  // a segment among the files; the rotation flushes what it closes
        ASSERT_TRUE(o.wal->rotate(1));
        synced.push_back(rec("k", "unsynced", {2 * round + 2, 0}));
      }
      keep_files();
    }
    fs_->crash();
  }
  {
    auto o = reopen();
    EXPECT_EQ(o.records, synced);
    ASSERT_TRUE(o.wal->sync()->sync_through(put(*o.wal, "k", "last", {9, 0})));
    keep_files();
  }
  EXPECT_TRUE(damaged_copies().empty());  // nothing was torn: only zeros where records were

  std::map<SealedAt, Bytes> seen;
  std::size_t walked = 0;
  std::size_t reused = 0;
  for (const Bytes& f : files) {
    for (auto& [at, frame] : record_nonces(f, keys)) {
      ++walked;
      auto [it, fresh] = seen.emplace(at, frame);
      if (!fresh && it->second != frame) ++reused;
    }
  }
  EXPECT_EQ(reused, 0u);
  EXPECT_GE(walked, 9u);  // the walk saw the records
  EXPECT_EQ(recorder->reuses(), 0u);
}

// Unsynced appends reach the disk page by page, in any order. Whatever survives, the open
// succeeds with every synced record and a prefix of the others, keeps what it cuts in a damaged
// copy, and appends after it are recovered behind that prefix.
TEST_F(StorageWal, OpensAfterOutOfOrderPersistence) {
  constexpr std::size_t kPage = 4096;
  Keyring keys = keyring_of(12);
  int out_of_order[2] = {};  // opens that cut a damaged record with an intact one after it
  for (int seed = 0; seed < crash_seeds(40); ++seed) {
    bool encrypted = seed % 2 == 1;
    std::mt19937 rng(seed);
    fs_ = std::make_shared<posfile::FaultFs>();
    fs_->put_dir(dir_, 0700);
    std::vector<WalRecord> appended;
    std::vector<std::uint64_t> ends;  // offset just past each appended record
    std::uint64_t start = 0;
    std::size_t synced = 0;
    {
      auto o = open_ok(&keys, encrypted, 1 << 16);
      start = o.wal->sync()->written();
      int count = 20 + static_cast<int>(rng() % 60);
      for (int i = 0; i < count; ++i) {
        Hlc stamp{static_cast<std::uint64_t>(i + 1), 0};
        std::string value(rng() % 600, static_cast<char>('a' + i % 26));
        WalCommit c = put(*o.wal, "k" + std::to_string(i), value, stamp);
        appended.push_back(rec("k" + std::to_string(i), value, stamp));
        ends.push_back(c.position);
        if (rng() % 8 == 0) {
          ASSERT_TRUE(o.wal->sync()->sync_through(c));
          synced = appended.size();
        }
      }
    }
    const Bytes written = log_bytes();
    Bytes image = written;
    std::uint64_t synced_end = synced == 0 ? start : ends[synced - 1];
    for (std::size_t page = synced_end / kPage * kPage; page < image.size(); page += kPage) {
      if (rng() % 3 != 0) continue;
      std::fill(image.begin() + std::max<std::size_t>(page, synced_end),
                image.begin() + std::min(page + kPage, image.size()), 0);
    }
    put_log(image);

    auto o = Wal::open(fs_, dir_, &keys, encrypted, 1 << 16, kNowMs);
    if (!o) {
      ADD_FAILURE() << "seed " << seed << ": " << o.error().to_string();
      continue;
    }
    std::size_t kept = o->records.size();
    ASSERT_GE(kept, synced) << "seed " << seed;
    ASSERT_LE(kept, appended.size()) << "seed " << seed;
    ASSERT_TRUE(std::equal(o->records.begin(), o->records.end(), appended.begin()))
        << "seed " << seed;
    std::uint64_t end = kept == 0 ? start : ends[kept - 1];
    bool is_torn = std::any_of(image.begin() + end, image.end(), [](auto v) { return v != 0; });
    if (is_torn) {
      EXPECT_EQ(damaged_copies(), std::vector<std::string>{kDamagedName}) << "seed " << seed;
      EXPECT_EQ(fs_->contents(dir_ / kDamagedName), expected_copy(image, end, encrypted))
          << "seed " << seed;
      // A record that survived past the damage is still readable from the copy.
      for (std::size_t j = kept + 1; j < appended.size(); ++j) {
        if (!std::equal(image.begin() + ends[j - 1], image.begin() + ends[j],
                        written.begin() + ends[j - 1])) {
          continue;
        }
        ++out_of_order[encrypted];
        auto copy = fs_->open(dir_ / kDamagedName, posfile::OpenOptions::read_only());
        ASSERT_TRUE(copy);
        std::optional<SealKey> key;
        if (encrypted) {
          auto h = read_enc_header(**copy).value();
          key = SealKey{keys.unwrap_dek(h->kek_id, h->wrapped_dek()).value(), h->nonce_prefix};
        }
        std::vector<WalRecord> found;
        auto walked =
            walk(**copy, key ? &*key : nullptr, encrypted ? ends[j - 1] : ends[j - 1] - end,
                 FileRole::kActive, [&](WalRecord&& r) -> Result<Visit> {
                   found.push_back(std::move(r));
                   return Visit::kStop;
                 });
        ASSERT_TRUE(walked) << walked.error().to_string();
        EXPECT_EQ(found, std::vector<WalRecord>{appended[j]}) << "seed " << seed;
        break;
      }
    } else {
      EXPECT_EQ(damaged_copies(), std::vector<std::string>{}) << "seed " << seed;
    }

    WalCommit c = put(*o->wal, "after", "crash", {1000, 0});
    ASSERT_TRUE(o->wal->sync()->sync_through(c));
    o->wal.reset();
    fs_->crash();
    auto again = open_ok(&keys, encrypted, 1 << 16);
    std::vector<WalRecord> expected(appended.begin(), appended.begin() + kept);
    expected.push_back(rec("after", "crash", {1000, 0}));
    EXPECT_EQ(again.records, expected) << "seed " << seed;
  }
  EXPECT_GT(out_of_order[false], 0);
  EXPECT_GT(out_of_order[true], 0);
}

// The walk stops at the first damaged record and reads the rest of the file once, to copy it:
// no search for later records, whatever the remaining bytes look like.
TEST_F(StorageWal, OpensADamagedMebibyteLogInLinearTime) {
  Bytes r1 = encode_record({1, 0}, b("a"), ByteView(b("1")));
  Bytes r2 = encode_record({2, 0}, b("b"), ByteView(b("2")));
  r2.back() ^= 0xFF;
  Bytes log = cat({r1, r2});
  // At every offset a length word of up to 192 KiB that fits in the file: each a frame to check
  // for a search that resynchronises.
  std::size_t from = log.size();
  log.resize(1 << 20);
  for (std::size_t i = from; i < log.size(); ++i) log[i] = (i - from) % 4 == 2 ? 3 : 0;
  put_log(log);
  auto began = std::chrono::steady_clock::now();
  auto o = Wal::open(fs_, dir_, nullptr, false, 1 << 20, kNowMs);
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(o) << o.error().to_string();
  EXPECT_EQ(o->records, (std::vector<WalRecord>{rec("a", "1", {1, 0})}));
  EXPECT_EQ(fs_->contents(dir_ / kDamagedName), expected_copy(log, r1.size(), false));
  EXPECT_LT(took, std::chrono::milliseconds(1000))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// A torn tail is cut only once its copy and the copy's name are durable: a failure on the way
// fails the open and leaves the log as it was. A name already taken is never overwritten.
TEST_F(StorageWal, DamagedTailIsKeptBeforeItIsCut) {
  Bytes r1 = encode_record({1, 0}, b("a"), ByteView(b("1")));
  Bytes r2 = encode_record({2, 0}, b("b"), ByteView(b("2")));
  Bytes r3 = encode_record({3, 0}, b("c"), ByteView(b("3")));
  r2.back() ^= 0xFF;
  const Bytes log = cat({r1, r2, r3});
  put_log(log);
  struct Case {
    const char* name;
    posfile::Fault fault;
  } cases[] = {
      {"creating the copy", {.ops = op::kOpen, .path_contains = "damaged"}},
      {"writing it", {.ops = op::kWrite, .path_contains = "damaged"}},
      {"flushing it", {.ops = op::kSyncAll, .path_contains = "damaged"}},
      // The first directory flush is the one for the name "wal.log".
      {"flushing its directory", {.ops = op::kSyncDir, .nth = 2}},
  };
  for (const auto& c : cases) {
    fs_->add_fault(c.fault);
    auto o = Wal::open(fs_, dir_, nullptr, false, 4096, kNowMs);
    fs_->clear_faults();
    ASSERT_FALSE(o) << c.name;
    EXPECT_TRUE(o.error().is_io()) << c.name;
    EXPECT_EQ(log_bytes(), log) << c.name;
    EXPECT_EQ(damaged_copies(), std::vector<std::string>{}) << c.name;
  }

  const Bytes older = b("an older copy");
  fs_->put_file(dir_ / kDamagedName, older);
  testing::internal::CaptureStderr();
  auto o = Wal::open(fs_, dir_, nullptr, false, 4096, kNowMs);
  std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(o) << o.error().to_string();
  EXPECT_EQ(o->records, (std::vector<WalRecord>{rec("a", "1", {1, 0})}));
  o->wal.reset();
  EXPECT_NE(logged.find("wal.log: damaged record at offset 31;"), std::string::npos) << logged;
  EXPECT_NE(logged.find("wal.log.damaged-1700000000001"), std::string::npos) << logged;

  // Both the copy and the cut survive a crash: the next open finds a clean end.
  fs_->crash();
  EXPECT_EQ(open_ok().records, (std::vector<WalRecord>{rec("a", "1", {1, 0})}));
  EXPECT_EQ(damaged_copies(),
            (std::vector<std::string>{kDamagedName, "wal.log.damaged-1700000000001"}));
  EXPECT_EQ(*fs_->contents(dir_ / kDamagedName), older);
  EXPECT_EQ(*fs_->contents(dir_ / "wal.log.damaged-1700000000001"),
            expected_copy(log, r1.size(), false));
}

TEST_F(StorageWal, EncryptedLogs) {
  Keyring a = keyring_of(1);
  {
    auto o = open_ok(&a, true);
    ASSERT_TRUE(o.wal->is_encrypted());
    WalCommit c = put(*o.wal, "k", "secret-value", {1, 0});
    ASSERT_TRUE(o.wal->sync()->sync_through(c));
  }
  Bytes log = log_bytes();
  EXPECT_EQ(std::search(log.begin(), log.end(), std::begin("secret"), std::end("secret") - 1),
            log.end());
  EXPECT_EQ(get_u32(log, kHeaderLen), 21 + 1 + 12 + kTagLen);

  auto no_key = open(nullptr, true);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().to_string(),
            "at-rest crypto: WAL is encrypted but no keyfile is configured");

  // A frame whose CRC was fixed up after tampering fails authentication.
  Bytes tampered = log;
  tampered[kHeaderLen + 4] ^= 1;
  std::uint32_t n = get_u32(tampered, kHeaderLen);
  std::uint32_t crc = crc32::value(ByteView(tampered).subspan(kHeaderLen + 4, n));
  for (int i = 0; i < 4; ++i)
    tampered[kHeaderLen + 4 + n + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  put_log(tampered);
  auto bad = open(&a);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "WAL corruption at offset 82: sealed WAL record fails authentication under the "
            "correct key");

  Bytes region64 = log;
  region64[8] = 64;
  put_log(region64);
  auto bad_len = open(&a);
  ASSERT_FALSE(bad_len);
  EXPECT_EQ(bad_len.error().to_string(), "at-rest crypto: bad WAL wrapped-DEK region length 64");

  // After the key moved on, the old file is still read through the previous KEK.
  put_log(log);
  Keyring b = keyring_of(2, {a.current()});
  auto o = open_ok(&b);
  EXPECT_EQ(o.records, (std::vector<WalRecord>{rec("k", "secret-value", {1, 0})}));
  ASSERT_TRUE(o.wal->rotate(1));
  EXPECT_EQ(o.wal->stale_segment_count(b), 1u);  // segment 1 is still wrapped under a
  ASSERT_TRUE(o.wal->rotate(2));
  EXPECT_EQ(o.wal->stale_segment_count(b), 1u);  // files begun since open use the current KEK
  EXPECT_EQ(o.wal->stale_segment_count(keyring_of(1)), 1u);
}

// Files written before the nonce prefix (region 68: kek_id and key) and before the kek_id
// (region 60: the key alone) are read with prefix 0 and never appended to.
TEST_F(StorageWal, ReadsOlderHeaders) {
  Keyring old_only = keyring_of(6);
  Keyring rotated = keyring_of(8, {old_only.current()});
  for (bool with_kek_id : {false, true}) {
    fs_ = std::make_shared<posfile::FaultFs>();
    fs_->put_dir(dir_, 0700);
    auto [dek, wrapped] = *old_only.current().wrap_new_dek();
    Bytes file(kEncMagic.begin(), kEncMagic.end());
    file.push_back(with_kek_id ? 68 : 60);
    file.push_back(0);
    if (with_kek_id) {
      for (int i = 0; i < 8; ++i)
        file.push_back(static_cast<std::uint8_t>(old_only.current().kek_id() >> (8 * i)));
    }
    file.insert(file.end(), wrapped.begin(), wrapped.end());
    ASSERT_EQ(file.size(), with_kek_id ? 78u : kMinHeaderFileLen);
    Bytes v = b("1");
    append_frame(file, *dek.seal_in(kNonceKind, file.size(),
                                    encode_payload({1, 0}, b("a"), ByteView(v))));
    put_log(file);
    // Without a kek_id every configured KEK is tried in order.
    auto o = open_ok(&rotated);
    EXPECT_EQ(o.records, (std::vector<WalRecord>{rec("a", "1", {1, 0})})) << with_kek_id;
    WalCommit c = put(*o.wal, "b", "2", {2, 0});
    ASSERT_TRUE(o.wal->sync()->sync_through(c));
    o.wal.reset();
    Bytes now = log_bytes();
    EXPECT_EQ(now[8], kRegionLen) << with_kek_id;  // moved to a file of its own
    EXPECT_EQ(open_ok(&rotated).records,
              (std::vector<WalRecord>{rec("a", "1", {1, 0}), rec("b", "2", {2, 0})}))
        << with_kek_id;
  }
}

// A read error is not a torn tail: cutting there would let the next append overwrite records.
TEST_F(StorageWal, ReadErrorDuringRecoveryFailsTheOpen) {
  {
    auto o = open_ok();
    for (int i = 0; i < 3; ++i) put(*o.wal, "k", std::string(3000, 'x'), {std::uint64_t(i), 0});
  }
  fs_->add_fault({.ops = op::kRead, .nth = 3, .path_contains = "wal.log"});
  auto o = open();
  ASSERT_FALSE(o);
  EXPECT_TRUE(o.error().is_io());
  fs_->clear_faults();
  EXPECT_EQ(open_ok().records.size(), 3u);
}

TEST_F(StorageWal, AtRestSettingOnOpen) {
  auto missing = open(nullptr, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "at-rest crypto: at-rest is on but no keyfile is configured");
  {
    auto o = open_ok();
    put(*o.wal, "a", "1", {1, 0});
  }
  Keyring keys = keyring_of(3);
  auto o = open_ok(&keys, true);
  EXPECT_FALSE(o.wal->is_encrypted());  // a plain log with records stays plain
}

// An encrypted append never seals at an offset whose bytes may already hold a sealed record.
TEST_F(StorageWal, NoNonceReuseAfterTornTailOrFailedAppend) {
  Keyring keys = keyring_of(9);
  Bytes header_before;
  {
    auto o = open_ok(&keys, true);
    put(*o.wal, "a", "1", {1, 0});
    put(*o.wal, "b", "2", {2, 0});
    Bytes log = log_bytes();
    header_before.assign(log.begin(), log.begin() + kHeaderLen);
    std::uint64_t end = o.wal->sync()->written();
    log.resize(end - 5);
    o.wal.reset();
    put_log(log);
  }
  {
    auto o = open_ok(&keys, true);
    EXPECT_EQ(o.records.size(), 1u);
    EXPECT_TRUE(o.wal->needs_fresh_key());
    WalCommit c = put(*o.wal, "c", "3", {3, 0});
    EXPECT_FALSE(o.wal->needs_fresh_key());
    EXPECT_EQ(c.generation, 1u);
    Bytes log = log_bytes();
    EXPECT_NE(Bytes(log.begin(), log.begin() + kHeaderLen), header_before);

    // A failed write of a sealed record: the next append moves to a fresh key again.
    Bytes header_mid(log.begin(), log.begin() + kHeaderLen);
    fs_->add_fault({.ops = op::kWrite});
    EXPECT_FALSE(o.wal->append_op({4, 0}, b("d"), ByteView(b("4"))));
    fs_->clear_faults();
    EXPECT_TRUE(o.wal->needs_fresh_key());
    WalCommit e = put(*o.wal, "e", "5", {5, 0});
    ASSERT_TRUE(o.wal->sync()->sync_through(e));
    log = log_bytes();
    EXPECT_NE(Bytes(log.begin(), log.begin() + kHeaderLen), header_mid);
  }
  fs_->crash();
  auto o = open_ok(&keys, true);
  EXPECT_EQ(o.records, (std::vector<WalRecord>{rec("a", "1", {1, 0}), rec("c", "3", {3, 0}),
                                               rec("e", "5", {5, 0})}));
}

TEST_F(StorageWal, TruncateStartsANewGeneration) {
  for (bool encrypted : {false, true}) {
    Keyring keys = keyring_of(4);
    fs_ = std::make_shared<posfile::FaultFs>();
    fs_->put_dir(dir_, 0700);
    auto o = open_ok(&keys, encrypted);
    WalCommit c = put(*o.wal, "a", "1", {1, 0});
    ASSERT_TRUE(o.wal->truncate());
    EXPECT_FALSE(o.wal->has_unsealed_records());
    EXPECT_EQ(o.wal->sync()->generation(), 1u);
    std::uint64_t flushes = fs_->calls(op::kSyncData);
    ASSERT_TRUE(o.wal->sync()->sync_through(c));  // discarded: nothing to flush
    EXPECT_EQ(fs_->calls(op::kSyncData), flushes);
    EXPECT_EQ(log_bytes().size(), 4096u);
    WalCommit d = put(*o.wal, "b", "2", {2, 0});
    ASSERT_TRUE(o.wal->sync()->sync_through(d));
    o.wal.reset();
    EXPECT_EQ(open_ok(&keys).records, (std::vector<WalRecord>{rec("b", "2", {2, 0})})) << encrypted;
  }
}

TEST_F(StorageWal, SegmentNames) {
  std::filesystem::path log = dir_ / "wal.log";
  EXPECT_EQ(segment_path(log, 12), dir_ / "wal.log.seg.000012");
  EXPECT_EQ(segment_path(log, 1234567), dir_ / "wal.log.seg.1234567");
  EXPECT_EQ(segment_path("\xff.log", 1), std::filesystem::path("./wal.seg.000001"));
  for (const char* name : {"wal.log.seg.000003", "wal.log.seg.1234567", "wal.log.seg.000005",
                           "wal.log.seg.000004x", "wal.log.seg.", "wal.log.seg.-1", "other"}) {
    fs_->put_file(dir_ / name, {});
  }
  EXPECT_EQ(list_segments(*fs_, log), (std::vector<std::uint64_t>{3, 5, 1234567}));
  auto o = open(nullptr, false);
  ASSERT_TRUE(o);
  ASSERT_TRUE(o->wal->drop_segments_through(5));
  EXPECT_EQ(list_segments(*fs_, log), (std::vector<std::uint64_t>{1234567}));
}

TEST_F(StorageWal, EphemeralLogNeverWaits) {
  auto wal = Wal::open_ephemeral(fs_, dir_);
  ASSERT_TRUE(wal);
  EXPECT_FALSE(fs_->contents(dir_ / "wal.ephemeral"));
  WalCommit c = put(**wal, "a", "1", {1, 0});
  ASSERT_TRUE((*wal)->sync()->sync_through(c));
  EXPECT_EQ((*wal)->sync()->syncs(), 0u);
}

// A memory-only engine's log is never read back: its appends write nothing (a full disk cannot
// fail them) and move its positions exactly as a durable log's move.
TEST_F(StorageWal, EphemeralLogCountsRecordsWithoutWritingThem) {
  auto durable = open_ok(nullptr, false, 0);
  auto wal = Wal::open_ephemeral(fs_, dir_);
  ASSERT_TRUE(wal);
  fs_->add_fault({.ops = op::kWrite | op::kSetLen, .sticky = true, .path_contains = "ephemeral"});
  Bytes k = b("key"), v(300, 7);
  const std::vector<WalOp> single = {{Hlc{1, 0}, k, ByteView(v)}};
  const std::vector<WalOp> batch = {{Hlc{2, 0}, k, std::nullopt},
                                    {Hlc{3, 1}, k, ByteView(v)},
                                    {Hlc{4, 0}, k, std::nullopt, 9}};
  for (const auto& ops : {single, batch, single}) {
    auto got = (*wal)->append_ops(ops);
    ASSERT_TRUE(got) << got.error().to_string();
    auto want = durable.wal->append_ops(ops);
    ASSERT_TRUE(want);
    EXPECT_EQ(got->position, want->position);
    EXPECT_EQ((*wal)->sync()->written(), durable.wal->sync()->written());
  }
}

// Everything acknowledged by sync_through before a crash is replayed, in order; nothing else
// appears but a prefix of what was appended.
TEST_F(StorageWal, RecoversEverythingSyncedBeforeCrash) {
  Keyring keys = keyring_of(5);
  for (int seed = 0; seed < 24; ++seed) {
    bool encrypted = seed % 2 == 1;
    std::mt19937 rng(seed);
    fs_ = std::make_shared<posfile::FaultFs>();
    fs_->put_dir(dir_, 0700);
    std::vector<WalRecord> appended;
    std::size_t acknowledged = 0;
    std::uint64_t next_segment = 1;
    for (int life = 0; life < 3; ++life) {
      auto o = open(&keys, encrypted, 256);
      ASSERT_TRUE(o) << o.error().to_string();
      // What came back is a prefix of everything appended, covering every acknowledged record.
      ASSERT_GE(o->records.size(), acknowledged) << "seed " << seed;
      ASSERT_LE(o->records.size(), appended.size()) << "seed " << seed;
      ASSERT_TRUE(std::equal(o->records.begin(), o->records.end(), appended.begin()));
      appended.resize(o->records.size());
      acknowledged = appended.size();
      Wal& wal = *o->wal;
      int ops = 5 + static_cast<int>(rng() % 40);
      for (int i = 0; i < ops; ++i) {
        if (rng() % 9 == 0) fs_->add_fault({.ops = op::kWrite | op::kSyncData | op::kSetLen});
        std::string key = "k" + std::to_string(rng() % 50);
        Hlc stamp{static_cast<std::uint64_t>(life * 1000 + i), 0};
        Bytes k = b(key);
        Bytes v(rng() % 40, static_cast<std::uint8_t>(i));
        bool is_delete = rng() % 5 == 0;
        auto c = wal.append_op(stamp, k, is_delete ? std::nullopt : std::optional<ByteView>(v));
        fs_->clear_faults();
        if (c) {
          appended.push_back(
              WalRecord{k, is_delete ? std::nullopt : std::optional<Bytes>(v), stamp});
          if (rng() % 3 == 0 && wal.sync()->sync_through(*c)) acknowledged = appended.size();
        }
        if (rng() % 25 == 0 && wal.rotate(next_segment++)) acknowledged = appended.size();
      }
      fs_->crash();
    }
  }
}

// A batch is written with one write, but its pages may reach the disk in any order: whatever a
// crash keeps, recovery replays whole batches only, never a part of one, and never loses a batch
// that was synced.
TEST_F(StorageWal, BatchesReplayWholeAfterOutOfOrderPersistence) {
  constexpr std::size_t kPage = 4096;
  Keyring keys = keyring_of(13);
  int cut_inside_a_batch = 0;  // opens that dropped the records of a batch some of which survived
  for (int seed = 0; seed < crash_seeds(40); ++seed) {
    bool encrypted = seed % 2 == 1;
    std::mt19937 rng(seed);
    fs_ = std::make_shared<posfile::FaultFs>();
    fs_->put_dir(dir_, 0700);
    std::vector<WalRecord> appended;  // as replay gives them back
    std::vector<std::uint64_t> ends;  // offset just past each record
    std::set<std::size_t> batch_ends;  // record counts that end a batch
    std::uint64_t start = 0;
    std::size_t synced = 0;
    {
      auto o = open_ok(&keys, encrypted, 1 << 16);
      start = o.wal->sync()->written();
      int batches = 5 + static_cast<int>(rng() % 20);
      for (int i = 0; i < batches; ++i) {
        std::size_t n = 1 + rng() % 6;
        std::vector<Bytes> keys_of(n), values(n);
        std::vector<WalOp> ops;
        for (std::size_t j = 0; j < n; ++j) {
          keys_of[j] = b("k" + std::to_string(i) + "." + std::to_string(j));
          values[j] = Bytes(rng() % 900, static_cast<std::uint8_t>('a' + j));
          bool is_delete = rng() % 5 == 0;
          Hlc stamp{static_cast<std::uint64_t>(i * 10 + j + 1), 0};
          ops.push_back(
              WalOp{stamp, keys_of[j], is_delete ? std::nullopt : std::optional<ByteView>(values[j])});
          std::optional<std::uint32_t> rest;
          if (n > 1) rest = static_cast<std::uint32_t>(n - 1 - j);
          appended.push_back(WalRecord{keys_of[j],
                                       is_delete ? std::nullopt : std::optional<Bytes>(values[j]),
                                       stamp, rest});
        }
        auto c = o.wal->append_ops(ops);
        ASSERT_TRUE(c) << c.error().to_string();
        batch_ends.insert(appended.size());
        ends.resize(appended.size(), c->position);
        if (rng() % 6 == 0) {
          ASSERT_TRUE(o.wal->sync()->sync_through(*c));
          synced = appended.size();
        }
      }
    }
    // Per-record ends inside a batch, from the frames themselves.
    const Bytes written = log_bytes();
    for (std::size_t i = 0, at = start; i < appended.size(); ++i) {
      at += kFrameOverhead + get_u32(written, at);
      ASSERT_LE(at, ends[i]);
      ends[i] = at;
    }
    Bytes image = written;
    std::uint64_t synced_end = synced == 0 ? start : ends[synced - 1];
    for (std::size_t page = synced_end / kPage * kPage; page < image.size(); page += kPage) {
      if (rng() % 3 != 0) continue;
      std::fill(image.begin() + std::max<std::size_t>(page, synced_end),
                image.begin() + std::min(page + kPage, image.size()), 0);
    }
    put_log(image);

    auto o = Wal::open(fs_, dir_, &keys, encrypted, 1 << 16, kNowMs);
    ASSERT_TRUE(o) << "seed " << seed << ": " << o.error().to_string();
    std::size_t kept = o->records.size();
    ASSERT_GE(kept, synced) << "seed " << seed;
    ASSERT_TRUE(kept == 0 || batch_ends.contains(kept)) << "seed " << seed << ": " << kept;
    ASSERT_TRUE(std::equal(o->records.begin(), o->records.end(), appended.begin()))
        << "seed " << seed;
    std::uint64_t end = kept == 0 ? start : ends[kept - 1];
    EXPECT_EQ(o->wal->sync()->written(), end) << "seed " << seed;
    // The next record, the first of the batch that was dropped, survived intact.
    if (kept < appended.size() &&
        std::equal(image.begin() + end, image.begin() + ends[kept], written.begin() + end)) {
      ++cut_inside_a_batch;
    }

    WalCommit c = put(*o->wal, "after", "crash", {1000, 0});
    ASSERT_TRUE(o->wal->sync()->sync_through(c));
    o->wal.reset();
    fs_->crash();
    auto again = open_ok(&keys, encrypted, 1 << 16);
    std::vector<WalRecord> expected(appended.begin(), appended.begin() + kept);
    expected.push_back(rec("after", "crash", {1000, 0}));
    EXPECT_EQ(again.records, expected) << "seed " << seed;
  }
  EXPECT_GT(cut_inside_a_batch, 0);
}

// Batch marks that do not line up: the batch is damage, at its first record.
TEST_F(StorageWal, BrokenBatchesAreDamage) {
  auto marked = [](std::string_view key, std::uint64_t t, std::optional<std::uint32_t> rest) {
    Bytes out;
    append_frame(out, encode_payload({t, 0}, b(key), ByteView(b("v")), rest));
    return out;
  };
  Bytes r1 = marked("a", 1, std::nullopt);
  Bytes b0 = marked("b", 2, 1), b1 = marked("c", 3, 0);
  struct Case {
    const char* name;
    Bytes active;
    std::vector<Bytes> segments;
    std::size_t records;
    const char* error;
  } cases[] = {
      {"whole batch", cat({r1, b0, b1}), {}, 3, nullptr},
      {"batch missing its last record", cat({r1, b0}), {}, 1, nullptr},
      {"batch missing its last record, zeros after", cat({r1, b0, Bytes(64, 0)}), {}, 1, nullptr},
      {"plain record inside a batch", cat({r1, b0, marked("x", 4, std::nullopt)}), {}, 1, nullptr},
      {"a new batch inside a batch", cat({r1, b0, marked("x", 4, 1), b1}), {}, 1, nullptr},
      {"a batch of one marked record", cat({r1, marked("x", 4, 0)}), {}, 2, nullptr},
      {"closed segment ending inside a batch",
       r1,
       {cat({r1, b0})},
       0,
       "WAL corruption at offset 31: damaged record in a closed WAL segment"},
      {"whole batch in a closed segment", r1, {cat({b0, b1})}, 3, nullptr},
  };
  for (const auto& c : cases) {
    fs_ = std::make_shared<posfile::FaultFs>();
    fs_->put_dir(dir_, 0700);
    put_log(c.active);
    for (std::size_t i = 0; i < c.segments.size(); ++i) {
      fs_->put_file(segment_path(dir_ / "wal.log", i + 1), c.segments[i]);
    }
    auto o = Wal::open(fs_, dir_, nullptr, false, 4096, kNowMs);
    if (c.error != nullptr) {
      ASSERT_FALSE(o) << c.name;
      EXPECT_EQ(o.error().to_string(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(o) << c.name << ": " << o.error().to_string();
    EXPECT_EQ(o->records.size(), c.records) << c.name;
    std::uint64_t kept_bytes = 0;
    if (c.segments.empty()) {
      for (std::size_t i = 0, at = 0; i < c.records; ++i) {
        at += kFrameOverhead + get_u32(c.active, at);
        kept_bytes = at;
      }
      EXPECT_EQ(o->wal->sync()->written(), kept_bytes) << c.name;
      bool torn = std::any_of(c.active.begin() + kept_bytes, c.active.end(),
                              [](auto v) { return v != 0; });
      EXPECT_EQ(damaged_copies().size(), torn ? 1u : 0u) << c.name;
    }
  }
}

// A batch is refused whole when one op cannot be logged, and a failed write leaves none of it.
TEST_F(StorageWal, FailedBatchLeavesNothing) {
  auto o = open_ok();
  WalCommit c = put(*o.wal, "a", "1", {1, 0});
  // The ops only view their bytes, so the bytes must outlive them.
  Bytes v = b("v"), kb = b("b"), kc = b("c");
  std::vector<WalOp> ops = {{{2, 0}, ByteView(kb), ByteView(v)}, {{3, 0}, ByteView(kc), std::nullopt}};
  fs_->set_max_io_per_call(8);
  fs_->add_fault({.ops = op::kWrite, .nth = 3});
  EXPECT_FALSE(o.wal->append_ops(ops));
  fs_->set_max_io_per_call(0);
  EXPECT_EQ(log_bytes().size(), c.position);
  EXPECT_EQ(o.wal->range(), (std::optional<StampRange>{{{1, 0}, {1, 0}}}));
  ASSERT_TRUE(o.wal->sync()->sync_through(c));
  fs_->crash();
  EXPECT_EQ(open_ok().records, (std::vector<WalRecord>{rec("a", "1", {1, 0})}));
}

}  // namespace
}  // namespace kvoril_storage::wal
