/*
 * Checks the internode message framing end to end over connected local sockets, from the codec
 * choice on the sending side to the decoded message or exact error text on the receiving side. A
 * frame's payload starts with a codec byte; codecs 1 and 2 follow it with a four-byte
 * little-endian raw length and the compressed block, while codec 0 carries the message as is. Each
 * test keeps one connection pair for all its steps, so every frame must be consumed whole, even a
 * malformed one, before the next can be read.
 */
#include "kvoril_cluster/transport/message_frame.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <random>
#include <thread>

#include "kvoril_cluster/transport/testing.h"
#include "kvoril_proto/frame.h"
#include "kvoril_storage/compress.h"

namespace kvoril_cluster::transport {
namespace {

using internode::Request;
using internode::Response;
using testing::conn_pair;
namespace frame = kvoril_proto::frame;
using Bytes = std::vector<std::uint8_t>;

// The fixed seed makes the generator yield the same bytes on every run, so which inputs compress
// does not vary between runs.
Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// The raw bytes of the next frame on `conn`: header and payload.
Bytes next_frame(Conn& conn) {
  // A failed read is recorded without stopping the test and yields an empty vector, so callers
  // check for empty before indexing the codec byte.
  auto payload = frame::read_frame(conn.io());
  EXPECT_TRUE(payload.has_value());
  return payload.value_or(Bytes{});
}

// Lowest byte first: 0x4000001 becomes 1, 0, 0, 4.
Bytes u32_le(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An LZ4 input whose block comes out exactly five bytes shorter: the raw form must win.
Bytes saves_exactly_five() {
  namespace compress = kvoril_storage::compress;
  // Every candidate is 400 bytes long, well above the 256-byte threshold, so only the saving can
  // decide the codec. More zeros make the block shorter, and the loop looks for a 395-byte one.
  for (std::size_t zeros = 8; zeros < 200; ++zeros) {
    Bytes in(zeros, 0);
    auto tail = random_bytes(400 - zeros, static_cast<std::uint32_t>(zeros));
    in.insert(in.end(), tail.begin(), tail.end());
    if (compress::compress(compress::kCodecLz4, in).size() + 5 == in.size()) return in;
  }
  return {};
}

TEST(MessageFrameTest, CompressesOnlyFrom256BytesWhenItSavesMoreThanFive) {
  const Bytes five = saves_exactly_five();
  ASSERT_FALSE(five.empty()) << "no input found that saves exactly five bytes";
  struct Case {
    const char* name;
    Bytes message;
    std::uint8_t codec;
  };
  const std::vector<Case> cases = {
      {"255 zero bytes", Bytes(255, 0), kCodecRaw},
      {"256 zero bytes", Bytes(256, 0), kCodecLz4},
      {"saving of exactly five", five, kCodecRaw},
      {"incompressible", random_bytes(1000, 7), kCodecRaw},
  };
  // Each case reads its frame before the next is written, so the pair can be shared.
  auto [a, b] = conn_pair();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_encoded_frame(a, c.message).has_value());
    const Bytes payload = next_frame(b);
    ASSERT_FALSE(payload.empty());
    EXPECT_EQ(payload[0], c.codec);
    if (c.codec == kCodecRaw) {
      EXPECT_EQ(Bytes(payload.begin() + 1, payload.end()), c.message);
    } else {
      // The payload here includes the codec byte and the raw length, so the whole frame content
      // has to be smaller than the message, not just the block.
      EXPECT_LT(payload.size(), c.message.size());
    }
    Bytes scratch;
    auto unpacked = unpack_message_frame(payload, scratch);
    ASSERT_TRUE(unpacked.has_value());
    EXPECT_EQ(Bytes(unpacked->begin(), unpacked->end()), c.message);
  }
}

TEST(MessageFrameTest, MalformedPayloadsGiveTheirDetail) {
  namespace compress = kvoril_storage::compress;
  const Bytes pong = Response(Response::Pong{}).encode();
  const Bytes brotli = compress::compress(compress::kCodecBrotli, pong);
  const Bytes lz4 = compress::compress(compress::kCodecLz4, pong);
  struct Case {
    const char* name;
    Bytes payload;
    std::string error;  // empty: decodes to Pong
  };
  // The short-frame cases stop one byte before a full raw length; {1, 1, 0, 0, 0} has the full
  // length but an empty block, so it fails later, in decompression. {255} shows that an unknown
  // codec is reported as such even with nothing after it.
  const std::vector<Case> cases = {
      {"empty", {}, "malformed internode message: empty frame"},
      {"codec 1 and three bytes",
       {1, 0, 0, 0},
       "malformed internode message: short compressed frame"},
      {"codec 2 and three bytes",
       {2, 1, 0, 0},
       "malformed internode message: short compressed frame"},
      {"codec 1 and four bytes", {1, 1, 0, 0, 0}, "malformed internode message: decompress"},
      {"codec 3", concat({{3}, pong}), "malformed internode message: unknown wire codec"},
      {"codec 255", {255}, "malformed internode message: unknown wire codec"},
      {"raw length above the frame limit", concat({{1}, u32_le(0x4000001), lz4}),
       "malformed internode message: decompress"},
      {"raw length larger than the block gives",
       concat({{1}, u32_le(static_cast<std::uint32_t>(pong.size() + 1)), lz4}),
       "malformed internode message: decompress"},
      {"codec 0 with an unknown opcode",
       {0, 250},
       "malformed internode message: unknown response op"},
      {"codec 0", concat({{0}, pong}), ""},
      {"codec 1", concat({{1}, u32_le(static_cast<std::uint32_t>(pong.size())), lz4}), ""},
      {"codec 2", concat({{2}, u32_le(static_cast<std::uint32_t>(pong.size())), brotli}), ""},
  };
  auto [a, b] = conn_pair();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(frame::write_frame(a.io(), c.payload).has_value());
    auto got = conn_recv_response(b);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, Response(Response::Pong{}));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
      EXPECT_EQ(got.error().kind, IoError::Kind::InvalidData);
    }
  }
}

