/*
 * Checks the hint store from the bytes up: record encoding, the log reader on torn and damaged
 * logs, appends that fail part-way, the start-up tail cut, and then a whole node replaying to a
 * scripted peer. The early tests build a log with sample_records and encode_all and read it back
 * from memory through read_span. The Hints fixture adds a temporary data directory, a FakePeer and
 * a node without its services, so a test scripts the peer's answers first and then calls
 * flush_hints or an upkeep or retry pass itself. Logs written straight to disk are unknown to
 * disk_hints until a recount or a restart.
 */
#include "kvoril_cluster/replication/hints.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "base/crc32c.h"
#include "base/thread.h"
#include "cluster/fake_peer.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/node/node_testing.h"
#include "kvoril_cluster/replication/hint_files.h"
#include "kvoril_cluster/replication/hint_log_reader.h"
#include "kvoril_cluster/replication/hint_record.h"

namespace kvoril_cluster::replication {
namespace {

namespace fs = std::filesystem;
using internode::Request;
using internode::Response;
using kvoril_cluster::testing::FakePeer;
using node::Node;
using node::testing::TempDir;

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Wall-clock milliseconds, the unit in which these tests build the first field of a stamp, so that
// record ages can be set against the age limit.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// A missing file reads as empty, just like an empty one, so tests that care about the difference
// also ask fs::exists.
Bytes slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content and makes the parent directories, so a test can plant a log before
// the node has made its hints directory. The temporary stream closes at the end of the statement,
// so the bytes can be read back on return.
void write_bytes(const fs::path& p, std::span<const std::uint8_t> bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A varied log: puts with and without values, deletes, two tables; record i has stamp (base+i, i).
// Stamps of a minute ago, well inside the default age limit.
std::vector<HintRecord> sample_records(std::size_t n, std::uint64_t base_ms = now_ms() - 60000) {
  std::vector<HintRecord> out;
  for (std::size_t i = 0; i < n; ++i) {
    HintRecord r;
    // The three remainders run out of step, which mixes the shapes: record 0 is a put in `a`,
    // record 1 a put of an empty value in `tbl`, record 3 a delete in `a`, record 6 an empty put
    // in `a`.
    r.table = i % 3 == 0 ? "a" : "tbl";
    r.key = b("k" + std::to_string(i));
    r.op = i % 4 == 3 ? WriteOp::del() : WriteOp::put(b(i % 5 == 1 ? "" : "value" + std::to_string(i)));
    r.hlc = Hlc{base_ms + i, static_cast<std::uint32_t>(i)};
    out.push_back(std::move(r));
  }
  return out;
}

// `starts` receives where each record begins but not where the last one ends. Callers that need
// record sizes push log.size() behind it, so that starts[i + 1] - starts[i] also holds for the
// last record.
Bytes encode_all(const std::vector<HintRecord>& records, std::vector<std::size_t>* starts = nullptr) {
  Bytes out;
  for (const auto& r : records) {
    if (starts) starts->push_back(out.size());
    auto rec = encode_hint_record(r.table, r.key, r.op, r.hlc);
    out.insert(out.end(), rec.begin(), rec.end());
  }
  return out;
}

// Everything one run of the reader gave: the records, the stretches reported as damage, and the
// result and offset at which it stopped. `last` is never kRecord or kCorrupt, since read_span goes
// on after those.
struct ReadOutcome {
  std::vector<HintRecord> records;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> damage;  // offset, bytes
  HintLogReader::Next last;
  std::uint64_t offset;
};

// Drives a HintLogReader over bytes in memory until it reports something other than a record or
// damage. `chunk` sets the read size, so a small one makes records straddle reads; `max_record` is
// the longest record accepted.
ReadOutcome read_span(std::span<const std::uint8_t> data, std::size_t chunk,
                      std::size_t max_record = kMaxHintRecord) {
  std::size_t at = 0;
  HintLogReader reader(
      [&](std::uint8_t* out, std::size_t n) -> long {
        // Hands out at most what is left and 0 once the data is used up, as a read at the end of a
        // file does.
        const std::size_t k = std::min(n, data.size() - at);
        std::copy_n(data.data() + at, k, out);
        at += k;
        return static_cast<long>(k);
      },
      data.size(), chunk, max_record);
  ReadOutcome o;
  HintRecord r;
  while (true) {
    o.last = reader.next(r);
    if (o.last == HintLogReader::Next::kRecord) {
      o.records.push_back(r);
    } else if (o.last == HintLogReader::Next::kCorrupt) {
      o.damage.emplace_back(reader.damage().offset, reader.damage().bytes);
    } else {
      break;
    }
  }
  o.offset = reader.offset();
  return o;
}

// What a reader should return when exactly record `skip` is lost; order is kept, and an index past
// the end removes nothing.
std::vector<HintRecord> all_but(const std::vector<HintRecord>& records, std::size_t skip) {
  std::vector<HintRecord> out;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i != skip) out.push_back(records[i]);
  }
  return out;
}

// Overwrites four bytes in place, lowest byte first, as the record's length fields are stored: 5
// becomes 05 00 00 00. The bytes must already exist; nothing is appended.
void put_le32_at(Bytes& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t le32_at(const Bytes& bytes, std::size_t at) {
  std::uint32_t v = 0;
  // Goes from the highest byte down, so the byte at `at` ends up lowest: 05 00 00 00 gives 5.
  for (int i = 3; i >= 0; --i) v = (v << 8) | bytes[at + static_cast<std::size_t>(i)];
  return v;
}

// A damaged length field of a put record: where the field lies from the record's start, and
// its new value from the old one and the bytes from the record's start to the end of the log.
struct LengthDamage {
  const char* name;
  // The result counts from the record's start, not from the start of the log; with_length_damage
  // adds the two.
  std::size_t (*field)(const Bytes& log, std::size_t start);
  std::uint32_t (*value)(std::uint32_t old, std::size_t rest);
};

// A record opens with its table length, so the field is at its very start.
std::size_t table_len_field(const Bytes&, std::size_t) { return 0; }
// Skips the 4-byte table length and the table name: for table `tbl` the key length lies at 4 + 3 =
// 7.
std::size_t key_len_field(const Bytes& log, std::size_t start) { return 4 + le32_at(log, start); }
// Valid for puts only, since a delete carries no value length. Past the key length come the key
// and one operation byte: with table `tbl` and key `k1` the field lies at 7 + 4 + 2 + 1 = 14.
std::size_t value_len_field(const Bytes& log, std::size_t start) {
  const std::size_t k_at = key_len_field(log, start);
  return k_at + 4 + le32_at(log, start + k_at) + 1;
}

// The last entry needs a non-empty value: 5 becomes 4, but 0 would wrap around to the largest
// 32-bit number. The tests that use this table therefore first turn their records into puts of
// `value`.
const LengthDamage kLengthDamage[] = {
    // Far more than the file holds, as a flipped high bit makes it.
    {"table length beyond the file", table_len_field,
     [](std::uint32_t old, std::size_t) { return old | 0x80000000u; }},
    {"key length beyond the file", key_len_field,
     [](std::uint32_t old, std::size_t rest) { return old + static_cast<std::uint32_t>(rest); }},
    // Inside the file: the record then spans the next ones and fails its checksum.
    {"value length over the next records", value_len_field,
     [](std::uint32_t old, std::size_t) { return old + 64; }},
    {"value length shorter", value_len_field,
     [](std::uint32_t old, std::size_t) { return old - 1; }},
};

// `log` with `damage` done to the record that starts at `start`.
Bytes with_length_damage(const Bytes& log, std::size_t start, const LengthDamage& damage) {
  Bytes bad = log;
  const std::size_t at = start + damage.field(log, start);
  // The old length is read from the intact log, and `rest` runs from this record's start to the
  // end of the log, so adding it to a length always points past the end.
  put_le32_at(bad, at, damage.value(le32_at(log, at), log.size() - start));
  return bad;
}

TEST(HintRecord, GoldenBytesWithTheChecksumTrailer) {
  const Bytes put = encode_hint_record("m", b("k"), WriteOp::put(b("v")), Hlc{1, 2});
  // Lengths are stored lowest byte first, the stamp highest byte first: 01000000 for a length of
  // 1, but 0000000000000001 and 00000002 for the stamp {1, 2}. The last four bytes are the
  // checksum.
  EXPECT_EQ(hex(put),
            "010000006d010000006b0101000000760000000000000001000000"
            "02791c3e3c");
  // 28 is 4 + 1 for the table, 4 + 1 for the key, 1 for the operation, 4 + 1 for the value and 8 +
  // 4 for the stamp; the checksum adds 4.
  EXPECT_EQ(put.size(), 28u + 4u);
  const Bytes del = encode_hint_record("m", b("k"), WriteOp::del(), Hlc{1, 2});
  EXPECT_EQ(hex(del), "010000006d010000006b00000000000000000100000002" "47009377");
  // A delete leaves out the value and its length, 5 bytes here: 28 - 5 = 23.
  EXPECT_EQ(del.size(), 23u + 4u);

  auto p = parse_hint_record(put, 0);
  ASSERT_EQ(p.status, HintParse::Status::kRecord);
  EXPECT_EQ(p.next, put.size());
  EXPECT_EQ(p.record, (HintRecord{"m", b("k"), WriteOp::put(b("v")), Hlc{1, 2}}));
  // Any operation byte but 1 reads as a delete; the table name is decoded lossily.
  Bytes odd = encode_hint_record("\xff", b(""), WriteOp::del(), Hlc{3, 4});
  // The old checksum comes off before the byte is changed and a new one is computed below;
  // otherwise the record would be turned down as damaged and the operation byte never looked at.
  odd.resize(odd.size() - kHintCrcBytes);
  // Index 9 is the operation byte: 4 bytes of table length, 1 of table, 4 of key length and an
  // empty key come before it.
  odd[9] = 7;
  const std::uint32_t crc = base::crc32c::value(odd);
  for (int i = 0; i < 4; ++i) odd.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  auto q = parse_hint_record(odd, 0);
  ASSERT_EQ(q.status, HintParse::Status::kRecord);
  // The single byte ff is not valid UTF-8 and comes back as the three-byte replacement character,
  // so this record does not read back with the table name it was written with.
  EXPECT_EQ(q.record, (HintRecord{"\xef\xbf\xbd", b(""), WriteOp::del(), Hlc{3, 4}}));
}

// Every truncation reads exactly the whole records before the cut and ends torn there; a
// flipped bit anywhere in a record loses that record alone, reported once as damage, and never
// yields a changed record.
TEST(HintLogReader, TornAndCorruptedLogsNeverYieldAWrongRecord) {
  const auto records = sample_records(9);
  std::vector<std::size_t> starts;
  const Bytes log = encode_all(records, &starts);
  // The end of the log acts as a tenth start, which lets the loops below treat the last record
  // like the others.
  starts.push_back(log.size());
  // The shortest possible record has 25 bytes, so with reads of 5 bytes no record arrives in one
  // piece; the large size takes the whole log at once.
  for (std::size_t chunk : {std::size_t{5}, kReadAhead}) {
    for (std::size_t cut = 0; cut <= log.size(); ++cut) {
      auto o = read_span(std::span(log).first(cut), chunk);
      std::size_t whole = 0;
      while (whole < records.size() && starts[whole + 1] <= cut) ++whole;
      ASSERT_EQ(o.records.size(), whole) << cut;
      ASSERT_TRUE(std::equal(o.records.begin(), o.records.end(), records.begin())) << cut;
      ASSERT_TRUE(o.damage.empty()) << cut;
      // A cut exactly between records is a normal end. Cutting at starts[1] gives one record and
      // kEnd; three bytes later it is still one record, but kTorn, and the offset stays at
      // starts[1].
      ASSERT_EQ(o.last, cut == starts[whole] ? HintLogReader::Next::kEnd
                                             : HintLogReader::Next::kTorn)
          << cut;
      ASSERT_EQ(o.offset, starts[whole]);
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
      const std::pair<std::uint64_t, std::uint64_t> span{starts[i], starts[i + 1] - starts[i]};
      for (std::size_t at = starts[i]; at < starts[i + 1]; ++at) {
        Bytes bad = log;
        // The flipped bit moves with the position, so that different bits are hit without trying
        // all eight on each byte: offset 10 flips bit 2, mask 0x04.
        bad[at] ^= static_cast<std::uint8_t>(1u << (at % 8));
        auto o = read_span(bad, chunk);
        ASSERT_EQ(o.records, all_but(records, i)) << i << " " << at;
        // Records with something behind them must be reported as damage and passed. For the last
        // record the result depends on the flipped bit: if its claimed length still fits in the
        // log it is damage too, otherwise the else branch applies.
        if (i + 1 < records.size() || o.last == HintLogReader::Next::kEnd) {
          ASSERT_EQ(o.damage, (std::vector{span})) << i << " " << at;
          ASSERT_EQ(o.last, HintLogReader::Next::kEnd) << i << " " << at;
          ASSERT_EQ(o.offset, log.size());
        } else {
          // The last record, grown past the end by its length: nothing follows, so it reads as
          // a torn tail.
          ASSERT_TRUE(o.damage.empty()) << at;
          ASSERT_EQ(o.last, HintLogReader::Next::kTorn) << at;
          ASSERT_EQ(o.offset, starts[i]);
        }
      }
    }
  }
}

// A damaged length in the middle of a log, or a long stretch of garbage, hides none of the
// records behind it.
TEST(HintLogReader, DamagedLengthsAndGarbageHideNothingBehindThem) {
  auto records = sample_records(6);
  // Deletes and empty values have to go: the damage below looks for a value length and, in one
  // case, lowers it by one.
  for (auto& r : records) r.op = WriteOp::put(b("value"));
  std::vector<std::size_t> starts;
  const Bytes log = encode_all(records, &starts);
  starts.push_back(log.size());
  for (const auto& damage : kLengthDamage) {
    const Bytes bad = with_length_damage(log, starts[2], damage);
    for (std::size_t chunk : {std::size_t{5}, kReadAhead}) {
      auto o = read_span(bad, chunk);
      EXPECT_EQ(o.records, all_but(records, 2)) << damage.name << " " << chunk;
      // The damage reported must span the real record, from its true start to the true start of
      // the next, and not the stretch that the broken length claims.
      EXPECT_EQ(o.damage, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                              {starts[2], starts[3] - starts[2]}}))
          << damage.name;
      EXPECT_EQ(o.last, HintLogReader::Next::kEnd) << damage.name;
    }
  }
  // Random bytes and zeros between records, longer than a read chunk.
  std::mt19937 gen(7);
  Bytes noise(300000);
  for (auto& c : noise) c = static_cast<std::uint8_t>(gen());
  // Zeros are the harder filler: zero lengths and a zero operation byte read as a delete with an
  // empty table and key, so it takes the checksum to turn such a candidate down.
  for (const Bytes& garbage : {noise, Bytes(300000, 0)}) {
    // The garbage goes in between records 2 and 3, with no record harmed. All six must therefore
    // come back, and the 300000 bytes count as one stretch of damage starting at starts[3].
    Bytes bad(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(starts[3]));
    bad.insert(bad.end(), garbage.begin(), garbage.end());
    bad.insert(bad.end(), log.begin() + static_cast<std::ptrdiff_t>(starts[3]), log.end());
    for (std::size_t chunk : {std::size_t{4096}, kReadAhead}) {
      auto o = read_span(bad, chunk);
      EXPECT_EQ(o.records, records);
      EXPECT_EQ(
          o.damage,
          (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{starts[3], garbage.size()}}));
      EXPECT_EQ(o.last, HintLogReader::Next::kEnd);
    }
  }
}

