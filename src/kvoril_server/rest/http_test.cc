/*
 * Feeds request bytes through in-memory readers into an `HttpReader`, calls `read_request` on it,
 * and compares the parsed request or the `ReadFailure` kind with a table of expected results. The
 * fake readers own a clock that advances inside `read_some` and is handed to the `HttpReader` as a
 * lambda, so time limits of 30 s are tested without waiting. Writers are checked the other way
 * round: their whole output is collected in a string and compared byte for byte. The last test
 * runs the same reading path over a loopback socket in real time, with a client thread that has to
 * be joined before the loop goes on.
 */
#include "kvoril_server/rest/http.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "kvoril_net/stream.h"

namespace kvoril_server::rest {
namespace {

// Hands out the input in pieces of at most `step` bytes, advancing a fake clock per read.
struct ScriptedReader : Reader {
  std::string data;
  // The default lets the reader's own buffer decide the size of a read; smaller values split lines
  // and bodies across reads.
  std::size_t step = 1u << 20;
  std::size_t pos = 0;
  // Tests pass this to the `HttpReader` through a lambda holding a reference, so an advance made
  // in `read_some` is seen at the next time check.
  std::chrono::steady_clock::time_point clock{};
  std::chrono::steady_clock::duration per_read{};
  IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override {
    // Advanced before the bytes are handed over, and on the read at the end of the data too, so a
    // deadline checked after a read already sees the time that read cost.
    clock += per_read;
    // Once `data` is used up the last term is 0, and the returned 0 is what the reader takes for
    // end of stream.
    std::size_t n = std::min({out.size(), step, data.size() - pos});
    std::memcpy(out.data(), data.data() + pos, n);
    pos += n;
    return n;
  }
};

// Accepts the whole span on each call, so the writers never meet a short write here and `out` is
// the exact answer in order.
struct StringWriter : Writer {
  std::string out;
  IoResult<std::size_t> write_some(std::span<const std::uint8_t> d) override {
    out.append(reinterpret_cast<const char*>(d.data()), d.size());
    return d.size();
  }
  IoResult<void> flush() override { return {}; }
};

std::string body_text(const HttpRequest& r) { return std::string(r.body.begin(), r.body.end()); }

// The table also pins lenient cases: "Connection: close, te" does not turn keep-alive off, the
// later of two Host lines wins with its blanks trimmed, bare line feeds end lines, and an empty
// request line gives an empty method and target. In the chunked case the size "A;ext=1" is hex 10
// with its extension dropped, so the body is 3 + 10 = 13 bytes and the trailer does not reach it.
TEST(ReadRequest, ParsesFieldsAndKeepAliveRules) {
  struct Case {
    std::string input;
    std::string method, target, body;
    bool keep_alive;
    std::optional<std::string> host;
  } cases[] = {
      {"POST /query?x HTTP/1.1\r\nHost: h:1\r\nContent-Length: 8\r\n\r\nSELECT 1", "POST",
       "/query?x", "SELECT 1", true, "h:1"},
      {"GET / HTTP/1.0\r\n\r\n", "GET", "/", "", false, std::nullopt},
      {"GET / http/1.0\r\nConnection: Keep-Alive\r\n\r\n", "GET", "/", "", true, std::nullopt},
      {"GET / HTTP/1.1\r\nConnection: Close\r\n\r\n", "GET", "/", "", false, std::nullopt},
      {"GET / HTTP/1.1\r\nConnection: close, te\r\n\r\n", "GET", "/", "", true, std::nullopt},
      {"GET / HTTP/1.1\r\nhost: a\r\nHOST:  b  \r\n\r\n", "GET", "/", "", true, "b"},
      {"\r\n\r\n", "", "", "", true, std::nullopt},
      {"GET /\n\n", "GET", "/", "", true, std::nullopt},
      {"PUT /x HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", "PUT", "/x",
       "abc", true, std::nullopt},
      {"POST /q HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\nA;ext=1\r\n0123456789\r\n0\r\nX-Trailer: 1\r\n\r\n",
       "POST", "/q", "abc0123456789", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // One byte at a time makes each line span several reads, 7 cuts at uneven places such as
    // inside a CRLF, and the last size gives these short inputs in one read. The parsed result has
    // to be the same for all three.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      ScriptedReader in;
      in.data = c.input;
      in.step = step;
      HttpReader reader(in, 8192, [&] { return in.clock; });
      auto r = read_request(reader);
      ASSERT_TRUE(r.has_value()) << r.error().message;
      // The outer `expected` tells whether reading failed, the optional inside it whether a
      // request came at all; both are checked before `**r` is taken.
      ASSERT_TRUE(r->has_value());
      const HttpRequest& req = **r;
      EXPECT_EQ(req.method, c.method);
      EXPECT_EQ(req.target, c.target);
      EXPECT_EQ(body_text(req), c.body);
      EXPECT_EQ(req.keep_alive, c.keep_alive);
      EXPECT_EQ(req.host, c.host);
      // The parser has no address to put here, since the field belongs to the connection task.
      EXPECT_FALSE(req.peer.has_value());
    }
  }
}

// Both requests fit in one read, so the first call must stop right after "abc" and leave the rest
// buffered for the second. One body byte too many or too few would spoil the next request line.
TEST(ReadRequest, PipelinedRequestsShareTheBuffer) {
  ScriptedReader in;
  in.data =
      "POST /a HTTP/1.1\r\nContent-Length: 3\r\nAuthorization: Basic eDp5\r\n\r\nabc"
      "GET /b HTTP/1.1\r\n\r\n";
  HttpReader reader(in);
  auto a = read_request(reader);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(body_text(**a), "abc");
  EXPECT_EQ((*a)->authorization, "Basic eDp5");
  auto b = read_request(reader);
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->target, "/b");
  // A field of the first request must not carry over to the second on the same connection.
  EXPECT_FALSE((*b)->authorization.has_value());
  auto end = read_request(reader);
  ASSERT_TRUE(end.has_value());
  // End of stream between requests is a success holding nothing, unlike an end inside a head or
  // body, which is Malformed.
  EXPECT_FALSE(end->has_value());
}

// In the size cases, 67108865 and hex 4000001 are the same number, one byte over `kMaxBody`.
// Neither input sends any body, so the refusal has to come from the declared size alone.
TEST(ReadRequest, RefusesAmbiguousOrOversizedInput) {
  // 8200 characters are over the 8192 of `max_line` but far below `max_head`, so the line bound is
  // what refuses it.
  std::string long_line(8200, 'a');
  std::string many_headers;
  // One more than `max_headers`. The lines are about 10 bytes each, roughly 1 KB together, so
  // neither size bound can be the cause.
  for (int i = 0; i < 101; ++i) many_headers += "X-" + std::to_string(i) + ": v\r\n";
  std::string big_head;
  // Each line is 3 + 8000 + 2 = 8005 bytes, under `max_line`. Eight of them make 64040 bytes and
  // still fit in the 65536 of `max_head`; the ninth brings 72045 and crosses it.
  for (int i = 0; i < 9; ++i) big_head += "X: " + std::string(8000, 'b') + "\r\n";
  struct Case {
    std::string input;
    ReadFailure kind;
  } cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", ReadFailure::Malformed},
      {"POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", ReadFailure::Malformed},
      {"POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello", ReadFailure::Malformed},
      {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", ReadFailure::Malformed},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       ReadFailure::Malformed},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       ReadFailure::Malformed},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", ReadFailure::Malformed},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
       ReadFailure::Malformed},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", ReadFailure::Malformed},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n",
       ReadFailure::Malformed},
      {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort", ReadFailure::Malformed},
      {"G\xff\xfe / HTTP/1.1\r\n\r\n", ReadFailure::Malformed},
      {"GET / HTTP/1.1\r\nX: \xc3\r\n\r\n", ReadFailure::Malformed},
      {"GET / HTTP/1.1\r\nHost: a", ReadFailure::Malformed},
      // Field lines that do not frame cleanly: a blank before the name or the colon, no colon,
      // no name, a name that is not a token, a blank line that is not empty.
      {"GET / HTTP/1.1\r\n Host: a\r\n\r\n", ReadFailure::Malformed},
      {"POST / HTTP/1.1\r\nContent-Length : 5\r\n\r\nhello", ReadFailure::Malformed},
      {"POST / HTTP/1.1\r\nContent-Length\t: 5\r\n\r\nhello", ReadFailure::Malformed},
      {"GET / HTTP/1.1\r\nNoColonHere\r\n\r\n", ReadFailure::Malformed},
      {"GET / HTTP/1.1\r\n: empty\r\n\r\n", ReadFailure::Malformed},
      {"GET / HTTP/1.1\r\nX(y): 1\r\n\r\n", ReadFailure::Malformed},
      {"GET / HTTP/1.1\r\nHost: a\r\n \r\n\r\n", ReadFailure::Malformed},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nBad Trailer: 1\r\n\r\n",
       ReadFailure::Malformed},
      {"POST / HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n", ReadFailure::BodyTooLarge},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4000001\r\n",
       ReadFailure::BodyTooLarge},
      // The request line counts against the whole head only, not the field line bound.
      {"GET /" + std::string(64u << 10, 'a') + " HTTP/1.1\r\n\r\n", ReadFailure::HeadTooLarge},
      {"GET / HTTP/1.1\r\nX: " + long_line + "\r\n\r\n", ReadFailure::HeadTooLarge},
      {"GET / HTTP/1.1\r\n" + many_headers + "\r\n", ReadFailure::HeadTooLarge},
      {"GET / HTTP/1.1\r\n" + big_head + "\r\n", ReadFailure::HeadTooLarge},
  };
  for (const auto& c : cases) {
    // Cut short because some inputs are over 64 KB and would flood the output of a failing case.
    SCOPED_TRACE(c.input.substr(0, 80));
    ScriptedReader in;
    in.data = c.input;
    HttpReader reader(in);
    auto r = read_request(reader);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
  }
}

