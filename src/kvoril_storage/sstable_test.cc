#include "kvoril_storage/sstable.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "kvoril_storage/bloom.h"
#include "kvoril_storage/fault_fs.h"
#include "kvoril_storage/merge_iter.h"
#include "kvoril_storage/sstable_test_util.h"
#include "kvoril_storage/sstable_writer.h"

namespace kvoril_storage::sstable {
namespace {

using testutil::bytes_of;
using testutil::Entries;
using testutil::make_entries;
using testutil::TableFixture;
using testutil::TableOptions;
using testutil::text_of;

class StorageSsTable : public TableFixture {};

TEST(StorageSsTableFormat, EntryAndIndexBytes) {
  Bytes out;
  encode_entry(out, bytes_of("ab"), Hlc{0x0102030405060708, 0x0a0b0c0d}, ByteView(bytes_of("xyz")));
  encode_entry(out, bytes_of("c"), Hlc{1, 2}, std::nullopt);
  const Bytes want = {2, 0, 0, 0, 'a', 'b', 1,   2,   3, 4, 5, 6, 7, 8, 0x0a, 0x0b, 0x0c, 0x0d,
                      0, 3, 0, 0, 0,   'x', 'y', 'z',  //
                      1, 0, 0, 0, 'c', 0,   0,   0,   0, 0, 0, 0, 1, 0, 0,    0,    2,    1};
  EXPECT_EQ(out, want);

  auto first = decode_entry(out, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(text_of(first->key), "ab");
  EXPECT_EQ(first->stamp, (Hlc{0x0102030405060708, 0x0a0b0c0d}));
  EXPECT_EQ(text_of(*first->value), "xyz");
  auto second = decode_entry(out, first->next);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->value);
  EXPECT_EQ(second->next, out.size());
  auto stamp = decode_entry_stamp(out, 0);
  ASSERT_TRUE(stamp);
  EXPECT_TRUE(stamp->live);
  EXPECT_EQ(stamp->next, first->next);

  // Every cut of an entry is "unexpected end"; an op byte of 2 is "unknown op".
  for (std::size_t cut = 1; cut < first->next; ++cut) {
    auto r = decode_entry(ByteView(out).first(cut), 0);
    ASSERT_FALSE(r) << cut;
    EXPECT_EQ(r.error().to_string(), "WAL corruption at offset 0: unexpected end");
  }
  Bytes bad_op = out;
  bad_op[18] = 2;
  EXPECT_EQ(decode_entry(bad_op, 0).error().detail(), "unknown op");
  EXPECT_EQ(decode_entry_stamp(bad_op, 0).error().detail(), "unknown op");

  std::vector<BlockMeta> metas = {{bytes_of("a"), 0, 10, 20}, {bytes_of(""), 10, 5, 7}};
  Bytes index = encode_block_index(metas);
  EXPECT_EQ(index.size(), 8u + 21 + 20);
  EXPECT_EQ(parse_block_index(index).value(), metas);
  // A count far above what the section holds fails instead of allocating.
  Bytes huge = index;
  put_u64_le(huge.data(), ~0ull);
  EXPECT_EQ(parse_block_index(huge).error().detail(), "unexpected end");
  EXPECT_EQ(parse_block_index(ByteView(index).first(7)).error().detail(), "unexpected end");
}

TEST_F(StorageSsTable, EmptyTableLayout) {
  auto table = write({}, {.codec = 1});
  auto file = fs->contents(path()).value();
  // No data blocks, index of count 0, bloom of 16 bits and 11 hashes, 40-byte footer.
  ASSERT_EQ(file.size(), 8u + 14 + 40);
  EXPECT_EQ(get_u64_le(&file[0]), 0u);
  EXPECT_EQ(get_u64_le(&file[8]), 16u);
  EXPECT_EQ(get_u32_le(&file[16]), 11u);
  const Bytes footer(file.end() - 40, file.end());
  EXPECT_EQ(get_u64_le(&footer[0]), 0u);   // index offset
  EXPECT_EQ(get_u64_le(&footer[8]), 8u);   // bloom offset
  EXPECT_EQ(get_u64_le(&footer[16]), 0u);  // entries
  EXPECT_EQ(get_u64_le(&footer[24]), 1u);  // codec word
  EXPECT_EQ(text_of(ByteView(footer).last(8)), "TSlirovk");
  EXPECT_EQ(table->entry_count(), 0u);
  EXPECT_EQ(table->entry_counts(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));

  auto side = fs->contents(stamps_path(path())).value();
  ASSERT_EQ(side.size(), 16u);
  EXPECT_EQ(get_u64_le(&side[0]), 0u);
  EXPECT_EQ(text_of(ByteView(side).last(8)), "PSlirovk");

  auto reopened = open();
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_FALSE((*reopened)->get(bytes_of("a")).value());
  EXPECT_FALSE((*reopened)->iter().next());
  EXPECT_FALSE((*reopened)->stamps_iter(0).next());
  EXPECT_TRUE((*reopened)->has_stamps());
}

TEST_F(StorageSsTable, PlainFooterOfATableWithEntries) {
  Entries entries = make_entries(50, 10, 5);
  auto table = write(entries, {.codec = 2});
  auto file = fs->contents(path()).value();
  EXPECT_EQ(text_of(ByteView(file).last(8)), "TSlirovk");
  const std::uint8_t* footer = &file[file.size() - 40];
  EXPECT_EQ(get_u64_le(footer), table->data_end());
  EXPECT_EQ(get_u64_le(footer + 8), table->data_end() + 8 + table->blocks().size() * 20 +
                                        4 * table->blocks().size());  // 4-byte first keys
  EXPECT_EQ(get_u64_le(footer + 16), 50u);                            // tombstones included
  EXPECT_EQ(get_u64_le(footer + 24), 2u);
  EXPECT_EQ(table->entry_counts(), (std::pair<std::uint64_t, std::uint64_t>{40, 10}));
}

// A writer told to expect far more entries than come (a compaction's cut table) stores a filter
// sized for the entries it got, and a reopened table still finds every key through it.
TEST_F(StorageSsTable, FilterSizedForMoreEntriesIsStoredAtTheSizeTheyNeed) {
  Entries entries = make_entries(500, 10);
  WriteOptions w{.path = path(), .expected_entries = 50000, .block_bytes = 1024, .codec = 0};
  ASSERT_TRUE(SsTable::write_stream(fs, w, testutil::source_of(entries)));
  auto file = fs->contents(path()).value();
  std::uint64_t bloom_offset = get_u64_le(&file[file.size() - 40 + 8]);
  std::uint64_t bloom_bytes = file.size() - 40 - bloom_offset;
  std::uint64_t needed = bloom::Bloom::for_keys(500).encoded_size();
  EXPECT_GE(bloom_bytes, needed);
  EXPECT_LT(bloom_bytes, 2 * needed);
  auto t = open().value();
  for (const auto& e : entries) ASSERT_TRUE(t->get(e.key).value());
}

TEST_F(StorageSsTable, BlocksCloseAtTheTargetSize) {
  // 4-byte keys and 75-byte values encode to exactly 100 bytes.
  Entries entries = make_entries(30, 75);
  auto table = write(entries, {.block_bytes = 100, .codec = 0});  // raised to 1024
  ASSERT_EQ(table->blocks().size(), 3u);
  EXPECT_EQ(table->blocks()[0].raw_len, 1100u);
  EXPECT_EQ(table->blocks()[1].raw_len, 1100u);
  EXPECT_EQ(table->blocks()[2].raw_len, 800u);
  EXPECT_EQ(table->blocks()[1].first_key, entries[11].key);

  // One entry larger than the target closes its block alone.
  Entries big = make_entries(3, 10);
  big[1].value = Bytes(5000, 'v');
  auto t2 = write(big, {.block_bytes = 1024, .codec = 0}, path(2));
  ASSERT_EQ(t2->blocks().size(), 2u);
  EXPECT_EQ(t2->blocks()[1].first_key, big[2].key);
}

struct Layout {
  std::uint8_t codec;
  bool encrypted;
};

class StorageSsTableRoundTrip : public TableFixture,
                                public ::testing::WithParamInterface<Layout> {};

TEST_P(StorageSsTableRoundTrip, ReadsBackWhatWasWritten) {
  Layout layout = GetParam();
  Entries entries = make_entries(3000, 40, /*tombstone_every=*/7);
  TableOptions opts{.block_bytes = 2048, .codec = layout.codec};
  if (layout.encrypted) opts.kek = kek_a;
  auto written = write(entries, opts);
  EXPECT_GT(written->blocks().size(), 20u);
  EXPECT_EQ(written->entry_count(), entries.size());
  auto [live, dead] = written->entry_counts();
  EXPECT_EQ(dead, (entries.size() + 6) / 7);
  EXPECT_EQ(live + dead, entries.size());

  auto opened = open(layout.encrypted ? std::optional(keyring_a()) : std::nullopt);
  ASSERT_TRUE(opened) << opened.error().to_string();
  for (const SsTableRef& t : std::vector<SsTableRef>{written, *opened}) {
    EXPECT_EQ(t->blocks(), written->blocks());
    EXPECT_EQ(t->codec(), layout.codec);
    EXPECT_EQ(t->is_encrypted(), layout.encrypted);
    EXPECT_EQ(t->file_size(), fs->contents(path())->size());
    // Scanned first, so that the iterator reads cold blocks through its read-ahead.
    Entries scanned;
    auto it = t->iter();
    while (auto e = it.next()) scanned.push_back(e->value());
    EXPECT_EQ(scanned, entries);
    for (const auto& e : entries) {
      auto got = t->get(e.key);
      ASSERT_TRUE(got) << got.error().to_string();
      ASSERT_TRUE(*got) << text_of(e.key);
      EXPECT_EQ((*got)->stamp, e.stamp);
      ASSERT_EQ((*got)->value.has_value(), e.value.has_value());
      if (e.value) {
        EXPECT_EQ(std::move(*(*got)->value).into_vec(), *e.value);
      }
    }
    for (const char* missing : {"", "a", "k00000x", "k99999", "zz"}) {
      EXPECT_FALSE(t->get(bytes_of(missing)).value()) << missing;
    }
    EXPECT_EQ(t->range(ByteView(entries[100].key), ByteView(entries[200].key)).value(),
              Entries(entries.begin() + 100, entries.begin() + 200));
    std::vector<StampEntry> stamps;
    auto st = t->stamps_iter(0);
    while (auto s = st.next()) stamps.push_back(s->value());
    ASSERT_EQ(stamps.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(stamps[i],
                (StampEntry{entries[i].key, entries[i].stamp, entries[i].value.has_value()}));
    }
  }
  EXPECT_EQ((*opened)->entry_counts(), written->entry_counts());
}

INSTANTIATE_TEST_SUITE_P(StorageLayouts, StorageSsTableRoundTrip,
                         ::testing::Values(Layout{0, false}, Layout{1, false}, Layout{2, false},
                                           Layout{0, true}, Layout{1, true}, Layout{2, true}),
                         [](const auto& info) {
                           return "Codec" + std::to_string(info.param.codec) +
                                  (info.param.encrypted ? "Encrypted" : "Plain");
                         });

// On the operating system's file system a table's data region is mapped and blocks are decoded
// from the mapping; every reader (scans through the read-ahead path, seeks, cached and uncached
// point reads, ranges, the last key and the counts read around the cache) gives what it gives
// over plain reads, and a damaged block is reported as damage, not read past.
TEST(StorageSsTableMapped, MappedTablesReadAsReadOnesDoAndReportDamage) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                                    ("kvoril_sst_mapped_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto os = posfile::default_file_system();
  const Entries entries = make_entries(3000, 40, /*tombstone_every=*/7);
  const crypto::Kek kek{testutil::key_filled(0xA1)};
  for (const Layout layout : {Layout{0, false}, Layout{1, false}, Layout{1, true}}) {
    const std::string name = "codec " + std::to_string(layout.codec) +
                             (layout.encrypted ? " encrypted" : " plain");
    const auto path = dir / "00000000000000000001.sst";
    WriteOptions w{.path = path, .expected_entries = entries.size(), .block_bytes = 2048,
                   .codec = layout.codec, .cache = CacheSettings{.capacity_bytes = 1 << 20}};
    if (layout.encrypted) w.kek = kek;
    auto written = SsTable::write_stream(os, w, testutil::source_of(entries));
    ASSERT_TRUE(written) << written.error().to_string();
    std::optional<crypto::Keyring> keyring;
    if (layout.encrypted) keyring.emplace(kek);
    // A cache too small for any block: every read decodes, and point reads take the uncached path.
    auto opened = SsTable::open_tuned(os, path, keyring, CacheSettings{.capacity_bytes = 64});
    ASSERT_TRUE(opened) << opened.error().to_string();
    for (const SsTableRef& t : {*written, *opened}) {
      EXPECT_TRUE(t->is_mapped()) << name;
      Entries scanned;
      auto it = t->iter();
      while (auto e = it.next()) scanned.push_back(e->value());
      EXPECT_EQ(scanned, entries) << name;
      for (std::size_t i = 0; i < entries.size(); i += 37) {
        auto got = t->get(entries[i].key);
        ASSERT_TRUE(got && *got) << name << " " << text_of(entries[i].key);
        EXPECT_EQ((*got)->stamp, entries[i].stamp);
        ASSERT_EQ((*got)->value.has_value(), entries[i].value.has_value());
        if (entries[i].value) EXPECT_EQ(std::move(*(*got)->value).into_vec(), *entries[i].value);
        // A seek at a key and one just past it, each walked across the next blocks.
        for (const bool past : {false, true}) {
          Bytes at = entries[i].key;
          if (past) at.push_back('0');
          auto from = t->seek(at);
          for (std::size_t j = i + past; j < std::min(entries.size(), i + 80); ++j) {
            auto got = from.next();
            ASSERT_TRUE(got && *got) << name << " " << text_of(at);
            ASSERT_EQ(**got, entries[j]) << name << " " << text_of(at);
          }
        }
      }
      EXPECT_EQ(t->range(ByteView(entries[1000].key), ByteView(entries[1100].key)).value(),
                Entries(entries.begin() + 1000, entries.begin() + 1100))
          << name;
    }
    auto last = (*opened)->largest_key();
    ASSERT_TRUE(last && *last) << name;
    EXPECT_EQ(Bytes((*last)->begin(), (*last)->end()), entries.back().key);
    EXPECT_EQ((*opened)->entry_counts(), (*written)->entry_counts()) << name;

    // One byte of a middle block of the sealed table flipped on disk: the block fails to open,
    // and a scan ends with that error where it meets the block.
    if (!layout.encrypted) continue;
    const BlockMeta damaged = (*opened)->blocks()[(*opened)->blocks().size() / 2];
    {
      auto f = os->open(path, posfile::OpenOptions::read_write_create());
      ASSERT_TRUE(f);
      std::uint8_t byte;
      const std::uint64_t at = damaged.offset + damaged.stored_len / 2;
      ASSERT_TRUE(posfile::read_exact_at(**f, std::span(&byte, 1), at));
      byte ^= 0x5a;
      ASSERT_TRUE(posfile::write_all_at(**f, std::span<const std::uint8_t>(&byte, 1), at));
    }
    auto reopened = SsTable::open_tuned(os, path, keyring, CacheSettings{.capacity_bytes = 64});
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    ASSERT_TRUE((*reopened)->is_mapped());
    auto direct = (*reopened)->read_block(damaged);
    ASSERT_FALSE(direct);
    std::size_t read = 0;
    std::optional<StorageError> error;
    auto it = (*reopened)->iter();
    while (auto e = it.next()) {
      if (!*e) {
        error = e->error();
        break;
      }
      ++read;
    }
    ASSERT_TRUE(error) << name;
    EXPECT_EQ(error->to_string(), direct.error().to_string());
    EXPECT_EQ(error->to_string(), "at-rest crypto: open (auth failed: wrong key or tampered data)");
    EXPECT_LT(read, entries.size());
  }
  std::filesystem::remove_all(dir);
}

TEST_F(StorageSsTable, EncryptedLayoutAndKeyId) {
  auto table = write(make_entries(100, 20), {.codec = 1, .kek = kek_a});
  auto file = fs->contents(path()).value();
  ASSERT_TRUE(table->dek_off());
  std::uint64_t dek_off = *table->dek_off();
  EXPECT_EQ(file.size(), dek_off + 116);
  EXPECT_EQ(get_u64_le(&file[file.size() - 16]), dek_off);
  const std::uint8_t magic[8] = {0xED, 'E', 'l', 'i', 'r', 'o', 'v', 'k'};
  EXPECT_TRUE(std::equal(magic, magic + 8, file.end() - 8));

  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(kek_a.bytes().data(), kek_a.bytes().size(), digest);
  EXPECT_TRUE(std::equal(digest, digest + 8, file.begin() + dek_off));
  EXPECT_EQ(table->kek_id(), get_u64_le(digest));
  // The wrapped DEK follows the kek_id and unwraps under the KEK to the table's data key.
  auto dek = kek_a.unwrap_dek(ByteView(file).subspan(dek_off + 8, 60));
  ASSERT_TRUE(dek);
  EXPECT_EQ(*dek, *table->dek());
  // The sealed index opens at its own offset with stream kind 0.
  std::uint64_t index_off = get_u64_le(&file[file.size() - 48]);
  std::uint64_t bloom_off = get_u64_le(&file[file.size() - 40]);
  auto index = dek->open_in(crypto::kKindData, index_off,
                            ByteView(file).subspan(index_off, bloom_off - index_off));
  ASSERT_TRUE(index);
  EXPECT_EQ(parse_block_index(*index).value(), table->blocks());
  EXPECT_EQ((*open(keyring_a()))->kek_id(), get_u64_le(digest));
  // No plain key or value bytes leak into the file.
  std::string text(file.begin(), file.end());
  EXPECT_EQ(text.find("k0001"), std::string::npos);
}

TEST_F(StorageSsTable, OpenErrorTexts) {
  fs->put_file(path(), Bytes(39, 0));
  EXPECT_EQ(open().error().to_string(), "WAL corruption at offset 0: file shorter than footer");

  write(make_entries(10, 5), {.kek = kek_a}, path(2));
  auto no_keys = open(std::nullopt, path(2));
  EXPECT_EQ(no_keys.error().to_string(),
            "at-rest crypto: SSTable is encrypted but no keyfile is configured");
  auto other_key = open(crypto::Keyring(kek_b), path(2));
  EXPECT_TRUE(other_key.error().is_crypto());
  EXPECT_NE(other_key.error().detail().find("no configured KEK matches this file's kek_id"),
            std::string::npos);
  EXPECT_TRUE(open(crypto::Keyring(kek_b, {kek_a}), path(2)));
}

// One damaged-file case: a change to a valid table's bytes and the error that opening gives.
struct Damage {
  const char* name;
  bool encrypted;
  std::function<void(Bytes&, const SsTable&)> change;
  const char* error;
};

TEST_F(StorageSsTable, DamagedFilesFailWithCorruption) {
  auto footer_word = [](Bytes& f, std::size_t footer, int word) -> std::uint8_t* {
    return &f[f.size() - footer + 8 * word];
  };
  const std::string wal = "WAL corruption at offset 0: ";
  const Damage cases[] = {
      {"short", false, [](Bytes& f, const SsTable&) { f.resize(39); }, "file shorter than footer"},
      {"short encrypted", false,
       [](Bytes& f, const SsTable&) {
         f.erase(f.begin(), f.end() - 45);
         put_u64_le(&f[37], kEncryptedMagic);
       },
       "file shorter than encrypted footer"},
      {"bad magic", false, [](Bytes& f, const SsTable&) { f.back() ^= 1; }, "bad magic"},
      {"codec 3", false, [&](Bytes& f, const SsTable&) { *footer_word(f, 40, 3) = 3; },
       "unknown codec"},
      {"index after bloom", false,
       [&](Bytes& f, const SsTable&) {
         put_u64_le(footer_word(f, 40, 0), get_u64_le(footer_word(f, 40, 1)) + 1);
       },
       "inconsistent footer offsets"},
      {"bloom past footer", false,
       [&](Bytes& f, const SsTable&) { put_u64_le(footer_word(f, 40, 1), f.size() - 39); },
       "inconsistent footer offsets"},
      {"huge offsets", false,
       [&](Bytes& f, const SsTable&) {
         put_u64_le(footer_word(f, 40, 0), ~0ull);
         put_u64_le(footer_word(f, 40, 1), ~0ull);
       },
       "inconsistent footer offsets"},
      {"entry count", false,
       [&](Bytes& f, const SsTable&) { put_u64_le(footer_word(f, 40, 2), 1ull << 40); },
       "entry count exceeds what the blocks hold"},
      {"block count", false,
       [](Bytes& f, const SsTable& t) { put_u64_le(&f[t.data_end()], 1ull << 60); },
       "unexpected end"},
      {"first key length", false,
       [](Bytes& f, const SsTable& t) { put_u32_le(&f[t.data_end() + 8], 0xFFFFFFF0); },
       "unexpected end"},
      {"block offset", false,
       [](Bytes& f, const SsTable& t) {
         std::size_t meta = t.data_end() + 8 + 4 + t.blocks()[0].first_key.size();
         put_u64_le(&f[meta], t.data_end());
       },
       "block index entry past end of data"},
      {"block stored length", false,
       [](Bytes& f, const SsTable& t) {
         std::size_t meta = t.data_end() + 8 + 4 + t.blocks()[0].first_key.size();
         put_u32_le(&f[meta + 8], 0xFFFFFFFF);
       },
       "block index entry past end of data"},
      {"bloom bit count", false,
       [&](Bytes& f, const SsTable&) {
         std::uint8_t* bloom = &f[get_u64_le(footer_word(f, 40, 1))];
         put_u64_le(bloom, get_u64_le(bloom) + 8);
       },
       "bad bloom block"},
      {"dek_off past footer", true,
       [&](Bytes& f, const SsTable&) { put_u64_le(footer_word(f, 48, 4), f.size() - 47); },
       "dek_off past footer"},
      {"envelope length", true,
       [&](Bytes& f, const SsTable& t) { put_u64_le(footer_word(f, 48, 4), *t.dek_off() - 1); },
       "bad wrapped-DEK region length"},
      {"wrapped key", true, [](Bytes& f, const SsTable& t) { f[*t.dek_off() + 30] ^= 1; },
       "wrapped DEK fails authentication under its own (configured) KEK — the file's key "
       "envelope is damaged"},
      {"sealed index", true, [](Bytes& f, const SsTable& t) { f[t.data_end() + 3] ^= 1; },
       "sealed index fails authentication under the correct key"},
      {"sealed bloom", true, [](Bytes& f, const SsTable& t) { f[*t.dek_off() - 1] ^= 1; },
       "sealed bloom fails authentication under the correct key"},
  };
  int n = 10;
  for (const Damage& c : cases) {
    auto p = path(++n);
    auto table =
        write(make_entries(200, 30),
              {.block_bytes = 1024, .kek = c.encrypted ? std::optional(kek_a) : std::nullopt}, p);
    Bytes file = fs->contents(p).value();
    c.change(file, *table);
    fs->put_file(p, file);
    auto r = open(keyring_a(), p);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is_corruption()) << c.name;
    EXPECT_EQ(r.error().to_string(), wal + c.error) << c.name;
  }
}

TEST_F(StorageSsTable, DamagedBlocksFailOnReadNotOnOpen) {
  Entries entries = make_entries(200, 30);
  auto written = write(entries, {.block_bytes = 1024, .codec = 0});
  Bytes file = fs->contents(path()).value();
  put_u32_le(&file[0], 0xFFFFFF00);  // first key length of block 0
  fs->put_file(path(), file);
  auto table = open().value();
  EXPECT_EQ(table->get(entries[0].key).error().detail(), "unexpected end");
  auto it = table->iter();
  auto first = it.next();
  ASSERT_TRUE(first && !*first);
  EXPECT_EQ(first->error().detail(), "unexpected end");
  EXPECT_FALSE(it.next());  // the error is yielded once, then the iterator ends
  // Other blocks still answer.
  EXPECT_TRUE(table->get(entries.back().key).value());

  file[0] = 0;
  file[1] = 0;
  file[2] = 0;
  file[3] = 0;
  file[4 + 12] = 7;  // op of an empty-key entry
  fs->put_file(path(2), file);
  auto t2 = open(std::nullopt, path(2)).value();
  auto bad = t2->iter().next();
  ASSERT_TRUE(bad && !*bad);
  EXPECT_EQ(bad->error().detail(), "unknown op");
}

// Random damage of every kind of table: opening and reading may fail, but never crash and never
// allocate from a damaged length.
TEST_F(StorageSsTable, RandomDamageNeverCrashes) {
  std::mt19937_64 rng(1234);
  Entries entries = make_entries(300, 30, 5);
  int k = 100;
  for (std::uint8_t codec : {0, 1, 2}) {
    for (bool encrypted : {false, true}) {
      auto p = path(++k);
      write(entries,
            {.block_bytes = 1024,
             .codec = codec,
             .kek = encrypted ? std::optional(kek_a) : std::nullopt},
            p);
      const Bytes good = fs->contents(p).value();
      const Bytes good_side = fs->contents(stamps_path(p)).value();
      for (int round = 0; round < 150; ++round) {
        Bytes file = good;
        Bytes side = good_side;
        Bytes& target = round % 3 == 2 ? side : file;
        int flips = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < flips; ++i) target[rng() % target.size()] ^= 1 << (rng() % 8);
        if (round % 7 == 0) target.resize(rng() % target.size());
        fs->put_file(p, file);
        fs->put_file(stamps_path(p), side);
        auto t = open(keyring_a(), p);
        if (!t) continue;
        auto it = (*t)->iter();
        for (int i = 0; i < 1000; ++i) {
          auto e = it.next();
          if (!e || !*e) break;
        }
        auto st = (*t)->stamps_iter(0);
        while (auto s = st.next()) {
          if (!*s) break;
        }
        for (std::size_t i = 0; i < entries.size(); i += 17) (void)(*t)->get(entries[i].key);
        (void)(*t)->range(std::nullopt, std::nullopt);
      }
    }
  }
}

