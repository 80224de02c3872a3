/*
 * Checks the journal format byte by byte and its behaviour when the file system fails. Expected
 * journals are assembled by hand from the same small pieces and closed with a valid checksum, so
 * the decoder can be given odd but correctly sealed input. The write tests run on a file system
 * with injected faults and read the journal back before and after a simulated crash.
 */
#include "kvoril_engine/exec/db/txn_journal.h"

#include <gtest/gtest.h>

#include "kvoril_storage/fault_fs.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_types::value::Value;
using Bytes = std::vector<std::uint8_t>;

Document row(std::int64_t id) {
  Document d;
  d.insert("id", Value::from_int(id));
  return d;
}

// Filled out of key order on purpose, with two puts and one delete, so that the encoded order has
// to come from the map.
TxnBuffer two_tables() {
  TxnBuffer w;
  w[{"b", {9, 1}}] = row(1);
  w[{"a", {9, 2}}] = std::nullopt;
  w[{"a", {9, 1}}] = row(2);
  return w;
}

void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Must come last: bytes added after it would shift the sum away from the end and decoding would
// fail.
void seal(Bytes& body) {
  std::uint64_t sum = fnv1a64(body);
  for (int i = 0; i < 8; ++i) body.push_back(static_cast<std::uint8_t>(sum >> (8 * i)));
}

TEST(TxnJournal, EncodesEntriesInWriteSetOrder) {
  Bytes want(std::begin(kJournalMagic), std::end(kJournalMagic));
  put_u32(want, 3);
  // A null document stands for a delete and writes flag 0 with nothing behind it.
  auto entry = [&](std::string t, Bytes k, const Document* d) {
    put_u32(want, static_cast<std::uint32_t>(t.size()));
    want.insert(want.end(), t.begin(), t.end());
    put_u32(want, static_cast<std::uint32_t>(k.size()));
    want.insert(want.end(), k.begin(), k.end());
    want.push_back(d ? 1 : 0);
    if (d) {
      Bytes enc = Value::encode_document(*d);
      put_u32(want, static_cast<std::uint32_t>(enc.size()));
      want.insert(want.end(), enc.begin(), enc.end());
    }
  };
  Document r1 = row(1), r2 = row(2);
  entry("a", {9, 1}, &r2);  // table a first, whatever the order written
  entry("a", {9, 2}, nullptr);
  entry("b", {9, 1}, &r1);
  seal(want);
  EXPECT_EQ(encode_txn_journal(two_tables()), want);
  EXPECT_EQ(decode_txn_journal(want), two_tables());
  // No entries leaves 6 + 4 + 8 bytes, which is also the smallest input the decoder accepts.
  EXPECT_EQ(encode_txn_journal({}).size(), kJournalMinBytes);
  EXPECT_EQ(decode_txn_journal(encode_txn_journal({})), TxnBuffer{});
}

TEST(TxnJournal, DamageOfAnyKindReadsAsNoJournal) {
  const Bytes good = encode_txn_journal(two_tables());
  // One byte below the minimum length.
  Bytes short17(good.begin(), good.begin() + 17);
  EXPECT_FALSE(decode_txn_journal(short17));
  Bytes magic = good;
  magic[0] = 'X';
  EXPECT_FALSE(decode_txn_journal(magic));
  // Each step of the sum can be undone, so two bodies of equal length that differ in one byte
  // cannot share a sum. A flip in the last eight bytes changes the stored sum instead.
  for (std::size_t at = 0; at < good.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes flipped = good;
      flipped[at] ^= static_cast<std::uint8_t>(1 << bit);
      ASSERT_FALSE(decode_txn_journal(flipped)) << "byte " << at << " bit " << bit;
    }
  }
}

TEST(TxnJournal, CountsAndFlagsAreReadStrictlyButExtraBytesAreNot) {
  // Builds one entry, table "t" with key {7}, while the count may claim more. The extra bytes go
  // in before sealing, so the checksum holds and the entry parser alone decides the outcome.
  auto build = [](std::uint32_t count, std::uint8_t flag, bool extra) {
    Bytes b(std::begin(kJournalMagic), std::end(kJournalMagic));
    put_u32(b, count);
    put_u32(b, 1);
    b.push_back('t');
    put_u32(b, 1);
    b.push_back(7);
    b.push_back(flag);
    if (flag) {
      Bytes enc = Value::encode_document(row(5));
      put_u32(b, static_cast<std::uint32_t>(enc.size()));
      b.insert(b.end(), enc.begin(), enc.end());
    }
    if (extra) b.insert(b.end(), {1, 2, 3});
    seal(b);
    return b;
  };
  // The second entry finds no bytes left for its table name length.
  EXPECT_FALSE(decode_txn_journal(build(2, 1, false)));  // one more entry than present
  auto extra = decode_txn_journal(build(1, 1, true));
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->at({"t", {7}}), row(5));
  auto two = decode_txn_journal(build(1, 2, false));  // any non-zero flag is a put
  ASSERT_TRUE(two);
  EXPECT_EQ(two->at({"t", {7}}), row(5));
  auto del = decode_txn_journal(build(1, 0, false));
  ASSERT_TRUE(del);
  EXPECT_EQ(del->at({"t", {7}}), std::nullopt);
}

TEST(TxnJournal, WriteFailuresLeaveNoJournal) {
  namespace op = kvoril_storage::posfile::op;
  struct Case {
    const char* what;
    kvoril_storage::posfile::Fault fault;
  } cases[] = {
      {"temporary write", {.ops = op::kWrite}},
      {"temporary flush", {.ops = op::kSyncAll}},
      {"rename", {.ops = op::kRename}},
      {"directory flush", {.ops = op::kSyncDir}},
  };
  // A new file system for each case keeps one fault from affecting the next.
  for (const auto& c : cases) {
    kvoril_storage::posfile::FaultFs fs;
    fs.put_dir("/d", 0700);
    fs.add_fault(c.fault);
    auto r = write_txn_journal(fs, "/d", two_tables());
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Io) << c.what;
    // Without this a failing read could pass for a missing journal.
    fs.clear_faults();
    EXPECT_FALSE(read_txn_journal(fs, "/d")) << c.what;
    fs.crash();
    EXPECT_FALSE(read_txn_journal(fs, "/d")) << c.what;
  }
  // The same call without a fault must survive the crash, which shows that the empty results above
  // come from the faults.
  kvoril_storage::posfile::FaultFs fs;
  fs.put_dir("/d", 0700);
  ASSERT_TRUE(write_txn_journal(fs, "/d", two_tables()));
  fs.crash();
  EXPECT_EQ(read_txn_journal(fs, "/d"), two_tables());
}

}  // namespace
}  // namespace kvoril_engine::exec
