/*
 * A test gets a port from start_server, logs in with RawSession::dial and then trades whole frames
 * with send and recv. Nothing reads in the background, so a test has to take answers off the
 * stream itself, one recv per frame of a streamed reply. Transport and decoding failures are
 * thrown as std::runtime_error, while an error answer from the server comes back as an ordinary
 * Response.
 */
#pragma once
// Test helper: a logged-in client connection that sends raw request frames and reads answer
// frames with their tag prefix, and a server started on a loopback port.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kvoril_driver/client.h"
#include "kvoril_proto/frame.h"
#include "kvoril_proto/message.h"
#include "kvoril_server/binary/listener.h"

namespace kvoril_proto::message {
// gtest finds this overload by argument-dependent lookup, so it has to sit in the namespace of
// Response.
inline void PrintTo(const Response& r, std::ostream* os) { *os << r.debug_string(); }
}  // namespace kvoril_proto::message

namespace kvoril_server::binary::testing {

namespace msg = kvoril_proto::message;

struct Answer {
  std::optional<std::uint32_t> tag;
  msg::Response response;
};

class RawSession {
 public:
  explicit RawSession(kvoril_net::Stream stream) : stream_(std::move(stream)) {}

  static RawSession dial(std::uint16_t port, const std::string& user = "admin",
                         const std::string& password = "") {
    auto s = kvoril_driver::dial("127.0.0.1:" + std::to_string(port), user, password,
                                 std::nullopt, std::nullopt);
    if (!s) throw std::runtime_error(s.error().to_string());
    return RawSession(std::move(*s));
  }

  void send_raw(const std::vector<std::uint8_t>& payload) {
    auto r = kvoril_proto::frame::write_frame(stream_, payload);
    if (!r) throw std::runtime_error(r.error().message);
  }
  void send(const msg::ClientRequest& req, std::optional<std::uint32_t> tag = std::nullopt) {
    std::vector<std::uint8_t> out;
    // The tag shares the frame with its request: one opcode byte, four tag bytes, then the encoded
    // request.
    if (tag) {
      out.push_back(msg::kOpTagged);
      kvoril_proto::wire::put_u32(out, *tag);
    }
    (void)req.encode_into(out);
    send_raw(out);
  }
  Answer recv() {
    auto payload = kvoril_proto::frame::read_frame(stream_);
    if (!payload) throw std::runtime_error(payload.error().message);
    Answer a;
    std::span<const std::uint8_t> body(*payload);
    // The prefix takes 1 + 4 bytes, so a tagged body starts at offset 5. A shorter payload is
    // decoded whole, even if it begins with the marker.
    if (!body.empty() && body[0] == msg::kTagPrefix && body.size() >= 5) {
      a.tag = kvoril_proto::wire::get_u32(body.data() + 1);
      body = body.subspan(5);
    }
    auto decoded = msg::Response::decode(body);
    if (!decoded) throw std::runtime_error(decoded.error().to_string());
    a.response = std::move(*decoded);
    return a;
  }
  // Needs a connection with no answer outstanding, since recv takes the next frame whatever its
  // tag and the tag is dropped here.
  msg::Response call(const msg::ClientRequest& req) {
    send(req);
    return recv().response;
  }
  msg::Response query(const std::string& sql) { return call({msg::Query{0, sql}}); }

  kvoril_net::Stream& stream() { return stream_; }

 private:
  kvoril_net::Stream stream_;
};

// Starts a listener on 127.0.0.1 with a kernel-chosen port; its threads live until the process
// ends, holding the host.
inline std::uint16_t start_server(std::shared_ptr<Host> host) {
  auto started = spawn("127.0.0.1:0", std::move(host));
  if (!started) throw std::runtime_error(started.error().message);
  started->second.detach();
  return started->first.port;
}

// An answer of another kind yields a text too, so a failed comparison shows what arrived.
inline std::string error_of(const msg::Response& r) {
  const auto* e = std::get_if<msg::Error>(&r.body);
  return e ? e->message : "not an error: " + r.debug_string();
}

}  // namespace kvoril_server::binary::testing
