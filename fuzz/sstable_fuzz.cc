// Sorted-table open and iteration on untrusted files, in memory through FaultFs. The first byte
// picks the case:
//   0  the rest is the table file (plain, or encrypted under the harness's key)
//   1  [n u16][n bytes: the table][the rest: its stamps sidecar]
//   2  entries from the rest (values run-length expanded) are written as a table (plain or encrypted, a codec and block size
//      from the input), which must read back exactly; then the file is damaged as the rest says
// A table that opens iterates to its end or to a clean error, and so do its stamp scans; a scan
// reading it in batches of every size gives the iteration's entries when the iteration is clean.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_keys.h"
#include "fuzz/fuzz_util.h"
#include "kvoril_storage/crypto.h"
#include "kvoril_storage/fault_fs.h"
#include "kvoril_storage/merge_iter.h"
#include "kvoril_storage/sstable.h"
#include "kvoril_storage/stamps_sidecar.h"

namespace {

using kvoril_fuzz::Input;
using kvoril_storage::crypto::Kek;
using kvoril_storage::crypto::Keyring;
using kvoril_storage::posfile::FaultFs;
using kvoril_storage::sstable::SsTable;
using kvoril_storage::sstable::SsTableRef;
using kvoril_storage::sstable::SstEntry;

const std::filesystem::path kTable = "/db/sst/000001.sst";

const Kek& kek() { return kvoril_fuzz::fuzz_kek(); }

kvoril_storage::sstable::CacheSettings small_cache() { return {.capacity_bytes = 1 << 20}; }

// Every entry in file order, or nothing when the iteration ended in an error.
std::optional<std::vector<SstEntry>> read_all(const SsTable& table) {
  std::vector<SstEntry> out;
  auto it = table.iter();
  while (auto next = it.next()) {
    if (!*next) {
      (void)next->error().to_string();
      return std::nullopt;
    }
    out.push_back(std::move(**next));
  }
  return out;
}

// Every entry as a scan reads it in batches of 1 to 64, or nothing when it ended in an error.
std::optional<std::vector<SstEntry>> read_batched(const SsTableRef& table) {
  auto source = kvoril_storage::engine::table_shared_source(table, std::nullopt, std::nullopt);
  auto* views = dynamic_cast<kvoril_storage::engine::ViewSource*>(source.get());
  FUZZ_CHECK(views != nullptr, "a table's source hands no views");
  std::vector<kvoril_storage::engine::SourceView> batch(64);
  std::vector<SstEntry> out;
  for (std::size_t size = 1;; size = size % batch.size() + 1) {
    auto got = views->next_views(std::span(batch.data(), size));
    if (!got) {
      (void)got.error().to_string();
      return std::nullopt;
    }
    if (*got == 0) return out;
    FUZZ_CHECK(*got <= size, "a batch holds more entries than it was given room for");
    for (std::size_t i = 0; i < *got; ++i) {
      SstEntry& e = out.emplace_back();
      e.key.assign(batch[i].key.begin(), batch[i].key.end());
      e.stamp = batch[i].stamp;
      if (batch[i].value) e.value.emplace(batch[i].value->begin(), batch[i].value->end());
    }
  }
}

void scan_stamps(const SsTable& table) {
  auto it = table.stamps_iter(0);
  while (auto next = it.next()) {
    if (!*next) return;
  }
}

std::optional<SsTableRef> open(const std::shared_ptr<FaultFs>& fs) {
  auto table = SsTable::open_tuned(fs, kTable, Keyring(kek()), small_cache());
  if (!table) {
    (void)table.error().to_string();
    return std::nullopt;
  }
  return *table;
}

void check_opened(const SsTableRef& ref) {
  const SsTable& table = *ref;
  auto entries = read_all(table);
  auto batched = read_batched(ref);
  if (entries) FUZZ_CHECK(batched == entries, "a batched scan reads other entries");
  scan_stamps(table);
  (void)table.entry_counts();
  if (!entries) return;
  auto range = table.range(std::nullopt, std::nullopt);
  if (range) {
    FUZZ_CHECK(range->size() <= entries->size(), "a full range holds more than the iteration");
  }
  for (std::size_t i = 0; i < entries->size() && i < 32; ++i) (void)table.get((*entries)[i].key);
  // The last key learnt from the file is the clean iteration's; the newest stamp (read from a
  // sidecar that may be damaged too) need only come back or fail cleanly.
  auto last = table.largest_key();
  if (last && !entries->empty()) {
    FUZZ_CHECK(*last && std::equal((*last)->begin(), (*last)->end(), entries->back().key.begin(),
                                   entries->back().key.end()),
               "the last key differs from the iteration's");
  }
  if (auto newest = table.max_stamp(); !newest) (void)newest.error().to_string();
}

void written_then_damaged(Input& in, const std::shared_ptr<FaultFs>& fs) {
  std::uint8_t flags = in.u8();
  FUZZ_CHECK(fs->create_dir_all(kTable.parent_path(), 0755).has_value(), "cannot create sst/");
  kvoril_storage::sstable::WriteOptions options;
  options.path = kTable;
  options.codec = (flags >> 1) % 3;
  options.block_bytes = 1024u << ((flags >> 3) & 3);
  if (flags & 1) options.kek = kek();
  options.cache = small_cache();

  std::map<std::vector<std::uint8_t>, SstEntry> by_key;
  for (int n = in.u8(); n > 0 && !in.empty(); --n) {
    SstEntry e;
    bool tombstone = in.u8() & 1;
    e.key = in.short_bytes();
    if (!tombstone) e.value = kvoril_fuzz::expand_runs(in, 1 << 12, in.u8() % 4);
    e.stamp = {in.u32(), in.u8()};
    by_key[e.key] = std::move(e);
  }
  std::vector<SstEntry> want;
  for (auto& [key, e] : by_key) want.push_back(std::move(e));
  options.expected_entries = want.size();

  std::size_t next = 0;
  auto source = [&]() -> std::optional<kvoril_storage::sstable::Result<
                          kvoril_storage::sstable::EntryRef>> {
    if (next == want.size()) return std::nullopt;
    const SstEntry& e = want[next++];
    kvoril_storage::sstable::EntryRef ref{e.key, e.stamp, std::nullopt};
    if (e.value) ref.value = *e.value;
    return ref;
  };
  auto written = SsTable::write_stream(fs, options, source);
  FUZZ_CHECK(written.has_value(), "a table does not write: " + written.error().to_string());
  written->reset();

  auto table = open(fs);
  FUZZ_CHECK(table.has_value(), "a written table does not open");
  auto entries = read_all(**table);
  FUZZ_CHECK(entries.has_value() && *entries == want, "a written table reads back differently");
  for (const auto& e : want) {
    auto found = (*table)->get(e.key);
    FUZZ_CHECK(found.has_value() && found->has_value(), "a written key is not found");
    FUZZ_CHECK((**found).stamp == e.stamp, "a written key has another stamp");
    std::optional<std::vector<std::uint8_t>> value;
    if ((**found).value) {
      auto bytes = (**found).value->as_bytes();
      value.emplace(bytes.begin(), bytes.end());
    }
    FUZZ_CHECK(value == e.value, "a written key has another value");
  }
  table->reset();

  auto bytes = *fs->contents(kTable);
  for (int n = in.u8() % 8; n > 0 && !in.empty() && !bytes.empty(); --n) {
    std::uint32_t at = in.u32() % bytes.size();
    std::uint8_t x = in.u8();
    if (x == 0) {
      bytes.resize(at);
    } else {
      bytes[at] ^= x;
    }
  }
  fs->put_file(kTable, bytes);
  if (auto damaged = open(fs)) check_opened(*damaged);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  auto fs = std::make_shared<FaultFs>();
  switch (in.u8() % 3) {
    case 0:
      fs->put_file(kTable, in.rest());
      break;
    case 1:
      fs->put_file(kTable, in.bytes(in.u16()));
      fs->put_file(kvoril_storage::sstable::stamps_path(kTable), in.rest());
      break;
    default:
      written_then_damaged(in, fs);
      return 0;
  }
  if (auto table = open(fs)) check_opened(*table);
  return 0;
}
