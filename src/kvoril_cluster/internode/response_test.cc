/*
 * Pins the byte layout of internode responses and of the sorted-row and aggregate-row payloads,
 * and checks what the decoders do with short, odd or trailing input. Golden tables fix exact bytes
 * in both directions. The trailer tests append a clock trailer to an encoded response and check
 * that decode reports, through its second argument, where the response's own fields stop, because
 * that is where the trailer is looked for. A generator-driven test then round-trips one value per
 * alternative of the response variant, in the variant's own order, so a new kind also needs its
 * place in every_kind.
 */
#include "kvoril_cluster/internode/response.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "kvoril_cluster/internode/clock_trailer.h"
#include "kvoril_cluster/internode/wire_testing.h"
#include "kvoril_types/test_bytes.h"

namespace kvoril_cluster::internode {
namespace {

using kvoril_types::testing::unhex;
using kvoril_types::value::Document;
using testing::Gen;
using testing::Value;
using R = Response;

// Folds success into "ok", so a table row can name its expected outcome as one string whether
// decode gave a response or an error.
std::string text_of(const WireResult<Response>& r) {
  return r ? "ok" : std::string(r.error().to_string());
}

// The two pieces are joined as hex text before parsing, two digits to a byte, so a long run can be
// built by repetition: std::string(158, '0') adds 79 zero bytes.
Bytes cat_hex(const char* a, const std::string& b) { return unhex(std::string(a) + b); }

// Two byte orders meet in these rows. Plain integers go low byte first, so 1000 is
// e803000000000000, while a stamp goes high byte first, so Hlc{1, 2} is 0000000000000001 00000002,
// 12 bytes in all. A change to either breaks the exchange between members even if encode and
// decode still agree with each other.
TEST(InternodeResponse, GoldenBytes) {
  const struct {
    const char* name;
    Response response;
    const char* hex;
  } cases[] = {
      {"ack", R::Ack{}, "00"},
      {"ack of an append with refusals",
       R::Ack{std::nullopt, TsRefusals{3, 1, 2, -1, 1000, 7}},
       "00 02 0300000000000000 0100000000000000 0200000000000000"
       " ffffffffffffffff e803000000000000 0700000000000000"},
      {"ack with the newer stamp and refusals",
       R::Ack{Hlc{1, 2}, TsRefusals{1, 1, 0, 5, 5, 0}},
       "00 01 0000000000000001 00000002 02 0100000000000000 0100000000000000"
       " 0000000000000000 0500000000000000 0500000000000000 0000000000000000"},
      {"pong", R::Pong{}, "03"},
      {"err", R::Err{"no"}, "02 02000000 6e6f"},
      {"counter", R::Counter{5}, "1a 0500000000000000"},
      {"promise, both absent", R::PaxosPromise{true, std::nullopt, std::nullopt, Hlc{1, 2}},
       "18 01 0000000000000001 00000002 00 00"},
      {"promise, both present",
       R::PaxosPromise{false, std::tuple{Hlc{3, 0}, Hlc{4, 0}, std::string("n"), Bytes{9}},
                       std::tuple{Hlc{5, 0}, true, Bytes{}}, Hlc{1, 2}},
       "18 00 0000000000000001 00000002"
       " 01 0000000000000003 00000000 0000000000000004 00000000 01000000 6e 01000000 09"
       " 01 0000000000000005 00000000 01 00000000"},
      {"accepted", R::PaxosAccepted{true, Hlc{1, 1}}, "19 01 0000000000000001 00000001"},
      {"get absent", R::Get{}, "04 00"},
      {"get", R::Get{std::tuple{Bytes{7}, Hlc{0, 1}, false}},
       "04 01 01000000 07 0000000000000000 00000001 00"},
      {"series page without a resume point", R::TsSeriesPage{{}, std::nullopt},
       "17 00 0000000000000000 00000000"},
      {"series page resuming at 5", R::TsSeriesPage{{{{{"a", "b"}}, {{1, 0.5}}}}, 5},
       "17 01 0500000000000000 01000000 01000000 01000000 61 01000000 62"
       " 01000000 0100000000000000 000000000000e03f"},
      {"range", R::TsRange{std::pair{std::int64_t{-1}, std::int64_t{2}}},
       "1b 01 ffffffffffffffff 0200000000000000"},
      {"delta page", R::DeltaPage{{}, Bytes{1}, true}, "13 00000000 01 01000000 01 01"},
      {"status", R::NodeStatus{1, {"a"}, 2, 3},
       "08 0100000000000000 01000000 01000000 61 0200000000000000 0300000000000000"},
      {"search hits", R::SearchHits{{{Bytes{7}, 1.0f}}, {}}, "0c 01000000 01000000 07 0000803f"},
      {"search hits with the versions found",
       R::SearchHits{{{Bytes{7}, 1.0f}, {Bytes{8}, 0.0f}}, {Hlc{5, 1}, Hlc{0, 0}}},
       "0c 02000000 01000000 07 0000803f 01000000 08 00000000"
       " 01 0000000000000005 00000001 0000000000000000 00000000"},
      {"table version", R::TableVersion{1, 2, 3, Hlc{4, 5}, 6, std::nullopt},
       "1c 0100000000000000 0200000000000000 0300000000000000 0000000000000004 00000005"
       " 0600000000000000"},
      {"table version with the lowest time since",
       R::TableVersion{1, 2, 3, Hlc{4, 5}, 6, std::int64_t{-2}},
       "1c 0100000000000000 0200000000000000 0300000000000000 0000000000000004 00000005"
       " 0600000000000000 01 feffffffffffffff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.response.encode(), unhex(c.hex)) << c.name;
    // Decodes the written-out bytes and not the result of encode, so a mistake made alike on both
    // sides still shows.
    auto back = Response::decode(unhex(c.hex));
    // An ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(back) << c.name << ": " << text_of(back);
    EXPECT_TRUE(*back == c.response) << c.name << ": " << back->debug_string();
  }
  // Opcode 1, promised flag 1, stamp 12 and two absent options of one presence byte each: 1 + 1 +
  // 12 + 1 + 1 = 16.
  EXPECT_EQ(Response(R::PaxosPromise{}).encode().size(), 16u);
}

// The versions a member found its hits by follow the hits only as presence byte 1 and a whole
// stamp per hit. A member that does not send them leaves its clock trailer (marker 0xce) right
// after the hits, which stays the trailer; a receiver that does not read them meets them where
// it looks for the trailer, and only goes without that message's clock.
TEST(InternodeResponse, SearchHitStampsAndTheClockTrailer) {
  const ClockStamp clock{Hlc{9, 2}, 77};
  const R::SearchHits stamped{{{Bytes{7}, 1.0f}}, {Hlc{5, 1}}};
  const struct {
    const char* name;
    R::SearchHits sent;
    // The number of stamps decode should yield. The row with two hits and one stamp expects 0: a
    // stamp list that does not pair up with the hits is not sent at all, since a receiver has no
    // count to tell the two lengths apart by.
    std::size_t stamps;
  } cases[] = {
      {"stamped", stamped, 1},
      {"without stamps", R::SearchHits{stamped.hits, {}}, 0},
      {"a stamp short of the hits",
       R::SearchHits{{{Bytes{7}, 1.0f}, {Bytes{8}, 1.0f}}, {Hlc{5, 1}}}, 0},
      {"no hits", R::SearchHits{{}, {}}, 0},
  };
  for (const auto& c : cases) {
    Bytes wire = Response(c.sent).encode();
    // Has to be taken before the trailer is appended: it marks the end of the response's own
    // fields, which decode must report back in end.
    const std::size_t fields = wire.size();
    put_clock_trailer(wire, clock);
    std::size_t end = 0;
    auto back = Response::decode(wire, &end);
    ASSERT_TRUE(back) << c.name << ": " << text_of(back);
    const auto& got = std::get<R::SearchHits>(back->kind);
    EXPECT_EQ(got.hits, c.sent.hits) << c.name;
    EXPECT_EQ(got.stamps.size(), c.stamps) << c.name;
    EXPECT_EQ(end, fields) << c.name;
    // Reads from the position decode reported, so this fails both when decode swallows part of the
    // trailer and when it stops too early.
    EXPECT_EQ(read_clock_trailer(std::span(wire).subspan(end)), clock) << c.name;
  }
  // A stamp cut short is not the field: the bytes are left as they are.
  Bytes cut = Response(stamped).encode();
  // Takes the last byte of the only stamp, leaving presence byte 1 and 11 of the 12 stamp bytes.
  cut.pop_back();
  std::size_t end = 0;
  auto back = Response::decode(cut, &end);
  ASSERT_TRUE(back) << text_of(back);
  EXPECT_TRUE(std::get<R::SearchHits>(back->kind).stamps.empty());
  // The presence byte is handed back along with the stamp's remains: 1 + 11 = 12 bytes stay unread
  // behind the hits.
  EXPECT_EQ(end, cut.size() - 12);
}

// The incarnations follow the entries as the hits' stamps follow the hits: a member that sends
// none (an older one) reads as sending none, and its clock trailer stays where it was.
TEST(InternodeResponse, SchemaIncarnationsAndTheClockTrailer) {
  const ClockStamp clock{Hlc{9, 2}, 77};
  const std::vector<std::tuple<std::string, std::string, Hlc>> entries = {
      {"default", "CREATE TABLE IF NOT EXISTS t (PRIMARY KEY (id))", Hlc{8, 0}},
      {"default", "DROP TABLE IF EXISTS u", Hlc{6, 0}}};
  const struct {
    const char* name;
    R::Schema sent;
    // What decode should yield, kept apart from what was sent because the two differ when the
    // lists have unequal lengths: two entries with one incarnation read back as none. A zero Hlc{}
    // inside a full list is kept as an element, so positions still match the entries.
    std::vector<Hlc> read;
  } cases[] = {
      {"with incarnations", R::Schema{entries, {Hlc{7, 3}, Hlc{}}}, {Hlc{7, 3}, Hlc{}}},
      {"from an older member", R::Schema{entries, {}}, {}},
      {"one short of the entries", R::Schema{entries, {Hlc{7, 3}}}, {}},
      {"no entries", R::Schema{{}, {}}, {}},
  };
  for (const auto& c : cases) {
    Bytes wire = Response(c.sent).encode();
    const std::size_t fields = wire.size();
    put_clock_trailer(wire, clock);
    std::size_t end = 0;
    auto back = Response::decode(wire, &end);
    ASSERT_TRUE(back) << c.name << ": " << text_of(back);
    const auto& got = std::get<R::Schema>(back->kind);
    EXPECT_EQ(got.entries, c.sent.entries) << c.name;
    EXPECT_EQ(got.incarnations, c.read) << c.name;
    // Also holds for the row that is one short, which shows that the encoder wrote no incarnation
    // bytes there rather than bytes the decoder skipped.
    EXPECT_EQ(end, fields) << c.name;
    EXPECT_EQ(read_clock_trailer(std::span(wire).subspan(end)), clock) << c.name;
  }
  // The bytes of one entry with its incarnation.
  EXPECT_EQ(Response(R::Schema{{{"d", "x", Hlc{1, 2}}}, {Hlc{3, 4}}}).encode(),
            unhex("07 01000000 01000000 64 01000000 78 000000000000000100000002"
                  " 01 000000000000000300000004"));
}

// As with the hits' versions: the lowest time since follows only as presence byte 1 and a
// whole i64, so a member that sends none leaves its clock trailer where it was.
TEST(InternodeResponse, TableVersionSinceAndTheClockTrailer) {
  const ClockStamp clock{Hlc{9, 2}, 77};
  // Covers the absent field, an ordinary value and the largest i64, each with a trailer right
  // behind it.
  for (std::optional<std::int64_t> since :
       {std::optional<std::int64_t>(), std::optional<std::int64_t>(1'500'000),
        std::optional<std::int64_t>(std::numeric_limits<std::int64_t>::max())}) {
    const R::TableVersion sent{7, 8, 9, Hlc{1, 0}, 0, since};
    Bytes wire = Response(sent).encode();
    const std::size_t fields = wire.size();
    put_clock_trailer(wire, clock);
    std::size_t end = 0;
    auto back = Response::decode(wire, &end);
    ASSERT_TRUE(back) << text_of(back);
    EXPECT_EQ(std::get<R::TableVersion>(back->kind), sent);
    EXPECT_EQ(end, fields);
    EXPECT_EQ(read_clock_trailer(std::span(wire).subspan(end)), clock);
  }
  // The field takes 9 bytes when present, one for presence and 8 for the value, and the next line
  // removes the last of them.
  Bytes cut = Response(R::TableVersion{7, 8, 9, Hlc{1, 0}, 0, 5}).encode();
  cut.pop_back();
  std::size_t end = 0;
  auto back = Response::decode(cut, &end);
  ASSERT_TRUE(back) << text_of(back);
  EXPECT_FALSE(std::get<R::TableVersion>(back->kind).lowest_since.has_value());
  // Presence byte and 7 value bytes are left where they were, 8 in all. The message still decodes,
  // only without the field.
  EXPECT_EQ(end, cut.size() - 8);
}

// Compares the whole error text, so rewording an error in WireError::to_string has to be matched
// here. Opcode 29 is the first number past the highest one in use, 28; a new kind that takes it
// also has to move that row.
TEST(InternodeResponse, DecoderTexts) {
  const struct {
    const char* name;
    Bytes message;
    const char* text;
  } cases[] = {
      {"empty", {}, "short"},
      {"opcode 29", {29}, "unknown response op"},
      {"opcode 255", {255}, "unknown response op"},
      {"counter of 7 bytes", unhex("1a 01020304050607"), "short"},
      {"err not utf-8", unhex("02 02000000 c328"), "bad utf-8"},
      {"range present without its bounds", unhex("1b 02 0100000000000000"), "short"},
      {"schema entry without its stamp", unhex("07 01000000 00000000 00000000 0000"), "short"},
      {"series page missing its slot", unhex("17 00 00000000"), "short"},
      {"digest count beyond its data", unhex("11 00286bee 0100000000000000"), "short"},
      {"partials: a partial of 79 bytes",
       cat_hex("0b 01000000 00000000 01000000", std::string(158, '0')), "short"},
  };
  // Some rows sit right at a limit. A partial is ten fields of 8 bytes, so 79 bytes are one too
  // few. The digest claims 00286bee, which is 4000000000 buckets, but holds data for one. In c328
  // the first byte opens a two-byte UTF-8 sequence that 28 cannot continue.
  for (const auto& c : cases) EXPECT_EQ(text_of(Response::decode(c.message)), c.text) << c.name;
}

TEST(InternodeResponse, TwoPresenceRules) {
  // Get, Explanation and the DeltaPage cursor count only 1 as present; TsRange and the Paxos
  // options count any non-zero byte.
  auto get = Response::decode(unhex("04 02 01000000 07"));
  ASSERT_TRUE(get);
  // Presence byte 2 reads as absent, and the bytes behind it are neither parsed nor treated as an
  // error.
  EXPECT_FALSE(std::get<R::Get>(get->kind).entry.has_value());
  // Here the entry itself is present, with an empty byte field and a zero stamp, so the 02 lands
  // in its closing flag.
  auto live = Response::decode(unhex("04 01 00000000 0000000000000000 00000000 02"));
  ASSERT_TRUE(live);
  EXPECT_FALSE(std::get<2>(*std::get<R::Get>(live->kind).entry)) << "only 1 is live";
  auto explanation = Response::decode(unhex("0f 02"));
  ASSERT_TRUE(explanation);
  EXPECT_FALSE(std::get<R::Explanation>(explanation->kind).text.has_value());
  // No entries, then cursor byte 02, then 05. The cursor counts as absent and takes no bytes, so
  // 05 becomes the done flag, for which any non-zero value is true. Were 02 read as present, the
  // decoder would look for a length at 05 and run short.
  auto delta = Response::decode(unhex("13 00000000 02 05"));
  ASSERT_TRUE(delta);
  EXPECT_FALSE(std::get<R::DeltaPage>(delta->kind).cursor.has_value());
  EXPECT_TRUE(std::get<R::DeltaPage>(delta->kind).done);
  auto range = Response::decode(unhex("1b 02 0100000000000000 0200000000000000"));
  ASSERT_TRUE(range);
  EXPECT_EQ(std::get<R::TsRange>(range->kind).range, (std::pair<std::int64_t, std::int64_t>{1, 2}));
  // The resume slot keeps its 8 bytes whether or not it is set, so the series count is always
  // found at the same offset; the presence byte 03 only decides whether the 9 counts.
  auto page = Response::decode(unhex("17 03 0900000000000000 00000000"));
  ASSERT_TRUE(page);
  EXPECT_EQ(std::get<R::TsSeriesPage>(page->kind).resume_t0, 9);
  // Ack and Pong decode from their byte followed by anything.
  EXPECT_TRUE(*Response::decode(unhex("00 ffff")) == Response(R::Ack{}));
  // Refusals cut short, or behind another presence byte, are no refusals: the bytes after the
  // Ack are left for the clock trailer.
  for (const char* tail : {"02 0100000000000000", "03 0100000000000000 0100000000000000"
                                                   " 0000000000000000 0500000000000000"
                                                   " 0500000000000000 0000000000000000"}) {
    std::size_t end = 0;
    auto cut = Response::decode(cat_hex("00 ", tail), &end);
    ASSERT_TRUE(cut) << tail;
    EXPECT_TRUE(*cut == Response(R::Ack{})) << cut->debug_string();
    // Only the opcode was consumed, so the presence byte is left in place too.
    EXPECT_EQ(end, 1u) << tail;
  }
  EXPECT_TRUE(*Response::decode(unhex("03 01")) == Response(R::Pong{}));
}

Pairs labels(Gen& g) { return g.pairs(); }

// Builds a random number of series with a random number of points each. The values are drawn in a
// fixed order, so one seed gives the same series on each run.
SeriesPoints series(Gen& g) {
  SeriesPoints s(g.count());
  for (auto& [l, points] : s) {
    l = labels(g);
    points.resize(g.count());
    for (auto& [ts, v] : points) {
      ts = static_cast<std::int64_t>(g.rng());
      v = g.real();
    }
  }
  return s;
}

// The score is narrowed to float before it is stored, as the wire has four bytes for it (1.0f is
// 0000803f). The round trip can then ask for equality without allowing for rounding.
Hits hits(Gen& g) {
  Hits h(g.count());
  for (auto& [k, s] : h) {
    k = g.bytes();
    s = static_cast<float>(g.real());
  }
  return h;
}

// Keeps or drops a value that the caller has already drawn. The generator therefore advances past
// the value in both cases, and the coin toss comes after it.
template <class T>
std::optional<T> maybe(Gen& g, T v) {
  return g.u(2) ? std::optional<T>(std::move(v)) : std::nullopt;
}

// Gives one response per alternative of R::Kind, in the order the variant declares them, which is
// not opcode order: Ack has opcode 0 and PaxosPromise, next in line, has 0x18. Put a new kind at
// its declared position, or the index check in EveryKindRoundTrips fails.
std::vector<Response> every_kind(Gen& g) {
  std::vector<Response> out;
  // Without refusals it is a single byte, which keeps it out of the cut-by-one check.
  out.push_back(R::Ack{});
  out.push_back(
      R::PaxosPromise{g.u(2) == 1, maybe(g, std::tuple{g.stamp(), g.stamp(), g.text(), g.bytes()}),
                      maybe(g, std::tuple{g.stamp(), g.u(2) == 1, g.bytes()}), g.stamp()});
  out.push_back(R::PaxosAccepted{g.u(2) == 1, g.stamp()});
  out.push_back(R::Scan{g.rows()});
  out.push_back(R::Get{maybe(g, std::tuple{g.bytes(), g.stamp(), g.u(2) == 1})});
  std::vector<Bytes> keys(g.count());
  for (auto& k : keys) k = g.bytes();
  out.push_back(R::Keys{keys});
  out.push_back(R::TableSeq{g.rng()});
  out.push_back(R::RepairSeq{g.rng()});
  out.push_back(R::DeltaPage{g.rows(), maybe(g, g.bytes()), g.u(2) == 1});
  std::vector<std::uint64_t> buckets(g.count());
  for (auto& b : buckets) b = g.rng();
  out.push_back(R::Digest{buckets});
  out.push_back(R::VectorHits{hits(g)});
  out.push_back(R::SearchAggRows{maybe(g, g.bytes())});
  out.push_back(R::SortedRows{maybe(g, g.bytes())});
  out.push_back(R::Explanation{maybe(g, g.text())});
  // Leaves the stamps empty, because a message cut inside them still decodes, merely without them,
  // and the cut-by-one check expects "short". The schema below goes without incarnations on the
  // same ground.
  out.push_back(R::SearchHits{hits(g), {}});
  std::vector<std::tuple<std::string, std::string, Hlc>> schema(g.count());
  for (auto& e : schema) e = {g.text(), g.text(), g.stamp()};
  out.push_back(R::Schema{schema});
  out.push_back(R::Err{g.text()});
  out.push_back(R::Pong{});
  std::vector<std::string> members(g.count());
  for (auto& m : members) m = g.text();
  out.push_back(R::NodeStatus{g.rng(), members, g.rng(), g.rng()});
  out.push_back(R::HostStats{g.text()});
  out.push_back(R::DataBytes{g.rng()});
  out.push_back(R::TsSeries{series(g)});
  out.push_back(R::TsSeriesPage{series(g), maybe(g, static_cast<std::int64_t>(g.rng()))});
  std::vector<std::tuple<Pairs, std::uint64_t, std::uint64_t>> summaries(g.count());
  for (auto& s : summaries) s = {labels(g), g.rng(), g.rng()};
  out.push_back(R::TsSummaries{summaries});
  std::vector<std::pair<Pairs, std::vector<TsPartial>>> partials(g.count());
  for (auto& [l, ps] : partials) {
    l = labels(g);
    ps.resize(g.count());
    for (auto& p : ps) {
      // Ten fields of 8 bytes, so each partial adds 80 bytes to the message.
      p = TsPartial{static_cast<std::int64_t>(g.rng()),
                    g.rng(),
                    g.real(),
                    g.real(),
                    g.real(),
                    static_cast<std::int64_t>(g.rng()),
                    g.real(),
                    static_cast<std::int64_t>(g.rng()),
                    g.real(),
                    g.real()};
    }
  }
  out.push_back(R::TsPartials{partials});
  std::vector<Pairs> sets(g.count());
  for (auto& s : sets) s = labels(g);
  out.push_back(R::TsLabelSets{sets});
  out.push_back(R::TsRange{
      maybe(g, std::pair{static_cast<std::int64_t>(g.rng()), static_cast<std::int64_t>(g.rng())})});
  out.push_back(R::Counter{g.rng()});
  // Without its trailing field, which a cut message leaves out rather than fails on (above).
  out.push_back(R::TableVersion{g.rng(), g.rng(), g.rng(), g.stamp(), g.rng(), std::nullopt});
  return out;
}

// Runs 12 seeds in each of modes 0 and 1 and 3 in mode 2, which makes 27 sets of 29 responses.
// Each response must come back equal and, with its last byte removed, must fail as "short".
TEST(InternodeResponse, EveryKindRoundTrips) {
  std::set<int> opcodes;
  for (int mode : {0, 1, 2}) {
    // Long lists cost the most; a few seeds cover them.
    for (std::uint64_t seed = 1; seed <= (mode == 2 ? 3u : 12u); ++seed) {
      // Mixes the mode into the seed, so no two combinations start the generator alike: seed 1
      // gives 104729, 104730 and 104731 for the three modes.
      Gen g(seed * 104729 + mode, mode);
      const auto all = every_kind(g);
      // Stops here when the variant has gained or lost an alternative that every_kind does not
      // reflect; the loop below would miss a kind left off the end.
      ASSERT_EQ(all.size(), std::variant_size_v<R::Kind>);
      for (std::size_t i = 0; i < all.size(); ++i) {
        const Response& r = all[i];
        // Ties each position to its alternative, so a kind generated twice cannot stand in for one
        // that was left out.
        ASSERT_EQ(r.kind.index(), i) << "generated in declaration order";
        opcodes.insert(r.opcode());
        const Bytes wire = r.encode();
        auto back = Response::decode(wire);
        ASSERT_TRUE(back) << r.debug_string() << ": " << text_of(back);
        EXPECT_TRUE(*back == r) << r.debug_string() << " came back as " << back->debug_string();
        // A lone opcode has no field to cut; without its one byte it would be the empty message,
        // which DecoderTexts covers.
        if (wire.size() > 1) {
          // Holds because each response generated here ends in a required field; an absent option
          // still ends in its presence byte. An optional trailing field added to a generated value
          // would turn this result into "ok".
          EXPECT_EQ(text_of(Response::decode(std::span(wire).first(wire.size() - 1))), "short")
              << r.debug_string();
        }
      }
    }
  }
  // Together with the next check this leaves no gaps: 29 distinct opcodes with 28 as the highest
  // are exactly 0 to 28.
  EXPECT_EQ(opcodes.size(), 29u);
  EXPECT_EQ(*opcodes.rbegin(), 28);
}

// Pins the debug text that the other tests print on failure. Bytes appear as a list of decimal
// numbers, options as None or Some(...), a whole double keeps its ".0", and quotes and newlines
// inside strings are escaped.
TEST(InternodeResponse, DebugForm) {
  const struct {
    Response r;
    const char* text;
  } cases[] = {
      {R::Ack{}, "Ack"},
      {R::Pong{}, "Pong"},
      {R::Err{"busy: \"x\"\n"}, R"(Err("busy: \"x\"\n"))"},
      {R::Counter{3}, "Counter { value: 3 }"},
      {R::Get{}, "Get { entry: None }"},
      {R::Get{std::tuple{Bytes{1, 2}, Hlc{5, 1}, true}},
       "Get { entry: Some(([1, 2], Hlc { physical: 5, logical: 1 }, true)) }"},
      {R::PaxosPromise{true, std::nullopt, std::nullopt, Hlc{0, 0}},
       "PaxosPromise { promised: true, accepted: None, current: None, floor: Hlc { physical: 0, "
       "logical: 0 } }"},
      {R::TsSeriesPage{{{{{"a", "b"}}, {{1, 0.0}}}}, 7},
       R"(TsSeriesPage { series: [([("a", "b")], [(1, 0.0)])], resume_t0: Some(7) })"},
      {R::VectorHits{{{Bytes{9}, 0.5f}}}, "VectorHits { hits: [([9], 0.5)] }"},
      {R::SearchHits{{{Bytes{9}, 0.5f}}, {Hlc{5, 1}}},
       "SearchHits { hits: [([9], 0.5)], stamps: [Hlc { physical: 5, logical: 1 }] }"},
      {R::NodeStatus{1, {"n1"}, 2, 3},
       R"(NodeStatus { epoch: 1, members: ["n1"], rows: 2, hlc_ms: 3 })"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r.debug_string(), c.text);
}

TEST(InternodeSortedRows, RoundTripAndRefusals) {
  const Document doc = Document::from_fields({{"a", Value::from_int(1)}, {"b", Value::null()}});
  // The second row is the smallest one possible, with an empty byte field and an empty document.
  const std::vector<SortedRow> rows = {{{1, 2}, doc}, {{}, Document()}};
  const Bytes wire = encode_sorted_rows(rows);
  auto back = decode_sorted_rows(wire);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, rows);
  // An empty list has to decode as a list of no rows and not as an error.
  EXPECT_EQ(decode_sorted_rows(encode_sorted_rows({}))->size(), 0u);

  // A well-formed value of the wrong type: it passes value decoding and must be refused for not
  // being a document.
  const Bytes integer = Value::from_int(4).encode();
  // One row whose first field has length 0; put_bytes then supplies the document field with its
  // own length prefix.
  Bytes with_integer = unhex("01000000 00000000");
  put_bytes(with_integer, integer);
  Bytes doc_and_spare = Value::from_document(doc).encode();
  // Added before put_bytes measures the buffer, so the spare byte lies inside the document's
  // declared length. The document must fill that length exactly.
  doc_and_spare.push_back(0);
  Bytes with_spare = unhex("01000000 00000000");
  put_bytes(with_spare, doc_and_spare);
  const struct {
    const char* name;
    Bytes bytes;
    const char* text;
  } cases[] = {
      {"3 bytes", unhex("010000"), "short"},
      {"count beyond its rows", unhex("00286bee 00000000"), "short"},
      {"integer instead of a document", with_integer, "bad sorted-row document"},
      {"document and a spare byte", with_spare, "bad sorted-row document"},
      {"not a value", unhex("01000000 00000000 01000000 ee"), "bad sorted-row document"},
  };
  for (const auto& c : cases) {
    auto r = decode_sorted_rows(c.bytes);
    EXPECT_EQ(r ? "ok" : std::string(r.error().to_string()), c.text) << c.name;
  }
  // Bytes after the last row are ignored.
  Bytes trailed = wire;
  // This byte belongs to no length-prefixed field, which is why it is tolerated where the spare
  // byte inside a document is not.
  trailed.push_back(0xff);
  EXPECT_EQ(*decode_sorted_rows(trailed), rows);
}

TEST(InternodeAggRows, GoldenBytesRoundTripAndRefusals) {
  using kvoril_fts::AggRow;
  // The first row has a string key, a count and two metrics, one of them null; the second checks a
  // null key with no metrics.
  const std::vector<AggRow> rows = {
      {Value::from_string("a"), 3, {Value::from_int(10), Value::null()}},
      {Value::null(), 0, {}}};
  const Bytes wire = encode_agg_rows(rows);
  // After the row count 2, the first key takes 6 bytes: tag 05, a 4-byte length and the letter.
  // Then come the 8-byte count 3 and the metric count 2, with a 9-byte integer (tag and 8 bytes)
  // and a one-byte null. Each value has a length prefix, although its encoding already shows its
  // extent.
  EXPECT_EQ(wire, unhex("02000000"
                        "06000000 05 01000000 61"
                        "0300000000000000"
                        "02000000 09000000 02 0a00000000000000 01000000 00"
                        "01000000 00"
                        "0000000000000000"
                        "00000000"));
  auto back = decode_agg_rows(wire);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, rows);
  EXPECT_EQ(decode_agg_rows(unhex("00000000"))->size(), 0u);

  const struct {
    const char* name;
    const char* hex;
    const char* text;
  } cases[] = {
      {"3 bytes", "010000", "short"},
      {"count beyond its rows", "ffffffff", "short"},
      {"key and a spare byte inside its length", "01000000 02000000 00 00", "bad agg key value"},
      {"key that is no value", "01000000 01000000 ee", "bad agg key value"},
      {"row without its count", "01000000 01000000 00 0100", "short"},
      {"metric count beyond its values", "01000000 01000000 00 0100000000000000 ffff0000",
       "short"},
      {"metric and a spare byte", "01000000 01000000 00 0100000000000000 01000000 02000000 0000",
       "bad agg metric value"},
  };
  // A null value is the single byte 00, so a declared length of 2 leaves one byte over and the
  // value is refused, for keys and metrics alike. Counts that the data cannot back, such as
  // ffff0000 for 65535 metrics, end as "short".
  for (const auto& c : cases) {
    auto r = decode_agg_rows(unhex(c.hex));
    EXPECT_EQ(r ? "ok" : std::string(r.error().to_string()), c.text) << c.name;
  }
}

}  // namespace
}  // namespace kvoril_cluster::internode
