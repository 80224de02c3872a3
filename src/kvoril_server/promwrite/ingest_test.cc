// Remote-write decoding and ingestion into a real standalone store.
#include "kvoril_server/promwrite/ingest.h"

#include <gtest/gtest.h>

#include <map>
#include <numeric>

#include "kvoril_engine/exec/ts/ts_ops.h"
#include "kvoril_server/promwrite/proto.h"
#include "kvoril_server/promwrite/testing.h"
#include "kvoril_server/session/session_entry.h"
#include "kvoril_server/testing/testing_context.h"

namespace kvoril_server::promwrite {
namespace {

using namespace testing;
using Bytes = std::vector<std::uint8_t>;

Bytes raw(std::string_view s) { return {s.begin(), s.end()}; }

// Every case puts its result in one `want` text: the value on success, the message on failure, and
// an empty text for a skip that succeeds. In the first case 0x96 0x01 gives 0x16 + (1 << 7) = 22 +
// 128 = 150. A tenth varint byte has room for one bit only, so 0x7f there reads as 0x01 does,
// while 0x81 asks for an eleventh byte and overflows.
TEST(RemoteWriteProto, ReaderSteps) {
  struct Case {
    std::string bytes;
    // For example op 3 skips wire type 1, which needs eight bytes: seven are refused and eight
    // pass. Op 7 skips wire type 5, which needs four.
    int op;            // 0 varint, 1 string, 2.. skip of wire type op - 2
    std::string want;  // value or error
  } cases[] = {
      {"\x96\x01", 0, "150"},
      {std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 10), 0, "18446744073709551615"},
      {std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 10), 0, "18446744073709551615"},
      {std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x81", 10), 0, "varint overflow"},
      {"\x80", 0, "truncated varint"},
      {"\x02hi", 1, "hi"},
      {"\x03hi", 1, "truncated bytes"},
      {std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 10), 1, "length overflow"},
      {"\x02\xc3\x28", 1, "invalid utf-8"},
      {"1234567", 3, "truncated fixed64"},
      {"12345678", 3, ""},
      {"123", 7, "truncated fixed32"},
      {"\x05", 4, "truncated bytes"},
      {"", 5, "unsupported wire type 3"},
      {"", 6, "unsupported wire type 4"},
  };
  for (const auto& c : cases) {
    Bytes b = raw(c.bytes);
    Proto p(b);
    std::string got;
    if (c.op == 0) {
      auto v = p.varint();
      got = v ? std::to_string(*v) : v.error();
    } else if (c.op == 1) {
      auto v = p.string();
      got = v ? *v : v.error();
    } else {
      auto v = p.skip(static_cast<std::uint32_t>(c.op - 2));
      got = v ? "" : v.error();
      // A skip that succeeds must also take exactly the bytes of its field; stopping short would
      // make the next read start inside the value.
      if (v) EXPECT_TRUE(p.done());
    }
    EXPECT_EQ(got, c.want) << c.op << " " << c.bytes;
  }
}

// Follows one request through renaming, sorting and removal of repeated names. The first series
// holds each form of rename: `__name__` becomes `name`, a sent `name` moves aside to
// `exported_name`, and other names starting with two underscores lose one, so that `__` alone
// becomes `_`.
TEST(RemoteWriteDecode, LabelsAreMappedAndSeriesKeepTheirSamples) {
  std::string plain = encode_request({{{{"__name__", "up"},
                                        {"name", "x"},
                                        {"job", "b"},
                                        {"job", "a"},
                                        {"__meta", "m"},
                                        {"__", "u"}},
                                       {{-5, 1.5}, {10, 2}}},
                                      {{{"__name__", "empty"}}, {}},
                                      {{{"__name__", "up"}}, {{7, 3}}}});
  auto series = decode(compress(plain));
  ASSERT_TRUE(series) << series.error();
  // The series without samples is left out; the others keep the order sent.
  ASSERT_EQ(series->size(), 2u);
  // `__field__` keeps both underscores because it is added after the renames. Sorting puts job=a
  // before job=b, and only the first pair of a name survives. `__field__` comes before `_meta`
  // because an underscore sorts below a lowercase letter.
  kvoril_tsdb::Labels want{{"_", "u"},     {"__field__", "value"},
                           {"_meta", "m"}, {"exported_name", "x"},
                           {"job", "a"},   {"name", "up"}};
  EXPECT_EQ((*series)[0].first, want);
  const auto& samples = (*series)[0].second;
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].ts, -5);  // a ten-byte varint
  EXPECT_EQ(samples[0].value, 1.5);
  EXPECT_EQ(samples[1].ts, 10);
  EXPECT_EQ(samples[1].value, 2.0);
  // This is the third series sent. It has the same metric name as the first, yet decoding does not
  // merge the two.
  EXPECT_EQ((*series)[1].first, (kvoril_tsdb::Labels{{"__field__", "value"}, {"name", "up"}}));
  ASSERT_EQ((*series)[1].second.size(), 1u);
  EXPECT_EQ((*series)[1].second[0].ts, 7);
  // A sample value sent as a varint is skipped and reads as 0.
  std::string sm = "\x08\x07\x10\x05";
  // In `sm`, 0x08 is field 1 with wire type 0, where a value needs wire type 1, so its 7 is
  // skipped. Then 0x10 is field 2 with wire type 0, which gives the timestamp 5. The sample is
  // wrapped by hand as field 2 of a series, and that as field 1 of the request.
  std::string ts;
  put_bytes(ts, 2, sm);
  std::string req;
  put_bytes(req, 1, ts);
  auto skipped = decode(compress(req));
  ASSERT_TRUE(skipped && skipped->size() == 1 && (*skipped)[0].second.size() == 1);
  EXPECT_EQ((*skipped)[0].second[0].value, 0.0);
  EXPECT_EQ((*skipped)[0].second[0].ts, 5);
  // A series sent without labels is still kept, since it has a sample; the added field is then its
  // only label.
  EXPECT_EQ((*skipped)[0].first, (kvoril_tsdb::Labels{{"__field__", "value"}}));
}

