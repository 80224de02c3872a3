/*
 * Checks the byte format of requests and filter expressions that cluster members exchange, and the
 * errors the decoder gives for damaged input. Hand-written hex is compared with the encoder's
 * output and fed to the decoder, so neither side can drift unnoticed even if both change alike. A
 * generator then builds each request kind through the fill overloads and sends it through encode
 * and decode. Expressions are also tested on their own, by way of put_expr and a Cur, including
 * the depth bound and has_wire_form. The tests share helpers but no mutable state; the one that
 * lowers a process limit does so in forked children.
 */
#include "kvoril_cluster/internode/request.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "kvoril_cluster/internode/wire_testing.h"
#include "kvoril_types/test_bytes.h"

namespace kvoril_cluster::internode {
namespace {

using kvoril_sql::ast::BinaryOp;
using kvoril_sql::ast::UnaryOp;
using kvoril_types::testing::unhex;
using testing::Gen;
using testing::Value;

// Folds both outcomes into one string, so a single comparison covers success and the exact error,
// and a failing check prints the decoder's own text.
std::string text_of(const WireResult<Request>& r) {
  return r ? "ok" : std::string(r.error().to_string());
}

// Writes the bare expression, without the opcode, table and presence byte that surround a filter
// inside a request.
Bytes expr_bytes(const Expr& e) {
  Bytes out;
  put_expr(out, e);
  return out;
}

// Reads one expression from the start of the bytes. It does not look at where the cursor stops, so
// bytes behind a complete expression do not show in the result.
WireResult<Expr> read_expr(const Bytes& b) {
  Cur c(b);
  return c.expr();
}

// Takes the first buffer by value and appends to that copy, so calls can be nested and a shared
// piece such as a_bytes can be used many times.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A round trip alone would still pass if writer and reader changed in the same way. Comparing each
// side with fixed hex catches that.
TEST(InternodeRequest, GoldenBytes) {
  struct Case {
    const char* name;
    Request request;
    const char* hex;
  };
  // The delete case reads: opcode 02, table length 01000000 (little-endian 1), "t" as 74, key
  // length 1, key 01, then the stamp Hlc{2, 3} as eight bytes holding 2 and four holding 3.
  // Lengths, counts and limits are little-endian while stamps are big-endian, so the two must not
  // share a helper blindly.
  const Case cases[] = {
      {"delete", Request::Delete{"t", {0x01}, Hlc{2, 3}},
       "02 01000000 74 01000000 01 0000000000000002 00000003"},
      {"first page", Request::ScanPage{"t", std::nullopt, 10}, "13 01000000 74 00 0a000000"},
      {"next page", Request::ScanPage{"t", Bytes{0xaa}, 10},
       "13 01000000 74 01 01000000 aa 0a000000"},
      {"ping", Request::Ping{}, "05"},
      {"drain has no table", Request::Drain{{{"n1", "127.0.0.11:7001"}}},
       "0b 01000000 02000000 6e31 0f000000 3132372e302e302e31313a37303031"},
      {"matchers", Request::TsSeriesSets{"m", {{true, "a", "b"}}},
       "28 01000000 6d 01000000 01 01000000 61 01000000 62"},
      {"vector", Request::VectorSearch{"v", {1.0f}, 3},
       "08 01000000 76 01000000 0000803f 03000000"},
      {"sorted candidates without filter",
       Request::SortedCandidates{"t", std::nullopt, "c", true, 5},
       "1e 01000000 74 00 01000000 63 01 05000000"},
      {"table version", Request::TableVersion{"t", {}}, "31 01000000 74"},
      {"table version since a count", Request::TableVersion{"t", {0x0102}},
       "31 01000000 74 01 0201000000000000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.request.encode(), unhex(c.hex)) << c.name;
    auto back = Request::decode(unhex(c.hex));
    ASSERT_TRUE(back) << c.name << ": " << text_of(back);
    EXPECT_TRUE(*back == c.request) << c.name;
  }
  Bytes framed = {0xde, 0xad};
  Request(Request::Ping{}).encode_into(framed);
  EXPECT_EQ(framed, (Bytes{0xde, 0xad, 0x05})) << "appends behind what the buffer holds";
}

TEST(InternodeRequest, DecoderTexts) {
  // The byte c3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte. The length of
  // 2 is correct, so the text check fails and not the bounds check.
  const Bytes bad_utf8_table = unhex("06 02000000 c328 00000000");
  // Each message is broken in one place, and the text shows which check fires first. With binary
  // op 12 the message ends right after the operator yet gives "bad binary op", not "short", so the
  // operator has to be checked before the operands are read. The membership case has seven bytes
  // where its epoch needs eight.
  const struct {
    const char* name;
    Bytes message;
    const char* text;
  } cases[] = {
      {"empty", {}, "short"},
      {"opcode 0", {0x00}, "unknown request op"},
      {"opcode 50", {0x32}, "unknown request op"},
      {"opcode 255", {0xff}, "unknown request op"},
      {"set membership without its epoch", unhex("09 01020304050607"), "short"},
      {"string body past the end", unhex("03 05000000 6162"), "short"},
      {"string not utf-8", bad_utf8_table, "bad utf-8"},
      {"missing last field", unhex("02 01000000 74 01000000 01 00000000000000"), "short"},
      {"filter literal with a spare byte", unhex("0e 01000000 74 00 02000000 0000"), "bad value"},
      {"filter unary op 2", unhex("0e 01000000 74 02 02 01 01000000 61"), "bad unary op"},
      {"filter binary op 12", unhex("0e 01000000 74 03 0c"), "bad binary op"},
      {"filter tag 8", unhex("0e 01000000 74 08"), "unsupported filter expr"},
      {"filter of a parameter", unhex("0e 01000000 74 03 00 01 01000000 61 ff"),
       "unsupported filter expr"},
      {"filter ends in the operator", unhex("0e 01000000 74 03"), "short"},
      {"list shorter than its count", unhex("22 01000000 74 03000000 01000000 aa"), "short"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(Request::decode(c.message)), c.text) << c.name;
  // The same bytes in a byte-string field are taken as they are.
  auto keys = Request::decode(unhex("22 01000000 74 01000000 02000000 c328"));
  ASSERT_TRUE(keys);
  EXPECT_EQ(std::get<Request::KeysPresent>(keys->kind).keys, (Keys{{0xc3, 0x28}}));
}

// The cursor starts at position 2 of 3. Adding the largest size_t would wrap to 1, which looks
// like a valid end, so the sum must be checked before it is compared with the length. Taking 2
// would end at 4 and is merely short. Neither failure moves the cursor: the next take still
// returns the byte at index 2.
TEST(InternodeCursor, PositionArithmeticThatWouldWrapIsOverflow) {
  const Bytes data = {1, 2, 3};
  Cur c(data, 2);
  EXPECT_EQ(c.take(std::numeric_limits<std::size_t>::max()).error().to_string(), "overflow");
  EXPECT_EQ(c.take(2).error().to_string(), "short");
  EXPECT_EQ(c.take(1).value()[0], 3);
  EXPECT_EQ(c.remaining(), 0u);
}

// For these opcodes the decoder stops after the first byte. Whatever follows neither fails the
// message nor becomes part of the request, so encoding it again gives the opcode alone.
TEST(InternodeRequest, FieldlessKindsIgnoreTrailingBytes) {
  for (std::uint8_t op : {5, 12, 13, 15, 17, 29, 38, 39, 45}) {
    auto alone = Request::decode(Bytes{op});
    auto trailed = Request::decode(Bytes{op, 0xff, 0x00, 0x17});
    ASSERT_TRUE(alone && trailed) << int(op);
    EXPECT_EQ(alone->opcode(), op);
    EXPECT_TRUE(*alone == *trailed) << int(op);
    EXPECT_EQ(alone->encode(), Bytes{op});
  }
}

TEST(InternodeRequest, PresenceAndFlagBytes) {
  // Presence byte 2 of an optional byte string is absent, and the next field follows at once.
  auto page = Request::decode(unhex("13 01000000 74 02 0a000000"));
  // Had the 2 counted as present, 0a000000 would have been taken as a key length of ten with
  // nothing behind it, and the decode would have failed as short.
  ASSERT_TRUE(page) << text_of(page);
  const auto& p = std::get<Request::ScanPage>(page->kind);
  EXPECT_FALSE(p.after.has_value());
  EXPECT_EQ(p.limit, 10u);
  // Presence byte 2 of an optional expression is present; flag bytes of 7 read as true.
  auto sorted = Request::decode(unhex("1e 01000000 74 02 01 01000000 61 01000000 63 07 05000000"));
  ASSERT_TRUE(sorted) << text_of(sorted);
  const auto& s = std::get<Request::SortedCandidates>(sorted->kind);
  ASSERT_TRUE(s.filter.has_value());
  EXPECT_TRUE(*s.filter == Expr::column("a"));
  EXPECT_TRUE(s.descending);
  auto matchers = Request::decode(unhex("28 01000000 6d 01000000 07 00000000 00000000"));
  ASSERT_TRUE(matchers);
  // The two zero words behind the flag are the lengths of an empty name and an empty value, which
  // are accepted.
  EXPECT_TRUE(std::get<Request::TsSeriesSets>(matchers->kind).matchers.at(0).negated);
  // A tombstone keeps its document bytes as sent; a row flag of 7 is live.
  auto batch = Request::decode(
      unhex("12 01000000 74 02000000 01000000 01 01000000 ee 000000000000000100000000 00"
            "01000000 02 00000000 000000000000000200000000 07"));
  ASSERT_TRUE(batch) << text_of(batch);
  const auto& rows = std::get<Request::Batch>(batch->kind).rows;
  // The second row has a document length of zero and is still live, so presence comes from the
  // row's last byte and not from whether the document is empty.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].present);
  EXPECT_EQ(rows[0].document, Bytes{0xee});
  EXPECT_TRUE(rows[1].present);
}

TEST(InternodeRequest, TrailingCountIsReadOnlyBehindItsPresenceByte) {
  // What follows the table when no count is sent: a clock trailer, a short count, another
  // presence byte. None of it is the field, and the decoder leaves it where it is.
  const struct {
    const char* name;
    const char* hex;
    std::optional<std::uint64_t> since;
    // Offset at which the decoder stopped. Opcode, table length and name take 1 + 4 + 1 = 6 bytes;
    // an accepted count adds its presence byte and eight more, giving 15. When the count is cut
    // short the offset is 6 again, so the presence byte is handed back too and the caller can look
    // for a trailer there.
    std::size_t end;
  } cases[] = {
      {"nothing", "31 01000000 74", std::nullopt, 6},
      {"clock trailer", "31 01000000 74 ce 14000000 000000000000000100000000 0200000000000000",
       std::nullopt, 6},
      {"count one byte short", "31 01000000 74 01 02010000000000", std::nullopt, 6},
      {"presence byte 2", "31 01000000 74 02 0201000000000000", std::nullopt, 6},
      {"count then clock trailer",
       "31 01000000 74 01 0300000000000000 ce 14000000 000000000000000100000000 0200000000000000",
       3, 15},
  };
  for (const auto& c : cases) {
    std::size_t end = 0;
    auto got = Request::decode(unhex(c.hex), &end);
    ASSERT_TRUE(got) << c.name << ": " << text_of(got);
    EXPECT_EQ(std::get<Request::TableVersion>(got->kind).since.value, c.since) << c.name;
    EXPECT_EQ(end, c.end) << c.name;
  }
}

// An Execute from an older member ends at its stamp; the incarnation is read only behind its
// presence byte, so a clock trailer there is left alone.
TEST(InternodeRequest, ExecuteIncarnationIsReadOnlyBehindItsPresenceByte) {
  // The last member is set, so the encoder must write presence byte 01 and then a twelve-byte
  // stamp behind the request's own stamp.
  const Request::Execute with{"d", "x", Hlc{1, 2}, {Hlc{3, 4}}};
  EXPECT_EQ(Request(with).encode(), unhex("04 01000000 64 01000000 78 000000000000000100000002"
                                          " 01 000000000000000300000004"));
  const struct {
    const char* name;
    const char* hex;
    std::optional<Hlc> incarnation;
    // The required part is 1 + 5 + 5 + 12 = 23 bytes: opcode, two one-letter strings with their
    // lengths, and a stamp. A complete incarnation adds 1 + 12, giving 36. An incomplete one
    // leaves the offset at 23 and is no error.
    std::size_t end;
  } cases[] = {
      {"older member", "04 01000000 64 01000000 78 000000000000000100000002", std::nullopt, 23},
      {"clock trailer",
       "04 01000000 64 01000000 78 000000000000000100000002"
       " ce 14000000 000000000000000100000000 0200000000000000",
       std::nullopt, 23},
      {"incarnation one byte short",
       "04 01000000 64 01000000 78 000000000000000100000002 01 0000000000000003000000",
       std::nullopt, 23},
      {"incarnation then clock trailer",
       "04 01000000 64 01000000 78 000000000000000100000002 01 000000000000000300000004"
       " ce 14000000 000000000000000100000000 0200000000000000",
       Hlc{3, 4}, 36},
  };
  for (const auto& c : cases) {
    std::size_t end = 0;
    auto got = Request::decode(unhex(c.hex), &end);
    ASSERT_TRUE(got) << c.name << ": " << text_of(got);
    const auto& e = std::get<Request::Execute>(got->kind);
    EXPECT_EQ(e.statement, "x") << c.name;
    EXPECT_EQ(e.incarnation.value, c.incarnation) << c.name;
    EXPECT_EQ(end, c.end) << c.name;
  }
}

// Fills every member of a kind from the generator.
void fill(Gen& g, std::string& v) { v = g.text(); }
void fill(Gen& g, Bytes& v) { v = g.bytes(); }
// When the draw is zero the member is left untouched. It is empty then, because generate starts
// from a fresh value.
void fill(Gen& g, std::optional<Bytes>& v) {
  if (g.u(2)) v = g.bytes();
}
void fill(Gen& g, Hlc& v) { v = g.stamp(); }
void fill(Gen& g, bool& v) { v = g.u(2) == 1; }
void fill(Gen& g, std::uint32_t& v) { v = static_cast<std::uint32_t>(g.rng()); }
void fill(Gen& g, std::uint64_t& v) { v = g.rng(); }
void fill(Gen& g, std::int64_t& v) { v = static_cast<std::int64_t>(g.rng()); }
void fill(Gen& g, Pairs& v) { v = g.pairs(); }
void fill(Gen& g, std::vector<Row>& v) { v = g.rows(); }
void fill(Gen& g, Expr& v) { v = g.expr(); }
void fill(Gen& g, std::optional<Expr>& v) {
  if (g.u(2)) v = g.expr();
}
// Left out: a message cut inside a trailing field reads without it rather than failing, which
// the prefix check below would take for a fault (the field's own test covers it).
void fill(Gen&, TrailingU64& v) { v.value.reset(); }
void fill(Gen&, TrailingStamp& v) { v.value.reset(); }
void fill(Gen& g, Keys& v) {
  v.resize(g.count());
  for (auto& k : v) k = g.bytes();
}
void fill(Gen& g, std::vector<float>& v) {
  v.resize(g.count());
  for (auto& f : v) f = static_cast<float>(g.real());
}
void fill(Gen& g, Matchers& v) {
  v.resize(g.count());
  // Braced initialisers are evaluated from left to right, so the draws happen in a fixed order and
  // a seed gives the same matcher again. Function arguments would not promise that.
  for (auto& m : v) m = Matcher{g.u(2) == 1, g.text(), g.text()};
}
void fill(Gen& g, Samples& v) {
  v.resize(g.count());
  for (auto& s : v) s = Sample{g.pairs(), static_cast<std::int64_t>(g.rng()), g.real()};
}
void fill(Gen& g, std::vector<Highlight>& v) {
  v.resize(g.count());
  for (auto& h : v) h = Highlight{g.text(), static_cast<std::uint32_t>(g.rng())};
}

template <std::size_t I>
Request generate(Gen& g) {
  std::variant_alternative_t<I, Request::Kind> k;
  std::apply([&](auto&... member) { (fill(g, member), ...); }, k.fields());
  return Request(std::move(k));
}

// Makes one request for each index. The braced list runs the calls in index order, so all kinds
// draw from the same generator in a repeatable sequence.
template <std::size_t... I>
std::vector<Request> generate_all(Gen& g, std::index_sequence<I...>) {
  return {generate<I>(g)...};
}

// A new request kind is picked up here through the size of the variant, but the opcode checks at
// the end must be raised with it.
TEST(InternodeRequest, EveryKindRoundTrips) {
  std::set<int> opcodes;
  for (int mode : {0, 1, 2}) {
    // Long lists cost the most; a few seeds cover them.
    for (std::uint64_t seed = 1; seed <= (mode == 2 ? 3u : 12u); ++seed) {
      // Multiplying by 7919 keeps the seeds apart across modes: seed 1 in mode 2 gives 7921, and
      // seed 2 in mode 0 gives 15838. A seed printed by a failure has to go through the same
      // formula to repeat the run.
      Gen g(seed * 7919 + mode, mode);
      auto all = generate_all(g, std::make_index_sequence<std::variant_size_v<Request::Kind>>());
      for (const Request& r : all) {
        opcodes.insert(r.opcode());
        const Bytes wire = r.encode();
        auto back = Request::decode(wire);
        ASSERT_TRUE(back) << "op " << int(r.opcode()) << " seed " << seed << ": " << text_of(back);
        EXPECT_TRUE(*back == r) << "op " << int(r.opcode()) << " seed " << seed;
        // Every strict prefix that ends inside a field is refused.
        if (wire.size() > 1) {
          // Only the last byte is cut off. That lands inside a required field because fill leaves
          // the optional trailing ones empty.
          EXPECT_EQ(text_of(Request::decode(std::span(wire).first(wire.size() - 1))), "short")
              << "op " << int(r.opcode());
        }
      }
    }
  }
  // Together the three checks prove that the opcodes are exactly 1 to 49: 49 distinct values, the
  // lowest 1 and the highest 49, leave no room for a gap or for two kinds sharing one.
  EXPECT_EQ(opcodes.size(), 49u);
  EXPECT_EQ(*opcodes.begin(), 1);
  EXPECT_EQ(*opcodes.rbegin(), 49);
}

TEST(InternodeRequest, HugeCountFailsShortWithoutReserving) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit is meaningless under AddressSanitizer";
#else
  // 4,000,000,000 announced, a few bytes given. Each list kind runs in a child whose address
  // space cannot hold a reservation for the announced count.
  const Bytes messages[] = {
      unhex("12 01000000 74 00286bee 01020304"),                         // rows
      unhex("22 01000000 74 00286bee 01020304"),                         // keys
      unhex("0e 01000000 74 05 01 01000000 61 00286bee 01"),             // in-list items
      unhex("14 01000000 74 00286bee 01020304"),                         // samples
      unhex("1b 01000000 74 00000000 00000000 00000000 00286bee 0102"),  // highlights
      unhex("0e 01000000 74 00 00286bee 01020304"),                      // a literal's length
  };
  for (const Bytes& m : messages) {
    // The limit set below cannot be raised again by an ordinary process, so it is applied in a
    // child and the test process keeps its own.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::ifstream statm("/proc/self/statm");
      std::uint64_t pages = 0;
      statm >> pages;
      // The first number in statm is the total mapped size in pages. The child may grow by 256 MiB
      // beyond that, enough for an honest decode, while even one byte for each of the
      // 4,000,000,000 announced elements would not fit.
      const rlim_t limit = pages * sysconf(_SC_PAGESIZE) + (256u << 20);
      rlimit rl{limit, limit};
      setrlimit(RLIMIT_AS, &rl);
      try {
        auto r = Request::decode(m);
        // The child reports through its exit status: 0 for the expected "short", 1 for any other
        // result, 2 for an exception such as a failed allocation. It leaves by _exit so that it
        // does not run the exit handlers or flush the buffers inherited from the test process.
        _exit(!r && r.error().to_string() == "short" ? 0 : 1);
      } catch (...) {
        _exit(2);
      }
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal has not exited normally, so a crash in the decoder fails here as
    // well.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << " for op " << int(m[0]);
  }
#endif
}

TEST(InternodeExpr, GoldenBytes) {
  const Expr a = Expr::column("a");
  const Bytes five = Value::from_int(5).encode();
  const Bytes a_bytes = unhex("01 01000000 61");
  // An operator byte stands before its operands, while flags come after them. For "a = 5" that is
  // tag 03, operator 00, the column, then tag 00 with length 9 and the encoded value. An in-list
  // writes its operand, a count, the items and the negation flag; a like writes both operands,
  // then the case flag, then the negation flag.
  const struct {
    const char* name;
    Expr e;
    Bytes bytes;
  } cases[] = {
      {"a = 5", Expr::binary(BinaryOp::Eq, a, Expr::literal(Value::from_int(5))),
       cat(unhex("03 00 01 01000000 61 00 09000000"), five)},
      {"not a", Expr::unary(UnaryOp::Not, a), cat(unhex("02 00"), a_bytes)},
      {"-a", Expr::unary(UnaryOp::Neg, a), cat(unhex("02 01"), a_bytes)},
      {"a / a", Expr::binary(BinaryOp::Div, a, a), cat(cat(unhex("03 0b"), a_bytes), a_bytes)},
      {"a in ()", Expr(Expr::InList{a, {}, false}),
       cat(cat(unhex("05"), a_bytes), unhex("00000000 00"))},
      {"a is not null", Expr(Expr::IsNull{a, true}), cat(cat(unhex("04"), a_bytes), unhex("01"))},
      {"a not between a and a", Expr(Expr::Between{a, a, a, true}),
       cat(cat(cat(cat(unhex("06"), a_bytes), a_bytes), a_bytes), unhex("01"))},
      {"a ilike a", Expr(Expr::Like{a, a, true, false}),
       cat(cat(cat(unhex("07"), a_bytes), a_bytes), unhex("01 00"))},
      {"a not like a", Expr(Expr::Like{a, a, false, true}),
       cat(cat(cat(unhex("07"), a_bytes), a_bytes), unhex("00 01"))},
  };
  // The hex for "a = 5" spells out a literal length of 09000000. If the value encoding changed
  // size, this would point at the cause before the comparison fails.
  ASSERT_EQ(five.size(), 9u);
  for (const auto& c : cases) {
    const Bytes& want = c.bytes;
    EXPECT_EQ(expr_bytes(c.e), want) << c.name;
    auto back = read_expr(want);
    ASSERT_TRUE(back) << c.name << ": " << back.error().to_string();
    EXPECT_TRUE(*back == c.e) << c.name;
  }
  // Kinds without a wire form write 255 and nothing else; the reader refuses them.
  const Expr with_param = Expr::binary(BinaryOp::Eq, a, Expr::parameter(0));
  // The 255 replaces only the parameter. The operator and left operand are already in the buffer,
  // so the output looks like a normal expression up to that byte.
  EXPECT_EQ(expr_bytes(with_param), unhex("03 00 01 01000000 61 ff"));
  EXPECT_EQ(read_expr(unhex("03 00 01 01000000 61 ff")).error().to_string(),
            "unsupported filter expr");
  // The column argument could be written on its own, but the call's children are not visited.
  EXPECT_EQ(expr_bytes(Expr::func("abs", {a})), unhex("ff"));
}

TEST(InternodeExpr, FlagsAndOperatorBounds) {
  auto between = read_expr(
      cat(cat(cat(cat(unhex("06"), expr_bytes(Expr::column("a"))), expr_bytes(Expr::column("b"))),
              expr_bytes(Expr::column("c"))),
          unhex("02")));
  ASSERT_TRUE(between);
  EXPECT_TRUE(between->get_if<Expr::Between>()->negated);
  // Operator 1 is the highest unary operator accepted and 2 the first refused, which fixes both
  // sides of the bound.
  EXPECT_TRUE(read_expr(cat(unhex("02 01"), expr_bytes(Expr::column("a")))));
  EXPECT_EQ(read_expr(cat(unhex("02 02"), expr_bytes(Expr::column("a")))).error().to_string(),
            "bad unary op");
  EXPECT_EQ(read_expr(unhex("03 0c")).error().to_string(), "bad binary op");
  EXPECT_EQ(read_expr(unhex("01 02000000 c328")).error().to_string(), "bad utf-8");
  // The operand is complete here; what is missing is the negation flag that ends a null test.
  EXPECT_EQ(read_expr(unhex("04 01 01000000 61")).error().to_string(), "short");
}

TEST(InternodeExpr, NestingStopsAtTheDepthBound) {
  // The count includes the leaf: chain(256) is 255 nots around one column, and chain(1) is the
  // bare column.
  auto chain = [](int nodes) {
    Expr e = Expr::column("x");
    for (int i = 1; i < nodes; ++i) e = Expr::unary(UnaryOp::Not, std::move(e));
    return e;
  };
  // 256 levels travel.
  const Expr deepest = chain(kMaxExprDepth);
  auto back = read_expr(expr_bytes(deepest));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_TRUE(*back == deepest);
  // One more: the writer puts 255 where the leaf would be, and the reader refuses it.
  const Bytes over = expr_bytes(chain(kMaxExprDepth + 1));
  // With 257 nodes there are 256 nots of two bytes each and one marker byte, 513 in all. The leaf
  // would have taken six bytes, so the size also proves that it was not written.
  EXPECT_EQ(over.size(), 2u * kMaxExprDepth + 1);
  EXPECT_EQ(over.back(), kNoWireForm);
  EXPECT_EQ(read_expr(over).error().to_string(), "unsupported filter expr");
  // A crafted million-level frame is refused without exhausting the stack.
  Bytes crafted;
  for (int i = 0; i < 1000000; ++i) crafted.insert(crafted.end(), {0x02, 0x00});
  // The input also ends without a leaf, so "short" would mean that the reader had walked all
  // million levels. This text shows that it stopped at the depth bound.
  EXPECT_EQ(read_expr(crafted).error().to_string(), "unsupported filter expr");
}

// The sender's test of a filter agrees with what a member can read back.
TEST(InternodeExpr, HasWireFormExactlyWhenTheReaderTakesItBack) {
  const Expr a = Expr::column("a");
  const Expr five = Expr::literal(Value::from_int(5));
  const Expr f = Expr::func("abs", {a});
  auto nots = [](int nodes) {
    Expr e = Expr::column("x");
    for (int i = 1; i < nodes; ++i) e = Expr::unary(UnaryOp::Not, std::move(e));
    return e;
  };
  // The failing cases place the unsupported node in different child positions: either side of an
  // operator, a list item, a range bound, a pattern, the operand of a null test. A walk that
  // skipped one of those children would answer true for its case.
  const struct {
    const char* name;
    Expr e;
    bool travels;
  } cases[] = {
      {"a = 5", Expr::binary(BinaryOp::Eq, a, five), true},
      {"a in (5, a) and a like a",
       Expr::binary(BinaryOp::And, Expr(Expr::InList{a, {five, a}, false}),
                    Expr(Expr::Like{a, a, false, false})),
       true},
      {"256 levels", nots(kMaxExprDepth), true},
      {"257 levels", nots(kMaxExprDepth + 1), false},
      {"abs(a)", f, false},
      {"a = 5 or abs(a) = 5",
       Expr::binary(BinaryOp::Or, Expr::binary(BinaryOp::Eq, a, five),
                    Expr::binary(BinaryOp::Eq, f, five)),
       false},
      {"a in (5, abs(a))", Expr(Expr::InList{a, {five, f}, false}), false},
      {"a between 5 and abs(a)", Expr(Expr::Between{a, five, f, false}), false},
      {"not a like abs(a)", Expr::unary(UnaryOp::Not, Expr(Expr::Like{a, f, false, false})),
       false},
      {"a is null with a parameter", Expr(Expr::IsNull{Expr::parameter(0), false}), false},
  };
  for (const auto& c : cases) {
    // Both checks use the same expected value, so has_wire_form and the reader are held to each
    // other. If the writer's rules change, the two have to change together.
    EXPECT_EQ(has_wire_form(c.e), c.travels) << c.name;
    EXPECT_EQ(read_expr(expr_bytes(c.e)).has_value(), c.travels) << c.name;
  }
}

TEST(InternodeRequest, WireOfKeepsMemberOrder) {
  // The names are deliberately out of order: sorting in wire_of, in the encoder or in the decoder
  // would put n1 first and fail one of the comparisons.
  const std::vector<std::pair<std::string, std::string>> members = {{"n2", "127.0.0.12:7001"},
                                                                    {"n1", "127.0.0.11:7001"}};
  const Pairs wire = wire_of(members);
  EXPECT_EQ(wire, members);
  auto back = Request::decode(Request(Request::SetMembership{7, wire, {}}).encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<Request::SetMembership>(back->kind).members, members);
}

}  // namespace
}  // namespace kvoril_cluster::internode
