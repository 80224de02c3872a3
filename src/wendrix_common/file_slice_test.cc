/*
 * Tests slicing, immediate and deferred reads, shared byte buffers and block runs. Many inputs are
 * bytes whose value equals their offset, so a byte read back names the place it came from.
 * CountingHandle shows when the underlying handle is reached, and runs_of turns the buffers of a
 * BlockRunReader back into ranges, so that expected runs can be written as tables.
 */
#include "wendrix_common/file_slice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace wendrix_common {
namespace {

// Values wrap after 255 because an element is one byte; the lengths used here stay at 200 or
// below, so no value repeats.
std::vector<std::uint8_t> iota_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// A handle that counts reads, to show slicing reads nothing.
class CountingHandle final : public FileHandle {
 public:
  explicit CountingHandle(std::size_t len) : bytes_(iota_bytes(len)) {}
  std::size_t len() const override { return bytes_.len(); }
  std::string debug_string() const override { return "CountingHandle"; }
  IoResult<OwnedBytes> read_bytes(ByteRange range) const override {
    // Counted before the read, so a request that the buffer then refuses counts as well.
    ++reads;
    return bytes_.read_bytes(range);
  }
  DeferredRead read_bytes_async(ByteRange range) const override {
    // Goes through read_bytes, so a deferred read is counted when it runs, not when it is made.
    return [this, range] { return read_bytes(range); };
  }
  // Mutable because the read methods are const.
  mutable std::atomic<int> reads{0};

 private:
  OwnedBytes bytes_;
};

TEST(FileSliceTest, EmptySliceReadsEmptyAndSplitsAtZero) {
  FileSlice empty = FileSlice::empty();
  EXPECT_EQ(empty.len(), 0u);
  EXPECT_TRUE(empty.is_empty());
  auto bytes = empty.read_bytes();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->len(), 0u);
  // Zero is a valid split point here, since a start and an end may both equal the length.
  auto halves = empty.split(0);
  ASSERT_TRUE(halves.has_value());
  EXPECT_TRUE(halves->first.is_empty());
  EXPECT_TRUE(halves->second.is_empty());
}

TEST(FileSliceTest, SubSlicesShareTheHandleAndReadLate) {
  auto handle = std::make_shared<CountingHandle>(200);
  FileSlice whole(handle);
  auto slice = whole.slice({20, 120});
  ASSERT_TRUE(slice.has_value());
  EXPECT_EQ(slice->range(), (ByteRange{20, 120}));
  // Offsets are relative to the slice, which starts at 20, so the split at 30 falls at absolute
  // 50.
  auto halves = slice->split(30);
  ASSERT_TRUE(halves.has_value());
  EXPECT_EQ(halves->first.range(), (ByteRange{20, 50}));
  EXPECT_EQ(halves->second.range(), (ByteRange{50, 120}));
  // The slice has 100 bytes: its last 10 start at relative 90, absolute 110.
  auto last = slice->slice_from_end(10);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->range(), (ByteRange{110, 120}));
  auto tail = slice->split_from_end(10);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->first.range(), (ByteRange{20, 110}));
  // A start equal to the length is allowed and gives an empty slice at the end.
  EXPECT_EQ(slice->slice_from(100)->range(), (ByteRange{120, 120}));
  // Everything up to here was range arithmetic, so the handle has not been read.
  EXPECT_EQ(handle->reads.load(), 0);

  // The second half starts at 50, so relative 1..3 is absolute 51..53, the bytes 51 and 52.
  auto bytes = halves->second.read_bytes_slice({1, 3});
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(bytes->as_slice().begin(), bytes->as_slice().end()),
            (std::vector<std::uint8_t>{51, 52}));
  EXPECT_EQ(handle->reads.load(), 1);
}

