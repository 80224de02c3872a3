/*
 * Runs the journal on an in-memory faulty file system and checks what parse_stream_journal finds
 * in the file's bytes after resets, damage, retraction, failed writes and crashes. Each test
 * appends through the journal but reads the raw file, so it sees what a replay at open would see,
 * not the offsets the journal holds in memory.
 */
#include "kvoril_engine/exec/db/stream_journal.h"

#include <gtest/gtest.h>

#include "kvoril_storage/fault_fs.h"

namespace kvoril_engine::exec {
namespace {

namespace op = kvoril_storage::posfile::op;
using kvoril_storage::posfile::Fault;
using kvoril_storage::posfile::FaultFs;
using kvoril_types::value::Value;
using Bytes = std::vector<std::uint8_t>;

// Holds one put and one delete to cover both entry forms. The stamps and the document depend on n,
// so records of different n compare unequal.
StreamRecord record(std::int64_t n) {
  StreamRecord r;
  Document d;
  d.insert("id", Value::from_int(n));
  r.writes[{"t", {9, static_cast<std::uint8_t>(n)}}] = d;
  r.writes[{"_stream_s", {1, 2}}] = std::nullopt;
  r.stamps[{"t", {9, static_cast<std::uint8_t>(n)}}] = {1700000000000u + n, 3};
  r.stamps[{"_stream_s", {1, 2}}] = {1700000000000u + n, 4};
  return r;
}

// fs is declared before journal, which keeps a reference to it. The directory can be added in the
// constructor body because the journal opens its file only on first use.
struct Dir {
  FaultFs fs;
  StreamJournal journal{fs, "/d"};
  Dir() { fs.put_dir("/d", 0700); }
  void append(std::int64_t n) { ASSERT_TRUE(journal.append(encode_stream_record(record(n)))); }
  Bytes bytes() { return *kvoril_storage::posfile::read_file(fs, "/d/stream.journal"); }
  std::vector<StreamRecord> records() { return parse_stream_journal(bytes()); }
};

TEST(StreamJournal, RecordsReadBackInOrderUntilAResetRetiresThem) {
  Dir d;
  EXPECT_EQ(decode_stream_record(encode_stream_record(record(1))), record(1));
  d.append(1);
  d.append(2);
  EXPECT_EQ(d.records(), (std::vector<StreamRecord>{record(1), record(2)}));
  EXPECT_EQ(d.bytes().size(), kStreamJournalBytes);
  // Flushed records survive a power loss; after a reset the old generation's bytes, still in
  // the file, are never read again, not even behind a new record.
  d.fs.crash();
  StreamJournal reopened(d.fs, "/d");
  EXPECT_EQ(d.records().size(), 2u);
  ASSERT_TRUE(reopened.reset());
  EXPECT_TRUE(d.records().empty());
  ASSERT_TRUE(reopened.append(encode_stream_record(record(3))));
  EXPECT_EQ(d.records(), std::vector<StreamRecord>{record(3)});
}

TEST(StreamJournal, ATornOrTakenBackRecordEndsTheJournal) {
  Dir d;
  d.append(1);
  d.append(2);
  const Bytes good = d.bytes();
  const std::size_t second =
      kStreamJournalHeader + kRecordOverhead + encode_stream_record(record(1)).size();
  // One damaged byte each in the second record's length, generation, entry count and, at body byte
  // 18, the first entry's key length.
  for (std::size_t at : {second, second + 4, second + 13, second + 30}) {
    Bytes torn = good;
    torn[at] ^= 0x10;
    EXPECT_EQ(parse_stream_journal(torn), std::vector<StreamRecord>{record(1)}) << at;
  }
  Bytes header = good;
  // Byte 8 lies in the generation (bytes 6 to 13), so the header hash no longer matches and even
  // intact records are ignored.
  header[8] ^= 1;
  EXPECT_TRUE(parse_stream_journal(header).empty());
  ASSERT_TRUE(d.journal.retract_last());
  EXPECT_EQ(d.records(), std::vector<StreamRecord>{record(1)});
  d.append(4);
  EXPECT_EQ(d.records(), (std::vector<StreamRecord>{record(1), record(4)}));
}

TEST(StreamJournal, AFailedAppendLeavesNothingToReplay) {
  for (std::uint32_t ops : {op::kWrite, op::kSyncData}) {
    Dir d;
    // Goes in before the fault is set, so the file is open with a live generation and the fault
    // hits the second append, not the setup.
    d.append(1);
    d.fs.add_fault(Fault{.ops = ops, .path_contains = "stream.journal"});
    EXPECT_FALSE(d.journal.append(encode_stream_record(record(2))));
    d.fs.clear_faults();
    d.fs.crash();
    EXPECT_EQ(d.records(), std::vector<StreamRecord>{record(1)});
  }
}

}  // namespace
}  // namespace kvoril_engine::exec