// Every order a sender may list the labels in, repeated names included, gives the one sorted
// list in which each name keeps its smallest value.
TEST(RemoteWriteDecode, LabelsComeOutSortedFromEveryOrder) {
  // The two `job` pairs differ in value, so the six pairs are distinct and have 6! = 720 orders.
  // The result has six labels again: one `job` goes and `__field__` comes in.
  const kvoril_tsdb::Labels sent{{"job", "b"}, {"__name__", "up"},  {"code", "200"},
                                 {"job", "a"}, {"instance", "h:1"}, {"le", "0.5"}};
  const kvoril_tsdb::Labels want{{"__field__", "value"}, {"code", "200"}, {"instance", "h:1"},
                                 {"job", "a"},           {"le", "0.5"},   {"name", "up"}};
  std::vector<std::size_t> perm(sent.size());
  // Indices are permuted rather than labels: next_permutation reaches every order only when it
  // starts from the sorted one, and `sent` is not sorted.
  std::iota(perm.begin(), perm.end(), 0u);
  std::size_t orders = 0;
  do {
    kvoril_tsdb::Labels labels;
    for (std::size_t i : perm) labels.push_back(sent[i]);
    auto series = decode(compress(encode_request({{labels, {{1, 1.0}}}})));
    ASSERT_TRUE(series && series->size() == 1);
    ASSERT_EQ((*series)[0].first, want) << "order " << orders;
    ++orders;
  } while (std::next_permutation(perm.begin(), perm.end()));
  EXPECT_EQ(orders, 720u);
}

// One thread's decompression buffer grows from body to body; each decode sees its own body only.
TEST(RemoteWriteDecode, BodiesOfGrowingSizeOnOneThread) {
  // The sizes run 1, 2, 3, 4, 6, 8, 11 and so on up to 59, so the buffer is reused both for small
  // steps and for larger ones.
  for (std::size_t n = 1; n <= 64; n += 1 + n / 4) {
    SCOPED_TRACE(n);
    std::vector<testing::Series> sent;
    for (std::size_t k = 0; k < n; ++k) {
      sent.push_back({{{"__name__", "m"}, {"k", std::to_string(k)}},
                      {{static_cast<std::int64_t>(k), 0.5 * static_cast<double>(k)}}});
    }
    auto got = decode(compress(encode_request(sent)));
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), n);
    // The last series lies at the end of the body, where bytes left from an earlier, shorter one
    // would show first.
    EXPECT_EQ(got->back().second[0].ts, static_cast<std::int64_t>(n - 1));
  }
}

