#include "kvoril_proto/message.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <set>

#include <sys/mman.h>

#include "base/test_allocations.h"
#include "base/thread.h"
#include "kvoril_proto/frame.h"

namespace {
std::atomic<std::size_t> largest_allocation{0};
std::atomic<bool> watching{false};
}  // namespace

void kvoril_test_note_allocation(std::size_t bytes) {
  if (!watching.load(std::memory_order_relaxed)) return;
  std::size_t prev = largest_allocation.load(std::memory_order_relaxed);
  while (bytes > prev && !largest_allocation.compare_exchange_weak(prev, bytes)) {
  }
}

namespace kvoril_proto::message {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes encode(const ClientRequest& r) {
  Bytes out;
  auto ok = r.encode_into(out);
  EXPECT_TRUE(ok);
  return out;
}
Bytes encode(const Response& r) {
  Bytes out;
  r.encode_into(out);
  return out;
}
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
// The refusal text of a decode, or "ok".
template <class R>
std::string_view error_text(const R& r) {
  return r ? std::string_view("ok") : r.error().text;
}

TEST(MessageBytes, RequestAndResponseLayouts) {
  struct Case {
    const char* name;
    Bytes got;
    Bytes want;
  };
  const Case cases[] = {
      {"query", encode(ClientRequest{Query{2, "SELECT 1"}}),
       concat({{0x01, 0x02, 0x08, 0, 0, 0}, text("SELECT 1")})},
      {"prepare", encode(ClientRequest{Prepare{"x"}}), {0x02, 1, 0, 0, 0, 'x'}},
      {"execute",
       encode(ClientRequest{Execute{1, 7, {Value::from_bool(true)}}}),
       {0x03, 1, 7, 0, 0, 0, 1, 0, 2, 0, 0, 0, 0x01, 0x01}},
      {"close", encode(ClientRequest{Close{3}}), {0x04, 3, 0, 0, 0}},
      {"stream", encode(ClientRequest{Stream{0, ""}}), {0x05, 0, 0, 0, 0, 0}},
      {"batch",
       encode(ClientRequest{ExecuteBatch{2, 9, {{}, {Value::null()}}}}),
       {0x07, 2, 9, 0, 0, 0, 2, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0x00}},
      {"rows empty", encode(Response{Rows{}}), {0x00, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"rows",
       encode(Response{Rows{{"a"}, {{Value::from_int(1)}}}}),
       {0x00, 1, 0, 0, 0, 1, 0,    0, 0, 'a', 1, 0, 0, 0, 1, 0,
        0,    0, 9, 0, 0, 0, 0x02, 1, 0, 0,   0, 0, 0, 0, 0}},
      {"mutation", encode(Response{Mutation{3}}), {0x01, 3, 0, 0, 0, 0, 0, 0, 0}},
      {"ddl", encode(Response{Ddl{}}), {0x02}},
      {"error", encode(Response{Error{"no"}}), {0x03, 2, 0, 0, 0, 'n', 'o'}},
      {"prepared", encode(Response{Prepared{5, 2}}), {0x04, 5, 0, 0, 0, 2, 0}},
      {"rows header", encode(Response{RowsHeader{{"k"}}}), {0x05, 1, 0, 0, 0, 1, 0, 0, 0, 'k'}},
      {"rows chunk", encode(Response{RowsChunk{{{}}}}), {0x06, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"rows end", encode(Response{RowsEnd{}}), {0x07}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  Bytes tagged;
  tag_response(tagged, 0x01020304);
  Response{Ddl{}}.encode_into(tagged);
  EXPECT_EQ(tagged, (Bytes{0x08, 4, 3, 2, 1, 0x02}));
}

TEST(MessageRoundTrip, EveryKindDecodesToWhatWasEncoded) {
  const Value doc = Value::from_array({Value::from_string("é"), Value::from_float(-0.0)});
  const ClientRequest requests[] = {
      {Query{0, "SELECT * FROM t"}},
      {Prepare{"INSERT INTO t VALUES (?, ?)"}},
      {Execute{1, 42, {Value::from_int(-5), doc, Value::null()}}},
      {Close{0xFFFFFFFF}},
      {Stream{2, "SELECT 1"}},
      {ExecuteBatch{1, 3, {{Value::from_int(1)}, {}, {doc, doc}}}},
  };
  for (const auto& r : requests) {
    Bytes bytes = encode(r);
    auto got = ClientRequest::decode(bytes);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, r);
    auto plain = decode_client_request(bytes);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, (DecodedRequest{std::nullopt, r}));
    Bytes envelope = concat({{kOpTagged, 7, 0, 0, 0}, bytes});
    auto tagged = decode_client_request(envelope);
    ASSERT_TRUE(tagged) << tagged.error().to_string();
    EXPECT_EQ(*tagged, (DecodedRequest{7u, r}));
  }
  const Response responses[] = {
      {Rows{{"a", "b"}, {{Value::from_int(1), doc}, {Value::null(), Value::from_bool(false)}}}},
      {Mutation{~0ull}},
      {Ddl{}},
      {Error{"boom"}},
      {Prepared{9, 65535}},
      {RowsHeader{{"x"}}},
      {RowsChunk{{{doc}}}},
      {RowsEnd{}},
  };
  for (const auto& r : responses) {
    Bytes bytes = encode(r);
    bytes.push_back(0xEE);  // trailing bytes are ignored
    auto got = Response::decode(bytes);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, r);
  }
}

// Rows long enough to cross the encoder's staging several times, with values of every kind, one
// longer than the stage and texts at and around the short-text length: the bytes are the
// layout built field by field from the value codec's own encoding.
TEST(MessageBytes, LongRowsMatchTheFieldByFieldLayout) {
  kvoril_types::value::Document d;
  d.insert("k", Value::from_int(7));
  const Value kinds[] = {
      Value::null(),
      Value::from_bool(true),
      Value::from_int(-3),
      Value::from_float(2.5),
      Value::from_decimal(-12345, 2),
      Value::from_string(""),
      Value::from_string("ab"),
      Value::from_string("abcde"),
      Value::from_string("abcdefgh"),
      Value::from_string("fifteen-letters"),
      Value::from_string("sixteen--letters"),
      Value::from_string("seventeen-letters"),
      Value::from_string(std::string(9000, 'd')),
      Value::from_bytes({1, 2, 3}),
      Value::from_uuid({}),
      Value::from_timestamp(1700000000000),
      Value::from_array({Value::from_int(1), Value::from_string("x")}),
      Value::from_document(d),
  };
  auto put_u32 = [](Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto put_row = [&](Bytes& out, const Row& row) {
    put_u32(out, static_cast<std::uint32_t>(row.size()));
    for (const Value& v : row) {
      Bytes one = v.encode();
      put_u32(out, static_cast<std::uint32_t>(one.size()));
      out.insert(out.end(), one.begin(), one.end());
    }
  };
  Rows rows{{"v", "w"}, {}};
  Bytes want = {kTagRows};
  put_u32(want, 2);
  for (const char* c : {"v", "w"}) {
    put_u32(want, 1);
    want.push_back(static_cast<std::uint8_t>(c[0]));
  }
  constexpr std::size_t kRows = 700;
  put_u32(want, kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    Row row = {kinds[i % std::size(kinds)], kinds[(i * 7 + 3) % std::size(kinds)]};
    put_row(want, row);
    rows.rows.push_back(std::move(row));
  }
  const Response response{rows};
  // Appended behind bytes already in the buffer, as a frame header is.
  Bytes got = {0xAA, 0xBB};
  response.encode_into(got);
  ASSERT_EQ(got.size(), want.size() + 2);
  EXPECT_EQ(Bytes(got.begin() + 2, got.end()), want);
  auto back = Response::decode(want);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, response);

  // The streamed form, one row at a time, writes the same row bytes.
  for (const Row& row : {rows.rows[9], rows.rows[10]}) {
    Bytes one, field_by_field;
    encode_row_into(one, row);
    put_row(field_by_field, row);
    EXPECT_EQ(one, field_by_field);
  }
}

// The layout built field by field from the value codec's own encoding of each value, beside which
// the row writers are checked.
void put_u32_le(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_fields(Bytes& out, const Row& row) {
  for (const Value& v : row) {
    Bytes one = v.encode();
    put_u32_le(out, static_cast<std::uint32_t>(one.size()));
    out.insert(out.end(), one.begin(), one.end());
  }
}
Bytes rows_by_field(std::uint8_t tag, const std::vector<Row>& rows) {
  Bytes out = {tag};
  if (tag == kTagRows) put_u32_le(out, 0);  // no columns
  put_u32_le(out, static_cast<std::uint32_t>(rows.size()));
  for (const Row& row : rows) {
    put_u32_le(out, static_cast<std::uint32_t>(row.size()));
    put_fields(out, row);
  }
  return out;
}

// Every kind and the edges of the writer's inline kinds, in row sets shaped to take each of its
// room paths: the estimate from the first row, rows outgrowing it, a first row of one long value,
// wide rows, values that need the value codec between common ones. Each set is written as Rows,
// as RowsChunk, one row at a time onto a growing stream buffer, and as statement parameters; the
// bytes are the field-by-field layout every time.
TEST(MessageBytes, RowWritersMatchTheFieldByFieldLayoutForEveryShape) {
  using kvoril_types::value::Decimal;
  kvoril_types::value::Document nested;
  nested.insert("a", Value::from_array({Value::null(), Value::from_array({Value::from_int(1)})}));
  nested.insert("b", Value::from_string(""));
  const __int128 big = (static_cast<__int128>(1) << 126) + 12345;
  const std::vector<Value> kinds = {
      Value::null(),
      Value::from_bool(false),
      Value::from_bool(true),
      Value::from_int(std::numeric_limits<std::int64_t>::min()),
      Value::from_int(std::numeric_limits<std::int64_t>::max()),
      Value::from_float(-0.0),
      Value::from_float(std::numeric_limits<double>::quiet_NaN()),
      Value::from_float(std::numeric_limits<double>::infinity()),
      Value::from_decimal(Decimal{big, 38}),
      Value::from_decimal(Decimal{-big, 0}),
      Value::from_string(""),
      Value::from_string("x"),
      Value::from_string("abc"),
      Value::from_string("abcd"),
      Value::from_string("\xC3\xA9t\xC3\xA9"),
      Value::from_string("seven77"),
      Value::from_string("eight888"),
      Value::from_string("fifteen-letters"),
      Value::from_string("sixteen--letters"),
      Value::from_string("seventeen-letters"),
      Value::from_string(std::string(31, 'e')),
      Value::from_string(std::string(32, 'f')),
      Value::from_string(std::string(33, 'g')),
      Value::from_string(std::string(5000, 'h')),
      Value::from_bytes({}),
      Value::from_bytes({0, 0xFF, 7}),
      Value::from_uuid({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
      Value::from_timestamp(-1),
      Value::from_array({}),
      Value::from_array(
          {Value::from_int(1), Value::null(), Value::from_array({Value::from_document(nested)})}),
      Value::from_document({}),
      Value::from_document(nested),
  };
  const Value long_doc = Value::from_array(std::vector<Value>(3000, Value::from_string("long")));
  auto cycle = [&](std::size_t rows, std::size_t width, std::size_t step) {
    std::vector<Row> out(rows);
    for (std::size_t i = 0; i < rows; ++i) {
      for (std::size_t j = 0; j < width; ++j) {
        out[i].push_back(kinds[(i * step + j) % kinds.size()]);
      }
    }
    return out;
  };
  std::vector<Row> growing;  // short first row, then rows of long texts
  growing.push_back({Value::from_int(1)});
  for (int i = 0; i < 200; ++i) growing.push_back({Value::from_string(std::string(40 + i, 'z'))});
  std::vector<Row> long_first = {{long_doc}};  // a long first row, then short ones
  for (int i = 0; i < 300; ++i) long_first.push_back({Value::from_int(i)});
  // Rows whose width changes after the first, which sets the width the row loop expects, and
  // whose columns change kind from row to row.
  std::vector<Row> changing_width;
  for (std::size_t i = 0; i < 300; ++i) {
    const std::size_t widths[] = {4, 2, 9, 0, 4, 1, 8, 4, 4, 3};
    Row row;
    for (std::size_t j = 0; j < widths[i % std::size(widths)]; ++j) {
      row.push_back(kinds[(i * 3 + j * 5) % kinds.size()]);
    }
    changing_width.push_back(std::move(row));
  }

  struct Case {
    const char* name;
    std::vector<Row> rows;
  };
  const Case cases[] = {
      {"no rows", {}},
      {"empty rows", {{}, {}, {}}},
      {"one row of every kind", {kinds}},
      {"every kind in narrow rows", cycle(400, 3, 5)},
      {"every kind in wide rows", cycle(20, 300, 11)},
      {"short rows outgrowing the first", growing},
      {"long first row", long_first},
      {"nulls only", std::vector<Row>(1000, Row(4, Value::null()))},
      {"rows of changing width", changing_width},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Appended behind bytes already in the buffer, as a frame header is.
    for (std::uint8_t tag : {kTagRows, kTagRowsChunk}) {
      Bytes got = {0xAA, 0xBB, 0xCC, 0xDD};
      if (tag == kTagRows) {
        Response{Rows{{}, c.rows}}.encode_into(got);
      } else {
        Response{RowsChunk{c.rows}}.encode_into(got);
      }
      const Bytes want = rows_by_field(tag, c.rows);
      ASSERT_EQ(got.size(), 4 + want.size());
      EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin() + 4)) << int{tag};
    }
    // The streamed form: rows one at a time behind what the buffer already holds.
    Bytes stream = {kTagRowsChunk}, want_stream = {kTagRowsChunk};
    for (const Row& row : c.rows) {
      encode_row_into(stream, row);
      put_u32_le(want_stream, static_cast<std::uint32_t>(row.size()));
      put_fields(want_stream, row);
    }
    EXPECT_EQ(stream, want_stream);
    // Parameters: a u16 count, then the same value fields.
    Bytes batch, want_batch = {kOpExecuteBatch, 1, 9, 0, 0, 0};
    put_u32_le(want_batch, static_cast<std::uint32_t>(c.rows.size()));
    for (const Row& row : c.rows) {
      want_batch.push_back(static_cast<std::uint8_t>(row.size()));
      want_batch.push_back(static_cast<std::uint8_t>(row.size() >> 8));
      put_fields(want_batch, row);
    }
    ASSERT_TRUE((ClientRequest{ExecuteBatch{1, 9, c.rows}}.encode_into(batch)));
    EXPECT_EQ(batch, want_batch);
  }
}

// A frame buffer kept from frame to frame holds the bytes of a longer earlier frame past its
// size: a frame written over them is the same as one written into a fresh buffer, for frames of
// every usual kind, texts on both sides of the 16-byte copy and rows of every unrolled width.
TEST(MessageBytes, FramesWrittenIntoAReusedBufferMatchFreshOnes) {
  auto frame = [](std::size_t width, std::size_t text_len, bool with_other) {
    Rows rows{{"c"}, {}};
    for (std::size_t i = 0; i < 200; ++i) {
      Row row;
      for (std::size_t j = 0; j < width; ++j) {
        switch ((i + j) % (with_other ? 7 : 6)) {
          case 0: row.push_back(Value::from_int(static_cast<std::int64_t>(i * 977 + j))); break;
          case 1: row.push_back(Value::from_string(std::string(text_len, 'a' + j % 26))); break;
          case 2: row.push_back(Value::from_float(-1.5 * static_cast<double>(i))); break;
          case 3: row.push_back(Value::null()); break;
          case 4: row.push_back(Value::from_bool(i % 2 == 0)); break;
          case 5: row.push_back(Value::from_timestamp(static_cast<std::int64_t>(i) - 100)); break;
          default: row.push_back(Value::from_bytes({1, 2, static_cast<std::uint8_t>(i)}));
        }
      }
      rows.rows.push_back(std::move(row));
    }
    return Response{std::move(rows)};
  };
  // A longer earlier frame, over a buffer first filled with 0xFF, leaves its bytes in the room.
  const Response filler = frame(8, 40, true);
  for (std::size_t width : {1, 2, 3, 4, 5, 6, 7, 8, 9}) {
    for (std::size_t text_len : {0, 7, 14, 15, 16, 17}) {
      for (bool with_other : {false, true}) {
        SCOPED_TRACE(testing::Message() << width << " " << text_len << " " << with_other);
        const Response r = frame(width, text_len, with_other);
        Bytes fresh;
        kvoril_proto::frame::begin_frame(fresh);
        r.encode_into(fresh);
        Bytes reused(fresh.size() * 3, 0xFF);
        kvoril_proto::frame::begin_frame(reused);
        filler.encode_into(reused);
        kvoril_proto::frame::begin_frame(reused);
        r.encode_into(reused);
        EXPECT_EQ(reused, fresh);
        auto back = Response::decode(std::span(fresh).subspan(kvoril_proto::frame::kHeaderLen));
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(*back, r);
      }
    }
  }
}

// Short texts kept in allocated strings (room reserved well past the text and filled with other
// bytes), beside every kind of neighbour: the writer's fixed-size moves of such texts read the
// string's spare room and write past the field, and the bytes are still the field-by-field
// layout.
TEST(MessageBytes, ShortTextsInAllocatedStringsMatchTheFieldByFieldLayout) {
  auto roomy = [](std::size_t n) {
    std::string s(64, '\xEE');
    s.resize(n);  // keeps the room and the bytes in it
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return Value::from_string(std::move(s));
  };
  const Value neighbours[] = {Value::null(), Value::from_bool(true), Value::from_int(-9),
                              Value::from_float(0.25), Value::from_string("sso"),
                              Value::from_bytes({1, 2}), Value::from_string(std::string(40, 'q'))};
  std::vector<Row> rows;
  for (std::size_t n = 0; n <= 17; ++n) {
    for (const Value& other : neighbours) {
      Row row;
      row.push_back(roomy(n));
      row.push_back(other);
      row.push_back(roomy(17 - n));
      rows.push_back(std::move(row));
    }
  }
  for (const Row& row : rows) ASSERT_GE(row[0].get_string()->capacity(), 64u);
  const Bytes want = rows_by_field(kTagRowsChunk, rows);
  Bytes one_by_one = {kTagRowsChunk};
  put_u32_le(one_by_one, static_cast<std::uint32_t>(rows.size()));
  for (const Row& row : rows) encode_row_into(one_by_one, row);
  EXPECT_EQ(one_by_one, want);
  // Moved in, so that the frame is written from the very strings checked above.
  const Response response{RowsChunk{std::move(rows)}};
  EXPECT_EQ(encode(response), want);
}

// Value fields of row frames decode the common kinds inline and hand the rest to the value
// codec: every field, whole, cut short or with one byte flipped, decodes to what the codec makes
// of it, or is refused as "bad value encoding" exactly when the codec refuses it.
TEST(MessageDecode, RowValueFieldsDecodeAsTheValueCodecDoes) {
  const std::vector<Value> values = {Value(),
                                     Value::from_bool(false),
                                     Value::from_bool(true),
                                     Value::from_int(-7),
                                     Value::from_float(-0.0),
                                     Value::from_float(std::numeric_limits<double>::quiet_NaN()),
                                     Value::from_timestamp(1700000000000),
                                     Value::from_string(""),
                                     Value::from_string("name-100123-xyz"),
                                     Value::from_string("a longer text, past sixteen"),
                                     Value::from_string("\xc3\xa9t\xc3\xa9"),
                                     Value::from_decimal(12345, 2),
                                     Value::from_bytes({1, 2}),
                                     Value::from_array({Value::from_int(1)})};
  std::vector<Bytes> fields;
  for (const auto& v : values) {
    const Bytes whole = v.encode();
    for (std::size_t cut = 0; cut <= whole.size(); ++cut)
      fields.emplace_back(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
    for (std::size_t at = 0; at < whole.size(); ++at) {
      for (std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x07}, std::uint8_t{0x80}}) {
        Bytes bad = whole;
        bad[at] ^= flip;
        fields.push_back(std::move(bad));
      }
    }
    fields.push_back(concat({whole, Bytes{0}}));  // a trailing byte inside the field
  }
  for (const auto& field : fields) {
    // RowsChunk, one row of the field between two Nulls.
    Bytes payload = concat({Bytes{kTagRowsChunk, 1, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0}});
    const auto n = static_cast<std::uint32_t>(field.size());
    payload.insert(payload.end(),
                   {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), 0, 0});
    payload.insert(payload.end(), field.begin(), field.end());
    payload.insert(payload.end(), {1, 0, 0, 0, 0});
    auto want = Value::decode(field);
    auto got = Response::decode(payload);
    ASSERT_EQ(got.has_value(), want.has_value()) << Value::from_bytes(field).debug_string();
    if (!got) {
      EXPECT_EQ(got.error().text, kBadValueEncoding);
      continue;
    }
    const auto& rows = std::get<RowsChunk>(got->body).rows;
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].size(), 3u);
    EXPECT_EQ(rows[0][1].debug_string(), want->debug_string());
    EXPECT_TRUE(rows[0][0].is_null() && rows[0][2].is_null());
  }
}

