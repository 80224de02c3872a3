/*
 * Generates deterministic entries, streams them into a table file and reopens that file by path,
 * all on one in-memory file system owned by the fixture. Entries flow from the generator through a
 * pull-style source into the table writer. GoogleTest builds a new fixture object for each test,
 * so files left by one test are not seen by the next.
 */
#pragma once
// Test helpers for the sorted-table tests: an in-memory file system with fault injection, entry
// generators and writing/opening shortcuts.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_storage/fault_fs.h"
#include "kvoril_storage/sstable.h"

namespace kvoril_storage::sstable::testutil {

using Entries = std::vector<SstEntry>;

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string text_of(ByteView b) { return std::string(b.begin(), b.end()); }

// n entries "k000", "k001", ... (five digits above 1000 entries), stamps (1000 + i, i mod 3),
// values of value_size bytes; every tombstone_every-th entry, from the first, is a tombstone.
inline Entries make_entries(std::size_t n, std::size_t value_size,
                            std::size_t tombstone_every = 0) {
  Entries out;
  out.reserve(n);
  // Zero padding makes byte order of the keys match index order: with 1000 entries the last key is
  // "k999", with 1001 it is "k01000". This holds up to 100000 entries; beyond that the width grows
  // and "k100000" sorts before "k99999".
  int width = n <= 1000 ? 3 : 5;
  for (std::size_t i = 0; i < n; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "k%0*zu", width, i);
    SstEntry e{bytes_of(key), std::nullopt, Hlc{1000 + i, static_cast<std::uint32_t>(i % 3)}};
    // Testing for zero first avoids a modulo by zero and means no tombstones. With 3, entries 0, 3
    // and 6 keep an empty optional; a value_size of 0 still gives a present, zero-length value.
    if (tombstone_every == 0 || i % tombstone_every != 0) {
      Bytes v(value_size);
      for (std::size_t j = 0; j < value_size; ++j)
        v[j] = static_cast<std::uint8_t>('a' + (i + j) % 26);
      e.value = std::move(v);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The source can be drained once, and copies of it share one position through the shared counter.
// It holds entries by reference and hands out views into them, so the vector must outlive the
// source and stay unmodified meanwhile.
inline EntrySource source_of(const Entries& entries) {
  auto next = std::make_shared<std::size_t>(0);
  return [&entries, next]() -> std::optional<Result<EntryRef>> {
    if (*next >= entries.size()) return std::nullopt;
    const SstEntry& e = entries[(*next)++];
    EntryRef r{e.key, e.stamp, std::nullopt};
    if (e.value) r.value = ByteView(*e.value);
    return r;
  };
}

inline crypto::KeyBytes key_filled(std::uint8_t b) {
  crypto::KeyBytes k;
  k.fill(b);
  return k;
}

struct TableOptions {
  std::uint64_t block_bytes = 1024;
  std::uint8_t codec = 1;
  std::optional<crypto::Kek> kek;
  CacheSettings cache;
};

class TableFixture : public ::testing::Test {
 protected:
  void SetUp() override { fs->put_dir("/db/sst", 0777); }

  std::filesystem::path path(int n = 1) const {
    char name[32];
    // For n = 1 this gives nineteen zeros, then "1.sst".
    std::snprintf(name, sizeof name, "%020d.sst", n);
    return std::filesystem::path("/db/sst") / name;
  }

  SsTableRef write(const Entries& entries, TableOptions opts,
                   std::optional<std::filesystem::path> p = std::nullopt) {
    WriteOptions w{.path = p.value_or(path()),
                   .expected_entries = entries.size(),
                   .block_bytes = opts.block_bytes,
                   .codec = opts.codec,
                   .kek = opts.kek,
                   .cache = opts.cache};
    auto r = SsTable::write_stream(fs, w, source_of(entries));
    // ADD_FAILURE doesn't stop the test, so after a failed write the caller goes on with a null
    // table and must check it before use.
    if (!r) ADD_FAILURE() << r.error().to_string();
    return r ? *r : nullptr;
  }

  Result<SsTableRef> open(std::optional<crypto::Keyring> keyring = std::nullopt,
                          std::optional<std::filesystem::path> p = std::nullopt,
                          BlockCacheRef shared = nullptr, std::uint64_t capacity = 1 << 20) {
    return SsTable::open_tuned(fs, p.value_or(path()), keyring,
                               CacheSettings{.capacity_bytes = capacity, .shared = shared});
  }

  // As open, applying a re-wrap journal first, as the engine's open does.
  Result<SsTableRef> recover(std::optional<crypto::Keyring> keyring = std::nullopt,
                             std::optional<std::filesystem::path> p = std::nullopt) {
    return SsTable::open_recovering(fs, p.value_or(path()), keyring,
                                    CacheSettings{.capacity_bytes = 1 << 20});
  }

  crypto::Keyring keyring_a() const { return crypto::Keyring(kek_a); }

  std::shared_ptr<posfile::FaultFs> fs = std::make_shared<posfile::FaultFs>();
  // Different fill bytes keep the two keys distinct; keyring_a is built from this one alone.
  crypto::Kek kek_a{key_filled(0xA1)};
  crypto::Kek kek_b{key_filled(0xB2)};
};

}  // namespace kvoril_storage::sstable::testutil