// A record longer than any delivery can carry is damage, whole and checksummed or not: it is
// stepped over like any other, and the records behind it are read.
TEST(HintLogReader, ARecordLongerThanTheLimitIsDamage) {
  auto records = sample_records(4);
  // This makes record 1 a whole record of 4 + 3 + 4 + 2 + 1 + 4 + 200 + 12 + 4 = 234 bytes, over
  // the limit of 150 used below, while the other three stay well under it.
  records[1].op = WriteOp::put(Bytes(200, 'x'));
  std::vector<std::size_t> starts;
  const Bytes log = encode_all(records, &starts);
  starts.push_back(log.size());
  for (std::size_t chunk : {std::size_t{5}, kReadAhead}) {
    auto o = read_span(log, chunk, 150);
    EXPECT_EQ(o.records, all_but(records, 1));
    EXPECT_EQ(
        o.damage,
        (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{starts[1], starts[2] - starts[1]}}));
    EXPECT_EQ(o.last, HintLogReader::Next::kEnd);
    // With the limit set to exactly this record's size it is read normally: the limit is the
    // longest length allowed, not the first one refused.
    EXPECT_EQ(read_span(log, chunk, starts[2] - starts[1]).records, records);
  }
}

// A long damaged record whose bytes read as short length fields makes nearly every offset inside
// it the start of a whole candidate record megabytes long: stepping over it stays linear in the
// file, finds the records behind it (a long one among them), and the start-up tail cut leaves
// such a file alone.
TEST(HintLogReader, ALongDamagedRecordOfShortLengthsIsSteppedOverQuickly) {
  auto records = sample_records(4);
  // A record far longer than the 4096-byte read follows the damage, so the search must also
  // recognise a whole record that it cannot see in one read.
  records[2].op = WriteOp::put(Bytes(300001, 'x'));
  Bytes value(8 * 1048576);
  // The pattern 00 00 10 00 reads as a different length at each offset: 1048576 from its first
  // byte, 4096 from the second and 16 from the third. All are small enough to fit inside an 8 MiB
  // value.
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = i % 4 == 2 ? 0x10 : 0;
  Bytes damaged = encode_hint_record("t", b("k"), WriteOp::put(std::move(value)), Hlc{1, 2});
  // Only the checksum is wrong. The lengths stay true, so the record looks whole until it is
  // verified.
  damaged.back() ^= 0x01;
  std::vector<std::size_t> starts;
  Bytes log = encode_all({records[0], records[1]}, &starts);
  const std::size_t damage_at = log.size();
  log.insert(log.end(), damaged.begin(), damaged.end());
  const Bytes tail = encode_all({records[2], records[3]});
  log.insert(log.end(), tail.begin(), tail.end());
  for (std::size_t chunk : {std::size_t{4096}, kReadAhead}) {
    const auto began = std::chrono::steady_clock::now();
    const auto o = read_span(log, chunk);
    const auto took = std::chrono::steady_clock::now() - began;
    // The bound is loose on purpose of slow machines, yet telling: checksumming up to 1 MiB afresh
    // at about two million offsets would mean some two trillion bytes.
    EXPECT_LT(took, std::chrono::seconds(5)) << chunk;
    EXPECT_EQ(o.records, records) << chunk;
    EXPECT_EQ(o.damage, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                            {damage_at, damaged.size()}}))
        << chunk;
    EXPECT_EQ(o.last, HintLogReader::Next::kEnd) << chunk;
  }
  // The damage is not a torn tail: nothing is cut.
  TempDir dir;
  const fs::path path = dir.path / "p.hintlog";
  write_bytes(path, log);
  const auto began = std::chrono::steady_clock::now();
  // The cut reads the file through the same reader, so it has to step over the damage just as
  // quickly, and must then find a normal end and no torn tail.
  EXPECT_FALSE(cut_torn_tail(path));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_EQ(slurp(path), log);
}