// Prometheus clients put a whole query in the target: 40 KB lines are read.
TEST(ReadRequest, ARequestLineLongerThanAFieldLineIsRead) {
  ScriptedReader in;
  // 40020 bytes: over `max_line` and over the reader's default 8192 byte buffer, yet under
  // `max_head`. The line is therefore pieced together from several reads.
  const std::string target = "/api/v1/query?query=" + std::string(40000, 'a');
  in.data = "GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n";
  HttpReader reader(in);
  auto r = read_request(reader);
  // `error()` may be asked only when `r` holds no value, and this check can also fail on an empty
  // optional, hence the choice in the message.
  ASSERT_TRUE(r && *r) << (r ? "" : r.error().message);
  EXPECT_EQ((*r)->target, target);
}

// With the 67108865 case refused above, this fixes the limit as inclusive: 67108864 bytes are
// still read.
TEST(ReadRequest, BodyOfExactlyTheLimitIsRead) {
  ScriptedReader in;
  in.data = "POST / HTTP/1.1\r\nContent-Length: 67108864\r\n\r\n";
  in.data.append(kMaxBody, 'x');
  HttpReader reader(in);
  auto r = read_request(reader);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->body.size(), kMaxBody);
}

TEST(ReadRequest, TricklingClientsAreCut) {
  ReadLimits limits;
  limits.head_time = std::chrono::seconds(30);
  limits.body_grace = std::chrono::seconds(30);
  // One byte a second: the head is not complete 30 s after its first byte.
  {
    ScriptedReader in;
    in.data = "GET / HTTP/1.1\r\nHost: a-rather-long-host-name-that-takes-a-while\r\n\r\n";
    in.step = 1;
    // The head is 68 bytes and so would take 68 s. The first byte comes at 1 s and the budget of
    // 30 s runs out near byte 31, inside the Host line, which shows that one deadline covers the
    // request line and the fields together.
    in.per_read = std::chrono::seconds(1);
    HttpReader reader(in, 8192, [&] { return in.clock; });
    auto r = read_request(reader, limits);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ReadFailure::TooSlow);
  }
  // After the head, one body byte every 31 s falls below 64 KiB/s once the allowance is spent.
  {
    struct SlowBody : Reader {
      std::string head, body;
      std::size_t sent = 0;
      bool head_sent = false;
      std::chrono::steady_clock::time_point clock{};
      IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override {
        if (!head_sent) {
          head_sent = true;
          // Copies without looking at `out.size()`, so a head used here must fit in what the
          // reader offers; this one is 40 bytes against a buffer of 8192. The clock stands still,
          // leaving the head's own time limit out of play.
          std::memcpy(out.data(), head.data(), head.size());
          return head.size();
        }
        // One second more than `body_grace`. After the first body byte, 1 s past the allowance
        // asks for about 65536 bytes and only 1 has come, so the read ends as TooSlow.
        clock += std::chrono::seconds(31);
        if (sent == body.size()) return std::size_t{0};
        out[0] = static_cast<std::uint8_t>(body[sent++]);
        return std::size_t{1};
      }
    } slow;
    slow.head = "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n";
    slow.body = std::string(100, 'x');
    HttpReader slow_reader(slow, 8192, [&] { return slow.clock; });
    auto got = read_request(slow_reader, limits);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ReadFailure::TooSlow);
  }
  // A fast body after a long pause within the allowance is fine.
  {
    ScriptedReader in;
    in.data = "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x');
    // The 140 bytes come as 60, 60 and 20 at 10, 20 and 30 s. The head is complete in the first
    // read, so the body takes about 20 s. Its 5 bytes a second are far below the floor and pass
    // only because the allowance of 30 s is not spent.
    in.step = 60;
    in.per_read = std::chrono::seconds(10);
    HttpReader reader(in, 8192, [&] { return in.clock; });
    auto r = read_request(reader, limits);
    ASSERT_TRUE(r && *r) << r.error().message;
  }
}

