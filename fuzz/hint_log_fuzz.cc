// The hint-log reader over torn and corrupted logs: the first byte picks the read chunk, the
// rest is the log. Records and damaged stretches tile the input from its start without gaps;
// every record it returns is exactly the bytes it consumed, re-encoded; a damaged stretch ends
// at a whole record or at the end; it ends at the end of the input only when every byte was
// consumed, and torn only after the last record or damage; and the chunk size never changes
// what it reads.

#include <cstdint>
#include <span>
#include <tuple>
#include <vector>

#include "base/text.h"
#include "fuzz/fuzz_util.h"
#include "kvoril_cluster/replication/hint_log_reader.h"
#include "kvoril_cluster/replication/hints.h"

namespace {

using kvoril_cluster::replication::HintLogReader;
using kvoril_cluster::replication::HintRecord;

struct Outcome {
  std::vector<HintRecord> records;
  std::vector<std::uint64_t> ends;
  // Offset and length of each damaged stretch, and how many records came before it.
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::size_t>> damage;
  HintLogReader::Next last = HintLogReader::Next::kEnd;
  std::uint64_t offset = 0;
};

Outcome read_all(std::span<const std::uint8_t> log, std::size_t chunk) {
  std::size_t at = 0;
  HintLogReader reader(
      [&](std::uint8_t* out, std::size_t n) -> long {
        const std::size_t k = std::min(n, log.size() - at);
        std::copy_n(log.data() + at, k, out);
        at += k;
        return static_cast<long>(k);
      },
      log.size(), chunk);
  Outcome o;
  HintRecord r;
  while (true) {
    o.last = reader.next(r);
    if (o.last == HintLogReader::Next::kRecord) {
      o.records.push_back(r);
      o.ends.push_back(reader.offset());
    } else if (o.last == HintLogReader::Next::kCorrupt) {
      o.damage.emplace_back(reader.damage().offset, reader.damage().bytes, o.records.size());
      FUZZ_CHECK(reader.offset() == reader.damage().offset + reader.damage().bytes,
                 "the reader stands after the damage");
    } else {
      break;
    }
  }
  o.offset = reader.offset();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = data[0] == 0 ? kvoril_cluster::replication::kReadAhead : data[0];
  const std::span<const std::uint8_t> log(data + 1, size - 1);
  const Outcome o = read_all(log, chunk);
  FUZZ_CHECK(o.last != HintLogReader::Next::kReadError, "no read errors from memory");
  FUZZ_CHECK(o.offset <= log.size(), "offset inside the log");
  FUZZ_CHECK((o.last == HintLogReader::Next::kEnd) == (o.offset == log.size()),
             "the end only after every byte");
  std::uint64_t start = 0;
  std::size_t next_damage = 0;
  auto skip_damage_before = [&](std::size_t records_before) {
    while (next_damage < o.damage.size() && std::get<2>(o.damage[next_damage]) == records_before) {
      const auto [at, bytes, count] = o.damage[next_damage];
      FUZZ_CHECK(at == start, "damage starts where the last record ended");
      FUZZ_CHECK(bytes > 0, "damage is never empty");
      start += bytes;
      ++next_damage;
    }
  };
  for (std::size_t i = 0; i < o.records.size(); ++i) {
    skip_damage_before(i);
    const auto& r = o.records[i];
    const auto again = kvoril_cluster::replication::encode_hint_record(r.table, r.key, r.op, r.hlc);
    // A table name that is not UTF-8 reads back changed; everything else re-encodes exactly.
    FUZZ_CHECK(o.ends[i] > start, "a record ends after it starts");
    const auto original = log.subspan(start, o.ends[i] - start);
    FUZZ_CHECK(original.size() >= 4, "a record has its table length");
    const std::size_t name_len = static_cast<std::size_t>(original[0]) | original[1] << 8 |
                                 original[2] << 16 | static_cast<std::size_t>(original[3]) << 24;
    FUZZ_CHECK(name_len <= original.size() - 4, "the table name lies inside the record");
    const std::string_view name(reinterpret_cast<const char*>(original.data() + 4), name_len);
    if (base::is_valid_utf8(name)) {
      FUZZ_CHECK(std::equal(again.begin(), again.end(), original.begin(), original.end()),
                 "a record re-encodes to its bytes");
    }
    start = o.ends[i];
  }
  skip_damage_before(o.records.size());
  FUZZ_CHECK(next_damage == o.damage.size(), "every damaged stretch lies between records");
  if (o.last == HintLogReader::Next::kEnd) {
    FUZZ_CHECK(start == log.size(), "records and damage cover the whole log");
  } else {
    FUZZ_CHECK(o.offset == start, "a torn tail starts after the last record or damage");
  }
  const Outcome other = read_all(log, chunk == 1 ? 7 : 1);
  FUZZ_CHECK(other.records == o.records && other.damage == o.damage && other.last == o.last &&
                 other.offset == o.offset,
             "the chunk size changes nothing");
  return 0;
}