TEST(HintFiles, AnAppendThatFailsPartWayCutsTheLogBack) {
  TempDir dir;
  const fs::path log = dir.path / "p.hintlog";
  write_bytes(log, Bytes(90, 0x11));
  // The process file-size limit makes the write stop part-way, with EFBIG after 10 bytes.
  ::signal(SIGXFSZ, SIG_IGN);
  // The limit holds for the whole process, so the old value is kept and put back right after the
  // append, before any check can fail or another file is written.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit lim = old;
  // Only the soft limit is lowered; the hard limit stays, which lets an unprivileged process raise
  // the soft one again.
  lim.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  // Starts as true, so that the check for false below proves the append set it.
  bool created = true;
  const bool ok = append_to_log(log, Bytes(32, 0x22), -1, created);
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(created);
  // Of the 32 new bytes 10 fitted between 90 and the limit of 100. They must be gone again, or the
  // next append would land behind a piece of a record.
  EXPECT_EQ(slurp(log), Bytes(90, 0x11));
  ASSERT_TRUE(append_to_log(dir.path / "new.hintlog", Bytes(3, 0x33), -1, created));
  EXPECT_TRUE(created);
  // A new log is readable and writable by its owner alone.
  EXPECT_EQ(fs::status(dir.path / "new.hintlog").permissions(), fs::perms(0600));
}

// An append that created its log and then failed leaves no log behind whose creation nobody
// syncs: the next append creates it afresh and says so, so that its directory is synced.
TEST(HintFiles, ALogCreatedByAFailedAppendIsCreatedAgainByTheNext) {
  TempDir dir;
  const fs::path log = dir.path / "p.hintlog";
  // Reading a directory fails, so the rest of the append cannot be copied.
  const int unreadable = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Opening the directory works; it is the later read from it that fails. The 3 bytes of the head
  // are thus already written when the append goes wrong.
  ASSERT_GE(unreadable, 0);
  bool created = false;
  EXPECT_FALSE(append_to_log(log, Bytes(3, 0x33), unreadable, created));
  HintSpill spill;
  std::atomic<std::uint64_t> failures{0};
  // The same failure by way of append_durably, on a second log name, since that path reports and
  // undoes errors itself.
  EXPECT_FALSE(append_durably(spill, dir.path / "q.hintlog", Bytes(3, 0x33), unreadable, failures,
                              dir.path / "q.hintlog.draining"));
  ::close(unreadable);
  for (const fs::path& path : {log, dir.path / "q.hintlog"}) {
    ASSERT_TRUE(append_to_log(path, Bytes(2, 0x44), -1, created)) << path;
    // Either sign will do: the new append says that it created the file, or the spill state still
    // owes the directory a sync. With neither, the log's name could be lost in a crash.
    EXPECT_TRUE(created || spill.created_unsynced) << path;
    // Only the two new bytes are there, so nothing of the failed append's 0x33 head was left in
    // front of them.
    EXPECT_EQ(slurp(path), Bytes(2, 0x44)) << path;
  }
}

TEST(HintFiles, StartCutsOnlyATornLastRecord) {
  TempDir dir;
  auto records = sample_records(3);
  for (auto& r : records) r.op = WriteOp::put(b("value"));
  std::vector<std::size_t> starts;
  const Bytes whole = encode_all(records, &starts);
  Bytes torn = whole;
  // Five bytes that begin a record: a table length of 5 and only one of the five characters. No
  // whole record can follow, so this is a torn tail.
  torn.insert(torn.end(), {5, 0, 0, 0, 'x'});
  write_bytes(dir.path / "a.hintlog", torn);
  EXPECT_TRUE(cut_torn_tail(dir.path / "a.hintlog"));
  EXPECT_EQ(slurp(dir.path / "a.hintlog"), whole);
  // Damage before whole records is no torn tail, whatever its lengths claim: nothing is cut.
  std::vector<Bytes> damaged;
  damaged.push_back(whole);
  // Offset 10 is the second key byte of record 0 (4 + 1 for table `a`, 4 for the key length, then
  // `k`): the key changes, the lengths do not, and the checksum fails.
  damaged.back()[10] ^= 1;
  for (const auto& damage : kLengthDamage) {
    // Record 1 is damaged and record 2 stays whole. Adding 64 to the value length here points past
    // the end of the file, as only 39 bytes follow; the whole record behind it is what shows that
    // this is no torn tail.
    damaged.push_back(with_length_damage(whole, starts[1], damage));
  }
  for (const Bytes& bad : damaged) {
    write_bytes(dir.path / "b.hintlog", bad);
    EXPECT_FALSE(cut_torn_tail(dir.path / "b.hintlog"));
    EXPECT_EQ(slurp(dir.path / "b.hintlog"), bad);
  }
}

// ---- The node's hint state, against a scripted peer ----

class Hints : public ::testing::Test {
 protected:
  void SetUp() override { make(); }
  void TearDown() override {
    // The node is null when make() gave up on a failed assertion.
    if (node) node->shutdown();
  }
  // Serves as set-up and as a restart: called again, it opens the same data directory, so a test
  // can plant files or leave logs and see what a new node makes of them. Memory queues and
  // counters start anew.
  void make() {
    // The old node is shut down and let go before the database is opened again on the same
    // directory.
    if (node) node->shutdown();
    node.reset();
    auto db = kvoril_engine::exec::Database::open_with_options(data(), {});
    ASSERT_TRUE(db) << db.error().to_string();
    auto config = node::testing::config_for(kSelf, {{kSelf, kSelf}, {peer_id(), peer_id()}});
    // No background thread then drains, syncs or cleans up between two steps of a test; what runs
    // is what the test calls.
    config.start_services = false;
    auto made = Node::create(std::move(*db), std::move(config));
    ASSERT_TRUE(made) << made.error();
    node = *made;
  }
  fs::path data() const { return dir.path / "data"; }
  std::string peer_id() const { return peer.address(); }
  // Built here by hand and not through hint_log_path, so the tests also pin down the file name and
  // its place on disk.
  fs::path log_path() const {
    return data() / "hints" / (node::sanitize_node_id(peer_id()) + ".hintlog");
  }
  fs::path drain_path() const {
    return data() / "hints" / (node::sanitize_node_id(peer_id()) + ".hintlog.draining");
  }
  // Returns all batches since the peer started, in order of arrival, not just those of the last
  // flush. Tests that flush repeatedly note the size beforehand and look at the rest.
  std::vector<Request::Batch> batches() const {
    std::vector<Request::Batch> out;
    for (const auto& r : peer.received()) {
      if (auto* batch = std::get_if<Request::Batch>(&r.kind)) out.push_back(*batch);
    }
    return out;
  }
  // A log is drained only after the peer has answered a status request, so tests that replay from
  // disk call this first. Hints queued in memory are sent without it.
  void reachable() { peer.on(Request::Status::kOp, FakePeer::Action::reply(Response::NodeStatus{})); }
  void hint(std::string_view table, std::string_view key, Hlc hlc, bool put = true) {
    node->store_hint(peer_id(), table, b(key), put ? WriteOp::put(b("v")) : WriteOp::del(), hlc);
  }
  // A peer without an entry counts as 0. The lock is held only inside this call, so it may be used
  // between flushes.
  std::size_t queued() {
    auto map = node->hints.lock();
    auto it = map->find(peer_id());
    return it == map->end() ? 0 : it->second.size();
  }