TEST(MessageDecode, RefusalTexts) {
  struct Case {
    const char* name;
    Bytes payload;
    std::string_view text;
    bool via_server_entry = false;
  };
  const Case cases[] = {
      {"empty", {}, kUnexpectedEnd},
      {"opcode 0", {0}, kUnknownOpcode},
      {"opcode 8", {8}, kUnknownOpcode},
      {"opcode 9", {9}, kUnknownOpcode},
      {"opcode 6 given directly", {6, 1, 0, 0, 0, 4, 3, 0, 0, 0}, kUnknownOpcode},
      {"query without consistency", {1}, kUnexpectedEnd},
      {"consistency 3", concat({{1, 3, 1, 0, 0, 0}, text("x")}), kBadConsistency},
      {"batch consistency 200", {7, 200, 0, 0, 0, 0, 0, 0, 0, 0}, kBadConsistency},
      {"sql invalid utf-8", {1, 0, 2, 0, 0, 0, 0xC3, 0x28}, kInvalidUtf8},
      {"sql runs past the payload", {2, 5, 0, 0, 0, 'a'}, kUnexpectedEnd},
      {"execute of 7 bytes", {3, 0, 1, 0, 0, 0, 0}, kUnexpectedEnd},
      {"close of 4 bytes", {4, 1, 0, 0}, kUnexpectedEnd},
      {"batch of 9 bytes", {7, 0, 1, 0, 0, 0, 1, 0, 0}, kUnexpectedEnd},
      {"param length one too long",
       {3, 0, 1, 0, 0, 0, 1, 0, 3, 0, 0, 0, 0x01, 0x01, 0x00},
       kBadValueEncoding},
      {"param length past the payload", {3, 0, 1, 0, 0, 0, 1, 0, 9, 0, 0, 0, 0x00}, kUnexpectedEnd},
      {"param of unknown value tag", {3, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0xFF}, kBadValueEncoding},
      {"envelope of 5 bytes", {6, 1, 0, 0, 0}, kUnexpectedEnd, true},
      {"nested envelope", {6, 1, 0, 0, 0, 6, 2, 0, 0, 0, 4}, kNestedTagged, true},
      {"envelope around opcode 0", {6, 1, 0, 0, 0, 0}, kUnknownOpcode, true},
  };
  EXPECT_EQ(ProtoError{kBadConsistency}.to_string(), "malformed message: bad consistency");
  for (const Case& c : cases) {
    std::string_view got = c.via_server_entry ? error_text(decode_client_request(c.payload))
                                              : error_text(ClientRequest::decode(c.payload));
    EXPECT_EQ(got, c.text) << c.name;
  }

  const std::pair<Bytes, std::string_view> responses[] = {
      {{}, kUnexpectedEnd},
      {{8, 1, 0, 0, 0, 2}, kUnknownResponseTag},
      {{9}, kUnknownResponseTag},
      {{1, 0, 0, 0, 0, 0, 0, 0}, kUnexpectedEnd},
      {{4, 1, 0, 0, 0, 0}, kUnexpectedEnd},
      {{3, 1, 0, 0, 0, 0xFF}, kInvalidUtf8},
      {{0, 1, 0, 0, 0}, kUnexpectedEnd},
  };
  for (const auto& [payload, want] : responses) {
    auto got = Response::decode(payload);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, want);
  }
}

