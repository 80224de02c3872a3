/*
 * Checks the counting and buffering writers by looking at what reaches the sink beneath them.
 * RecordingWriter logs each call in a Journal owned by the test, so the order of writes, flushes
 * and termination can still be compared after the writer has been moved away and destroyed. A
 * small sink with a per-call limit drives the default write_all loop through partial writes and
 * through no progress at all.
 */
#include "wendrix_common/writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace wendrix_common {
namespace {

Bytes bytes(const std::string& s) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// A terminating writer that records the calls it receives and can fail one kind of them.
struct Journal {
  // Filled before the failure check, so a call that fails is listed too.
  std::vector<std::string> calls;
  // Holds only the bytes of writes that succeeded.
  std::vector<std::uint8_t> data;
};
class RecordingWriter final : public TerminatingWrite {
 public:
  // failing is matched against "write" and "flush"; termination has no failure switch. The journal
  // is not owned and must outlive the writer.
  RecordingWriter(Journal* journal, std::string failing = "") : j_(journal), failing_(failing) {}
  // write_all is not overridden, so it reaches this method through the default loop. Since a
  // successful write takes the whole buffer, one non-empty write_all gives one "write N" entry.
  IoResult<std::size_t> write(Bytes buf) override {
    j_->calls.push_back("write " + std::to_string(buf.size()));
    if (failing_ == "write") return std::unexpected(IoError::other("write failed"));
    j_->data.insert(j_->data.end(), buf.begin(), buf.end());
    return buf.size();
  }
  IoResult<void> flush() override {
    j_->calls.push_back("flush");
    if (failing_ == "flush") return std::unexpected(IoError::other("flush failed"));
    return {};
  }
  IoResult<void> terminate_ref(AntiCallToken) override {
    j_->calls.push_back("terminate");
    return {};
  }

 private:
  Journal* j_;
  std::string failing_;
};

TEST(CountingWriterTest, NestedWritersKeepTheirOwnCounts) {
  CountingWriter<CountingWriter<VecWriter>> outer{CountingWriter<VecWriter>(VecWriter())};
  ASSERT_TRUE(outer.write_all(bytes("0123456789")).has_value());
  EXPECT_EQ(outer.written_bytes(), 10u);
  EXPECT_EQ(outer.inner().written_bytes(), 10u);
  // Writing to the inner counter directly goes around the outer one, so the counts part: 10
  // outside, 10 + 5 = 15 inside.
  ASSERT_TRUE(outer.inner().write_all(bytes("abcde")).has_value());
  EXPECT_EQ(outer.written_bytes(), 10u);
  EXPECT_EQ(outer.inner().written_bytes(), 15u);
  // Each finish() unwraps one layer, the first giving the inner counter and the second the
  // VecWriter.
  VecWriter sink = std::move(outer).finish().finish();
  EXPECT_EQ(sink.bytes().size(), 15u);
}

TEST(CountingWriterTest, FailedWritesAreNotCounted) {
  Journal journal;
  CountingWriter<std::unique_ptr<TerminatingWrite>> w{
      std::make_unique<RecordingWriter>(&journal, "write")};
  auto n = w.write(bytes("abc"));
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message, "write failed");
  // write and write_all update the count in separate code, so both are tried.
  EXPECT_FALSE(w.write_all(bytes("abc")).has_value());
  EXPECT_EQ(w.written_bytes(), 0u);
}

TEST(CountingWriterTest, PassesTerminationOnToATerminatingInner) {
  Journal journal;
  CountingWriter<std::unique_ptr<TerminatingWrite>> w{std::make_unique<RecordingWriter>(&journal)};
  ASSERT_TRUE(w.write_all(bytes("xy")).has_value());
  // The counter wraps a pointer to a terminating writer, so it is one itself and terminate accepts
  // it by value. The journal shows no flush, because the counter forwards termination alone.
  ASSERT_TRUE(terminate(std::move(w)).has_value());
  EXPECT_EQ(journal.calls, (std::vector<std::string>{"write 2", "terminate"}));
}