TEST_F(StorageSsTable, PointReadsUseBloomAndCache) {
  auto cache = std::make_shared<BlockCache>(1 << 20);
  Entries entries = make_entries(500, 30);
  write(entries, {.block_bytes = 1024, .codec = 1, .cache = {.shared = cache}});
  auto t = open(std::nullopt, path(), cache).value();
  std::uint64_t reads = fs->calls(posfile::op::kRead);
  EXPECT_FALSE(t->get(bytes_of("a")).value());  // below the first key
  EXPECT_FALSE(t->get(bytes_of("zzz")).value());
  EXPECT_EQ(fs->calls(posfile::op::kRead), reads);

  // A block is kept on its second miss; reads after that come from the cache.
  auto read = [&](const SstEntry& e) -> std::optional<Bytes> {
    auto found = t->get(e.key).value();
    if (!found || !found->value) return std::nullopt;
    auto v = found->value->as_bytes();
    return Bytes(v.begin(), v.end());
  };
  const std::uint64_t first_block = t->blocks()[t->block_for(entries[3].key)].offset;
  ASSERT_EQ(read(entries[3]), entries[3].value);
  std::uint64_t after_first = fs->calls(posfile::op::kRead);
  EXPECT_GT(after_first, reads);
  EXPECT_FALSE(cache->get(t->cache_id(), first_block));
  ASSERT_EQ(read(entries[4]), entries[4].value);
  std::uint64_t after_second = fs->calls(posfile::op::kRead);
  EXPECT_GT(after_second, after_first);
  EXPECT_TRUE(cache->get(t->cache_id(), first_block));
  ASSERT_EQ(read(entries[5]), entries[5].value);
  EXPECT_EQ(fs->calls(posfile::op::kRead), after_second);

  // A second open of the same file has its own id; dropping it leaves the first one's blocks.
  auto t2 = open(std::nullopt, path(), cache).value();
  EXPECT_NE(t2->cache_id(), t->cache_id());
  ASSERT_TRUE(t2->get(entries[300].key).value());
  ASSERT_TRUE(t2->get(entries[300].key).value());
  std::uint64_t held = cache->bytes();
  t2.reset();
  EXPECT_LT(cache->bytes(), held);
  EXPECT_TRUE(cache->get(t->cache_id(), t->blocks()[0].offset));
  t.reset();
  EXPECT_EQ(cache->bytes(), 0u);
}