// A declared length is a claim: the buffer grows with the bytes that came, for both framings.
TEST(ReadRequest, BodyBufferGrowsWithArrivingBytes) {
  struct Stalling : Reader {
    std::string data;
    std::size_t pos = 0;
    std::uint64_t reserved_at_end = 0;
    IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override {
      if (pos == data.size()) {
        // Sampled inside the read that reports end of stream, while the request still holds its
        // buffer. After `read_request` returns the bytes have been given back and there would be
        // nothing to measure.
        reserved_at_end = body_bytes_reserved();
        return std::size_t{0};
      }
      std::size_t n = std::min(out.size(), data.size() - pos);
      std::memcpy(out.data(), data.data() + pos, n);
      pos += n;
      return n;
    }
  };
  // Both heads declare 67108863 bytes, one below the limit (hex 3ffffff is the same number), so
  // they pass the size check and reach the body reading with 1000 bytes to come.
  for (std::string head : {"POST / HTTP/1.1\r\nContent-Length: 67108863\r\n\r\n",
                           "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3ffffff\r\n"}) {
    SCOPED_TRACE(head);
    // The counter covers the whole process, so the test works with differences from this value and
    // not with absolute numbers.
    std::uint64_t before = body_bytes_reserved();
    Stalling in;
    in.data = head + std::string(1000, 'x');
    HttpReader reader(in);
    auto r = read_request(reader);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ReadFailure::Malformed);
    // Shows that the buffer is counted at all; without this the upper bound below would also hold
    // for a counter stuck at its old value.
    EXPECT_GT(in.reserved_at_end, before);
    // 1000 bytes arrived against a claim of nearly 64 MiB. The bound leaves room for the growth
    // steps of the buffer but not for reserving what was declared.
    EXPECT_LT(in.reserved_at_end - before, 256u << 10);
    EXPECT_EQ(body_bytes_reserved(), before);  // given back with the request
  }
}