TEST(MessageDecode, DeeplyNestedValueIsRefusedNotFollowed) {
  Bytes value;
  for (int i = 0; i < 200; ++i) value.insert(value.end(), {0x09, 1, 0, 0, 0});  // arrays
  value.push_back(0x00);
  Bytes payload = {3, 0, 1, 0, 0, 0, 1, 0};
  std::uint32_t len = std::uint32_t(value.size());
  for (int i = 0; i < 4; ++i) payload.push_back(std::uint8_t(len >> (8 * i)));
  payload.insert(payload.end(), value.begin(), value.end());
  EXPECT_EQ(error_text(ClientRequest::decode(payload)), kBadValueEncoding);
}

TEST(MessageDecode, AcceptedEdges) {
  auto execute = ClientRequest::decode(Bytes{3, 1, 5, 0, 0, 0, 0, 0});
  ASSERT_TRUE(execute);
  EXPECT_EQ(*execute, (ClientRequest{Execute{1, 5, {}}}));
  auto close = ClientRequest::decode(Bytes{4, 3, 0, 0, 0, 0xAA, 0xBB});
  ASSERT_TRUE(close);
  EXPECT_EQ(*close, (ClientRequest{Close{3}}));
  auto tagged = decode_client_request(Bytes{6, 7, 0, 0, 0, 4, 3, 0, 0, 0});
  ASSERT_TRUE(tagged);
  EXPECT_EQ(*tagged, (DecodedRequest{7u, ClientRequest{Close{3}}}));
  for (std::uint8_t tag : {kTagDdl, kTagRowsEnd}) EXPECT_TRUE(Response::decode(Bytes{tag}));
}

