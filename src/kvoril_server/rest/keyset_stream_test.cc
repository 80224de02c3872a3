/*
 * Drives the paging loop with prepared pages and checks the raw HTTP output. Most of the checks
 * use an in-memory writer and a queue of responses, recording the key each page statement starts
 * after. They cover joined pages, failures before the head, which must leave no output, and
 * failures after it, which must show up in an unfinished body. The last test serves a stalled
 * cursor over a loopback socket to a real curl process.
 */
#include "kvoril_server/rest/keyset_stream.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <deque>
#include <thread>

#include <nlohmann/json.hpp>

#include "kvoril_net/stream.h"
#include "kvoril_server/rest/testing_chunked.h"

namespace kvoril_server::rest {
namespace {

namespace msg = kvoril_proto::message;
namespace ast = kvoril_sql::ast;
using kvoril_types::value::Value;

struct Sink : Writer {
  std::string out;
  // Accepts the whole span in one call and never fails, so these tests don't reach the loop's
  // write-error paths.
  IoResult<std::size_t> write_some(std::span<const std::uint8_t> d) override {
    out.append(reinterpret_cast<const char*>(d.data()), d.size());
    return d.size();
  }
  IoResult<void> flush() override { return {}; }
};

// Builds rows with keys counting up from first and v ten times the key: page(1, 2) holds [10, 1]
// and [20, 2]. The factor makes a leaked key easy to tell from a visible value.
msg::Response page(std::int64_t first, std::size_t count) {
  msg::Rows rows{{"v", "k"}, {}};
  for (std::size_t i = 0; i < count; ++i) {
    std::int64_t k = first + static_cast<std::int64_t>(i);
    rows.rows.push_back(msg::Row{Value::from_int(k * 10), Value::from_int(k)});
  }
  return msg::Response{std::move(rows)};
}

using kvoril_server::rest::testing::dechunk;

struct Streamed {
  std::string raw;
  StreamOutcome outcome;
  bool close = false;
  std::uint64_t sent = 0;
  std::vector<std::string> pages;  // the page statements asked for
};

// Streams the pages in order; the plan pages on "k", appended after the projected "v".
Streamed stream(std::deque<msg::Response> pages) {
  ast::Select select;
  select.items.push_back(kvoril_sql::ast::SelectItem::of(ast::Expr::column("v")));
  select.from = "t";
  // key_index 1 must match the place of "k" in the rows page() builds, and key_appended makes the
  // loop strip that column.
  binary::KeysetPlan plan{.key_column = "k", .key_index = 1, .key_appended = true};
  Streamed r;
  Sink sink;
  // keep_alive is passed as true, so r.close can only turn true through a failure after the head.
  auto outcome = stream_keyset_pages(sink, select, plan, true, r.close, r.sent,
                                     [&](ast::Select page) {
                                       // Records the key the page starts after, or "none" when the
                                       // statement has no start key, as for the first page.
                                       std::string after = "none";
                                       if (page.after)
                                         if (auto* l = std::get_if<ast::Expr::Literal>(
                                                 &page.after->front().node))
                                           after = l->value.to_json().dump();
                                       r.pages.push_back(after);
                                       // A test must queue as many pages as the loop will ask for,
                                       // because front() on an empty deque is undefined.
                                       msg::Response next = std::move(pages.front());
                                       pages.pop_front();
                                       return next;
                                     });
  EXPECT_TRUE(outcome);
  r.outcome = *outcome;
  r.raw = sink.out;
  return r;
}

TEST(KeysetStream, PagesBecomeOneBody) {
  // An empty first page still answers the visible columns.
  Streamed empty = stream({page(0, 0)});
  EXPECT_EQ(empty.outcome, StreamOutcome::Served);
  EXPECT_EQ(dechunk(empty.raw), std::pair(std::string(R"({"columns":["v"],"rows":[]})"), true));
  EXPECT_FALSE(empty.close);

  // A full page asks for the next one, which starts after its last key; an empty second page
  // ends the answer, and rows of two pages are joined by exactly one comma.
  Streamed two = stream({page(1, 1024), page(1025, 2)});
  ASSERT_EQ(two.pages.size(), 2u);
  EXPECT_EQ(two.pages, (std::vector<std::string>{"none", "1024"}));
  auto [body, ended] = dechunk(two.raw);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(body.starts_with(R"({"columns":["v"],"rows":[[10],[20],)")) << body.substr(0, 60);
  EXPECT_NE(body.find("[10240],[10250],[10260]]}"), std::string::npos);
  EXPECT_EQ(body.find(",,"), std::string::npos);
  // The count covers the JSON text alone, without the head or the chunk framing.
  EXPECT_EQ(two.sent, body.size());
  // Exactly 1024 rows look like a full page, so the loop asks again and the empty answer closes
  // the array.
  Streamed exact = stream({page(1, 1024), page(0, 0)});
  EXPECT_TRUE(dechunk(exact.raw).second);
  EXPECT_TRUE(dechunk(exact.raw).first.ends_with("[10240]]}"));
}

TEST(KeysetStream, FailuresBeforeTheHeadFallBackAndAfterItEndInTheBody) {
  // The row has one value while the key is expected at index 1, so the cursor can't be read.
  msg::Response shortRow{msg::Rows{{"v", "k"}, {msg::Row{Value::from_int(1)}}}};
  for (auto first : {msg::Response{msg::Error{"no such table"}}, shortRow,
                     msg::Response{msg::Mutation{1}}}) {
    Streamed r = stream({first});
    EXPECT_EQ(r.outcome, StreamOutcome::FallBack);
    EXPECT_EQ(r.raw, "");
    EXPECT_FALSE(r.close);
  }
  // Each second page fails in its own way. page(1022, 3) ends at key 1024, the same key the first
  // page ended on, so the cursor didn't advance; the empty row has no key at index 1.
  struct Case {
    msg::Response second;
    std::string tail;
  } cases[] = {
      {page(1022, 3), R"(],"error":"streaming cursor did not advance"})"},
      {msg::Response{msg::Error{"disk \"full\""}}, R"(],"error":"disk \"full\""})"},
      {msg::Response{msg::Rows{{"v", "k"}, {msg::Row{}}}},
       R"(],"error":"streaming cursor lost mid-page"})"},
      {msg::Response{msg::Ddl{}}, R"(],"error":"unexpected page response: )"},
  };
  for (auto& c : cases) {
    // The first page has to be full, or the loop would finish without asking for the failing one.
    Streamed r = stream({page(1, 1024), std::move(c.second)});
    EXPECT_EQ(r.outcome, StreamOutcome::Served);
    EXPECT_TRUE(r.close);
    auto [body, ended] = dechunk(r.raw);
    EXPECT_FALSE(ended) << c.tail;
    // The error follows directly after [10240], the first page's last row, which shows that no row
    // of the failing page was written.
    EXPECT_NE(body.find("[10240]" + c.tail), std::string::npos) << body.substr(body.size() - 80);
    EXPECT_TRUE(body.ends_with("}"));
    EXPECT_EQ(r.sent, body.size());
  }
}

// Over a real socket, curl sees the stalled cursor as a document that ends in an error and a
// body that never finished.
TEST(KeysetStream, CurlSeesTheStalledCursorTrailer) {
  // Close-on-exec keeps the listening socket out of the curl process that popen starts.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  // The port was left at 0, so bind picked a free one; getsockname stores it in a for the curl
  // command.
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  // The socket already listens at this point, so curl can connect even before the thread reaches
  // accept.
  std::thread server([lfd] {
    int fd = ::accept(lfd, nullptr, nullptr);
    auto s = kvoril_net::Stream::plain(kvoril_net::Socket(fd));
    std::array<char, 4096> req{};
    (void)::read(fd, req.data(), req.size());
    ast::Select select;
    select.items.push_back(kvoril_sql::ast::SelectItem::of(ast::Expr::column("k")));
    select.from = "t";
    // Here "k" is itself the selected column, so it sits at index 0 and nothing is stripped.
    binary::KeysetPlan plan{.key_column = "k", .key_index = 0, .key_appended = false};
    bool close = false;
    std::uint64_t sent = 0;
    (void)stream_keyset_pages(s, select, plan, true, close, sent, [](ast::Select) {
      // Every page is full and ends at key 7. The first passes since there is no cursor yet; the
      // second repeats the key and stops the stream.
      msg::Rows rows{{"k"}, {}};
      for (int i = 0; i < 1024; ++i) rows.rows.push_back(msg::Row{Value::from_int(7)});
      return msg::Response{std::move(rows)};
    });
  });
  // The shell prints curl's exit code into the same output, where the test can search for it along
  // with curl's error text.
  std::string cmd = "curl -sS -XPOST http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) +
                    "/query -d 'SELECT k FROM t' 2>&1; echo \" exit=$?\"";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  server.join();
  ::close(lfd);
  EXPECT_NE(out.find(R"([7]],"error":"streaming cursor did not advance"})"), std::string::npos)
      << out.substr(out.size() > 300 ? out.size() - 300 : 0);
  // curl reports the missing end chunk (exit 18: transfer closed with data outstanding).
  EXPECT_NE(out.find(" exit=18"), std::string::npos) << out.substr(out.size() - 200);
}

}  // namespace
}  // namespace kvoril_server::rest