TEST(BufWriterTest, TerminateWritesOutFlushesThenTerminatesInOrder) {
  Journal journal;
  // Capacity 16 holds both strings, 5 + 6 = 11 bytes, so the inner writer sees a single write of
  // 11 at termination.
  auto w = std::make_unique<BufWriter>(std::make_unique<RecordingWriter>(&journal), 16);
  ASSERT_TRUE(w->write_all(bytes("hello")).has_value());
  ASSERT_TRUE(w->write_all(bytes(" world")).has_value());
  EXPECT_TRUE(journal.calls.empty());  // still buffered
  EXPECT_EQ(w->buffered(), 11u);
  ASSERT_TRUE(terminate(std::unique_ptr<TerminatingWrite>(std::move(w))).has_value());
  EXPECT_EQ(journal.calls, (std::vector<std::string>{"write 11", "flush", "terminate"}));
  EXPECT_EQ(std::string(journal.data.begin(), journal.data.end()), "hello world");
}

TEST(BufWriterTest, FailingInnerFlushEndsTerminationBeforeTerminateRef) {
  Journal journal;
  // Under the default capacity "abc" stays buffered, so the write in the journal comes from
  // termination itself, just ahead of the failing flush.
  auto w = std::make_unique<BufWriter>(std::make_unique<RecordingWriter>(&journal, "flush"));
  ASSERT_TRUE(w->write_all(bytes("abc")).has_value());
  auto done = terminate(std::unique_ptr<TerminatingWrite>(std::move(w)));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message, "flush failed");
  EXPECT_EQ(journal.calls, (std::vector<std::string>{"write 3", "flush"}));
}

TEST(BufWriterTest, LargeWritesBypassTheBufferAfterWritingItOut) {
  Journal journal;
  BufWriter w(std::make_unique<RecordingWriter>(&journal), 8);
  ASSERT_TRUE(w.write_all(bytes("ab")).has_value());
  // 2 + 10 exceeds 8, so "ab" goes out first; 10 is also at least the capacity, so the second
  // string skips the buffer. Sent in the other order, the bytes would be swapped.
  ASSERT_TRUE(w.write_all(bytes("0123456789")).has_value());
  EXPECT_EQ(journal.calls, (std::vector<std::string>{"write 2", "write 10"}));
  EXPECT_EQ(std::string(journal.data.begin(), journal.data.end()), "ab0123456789");
}

TEST(BufWriterTest, IntoInnerWritesOutTheBufferWithoutFinishingTheInner) {
  Journal journal;
  BufWriter w(std::make_unique<RecordingWriter>(&journal), 16);
  ASSERT_TRUE(w.write_all(bytes("abc")).has_value());
  auto inner = std::move(w).into_inner();
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(journal.calls, (std::vector<std::string>{"write 3"}));
  // The returned writer is still open, and "d" lands after the bytes that were buffered.
  ASSERT_TRUE((*inner)->write_all(bytes("d")).has_value());
  EXPECT_EQ(std::string(journal.data.begin(), journal.data.end()), "abcd");
}

TEST(WriteTest, WriteAllRetriesShortWritesAndRefusesZeroProgress) {
  class Trickle final : public Write {
   public:
    explicit Trickle(std::size_t per_call) : per_call_(per_call) {}
    IoResult<std::size_t> write(Bytes buf) override {
      // A limit of 2 takes the 7 bytes of "abcdefg" in four calls: 2, 2, 2 and 1. A limit of 0
      // accepts nothing, which write_all must turn into an error instead of looping forever.
      const std::size_t n = std::min(per_call_, buf.size());
      out.insert(out.end(), buf.begin(), buf.begin() + n);
      return n;
    }
    IoResult<void> flush() override { return {}; }
    std::vector<std::uint8_t> out;

   private:
    std::size_t per_call_;
  };
  Trickle two(2);
  ASSERT_TRUE(two.write_str("abcdefg").has_value());
  EXPECT_EQ(std::string(two.out.begin(), two.out.end()), "abcdefg");
  Trickle none(0);
  auto done = none.write_str("x");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind, IoErrorKind::kWriteZero);
}

}  // namespace
}  // namespace wendrix_common