TEST(MessageDecode, HugeCountsInShortPayloadsAllocateNothingLarge) {
  // 4,000,000,000 rows announced in a 20-byte payload.
  Bytes batch = {7, 0, 1, 0, 0, 0, 0x00, 0x28, 0x6B, 0xEE, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(batch.size(), 20u);
  const Bytes others[] = {
      {3, 0, 1, 0, 0, 0, 0xFF, 0xFF, 1, 0, 0, 0, 0},        // 65,535 params
      {0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0},              // columns
      {6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},  // rows, then values
  };
  largest_allocation = 0;
  watching = true;
  auto got = ClientRequest::decode(batch);
  std::vector<std::string_view> texts;
  for (const auto& p : others) {
    texts.push_back(p[0] == 3 ? error_text(ClientRequest::decode(p))
                              : error_text(Response::decode(p)));
  }
  watching = false;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, kUnexpectedEnd);
  for (auto t : texts) EXPECT_EQ(t, kUnexpectedEnd);
  EXPECT_LT(largest_allocation.load(), 1024u);
}

TEST(MessageEncode, MoreThan65535ParametersAreRefused) {
  std::vector<Value> params(65536, Value::null());
  for (const ClientRequest& r :
       {ClientRequest{Execute{0, 1, params}}, ClientRequest{ExecuteBatch{0, 1, {{}, params}}}}) {
    Bytes out = {0xAB};
    auto got = r.encode_into(out);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(),
              "too many parameters: 65536 (at most 65535 per statement or row)");
    EXPECT_EQ(out, Bytes{0xAB});
  }
  params.pop_back();
  Bytes out;
  ASSERT_TRUE((ClientRequest{Execute{0, 1, params}}.encode_into(out)));
  auto back = ClientRequest::decode(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<Execute>(back->body).params.size(), 65535u);
}

