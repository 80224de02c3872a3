/*
 * Exercises the frame functions against in-memory streams. ScriptedReader feeds prepared bytes,
 * optionally in small pieces or with interruptions, and RecordingWriter logs what it is handed and
 * can accept only part of it. The tests look at results and also at side effects: bytes consumed,
 * sizes of the individual writes, number of flushes and buffer capacity. Many sizes sit exactly on
 * a limit or one byte past it.
 */
#include "kvoril_proto/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>

namespace kvoril_proto::frame {
namespace {

// Hands out `bytes` in pieces of at most `chunk`, then a header-announced run of zeros, then the
// end of the stream; counts what it gave away.
class ScriptedReader : public Reader {
 public:
  explicit ScriptedReader(std::vector<std::uint8_t> bytes, std::size_t zeros = 0,
                          std::size_t chunk = SIZE_MAX)
      : bytes_(std::move(bytes)), zeros_(zeros), chunk_(chunk) {}
  // One call serves either the scripted bytes or the zeros, never both, so a read can come back
  // short at the seam. Once both are used up, n is 0, which read_exact takes as the end of the
  // stream.
  IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override {
    if (interrupt_next_) {
      interrupt_next_ = false;
      return std::unexpected(IoError{IoError::Kind::Interrupted, "interrupted"});
    }
    // Set only after a call that gets past the check above, so with interrupt_every_call_ on,
    // deliveries and interruptions alternate, starting with a delivery. Interrupting without a
    // break would keep read_exact looping forever.
    interrupt_next_ = interrupt_every_call_;
    std::size_t n = std::min(out.size(), chunk_);
    if (pos_ < bytes_.size()) {
      n = std::min(n, bytes_.size() - pos_);
      std::memcpy(out.data(), bytes_.data() + pos_, n);
      pos_ += n;
    } else {
      n = std::min(n, zeros_);
      std::memset(out.data(), 0, n);
      zeros_ -= n;
    }
    consumed_ += n;
    return n;
  }
  std::size_t consumed() const { return consumed_; }
  bool interrupt_every_call_ = false;

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::size_t zeros_;
  std::size_t chunk_;
  std::size_t consumed_ = 0;
  bool interrupt_next_ = false;
};

// Records every buffer handed to it; accepts at most `accept` bytes per call (0: a dead peer).
class RecordingWriter : public Writer {
 public:
  explicit RecordingWriter(std::size_t accept = SIZE_MAX) : accept_(accept) {}
  IoResult<std::size_t> write_some(std::span<const std::uint8_t> data) override {
    calls.push_back(data.size());
    std::size_t n = std::min(data.size(), accept_);
    // The inner min keeps the unsigned subtraction from wrapping once written has reached
    // keep_limit. With a limit of 4 and 4 bytes stored, nothing more is kept, while total still
    // counts all accepted bytes.
    std::size_t keep = std::min(n, keep_limit - std::min(keep_limit, written.size()));
    written.insert(written.end(), data.begin(), data.begin() + keep);
    total += n;
    return n;
  }
  IoResult<void> flush() override {
    ++flushes;
    return {};
  }
  std::vector<std::size_t> calls;
  std::vector<std::uint8_t> written;  // the first keep_limit bytes
  std::size_t keep_limit = SIZE_MAX;
  std::size_t total = 0;
  int flushes = 0;

 private:
  std::size_t accept_;
};

// Builds the prefix independently of the encoder under test, so a byte-order mistake there cannot
// cancel itself out.
std::vector<std::uint8_t> header(std::uint32_t n) {
  return {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
}

TEST(FrameRead, LimitIsCheckedBeforeAnyPayloadByte) {
  {
    // One byte over 64 MiB. The zeros are there to be read, so consumed() staying at 4 shows that
    // the refusal came from the header alone.
    ScriptedReader r(header(67'108'865), 67'108'865);
    auto got = read_frame(r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, IoError::Kind::InvalidData);
    EXPECT_EQ(got.error().message, "frame too large");
    EXPECT_EQ(r.consumed(), 4u);
  }
  {
    // Exactly 64 MiB is still accepted. Pieces of 1 MiB make the later, larger growth steps take
    // several reads each; the total is the payload plus 4 header bytes.
    ScriptedReader r(header(67'108'864), 67'108'864, 1 << 20);
    auto got = read_frame(r);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->size(), 67'108'864u);
    EXPECT_EQ(r.consumed(), 67'108'868u);
  }
  {
    // The login reads with a smaller limit of its own.
    ScriptedReader r(header(65'537), 65'537);
    auto got = read_frame(r, kLoginFrameLimit);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "frame too large");
    EXPECT_EQ(r.consumed(), 4u);
  }
}

TEST(FrameRead, AnnouncedLengthWithoutBytesCostsNoMemory) {
  // 64 MiB announced, 10 bytes sent, then the peer goes away.
  ScriptedReader r(header(67'108'864), 10);
  std::vector<std::uint8_t> buffer;
  auto got = read_frame_into(r, buffer);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, IoError::Kind::UnexpectedEof);
  // The first growth step is 65,536 bytes and the stream ends inside it, so no second step is
  // taken. The failed read clears the contents but not the capacity, which is why capacity can be
  // measured here.
  EXPECT_LE(buffer.capacity(), 64u << 10);
}

TEST(FrameRead, EndOfStreamInsideHeaderOrPayload) {
  // Three places to stop: before the header, two bytes into it, and after a complete header whose
  // 3 payload bytes never come. Even an empty stream is an error, not a clean end.
  for (std::vector<std::uint8_t> bytes :
       {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0, 0}, header(3)}) {
    ScriptedReader r(bytes);
    auto got = read_frame(r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, IoError::Kind::UnexpectedEof);
  }
}

