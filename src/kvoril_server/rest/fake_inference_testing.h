#pragma once
// Test helper: an inference service in the test process. A small HTTP/1.1 server on
// 127.0.0.1:0 that answers the embedding and rerank requests of the server's HTTP clients, one
// request per connection. A text's vector is a hash of the text spread over `dim` floats and
// scaled to unit length, so a test computes the vector the service gives any text. Rules script
// the answers of chosen requests (a status, a stall, vectors of another length, fewer vectors or
// scores, given scores); every request is recorded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/thread.h"

namespace kvoril_server::fake_inference {

enum class Kind : std::uint8_t { Embed, Rerank };

// What the service does with a request a rule matches; the defaults answer as a healthy service.
struct Action {
  int status = 200;                          // anything else: this status and a short error body
  std::chrono::milliseconds stall{0};        // waits this long before answering
  std::optional<std::size_t> dim;            // vectors of this length instead of the service's
  std::optional<std::size_t> count;          // this many vectors or scores at most
  std::optional<std::vector<float>> scores;  // rerank: these scores, in document order
};

struct Rule {
  Kind kind = Kind::Embed;
  std::string body_contains;  // empty matches every request of the kind
  Action action;
  int times = -1;  // how many requests it answers; negative: all of them
};

struct Request {
  Kind kind = Kind::Embed;
  std::string path;
  std::string body;
  std::vector<std::string> texts;  // embedding inputs, or rerank documents
  std::string query;               // rerank only
  std::string model;
  std::chrono::steady_clock::time_point at;
};

class FakeInference {
 public:
  explicit FakeInference(std::size_t dim) : dim_(dim) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error(std::string("fake inference: ") + std::strerror(errno));
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = base::spawn("fake-inference", [this] { accept_loop(); });
  }
  FakeInference(const FakeInference&) = delete;
  FakeInference& operator=(const FakeInference&) = delete;
  ~FakeInference() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    std::vector<std::thread> handlers;
    {
      std::lock_guard lock(mu_);
      handlers.swap(handlers_);
    }
    for (auto& t : handlers) t.join();
  }

  std::uint16_t port() const { return port_; }
  std::string embed_url() const { return base_url() + "/v1/embeddings"; }
  std::string rerank_url() const { return base_url() + "/v1/rerank"; }
  std::size_t dim() const { return dim_; }

  // Rules are tried in the order they were added; the first that matches and has answers left
  // answers the request.
  void add_rule(Rule rule) {
    std::lock_guard lock(mu_);
    rules_.push_back(std::move(rule));
  }
  void clear_rules() {
    std::lock_guard lock(mu_);
    rules_.clear();
  }
  // The score of a document when no rule gives one; default: the hash of (query, document).
  void set_scorer(std::function<float(const std::string&, const std::string&)> scorer) {
    std::lock_guard lock(mu_);
    scorer_ = std::move(scorer);
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<Request> requests(Kind kind) const {
    std::vector<Request> out;
    for (auto& r : requests())
      if (r.kind == kind) out.push_back(std::move(r));
    return out;
  }
  void clear_requests() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }
  // Every text the service was asked to embed, in arrival order.
  std::vector<std::string> embedded_texts() const {
    std::vector<std::string> out;
    for (const auto& r : requests(Kind::Embed))
      out.insert(out.end(), r.texts.begin(), r.texts.end());
    return out;
  }
  // Waits until at least `n` requests of `kind` arrived; false when `timeout` passed first.
  bool wait_for_requests(Kind kind, std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, timeout, [&] {
      std::size_t seen = 0;
      for (const auto& r : requests_) seen += r.kind == kind ? 1 : 0;
      return seen >= n;
    });
  }

  // The vector the service gives `text`: unit length, `dim` floats.
  static std::vector<float> vector_of(std::string_view text, std::size_t dim) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    std::vector<float> v(dim);
    double norm = 0;
    for (std::size_t i = 0; i < dim; ++i) {
      h += 0x9e3779b97f4a7c15ull;
      std::uint64_t z = h;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      z ^= z >> 31;
      v[i] = static_cast<float>(static_cast<double>(z >> 11) / 4503599627370496.0 - 1.0);
      norm += static_cast<double>(v[i]) * v[i];
    }
    if (norm > 0)
      for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
    return v;
  }
  // In [0, 1], fixed by the pair.
  static float hash_score(const std::string& query, const std::string& document) {
    return (vector_of(query + '\n' + document, 2)[0] + 1.0f) / 2.0f;
  }

 private:
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void accept_loop() {
    for (;;) {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard lock(mu_);
      if (stopping_) {
        if (conn >= 0) ::close(conn);
        return;
      }
      if (conn < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      handlers_.push_back(base::spawn("fake-inference-conn", [this, conn] { serve(conn); }));
    }
  }

  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one request; none when the peer closed or sent something unreadable.
  static std::optional<std::pair<std::string, std::string>> read_request(int fd) {
    std::string in;
    char buf[16384];
    std::size_t head_end = std::string::npos;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::string head = in.substr(0, head_end);
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t length = 0;
    if (auto at = lower.find("content-length:"); at != std::string::npos)
      length = std::stoul(head.substr(at + 15));
    std::string body = in.substr(head_end + 4);
    while (body.size() < length) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      body.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t sp1 = head.find(' ');
    std::size_t sp2 = head.find(' ', sp1 + 1);
    std::string path = sp1 == std::string::npos ? "/" : head.substr(sp1 + 1, sp2 - sp1 - 1);
    return std::make_pair(std::move(path), std::move(body));
  }

  static std::vector<std::string> strings_of(const base::json::Value* v) {
    std::vector<std::string> out;
    if (v == nullptr || !v->is_array()) return out;
    for (const auto& item : *v->as_array())
      out.push_back(item.as_string() != nullptr ? *item.as_string() : std::string());
    return out;
  }

  void serve(int conn) {
    auto got = read_request(conn);
    if (!got) {
      ::close(conn);
      return;
    }
    Request req;
    req.path = got->first;
    req.body = got->second;
    req.kind = req.path.find("rerank") != std::string::npos ? Kind::Rerank : Kind::Embed;
    req.at = std::chrono::steady_clock::now();
    if (auto doc = base::json::parse(req.body); doc && doc->is_object()) {
      if (const auto* m = doc->find("model"); m != nullptr && m->as_string() != nullptr)
        req.model = *m->as_string();
      if (req.kind == Kind::Embed) {
        req.texts = strings_of(doc->find("input"));
      } else {
        req.texts = strings_of(doc->find("documents"));
        if (const auto* q = doc->find("query"); q != nullptr && q->as_string() != nullptr)
          req.query = *q->as_string();
      }
    }
    Action action;
    std::function<float(const std::string&, const std::string&)> scorer;
    {
      std::lock_guard lock(mu_);
      for (auto& rule : rules_) {
        if (rule.kind != req.kind || rule.times == 0) continue;
        if (!rule.body_contains.empty() && req.body.find(rule.body_contains) == std::string::npos)
          continue;
        action = rule.action;
        if (rule.times > 0) --rule.times;
        break;
      }
      scorer = scorer_;
      requests_.push_back(req);
    }
    arrived_.notify_all();
    if (action.stall.count() > 0) {
      std::unique_lock lock(mu_);
      wake_.wait_for(lock, action.stall, [&] { return stopping_; });
    }
    std::string body;
    if (action.status != 200) {
      body = R"({"error":"scripted failure"})";
    } else if (req.kind == Kind::Embed) {
      base::json::Value data = base::json::Value::array();
      std::size_t n = std::min(req.texts.size(), action.count.value_or(req.texts.size()));
      for (std::size_t i = 0; i < n; ++i) {
        base::json::Value embedding = base::json::Value::array();
        for (float x : vector_of(req.texts[i], action.dim.value_or(dim_)))
          embedding.push_back(base::json::Value(static_cast<double>(x)));
        base::json::Value item = base::json::Value::object();
        item.add_member("embedding", std::move(embedding));
        item.add_member("index", base::json::Value(i));
        data.push_back(std::move(item));
      }
      base::json::Value doc = base::json::Value::object();
      doc.add_member("data", std::move(data));
      body = base::json::to_string_compact(doc);
    } else {
      base::json::Value results = base::json::Value::array();
      std::size_t n = std::min(req.texts.size(), action.count.value_or(req.texts.size()));
      for (std::size_t i = 0; i < n; ++i) {
        float score = action.scores && i < action.scores->size() ? (*action.scores)[i]
                      : scorer                                   ? scorer(req.query, req.texts[i])
                               : hash_score(req.query, req.texts[i]);
        base::json::Value item = base::json::Value::object();
        item.add_member("index", base::json::Value(i));
        item.add_member("relevance_score", base::json::Value(static_cast<double>(score)));
        results.push_back(std::move(item));
      }
      base::json::Value doc = base::json::Value::object();
      doc.add_member("results", std::move(results));
      body = base::json::to_string_compact(doc);
    }
    const std::string head =
        "HTTP/1.1 " + std::to_string(action.status) + (action.status == 200 ? " OK" : " Error") +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n";
    if (send_all(conn, head)) (void)send_all(conn, body);
    ::shutdown(conn, SHUT_WR);
    ::close(conn);
  }

  std::size_t dim_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable wake_;     // stalls end early when the service stops
  std::condition_variable arrived_;  // a request was recorded
  bool stopping_ = false;
  std::vector<Rule> rules_;
  std::vector<Request> requests_;
  std::function<float(const std::string&, const std::string&)> scorer_;
  std::vector<std::thread> handlers_;
  std::thread acceptor_;
};

}  // namespace kvoril_server::fake_inference
