#include "kvoril_storage/rewrap.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "kvoril_storage/crc32.h"
#include "kvoril_storage/sstable.h"
#include "kvoril_storage/sstable_test_util.h"

namespace kvoril_storage::sstable {
namespace {

using testutil::bytes_of;
using testutil::Entries;
using testutil::make_entries;
using testutil::TableFixture;

class StorageRewrap : public TableFixture {
 protected:
  // A table under KEK A, whose entries are kept for checking reads.
  SsTableRef write_under_a(int n = 1) {
    entries = make_entries(300, 24, 6);
    return write(entries, {.block_bytes = 1024, .codec = 1, .kek = kek_a}, path(n));
  }

  void expect_readable(const SsTableRef& t) {
    for (std::size_t i = 0; i < entries.size(); i += 7) {
      auto got = t->get(entries[i].key);
      ASSERT_TRUE(got) << got.error().to_string();
      ASSERT_TRUE(*got);
      EXPECT_EQ((*got)->stamp, entries[i].stamp);
    }
  }

  bool journal_exists(int n = 1) { return fs->contents(rewrap_journal_path(path(n))).has_value(); }

  crypto::Keyring only_b() const { return crypto::Keyring(kek_b); }
  crypto::Keyring b_then_a() const { return crypto::Keyring(kek_b, {kek_a}); }

  Entries entries;
};

TEST(StorageRewrapJournal, BytesAndDamage) {
  Bytes tail = bytes_of("abc");
  Bytes j = encode_rewrap_journal(0x1122, tail);
  ASSERT_EQ(j.size(), 3u + 28);
  EXPECT_EQ(std::string(j.rbegin() + 4 + 3 + 16, j.rbegin() + 4 + 3 + 24), "kvorilRW");
  EXPECT_EQ(get_u64_le(&j[8]), 0x1122u);
  EXPECT_EQ(get_u64_le(&j[16]), 3u);
  EXPECT_EQ(get_u32_le(&j[27]), crc32::value(ByteView(j).first(27)));
  EXPECT_EQ(decode_rewrap_journal(j), (RewrapJournal{0x1122, tail}));

  auto damaged = [&](auto change) {
    Bytes d = j;
    change(d);
    return decode_rewrap_journal(d).has_value();
  };
  EXPECT_FALSE(damaged([](Bytes& d) { d.resize(28); }));
  EXPECT_FALSE(damaged([](Bytes& d) { d.pop_back(); }));
  EXPECT_FALSE(damaged([](Bytes& d) { d[0] ^= 1; }));
  EXPECT_FALSE(damaged([](Bytes& d) { d[25] ^= 1; }));
  EXPECT_FALSE(damaged([](Bytes& d) { put_u64_le(&d[16], ~0ull); }));
  EXPECT_FALSE(damaged([](Bytes& d) { d.push_back(0); }));
}

TEST_F(StorageRewrap, NothingToDoForPlainOrCurrentTables) {
  auto plain = write(make_entries(10, 5), {}, path(1));
  EXPECT_FALSE(plain->rewrap_tail(kek_b).value());
  auto current = write_under_a(2);
  std::uint64_t writes = fs->calls(posfile::op::kWrite);
  EXPECT_FALSE(current->rewrap_tail(kek_a).value());
  EXPECT_EQ(fs->calls(posfile::op::kWrite), writes);
  EXPECT_FALSE(journal_exists(2));
}

TEST_F(StorageRewrap, MovesTheEnvelopeToTheCurrentKek) {
  auto t = write_under_a();
  std::uint64_t dek_off = *t->dek_off();
  Bytes before = fs->contents(path()).value();
  ASSERT_TRUE(t->rewrap_tail(kek_b).value());
  EXPECT_EQ(t->kek_id(), kek_b.kek_id());
  EXPECT_EQ(t->file_size(), dek_off + 116);
  EXPECT_FALSE(journal_exists());
  Bytes after = fs->contents(path()).value();
  ASSERT_EQ(after.size(), before.size());
  // Data, index and bloom are untouched; so is the footer.
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + dek_off, after.begin()));
  EXPECT_TRUE(std::equal(before.end() - 48, before.end(), after.end() - 48));
  EXPECT_EQ(get_u64_le(&after[dek_off]), kek_b.kek_id());
  expect_readable(t);

  auto reopened = open(only_b());
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ((*reopened)->kek_id(), kek_b.kek_id());
  expect_readable(*reopened);
  EXPECT_FALSE((*reopened)->rewrap_tail(kek_b).value());