// A scan over more blocks than the cache holds keeps what was cached before it: past its first
// blocks it only fills free room, so a second scan finds the same blocks again.
TEST_F(StorageSsTable, LongScansDoNotEvictCachedBlocks) {
  Entries entries = make_entries(4000, 30);
  write(entries, {.block_bytes = 1024, .codec = 1, .cache = {.capacity_bytes = 0}});
  // Each shard can take the scan's first blocks, however they spread over the shards.
  constexpr std::uint64_t kCapacity = 80 << 10;
  auto cache = std::make_shared<BlockCache>(kCapacity);
  auto t = open(std::nullopt, path(), cache).value();
  ASSERT_GT(t->blocks().size(), 8 * kScanCachedBlocks);
  const BlockMeta& last = t->blocks().back();
  ASSERT_TRUE(t->get(entries.back().key).value());
  ASSERT_TRUE(t->get(entries.back().key).value());
  ASSERT_TRUE(cache->get(t->cache_id(), last.offset));

  auto scan = [&] {
    std::size_t n = 0;
    auto it = t->iter();
    while (auto e = it.next()) {
      EXPECT_TRUE(*e);
      ++n;
    }
    EXPECT_EQ(n, entries.size());
  };
  scan();
  EXPECT_EQ(cache->evictions(), 0u);
  EXPECT_TRUE(cache->get(t->cache_id(), last.offset));
  EXPECT_LE(cache->bytes(), kCapacity);
  const std::uint64_t held = cache->bytes();
  EXPECT_GT(held, kCapacity * 3 / 4);  // the free room was filled

  const std::uint64_t hits = cache->hits();
  const std::uint64_t reads = fs->calls(posfile::op::kRead);
  scan();
  EXPECT_EQ(cache->bytes(), held);
  EXPECT_GT(cache->hits() - hits, 16u);
  EXPECT_GT(fs->calls(posfile::op::kRead), reads);  // the rest is read again
  EXPECT_EQ(cache->evictions(), 0u);
}

