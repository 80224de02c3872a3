/*
 * Tests how values become term bytes and come back as values or debug text. Most tests run a table
 * of cases: build a term, facet, address or date, then compare its bytes or printed form with a
 * literal worked out by hand. The number test also sorts random terms by their bytes and decodes
 * them to see that value order is kept. Others cover path splitting, date limits and the broken
 * invariants that stop the thread. The tests share no state beyond two small byte helpers.
 */
#include "wendrix/schema/term.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "base/thread.h"
#include "wendrix/core/json_utils.h"
#include "wendrix_common/json_path_writer.h"

namespace wendrix::schema {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Skips the type code, so the term must hold at least one byte.
Bytes payload(const Term& t) {
  auto all = t.serialized_value_bytes();
  return Bytes(all.begin() + 1, all.end());
}

// Takes a string_view so that a caller who passes a length, as in {"a\0b", 3}, keeps the embedded
// NUL; a bare literal would be cut there.
Bytes of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(TermTest, NumbersEncodeInValueOrder) {
  struct Case {
    Term term;
    Bytes expected;
  };
  // Signed values flip the top bit: -1 is all ones, so it becomes 0x7F FF.. and sorts just below 0
  // at 0x80 00... Negative doubles are complemented instead: -1.0 is 0xBFF0.., which becomes
  // 0x400F FF.., so larger magnitudes sort lower. The same rule places -0.0 directly below 0.0.
  // Unsigned values are stored plainly, 258 being 1 * 256 + 2 in the last two bytes.
  const Case cases[] = {
      {Term::from_field_i64(Field(0), -1), {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {Term::from_field_i64(Field(0), 0), {0x80, 0, 0, 0, 0, 0, 0, 0}},
      {Term::from_field_i64(Field(0), std::numeric_limits<std::int64_t>::min()), Bytes(8, 0)},
      {Term::from_field_f64(Field(0), 1.0), {0xBF, 0xF0, 0, 0, 0, 0, 0, 0}},
      {Term::from_field_f64(Field(0), -1.0), {0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {Term::from_field_f64(Field(0), 0.0), {0x80, 0, 0, 0, 0, 0, 0, 0}},
      {Term::from_field_f64(Field(0), -0.0), {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {Term::from_field_bool(Field(0), true), {0, 0, 0, 0, 0, 0, 0, 1}},
      {Term::from_field_u64(Field(0), 258), {0, 0, 0, 0, 0, 0, 1, 2}},
      {Term::from_field_date(Field(0), DateTime::from_timestamp_nanos(0)),
       {0x80, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term.debug_string());
    EXPECT_EQ(payload(c.term), c.expected);
  }

  // Bytewise order of the encodings is numeric order, for random values of each kind.
  std::mt19937_64 rng(7);
  std::vector<std::int64_t> ints;
  // Both zeros and both infinities are the edges of the mapping. NaN is left out because it
  // compares false with everything and would fail the pairwise check below.
  std::vector<double> floats = {-0.0,
                                0.0,
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::infinity(),
                                1e-300,
                                -1e300};
  for (int i = 0; i < 200; ++i) {
    ints.push_back(static_cast<std::int64_t>(rng()));
    // Scaling a random integer by 2^-40 gives finite values of either sign up to 2^23 in
    // magnitude, mostly with a fraction. Using random bits as a double could produce NaN.
    floats.push_back(std::ldexp(static_cast<double>(static_cast<std::int64_t>(rng())), -40));
  }
  // All terms here have field 0, so the comparison is decided by the bytes alone.
  auto by_bytes = [](const Term& a, const Term& b) { return a < b; };
  std::vector<Term> int_terms, float_terms;
  for (auto v : ints) int_terms.push_back(Term::from_field_i64(Field(0), v));
  for (auto v : floats) float_terms.push_back(Term::from_field_f64(Field(0), v));
  std::sort(int_terms.begin(), int_terms.end(), by_bytes);
  std::sort(float_terms.begin(), float_terms.end(), by_bytes);
  for (std::size_t i = 1; i < int_terms.size(); ++i) {
    EXPECT_LE(*int_terms[i - 1].value().as_i64(), *int_terms[i].value().as_i64());
  }
  for (std::size_t i = 1; i < float_terms.size(); ++i) {
    const double a = *float_terms[i - 1].value().as_f64(), b = *float_terms[i].value().as_f64();
    // Equal neighbours are accepted unless 0.0 comes before -0.0, the one pair that compares equal
    // but has a required byte order.
    EXPECT_TRUE(a < b || (a == b && (std::signbit(a) || !std::signbit(b))));
  }
}

TEST(TermTest, IpAddrFacetTextAndBytes) {
  const Term ip = Term::from_field_ip_addr(Field(0), ipv4_mapped(10, 0, 0, 1));
  const Bytes all(ip.serialized_value_bytes().begin(), ip.serialized_value_bytes().end());
  EXPECT_EQ(all, (Bytes{'p', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1}));
  EXPECT_EQ(ip.debug_string(), "Term(field=0, type=IpAddr, ::ffff:10.0.0.1)");

  const Term root = Term::from_facet(Field(1), *Facet::from_text("/"));
  // The root facet has an empty path, so only the type code is left, which is what is_empty tests
  // for.
  EXPECT_EQ(root.serialized_value_bytes().size(), 1u);
  EXPECT_TRUE(root.is_empty());
  EXPECT_EQ(payload(Term::from_facet(Field(1), *Facet::from_text("/a/b"))), of({"a\0b", 3}));
  EXPECT_EQ(Term::from_field_text(Field(3), "abc").debug_string(),
            "Term(field=3, type=Str, \"abc\")");
  const Bytes raw = {1, 200};
  EXPECT_EQ(Term::from_field_bytes(Field(0), raw).debug_string(),
            "Term(field=0, type=Bytes, [1, 200])");
}

TEST(TermTest, JsonPathTerms) {
  struct Case {
    const char* path;
    bool expand_dots;
    std::string expected;
  };
  // Literals are split after \x01 because a following b or a is a hex digit and would join the
  // escape. The explicit length keeps the final NUL, the end-of-path byte. An empty path is one
  // empty segment, so nothing but that byte remains, and "a..b" keeps its empty middle segment as
  // two separators in a row. An escaped dot stays inside the segment unless expand_dots is set,
  // which turns it into a separator.
  const Case cases[] = {
      {"", false, std::string("\0", 1)},
      {"a.b", false,
       std::string("a\x01"
                   "b\0",
                   4)},
      {"a\\.b", false, std::string("a.b\0", 4)},
      {"a\\.b", true,
       std::string("a\x01"
                   "b\0",
                   4)},
      {"a..b", false,
       std::string("a\x01\x01"
                   "b\0",
                   5)},
      {".a", false,
       std::string("\x01"
                   "a\0",
                   3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Term t = Term::from_field_json_path(Field(0), c.path, c.expand_dots);
    EXPECT_EQ(t.typ(), Type::kJson);
    EXPECT_EQ(payload(t), of(c.expected));
  }

  SchemaBuilder builder;
  ASSERT_TRUE(builder.add_field(FieldEntry("attrs", FieldType::json_object({}))).has_value());
  const Schema schema = std::move(builder).build();
  Term t = Term::from_field_json_path(Field(0), "a.b", false);
  // A nested string value "x" goes in after the end-of-path byte. The path read back below must
  // stop before it.
  t.append_bytes(std::vector<std::uint8_t>{'s', 'x'});
  EXPECT_EQ(t.get_json_path(),
            "a\x01"
            "b");
  EXPECT_EQ(t.get_full_path(schema),
            "attrs.a\x01"
            "b");
  EXPECT_EQ(Term::from_field_text(Field(0), "a").get_json_path(), std::nullopt);
  EXPECT_EQ(Term::from_field_text(Field(0), "a").get_full_path(schema), "attrs");
}

TEST(TermTest, DebugForms) {
  // The path has to be written first: the nested type code and value are appended behind its
  // end-of-path byte.
  Term json = Term::from_field_json_path(Field(2), "a.b", false);
  json.append_type_and_fast_value_u64(Type::kI64, i64_to_u64(7));
  EXPECT_EQ(json.debug_string(), "Term(field=2, type=Json, path=a.b, type=I64, 7)");
  EXPECT_EQ(Term::from_field_i64(Field(0), -5).debug_string(), "Term(field=0, type=I64, -5)");
  EXPECT_EQ(Term::from_field_json_path(Field(2), "a", false).debug_string(),
            "Term(field=2, type=Json, path=a)");

  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* expected;
  };
  // The type is printed whenever its code is valid, even if the value cannot be decoded: three
  // bytes where eight are needed, a JSON term without an end-of-path byte, or text that is not
  // UTF-8. Any nonzero bool reads as true, here 2. The date bytes are 0x59682F00 = 1500000000
  // nanoseconds with the top bit flipped, which is 1.5 seconds.
  const Case cases[] = {
      {{'u', 1, 2, 3}, "Term(field=1, type=U64, )"},
      {{'j', 'a', 'b'}, "Term(field=1, type=Json, )"},
      {{'s', 0xFF}, "Term(field=1, type=Str, )"},
      {{'o', 0, 0, 0, 0, 0, 0, 2, 0}, "Term(field=1, type=Bool, true)"},
      {{'f', 0xBF, 0xF8, 0, 0, 0, 0, 0, 0}, "Term(field=1, type=F64, 1.5)"},
      {{'d', 0x80, 0, 0, 0, 0x59, 0x68, 0x2F, 0},
       "Term(field=1, type=Date, 1970-01-01T00:00:01.5Z)"},
      {{'h', 'a', 0, 'b'}, "Term(field=1, type=Facet, Facet(/a/b))"},
      // A path that is not UTF-8 ends the text where formatting failed.
      {{'j', 0xFF, 0, 's', 'x'}, "Term(field=1, type=Json, "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Term::wrap(Field(1), c.bytes).debug_string(), c.expected);
  }
  const std::vector<std::uint8_t> bool_bytes = {'o', 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(ValueBytesRef(bool_bytes).as_bool(), false);
  // The eight bytes would also fit a u64, but an accessor answers only for its own type code.
  EXPECT_EQ(ValueBytesRef(bool_bytes).as_u64(), std::nullopt);
}

TEST(TermTest, DateTimeDebugForms) {
  struct Case {
    std::int64_t nanos;
    const char* text;
  };
  // The fraction drops trailing zeros and vanishes when it is zero. One nanosecond before the
  // epoch must borrow from the previous second, giving 23:59:59.999999999 and not a negative
  // fraction. The two limits are the ends of a signed 64-bit nanosecond count.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1500000000, "1970-01-01T00:00:01.5Z"},
      {1000000, "1970-01-01T00:00:00.001Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {std::numeric_limits<std::int64_t>::min(), "1677-09-21T00:12:43.145224192Z"},
      {std::numeric_limits<std::int64_t>::max(), "2262-04-11T23:47:16.854775807Z"},
      {951782400LL * 1000000000, "2000-02-29T00:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DateTime::from_timestamp_nanos(c.nanos).debug_string(), c.text);
  }
}

TEST(TermTest, FacetTextForms) {
  auto bad = Facet::from_text("a/b");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "Failed to parse the facet string: 'a/b'");
  // The leading slash is required even for the root, so empty text is an error and "/" is the
  // shortest facet.
  EXPECT_FALSE(Facet::from_text("").has_value());
  struct Case {
    const char* text;
    std::string encoded;
    const char* display;
  };
  // Segments are joined by a NUL. A trailing slash adds an empty last segment, and "//" is two
  // empty segments with one NUL between them. An escaped slash belongs to its segment and is
  // escaped again for display.
  const Case cases[] = {
      {"/", "", "/"},
      {"/a/b", std::string("a\0b", 3), "/a/b"},
      {"/a/", std::string("a\0", 2), "/a/"},
      {"//", std::string("\0", 1), "//"},
      {"/a\\/b", "a/b", "/a\\/b"},
      {"/a\\\\b", "a\\b", "/a\\/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto facet = Facet::from_text(c.text);
    ASSERT_TRUE(facet.has_value());
    EXPECT_EQ(facet->encoded_str(), c.encoded);
    EXPECT_EQ(facet->to_string(), c.display);
  }
  EXPECT_EQ(Facet::from_text("/x")->debug_string(), "Facet(/x)");
}

TEST(TermTest, JsonPathWriterAndSplitter) {
  wendrix_common::JsonPathWriter w(false);
  w.push("a");
  w.push("b.c");
  EXPECT_EQ(w.path(),
            "a\x01"
            "b.c");
  w.pop();
  EXPECT_EQ(w.path(), "a");
  w.set_expand_dots(true);
  // With expansion on, one push writes two segments, yet a single pop must remove both. Two pops
  // therefore empty the path, and another pop on the empty path does nothing.
  w.push("x.y");
  EXPECT_EQ(w.path(), "a\x01x\x01y");
  w.pop();
  w.pop();
  EXPECT_EQ(w.path(), "");
  w.pop();
  EXPECT_EQ(w.path(), "");

  using core::split_json_path;
  using V = std::vector<std::string>;
  EXPECT_EQ(split_json_path(""), V{""});
  EXPECT_EQ(split_json_path("a."), (V{"a", ""}));
  // An escaped dot does not split, an escaped backslash becomes one backslash and leaves the next
  // dot a separator, and a lone backslash at the end is dropped.
  EXPECT_EQ(split_json_path("a\\.b\\\\.c\\"), (V{"a.b\\", "c"}));
  EXPECT_EQ(split_json_path("..").size(), 3u);
}

TEST(TermTest, Ipv6TextForms) {
  // Writes each group high byte first, which is network order. Pass at most eight groups: the
  // index is not checked, and a ninth would write past the 16 octets.
  auto groups = [](std::initializer_list<std::uint16_t> g) {
    Ipv6Addr a{};
    int i = 0;
    for (std::uint16_t v : g) {
      a[i++] = static_cast<std::uint8_t>(v >> 8);
      a[i++] = static_cast<std::uint8_t>(v);
    }
    return a;
  };
  struct Case {
    Ipv6Addr addr;
    const char* text;
  };
  // The longest run of zero groups becomes "::", and the first one wins a tie, as in 1::2:3:0:0:4.
  // A single zero group is written out.
  const Case cases[] = {
      {groups({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {groups({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {groups({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
      {groups({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},
      {groups({1, 0, 0, 2, 0, 0, 0, 3}), "1:0:0:2::3"},
      {groups({1, 0, 0, 2, 3, 0, 0, 4}), "1::2:3:0:0:4"},
      {groups({0xABCD, 0, 0, 0, 0, 0, 0, 0}), "abcd::"},
      {ipv4_mapped(192, 168, 0, 1), "::ffff:192.168.0.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(ipv6_to_string(c.addr), c.text);
}

TEST(TermTest, FromUtcRefusesInstantsOutsideTheRange) {
  using wendrix_common::OffsetDateTime;
  EXPECT_FALSE(DateTime::from_utc(OffsetDateTime{2263, 1, 1}).has_value());
  // One nanosecond below the lowest value that fits; the next line takes exactly that value.
  EXPECT_FALSE(DateTime::from_utc(OffsetDateTime{1677, 9, 21, 0, 12, 43, 145224191}).has_value());
  auto lowest = DateTime::from_utc(OffsetDateTime{1677, 9, 21, 0, 12, 43, 145224192});
  ASSERT_TRUE(lowest.has_value());
  EXPECT_EQ(lowest->into_timestamp_nanos(), std::numeric_limits<std::int64_t>::min());
  // The last member is the offset from UTC in seconds, so 01:00 at +3600 is midnight UTC.
  auto shifted = DateTime::from_utc(OffsetDateTime{1970, 1, 1, 1, 0, 0, 0, 3600});
  EXPECT_EQ(shifted->into_timestamp_nanos(), 0);
  // Truncation goes toward zero: -1.5 s becomes -1 s, where rounding down would give -2 s.
  EXPECT_EQ(DateTime::from_timestamp_nanos(-1500000000)
                .truncate(DateTimePrecision::kSeconds)
                .into_timestamp_nanos(),
            -1000000000);
}

TEST(TermTest, BrokenInvariantsStopTheThread) {
  // The placeholder type byte 0 is not a valid code, so reading the type or printing the term
  // stops the thread, which shows up here as an exception.
  const Term placeholder = Term::with_capacity(8);
  EXPECT_THROW((void)placeholder.typ(), base::ThreadStop);
  EXPECT_THROW((void)placeholder.debug_string(), base::ThreadStop);
  EXPECT_THROW(FieldEntry("-x", FieldType::facet({})), base::ThreadStop);
  const Schema empty;
  EXPECT_THROW((void)empty.get_field_entry(Field(0)), base::ThreadStop);
}

TEST(TermTest, BoundsRangeDebugForm) {
  const BoundsRange<Term> range{Bound<Term>::included(Term::from_field_u64(Field(1), 3)),
                                Bound<Term>::unbounded()};
  EXPECT_EQ(bounds_range_debug_string(range),
            "BoundsRange { lower_bound: Included(Term(field=1, type=U64, 3)), upper_bound: "
            "Unbounded }");
  const BoundsRange<Term> copy = range;
  EXPECT_EQ(copy, range);
}

}  // namespace
}  // namespace wendrix::schema
