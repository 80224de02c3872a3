#include "kvoril_server/mqtt/frame.h"

#include <gtest/gtest.h>

#include <thread>

#include "kvoril_server/mqtt/transport_testing.h"

namespace kvoril_server::mqtt::frame {
namespace {

using namespace std::chrono_literals;
using kvoril_net::Socket;
using testing::Bytes;
using testing::mqtt_packet;
using testing::send_bytes;
using K = FrameError::Kind;

struct PlainPair {
  Socket peer;
  FrameReader reader;
};

PlainPair plain_reader(Bytes ahead = {}) {
  auto [a, b] = testing::socket_pair();
  return {std::move(b),
          FrameReader(io::ReadHalf(io::InnerRead::plain(std::move(a))), std::move(ahead))};
}

Bytes body_bytes(const RawPacket& p) { return Bytes(p.body->begin(), p.body->end()); }

TEST(FrameReader, ChecksTheRemainingLengthBeforeTheBody) {
  struct Case {
    const char* label;
    Bytes sent;  // the peer then closes its end
    std::uint32_t max;
    K kind;
    std::uint32_t remaining;
  };
  const Case cases[] = {
      {"five length bytes", {0x30, 0x80, 0x80, 0x80, 0x80, 0x01}, 1u << 28, K::BadLength, 0},
      {"largest length, no body", {0x30, 0xFF, 0xFF, 0xFF, 0x7F}, 1000, K::TooLarge, 268435455},
      {"one over the maximum", {0x30, 0xE9, 0x07}, 1000, K::TooLarge, 1001},
      {"end inside the length", {0x30, 0x80}, 1000, K::Closed, 0},
      {"end inside the body", {0x30, 0x05, 1, 2}, 1000, K::Closed, 0},
      {"nothing", {}, 1000, K::Closed, 0},
  };
  for (const auto& c : cases) {
    auto [peer, reader] = plain_reader();
    // A reader that waited for the body would time out instead.
    ASSERT_TRUE(reader.half().set_read_timeout(std::chrono::seconds(2)));
    send_bytes(peer, c.sent);
    // The length checks must not wait for a body: the peer stays open for them.
    if (c.kind == K::Closed) ::shutdown(peer.fd(), SHUT_WR);
    auto r = reader.read_packet(c.max);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().kind, c.kind) << c.label << ": " << r.error().to_string();
    EXPECT_EQ(r.error().remaining_length, c.remaining) << c.label;
  }
}

TEST(FrameReader, ReadsPacketsWhateverTheirSplit) {
  auto [peer, reader] = plain_reader();
  Bytes big(1000, 0x5A);
  Bytes two = mqtt_packet(0xC0, {});
  Bytes both = mqtt_packet(0x30, big);
  both.insert(both.end(), two.begin(), two.end());
  send_bytes(peer, both);
  auto first = reader.read_packet(1000);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->header, 0x30);
  EXPECT_EQ(body_bytes(*first), big);
  // Every byte is in the reader's buffer now: with the peer gone, a second read would fail.
  peer = Socket();
  auto second = reader.read_packet(1000);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->header, 0xC0);
  EXPECT_TRUE(second->body->empty());
  auto third = reader.read_packet(1000);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind, K::Closed);

  // One byte at a time, a body larger than the first buffer.
  auto [peer2, reader2] = plain_reader();
  Bytes large(20000);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
  Bytes wire = mqtt_packet(0x32, large);
  std::thread writer([&, fd = peer2.fd()] {
    for (std::size_t i = 0; i < wire.size(); i += 997) {
      Bytes part(wire.begin() + i, wire.begin() + std::min(wire.size(), i + 997));
      if (!io::send_all(fd, part)) return;
    }
  });
  auto p = reader2.read_packet(1 << 20);
  writer.join();
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(body_bytes(*p), large);

  // The buffer that grew for it is given back; what follows reads as before, a stream of small
  // packets that fill the smaller buffer included.
  Bytes after;
  std::vector<Bytes> bodies;
  for (int i = 0; i < 400; ++i) {
    bodies.push_back(Bytes(static_cast<std::size_t>(i % 3 == 0 ? 5000 : i % 40),
                           static_cast<std::uint8_t>(i)));
    Bytes one = mqtt_packet(0x30, bodies.back());
    after.insert(after.end(), one.begin(), one.end());
  }
  std::thread more([&, fd = peer2.fd()] { (void)io::send_all(fd, after); });
  // Joined however the reads end: the socket is shut down first, so a blocked send returns.
  struct Join {
    std::thread& t;
    int fd;
    ~Join() {
      ::shutdown(fd, SHUT_RDWR);
      t.join();
    }
  } join{more, peer2.fd()};
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    auto q = reader2.read_packet(1 << 20);
    ASSERT_TRUE(q) << i << ": " << q.error().to_string();
    ASSERT_EQ(body_bytes(*q), bodies[i]) << i;
  }
}

TEST(FrameReader, StartsWithTheBytesReadAhead) {
  Bytes ahead = mqtt_packet(0x30, Bytes(9000, 1));
  Bytes rest = {0xE0, 0x00};
  ahead.insert(ahead.end(), rest.begin(), rest.end());
  auto [peer, reader] = plain_reader(ahead);
  peer = Socket();
  auto a = reader.read_packet(10000);
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->body->size(), 9000u);
  auto b = reader.read_packet(10000);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->header, 0xE0);
}