TEST(FileSliceTest, RefusedSubSlicesAreErrorsInCheckOrder) {
  auto slice = FileSlice::from_vec(iota_bytes(100)).slice({10, 60});  // length 50
  ASSERT_TRUE(slice.has_value());
  struct Case {
    ByteRange relative;
    const char* text;
  };
  // The first two cases break two rules each and show which check wins: {51, 52} also ends past
  // the end, and {51, 10} is also inverted, yet both report the start.
  const Case cases[] = {
      {{51, 52}, "assertion failed: start <= orig_range.end"},
      {{51, 10}, "assertion failed: start <= orig_range.end"},
      {{30, 20}, "assertion failed: end >= start"},
      {{10, 51}, "assertion failed: end <= orig_range.end"},
      {{0, SIZE_MAX}, "assertion failed: end <= orig_range.end"},
  };
  for (const Case& c : cases) {
    auto sub = slice->slice(c.relative);
    ASSERT_FALSE(sub.has_value()) << c.relative.debug_string();
    EXPECT_EQ(sub.error().message, c.text) << c.relative.debug_string();
    EXPECT_EQ(sub.error().kind, IoErrorKind::kInvalidData);
  }
  EXPECT_TRUE(slice->slice_to(50).has_value());
  EXPECT_EQ(slice->slice_to(51).error().message, "assertion failed: end <= orig_range.end");
  // The same 51 gives different errors: counted from the end it puts the start out of range, while
  // split fails on the end of its first half.
  EXPECT_EQ(slice->slice_from_end(51).error().message, "assertion failed: start <= orig_range.end");
  EXPECT_EQ(slice->split(51).error().message, "assertion failed: end <= orig_range.end");
}

TEST(FileSliceTest, ReadsBeyondTheSliceAreRefusedWithoutReading) {
  auto handle = std::make_shared<CountingHandle>(30);
  auto slice = FileSlice(handle).slice({5, 15});  // 10 bytes
  ASSERT_TRUE(slice.has_value());
  // An end equal to the length is the largest one accepted. This is the single read that the count
  // below expects.
  EXPECT_TRUE(slice->read_bytes_slice({0, 10}).has_value());
  auto over = slice->read_bytes_slice({0, 11});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "end of requested range exceeds the fileslice length (11 > 10)");
  // Making the deferred read reports nothing; the refusal comes from running it.
  auto deferred = slice->read_bytes_async({2, 11});
  auto late = deferred();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message, "`to` exceeds the fileslice length");
  EXPECT_EQ(handle->reads.load(), 1);

  auto ok = slice->read_bytes_async({2, 4})();
  ASSERT_TRUE(ok.has_value());
  // Relative 2 in a slice starting at 5 is absolute 7, and the byte there is 7.
  EXPECT_EQ((*ok)[0], 7);
  // An inverted range is refused by the handle, not read.
  EXPECT_EQ(slice->read_bytes_slice({6, 4}).error().message, "assertion failed: end >= start");
}

TEST(FileSliceTest, SlicesNestAsHandlesAndShowTheirDebugForm) {
  FileSlice five = FileSlice::from_vec({1, 2, 3, 4, 5});
  EXPECT_EQ(five.len(), 5u);
  EXPECT_EQ(five.debug_string(), "FileSlice(OwnedBytes(len=5), 0..5)");
  // The inner slice covers 1..5 of the buffer and acts as a handle of 4 bytes, so the outer range
  // starts again at 0. Outer 1..3 is therefore 2..4 of the buffer, the bytes 3 and 4.
  FileSlice outer(std::make_shared<FileSlice>(*five.slice({1, 5})));
  EXPECT_EQ(outer.debug_string(), "FileSlice(FileSlice(OwnedBytes(len=5), 1..5), 0..4)");
  auto bytes = outer.read_bytes_slice({1, 3});
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->as_string_view(), std::string_view("\x03\x04", 2));
  EXPECT_EQ(outer.read_bytes_slice({0, 5}).error().message,
            "end of requested range exceeds the fileslice length (5 > 4)");
}

TEST(OwnedBytesTest, SubRangesShareTheOwnerWithoutCopying) {
  std::vector<std::uint8_t> v = iota_bytes(10);
  // Moving a vector keeps its storage, so an equal address later proves the bytes were taken over
  // and not copied.
  const std::uint8_t* storage = v.data();
  OwnedBytes bytes(std::move(v));
  EXPECT_EQ(bytes.data(), storage);
  auto split = bytes.split(4);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->second.data(), storage + 4);
  EXPECT_EQ(split->second.len(), 6u);
  OwnedBytes kept = split->second;
  // The other two holders are replaced here and on the next line, which leaves kept as the one
  // keeping the storage alive.
  bytes = OwnedBytes::empty();
  split = std::pair{OwnedBytes::empty(), OwnedBytes::empty()};
  EXPECT_EQ(kept[0], 4);  // still alive through the copy
  // kept has 6 bytes, so an end of 7 is one too many.
  EXPECT_EQ(kept.slice({3, 7}).error().message, "assertion failed: end <= orig_range.end");
}

