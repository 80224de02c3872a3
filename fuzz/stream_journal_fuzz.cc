// stream.journal on untrusted input (a damaged or planted file): a record body decodes or is
// refused without failing hard, a decoded one encodes back to itself, and a body sealed into a
// journal reads back exactly when it decodes, whatever bytes lie behind it.

#include <cstdint>
#include <span>

#include "fuzz/fuzz_util.h"
#include "kvoril_engine/exec/db/stream_journal.h"
#include "kvoril_storage/fault_fs.h"

namespace {

namespace exec = kvoril_engine::exec;
using kvoril_storage::posfile::FaultFs;

// One journal for every input: its file is preallocated once.
struct Journal {
  FaultFs fs;
  exec::StreamJournal journal{fs, "/d"};
  Journal() { fs.put_dir("/d", 0700); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto record = exec::decode_stream_record(input);
  if (record) {
    const auto again = exec::decode_stream_record(exec::encode_stream_record(*record));
    FUZZ_CHECK(again && *again == *record, "a decoded record encodes to another");
  }
  (void)exec::parse_stream_journal(input);
  if (!exec::StreamJournal::can_hold(size)) return 0;
  static Journal j;
  FUZZ_CHECK(j.journal.reset().has_value(), "reset failed");
  FUZZ_CHECK(j.journal.append(input).has_value(), "append failed");
  auto bytes = kvoril_storage::posfile::read_file(j.fs, "/d/stream.journal");
  FUZZ_CHECK(bytes.has_value(), "the journal cannot be read");
  const auto records = exec::parse_stream_journal(*bytes);
  FUZZ_CHECK(records.size() == (record ? 1u : 0u), "a sealed body reads back wrongly");
  if (record) FUZZ_CHECK(records[0] == *record, "a sealed record reads back differently");
  return 0;
}