// A table source with an end decides whole blocks against it; ends on, just before and just
// after block boundaries must still stop at the first key at or past the end.
TEST_F(StorageSsTable, BoundedTableSourceStopsAtTheEndAroundBlockBoundaries) {
  Entries entries = make_entries(600, 30, /*tombstone_every=*/5);
  write(entries, {.block_bytes = 1024, .codec = 1, .cache = {.capacity_bytes = 1 << 20}});
  auto t = open(std::nullopt, path(), nullptr, 1 << 20).value();
  ASSERT_GT(t->blocks().size(), 8u);
  std::vector<Bytes> ends;
  for (std::size_t b = 1; b < t->blocks().size(); ++b) {
    const Bytes& first = t->blocks()[b].first_key;
    ends.push_back(first);
    Bytes below = first;
    below.back() -= 1;  // no key of the table: just below the block's first key
    ends.push_back(below);
    for (std::size_t i = 1; i < entries.size(); ++i) {
      if (entries[i].key == first) ends.push_back(entries[i - 1].key);  // the last of the block
    }
    Bytes after = first;
    after.push_back(0);  // between the first key and the next
    ends.push_back(after);
  }
  ends.push_back(bytes_of("k"));
  ends.push_back(bytes_of("l"));
  for (const std::optional<Bytes>& start : {std::optional<Bytes>(), std::optional(entries[37].key)}) {
    for (const Bytes& end : ends) {
      std::vector<Bytes> want;
      for (const auto& e : entries) {
        if ((!start || e.key >= *start) && e.key < end) want.push_back(e.key);
      }
      auto source = engine::table_shared_source(
          t, start ? std::optional<ByteView>(*start) : std::nullopt, ByteView(end));
      std::vector<Bytes> got;
      while (auto item = source->next()) {
        ASSERT_TRUE(*item);
        got.push_back((*item)->key);
      }
      EXPECT_EQ(got, want) << std::string(end.begin(), end.end());
    }
  }
}