// The reader arguments that vary from case to case; the data and the error slot are passed
// separately.
struct BlockRun {
  std::vector<BlockRunReader::Block> blocks;
  std::uint64_t first, last;
  bool is_last_excluded;
  std::uint64_t gap;
};

// Works only for data whose reads point into one shared storage, as slices over OwnedBytes do; a
// handle that returned fresh copies would make the address difference meaningless.
std::vector<ByteRange> runs_of(const BlockRun& c, const FileSlice& data,
                               BlockRunReader::ErrorSlot slot) {
  BlockRunReader reader(BlockRunReader::from_list(c.blocks), c.first, c.last, c.is_last_excluded,
                        c.gap, data, slot);
  std::vector<ByteRange> out;
  while (auto bytes = reader.next()) {
    // The buffers point into the data: recover their range from their address.
    const std::size_t start = bytes->data() - data.read_bytes()->data();
    out.push_back({start, start + bytes->len()});
  }
  return out;
}

TEST(BlockRunReaderTest, ReadsRunsOfWantedBlocks) {
  FileSlice data = FileSlice::from_vec(iota_bytes(100));
  // Ten adjacent blocks of 10 bytes.
  std::vector<BlockRunReader::Block> adjacent;
  // Each block ends where the next one starts, so even an allowance of 0 joins them.
  for (std::uint64_t i = 0; i < 10; ++i) adjacent.push_back({i, {10 * i, 10 * i + 10}});
  // Blocks with a 5-byte hole between 1 and 2.
  std::vector<BlockRunReader::Block> holed = {
      {0, {0, 10}}, {1, {10, 20}}, {2, {25, 35}}, {3, {35, 45}}};
  struct Case {
    const char* name;
    BlockRun run;
    std::vector<ByteRange> expected;
  };
  // In the holed list the gap runs from 20 to 25. An allowance of 0 reaches 20 and starts a new
  // run at 25; an allowance of 5 reaches exactly 25, so one read covers all blocks and the hole.
  const Case cases[] = {
      {"blocks 3 to 5 as one buffer", {adjacent, 3, 5, false, 0}, {{30, 60}}},
      {"last excluded", {adjacent, 3, 5, true, 0}, {{30, 50}}},
      {"one block", {adjacent, 9, 9, false, 0}, {{90, 100}}},
      {"nothing wanted", {adjacent, 20, 30, false, 0}, {}},
      {"gap splits runs", {holed, 0, 3, false, 0}, {{0, 20}, {25, 45}}},
      {"gap within allowance", {holed, 0, 3, false, 5}, {{0, 45}}},
      {"no blocks", {{}, 0, 10, false, 0}, {}},
  };
  for (const Case& c : cases) {
    auto slot = std::make_shared<std::optional<IoError>>();
    EXPECT_EQ(runs_of(c.run, data, slot), c.expected) << c.name;
    // Finding no wanted block is a normal end, so the slot stays empty in those cases too.
    EXPECT_FALSE(slot->has_value()) << c.name;
  }
}

TEST(BlockRunReaderTest, ReadErrorGoesToTheSlotAndEndsTheRuns) {
  FileSlice data = FileSlice::from_vec(iota_bytes(50));
  // Block 1 claims bytes beyond the data, as a corrupt dictionary could.
  BlockRun run{{{0, {0, 10}}, {1, {40, 80}}}, 0, 1, false, 0};
  auto slot = std::make_shared<std::optional<IoError>>();
  // Block 1 starts 30 bytes after block 0 ends, so it forms a run of its own, and the first run is
  // delivered before the second read fails.
  EXPECT_EQ(runs_of(run, data, slot), (std::vector<ByteRange>{{0, 10}}));
  ASSERT_TRUE(slot->has_value());
  EXPECT_EQ((*slot)->message, "end of requested range exceeds the fileslice length (80 > 50)");
}

}  // namespace
}  // namespace wendrix_common