TEST(MessageDebug, DerivedForms) {
  const std::pair<Response, std::string> cases[] = {
      {{Mutation{3}}, "Mutation { affected: 3 }"},
      {{Ddl{}}, "Ddl"},
      {{RowsEnd{}}, "RowsEnd"},
      {{Error{"say \"hi\""}}, "Error(\"say \\\"hi\\\"\")"},
      {{Prepared{1, 2}}, "Prepared { id: 1, params: 2 }"},
      {{Rows{{"a", "b"}, {{Value::from_int(1), Value::null()}}}},
       "Rows { columns: [\"a\", \"b\"], rows: [[Int(1), Null]] }"},
      {{RowsHeader{{}}}, "RowsHeader { columns: [] }"},
      {{RowsChunk{{{}, {Value::from_bool(true)}}}}, "RowsChunk { rows: [[], [Bool(true)]] }"},
  };
  for (const auto& [r, want] : cases) EXPECT_EQ(r.debug_string(), want);
}

// Random and mutated payloads: the decoders never stop the thread and fail only with their own
// texts.
TEST(MessageDecode, FuzzedPayloadsFailOnlyWithKnownTexts) {
  const std::set<std::string_view> known = {kUnexpectedEnd,    kLengthOverflow,    kInvalidUtf8,
                                            kUnknownOpcode,    kBadConsistency,    kNestedTagged,
                                            kBadValueEncoding, kUnknownResponseTag};
  const Value doc = Value::from_array({Value::from_string("k"), Value::from_int(3)});
  std::vector<Bytes> seeds = {
      encode(ClientRequest{Execute{1, 4, {doc, Value::null()}}}),
      encode(ClientRequest{ExecuteBatch{2, 1, {{doc}, {doc, doc}}}}),
      encode(ClientRequest{Query{0, "SELECT 1"}}),
      encode(Response{Rows{{"a"}, {{doc}, {Value::from_string("v")}}}}),
      encode(Response{Error{"e"}}),
  };
  seeds.push_back(concat({{kOpTagged, 1, 2, 3, 4}, seeds[0]}));
  std::mt19937 rng(48);
  for (int i = 0; i < 20000; ++i) {
    Bytes p;
    if (i % 4 == 0) {
      p.resize(rng() % 40);
      for (auto& b : p) b = std::uint8_t(rng());
    } else {
      p = seeds[rng() % seeds.size()];
      int edits = 1 + rng() % 4;
      for (int e = 0; e < edits && !p.empty(); ++e) {
        switch (rng() % 3) {
          case 0:
            p[rng() % p.size()] = std::uint8_t(rng());
            break;
          case 1:
            p.resize(rng() % p.size());
            break;
          default:
            p.insert(p.begin() + rng() % p.size(), std::uint8_t(rng()));
            break;
        }
      }
    }
    try {
      auto req = decode_client_request(p);
      if (!req) {
        ASSERT_TRUE(known.contains(req.error().text)) << req.error().text;
      }
      auto resp = Response::decode(p);
      if (!resp) {
        ASSERT_TRUE(known.contains(resp.error().text)) << resp.error().text;
      }
    } catch (const base::ThreadStop& stop) {
      FAIL() << "decoder stopped the thread: " << stop.what();
    }
  }
}