  // The un-swept table fails once the old key is gone from the configuration.
  write_under_a(2);
  auto stale = open(only_b(), path(2));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().to_string(),
            "at-rest crypto: no configured KEK matches this file's kek_id — was the old keyfile "
            "removed from encryption.at_rest_previous_keyfiles before the rewrap sweep finished?");
}

TEST_F(StorageRewrap, LegacyEnvelopeGrowsByTheKekId) {
  auto t = write_under_a();
  std::uint64_t dek_off = *t->dek_off();
  t.reset();
  Bytes file = fs->contents(path()).value();
  file.erase(file.begin() + dek_off, file.begin() + dek_off + 8);  // 60-byte envelope
  fs->put_file(path(), file);

  auto legacy = open(b_then_a()).value();
  EXPECT_FALSE(legacy->kek_id());
  expect_readable(legacy);
  ASSERT_TRUE(legacy->rewrap_tail(kek_b).value());
  EXPECT_EQ(fs->contents(path())->size(), file.size() + 8);
  EXPECT_EQ(legacy->file_size(), dek_off + 116);
  auto reopened = open(only_b()).value();
  EXPECT_EQ(reopened->kek_id(), kek_b.kek_id());
  expect_readable(reopened);
}

TEST_F(StorageRewrap, DamagedJournalIsDiscardedAtOpen) {
  auto t = write_under_a();
  Bytes tail(116, 0xEE);
  Bytes journal = encode_rewrap_journal(*t->dek_off(), tail);
  journal[40] ^= 1;  // CRC no longer matches
  fs->put_file(rewrap_journal_path(path()), journal);
  Bytes before = fs->contents(path()).value();
  auto reopened = recover(keyring_a());
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ((*reopened)->kek_id(), kek_a.kek_id());
  EXPECT_FALSE(journal_exists());
  EXPECT_EQ(fs->contents(path()), before);

  // A valid journal whose position lies past the end of the table is not applied either.
  fs->put_file(rewrap_journal_path(path()), encode_rewrap_journal(before.size() + 1, tail));
  ASSERT_TRUE(recover(keyring_a()));
  EXPECT_FALSE(journal_exists());
  EXPECT_EQ(fs->contents(path()), before);
}

// A table opened while its engine runs may be under a re-wrap whose journal is only partly
// written: such an open must neither discard nor apply it.
TEST_F(StorageRewrap, OnlyTheRecoveringOpenTouchesAJournal) {
  auto t = write_under_a();
  Bytes tail(116, 0xEE);
  Bytes whole = encode_rewrap_journal(*t->dek_off(), tail);
  const Bytes table_before = fs->contents(path()).value();
  const Bytes cases[] = {Bytes{}, Bytes(whole.begin(), whole.begin() + 40), whole};
  for (const Bytes& journal : cases) {
    fs->put_file(rewrap_journal_path(path()), journal);
    auto opened = open(keyring_a());
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ((*opened)->kek_id(), kek_a.kek_id());
    EXPECT_EQ(fs->contents(rewrap_journal_path(path())), journal) << journal.size();
    EXPECT_EQ(fs->contents(path()), table_before) << journal.size();
  }
}

TEST_F(StorageRewrap, CrashAfterTheJournalIsCompletedAtNextOpen) {
  auto t = write_under_a();
  // The journal's open is the first open of a path containing the table's name; the patch's is
  // the second: the process dies there.
  fs->add_fault({.ops = posfile::op::kOpen, .nth = 2, .path_contains = path().filename().string()});
  auto r = t->rewrap_tail(kek_b);
  ASSERT_FALSE(r);
  EXPECT_EQ(t->kek_id(), kek_a.kek_id());  // unchanged in memory
  fs->clear_faults();
  t.reset();
  fs->crash();

  // The journal survived the crash, name included: it and its directory were flushed.
  ASSERT_TRUE(journal_exists());
  auto reopened = recover(only_b());
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ((*reopened)->kek_id(), kek_b.kek_id());
  EXPECT_FALSE(journal_exists());
  expect_readable(*reopened);
}

