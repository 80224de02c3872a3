// The series WAL of a time-series store from untrusted segment files, in memory through FaultFs.
// The first byte picks the case:
//   0  the rest is segment 1, the only one
//   1  u16 LE n, n bytes of segment 1, the rest segment 2: damage in an older segment ends
//      only that segment
// The frame walk keeps what it decodes: the records it gave, framed again, walk back to the same
// records. A store over the segments opens (damage ends a segment, it never fails the open),
// answers a query, opens again to the same answer, and keeps a sample appended after that.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "kvoril_storage/fault_fs.h"
#include "kvoril_tsdb/tsdb.h"
#include "kvoril_tsdb/wal.h"

namespace {

using kvoril_fuzz::Input;
using kvoril_storage::posfile::FaultFs;
using kvoril_tsdb::store::SeriesSamples;
using kvoril_tsdb::store::Tsdb;
namespace wal = kvoril_tsdb::wal;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
const std::filesystem::path kStore = "/d";

bool same(const std::vector<SeriesSamples>& a, const std::vector<SeriesSamples>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].first != b[i].first || a[i].second.size() != b[i].second.size()) return false;
    for (std::size_t j = 0; j < a[i].second.size(); ++j) {
      if (!kvoril_tsdb::same_sample(a[i].second[j], b[i].second[j])) return false;
    }
  }
  return true;
}

// The records of an image, each encoded again.
std::vector<std::vector<std::uint8_t>> walked(std::span<const std::uint8_t> image) {
  std::vector<std::vector<std::uint8_t>> out;
  (void)wal::walk_frames(image, [&](wal::Record&& r) { out.push_back(r.encode()); });
  return out;
}

std::vector<SeriesSamples> everything(Tsdb& t) {
  auto q = t.query({}, kMin, kMax);
  FUZZ_CHECK(q.has_value(),
             "a store replayed from its log fails a query: " + q.error().to_string());
  return std::move(*q);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  std::uint8_t mode = in.u8() % 2;
  std::vector<std::span<const std::uint8_t>> segments;
  if (mode == 1) segments.push_back(in.bytes(in.u16()));
  segments.push_back(in.rest());

  for (auto image : segments) {
    std::vector<std::vector<std::uint8_t>> first = walked(image);
    std::vector<std::uint8_t> again;
    for (const auto& payload : first) {
      auto frame = wal::encode_frame(payload);
      again.insert(again.end(), frame.begin(), frame.end());
    }
    FUZZ_CHECK(!wal::walk_frames(again, [](wal::Record&&) {}).has_value(),
               "records framed again do not walk to the end");
    FUZZ_CHECK(walked(again) == first, "records framed again walk to other records");
  }

  auto fs = std::make_shared<FaultFs>();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    fs->put_file(kStore / "wal" / wal::segment_name(i + 1), segments[i]);
  }
  std::vector<SeriesSamples> before;
  {
    auto t = Tsdb::open(kStore, {}, fs);
    FUZZ_CHECK(t.has_value(), "a damaged log fails the store's open: " + t.error().to_string());
    before = everything(**t);
  }
  auto t = Tsdb::open(kStore, {}, fs);
  FUZZ_CHECK(t.has_value(), "a store opens once, not twice: " + t.error().to_string());
  FUZZ_CHECK(same(everything(**t), before), "a second open replays other samples");

  // A sample appended after the replay is found after the next open.
  kvoril_tsdb::Labels extra{{"fuzz", "appended"}};
  std::int64_t ts =
      (*t)->max_ts_all() == kMax ? kMax : std::max<std::int64_t>((*t)->max_ts_all(), 0) + 1;
  auto appended = (*t)->append_batch({{extra, ts, 1.5}});
  if (!appended || appended->appended != 1) return 0;
  t->reset();
  auto reopened = Tsdb::open(kStore, {}, fs);
  FUZZ_CHECK(reopened.has_value(),
             "the store fails to open after an append: " + reopened.error().to_string());
  auto q = (*reopened)->query({kvoril_tsdb::store::Matcher::equal("fuzz", "appended")}, kMin, kMax);
  FUZZ_CHECK(q.has_value(), "a query after an append fails: " + q.error().to_string());
  bool found = false;
  for (const auto& [labels, samples] : *q) {
    for (const kvoril_tsdb::Sample& s : samples) found = found || (labels == extra && s.ts == ts);
  }
  FUZZ_CHECK(found, "a sample appended after the replay is lost at the next open");
  return 0;
}