// Borrowed views of row frames: every kind and texts of every length up to past the encoder's
// short-text path are written field by field as the value codec writes them, and read back
// through the views, fields out of order and past fields not read, to the same values.
TEST(RowsView, EveryKindReadsBackThroughItsView) {
  kvoril_types::value::Document d;
  d.insert("k", Value::from_int(7));
  std::vector<Value> kinds = {
      Value::null(),
      Value::from_bool(true),
      Value::from_bool(false),
      Value::from_int(-3),
      Value::from_float(-0.0),
      Value::from_decimal(-12345, 2),
      Value::from_bytes({1, 2, 3}),
      Value::from_uuid({1, 2}),
      Value::from_timestamp(-1700000000000),
      Value::from_array({Value::from_int(1), Value::from_string("x")}),
      Value::from_document(d),
      Value::from_string("\xc3\xa9t\xc3\xa9 non-ascii"),
  };
  for (std::size_t n = 0; n <= 40; ++n)
    kinds.push_back(Value::from_string(std::string(n, 'a' + n % 26)));
  Rows rows{{"a", "b", "c"}, {}};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    rows.rows.push_back(
        {kinds[i], kinds[(i * 5 + 1) % kinds.size()], kinds[(i * 3 + 2) % kinds.size()]});
  }
  const Bytes bytes = encode(Response{rows});
  for (const Row& row : rows.rows) {
    Bytes one, field_by_field = {static_cast<std::uint8_t>(row.size()), 0, 0, 0};
    encode_row_into(one, row);
    for (const Value& v : row) {
      Bytes e = v.encode();
      const auto n = static_cast<std::uint32_t>(e.size());
      field_by_field.insert(field_by_field.end(), {static_cast<std::uint8_t>(n),
                                                   static_cast<std::uint8_t>(n >> 8), 0, 0});
      field_by_field.insert(field_by_field.end(), e.begin(), e.end());
    }
    ASSERT_EQ(one, field_by_field) << row[0].debug_string();
    // The parameters of a request are the same fields behind a 16-bit count.
    Bytes request = encode(ClientRequest{Execute{1, 9, row}});
    Bytes want = {kOpExecute, 1, 9, 0, 0, 0, static_cast<std::uint8_t>(row.size()), 0};
    want.insert(want.end(), field_by_field.begin() + 4, field_by_field.end());
    ASSERT_EQ(request, want);
  }

  auto view = RowsView::decode(bytes);
  ASSERT_TRUE(view) << view.error().to_string();
  ASSERT_EQ(view->columns(), (std::vector<std::string_view>{"a", "b", "c"}));
  ASSERT_EQ(view->size(), rows.rows.size());
  EXPECT_EQ(view->to_rows(), rows.rows);
  for (std::size_t i = 0; i < rows.rows.size(); ++i) {
    const RowView r = view->row(i);
    ASSERT_EQ(r.size(), 3u);
    // The last field first, read past the two before it.
    for (std::size_t j : {2, 0, 1}) {
      const Value& want = rows.rows[i][j];
      const ValueView got = r.field(j);
      EXPECT_EQ(got.kind(), want.type());
      EXPECT_EQ(Bytes(got.bytes().begin(), got.bytes().end()), want.encode());
      if (auto* s = want.get_string()) EXPECT_EQ(got.as_string(), *s);
      if (auto* n = want.get_int()) EXPECT_EQ(got.as_int(), *n);
      if (auto* t = want.get_timestamp()) EXPECT_EQ(got.as_timestamp(), *t);
      if (auto* b = want.get_bool()) EXPECT_EQ(got.as_bool(), *b);
      if (auto* f = want.get_float()) EXPECT_EQ(std::signbit(got.as_float()), std::signbit(*f));
      if (auto* b = want.get_bytes())
        EXPECT_EQ(Bytes(got.as_bytes().begin(), got.as_bytes().end()), *b);
    }
  }

  // A chunk has no columns.
  const Bytes chunk_bytes = encode(Response{RowsChunk{rows.rows}});  // outlives its view
  auto chunk = RowsView::decode(chunk_bytes);
  ASSERT_TRUE(chunk);
  EXPECT_TRUE(chunk->columns().empty());
  EXPECT_EQ(chunk->to_rows(), rows.rows);
}