  static constexpr const char* kSelf = "127.0.0.1:1";
  TempDir dir;
  FakePeer peer;
  std::shared_ptr<Node> node;
};

TEST_F(Hints, TheQueueCapSendsFurtherHintsToASanitizedLog) {
  for (std::size_t i = 0; i < kHintQueueCap - 1; ++i) hint("t", "k", Hlc{1, 0});
  // One short of the cap: the next hint is the last to go into memory, and the one after it the
  // first to go to disk.
  EXPECT_EQ(node->hints_stored.load(), 4095u);
  hint("t", "k", Hlc{1, 1});
  EXPECT_EQ(queued(), 4096u);
  EXPECT_FALSE(fs::exists(log_path()));
  hint("t", "k2", Hlc{2, 3}, false);
  EXPECT_EQ(queued(), 4096u);
  EXPECT_EQ(node->disk_hints.load(), 1u);
  // Spilled hints count as stored too: 4096 in memory and 1 in the log.
  EXPECT_EQ(node->hints_stored.load(), 4097u);
  // The file holds exactly the encoded record, with no header in front of it.
  EXPECT_EQ(slurp(log_path()), encode_hint_record("t", b("k2"), WriteOp::del(), Hlc{2, 3}));
  EXPECT_EQ(fs::status(log_path()).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(data() / "hints").permissions(), fs::perms(0700));
  // The letter ö takes two bytes in UTF-8 but becomes a single underscore.
  EXPECT_EQ(node->hint_log_path("nöde")->filename(), "n_de.hintlog");
}

TEST_F(Hints, TheLogCapRefusesARecordThatWouldPassIt) {
  node->set_hint_limits(86400, 1);
  // The shortest record (empty table and key, a delete) is 25 bytes.
  write_bytes(log_path(), Bytes(1048576 - 25, 0));
  EXPECT_TRUE(node->spill_hint_to_disk(peer_id(), "", {}, WriteOp::del(), Hlc{}));
  // 1048551 + 25 is exactly 1 MiB. A log may reach its cap, and only the next 25 bytes would pass
  // it.
  EXPECT_EQ(fs::file_size(log_path()), 1048576u);
  EXPECT_FALSE(node->spill_hint_to_disk(peer_id(), "", {}, WriteOp::del(), Hlc{}));
  // Only the refused record is counted, and the file keeps its size.
  EXPECT_EQ(node->hints_expired.load(), 1u);
  EXPECT_EQ(fs::file_size(log_path()), 1048576u);
  // A cap of 0 means no limit, so the same append to the same full log now succeeds.
  node->set_hint_limits(86400, 0);
  EXPECT_TRUE(node->spill_hint_to_disk(peer_id(), "", {}, WriteOp::del(), Hlc{}));
}

TEST_F(Hints, TimeSeriesQueueHoldsAtMostOneHundredThousandSamples) {
  EXPECT_FALSE(node->hints_pending());
  node->queue_ts_hint(peer_id(), "ts", std::vector<internode::Sample>(50000));
  EXPECT_TRUE(node->hints_pending());
  node->queue_ts_hint(peer_id(), "ts", std::vector<internode::Sample>(60000));
  // 50000 + 60000 would pass the cap, so the second call leaves no trace: not even the 50000
  // samples that still had room are taken.
  EXPECT_EQ(node->hints_stored.load(), 50000u);
  node->queue_ts_hint(peer_id(), "ts", std::vector<internode::Sample>(50000));
  EXPECT_EQ(node->hints_stored.load(), 100000u);
  // The two accepted calls stay separate entries until a replay puts entries of the same table
  // together.
  EXPECT_EQ(node->ts_hints.lock()->at(peer_id()).size(), 2u);
  // A peer that does not take the merge keeps them queued.
  reachable();
  EXPECT_EQ(node->flush_hints(), 0u);
  EXPECT_EQ(node->ts_hints.lock()->at(peer_id()).size(), 1u);  // merged by table
  EXPECT_TRUE(node->hints_pending());
}

TEST_F(Hints, PendingAndDiskHintsFollowTheFiles) {
  write_bytes(drain_path(), Bytes{1});
  // A drain file is not a log, even though it holds hints.
  EXPECT_FALSE(node->has_disk_hints());
  write_bytes(data() / "hints" / ".hintlog", Bytes{1});
  // A file named only by the suffix has an empty stem and so belongs to no peer.
  EXPECT_FALSE(node->has_disk_hints());
  write_bytes(log_path(), encode_all(sample_records(1)));
  EXPECT_TRUE(node->has_disk_hints());
  // The file was put there behind the node's back. has_disk_hints looks at the directory, whereas
  // hints_pending trusts the counter, which is still 0.
  EXPECT_FALSE(node->hints_pending());
  // A restart finds the log.
  ::testing::internal::CaptureStderr();
  make();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("kvoril: inherited on-disk hint logs found — queueing drain"),
            std::string::npos);
  EXPECT_TRUE(node->hints_pending());
}

TEST_F(Hints, MemoryReplayGroupsByTableAndPutsBackWhatWasRefused) {
  // These stamps lie a few milliseconds after 1970, far past the default age limit, and are
  // delivered all the same: no age limit is applied to hints queued in memory.
  for (int i = 0; i < 3; ++i) hint("b", "kb" + std::to_string(i), Hlc{10, static_cast<std::uint32_t>(i)});
  hint("a", "ka0", Hlc{20, 0});
  hint("a", "ka1", Hlc{5, 0}, false);
  // The first batch is acknowledged and the second refused, which shows that a refusal costs only
  // its own batch.
  peer.on_next(Request::Batch::kOp, FakePeer::Action::reply(Response::Ack{}));
  peer.on_next(Request::Batch::kOp, FakePeer::Action::busy());
  EXPECT_EQ(node->flush_hints(), 2u);
  auto sent = batches();
  ASSERT_EQ(sent.size(), 2u);
  // Tables go out in name order, not in the order in which they were queued: `b` was first in the
  // queue.
  EXPECT_EQ(sent[0].table, "a");
  ASSERT_EQ(sent[0].rows.size(), 2u);
  // Within a table the queue order stays, even though this delete has an older stamp than the row
  // in front of it. A delete travels as a row with an empty value and false as its last field.
  EXPECT_EQ(sent[0].rows[1], (internode::Row{b("ka1"), {}, Hlc{5, 0}, false}));
  EXPECT_EQ(sent[1].table, "b");
  EXPECT_EQ(sent[1].rows.size(), 3u);
  EXPECT_EQ(queued(), 3u);
  // The acknowledged stamp is the highest of the batch, {20, 0}, not that of its last row, {5, 0}.
  // The refused rows of table `b` have no say in it.
  EXPECT_EQ(node->acked.lock()->at(peer_id()), (Hlc{20, 0}));
  EXPECT_EQ(node->hints_replayed.load(), 2u);

  // A refusal of every kind keeps the hints; an answer delivers them.
  for (auto action : {FakePeer::Action::drop(), FakePeer::Action::busy("busy: bulk appliers saturated, retry"),
                      FakePeer::Action::reply(Response::Err{"disk full: node is blocking writes, retry"})}) {
    peer.on_next(Request::Batch::kOp, action);
    // Whether the connection drops, the peer is busy or it answers with an error, nothing counts
    // as delivered and all three hints go back to the queue.
    EXPECT_EQ(node->flush_hints(), 0u);
    EXPECT_EQ(queued(), 3u);
  }
  peer.on(Request::Batch::kOp, FakePeer::Action::reply(Response::Ack{}));
  EXPECT_EQ(node->flush_hints(), 3u);
  EXPECT_EQ(queued(), 0u);
  EXPECT_FALSE(node->hints_pending());
}

