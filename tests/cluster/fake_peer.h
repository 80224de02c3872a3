#pragma once
// A scripted internode peer for tests: it listens on a loopback address, reads request frames,
// decodes them with the request codec and answers from a script. It speaks authentication mode
// none: frames of a u32 big-endian length, a codec byte and the message (it reads the LZ4 and
// Brotli codecs members send for large messages, and answers with codec 0, plain). A
// request it cannot read is answered with "malformed internode message: <detail>", as a real
// member answers, and the connection stays open.
//
//   FakePeer peer("127.0.0.1");
//   peer.on(Request::Ping::kOp, FakePeer::Action::reply(Response::Pong{}));
//   peer.on_next(Request::Get::kOp, FakePeer::Action::busy());  // first Get only
//   ... connect to peer.address() ...
//   EXPECT_EQ(peer.received().size(), 2u);

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvoril_cluster/internode/request.h"
#include "kvoril_cluster/internode/response.h"

namespace kvoril_cluster::testing {

using internode::Request;
using internode::Response;

class FakePeer {
 public:
  struct Action {
    enum class Kind : std::uint8_t { kReply, kDrop, kSilent };
    Kind kind = Kind::kReply;
    Response response;
    std::chrono::milliseconds delay{0};  // before the answer (or the drop)
    // When set, the answer is made from the request instead (on the connection's thread).
    std::function<Response(const Request&)> respond;

    static Action reply(Response r, std::chrono::milliseconds delay = {});
    static Action answer_with(std::function<Response(const Request&)> respond);
    static Action busy(std::string text = "busy: engine write-locked, retry");
    // What a member that does not know the opcode answers.
    static Action unknown_op();
    // Closes the connection without answering.
    static Action drop(std::chrono::milliseconds delay = {});
    // Never answers and keeps the connection open, as a peer behind a partition that drops
    // packets: the caller's wait ends only by its own limit (or when the peer stops).
    static Action silent();
  };

  // Listens on host:port (port 0: any free port).
  explicit FakePeer(const std::string& host = "127.0.0.1", std::uint16_t port = 0);
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return host_ + ":" + std::to_string(port_); }

  // The answer to every request of this opcode, until replaced.
  void on(std::uint8_t opcode, Action action);
  // An answer used once, before the standing one; several queue up in order.
  void on_next(std::uint8_t opcode, Action action);
  // The answer to opcodes without a script; unknown_op() unless set.
  void otherwise(Action action);

  // Every request decoded so far, in arrival order.
  std::vector<Request> received() const;
  std::size_t connections() const;

  // Closes the listener and every connection and joins the threads; the destructor calls it.
  void stop();

 private:
  void accept_loop();
  void serve(int fd);
  Action next_action(const Request& r);

  std::string host_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  mutable std::mutex mu_;
  std::condition_variable stopping_;
  std::map<std::uint8_t, Action> standing_;
  std::map<std::uint8_t, std::deque<Action>> once_;
  std::unique_ptr<Action> otherwise_;
  std::vector<Request> received_;
  std::vector<int> conn_fds_;
  std::size_t connections_ = 0;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace kvoril_cluster::testing