// A view is refused exactly when the owned decode refuses, with the same text: every cut of a
// frame and every frame with one byte flipped.
TEST(RowsView, RefusesWhatTheOwnedDecodeRefuses) {
  const Response response{
      Rows{{"id", "n\xc3\xa9"},
           {{Value::from_int(1), Value::from_string("abc")},
            {Value::from_decimal(5, 1), Value::from_array({Value::from_bool(true)})},
            {Value::null(), Value::from_string(std::string(20, 'z'))}}}};
  const Bytes whole = encode(response);
  std::vector<Bytes> frames;
  for (std::size_t cut = 0; cut <= whole.size(); ++cut)
    frames.emplace_back(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
  for (std::size_t at = 1; at < whole.size(); ++at) {
    for (std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0xff}}) {
      Bytes bad = whole;
      bad[at] ^= flip;
      frames.push_back(std::move(bad));
    }
  }
  for (const Bytes& f : frames) {
    auto owned = Response::decode(f);
    auto view = RowsView::decode(f);
    ASSERT_EQ(error_text(view), error_text(owned)) << Value::from_bytes(f).debug_string();
    if (owned) EXPECT_EQ(view->to_rows(), std::get<Rows>(owned->body).rows);
  }
  const Bytes mutation = encode(Response{Mutation{3}});
  EXPECT_EQ(error_text(RowsView::decode(mutation)), kUnknownResponseTag);
}