TEST_F(Hints, APutBackNeverGrowsTheMemoryQueuePastItsCap) {
  for (std::size_t i = 0; i < kHintQueueCap; ++i) {
    hint("t", "old" + std::to_string(i), Hlc{1, static_cast<std::uint32_t>(i)});
  }
  // Without a status answer the log is not drained, so what the put-back spills is still on disk
  // when the test looks.
  peer.on(Request::Status::kOp, FakePeer::Action::drop());
  // The delay keeps the flush waiting with the old hints taken out of the queue. The writer starts
  // after 100 ms, well inside the 400 ms, and fills the emptied queue.
  peer.on(Request::Batch::kOp, FakePeer::Action::drop(std::chrono::milliseconds(400)));
  // New misses arrive while the replay waits on the peer.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (std::size_t i = 0; i < kHintQueueCap; ++i) {
      hint("t", "new" + std::to_string(i), Hlc{2, static_cast<std::uint32_t>(i)});
    }
  });
  EXPECT_EQ(node->flush_hints(), 0u);
  writer.join();
  // Memory is full of the 4096 new hints, so the 4096 old ones had to go to the log when they came
  // back. Together that is all 8192, with none lost and the cap kept.
  EXPECT_EQ(queued(), kHintQueueCap);
  ASSERT_TRUE(fs::exists(log_path()));
  EXPECT_EQ(read_span(slurp(log_path()), kReadAhead).records.size(), kHintQueueCap);
  // Hints that move from memory to disk this way are counted, or a retry pass would not know about
  // them.
  EXPECT_EQ(node->disk_hints.load(), kHintQueueCap);
}

TEST_F(Hints, APeerThatDoesNotKnowBatchesGetsSingleWrites) {
  hint("t", "k1", Hlc{1, 0});
  hint("t", "k2", Hlc{2, 0}, false);
  peer.on(Request::Batch::kOp, FakePeer::Action::unknown_op());
  peer.on(Request::Put::kOp, FakePeer::Action::reply(Response::Ack{}));
  peer.on(Request::Delete::kOp, FakePeer::Action::reply(Response::Ack{}));
  EXPECT_EQ(node->flush_hints(), 2u);
  auto got = peer.received();
  // One batch that is turned down, then one request per hint, in queue order and with the matching
  // operation: a put for `k1`, a delete for `k2`.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<Request::Batch>(got[0].kind));
  EXPECT_EQ(std::get<Request::Put>(got[1].kind).key, b("k1"));
  EXPECT_EQ(std::get<Request::Delete>(got[2].kind).key, b("k2"));
}

TEST_F(Hints, HintsOfAPeerThatLeftVanish) {
  // `gone:1` is not in the node's configuration. The hint is still accepted here; it is the flush
  // that throws it away without sending anything.
  node->store_hint("gone:1", "t", b("k"), WriteOp::del(), Hlc{1, 0});
  EXPECT_EQ(node->flush_hints(), 0u);
  EXPECT_TRUE(node->hints.lock()->empty());
  EXPECT_TRUE(peer.received().empty());
}

TEST_F(Hints, ALogDrainsInBatchesOf1024) {
  const auto records = sample_records(2500);
  write_bytes(log_path(), encode_all(records));
  // Too low on purpose: 2500 records are delivered against a count of 2000, and the total must end
  // at 0 and not wrap to a huge number.
  node->disk_hints.store(2000);
  reachable();
  peer.on(Request::Batch::kOp, FakePeer::Action::reply(Response::Ack{}));
  EXPECT_EQ(node->flush_hints(), 2500u);
  std::vector<std::size_t> per_batch;
  std::size_t rows = 0;
  for (const auto& batch : batches()) rows += batch.rows.size();
  EXPECT_EQ(rows, 2500u);
  // Each batch of records is split by table ("a" and "tbl"), table a first.
  auto sent = batches();
  // 2500 records make batches of 1024, 1024 and 452, and each is sent as one request per table: 3
  // x 2 = 6.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0].rows.size() + sent[1].rows.size(), 1024u);
  EXPECT_EQ(sent[2].rows.size() + sent[3].rows.size(), 1024u);
  EXPECT_EQ(sent[4].rows.size() + sent[5].rows.size(), 452u);
  EXPECT_EQ(sent[0].table, "a");
  EXPECT_FALSE(fs::exists(drain_path()));
  EXPECT_FALSE(fs::exists(log_path()));
  EXPECT_EQ(node->disk_hints.load(), 0u);
  // The sample stamps rise with the index, so the last record has the highest one.
  EXPECT_EQ(node->acked.lock()->at(peer_id()), records.back().hlc);
}

// A busy answer and a peer that goes away part-way both leave the rest for the next pass.
TEST_F(Hints, ARefusedBatchPutsItAndTheUnreadRestBackInOrder) {
  // One table, so that each batch is one request.
  auto records = sample_records(2500);
  for (auto& r : records) r.table = "t";
  reachable();
  // A dropped connection is tried once more on a fresh one, so the refused batch arrives twice.
  const std::pair<FakePeer::Action, std::size_t> refusals[] = {{FakePeer::Action::busy(), 2},
                                                               {FakePeer::Action::drop(), 3}};
  for (const auto& [refusal, requests] : refusals) {
    const std::size_t before = batches().size();
    write_bytes(log_path(), encode_all(records));
    // The first batch is acknowledged by the one-time answer; every later one meets the standing
    // refusal.
    peer.on_next(Request::Batch::kOp, FakePeer::Action::reply(Response::Ack{}));
    peer.on(Request::Batch::kOp, refusal);
    EXPECT_EQ(node->flush_hints(), 1024u);
    // A busy answer is final for this pass: one accepted and one refused request make 2. After a
    // dropped connection the refused batch comes a second time, which makes 3.
    EXPECT_EQ(batches().size() - before, requests);
    EXPECT_FALSE(fs::exists(drain_path()));
    // The refused second batch and the records never read both come back: 2500 - 1024 = 1476
    // records, byte for byte and in their old order.
    EXPECT_EQ(slurp(log_path()),
              encode_all(std::vector<HintRecord>(records.begin() + 1024, records.end())));
    // The stamp stops at the last record of the acknowledged batch. Going further would claim
    // writes that the peer does not have.
    EXPECT_EQ(node->acked.lock()->at(peer_id()), records[1023].hlc);
    // The next round writes its own log and should not find these records.
    fs::remove(log_path());
  }
}

TEST_F(Hints, AnInheritedLogDrainedInPartStaysPending) {
  auto records = sample_records(2500);
  for (auto& r : records) r.table = "t";
  write_bytes(log_path(), encode_all(records));
  ::testing::internal::CaptureStderr();
  // The restart is needed for the count: the new node finds the log and marks hints as pending,
  // which the planted file alone does not do.
  make();
  ::testing::internal::GetCapturedStderr();
  reachable();
  peer.on_next(Request::Batch::kOp, FakePeer::Action::reply(Response::Ack{}));
  peer.on(Request::Batch::kOp, FakePeer::Action::busy());
  EXPECT_EQ(node->flush_hints(), 1024u);
  ASSERT_TRUE(fs::exists(log_path()));
  // What was put back must keep the retry pass draining it.
  EXPECT_TRUE(node->hints_pending());
  peer.on(Request::Batch::kOp, FakePeer::Action::reply(Response::Ack{}));
  // The retry pass replays only when hints_pending says so. Had the partial drain brought the
  // count to 0, this call would do nothing and the log would stay.
  hint_drain_retry_pass(*node);
  EXPECT_FALSE(fs::exists(log_path()));
  EXPECT_FALSE(node->hints_pending());
}

TEST_F(Hints, AStoppingNodeLeavesALongDrainAfterABatch) {
  auto records = sample_records(2500);
  for (auto& r : records) r.table = "t";
  write_bytes(log_path(), encode_all(records));
  reachable();
  peer.on(Request::Batch::kOp, FakePeer::Action::reply(Response::Ack{}));
  // The shutdown comes before the flush, so the node is already stopping when the drain begins. It
  // still finishes the batch in hand and looks at the stop only afterwards.
  node->shutdown();
  EXPECT_EQ(node->flush_hints(), 1024u);
  EXPECT_FALSE(fs::exists(drain_path()));
  EXPECT_EQ(slurp(log_path()),
            encode_all(std::vector<HintRecord>(records.begin() + 1024, records.end())));
}

TEST_F(Hints, AnUnreachablePeersLogIsLeftAlone) {
  const Bytes log = encode_all(sample_records(3));
  write_bytes(log_path(), log);
  peer.on(Request::Status::kOp, FakePeer::Action::drop());
  EXPECT_EQ(node->flush_hints(), 0u);
  EXPECT_EQ(slurp(log_path()), log);
  EXPECT_FALSE(fs::exists(drain_path()));
  // A busy answer to the status request is treated like no answer: the log is not even renamed.
  peer.on(Request::Status::kOp, FakePeer::Action::busy());
  EXPECT_EQ(node->flush_hints(), 0u);
  EXPECT_EQ(slurp(log_path()), log);
  // No hint was sent in either pass; the status request alone decided.
  EXPECT_TRUE(batches().empty());
}

