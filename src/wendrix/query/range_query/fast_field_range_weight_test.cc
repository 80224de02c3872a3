/*
 * Checks range scorers on real segments built in memory, from the bounds through to the documents
 * and scores they yield. Fixed cases pin down the choice of scorer, the edges of each value space
 * and the error texts, with expected matches written as predicates over the document number. Two
 * randomized tests then compare the scorer with a plain loop over the generated values. The
 * helpers tie this together: range_schema and range_docs supply the data, Segment writes and opens
 * it, and walk drains a scorer into something comparable.
 */
#include "wendrix/query/range_query/fast_field_range_weight.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <variant>

#include "wendrix/index/segment_reader.h"
#include "wendrix/query/all_scorer.h"
#include "wendrix/query/const_scorer.h"
#include "wendrix/query/empty_scorer.h"
#include "wendrix/query/range_query/range_doc_set.h"
#include "wendrix/testing/doc_set_contract.h"
#include "wendrix/testing/segment_fixture.h"

namespace wendrix::query {
namespace {

using schema::Bound;
using schema::BoundsRange;
using schema::Field;
using schema::FieldEntry;
using schema::FieldType;
using schema::Term;
using schema::document::CompactDoc;
using schema::document::OwnedValue;
using TermBound = Bound<Term>;

// The values double as field ids in Field(kU) and add(kU, ...), so their order has to follow the
// order of the add_field calls in range_schema.
enum RangeField : std::uint32_t { kU, kI, kF, kDate, kIp, kS, kB, kFlag, kJ, kOpt };

// Every field is given a fast column, since that is what the weight reads. A new field goes at the
// end, with its enumerator, or the ids of the fields after it shift.
schema::Schema range_schema() {
  schema::SchemaBuilder b;
  schema::NumericOptions fast;
  fast.fast = true;
  fast.indexed = true;
  (void)b.add_field(FieldEntry("u", FieldType::u64(fast)));
  (void)b.add_field(FieldEntry("i", FieldType::i64(fast)));
  (void)b.add_field(FieldEntry("f", FieldType::f64(fast)));
  schema::DateOptions date;
  date.fast = true;
  (void)b.add_field(FieldEntry("d", FieldType::date(date)));
  schema::IpAddrOptions ip;
  ip.fast = true;
  (void)b.add_field(FieldEntry("ip", FieldType::ip_addr(ip)));
  schema::TextOptions text;
  text.fast.value = schema::FastFieldTextOptions::IsEnabled{true};
  (void)b.add_field(FieldEntry("s", FieldType::str(text)));
  schema::BytesOptions bytes;
  bytes.fast = true;
  (void)b.add_field(FieldEntry("b", FieldType::bytes(bytes)));
  (void)b.add_field(FieldEntry("flag", FieldType::boolean(fast)));
  schema::JsonObjectOptions json;
  // Turns on fast columns for the values inside the JSON object, so that paths such as j.a and
  // j.big can be queried.
  json.fast.value = schema::FastFieldTextOptions::IsEnabled{true};
  (void)b.add_field(FieldEntry("j", FieldType::json_object(json)));
  (void)b.add_field(FieldEntry("opt", FieldType::u64(fast)));
  return std::move(b).build();
}

// One segment of the documents, opened.
struct Segment {
  // Declared before index because members are initialized in declaration order and create_index
  // takes this directory.
  std::shared_ptr<directory::RamDirectory> ram = std::make_shared<directory::RamDirectory>();
  index::Index index = testing::create_index(ram, range_schema());
  // Optional because it can only be opened in the constructor body, after the segment has been
  // written.
  std::optional<index::SegmentReader> reader;