TEST_F(StorageSsTable, SequentialScanReadAheadGrowsToLargeWindows) {
  Entries entries = make_entries(20000, 30);
  write(entries, {.block_bytes = 4096, .codec = 0, .cache = {.capacity_bytes = 0}});
  auto t = open(std::nullopt, path(), nullptr, 0).value();
  std::uint64_t reads = fs->calls(posfile::op::kRead);
  std::size_t n = 0;
  auto it = t->iter();
  while (auto e = it.next()) {
    ASSERT_TRUE(*e);
    ++n;
  }
  EXPECT_EQ(n, entries.size());
  std::uint64_t windows = (t->data_end() + kReadAheadBytes - 1) / kReadAheadBytes;
  // The first two blocks alone, then windows of 2, 4, ... blocks until they reach 256 KiB.
  std::uint64_t ramp = 2;
  for (std::uint64_t w = 2 * 4096; w < kReadAheadBytes; w *= 2) ++ramp;
  EXPECT_LE(fs->calls(posfile::op::kRead) - reads, windows + ramp);
  EXPECT_GT(t->blocks().size(), 4 * windows);

  // A short scan reads a few blocks' worth, not a full window: three blocks in three reads
  // of one, one and two blocks at most, here ending with the table.
  reads = fs->calls(posfile::op::kRead);
  auto tail = t->iter_from(t->blocks()[t->blocks().size() - 3].first_key);
  std::size_t tail_n = 0;
  while (auto e = tail.next()) {
    ASSERT_TRUE(*e);
    ++tail_n;
  }
  EXPECT_GT(tail_n, 0u);
  EXPECT_LE(fs->calls(posfile::op::kRead) - reads, 3u);
}