TEST_F(StorageRewrap, TornPatchIsRepairedFromTheJournal) {
  auto t = write_under_a();
  std::uint64_t dek_off = *t->dek_off();
  Bytes before = fs->contents(path()).value();
  // 16 bytes per write: the journal (144 bytes) takes 9 writes; the third write of the patch
  // fails, leaving an envelope that is half new and half old.
  fs->set_max_io_per_call(16);
  fs->add_fault({.ops = posfile::op::kWrite, .nth = 12});
  ASSERT_FALSE(t->rewrap_tail(kek_b));
  fs->clear_faults();
  fs->set_max_io_per_call(0);
  Bytes torn = fs->contents(path()).value();
  ASSERT_NE(torn, before);
  ASSERT_TRUE(journal_exists());

  // Without its journal the torn table could not be opened at all.
  fs->put_file(path(2), torn);
  EXPECT_TRUE(open(b_then_a(), path(2)).error().is_corruption());

  t.reset();
  auto reopened = recover(only_b());
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ((*reopened)->kek_id(), kek_b.kek_id());
  EXPECT_EQ((*reopened)->file_size(), dek_off + 116);
  expect_readable(*reopened);

  // Applying the same journal again gives the same file.
  Bytes repaired = fs->contents(path()).value();
  Bytes journal = encode_rewrap_journal(dek_off, ByteView(repaired).last(116));
  fs->put_file(rewrap_journal_path(path()), journal);
  ASSERT_TRUE(apply_pending_rewrap(*fs, path()));
  EXPECT_EQ(fs->contents(path()), repaired);
}

TEST_F(StorageRewrap, FailedJournalLeavesTheTableUntouched) {
  auto t = write_under_a();
  Bytes before = fs->contents(path()).value();
  for (std::uint32_t op : {posfile::op::kWrite, posfile::op::kSyncAll, posfile::op::kSyncDir}) {
    fs->add_fault({.ops = op, .nth = 1});
    auto r = t->rewrap_tail(kek_b);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_io());
    fs->clear_faults();
    EXPECT_EQ(fs->contents(path()), before);
    EXPECT_EQ(t->kek_id(), kek_a.kek_id());
  }
  // A journal left by a failed attempt holds the new envelope; the next open completes it.
  auto reopened = recover(b_then_a()).value();
  EXPECT_EQ(reopened->kek_id(), kek_b.kek_id());
}

// The same on the operating system's file system, with a child process killed between the
// durable journal and the patch.
TEST(StorageRewrapOnDisk, KilledChildLeavesAJournalTheNextOpenApplies) {
  char tmpl[] = "/tmp/kvoril-rewrap-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir(tmpl);
  auto fs = posfile::default_file_system();
  auto path = dir / "00000000000000000001.sst";
  crypto::Kek a(testutil::key_filled(1));
  crypto::Kek b(testutil::key_filled(2));
  Entries entries = make_entries(500, 20, 9);
  auto t =
      SsTable::write_stream(fs, {.path = path, .codec = 2, .kek = a}, testutil::source_of(entries))
          .value();
  std::uint64_t dek_off = *t->dek_off();
  Bytes footer(48);
  ASSERT_TRUE(posfile::read_exact_at(*fs->open(path, {}).value(), footer, dek_off + 68));

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Writes the journal as the re-wrap does, durably, then dies before touching the table.
    Bytes tail;
    auto id = crypto::kek_id_bytes(b.kek_id());
    tail.insert(tail.end(), id.begin(), id.end());
    auto wrapped = b.wrap_dek(*t->dek()).value();
    tail.insert(tail.end(), wrapped.begin(), wrapped.end());
    tail.insert(tail.end(), footer.begin(), footer.end());
    Bytes journal = encode_rewrap_journal(dek_off, tail);
    auto f = fs->open(rewrap_journal_path(path), posfile::OpenOptions::create_truncate()).value();
    (void)posfile::write_all_at(*f, journal, 0);
    (void)f->sync_all();
    (void)fs->sync_dir(dir);
    raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  t.reset();

  auto reopened = SsTable::open_recovering(fs, path, crypto::Keyring(b), {});
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ((*reopened)->kek_id(), b.kek_id());
  EXPECT_FALSE(fs->exists(rewrap_journal_path(path)));
  for (const auto& e : entries) {
    auto got = (*reopened)->get(e.key).value();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value.has_value(), e.value.has_value());
  }
  // And a full re-wrap on disk back to the first key.
  ASSERT_TRUE((*reopened)->rewrap_tail(a).value());
  EXPECT_EQ(fs->stat(path)->size, dek_off + 116);
  EXPECT_TRUE(SsTable::open_tuned(fs, path, crypto::Keyring(a), {}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kvoril_storage::sstable