TEST(FrameRead, ReusableBufferHoldsExactlyTheNewPayload) {
  std::vector<std::uint8_t> stream = header(5);
  for (int i = 0; i < 5; ++i) stream.push_back(std::uint8_t(0xA0 + i));
  for (std::uint8_t b : header(2)) stream.push_back(b);
  stream.push_back(7);
  stream.push_back(8);
  for (std::uint8_t b : header(0)) stream.push_back(b);
  // Pieces of 3 split each 4-byte header into 3 and 1. The frames shrink from 5 to 2 to 0 bytes,
  // so the later ones take the branch that reuses held memory and must leave no old bytes behind.
  ScriptedReader r(stream, 0, 3);
  r.interrupt_every_call_ = true;  // interrupted reads are retried
  std::vector<std::uint8_t> buffer;
  ASSERT_TRUE(read_frame_into(r, buffer));
  EXPECT_EQ(buffer, (std::vector<std::uint8_t>{0xA0, 0xA1, 0xA2, 0xA3, 0xA4}));
  ASSERT_TRUE(read_frame_into(r, buffer));
  EXPECT_EQ(buffer, (std::vector<std::uint8_t>{7, 8}));
  ASSERT_TRUE(read_frame_into(r, buffer));
  EXPECT_TRUE(buffer.empty());
}

TEST(FrameWrite, SmallPayloadsGoOutInOneWriteLargeOnesUncopied) {
  struct Case {
    std::size_t payload;
    std::vector<std::size_t> calls;
  };
  // 8192 is the last size copied behind its header, giving one write of 8196 bytes. At 8193 the
  // header and the payload are handed over separately.
  for (const Case& c : {Case{0, {4}}, Case{8192, {8196}}, Case{8193, {4, 8193}}}) {
    std::vector<std::uint8_t> payload(c.payload);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = std::uint8_t(i * 7);
    RecordingWriter w;
    ASSERT_TRUE(write_frame(w, payload));
    EXPECT_EQ(w.calls, c.calls) << c.payload;
    EXPECT_EQ(w.flushes, 1);
    std::vector<std::uint8_t> expected = header(std::uint32_t(c.payload));
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(w.written, expected);
  }
}

TEST(FrameWrite, LimitIsCheckedBeforeAnythingIsWritten) {
  std::vector<std::uint8_t> payload(67'108'865);
  RecordingWriter w;
  auto r = write_frame(w, payload);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::Kind::InvalidInput);
  EXPECT_EQ(r.error().message, "frame too large");
  EXPECT_TRUE(w.calls.empty());
  EXPECT_EQ(w.flushes, 0);

  // Now exactly 64 MiB, or 0x04000000, hence the header 4, 0, 0, 0. Keeping only 4 bytes spares
  // the writer a second copy of the payload.
  payload.pop_back();
  w.keep_limit = 4;
  ASSERT_TRUE(write_frame(w, payload));
  EXPECT_EQ(w.written, (std::vector<std::uint8_t>{4, 0, 0, 0}));
  EXPECT_EQ(w.total, 67'108'868u);
}

TEST(FrameWrite, PartialWritesContinueAndDeadPeersFail) {
  std::vector<std::uint8_t> big(9000, 1);
  // 9000 bytes take the uncopied path: one write for the header, then nine of 1000 bytes each,
  // since write_all resumes after the accepted part.
  RecordingWriter slow(1000);
  ASSERT_TRUE(write_frame(slow, big));
  EXPECT_EQ(slow.written.size(), 9004u);

  struct Case {
    std::size_t payload;
    const char* text;
  };
  for (const Case& c :
       {Case{10, "failed to write whole buffer"}, Case{9000, "failed to write whole frame"}}) {
    RecordingWriter dead(0);
    auto r = write_frame(dead, std::vector<std::uint8_t>(c.payload));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoError::Kind::WriteZero);
    EXPECT_EQ(r.error().message, c.text);
  }
}

TEST(FrameWrite, InPlaceFrames) {
  std::vector<std::uint8_t> buffer = {9, 9, 9, 9, 9, 9};
  begin_frame(buffer);
  EXPECT_EQ(buffer, (std::vector<std::uint8_t>{0, 0, 0, 0}));
  RecordingWriter empty;
  ASSERT_TRUE(finish_frame(empty, buffer));
  EXPECT_EQ(empty.written, (std::vector<std::uint8_t>{0, 0, 0, 0}));

  // Sending does not clear the buffer, so this byte lands behind the header already filled in. The
  // next finish_frame overwrites that header with the new length, 1.
  buffer.push_back(0x42);
  RecordingWriter one;
  ASSERT_TRUE(finish_frame(one, buffer));
  EXPECT_EQ(one.written, (std::vector<std::uint8_t>{0, 0, 0, 1, 0x42}));
  EXPECT_EQ(one.calls.size(), 1u);
  EXPECT_EQ(one.flushes, 1);

  // Shorter than the 4-byte placeholder, as when begin_frame was not called: the computed length
  // wraps and is refused with nothing written.
  std::vector<std::uint8_t> short_buffer = {1, 2, 3};
  RecordingWriter none;
  auto r = finish_frame(none, short_buffer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "frame too large");
  EXPECT_TRUE(none.calls.empty());
}

}  // namespace
}  // namespace kvoril_proto::frame