// The codec is chosen per table from its first block: data that LZ4 cannot shrink by an eighth
// is stored raw, so reads skip a decompression that saves nothing.
TEST_F(StorageSsTable, TableOfIncompressibleDataIsStoredRaw) {
  struct Case {
    const char* name;
    bool random_values;
    std::uint8_t want_codec;
  };
  const Case cases[] = {{"repetitive values compress", false, 1},
                        {"random values do not", true, 0}};
  std::mt19937_64 rng(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Entries entries = make_entries(400, 100);
    if (c.random_values) {
      for (auto& e : entries) {
        for (auto& byte : *e.value) byte = static_cast<std::uint8_t>(rng());
      }
    }
    auto written = write(entries, {.block_bytes = 4096, .codec = 1});
    ASSERT_TRUE(written);
    EXPECT_EQ(written->codec(), c.want_codec);
    auto t = open().value();
    EXPECT_EQ(t->codec(), c.want_codec);
    for (std::size_t i = 0; i < entries.size(); i += 37) {
      auto got = t->get(entries[i].key).value();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->value->as_bytes().size(), entries[i].value->size());
      EXPECT_TRUE(std::equal(got->value->as_bytes().begin(), got->value->as_bytes().end(),
                             entries[i].value->begin()));
    }
  }
}