TEST_F(Hints, ALargeLogOfAnUnreachablePeerIsReportedOnEveryPass) {
  peer.on(Request::Status::kOp, FakePeer::Action::drop());
  const std::pair<std::uint64_t, std::string> cases[] = {
      {100 * 1048576ull, "kvoril: hint drain deferred — 100 MB pending for " + peer_id() +
                             ", peer unreachable"},
      {64 * 1048576ull, ""}};
  for (const auto& [size, line] : cases) {
    // An empty file is made first, because resize_file needs one to exist.
    write_bytes(log_path(), {});
    fs::resize_file(log_path(), size);  // sparse: nothing is read while the peer is away
    for (int pass = 0; pass < 2; ++pass) {
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(node->flush_hints(), 0u);
      const std::string err = ::testing::internal::GetCapturedStderr();
      if (line.empty()) {
        // 64 MiB is exactly the reporting threshold, and only a larger log is reported; 100 MiB
        // is.
        EXPECT_EQ(err, "");
      } else {
        EXPECT_NE(err.find(line), std::string::npos) << err;
      }
      // Deferring leaves the log as it was, so the second pass meets the same size and reports it
      // again.
      EXPECT_EQ(fs::file_size(log_path()), size);
    }
  }
}

TEST_F(Hints, RecordsPastTheAgeLimitExpireAndARaisedLimitKeepsThem) {
  // Two hours old, give or take the minute this test may take.
  const std::uint64_t two_hours_ago = now_ms() - 2 * 3600 * 1000 + 60000;
  // The stamp is 7200 - 60 = 7140 seconds old: past a limit of 3600, within one of 7200. The spare
  // minute keeps a slow run from crossing the second limit.
  const std::vector<HintRecord> old = {{"t", b("old"), WriteOp::put(b("v")), Hlc{two_hours_ago, 0}}};
  node->set_hint_limits(3600, 1024);
  write_bytes(log_path(), encode_all(old));
  reachable();
  peer.on(Request::Batch::kOp, FakePeer::Action::reply(Response::Ack{}));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(node->flush_hints(), 0u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("kvoril: expired 1 hint records for " + peer_id() + " past hint_max_age_secs"),
            std::string::npos)
      << err;
  EXPECT_EQ(node->hints_expired.load(), 1u);
  EXPECT_TRUE(batches().empty());
  // The expired record is gone for good. The drain file is removed although nothing was sent,
  // since all of it has been dealt with.
  EXPECT_FALSE(fs::exists(drain_path()));

  node->set_hint_limits(7200, 1024);
  write_bytes(log_path(), encode_all(old));
  // The same bytes as before now count as young enough: the limit is applied when the record is
  // replayed, not when it is written.
  EXPECT_EQ(node->flush_hints(), 1u);
  EXPECT_EQ(batches().size(), 1u);
}

// A damaged record is reported and counted once, and every hint behind it is delivered: the
// drain neither stops there nor leaves the damage to wedge the next one.
TEST_F(Hints, DamageIsReportedAndTheHintsBehindItDelivered) {
  auto records = sample_records(5);
  for (auto& r : records) r.op = WriteOp::put(b("value"));
  std::vector<std::size_t> starts;
  const Bytes log = encode_all(records, &starts);
  starts.push_back(log.size());
  std::vector<std::pair<std::string, Bytes>> cases;
  cases.emplace_back("bad checksum", log);
  // Offset 5 is the second letter of table `tbl`, behind the 4-byte length. The lengths stay
  // intact and only the checksum gives the damage away.
  cases.back().second[starts[2] + 5] ^= 0x40;
  for (const auto& damage : kLengthDamage) {
    cases.emplace_back(damage.name, with_length_damage(log, starts[2], damage));
  }
  reachable();
  peer.on(Request::Batch::kOp, FakePeer::Action::reply(Response::Ack{}));
  std::uint64_t corrupt = 0;
  for (const auto& [name, bad] : cases) {
    write_bytes(log_path(), bad);
    const std::size_t before = batches().size();
    ::testing::internal::CaptureStderr();
    // Four of five: the two records before the damage and the two behind it.
    EXPECT_EQ(node->flush_hints(), 4u) << name;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(
        err.find("kvoril: hint log " + drain_path().string() + " has a damaged record at offset " +
                 std::to_string(starts[2]) + "; skipped " + std::to_string(starts[3] - starts[2]) +
                 " bytes to the next whole record"),
        std::string::npos)
        << name << ": " << err;
    // One node serves all cases, so its counter runs on and must grow by exactly one per case.
    EXPECT_EQ(node->hints_corrupt.load(), ++corrupt) << name;
    std::vector<Bytes> keys;
    const auto sent = batches();
    // Starts at `before`, since the peer still remembers the batches of earlier cases.
    for (std::size_t i = before; i < sent.size(); ++i) {
      for (const auto& row : sent[i].rows) keys.push_back(row.key);
    }
    // Splitting by table changes the order across tables, so both key lists are sorted before they
    // are compared.
    std::sort(keys.begin(), keys.end());
    std::vector<Bytes> expected;
    for (const auto& r : all_but(records, 2)) expected.push_back(r.key);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected) << name;
    EXPECT_FALSE(fs::exists(drain_path())) << name;
    EXPECT_FALSE(fs::exists(log_path())) << name;
  }
  // Nothing is left behind that a further flush would report or send.
  EXPECT_EQ(node->flush_hints(), 0u);
}

// Records a drain consumed without delivering them (stepped-over damage, expired hints) leave
// no count behind, or hints would stay pending, and the replay run, for ever.
TEST_F(Hints, RecordsADrainDropsLeaveNothingPending) {
  const std::uint64_t two_hours_ago = now_ms() - 2 * 3600 * 1000 + 60000;
  struct Case {
    const char* name;
    Hlc stamp;
    bool damage;
  } cases[] = {{"a damaged record", Hlc{now_ms(), 0}, true},
               {"expired records", Hlc{two_hours_ago, 0}, false}};
  reachable();
  peer.on(Request::Batch::kOp, FakePeer::Action::reply(Response::Ack{}));
  for (const auto& c : cases) {
    make();
    node->set_hint_limits(3600, 1024);
    // The queue is filled first, so that the five hints below spill to the log and are counted by
    // the node itself, unlike in tests that plant a file.
    for (std::size_t i = 0; i < kHintQueueCap; ++i) hint("t", "k" + std::to_string(i), c.stamp);
    for (std::size_t i = 0; i < 5; ++i) hint("t", "d" + std::to_string(i), c.stamp);
    ASSERT_EQ(node->disk_hints.load(), 5u) << c.name;
    if (c.damage) {
      Bytes log = slurp(log_path());
      // Each record here has 33 bytes, 165 in all, so the flip hits offset 82. That is the value
      // byte of the third record, which starts at 66, and so only that record is lost.
      log[log.size() / 2] ^= 0x10;
      write_bytes(log_path(), log);
    }
    ::testing::internal::CaptureStderr();
    node->flush_hints();
    ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(log_path())) << c.name;
    EXPECT_FALSE(fs::exists(drain_path())) << c.name;
    // In the first case four records are delivered and one is stepped over; in the second all five
    // are expired. Either way the count of 5 must come down to 0.
    EXPECT_EQ(node->disk_hints.load(), 0u) << c.name;
    EXPECT_FALSE(node->hints_pending()) << c.name;
  }
}

// A batch of large hints that would not fit in one internode frame is sent as several: a batch
// that can never be sent would hold the log back for ever.
TEST_F(Hints, LargeHintsAreSentInBatchesThatFitInAFrame) {
  std::mt19937 gen(3);
  Bytes value(80 * 1024);
  for (auto& c : value) c = static_cast<std::uint8_t>(gen());
  // 1024 values of 80 KiB are 80 MiB, five times the 16 MiB at which a batch is sent. The byte
  // limit therefore closes a batch after about 205 records, long before the count of 1024 does.
  const std::size_t n = kReplayBatch + 10;
  {
    // The braces close the stream, so the whole log is in the file before the drain reads it.
    std::ofstream out(log_path(), std::ios::binary);
    for (std::size_t i = 0; i < n; ++i) {
      value[0] = static_cast<std::uint8_t>(i);
      const Bytes r = encode_hint_record("t", b("k" + std::to_string(i)), WriteOp::put(value),
                                         Hlc{now_ms(), 0});
      out.write(reinterpret_cast<const char*>(r.data()), static_cast<std::streamsize>(r.size()));
    }
  }
  reachable();
  peer.on(Request::Batch::kOp, FakePeer::Action::reply(Response::Ack{}));
  EXPECT_EQ(node->flush_hints(), n);
  std::size_t rows = 0;
  for (const auto& batch : batches()) rows += batch.rows.size();
  EXPECT_EQ(rows, n);
  // The drain got through to the end: no part of the log was put back.
  EXPECT_FALSE(fs::exists(log_path()));
  EXPECT_FALSE(fs::exists(drain_path()));
}