// Runs of rows with one layout are checked together against the row before them; every change
// of layout, a cut anywhere and a flipped byte anywhere must still be read or refused exactly as
// the owned decode does. The frames cover a short layout, a typical one, one too wide for the
// batches, and runs broken by a text of another length, a non-ASCII text of the same length, an
// array (read on its own) and a row of another count.
TEST(RowsView, RunsOfOneLayoutMatchTheOwnedDecode) {
  auto numbered = [](const char* prefix, int i) {
    return Value::from_string(prefix + std::to_string(1000000 + i));
  };
  std::vector<Rows> frames(4);
  for (int i = 0; i < 30; ++i) {
    frames[0].rows.push_back({Value::from_int(i), Value::null()});
    frames[1].rows.push_back({Value::from_int(-i), numbered("row-", i),
                              Value::from_float(i * 0.25), Value::from_bool(i % 2 == 0)});
    frames[2].rows.push_back({Value::from_uuid({std::uint8_t(i)}), numbered("a-longer-text-", i),
                              Value::from_decimal(i, 2), Value::from_bytes({1, 2, std::uint8_t(i)}),
                              Value::from_timestamp(i)});
  }
  for (int i = 0; i < 60; ++i) {
    Row row = {Value::from_int(i), numbered("id-", i), Value::from_bytes({std::uint8_t(i)})};
    if (i == 20) row[1] = Value::from_string("id-12345");
    if (i >= 30 && i < 40) row[1] = Value::from_string("id-\xc3\xa9\xc3\xa9\xc3\xa9" "2");
    if (i >= 40 && i < 50) row[2] = Value::from_array({Value::from_int(i)});
    if (i == 55) row.push_back(Value::null());
    frames[3].rows.push_back(std::move(row));
  }
  for (Rows& f : frames) f.columns = {"x"};
  for (const Rows& frame : frames) {
    const Bytes whole = encode(Response{frame});
    auto view = RowsView::decode(whole);
    ASSERT_TRUE(view) << view.error().to_string();
    ASSERT_EQ(view->to_rows(), frame.rows);
    for (std::size_t i = 0; i < frame.rows.size(); ++i) {
      const RowView r = view->row(i);
      ASSERT_EQ(r.size(), frame.rows[i].size());
      for (std::size_t j = r.size(); j-- > 0;) {
        const ValueView got = r.field(j);
        ASSERT_EQ(Bytes(got.bytes().begin(), got.bytes().end()), frame.rows[i][j].encode())
            << i << " " << j;
      }
    }
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
      const Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
      ASSERT_EQ(error_text(RowsView::decode(part)), error_text(Response::decode(part))) << cut;
    }
    for (std::size_t at = 1; at < whole.size(); ++at) {
      for (std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0xff}}) {
        Bytes bad = whole;
        bad[at] ^= flip;
        auto owned = Response::decode(bad);
        auto got = RowsView::decode(bad);
        ASSERT_EQ(error_text(got), error_text(owned)) << at << " " << int(flip);
        // Compared as bytes: a flipped tag can make a NaN, unequal to itself.
        if (owned) {
          ASSERT_EQ(encode(Response{RowsChunk{got->to_rows()}}),
                    encode(Response{RowsChunk{std::get<Rows>(owned->body).rows}}))
              << at;
        }
      }
    }
  }
}

TEST(RowsView, FieldPastTheRowStopsTheThread) {
  const Bytes bytes = encode(Response{RowsChunk{{{Value::from_int(1), Value::null()}}}});
  auto view = RowsView::decode(bytes);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->row(0).field(1).kind(), kvoril_types::value::ValueType::Null);
  EXPECT_THROW(view->row(0).field(2), base::ThreadStop);
}

// Row and field offsets are 32-bit: a payload one byte too long for them is refused before any
// row is read, the longest that fits is read. The payload is zero pages mapped without memory
// behind them: a Rows answer with no columns and no rows.
TEST(RowsView, PayloadTooLongForItsOffsetsIsRefused) {
  const std::size_t longest = std::numeric_limits<std::uint32_t>::max();
  void* mapped = ::mmap(nullptr, longest + 1, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                        -1, 0);
  if (mapped == MAP_FAILED) GTEST_SKIP() << "cannot map " << longest + 1 << " bytes";
  const auto* zeros = static_cast<const std::uint8_t*>(mapped);
  EXPECT_EQ(error_text(RowsView::decode(std::span(zeros, longest))), "ok");
  EXPECT_EQ(error_text(RowsView::decode(std::span(zeros, longest + 1))), kLengthOverflow);
  ::munmap(mapped, longest + 1);
}

// The set owns the payload it was given: it reads the same rows after the caller's buffer, and
// the set's first home, are gone.
TEST(RowSet, ReadsFromThePayloadItTookOver) {
  Rows rows{{"k", "v"}, {}};
  for (int i = 0; i < 20; ++i)
    rows.rows.push_back({Value::from_int(i), Value::from_string(std::string(i, 'v'))});
  std::optional<RowSet> kept;
  {
    Bytes payload = encode(Response{rows});
    auto set = RowSet::decode(std::move(payload));
    ASSERT_TRUE(set) << set.error().to_string();
    kept.emplace(std::move(*set));
  }
  RowSet moved = std::move(*kept);
  kept.reset();
  EXPECT_EQ(moved.columns(), (std::vector<std::string_view>{"k", "v"}));
  EXPECT_EQ(moved.view().to_rows(), rows.rows);
  EXPECT_EQ(moved.row(19).field(1).as_string(), std::string(19, 'v'));

  Bytes cut = encode(Response{rows});
  cut.pop_back();
  EXPECT_EQ(error_text(RowSet::decode(std::move(cut))), kUnexpectedEnd);
}

// A view of a payload that dies with the call would point at freed bytes: only a payload that
// outlives the statement can be viewed.
template <class P>
concept ViewableRows = requires(P&& payload) { RowsView::decode(std::forward<P>(payload)); };
static_assert(ViewableRows<Bytes&>);
static_assert(ViewableRows<const Bytes&>);
static_assert(ViewableRows<std::span<const std::uint8_t>>);
static_assert(!ViewableRows<Bytes>);

}  // namespace
}  // namespace kvoril_proto::message
