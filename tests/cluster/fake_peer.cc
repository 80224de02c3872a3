#include "cluster/fake_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "base/thread.h"
#include "kvoril_cluster/transport/message_frame.h"
#include "kvoril_net/stream.h"
#include "kvoril_proto/frame.h"

namespace kvoril_cluster::testing {
namespace {

constexpr std::uint8_t kCodecPlain = 0;
constexpr const char* kMalformed = "malformed internode message: ";

Response malformed(std::string_view detail) {
  return Response::Err{std::string(kMalformed) + std::string(detail)};
}

}  // namespace

FakePeer::Action FakePeer::Action::reply(Response r, std::chrono::milliseconds delay) {
  return Action{Kind::kReply, std::move(r), delay};
}

FakePeer::Action FakePeer::Action::busy(std::string text) {
  return reply(Response::Err{std::move(text)});
}

FakePeer::Action FakePeer::Action::unknown_op() { return reply(malformed("unknown request op")); }

FakePeer::Action FakePeer::Action::answer_with(std::function<Response(const Request&)> respond) {
  Action a;
  a.respond = std::move(respond);
  return a;
}

FakePeer::Action FakePeer::Action::drop(std::chrono::milliseconds delay) {
  return Action{Kind::kDrop, Response::Ack{}, delay};
}

FakePeer::Action FakePeer::Action::silent() { return Action{Kind::kSilent, Response::Ack{}, {}}; }

FakePeer::FakePeer(const std::string& host, std::uint16_t port) : host_(host) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    throw std::runtime_error("fake peer: not an IPv4 address: " + host);
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("fake peer: cannot listen on " + host);
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = base::spawn("fake peer accept", [this] { accept_loop(); });
}

FakePeer::~FakePeer() { stop(); }

void FakePeer::on(std::uint8_t opcode, Action action) {
  std::lock_guard lock(mu_);
  standing_.insert_or_assign(opcode, std::move(action));
}

void FakePeer::on_next(std::uint8_t opcode, Action action) {
  std::lock_guard lock(mu_);
  once_[opcode].push_back(std::move(action));
}

void FakePeer::otherwise(Action action) {
  std::lock_guard lock(mu_);
  otherwise_ = std::make_unique<Action>(std::move(action));
}

std::vector<Request> FakePeer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::size_t FakePeer::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

void FakePeer::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    stopping_.notify_all();
    // shutdown wakes the threads blocked in accept and recv; each closes its own descriptor.
    ::shutdown(listen_fd_, SHUT_RDWR);
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
}

void FakePeer::accept_loop() {
  while (true) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu_);
    if (stopped_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    ++connections_;
    conn_fds_.push_back(fd);
    threads_.push_back(base::spawn("fake peer conn", [this, fd] { serve(fd); }));
  }
}

FakePeer::Action FakePeer::next_action(const Request& r) {
  std::lock_guard lock(mu_);
  received_.push_back(r);
  if (auto q = once_.find(r.opcode()); q != once_.end() && !q->second.empty()) {
    Action a = std::move(q->second.front());
    q->second.pop_front();
    return a;
  }
  if (auto s = standing_.find(r.opcode()); s != standing_.end()) return s->second;
  return otherwise_ ? *otherwise_ : Action::unknown_op();
}

void FakePeer::serve(int fd) {
  kvoril_net::Stream stream = kvoril_net::Stream::plain(kvoril_net::Socket(fd));
  kvoril_net::set_nodelay(fd);
  std::vector<std::uint8_t> payload;
  std::vector<std::uint8_t> scratch;
  internode::Bytes out;
  while (kvoril_proto::frame::read_frame_into(stream, payload)) {
    Response answer;
    std::chrono::milliseconds delay{0};
    // Large requests arrive compressed, as members send them.
    auto message = transport::unpack_message_frame(payload, scratch);
    if (!message) {
      answer = malformed(std::string(message.error()));
    } else if (auto request = Request::decode(*message); !request) {
      answer = malformed(request.error().to_string());
    } else {
      Action a = next_action(*request);
      delay = a.delay;
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      if (a.kind == Action::Kind::kDrop) break;
      if (a.kind == Action::Kind::kSilent) {
        std::unique_lock lock(mu_);
        stopping_.wait(lock, [&] { return stopped_; });
        break;
      }
      answer = a.respond ? a.respond(*request) : std::move(a.response);
    }
    out.assign(1, kCodecPlain);
    answer.encode_into(out);
    if (!kvoril_proto::frame::write_frame(stream, out)) break;
  }
  std::lock_guard lock(mu_);
  std::erase(conn_fds_, fd);
  // The stream closes the descriptor when it goes out of scope, after the lock is released, so
  // stop() never shuts down a number that has been reused.
}

}  // namespace kvoril_cluster::testing