// The same for the hints queued in memory.
TEST_F(Hints, LargeQueuedHintsAreSentInBatchesThatFitInAFrame) {
  std::mt19937 gen(5);
  // 20 KiB times 1024 is 20 MiB, just over the 16 MiB limit, so a batch made up by count alone
  // would be too large here as well.
  Bytes value(20 * 1024);
  for (auto& c : value) c = static_cast<std::uint8_t>(gen());
  for (std::size_t i = 0; i < kHintQueueCap; ++i) {
    value[0] = static_cast<std::uint8_t>(i);
    node->store_hint(peer_id(), "t", b("k" + std::to_string(i)), WriteOp::put(value),
                     Hlc{now_ms(), 0});
  }
  // All of it sits in memory; nothing spilled, so the flush tests the queue path alone.
  ASSERT_EQ(queued(), kHintQueueCap);
  reachable();
  peer.on(Request::Batch::kOp, FakePeer::Action::reply(Response::Ack{}));
  EXPECT_EQ(node->flush_hints(), kHintQueueCap);
  std::size_t rows = 0;
  for (const auto& batch : batches()) rows += batch.rows.size();
  EXPECT_EQ(rows, kHintQueueCap);
  EXPECT_EQ(queued(), 0u);
}

TEST_F(Hints, ATornLastRecordIsDroppedAndTheDrainFileRemoved) {
  Bytes log = encode_all(sample_records(3));
  const Bytes extra = encode_hint_record("t", b("k"), WriteOp::put(b("vvvv")), Hlc{1, 1});
  // The first 9 bytes are the table length, `t` and the key length, so the record breaks off just
  // before its key.
  log.insert(log.end(), extra.begin(), extra.begin() + 9);
  write_bytes(log_path(), log);
  reachable();
  peer.on(Request::Batch::kOp, FakePeer::Action::reply(Response::Ack{}));
  // The three whole records are delivered, and the torn rest is not put back, or the log would
  // never go away.
  EXPECT_EQ(node->flush_hints(), 3u);
  EXPECT_FALSE(fs::exists(drain_path()));
  EXPECT_FALSE(fs::exists(log_path()));
}

TEST_F(Hints, UpkeepReadoptsOrphanedDrainsButNotARunningOne) {
  const auto records = sample_records(3);
  const Bytes first = encode_all({records[0]});
  const Bytes orphan = encode_all({records[1], records[2]});
  write_bytes(log_path(), first);
  write_bytes(drain_path(), orphan);
  const std::string stem = node::sanitize_node_id(peer_id());
  // Marks the peer's drain as running, as a replay in this process would. The guard ends with the
  // statement, which it must, since the upkeep pass takes the same lock.
  node->hint_spill.lock()->draining.insert(stem);
  hint_upkeep_pass(*node);
  // With the mark set the drain file is not touched: taking it over now would deliver its records
  // twice.
  EXPECT_EQ(slurp(drain_path()), orphan);
  node->hint_spill.lock()->draining.erase(stem);

  ::testing::internal::CaptureStderr();
  hint_upkeep_pass(*node);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("kvoril: re-adopted crash-orphaned hint drain for " + stem), std::string::npos);
  EXPECT_FALSE(fs::exists(drain_path()));
  // The re-adopted records go behind what the log already holds.
  Bytes both = first;
  both.insert(both.end(), orphan.begin(), orphan.end());
  EXPECT_EQ(slurp(log_path()), both);
}

TEST_F(Hints, AnOrphanedDrainAloneIsDeliveredAfterARestart) {
  // A crash during a drain leaves only the drain file; nothing else is pending afterwards.
  const auto records = sample_records(3);
  write_bytes(drain_path(), encode_all(records));
  ::testing::internal::CaptureStderr();
  // The new node stands for the one started after the crash; it finds a drain file and no log.
  make();
  ::testing::internal::GetCapturedStderr();
  reachable();
  peer.on(Request::Batch::kOp, FakePeer::Action::reply(Response::Ack{}));
  ::testing::internal::CaptureStderr();
  // Taking the file over raises a count of 0 to 1, which is enough for this same pass to go on to
  // a replay.
  hint_drain_retry_pass(*node);  // re-adopts
  hint_drain_retry_pass(*node);
  ::testing::internal::GetCapturedStderr();
  std::size_t rows = 0;
  for (const auto& batch : batches()) rows += batch.rows.size();
  // Three rows and not six: the second pass does not send the records again.
  EXPECT_EQ(rows, records.size());
  EXPECT_FALSE(fs::exists(log_path()));
  EXPECT_FALSE(fs::exists(drain_path()));
}

TEST_F(Hints, AnOrphanedDrainJoinsTheLogBeforeANewDrainStarts) {
  const auto records = sample_records(3);
  write_bytes(log_path(), encode_all({records[0]}));
  write_bytes(drain_path(), encode_all({records[1], records[2]}));
  reachable();
  peer.on(Request::Batch::kOp, FakePeer::Action::reply(Response::Ack{}));
  // No upkeep pass runs here, so the flush itself has to see to the old drain file. Renaming the
  // log onto that name would replace it and lose records 1 and 2.
  EXPECT_EQ(node->flush_hints(), 3u);
  EXPECT_FALSE(fs::exists(drain_path()));
  EXPECT_FALSE(fs::exists(log_path()));
}

// Sets access and modification time alike, in whole seconds; upkeep takes the modification time as
// the moment of the last append.
void set_mtime(const fs::path& p, std::chrono::seconds ago) {
  const auto when = std::chrono::system_clock::now() - ago;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  utimbuf t{static_cast<time_t>(secs), static_cast<time_t>(secs)};
  ASSERT_EQ(::utime(p.c_str(), &t), 0);
}

TEST_F(Hints, UpkeepDropsDepartedAndIdleLogsAndWarnsAtTheCap) {
  // `gone_1` matches no configured member, which is enough for removal whatever the file's age or
  // content.
  const fs::path departed = data() / "hints" / "gone_1.hintlog";
  write_bytes(departed, Bytes(3 * 1048576, 0));
  write_bytes(log_path(), encode_all(sample_records(2)));
  // An hour short of the default limit of 86400 seconds, so this log must survive the first pass.
  set_mtime(log_path(), std::chrono::hours(23));
  // A deliberately wrong count: removing the departed log triggers a recount, which must replace
  // 40 with the 2 records really left.
  node->disk_hints.store(40);
  ::testing::internal::CaptureStderr();
  hint_upkeep_pass(*node);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("kvoril: dropped 3 MB hint log for departed replica gone_1"), std::string::npos);
  EXPECT_FALSE(fs::exists(departed));
  EXPECT_TRUE(fs::exists(log_path()));
  EXPECT_EQ(node->hints_expired.load(), 1u);
  EXPECT_EQ(node->disk_hints.load(), 2u);  // recounted from what is left

  // 25 hours are 90000 seconds, past the limit of 86400.
  set_mtime(log_path(), std::chrono::hours(25));
  ::testing::internal::CaptureStderr();
  hint_upkeep_pass(*node);
  err = ::testing::internal::GetCapturedStderr();
  const std::string stem = node::sanitize_node_id(peer_id());
  // Sizes are printed in whole MiB, so a log of two small records shows as 0 MB.
  EXPECT_NE(err.find("kvoril: expired idle hint log for " + stem +
                     " (0 MB, no appends for >86400s — anti-entropy long since covered it)"),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(log_path()));
  EXPECT_EQ(node->disk_hints.load(), 0u);
  EXPECT_FALSE(node->hints_pending());

  // Past the cap (possible after a failed drain's re-append): a warning on every pass.
  node->set_hint_limits(0, 1);
  write_bytes(log_path(), Bytes(3 * 1048576, 0));
  // A thousand hours without an append do not matter here: a maximum age of 0 turns expiry off,
  // and only the cap is left to speak up.
  set_mtime(log_path(), std::chrono::hours(1000));
  for (int pass = 0; pass < 2; ++pass) {
    ::testing::internal::CaptureStderr();
    hint_upkeep_pass(*node);
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("kvoril: hint log for " + stem +
                       " at its 1 MB cap — new hints drop to anti-entropy until it drains"),
              std::string::npos);
  }
  // The cap warning deletes nothing; the log stays until a drain empties it.
  EXPECT_TRUE(fs::exists(log_path()));
  // With both limits at 0 the same 3 MiB file no longer draws a word.
  node->set_hint_limits(0, 0);
  ::testing::internal::CaptureStderr();
  hint_upkeep_pass(*node);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(Hints, TheRetryPassReportsWhatItDelivered) {
  hint("t", "k", Hlc{1, 0});
  peer.on(Request::Batch::kOp, FakePeer::Action::reply(Response::Ack{}));
  ::testing::internal::CaptureStderr();
  hint_drain_retry_pass(*node);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The duration differs from run to run, so the line is matched by pattern.
  EXPECT_TRUE(std::regex_search(err, std::regex("kvoril: hint-drain retry delivered 1 writes in [0-9]+ ms")))
      << err;
  ::testing::internal::CaptureStderr();
  hint_drain_retry_pass(*node);
  // With nothing pending the pass returns before the replay and stays silent.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(Hints, SpillsAreSyncedInGroups) {
  for (std::size_t i = 0; i < kHintQueueCap; ++i) hint("t", "k", Hlc{1, 0});
  // A recent sync time keeps the spill below from syncing inline. Left at its initial value, it
  // would look long overdue and the set would be empty at once.
  node->hint_spill.lock()->last_sync = std::chrono::steady_clock::now();
  hint("t", "k", Hlc{2, 0});
  EXPECT_EQ(node->hint_spill.lock()->unsynced.size(), 1u);
  // Called with true, the sync does nothing until 100 ms have gone by since the last one, so the
  // log is still listed.
  node->sync_hint_logs(true);  // not due yet
  EXPECT_EQ(node->hint_spill.lock()->unsynced.size(), 1u);
  std::this_thread::sleep_for(kHintSyncEvery);
  node->sync_hint_logs(true);
  EXPECT_TRUE(node->hint_spill.lock()->unsynced.empty());
}