TEST(ReadHalf, TimeoutsAndTheirErrors) {
  auto [peer, reader] = plain_reader();
  auto zero = reader.half().set_read_timeout(0ns);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(), "cannot set a 0 duration timeout");
  ASSERT_TRUE(reader.half().set_read_timeout(50ms));
  auto start = std::chrono::steady_clock::now();
  auto r = reader.read_packet(100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
  // Cleared, the read waits for the peer's bytes.
  ASSERT_TRUE(reader.half().set_read_timeout(std::nullopt));
  std::thread late([fd = peer.fd()] {
    std::this_thread::sleep_for(100ms);
    (void)io::send_all(fd, Bytes{0xD0, 0x00});
  });
  auto p = reader.read_packet(100);
  late.join();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->header, 0xD0);
}

// --- WebSocket over a socket pair

struct WsPair {
  Socket peer;
  FrameReader reader;
  io::WriteHalf write;
  io::CloseCode code;
};

WsPair ws_pair(Bytes leftover = {}) {
  auto [a, b] = testing::socket_pair();
  auto dup = io::duplicate(a);
  if (!dup) std::abort();
  auto code = std::make_shared<std::atomic<std::uint16_t>>(io::kCloseNormal);
  auto ws =
      std::make_unique<io::WsRead>(io::InnerRead::plain(std::move(a)), std::move(leftover), code);
  return {std::move(b), FrameReader(io::ReadHalf(std::move(ws))),
          io::WriteHalf(io::WsWrite(io::InnerWrite::plain(std::move(*dup)), code)), code};
}

TEST(WebSocket, WritesOneBinaryFramePerPacket) {
  struct Case {
    std::size_t size;
    Bytes header;
  };
  const Case cases[] = {
      {200, {0x82, 0x7E, 0x00, 0xC8}},
      {125, {0x82, 0x7D}},
      {0, {0x82, 0x00}},
      {70000, {0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70}},
  };
  for (const auto& c : cases) {
    auto w = ws_pair();
    Bytes packet(c.size, 0x42);
    std::thread writer([&] { ASSERT_TRUE(w.write.write_all(packet)); });
    Bytes expected = c.header;
    expected.insert(expected.end(), packet.begin(), packet.end());
    // A deadline, not an idle gap: under load the writer may start well after the reader.
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
      Bytes part = testing::read_to_end(w.peer, 200ms);
      got.insert(got.end(), part.begin(), part.end());
    }
    writer.join();
    EXPECT_EQ(got, expected) << c.size;
  }
}

TEST(WebSocket, JoinsDataFramesAndSkipsControlAndEmptyFrames) {
  Bytes packet = mqtt_packet(0x30, Bytes{0, 1, 't', 'h', 'i'});
  Bytes first(packet.begin(), packet.begin() + 3);
  Bytes second(packet.begin() + 3, packet.end());
  Bytes wire = testing::client_frame(2, first, false);
  for (const Bytes& f :
       {testing::client_frame(9, Bytes{'p', 'i', 'n', 'g'}),
        testing::client_frame(10, Bytes(125, 1)), testing::client_frame(0, second),
        testing::client_frame(2, {}), testing::client_frame(1, mqtt_packet(0xC0, {}))}) {
    wire.insert(wire.end(), f.begin(), f.end());
  }
  // The first bytes arrive behind the upgrade head, the rest from the socket.
  Bytes leftover(wire.begin(), wire.begin() + 5);
  auto w = ws_pair(leftover);
  send_bytes(w.peer, Bytes(wire.begin() + 5, wire.end()));
  auto p = w.reader.read_packet(100);
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(mqtt_packet(p->header, body_bytes(*p)), packet);
  auto ping = w.reader.read_packet(100);
  ASSERT_TRUE(ping) << ping.error().to_string();
  EXPECT_EQ(ping->header, 0xC0);
  EXPECT_TRUE(testing::drain(w.peer).empty());  // no pong

  send_bytes(w.peer, testing::client_frame(8, Bytes{0x03, 0xE8}));
  auto end = w.reader.read_packet(100);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, K::Closed);
  w.write.close();
  EXPECT_EQ(testing::read_to_end(w.peer, 1s), (Bytes{0x88, 0x02, 0x03, 0xE8}));
}

TEST(WebSocket, ProtocolErrorsCloseWith1002) {
  Bytes unmasked = {0x82, 0x02, 0xC0, 0x00};
  struct Case {
    const char* label;
    Bytes wire;
    const char* message;
  };
  const Case cases[] = {
      {"unmasked", unmasked, "unmasked client frame (RFC 6455 §5.1)"},
      {"ping over 125 bytes", testing::client_frame(9, Bytes(126, 0)),
       "control frame over 125 bytes (RFC 6455 §5.5)"},
      {"pong with a 64-bit length",
       Bytes{0x8A, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4},
       "control frame over 125 bytes (RFC 6455 §5.5)"},
      {"unknown opcode", testing::client_frame(3, Bytes{1}), ""},
  };
  for (const auto& c : cases) {
    auto w = ws_pair();
    send_bytes(w.peer, c.wire);
    auto r = w.reader.read_packet(100);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().kind, K::Io) << c.label;
    EXPECT_EQ(r.error().error.kind, io::IoError::Kind::InvalidData) << c.label;
    EXPECT_EQ(r.error().to_string(), c.message) << c.label;
    EXPECT_EQ(w.code->load(), 1002) << c.label;
    w.write.close();
    EXPECT_EQ(testing::read_to_end(w.peer, 1s), (Bytes{0x88, 0x02, 0x03, 0xEA})) << c.label;
  }
}

}  // namespace
}  // namespace kvoril_server::mqtt::frame