TEST(MessageFrameTest, LengthLimitIsExactlyOnBothSides) {
  // A Put of random bytes does not compress, so its frame length is 1 + the encoding.
  auto put_of_frame_length = [](std::size_t len) {
    // These add up to 27 bytes, so the value gets len - 27 random bytes.
    const std::size_t fixed = 1 + 1 + 4 + 1 + 4 + 0 + 4 + 12;  // codec, opcode, fields
    return Request(Request::Put{"t", {}, random_bytes(len - fixed, 3), {}});
  };
  auto [a, b] = conn_pair();
  const Request fits = put_of_frame_length(kMaxMessageFrame);
  IoResult<std::expected<Request, std::string>> got;
  // A frame of this size outgrows ordinary socket buffers, so the write needs a reader draining
  // the other end at the same time.
  std::thread reader([&, &b = b] { got = conn_recv_request(b); });
  const auto sent = write_message_frame(a, fits);
  if (!sent) ::shutdown(a.fd(), SHUT_RDWR);  // lets the reader end
  // Joining comes before any ASSERT, since an early return would destroy a joinable std::thread
  // and terminate the process. It also makes `got` readable here without a lock.
  reader.join();
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  // The extra four bytes are the length header, which the limit does not count.
  EXPECT_EQ(a.send_buf().size(), kMaxMessageFrame + 4);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_TRUE(**got == fits);

  const auto over = write_message_frame(a, put_of_frame_length(kMaxMessageFrame + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, IoError::Kind::InvalidInput);
  EXPECT_EQ(over.error().message, "frame too large");
  std::uint8_t byte;
  // With MSG_DONTWAIT an idle open socket gives -1 instead of blocking. A partly sent frame would
  // also misalign the header written next.
  EXPECT_EQ(::recv(b.fd(), &byte, 1, MSG_DONTWAIT), -1) << "a refused frame sent bytes";

  // Big-endian 0x04000001, unlike the little-endian raw length inside a payload. No payload
  // follows, so the receiver has to refuse on the header alone.
  const Bytes header = {0x04, 0x00, 0x00, 0x01};
  ASSERT_TRUE(frame::write_all(a.io(), header).has_value());
  auto refused = conn_recv_response(b);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, IoError::Kind::InvalidData);
  EXPECT_EQ(refused.error().message, "frame too large");
}

TEST(MessageFrameTest, ResponsesTravelAndPeerCloseIsAnEndOfStream) {
  auto [a, b] = conn_pair();
  const Response big = Response::Err{std::string(5000, 'x')};
  // Both frames are queued before the first read, so the receiver must stop exactly at the first
  // frame's end.
  ASSERT_TRUE(write_message_frame(a, big).has_value());
  ASSERT_TRUE(write_message_frame(a, Response(Response::Pong{})).has_value());
  auto first = conn_recv_response(b);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, big);
  auto second = conn_recv_response(b);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, Response(Response::Pong{}));
  { Conn gone = std::move(a); }
  // The sending end was destroyed with no frame pending, so the read meets the close at a frame
  // boundary.
  auto closed = conn_recv_response(b);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind, IoError::Kind::UnexpectedEof);
}

}  // namespace
}  // namespace kvoril_cluster::transport
