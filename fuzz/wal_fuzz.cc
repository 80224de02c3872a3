// WAL recovery on untrusted files (whatever a crash, a failing disk or a hostile copy left in
// the engine directory), in memory through FaultFs. The first byte picks the case:
//   0  the rest is the active log "wal.log"
//   1  the rest is a closed segment, beside an empty active log
//   2  the rest, run-length expanded (large logs from small inputs), is the active log
//   3  records (puts, deletes and purges) from the rest are written through the log, plain or
//      encrypted, then the file is damaged as the rest says and recovered
// An open either fails cleanly or recovers records that a second open recovers again, and a
// record appended after it follows them on the next open.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_keys.h"
#include "fuzz/fuzz_util.h"
#include "kvoril_storage/crypto.h"
#include "kvoril_storage/fault_fs.h"
#include "kvoril_storage/wal.h"

namespace {

using kvoril_fuzz::Input;
using kvoril_storage::crypto::Kek;
using kvoril_storage::crypto::Keyring;
using kvoril_storage::posfile::FaultFs;
using kvoril_storage::wal::Hlc;
using kvoril_storage::wal::Wal;
using kvoril_storage::wal::WalRecord;

const std::filesystem::path kDir = "/db";
const std::filesystem::path kLog = kDir / "wal.log";
constexpr std::uint64_t kFlushThreshold = 4096;
constexpr std::size_t kMaxExpanded = 1 << 20;

const Keyring& keyring() {
  static const Keyring ring(kvoril_fuzz::fuzz_kek());
  return ring;
}

std::optional<std::vector<WalRecord>> open_records(const std::shared_ptr<FaultFs>& fs,
                                                   bool at_rest) {
  auto opened = Wal::open(fs, kDir, &keyring(), at_rest, kFlushThreshold);
  if (!opened) {
    (void)opened.error().to_string();
    return std::nullopt;
  }
  return std::move(opened->records);
}

void check_reopen(const std::shared_ptr<FaultFs>& fs, bool at_rest,
                  const std::vector<WalRecord>& first) {
  auto second = Wal::open(fs, kDir, &keyring(), at_rest, kFlushThreshold);
  FUZZ_CHECK(second.has_value(), "a recovered log does not open again: " + second.error().to_string());
  FUZZ_CHECK(second->records == first, "a second open recovers other records");

  WalRecord extra{{'k', 'e', 'y'}, std::vector<std::uint8_t>{'v'}, Hlc{1, 2}};
  auto commit = second->wal->append_op(extra.stamp, extra.key, *extra.value);
  FUZZ_CHECK(commit.has_value(), "append after recovery failed: " + commit.error().to_string());
  second->wal.reset();

  auto third = Wal::open(fs, kDir, &keyring(), at_rest, kFlushThreshold);
  FUZZ_CHECK(third.has_value(), "a log appended after recovery does not open: " +
                                    third.error().to_string());
  std::vector<WalRecord> want = first;
  want.push_back(extra);
  FUZZ_CHECK(third->records == want, "a record appended after recovery is not recovered after it");
}

void written_then_damaged(Input& in, const std::shared_ptr<FaultFs>& fs) {
  std::uint8_t flags = in.u8();
  const bool encrypted = flags & 1;
  std::vector<WalRecord> written;
  FUZZ_CHECK(fs->create_dir_all(kDir, 0755).has_value(), "cannot create the engine directory");
  {
    auto opened = Wal::open(fs, kDir, &keyring(), encrypted, kFlushThreshold);
    FUZZ_CHECK(opened.has_value(), "a new log does not open: " + opened.error().to_string());
    for (int n = in.u8() % 24; n > 0 && !in.empty(); --n) {
      WalRecord r;
      const std::uint8_t kind = in.u8();
      const bool is_purge = kind & 2;
      r.key = in.short_bytes();
      if (!(kind & 1) && !is_purge) r.value = in.short_bytes();
      r.stamp = Hlc{in.u32(), in.u8()};
      if (is_purge) r.purge_floor = in.u8();
      std::optional<kvoril_storage::wal::ByteView> value;
      if (r.value) value = *r.value;
      const kvoril_storage::wal::WalOp op{r.stamp, r.key, value, r.purge_floor};
      auto commit = opened->wal->append_ops(std::span(&op, 1));
      FUZZ_CHECK(commit.has_value(), "append failed: " + commit.error().to_string());
      written.push_back(std::move(r));
    }
  }

  auto bytes = *fs->contents(kLog);
  bool damaged = false;
  for (int n = in.u8() % 8; n > 0 && !in.empty() && !bytes.empty(); --n) {
    std::uint32_t at = in.u32() % bytes.size();
    std::uint8_t x = in.u8();
    if (x == 0) {
      bytes.resize(at);  // cut, as a lost tail
    } else {
      bytes[at] ^= x;
    }
    damaged = true;
  }
  fs->put_file(kLog, bytes);

  auto recovered = open_records(fs, encrypted);
  if (!damaged) {
    FUZZ_CHECK(recovered.has_value(), "an undamaged log does not open");
    FUZZ_CHECK(*recovered == written, "an undamaged log recovers other records");
  }
  if (!recovered) return;
  // Damage can only lose a tail: nothing recovered is new or out of place.
  FUZZ_CHECK(recovered->size() <= written.size() &&
                 std::equal(recovered->begin(), recovered->end(), written.begin()),
             "a damaged log recovers records that were not written in that order");
  check_reopen(fs, encrypted, *recovered);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t mode = in.u8();
  const bool at_rest = mode & 0x80;
  auto fs = std::make_shared<FaultFs>();
  switch (mode & 3) {
    case 0:
      fs->put_file(kLog, in.rest());
      break;
    case 1:
      fs->put_file(kDir / "wal.log.seg.000001", in.rest());
      break;
    case 2:
      fs->put_file(kLog, kvoril_fuzz::expand_runs(in, kMaxExpanded));
      break;
    default:
      written_then_damaged(in, fs);
      return 0;
  }
  auto records = open_records(fs, at_rest);
  if (records) check_reopen(fs, at_rest, *records);
  return 0;
}