// The cases fail at different depths: the length header, the decompression, and the protobuf
// inside a body that decompresses well. Cutting four bytes before compressing leaves the outer
// series length pointing past the end.
TEST(RemoteWriteDecode, BadBodies) {
  std::string good = encode_request({{{{"__name__", "up"}}, {{1, 1}}}});
  // 0x0b is field 1 with wire type 3, which the reader cannot skip. The series before it is
  // complete, but one bad field fails the whole body and no partial list is returned.
  std::string wire3 = good + "\x0b";
  // A Snappy header declaring 65 MiB, followed by nothing.
  std::string huge;
  put_varint(huge, 65u << 20);
  struct Case {
    Bytes body;
    std::string want;
  } cases[] = {
      {compress(good.substr(0, good.size() - 4)), "truncated bytes"},
      {compress(wire3), "unsupported wire type 3"},
      {raw("not snappy at all"), "snappy: corrupt input"},
      {raw(huge), "snappy: decompressed size exceeds the 64 MiB limit"},
  };
  for (const auto& c : cases) {
    auto got = decode(c.body);
    ASSERT_FALSE(got) << c.want;
    // A prefix is compared because corrupt input has two messages, one of which adds a note on the
    // length header.
    EXPECT_TRUE(got.error().starts_with(c.want)) << got.error();
  }
}

class RemoteWrite : public ::testing::Test {
 protected:
  // Must stay above `ctx`, which is bound to its content while the members are initialized in
  // order.
  kvoril_server::testing::TestContext t;
  shared::Context& ctx = *t.ctx;

  // Counts the samples of all series over the whole time range. A failed query also gives 0, so
  // use `table_exists` to tell a missing table from an empty one.
  std::size_t stored(const std::string& table) {
    auto guard = ctx.backend().as_local()->lock().read();
    auto got = kvoril_engine::exec::ts_query(**guard, table, {}, INT64_MIN, INT64_MAX);
    if (!got) return 0;
    std::size_t n = 0;
    for (const auto& s : *got) n += s.second.size();
    return n;
  }
  bool table_exists(const std::string& table) {
    auto guard = ctx.backend().as_local()->lock().read();
    return kvoril_engine::exec::ts_table_def(**guard, table).has_value();
  }
};

TEST_F(RemoteWrite, CreatesTheTableThenAppends) {
  const std::string& su = ctx.superuser();
  // A series without samples decodes to nothing, so `ingest` returns 0 before it reaches the step
  // that creates the table.
  auto none = ingest(ctx, su, compress(encode_request({{{{"__name__", "x"}}, {}}})), "default");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_FALSE(table_exists("metrics"));
  auto body =
      compress(encode_request({{{{"__name__", "up"}, {"job", "a"}}, {{1000, 1}, {2000, 0}}}}));
  // No table in a database the catalog lacks, and no retry can make one: 400, not 503.
  auto missing = ingest(ctx, su, body, "sales");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "auto-creating metrics: database \"sales\" does not exist");
  EXPECT_FALSE(missing.error().retry);
  // Outside the default database the stored table name is the database, the byte 0x1f and the
  // table; in the default one it is plain `metrics`.
  EXPECT_FALSE(table_exists("sales\x1fmetrics"));
  ASSERT_FALSE(std::holds_alternative<kvoril_proto::message::Error>(
      shared::execute_as(ctx, su, "CREATE DATABASE sales").body));
  auto first = ingest(ctx, su, body, "sales");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(*first, 2u);
  // A retried batch is harmless: equal timestamps keep one sample.
  auto again = ingest(ctx, su, body, "sales");
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(stored("sales\x1fmetrics"), 2u);
  EXPECT_FALSE(table_exists("metrics"));
}