// Point lookups over a cached block binary-search its entry index: every key is found, keys
// between, before and after are not, whichever of an iterator or a lookup cached the block.
TEST_F(StorageSsTable, PointLookupsFindEveryKeyThroughTheBlockIndex) {
  Entries entries = make_entries(600, 20, 7);
  write(entries, {.block_bytes = 2048, .codec = 0});
  for (bool iterated_first : {false, true}) {
    SCOPED_TRACE(iterated_first ? "blocks cached by an iterator" : "blocks cached by lookups");
    auto t = open().value();
    if (iterated_first) {
      auto it = t->iter();
      while (auto e = it.next()) ASSERT_TRUE(*e);
    }
    std::uint64_t reads = fs->calls(posfile::op::kRead);
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& e : entries) {
        auto got = t->get(e.key).value();
        ASSERT_TRUE(got) << text_of(e.key);
        EXPECT_EQ(got->stamp, e.stamp);
        ASSERT_EQ(got->value.has_value(), e.value.has_value());
        if (e.value) {
          EXPECT_EQ(got->value->as_bytes().size(), e.value->size());
        }
        Bytes between = e.key;
        between.push_back('0');  // sorts after the key, before the next
        EXPECT_FALSE(t->get(between).value());
      }
    }
    if (iterated_first) {  // all from the cache
      EXPECT_EQ(fs->calls(posfile::op::kRead), reads);
    }
    EXPECT_FALSE(t->get(bytes_of("a")).value());
    EXPECT_FALSE(t->get(bytes_of("z")).value());
  }
}

// The last key and the greatest stamp: known to the writer, learnt from the file once opened.
TEST_F(StorageSsTable, LargestKeyAndNewestStampMatchWhatWasWritten) {
  Entries entries = make_entries(300, 10, 4);
  std::swap(entries[10].stamp, entries[299].stamp);  // the newest stamp mid-table
  Hlc newest{};
  for (const auto& e : entries) newest = std::max(newest, e.stamp);
  for (bool with_sidecar : {true, false}) {
    SCOPED_TRACE(with_sidecar ? "sidecar" : "data blocks");
    auto written = write(entries, {.block_bytes = 1024});
    if (!with_sidecar) {
      ASSERT_TRUE(fs->remove_file(path().string() + ".stamps"));
    }
    for (const SsTableRef& t : {written, open().value()}) {
      auto last = t->largest_key().value();
      ASSERT_TRUE(last);
      EXPECT_EQ(text_of(*last), text_of(entries.back().key));
      EXPECT_EQ(text_of(*t->smallest_key()), text_of(entries.front().key));
      EXPECT_EQ(t->max_stamp().value(), std::optional(newest));
    }
  }
  write({}, {});
  auto empty = open().value();
  EXPECT_FALSE(empty->smallest_key());
  EXPECT_FALSE(empty->largest_key().value());
  EXPECT_FALSE(empty->max_stamp().value());
}

TEST_F(StorageSsTable, PositioningRangesAndHints) {
  // Blocks ["a", "b"] and ["c", "d"]: each entry is about 600 bytes, so two fill a block.
  Entries entries;
  for (const char* k : {"a", "b", "c", "d", "e", "f"}) {
    entries.push_back(SstEntry{bytes_of(k), Bytes(580, 'v'), Hlc{1, 0}});
  }
  auto t = write(entries, {.block_bytes = 1024, .codec = 0});
  ASSERT_EQ(t->blocks().size(), 3u);

  auto keys_of = [](SsTableIter it) {
    std::string out;
    while (auto e = it.next()) out += text_of(e->value().key);
    return out;
  };
  EXPECT_EQ(keys_of(t->iter_from(bytes_of("c"))), "cdef");
  EXPECT_EQ(keys_of(t->iter_from(bytes_of("b"))), "abcdef");  // from the block start
  EXPECT_EQ(keys_of(t->iter_from(bytes_of("0"))), "abcdef");
  // A seek starts at the key itself, wherever it lies in its block.
  for (auto [key, want] : {std::pair{"b", "bcdef"}, {"a", "abcdef"}, {"0", "abcdef"},
                           {"bb", "cdef"}, {"d", "def"}, {"f", "f"}, {"z", ""}}) {
    EXPECT_EQ(keys_of(t->seek(bytes_of(key))), want) << key;
  }

  auto range = t->range(ByteView(bytes_of("b")), ByteView(bytes_of("e"))).value();
  ASSERT_EQ(range.size(), 3u);
  EXPECT_EQ(text_of(range[0].key), "b");
  EXPECT_EQ(text_of(range[2].key), "d");
  EXPECT_TRUE(t->range(ByteView(bytes_of("c")), ByteView(bytes_of("c"))).value().empty());

  auto hints = t->partition_hints(ByteView(bytes_of("b")), std::nullopt);
  EXPECT_EQ(hints.total, t->blocks()[0].raw_len + t->blocks()[1].raw_len + t->blocks()[2].raw_len);
  ASSERT_EQ(hints.hints.size(), 2u);
  EXPECT_EQ(text_of(hints.hints[0].first), "c");
  EXPECT_EQ(text_of(hints.hints[1].first), "e");
  auto bounded = t->partition_hints(std::nullopt, ByteView(bytes_of("e")));
  EXPECT_EQ(bounded.hints.size(), 2u);

  EXPECT_EQ(t->blocks_at_or_below(bytes_of("c")), 2u);
  EXPECT_EQ(t->blocks_below(bytes_of("c")), 1u);
  EXPECT_EQ(t->block_for(bytes_of("0")), 0u);

  // Shared entries are slices of the cached block.
  auto shared = t->shared_iter_from(ByteView(bytes_of("e")));
  auto e = shared.next().value().value();
  EXPECT_EQ(e.key.as_string_view(), "e");
  EXPECT_TRUE(e.value->is_shared());
  EXPECT_EQ(e.value->size(), 580u);
}