// Header order is part of what is compared. Statuses 422 and 500 both expect the plain phrase
// "Error", and row 2 passes `keep_alive` true yet expects "Connection: close", because the
// overload it picks takes no such flag.
TEST(Writers, HeadsAndConnectionValues) {
  struct Case {
    // Selects the writer in the switch below: 0 text, 1 JSON, 2 JSON that closes, 3 UI file.
    int which;
    bool keep_alive;
    std::uint16_t status;
    std::string expected;
  } cases[] = {
      {0, true, 200, "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\n"
                     "Content-Length: 3\r\nConnection: keep-alive\r\n\r\nok\n"},
      {1, false, 422, "HTTP/1.1 422 Error\r\nContent-Type: application/json\r\n"
                      "Content-Length: 11\r\nConnection: close\r\n\r\n{\"error\":1}"},
      {2, true, 413, "HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json\r\n"
                     "Content-Length: 11\r\nConnection: close\r\n\r\n{\"error\":1}"},
      {3, true, 404, "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\n"
                     "Content-Length: 0\r\nCache-Control: no-cache\r\nContent-Security-Policy: "
                     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' "
                     "data:; connect-src 'self'\r\nX-Content-Type-Options: nosniff\r\n"
                     "Connection: keep-alive\r\n\r\n"},
      {1, true, 500, "HTTP/1.1 500 Error\r\nContent-Type: application/json\r\n"
                     "Content-Length: 11\r\nConnection: keep-alive\r\n\r\n{\"error\":1}"},
  };
  for (const auto& c : cases) {
    StringWriter w;
    base::json::Value v = base::json::Value::object();
    // Serializes to {"error":1}, the 11 bytes that the JSON rows expect as Content-Length.
    v.add_member("error", base::json::Value(1));
    IoResult<void> r;
    switch (c.which) {
      case 0: r = write_text(w, c.keep_alive, c.status, "ok\n"); break;
      case 1: r = write_response(w, c.keep_alive, c.status, v); break;
      case 2: r = write_response(w, c.status, v); break;
      case 3: r = write_ui_file(w, c.keep_alive, c.status, "text/html; charset=utf-8", ""); break;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(w.out, c.expected);
  }
}

// Leftover bits that do not fill a byte are dropped: "TQ" is 010011 010000, giving 01001101 = "M"
// with four bits over, and a lone "T" has only six bits and decodes to nothing without failing. An
// '=' followed by more text counts as a stray byte, as do blanks and the '-' and '_' of the URL
// alphabet. An expected `{}` means failure, while "" means success with no bytes.
TEST(Base64, DecodesStandardAlphabetOnly) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"TWFu", "Man"}, {"TWE=", "Ma"}, {"TWE", "Ma"},      {"TQ", "M"},
      {"T", ""},       {"", ""},       {"TWE=TWE=", {}},   {"TW E=", {}},
      {"-_8=", {}},    {"+/8=", std::string("\xfb\xff", 2)}, {"dTpwOmM6", "u:p:c:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = base64_decode(c.in);
    // Has to stop the test on a mismatch, since the comparison below reads `*c.out` whenever `got`
    // holds a value.
    ASSERT_EQ(got.has_value(), c.out.has_value());
    if (got) {
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.out);
    }
  }
}