// A sample the store refuses is the sender's to see: 400 with the reasons, the rest stored, the
// first value of a timestamp kept; a sample sent again as it was is no refusal.
TEST_F(RemoteWrite, RefusedSamplesAreReportedAndTheFirstStays) {
  const std::string& su = ctx.superuser();
  auto one = [](std::string name, std::vector<std::pair<std::int64_t, double>> samples) {
    return testing::Series{{{"__name__", std::move(name)}}, std::move(samples)};
  };
  // The cases share one store and run in order, each building on the samples left by those before
  // it, so they cannot be reordered or run alone.
  struct Case {
    std::vector<testing::Series> body;
    std::string error;  // empty: accepted
    std::uint64_t accepted;
  } cases[] = {
      {{one("dup", {{1000, 1}})}, "", 1},
      {{one("dup", {{1000, 1}})}, "", 1},
      {{one("dup", {{1000, 5}})},
       "duplicate sample for timestamp: 1 of 1 samples refused, first dup at 1000", 0},
      {{one("dup", {{2000, 2}}), one("dup", {{1000, 7}})},
       "duplicate sample for timestamp: 1 of 2 samples refused, first dup at 1000", 1},
      // Within one block span, so the head still holds the late samples.
      {{one("late", {{35900000, 1}, {35000000, 2}})}, "", 2},
      {{one("late", {{35000000, 3}})},
       "duplicate sample for timestamp: 1 of 1 samples refused, first dup at 35000000", 0},
      {{one("late", {{0, 1}, {35500000, 4}})},
       "out of order sample: 1 of 2 samples refused, first at 0", 1},
  };
  for (const auto& c : cases) {
    auto got = ingest(ctx, su, compress(encode_request(c.body)), "default");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, c.accepted);
      continue;
    }
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().text, c.error);
    EXPECT_FALSE(got.error().retry);
    // `accepted` is optional and an empty one equals no number, so this also checks that the count
    // is set when it is 0.
    EXPECT_EQ(got.error().accepted, c.accepted) << c.error;
  }
  auto guard = ctx.backend().as_local()->lock().read();
  auto stored = kvoril_engine::exec::ts_query(**guard, "metrics", {}, INT64_MIN, INT64_MAX);
  ASSERT_TRUE(stored);
  std::map<std::string, std::vector<std::pair<std::int64_t, double>>> values;
  // Labels are sorted, `__field__` before `name`, so the last one holds the metric name.
  for (const auto& [labels, samples] : *stored)
    for (const auto& smp : samples) values[labels.back().second].emplace_back(smp.ts, smp.value);
  EXPECT_EQ(values["dup"], (std::vector<std::pair<std::int64_t, double>>{{1000, 1}, {2000, 2}}));
  EXPECT_EQ(values["late"], (std::vector<std::pair<std::int64_t, double>>{
                                {35000000, 2}, {35500000, 4}, {35900000, 1}}));
  auto& m = ctx.metrics();
  // The three are the values 5 and 7 at 1000 and 3 at 35000000. The identical resend of 1000 adds
  // none.
  EXPECT_EQ(m.get("kvoril_promwrite_samples_refused_total{reason=\"duplicate\"}"), 3u);
  EXPECT_EQ(m.get("kvoril_promwrite_samples_refused_total{reason=\"out_of_order\"}"), 1u);
}

TEST_F(RemoteWrite, GatesComeBeforeDecoding) {
  auto body = compress(encode_request({{{{"__name__", "up"}}, {{1000, 1}}}}));
  ASSERT_FALSE(std::holds_alternative<kvoril_proto::message::Error>(
      shared::execute_as(ctx, ctx.superuser(), "CREATE USER bob PASSWORD 'pw'").body));
  // The setups add up, as all cases share one context. Each opens the gate that refused before, or
  // changes to a user who passes it, and closes a later one, so the messages follow the order of
  // the checks in `ingest`.
  struct Case {
    std::string user;
    std::function<void()> setup;
    std::string want;
    bool retry;
  } cases[] = {
      {"bob", [] {}, "permission denied: Insert on metrics (database default)", false},
      {"bob",
       [&] {
         // The privilege is checked before the read-only flag, so without this grant bob would get
         // the first case's message again.
         shared::execute_as(ctx, ctx.superuser(), "GRANT INSERT ON metrics TO bob");
         ctx.config_lock().write()->server.read_only = true;
       },
       "read-only node: mutations are disabled (server.read_only = true)", false},
      {ctx.superuser(), [] {}, "read-only node: mutations are disabled (server.read_only = true)",
       false},
      {ctx.superuser(),
       [&] {
         ctx.config_lock().write()->server.read_only = false;
         ctx.pressure().shedding_writes = true;
       },
       "memory pressure: node is shedding writes, retry", true},
      {ctx.superuser(),
       [&] {
         // Shedding is checked before blocking and would hide the disk message if left on.
         ctx.pressure().shedding_writes = false;
         ctx.pressure().blocking_writes = true;
       },
       "disk full: node is blocking writes, retry", true},
  };
  for (auto& c : cases) {
    c.setup();
    auto got = ingest(ctx, c.user, body, "default");
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().text, c.want);
    EXPECT_EQ(got.error().retry, c.retry) << c.want;
  }
  // Only the blocking gate counts a rejection; the shedding one returns without touching this
  // counter.
  EXPECT_EQ(ctx.pressure().disk_rejections.load(), 1u);
  EXPECT_FALSE(table_exists("metrics"));
  // A poisoned lock is worth a retry.
  ctx.pressure().blocking_writes = false;
  try {
    // The guard is named so that it is still held when the exception unwinds through it, which is
    // what poisons the lock.
    auto guard = ctx.backend().as_local()->lock().write();
    throw base::ThreadStop("simulated stop");
  } catch (const base::ThreadStop&) {
  }
  auto poisoned = ingest(ctx, ctx.superuser(), body, "default");
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().text, "cluster error: lock poisoned");
  // The text lacks "does not exist", so `append_creating` reports a retryable failure at once,
  // without trying to create the table.
  EXPECT_TRUE(poisoned.error().retry);
}

}  // namespace
}  // namespace kvoril_server::promwrite
