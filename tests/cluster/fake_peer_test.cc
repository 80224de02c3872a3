#include "cluster/fake_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "kvoril_net/stream.h"
#include "kvoril_proto/frame.h"

namespace kvoril_cluster::testing {
namespace {

using namespace std::chrono_literals;
using internode::Bytes;
using internode::Hlc;

// A client of the fake peer that speaks the same plain frames.
struct Client {
  kvoril_net::Stream stream;

  static Client connect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return Client{kvoril_net::Stream::plain(kvoril_net::Socket(fd))};
  }

  void send_payload(const Bytes& payload) {
    ASSERT_TRUE(kvoril_proto::frame::write_frame(stream, payload));
  }
  void send(const Request& r) {
    Bytes payload{0};
    r.encode_into(payload);
    send_payload(payload);
  }
  // The decoded answer, or nothing when the peer closed the connection.
  std::optional<Response> answer() {
    auto payload = kvoril_proto::frame::read_frame(stream);
    if (!payload) return std::nullopt;
    EXPECT_FALSE(payload->empty());
    EXPECT_EQ((*payload)[0], 0) << "codec byte";
    auto r = Response::decode(std::span(*payload).subspan(1));
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? std::optional<Response>(std::move(*r)) : std::nullopt;
  }
  std::optional<Response> call(const Request& r) {
    send(r);
    return answer();
  }
};

std::string err_text(const std::optional<Response>& r) {
  if (!r) return "(closed)";
  const auto* e = std::get_if<Response::Err>(&r->kind);
  return e ? e->text : r->debug_string();
}

TEST(FakePeer, CannedOnceAndUnknownAnswers) {
  FakePeer peer;
  peer.on(Request::Ping::kOp, FakePeer::Action::reply(Response::Pong{}));
  peer.on(Request::Get::kOp, FakePeer::Action::reply(Response::Get{}));
  peer.on_next(Request::Get::kOp, FakePeer::Action::busy());
  Client c = Client::connect(peer.port());
  EXPECT_TRUE(c.call(Request::Ping{}) == Response(Response::Pong{}));
  EXPECT_EQ(err_text(c.call(Request::Get{"t", {1}})), "busy: engine write-locked, retry");
  EXPECT_TRUE(c.call(Request::Get{"t", {1}}) == Response(Response::Get{}));
  EXPECT_EQ(err_text(c.call(Request::Status{})), "malformed internode message: unknown request op");
  const auto got = peer.received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[1] == Request(Request::Get{"t", {1}}));
  EXPECT_EQ(got[3].opcode(), Request::Status::kOp);
}

TEST(FakePeer, AnswersMalformedFramesAndStaysUsable) {
  FakePeer peer;
  peer.on(Request::Ping::kOp, FakePeer::Action::reply(Response::Pong{}));
  Client c = Client::connect(peer.port());
  const struct {
    Bytes payload;
    const char* text;
  } cases[] = {
      {{}, "malformed internode message: empty frame"},
      {{9, 0, 0, 0}, "malformed internode message: unknown wire codec"},
      {{1, 0, 0}, "malformed internode message: short compressed frame"},
      {{0}, "malformed internode message: short"},
      {{0, 200}, "malformed internode message: unknown request op"},
      {{0, 14, 1, 0, 0, 0, 't', 0xff}, "malformed internode message: unsupported filter expr"},
  };
  for (const auto& k : cases) {
    c.send_payload(k.payload);
    EXPECT_EQ(err_text(c.answer()), k.text);
  }
  EXPECT_TRUE(c.call(Request::Ping{}) == Response(Response::Pong{}));
  EXPECT_EQ(peer.received().size(), 1u) << "only what decodes is recorded";
}

TEST(FakePeer, DelaysAndDrops) {
  FakePeer peer;
  peer.on(Request::Ping::kOp, FakePeer::Action::reply(Response::Pong{}, 150ms));
  peer.on_next(Request::Delete::kOp, FakePeer::Action::drop());
  peer.otherwise(FakePeer::Action::reply(Response::Ack{}));
  Client c = Client::connect(peer.port());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.call(Request::Ping{}) == Response(Response::Pong{}));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
  EXPECT_EQ(err_text(c.call(Request::Delete{"t", {1}, Hlc{1, 0}})), "(closed)");
  Client again = Client::connect(peer.port());
  EXPECT_TRUE(again.call(Request::Delete{"t", {1}, Hlc{1, 0}}) == Response(Response::Ack{}));
  EXPECT_EQ(peer.connections(), 2u);
}

TEST(FakePeer, StopEndsOpenConnections) {
  auto peer = std::make_unique<FakePeer>();
  peer->otherwise(FakePeer::Action::reply(Response::Ack{}));
  Client c = Client::connect(peer->port());
  EXPECT_TRUE(c.call(Request::Reclaim{}) == Response(Response::Ack{}));
  peer->stop();
  EXPECT_EQ(err_text(c.call(Request::Reclaim{})), "(closed)");
  peer.reset();
}

}  // namespace
}  // namespace kvoril_cluster::testing