// A real client on loopback that sends its bytes one per second loses the connection once the
// head (or the body, after its allowance) falls behind.
TEST(ReadRequest, TricklingSocketIsCutOff) {
  struct Case {
    // When empty, the client trickles a request line instead, so the head limit is tested;
    // otherwise the trickled bytes fall into the body, a chunk-size line or the trailer.
    std::string prefix;  // sent at once
    ReadLimits limits;
    std::string_view message;
  } cases[] = {
      {"", ReadLimits{.head_time = std::chrono::seconds(2)}, "request head too slow"},
      {"POST /query HTTP/1.1\r\nContent-Length: 100\r\n\r\n",
       ReadLimits{.body_grace = std::chrono::seconds(1)}, "request body too slow"},
      // A chunk-size line that never ends is held to the body's floor as well.
      {"POST /query HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       ReadLimits{.body_grace = std::chrono::seconds(1)}, "request body too slow"},
      {"POST /query HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n",
       ReadLimits{.body_grace = std::chrono::seconds(1)}, "request body too slow"},
  };
  for (const auto& c : cases) {
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one and parallel test runs do not collide.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd, 1), 0);
    // The call below writes the chosen port into `a`. It has to come before the thread starts,
    // because the client connects to that same variable.
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::atomic<int> sent{0};
    // Captures the locals of this loop pass by reference, so the thread must be joined before the
    // pass ends.
    std::thread client([&] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
      std::string bytes = c.prefix + "GET /healthz HTTP/1.1";
      if (!c.prefix.empty()) {
        (void)::send(fd, c.prefix.data(), c.prefix.size(), MSG_NOSIGNAL);
        // No line feed among these, so in the chunked cases the size line or trailer line being
        // read never completes.
        bytes = std::string(100, 'x');
      }
      for (char b : bytes) {
        // MSG_NOSIGNAL turns a send on a closed connection into an error return; otherwise SIGPIPE
        // would end the whole test process.
        if (::send(fd, &b, 1, MSG_NOSIGNAL) != 1) break;
        ++sent;
        char probe;
        // Waits a second, or less once the server has hung up.
        timeval tv{.tv_sec = 1, .tv_usec = 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // 0 means the server closed the connection. A timeout returns -1 and the loop sends its
        // next byte, so this call is also what sets the pace of one byte a second.
        if (::recv(fd, &probe, 1, 0) == 0) break;
      }
      ::close(fd);
    });
    int fd = ::accept(lfd, nullptr, nullptr);
    auto stream = kvoril_net::Stream::plain(kvoril_net::Socket(fd));
    auto started = std::chrono::steady_clock::now();
    // No clock is passed, so the limits run on real time here.
    HttpReader reader(stream);
    auto r = read_request(reader, c.limits);
    auto took = std::chrono::steady_clock::now() - started;
    // Must precede the join: the client stops early only when it sees the connection closed, and
    // would otherwise go on for up to 100 seconds.
    stream = kvoril_net::Stream::plain(kvoril_net::Socket());  // hang up
    client.join();
    ::close(lfd);
    // The checks wait until the thread is joined, because a failing ASSERT returns from the test
    // and destroying a joinable `std::thread` terminates the process.
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, ReadFailure::TooSlow);
    EXPECT_EQ(r.error().message, c.message);
    // The limits are 1 or 2 s, so a cut is due after about 2 to 3 s; the rest is slack for a
    // loaded machine.
    EXPECT_LT(took, std::chrono::seconds(6));
    // Confirms from the client's side that it was cut off, long before its 21 or 100 bytes were
    // out.
    EXPECT_LT(sent.load(), 8) << c.message;
  }
}

}  // namespace
}  // namespace kvoril_server::rest