TEST_F(Hints, AStoppingNodeSyncsWhatItSpilled) {
  for (std::size_t i = 0; i < kHintQueueCap; ++i) hint("t", "k", Hlc{1, 0});
  node->hint_spill.lock()->last_sync = std::chrono::steady_clock::now();
  hint("t", "k", Hlc{2, 0});
  ASSERT_EQ(node->hint_spill.lock()->unsynced.size(), 1u);
  node->shutdown();
  // The set is empty although no retry thread ran: the shutdown does the last sync itself and does
  // not wait for the 100 ms.
  EXPECT_TRUE(node->hint_spill.lock()->unsynced.empty());
}

// The kernel refuses to sync a character device, which makes a log that is one a log whose
// every sync fails while its appends succeed.
void refuse_syncs(const fs::path& log) {
  std::error_code ec;
  // The error is ignored, since there may be no log yet; the link needs the name to be free.
  fs::remove(log, ec);
  fs::create_symlink("/dev/null", log);
}

TEST_F(Hints, AFailedGroupSyncIsReportedAndCounted) {
  for (std::size_t i = 0; i < kHintQueueCap; ++i) hint("t", "k", Hlc{1, 0});
  refuse_syncs(log_path());
  node->hint_spill.lock()->last_sync = std::chrono::steady_clock::now();
  hint("t", "k", Hlc{2, 0});
  ASSERT_EQ(node->hint_spill.lock()->unsynced.size(), 1u);
  ::testing::internal::CaptureStderr();
  // With false the sync runs at once, although the last one was set to just now.
  node->sync_hint_logs(false);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("kvoril: hint log sync failed for " + log_path().string() +
                     ": Invalid argument — hints appended to it since its last sync may not "
                     "survive a crash"),
            std::string::npos)
      << err;
  // The count is one, for the log alone: the link already existed, so no log was created and the
  // directory needed no sync.
  EXPECT_EQ(node->hint_sync_failures.load(), 1u);
  // A sync that failed once is not trusted to succeed later: it is not tried again.
  EXPECT_TRUE(node->hint_spill.lock()->unsynced.empty());
  ::testing::internal::CaptureStderr();
  node->sync_hint_logs(false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A drain that puts hints back removes its drain file only once the put-back is on disk; when
// the sync fails, the drain file stays, and the upkeep puts it back once syncs work again.
TEST_F(Hints, APutBackThatCannotBeSyncedKeepsTheDrainFile) {
  auto records = sample_records(2500);
  for (auto& r : records) r.table = "t";
  const Bytes log = encode_all(records);
  write_bytes(log_path(), log);
  reachable();
  // The first batch is answered late, which leaves time to make the live log refuse syncs
  // before the second batch is refused and put back.
  peer.on_next(Request::Batch::kOp,
               FakePeer::Action::reply(Response::Ack{}, std::chrono::milliseconds(400)));
  peer.on(Request::Batch::kOp, FakePeer::Action::busy());
  std::thread saboteur([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Once the drain file exists the log has been renamed, so its old name is free and the link
    // cannot disturb the records being read. The deadline keeps the loop from hanging if no drain
    // starts.
    while (!fs::exists(drain_path()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    refuse_syncs(log_path());
  });
  ::testing::internal::CaptureStderr();
  // The batch that was acknowledged still counts as delivered, even though the put-back fails
  // afterwards.
  EXPECT_EQ(node->flush_hints(), 1024u);
  saboteur.join();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(
      err.find("kvoril: hint log sync failed for " + log_path().string() + ": Invalid argument — " +
               drain_path().string() + " is kept for a later upkeep pass to put back"),
      std::string::npos)
      << err;
  EXPECT_GE(node->hint_sync_failures.load(), 1u);
  // The drain file is kept whole, with the 1024 delivered records still in it. A later replay will
  // send those again; the alternative would be to lose the other 1476.
  EXPECT_EQ(slurp(drain_path()), log);

  // The upkeep cannot put it back while syncs fail either, and keeps it.
  ::testing::internal::CaptureStderr();
  hint_upkeep_pass(*node);
  err = ::testing::internal::GetCapturedStderr();
  // No success may be logged while the put-back fails.
  EXPECT_EQ(err.find("re-adopted"), std::string::npos) << err;
  EXPECT_EQ(slurp(drain_path()), log);

  // Removes the link, so the next append creates a regular file, which can be synced.
  fs::remove(log_path());
  ::testing::internal::CaptureStderr();
  hint_upkeep_pass(*node);
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(drain_path()));
  EXPECT_EQ(slurp(log_path()), log);
  // The put-back was synced before the drain file was removed, so it leaves nothing for the group
  // sync.
  EXPECT_TRUE(node->hint_spill.lock()->unsynced.empty());
}

// The group sync keeps its pace while the retry thread waits on a slow peer.
TEST_F(Hints, TheGroupSyncDoesNotWaitForARetryPass) {
  // Gives the retry pass something to send, and with it a reason to wait on the peer.
  hint("t", "k", Hlc{1, 0});
  const auto stall = std::chrono::milliseconds(1500);
  peer.on(Request::Batch::kOp, FakePeer::Action::reply(Response::Ack{}, stall));
  std::thread retry([weak = std::weak_ptr<Node>(node)] {
    // The thread gets a weak pointer and a pass every 100 ms instead of every minute.
    run_hint_drain_retry(weak, std::chrono::milliseconds(100));
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The batch has reached the peer once this loop ends, which means that the pass is now waiting
  // for the late answer.
  while (batches().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(batches().empty());
  const auto pass_started = std::chrono::steady_clock::now();
  // A spill that the inline sync leaves to the group sync.
  node->hint_spill.lock()->last_sync = std::chrono::steady_clock::now();
  ASSERT_TRUE(node->spill_hint_to_disk(peer_id(), "t", b("k2"), WriteOp::put(b("v")), Hlc{2, 0}));
  ASSERT_FALSE(node->hint_spill.lock()->unsynced.empty());
  bool synced = false;
  // Looks for at most 750 ms of the 1500 ms stall, so a sync seen here happened while the pass was
  // still held up.
  while (!synced && std::chrono::steady_clock::now() - pass_started < stall / 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    synced = node->hint_spill.lock()->unsynced.empty();
  }
  EXPECT_TRUE(synced);
  EXPECT_EQ(node->hints_replayed.load(), 0u);  // the pass was still waiting
  // The retry loop ends only when the node stops or is gone, so joining first would wait for ever.
  node->shutdown();
  retry.join();
}

// A stop inside a retry pass ends the retry thread alone, as a stop ends any thread: the process
// goes on, and so does the group sync beside it.
TEST_F(Hints, AStopInARetryPassEndsOnlyThatThread) {
  try {
    auto poisoned = node->hints.lock();
    // Leaving the scope by an exception while holding the guard poisons the lock. The next thread
    // to take it is stopped, here the retry thread when its pass asks hints_pending.
    throw std::runtime_error("a change left half-done");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(node->hints.is_poisoned());
  ::testing::internal::CaptureStderr();
  std::thread retry = base::spawn("hint drain retry", [weak = std::weak_ptr<Node>(node)] {
    run_hint_drain_retry(weak, std::chrono::milliseconds(10));
  });
  // No shutdown is needed: the thread ends by itself when it meets the poisoned lock.
  retry.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("hints lock poisoned"), std::string::npos) << err;
  node->hint_spill.lock()->last_sync = std::chrono::steady_clock::now();
  // Spilling straight to disk avoids the poisoned hints lock, which store_hint would take.
  ASSERT_TRUE(node->spill_hint_to_disk(peer_id(), "t", b("k"), WriteOp::put(b("v")), Hlc{1, 0}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool synced = false;
  while (!synced && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    synced = node->hint_spill.lock()->unsynced.empty();
  }
  // The test never calls the sync, so the syncer thread must have done it. It was detached and not
  // joined, because the node was not stopping.
  EXPECT_TRUE(synced);
}

}  // namespace
}  // namespace kvoril_cluster::replication