// The block search packs eight bytes of each first key after the prefix they all share; it must
// place every key as a plain byte comparison of the first keys does, also keys that end inside
// the shared prefix, differ only past the packed bytes, or carry zero bytes where padding is.
TEST_F(StorageSsTable, BlockSearchAgreesWithFirstKeyOrder) {
  const std::string shared = "tenant/0000/";
  std::vector<std::string> keys;
  for (std::string tail :
       {std::string("a"), std::string("a\0", 2), std::string("a\0\0", 3), std::string("a\0\x01", 3),
        std::string("ab"), std::string("abcdefgh"), std::string("abcdefgh\0", 9),
        std::string("abcdefghA"), std::string("abcdefghB"), std::string("abcdefgi"),
        std::string("b"), std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff")}) {
    keys.push_back(shared + tail);
  }
  std::sort(keys.begin(), keys.end());
  Entries entries;
  for (const auto& k : keys) entries.push_back(SstEntry{bytes_of(k), Bytes(1100, 'v'), Hlc{1, 0}});
  auto t = write(entries, {.block_bytes = 1024, .codec = 0});
  ASSERT_EQ(t->blocks().size(), keys.size());  // one entry per block: every key is a first key

  std::vector<std::string> probes = {"", "t", "tenant/", "tenant/0000", "tenant/0001", "u",
                                     shared, shared + std::string(1, '\0')};
  for (const auto& k : keys) {
    for (std::size_t n = 0; n <= k.size(); ++n) probes.push_back(k.substr(0, n));
    probes.push_back(k + std::string(1, '\0'));
    probes.push_back(k + "zz");
    std::string lower = k;
    lower.back() = static_cast<char>(lower.back() - 1);
    probes.push_back(lower);
  }
  for (const auto& probe : probes) {
    Bytes key = bytes_of(probe);
    std::size_t at_or_below = 0, below = 0;
    for (const auto& b : t->blocks()) {
      at_or_below += compare_bytes(b.first_key, key) <= 0;
      below += compare_bytes(b.first_key, key) < 0;
    }
    EXPECT_EQ(t->blocks_at_or_below(key), at_or_below) << testing::PrintToString(probe);
    EXPECT_EQ(t->blocks_below(key), below) << testing::PrintToString(probe);
    // A point lookup finds exactly the keys written.
    bool written = std::binary_search(keys.begin(), keys.end(), probe);
    EXPECT_EQ(t->get(key).value().has_value(), written) << testing::PrintToString(probe);
  }
}

TEST_F(StorageSsTable, ConcurrentReadersShareOneTable) {
  Entries entries = make_entries(4000, 50, 9);
  auto cache = std::make_shared<BlockCache>(64 << 10);  // small: blocks come and go
  write(entries, {.block_bytes = 2048, .codec = 1, .kek = kek_a});
  auto t = open(keyring_a(), path(), cache).value();
  std::atomic<int> mismatches{0};
  {
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w) {
      threads.emplace_back([&, w] {
        for (std::size_t i = w; i < entries.size(); i += 3) {
          auto got = t->get(entries[i].key);
          if (!got || !*got || (*got)->stamp != entries[i].stamp) mismatches++;
        }
        auto it = t->iter();
        std::size_t n = 0;
        while (auto e = it.next()) {
          if (!*e || e->value() != entries[n]) mismatches++;
          ++n;
        }
        if (n != entries.size()) mismatches++;
      });
    }
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_GT(cache->evictions(), 0u);
}

TEST_F(StorageSsTable, WrittenTableSurvivesACrash) {
  Entries entries = make_entries(500, 30, 4);
  write(entries, {.block_bytes = 1024, .codec = 2});
  fs->crash();
  auto t = open();
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_TRUE((*t)->has_stamps());
  EXPECT_EQ((*t)->range(std::nullopt, std::nullopt).value(), entries);
}

TEST_F(StorageSsTable, WriterErrors) {
  // The table file cannot be created: an I/O error, nothing written.
  fs->add_fault({.ops = posfile::op::kOpen, .nth = 1, .path_contains = ".sst"});
  auto r = SsTable::write_stream(fs, {.path = path()}, testutil::source_of({}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_io());
  fs->clear_faults();

  // A failed sync of the table fails the write.
  fs->add_fault({.ops = posfile::op::kSyncAll, .nth = 1, .path_contains = "01.sst"});
  auto r2 = SsTable::write_stream(fs, {.path = path()}, testutil::source_of(make_entries(10, 4)));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().source()->code, 5);
  fs->clear_faults();

  // An error from the source ends the write with it.
  int pulls = 0;
  auto failing = [&]() -> std::optional<Result<EntryRef>> {
    if (++pulls > 3) return std::unexpected(StorageError::corruption(0, "merge failed"));
    static const Bytes key = bytes_of("k");
    return EntryRef{key, Hlc{1, 0}, std::nullopt};
  };
  EXPECT_EQ(SsTable::write_stream(fs, {.path = path(3)}, failing).error().detail(), "merge failed");
}

}  // namespace
}  // namespace kvoril_storage::sstable