  explicit Segment(const std::vector<CompactDoc>& docs) {
    auto meta = testing::write_segment(index, docs);
    // A constructor cannot use the ASSERT macros, which return from the function they stand in.
    // The streamed error text is evaluated only when the check fails.
    EXPECT_TRUE(meta.has_value()) << meta.error().to_string();
    auto opened = index::SegmentReader::open(index.segment(*meta));
    EXPECT_TRUE(opened.has_value());
    reader.emplace(std::move(*opened));
  }
};

struct Walk {
  std::vector<DocId> docs;
  // A set, so a scorer that gives each document the same score leaves exactly one element and an
  // empty walk leaves none.
  std::set<Score> scores;
};

Walk walk(Scorer& scorer) {
  Walk out;
  // A scorer already stands on its first match when it is created, so the loop reads doc() before
  // it advances; advancing first would drop that match.
  for (DocId d = scorer.doc(); d != END_OF_DOCS; d = scorer.advance()) {
    out.docs.push_back(d);
    out.scores.insert(scorer.score());
  }
  return out;
}

Term json_term(std::string_view path, schema::Type type, std::uint64_t mapped) {
  // The value is passed in the order-preserving u64 form, so the typed helpers below map their
  // number before calling this.
  Term t = Term::from_field_json_path(Field(kJ), path, false);
  t.append_type_and_fast_value_u64(type, mapped);
  return t;
}
Term json_i64(std::string_view path, std::int64_t v) {
  return json_term(path, schema::Type::kI64, schema::i64_to_u64(v));
}
Term json_u64(std::string_view path, std::uint64_t v) {
  // A U64 number is its own code and needs no mapping.
  return json_term(path, schema::Type::kU64, v);
}
Term json_f64(std::string_view path, double v) {
  return json_term(path, schema::Type::kF64, schema::f64_to_u64(v));
}

schema::Ipv6Addr addr(std::uint8_t last, std::uint8_t fill = 0) {
  schema::Ipv6Addr a;
  // Sets all sixteen bytes first and then the last one: addr(3) is ::3, and addr(0xFF, 0xFF) is
  // the highest address.
  a.fill(fill);
  a[15] = last;
  return a;
}

// Document n: u = 10 + n % 11, i = n - 10, f from a list with both zeros, d, ip ::n, s and b one
// of a c e, flag, j.a = n - 5 (I64 path), j.big = 2^63 + n (U64 path), opt only for odd n.
const double kFloats[] = {-0.0, 0.0,   1.5,    -2.5,
                          3.0,  1e300, -1e300, std::numeric_limits<double>::infinity()};
// For example, document 7 has u = 17, i = -3, f = infinity, s = "c", j.a = 2, j.x = 7.5 and opt =
// 17, while document 8 has no opt at all.
CompactDoc range_doc(std::uint32_t n) {
  CompactDoc doc;
  auto add = [&](std::uint32_t f, OwnedValue v) { (void)doc.add_field(f, v); };
  add(kU, OwnedValue::u64(10 + n % 11));
  add(kI, OwnedValue::i64(static_cast<std::int64_t>(n) - 10));
  add(kF, OwnedValue::f64(kFloats[n % std::size(kFloats)]));
  add(kDate, OwnedValue::date(wendrix_common::DateTime::from_timestamp_secs(1000 + n)));
  add(kIp, OwnedValue::ip_addr(addr(static_cast<std::uint8_t>(n))));
  // Picks one letter by n % 3. The gaps between a, c and e let a test use bounds such as b and d
  // that no document holds.
  const std::string word(1, "ace"[n % 3]);
  add(kS, OwnedValue::str(word));
  add(kB, OwnedValue::bytes({static_cast<std::uint8_t>(word[0])}));
  add(kFlag, OwnedValue::boolean(n % 2 == 0));
  // The numbers are chosen to settle each path's column type: a goes below zero, big starts above
  // the largest I64, and x always has a fraction.
  add(kJ, testing::json_value("{\"a\": " + std::to_string(static_cast<int>(n) - 5) +
                              ", \"big\": " + std::to_string(9223372036854775808ULL + n) +
                              ", \"x\": " + std::to_string(n) + ".5, \"t\": true}"));
  // Leaving out even documents makes this column optional, although its values lie in the same
  // range as those of u.
  if (n % 2 == 1) add(kOpt, OwnedValue::u64(10 + n % 11));
  return doc;
}

std::vector<CompactDoc> range_docs(std::uint32_t n) {
  std::vector<CompactDoc> docs;
  for (std::uint32_t i = 0; i < n; ++i) docs.push_back(range_doc(i));
  return docs;
}

TEST(FastFieldRangeWeightTest, MatchesScoresAndShortcuts) {
  // With 22 documents, n % 11 runs through its values twice, so u spans 10 to 20 and each value
  // belongs to two documents.
  const Segment seg(range_docs(22));
  const index::SegmentReader& reader = *seg.reader;
  const auto u = [](std::uint64_t v) { return Term::from_field_u64(Field(kU), v); };
  const auto opt = [](std::uint64_t v) { return Term::from_field_u64(Field(kOpt), v); };
  const auto f = [](double v) { return Term::from_field_f64(Field(kF), v); };
  const auto s = [](std::string_view v) { return Term::from_field_text(Field(kS), v); };
  const auto ip = [](const schema::Ipv6Addr& a) { return Term::from_field_ip_addr(Field(kIp), a); };
  // The scorer type a case must produce: kAll, kEmpty and kScan are checked by dynamic_cast, and
  // kAny leaves the type open.
  enum Shape { kAny, kAll, kEmpty, kScan };
  struct Case {
    const char* what;
    BoundsRange<Term> bounds;
    std::function<bool(std::uint32_t)> matches;  // over document n
    Shape shape = kAny;
    Score boost = 1.0f;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const auto all = [](std::uint32_t) { return true; };
  const auto none = [](std::uint32_t) { return false; };
  // Some expectations traced: u in (12, 14] becomes 13 to 14, which are the documents with n % 11
  // equal to 3 or 4. On j.a = n - 5, a lower bound above 2.5 becomes >= 3, so n >= 8, and an upper
  // bound of -2.5 becomes <= -3, so n <= 2. The bounds 5 to 25 cover all of u and all of opt, but
  // only u may skip the scan, since opt is missing from half the documents.
  const Case cases[] = {
      {"unbounded, boosted", {TermBound::unbounded(), TermBound::unbounded()}, all, kAny, 2.0f},
      {"unbounded", {TermBound::unbounded(), TermBound::unbounded()}, all, kAll},
      {"above every u64", {TermBound::excluded(u(max)), TermBound::unbounded()}, none, kEmpty},
      {"below every u64", {TermBound::unbounded(), TermBound::excluded(u(0))}, none, kEmpty},
      {"the whole full column", {TermBound::included(u(5)), TermBound::included(u(25))}, all, kAll},
      {"the whole optional column",
       {TermBound::included(opt(5)), TermBound::included(opt(25))},
       [](std::uint32_t n) { return n % 2 == 1; },
       kScan},
      {"part of a column",
       {TermBound::excluded(u(12)), TermBound::included(u(14))},
       [](std::uint32_t n) { return n % 11 == 3 || n % 11 == 4; },
       kScan},
      {"lower above upper", {TermBound::included(u(15)), TermBound::included(u(12))}, none, kEmpty},
      {"strings [b, d)",
       {TermBound::included(s("b")), TermBound::excluded(s("d"))},
       [](std::uint32_t n) { return n % 3 == 1; }},
      {"bytes (a, e]",
       {TermBound::excluded(Term::from_field_bytes(Field(kB), std::vector<std::uint8_t>{'a'})),
        TermBound::included(Term::from_field_bytes(Field(kB), std::vector<std::uint8_t>{'e'}))},
       [](std::uint32_t n) { return n % 3 != 0; }},
      {"both zeros",
       {TermBound::included(f(0.0)), TermBound::included(f(-0.0))},
       [](std::uint32_t n) { return n % 8 < 2; }},
      {"above zero",
       {TermBound::excluded(f(-0.0)), TermBound::unbounded()},
       [](std::uint32_t n) { return n % 8 == 2 || n % 8 == 4 || n % 8 == 5 || n % 8 == 7; }},
      {"below zero",
       {TermBound::unbounded(), TermBound::excluded(f(0.0))},
       [](std::uint32_t n) { return n % 8 == 3 || n % 8 == 6; }},
      {"above every address",
       {TermBound::excluded(ip(addr(0xFF, 0xFF))), TermBound::unbounded()},
       none},
      {"after ::1",
       {TermBound::excluded(ip(addr(1))), TermBound::included(ip(addr(3)))},
       [](std::uint32_t n) { return n == 2 || n == 3; }},
      {"json I64 path, U64 bounds",
       {TermBound::included(json_u64("a", 2)), TermBound::included(json_u64("a", 5))},
       [](std::uint32_t n) { return n >= 7 && n <= 10; }},
      {"json I64 path, F64 lower",
       {TermBound::excluded(json_f64("a", 2.5)), TermBound::unbounded()},
       [](std::uint32_t n) { return n >= 8; }},
      {"json I64 path, F64 upper",
       {TermBound::unbounded(), TermBound::included(json_f64("a", -2.5))},
       [](std::uint32_t n) { return n <= 2; }},
      {"json I64 path, U64 lower beyond I64",
       {TermBound::included(json_u64("a", 9223372036854775808ULL)), TermBound::unbounded()},
       none},
      {"json U64 path, I64 upper below zero",
       {TermBound::unbounded(), TermBound::included(json_i64("big", -1))},
       none},
      {"json U64 path, F64 lower below zero",
       {TermBound::included(json_f64("big", -1.0)), TermBound::unbounded()},
       all},
      {"json U64 path, U64 bounds",
       {TermBound::excluded(json_u64("big", 9223372036854775808ULL)),
        TermBound::excluded(json_u64("big", 9223372036854775808ULL + 3))},
       [](std::uint32_t n) { return n == 1 || n == 2; }},
      {"json F64 path",
       {TermBound::included(json_f64("x", 3.5)), TermBound::excluded(json_f64("x", 6.0))},
       [](std::uint32_t n) { return n >= 3 && n <= 5; }},
  };
  for (const Case& c : cases) {
    // Names the case in each failure message, as all cases share the same assertions.
    SCOPED_TRACE(c.what);
    auto scorer = FastFieldRangeWeight(c.bounds).scorer(reader, c.boost);
    ASSERT_TRUE(scorer.has_value()) << scorer.error().to_string();
    Scorer* raw = scorer->get();
    // Holds only for a boost of 1: a boosted range over all documents is a ConstScorer around the
    // AllScorer, so the boosted case asks for kAny.
    if (c.shape == kAll) {
      EXPECT_NE(dynamic_cast<AllScorer*>(raw), nullptr);
    }
    if (c.shape == kEmpty) {
      EXPECT_NE(dynamic_cast<EmptyScorer*>(raw), nullptr);
    }
    if (c.shape == kScan) {
      EXPECT_NE(dynamic_cast<ConstScorer<RangeDocSet<std::uint64_t>>*>(raw), nullptr);
    }
    // This uses the scorer up, so the type checks come before it and the contract check below
    // builds new ones.
    const Walk got = walk(**scorer);
    std::vector<DocId> want;
    for (std::uint32_t n = 0; n < reader.max_doc(); ++n) {
      // Documents are tested in ascending order, the order in which a scorer has to yield them.
      if (c.matches(n)) want.push_back(n);
    }
    EXPECT_EQ(got.docs, want);
    // Without matches there is no score to compare, and the set stays empty.
    if (!want.empty()) {
      EXPECT_EQ(got.scores, std::set<Score>{c.boost});
    }
    const FastFieldRangeWeight weight(c.bounds);
    // Takes a factory instead of a scorer, so that each call gets a fresh doc set standing on its
    // first match.
    testing::check_doc_set_contract(
        {[&] { return std::unique_ptr<DocSet>(*weight.scorer(reader, 1.0f)); }, want,
         reader.max_doc(), 10});
  }
}

TEST(FastFieldRangeWeightTest, RefusedBoundsAndExplanations) {
  // Six documents give u the values 10 to 15, one each, which the explanations at the end rely on.
  const Segment seg(range_docs(6));
  const index::SegmentReader& reader = *seg.reader;
  // The term's type agrees with the field's, so it passes the first check in scorer() and is
  // refused only when term_u64_value decodes it.
  const Term flag = Term::from_field_bool(Field(kFlag), true);
  Term json_bool = Term::from_field_json_path(Field(kJ), "t", false);
  // A well-formed JSON term whose type code is valid, so it gets past json_typed_value and fails
  // where the value type is chosen.
  json_bool.append_type_and_fast_value_u64(schema::Type::kBool, 1);
  struct Case {
    BoundsRange<Term> bounds;
    std::string error;
  };
  // The cases fail at different stages: a term type that does not fit the field, a JSON term with
  // a path but no value, two bounds of different number types, and value types that a range cannot
  // use.
  const Case cases[] = {
      {{TermBound::included(flag), TermBound::unbounded()},
       "Expected term with u64, i64, f64 or date, but got " + flag.debug_string()},
      {{TermBound::unbounded(), TermBound::included(json_bool)},
       "unsupported value bytes type in json term value_bytes Json"},
      {{TermBound::included(Term::from_field_u64(Field(kI), 3)), TermBound::unbounded()},
       "Field is of type " + range_schema().get_field_entry(Field(kI)).field_type().debug_string() +
           ", but got term of type U64"},
      {{TermBound::included(Term::from_field_json_path(Field(kJ), "a", false)),
        TermBound::unbounded()},
       "expected json type in term"},
      {{TermBound::included(json_i64("a", 1)), TermBound::included(json_f64("a", 3.0))},
       "json range bounds carry two value types: I64 and F64"},
      {{TermBound::included(Term::from_field_u64(Field(kIp), 1)), TermBound::unbounded()},
       "Field is of type " +
           range_schema().get_field_entry(Field(kIp)).field_type().debug_string() +
           ", but got term of type U64"},
  };
  for (const Case& c : cases) {
    auto scorer = FastFieldRangeWeight(c.bounds).scorer(reader, 1.0f);
    ASSERT_FALSE(scorer.has_value()) << c.error;
    EXPECT_EQ(scorer.error().kind(), WendrixError::Kind::kInvalidArgument);
    // Compares the whole text, so rewording a message in the weight means changing it here too.
    EXPECT_EQ(scorer.error().text(), c.error);
  }
  // The range 12 to 13 matches documents 2 and 3, as u = 10 + n for n below 11. Document 4 has u =
  // 14 and falls just outside.
  const FastFieldRangeWeight weight({TermBound::included(Term::from_field_u64(Field(kU), 12)),
                                     TermBound::included(Term::from_field_u64(Field(kU), 13))});
  EXPECT_EQ(weight.explain(reader, 2)->to_pretty_json(),
            "{\n  \"value\": 1.0,\n  \"description\": \"Const\"\n}");
  auto outside = weight.explain(reader, 4);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().text(), "Document #(4) does not match");
  EXPECT_EQ(*weight.count(reader), 2u);
}

TEST(FastFieldRangeWeightTest, IpRangesEndAtTheAddressSpace) {
  // All sixteen bytes are 0xFF, so there is no address above it to step to.
  const schema::Ipv6Addr top = addr(0xFF, 0xFF);
  using IpBound = Bound<schema::Ipv6Addr>;
  // Excluding the highest address from below, or the lowest from above, leaves no neighbour to
  // start or end at, so there is no range.
  EXPECT_FALSE(
      bound_range_inclusive_ip(IpBound::excluded(top), IpBound::unbounded(), addr(0), top));
  EXPECT_FALSE(
      bound_range_inclusive_ip(IpBound::unbounded(), IpBound::excluded(addr(0)), addr(0), top));
  // Both steps have to cross a byte boundary: the address after ::1ff is ::200, and the one before
  // ::200 is ::1ff. An implementation that changed only the last byte would fail here.
  schema::Ipv6Addr carry = addr(0xFF);
  carry[14] = 0x01;
  schema::Ipv6Addr after = addr(0);
  after[14] = 0x02;
  const auto range =
      bound_range_inclusive_ip(IpBound::excluded(carry), IpBound::excluded(after), addr(0), top);
  ASSERT_TRUE(range);
  EXPECT_EQ(range->low, after);
  schema::Ipv6Addr before = addr(0xFF);
  before[14] = 0x01;
  EXPECT_EQ(range->high, before);
}

// Random columns and bounds against a brute-force check of the values.
TEST(FastFieldRangeWeightTest, AgreesWithABruteForceModel) {
  // The fixed seed replays the same columns and bounds on each run, so a failure can be
  // reproduced. Adding or removing a draw changes all data after it.
  std::mt19937_64 rng(31);
  // Both zeros, both infinities and the largest finite magnitudes, where an error in the mapping
  // from floats to codes would show.
  const double specials[] = {0.0,
                             -0.0,
                             1.0,
                             -1.0,
                             0.5,
                             1e300,
                             -1e300,
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::lowest()};
  for (int segment = 0; segment < 4; ++segment) {
    const std::uint32_t num_docs = 1 + static_cast<std::uint32_t>(rng() % 300);
    // One list per document, since a field may be added to a document more than once.
    std::vector<std::vector<std::int64_t>> ints(num_docs);
    std::vector<std::vector<double>> floats(num_docs);
    std::vector<CompactDoc> docs(num_docs);
    // Segment 3 has no float column at all.
    const int max_values = segment == 0 ? 1 : 3;
    for (std::uint32_t n = 0; n < num_docs; ++n) {
      // Segment 0 gives each document exactly one value, so its columns are full. The others draw
      // 0 to 3 values, which brings in documents without a value and documents with several.
      const int count = segment == 0 ? 1 : static_cast<int>(rng() % (max_values + 1));
      for (int k = 0; k < count; ++k) {
        ints[n].push_back(static_cast<std::int64_t>(rng() % 41) - 20);
        (void)docs[n].add_field(kI, OwnedValue::i64(ints[n].back()));
        // Float queries on this segment find no column, and the model agrees because the float
        // lists stay empty.
        if (segment == 3) continue;
        // One value in three, on average, is a special; the rest are halves from -5 to 5, few
        // enough that bounds often land exactly on a stored value.
        const double v = rng() % 3 == 0
                             ? specials[rng() % std::size(specials)]
                             : static_cast<double>(static_cast<int>(rng() % 21) - 10) / 2;
        floats[n].push_back(v);
        (void)docs[n].add_field(kF, OwnedValue::f64(v));
      }
      (void)docs[n].add_field(kU, OwnedValue::u64(n));
    }
    const Segment seg(docs);
    for (int round = 0; round < 150; ++round) {
      const bool on_floats = round % 2 == 0;
      // Draws one of the three bound kinds by casting 0, 1 or 2.
      auto pick_kind = [&] { return static_cast<TermBound::Kind>(rng() % 3); };
      const auto lower_kind = pick_kind();
      const auto upper_kind = pick_kind();
      // The ordinary bounds run from -6 to 6, a little wider than the values, so some fall outside
      // the column on either side.
      const double lf = rng() % 3 == 0 ? specials[rng() % std::size(specials)]
                                       : static_cast<double>(static_cast<int>(rng() % 25) - 12) / 2;
      const double uf = rng() % 3 == 0 ? specials[rng() % std::size(specials)]
                                       : static_cast<double>(static_cast<int>(rng() % 25) - 12) / 2;
      // From -22 to 22, again just past the stored values of -20 to 20.
      const std::int64_t li = static_cast<std::int64_t>(rng() % 45) - 22;
      const std::int64_t ui = static_cast<std::int64_t>(rng() % 45) - 22;
      auto term_of = [&](double fv, std::int64_t iv) {
        return on_floats ? Term::from_field_f64(Field(kF), fv)
                         : Term::from_field_i64(Field(kI), iv);
      };
      // An unbounded side must carry no term, so the drawn number is dropped for it.
      const BoundsRange<Term> bounds{TermBound{lower_kind, lower_kind == TermBound::Kind::kUnbounded
                                                               ? std::nullopt
                                                               : std::optional(term_of(lf, li))},
                                     TermBound{upper_kind, upper_kind == TermBound::Kind::kUnbounded
                                                               ? std::nullopt
                                                               : std::optional(term_of(uf, ui))}};
      // Cycles through 0.5, 1.5, 2.5 and 3.5. None of them is 1, so ranges over all documents take
      // the boosted form here.
      const Score boost = 0.5f + static_cast<float>(round % 4);
      // Plain double comparison holds -0.0 and 0.0 equal, which is the behaviour the weight
      // reaches by merging the two zero codes.
      auto in_range = [&](double v, double lo, double hi) {
        const bool above = lower_kind == TermBound::Kind::kUnbounded ||
                           (lower_kind == TermBound::Kind::kIncluded ? v >= lo : v > lo);
        const bool below = upper_kind == TermBound::Kind::kUnbounded ||
                           (upper_kind == TermBound::Kind::kIncluded ? v <= hi : v < hi);
        return above && below;
      };
      std::vector<DocId> want;
      for (std::uint32_t n = 0; n < num_docs; ++n) {
        // One matching value is enough, and a document with several matching values is still
        // expected once.
        bool hit = false;
        if (on_floats) {
          for (double v : floats[n]) hit = hit || in_range(v, lf, uf);
        } else {
          for (std::int64_t v : ints[n]) {
            // These integers are tiny, so the conversion to double is exact and the comparison
            // stays correct.
            hit = hit || in_range(static_cast<double>(v), static_cast<double>(li),
                                  static_cast<double>(ui));
          }
        }
        // Both bounds open: every document, with a value or not.
        if (hit || bounds.is_unbounded()) want.push_back(n);
      }
      SCOPED_TRACE(schema::bounds_range_debug_string(bounds) + " segment " +
                   std::to_string(segment));
      auto scorer = FastFieldRangeWeight(bounds).scorer(*seg.reader, boost);
      ASSERT_TRUE(scorer.has_value()) << scorer.error().to_string();
      const Walk got = walk(**scorer);
      // Stops at the first mismatch, since each further round would probably only repeat the
      // failure.
      ASSERT_EQ(got.docs, want);
      if (!want.empty()) {
        ASSERT_EQ(got.scores, std::set<Score>{boost});
      }
    }
  }
}

// JSON numbers of one path against bounds of any number type, and strings, checked exactly.
TEST(FastFieldRangeWeightTest, JsonNumbersAndStringsAgreeWithABruteForceModel) {
  std::mt19937_64 rng(77);
  // Some words are prefixes of others, as "a" is of "ab" and "b" of "ba", so the bounds test
  // ordering by length as well as by letter.
  const std::string words[] = {"", "a", "ab", "b", "ba", "c", "zz"};
  for (int segment = 0; segment < 3; ++segment) {
    const std::uint32_t num_docs = 1 + static_cast<std::uint32_t>(rng() % 200);
    // Path "n" holds I64 values in segments 0 and 2, F64 ones in segment 1.
    const bool floats = segment == 1;
    // Empty where the document has no number, which keeps a missing value apart from a stored 0.
    std::vector<std::optional<double>> values(num_docs);
    std::vector<std::optional<std::string>> texts(num_docs);
    std::vector<CompactDoc> docs(num_docs);
    for (std::uint32_t n = 0; n < num_docs; ++n) {
      std::string json = "{";
      if (rng() % 5 != 0) {
        // Floats are quarters from -5 to 5, integers run from -20 to 20. Quarters are exact in
        // binary and in the six decimals that std::to_string prints, so the stored number equals
        // the model's.
        const double v = floats ? static_cast<double>(static_cast<int>(rng() % 41) - 20) / 4
                                : static_cast<double>(static_cast<int>(rng() % 41) - 20);
        values[n] = v;
        // The cast to int keeps the decimal point out of the integer form; with it, the number
        // would be written as a float.
        json += "\"n\": " + (floats ? std::to_string(v) : std::to_string(static_cast<int>(v)));
      }
      json += "}";
      (void)docs[n].add_field(kJ, testing::json_value(json));
      // Segment 2 gets no strings at all, which covers text ranges on a missing column. Elsewhere
      // about one document in four has none.
      if (segment != 2 && rng() % 4 != 0) {
        texts[n] = words[rng() % std::size(words)];
        (void)docs[n].add_field(kS, OwnedValue::str(*texts[n]));
      }
    }
    const Segment seg(docs);
    for (int round = 0; round < 200; ++round) {
      const auto lower_kind = static_cast<TermBound::Kind>(rng() % 3);
      const auto upper_kind = static_cast<TermBound::Kind>(rng() % 3);
      const bool on_text = round % 3 == 0;
      std::vector<DocId> want;
      BoundsRange<Term> bounds;
      if (on_text) {
        const std::string lo = words[rng() % std::size(words)];
        const std::string hi = words[rng() % std::size(words)];
        // Attaches a term only to a bounded side, as an unbounded one has no value.
        auto bound = [](TermBound::Kind kind, const std::string& w) {
          return kind == TermBound::Kind::kUnbounded
                     ? TermBound::unbounded()
                     : TermBound{kind, Term::from_field_text(Field(kS), w)};
        };
        bounds = {bound(lower_kind, lo), bound(upper_kind, hi)};
        for (std::uint32_t n = 0; n < num_docs; ++n) {
          // std::string compares byte by byte, with a prefix before the longer word, and the
          // dictionary's ordinals have to give the same order. A document without text matches
          // only when both bounds are open.
          const bool hit =
              texts[n] &&
              (lower_kind == TermBound::Kind::kUnbounded ||
               (lower_kind == TermBound::Kind::kIncluded ? *texts[n] >= lo : *texts[n] > lo)) &&
              (upper_kind == TermBound::Kind::kUnbounded ||
               (upper_kind == TermBound::Kind::kIncluded ? *texts[n] <= hi : *texts[n] < hi));
          if (hit || bounds.is_unbounded()) want.push_back(n);
        }
      } else {
        // Both bounds of one number type: I64, U64 or F64, the extremes included.
        const int type = static_cast<int>(rng() % 3);
        // Returns the bound twice: as the term for the weight and as a plain number for the model.
        auto pick = [&]() -> std::pair<Term, long double> {
          const int small = static_cast<int>(rng() % 49) - 24;
          if (type == 0) {
            // The lowest I64 now and then, to reach the end of the column's code space, where an
            // exclusive upper bound leaves nothing.
            const std::int64_t v =
                rng() % 8 == 0 ? std::numeric_limits<std::int64_t>::min() : small;
            return {json_i64("n", v), static_cast<long double>(v)};
          }
          if (type == 1) {
            // The largest U64 lies beyond any I64 column, so as a lower bound it must match
            // nothing and as an upper bound everything with a value.
            const std::uint64_t v = rng() % 8 == 0 ? std::numeric_limits<std::uint64_t>::max()
                                                   : static_cast<std::uint64_t>(std::abs(small));
            return {json_u64("n", v), static_cast<long double>(v)};
          }
          // 1e30 in either sign is outside both integer ranges. The other values are quarters from
          // -6 to 6, which often fall between two integers and so test the rounding of bounds.
          const double v = rng() % 8 == 0 ? 1e30 * (small < 0 ? -1 : 1) : small / 4.0;
          return {json_f64("n", v), static_cast<long double>(v)};
        };
        const auto [lo_term, lo] = pick();
        const auto [hi_term, hi] = pick();
        bounds = {lower_kind == TermBound::Kind::kUnbounded ? TermBound::unbounded()
                                                            : TermBound{lower_kind, lo_term},
                  upper_kind == TermBound::Kind::kUnbounded ? TermBound::unbounded()
                                                            : TermBound{upper_kind, hi_term}};
        for (std::uint32_t n = 0; n < num_docs; ++n) {
          // The 0 only fills the gap for a missing value; the test of values[n] in the next
          // statement keeps it from counting as a match.
          const long double v = values[n].value_or(0);
          const bool hit = values[n] &&
                           (lower_kind == TermBound::Kind::kUnbounded ||
                            (lower_kind == TermBound::Kind::kIncluded ? v >= lo : v > lo)) &&
                           (upper_kind == TermBound::Kind::kUnbounded ||
                            (upper_kind == TermBound::Kind::kIncluded ? v <= hi : v < hi));
          if (hit || bounds.is_unbounded()) want.push_back(n);
        }
      }
      SCOPED_TRACE(schema::bounds_range_debug_string(bounds) + " segment " +
                   std::to_string(segment));
      // A boost other than 1 shows that it reaches the score whichever scorer is chosen.
      auto scorer = FastFieldRangeWeight(bounds).scorer(*seg.reader, 3.0f);
      ASSERT_TRUE(scorer.has_value()) << scorer.error().to_string();
      const Walk got = walk(**scorer);
      ASSERT_EQ(got.docs, want);
      if (!want.empty()) {
        ASSERT_EQ(got.scores, std::set<Score>{3.0f});
      }
    }
  }
}

}  // namespace
}  // namespace wendrix::query
