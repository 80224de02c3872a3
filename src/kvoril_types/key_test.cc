#include "kvoril_types/key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "kvoril_types/codec.h"
#include "kvoril_types/test_bytes.h"

namespace kvoril_types::value {
namespace {

using testing::hex;
using testing::unhex;

constexpr int64_t kMinInt = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxInt = std::numeric_limits<int64_t>::max();
const double kInf = std::numeric_limits<double>::infinity();

Value doc_value(std::vector<Document::Field> fields) {
  return Value::from_document(Document::from_fields(std::move(fields)));
}

Value arr(std::vector<Value> items) { return Value::from_array(std::move(items)); }

int byte_order(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end())   ? -1
         : std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end()) ? 1
                                                                                : 0;
}

int cmp(const Value& a, const Value& b) {
  auto c = a.total_cmp(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

TEST(TypesKey, EncodesTheByteLayout) {
  struct Case {
    Value v;
    std::string_view key;
  };
  const Case cases[] = {
      {Value(), "00"},
      {Value::from_bool(false), "01 00"},
      {Value::from_int(1), "02 80 00 00 00 00 00 00 01"},
      {Value::from_int(-1), "02 7F FF FF FF FF FF FF FF"},
      {Value::from_int(kMinInt), "02 00 00 00 00 00 00 00 00"},
      {Value::from_int(kMaxInt), "02 FF FF FF FF FF FF FF FF"},
      {Value::from_float(1.0), "03 BF F0 00 00 00 00 00 00"},
      {Value::from_float(-1.0), "03 40 0F FF FF FF FF FF FF"},
      {Value::from_float(0.0), "03 80 00 00 00 00 00 00 00"},
      {Value::from_float(-0.0), "03 7F FF FF FF FF FF FF FF"},
      {Value::from_decimal(15, 1), "04 BF F8 00 00 00 00 00 00"},
      {Value::from_decimal(150, 2), "04 BF F8 00 00 00 00 00 00"},
      {Value::from_string("ab"), "05 61 62 00 00"},
      {Value::from_bytes({0}), "06 00 FF 00 00"},
      {Value::from_uuid({0xAB}), "07 AB 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {Value::from_timestamp(0), "08 80 00 00 00 00 00 00 00"},
      {arr({}), "09 00"},
      {arr({Value::from_int(1), Value::from_string("ab")}),
       "09 02 80 00 00 00 00 00 00 01 05 61 62 00 00 00"},
      {Value::from_document({}), "0A 00"},
      {doc_value({{"a", Value::from_bool(true)}}), "0A 61 00 00 01 01 00"},
      {arr({arr({}), Value()}), "09 09 00 00 00"},
      {arr({arr({Value()})}), "09 09 00 00 00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(c.v.encode_key()), c.key) << c.v.debug_string();
    std::vector<uint8_t> out = {0x77};
    c.v.encode_into(out);
    EXPECT_EQ(hex(out), "77 " + std::string(c.key));
  }
  std::vector<uint8_t> body;
  encode_f64(body, -0.0);
  encode_bytes(unhex("00 01"), body);
  EXPECT_EQ(hex(body), "7F FF FF FF FF FF FF FF 00 FF 01 00 00");
}

TEST(TypesKey, TotalOrderAcrossAndWithinKinds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Ascending; neighbours in one inner list compare equal.
  const std::vector<std::vector<Value>> ascending = {
      {Value()},
      {Value::from_bool(false)},
      {Value::from_bool(true)},
      {Value::from_int(kMinInt)},
      {Value::from_int(-1)},
      {Value::from_int(0)},
      {Value::from_int(5)},
      {Value::from_int(kMaxInt - 1)},
      {Value::from_int(kMaxInt)},
      {Value::from_float(-nan)},
      {Value::from_float(-kInf)},
      {Value::from_float(-1.0)},
      {Value::from_float(-0.0)},
      {Value::from_float(0.0)},
      {Value::from_float(0.5)},
      {Value::from_float(2.0)},
      {Value::from_float(9007199254740993.0)},
      {Value::from_float(kInf)},
      {Value::from_float(nan)},
      {Value::from_decimal(-1, 0)},
      {Value::from_decimal(1, 4294967295u), Value::from_decimal(3, 2147483648u),
       Value::from_decimal(7, 400)},
      {Value::from_decimal(1, 0), Value::from_decimal(10, 1), Value::from_decimal(100, 2)},
      {Value::from_decimal(15, 1), Value::from_decimal(150, 2)},
      {Value::from_string("")},
      {Value::from_string("a")},
      {Value::from_string(std::string("a\0", 2))},
      {Value::from_string("a\x01")},
      {Value::from_string("b")},
      {Value::from_bytes({})},
      {Value::from_bytes({0})},
      {Value::from_uuid({})},
      {Value::from_uuid({1})},
      {Value::from_timestamp(-1)},
      {Value::from_timestamp(1)},
      {arr({})},
      {arr({Value()})},
      {arr({Value::from_bool(false)})},
      {arr({Value::from_int(1)})},
      {arr({Value::from_int(1), Value::from_int(0)})},
      {arr({arr({}), Value()}), arr({arr({Value()})})},
      {arr({arr({Value::from_int(1)})})},
      {Value::from_document({})},
      {doc_value({{"", Value()}})},
      {doc_value({{"a", Value::from_int(1)}})},
      {doc_value({{"a", Value::from_int(1)}, {"b", Value()}})},
      {doc_value({{"a", Value::from_int(2)}})},
      {doc_value({{"b", Value()}})},
  };
  std::vector<std::pair<std::size_t, const Value*>> flat;
  for (std::size_t g = 0; g < ascending.size(); ++g)
    for (const Value& v : ascending[g]) flat.emplace_back(g, &v);
  for (const auto& [ga, a] : flat) {
    for (const auto& [gb, b] : flat) {
      int want = ga < gb ? -1 : (ga > gb ? 1 : 0);
      EXPECT_EQ(cmp(*a, *b), want) << a->debug_string() << " vs " << b->debug_string();
      EXPECT_EQ(byte_order(a->encode_key(), b->encode_key()), want)
          << a->debug_string() << " vs " << b->debug_string();
    }
  }
}

TEST(TypesKey, IntegersCompareExactlyAbove2To53) {
  // Neighbours that a detour through binary64 would merge.
  const int64_t big = (int64_t{1} << 53) + 1;
  EXPECT_EQ(cmp(Value::from_int(big - 1), Value::from_int(big)), -1);
  EXPECT_EQ(cmp(Value::from_int(kMaxInt - 1), Value::from_int(kMaxInt)), -1);
  EXPECT_EQ(cmp(Value::from_timestamp(big), Value::from_timestamp(big + 1)), -1);
  EXPECT_EQ(cmp(arr({Value::from_int(big)}), arr({Value::from_int(big + 1)})), -1);
  EXPECT_EQ(cmp(arr({arr({Value::from_int(big)})}), arr({arr({Value::from_int(big + 1)})})), -1);
  EXPECT_NE(Value::from_int(big), Value::from_int(big - 1));
}

TEST(TypesKey, ExtremeDecimalScalesTerminate) {
  for (uint32_t scale : {23u, 308u, 309u, 65535u, 2147483647u, 2147483648u, 4294967295u}) {
    for (__int128 m : {__int128{1}, __int128{-1}, __int128{0},
                       static_cast<__int128>(static_cast<unsigned __int128>(1) << 127)}) {
      Decimal d{m, scale};
      double q = decimal_key_number(d);
      EXPECT_FALSE(std::isnan(q));
      EXPECT_LE(std::fabs(q), 2e38) << d.debug_string();
      // A positive decimal stays above every negative one, whatever its scale.
      if (m > 0) {
        EXPECT_EQ(cmp(Value::from_decimal(d), Value::from_decimal(-1, 0)), 1);
      }
    }
  }
  EXPECT_EQ(hex(Value::from_decimal(1, 4294967295u).encode_key()), "04 80 00 00 00 00 00 00 00");
  EXPECT_EQ(hex(Value::from_decimal(-1, 4294967295u).encode_key()), "04 7F FF FF FF FF FF FF FF");
  EXPECT_EQ(decimal_key_number({123456789, 22}), 123456789 / 1e22);
}

TEST(TypesKey, ArrayPrefix) {
  std::vector<uint8_t> key =
      arr({Value::from_int(1), Value::from_string("ab"), Value::from_int(2)}).encode_key();
  struct Case {
    std::vector<uint8_t> key;
    std::size_t n;
    std::optional<std::size_t> len;
  };
  const Case cases[] = {
      {key, 1, 10},
      {key, 2, 15},
      {key, 3, 24},
      {key, 4, std::nullopt},
      {key, 0, std::nullopt},
      {{}, 1, std::nullopt},
      {Value::from_int(1).encode_key(), 1, std::nullopt},
      {arr({Value(), Value::from_int(1)}).encode_key(), 1, std::nullopt},
      {arr({arr({})}).encode_key(), 1, std::nullopt},
      {arr({Value::from_bytes({0, 0}), Value::from_bool(true)}).encode_key(), 2, 10},
      {arr({Value::from_uuid({}), Value::from_decimal(1, 0)}).encode_key(), 2, 27},
      {unhex("09 05 61 00"), 1, std::nullopt},           // ends inside the terminator
      {unhex("09 05 61 00 01 00 00"), 1, std::nullopt},  // 00 01 is no escape
      {unhex("09 02 80 00"), 1, std::nullopt},           // short Int body
  };
  for (const auto& c : cases) {
    auto got = encoded_array_prefix(c.key, c.n);
    ASSERT_EQ(got.has_value(), c.len.has_value()) << hex(c.key) << " n=" << c.n;
    if (got) {
      EXPECT_EQ(got->size(), *c.len) << hex(c.key);
      EXPECT_EQ(got->data(), c.key.data());
    }
  }
}

TEST(TypesKey, TranscodingFromTheCodecForm) {
  struct Case {
    std::string_view encoded;
    std::string_view out;    // what is appended, also on failure
    std::string_view error;  // empty: success
  };
  const Case cases[] = {
      {"01 07", "01 01", ""},
      {"01 00", "01 00", ""},
      {"00", "00", ""},
      {"02 01 00 00 00 00 00 00 00 FF FF", "02 80 00 00 00 00 00 00 01", ""},
      {"02 01 02 03", "02", "unexpected end of input"},
      {"01", "01", "unexpected end of input"},
      {"", "", "unexpected end of input"},
      {"0B", "", "unknown value tag"},
      {"05 02 00 00 00 00 61", "05 00 FF 61 00 00", ""},
      {"05 02 00 00 00 FF FE", "", "invalid utf-8 in string"},
      {"06 02 00 00 00 FF FE", "06 FF FE 00 00", ""},
      {"06 09 00 00 00 FF FE", "", "unexpected end of input"},
      {"04 0F 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00",
       "04 BF F8 00 00 00 00 00 00", ""},
      {"04 0F 00", "", "unexpected end of input"},
      {"09 01 00 00 00 0B", "", "unknown value tag"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    auto r = transcode_key_value(unhex(c.encoded), out);
    EXPECT_EQ(hex(out), c.out) << c.encoded;
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.encoded << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.encoded;
      EXPECT_EQ(r.error().detail(), c.error) << c.encoded;
    }
  }
}

// ---- property test over random values ----

class RandomValues {
 public:
  explicit RandomValues(uint64_t seed) : rng_(seed) {}

  Value next(int depth = 0) {
    int kind = pick(depth >= 3 ? 9 : 11);
    switch (kind) {
      case 0:
        return Value();
      case 1:
        return Value::from_bool(pick(2) == 1);
      case 2:
        return Value::from_int(some_int());
      case 3:
        return Value::from_float(some_float());
      case 4: {
        static constexpr uint32_t kScales[] = {0,  1,  2,   5,           22,
                                               23, 40, 400, 2147483648u, 4294967295u};
        return Value::from_decimal(static_cast<__int128>(some_int()) * (pick(3) == 0 ? 1000 : 1),
                                   kScales[pick(std::size(kScales))]);
      }
      case 5:
        return Value::from_string(some_text());
      case 6: {
        std::string t = some_text();
        return Value::from_bytes(Bytes(t.begin(), t.end()));
      }
      case 7: {
        Uuid u{};
        u[pick(16)] = static_cast<uint8_t>(pick(3));
        return Value::from_uuid(u);
      }
      case 8:
        return Value::from_timestamp(some_int());
      case 9: {
        Array items;
        for (int n = pick(4); n > 0; --n) items.push_back(next(depth + 1));
        return Value::from_array(std::move(items));
      }
      default: {
        Document d;
        for (int n = pick(4); n > 0; --n) d.insert(some_text(), next(depth + 1));
        return Value::from_document(std::move(d));
      }
    }
  }

 private:
  int pick(std::size_t n) { return static_cast<int>(rng_() % n); }
  int64_t some_int() {
    static constexpr int64_t kInts[] = {
        0, 1, -1, 2, 255, 256, -256, (int64_t{1} << 53), (int64_t{1} << 53) + 1, kMinInt, kMaxInt};
    return pick(4) == 0 ? static_cast<int64_t>(rng_()) : kInts[pick(std::size(kInts))];
  }
  double some_float() {
    static const double kFloats[] = {0.0,
                                     -0.0,
                                     1.0,
                                     -1.0,
                                     0.5,
                                     1e300,
                                     -1e-300,
                                     kInf,
                                     -kInf,
                                     std::bit_cast<double>(uint64_t{0x7FF8000000000001}),
                                     std::bit_cast<double>(uint64_t{0xFFF8000000000000}),
                                     9007199254740993.0};
    return pick(4) == 0 ? std::bit_cast<double>(static_cast<uint64_t>(rng_()))
                        : kFloats[pick(std::size(kFloats))];
  }
  std::string some_text() {
    static const std::string kPieces[] = {"",     "a",        "b", std::string(1, '\0'),
                                          "\x01", "\xC3\xA9", "ab"};
    std::string out;
    for (int n = pick(3); n > 0; --n) out += kPieces[pick(std::size(kPieces))];
    return out;
  }
  std::mt19937_64 rng_;
};

TEST(TypesKey, RandomValuesRoundTripAndOrderByTheirKeys) {
  RandomValues gen(20261216);
  std::vector<Value> values;
  for (int i = 0; i < 3000; ++i) values.push_back(gen.next());

  for (const Value& v : values) {
    std::vector<uint8_t> bytes = v.encode();
    auto back = Value::decode(bytes);
    ASSERT_TRUE(back) << v.debug_string() << ": " << back.error().to_string();
    EXPECT_EQ(back->encode(), bytes);
    EXPECT_EQ(back->debug_string(), v.debug_string());
    std::vector<uint8_t> transcoded;
    ASSERT_TRUE(transcode_key_value(bytes, transcoded));
    EXPECT_EQ(transcoded, v.encode_key()) << v.debug_string();
    codec::Cursor c(bytes);
    ASSERT_TRUE(codec::skip_value(c));
    EXPECT_EQ(c.pos(), bytes.size());
    // The prefix of n elements is the key of those n elements without the end marker, as long
    // as none of them is Null, an array or a document.
    if (const Array* items = v.get_array()) {
      std::vector<uint8_t> key = v.encode_key();
      bool walkable = true;
      for (std::size_t n = 1; n <= items->size() + 1; ++n) {
        auto got = encoded_array_prefix(key, n);
        if (n > items->size()) {
          EXPECT_FALSE(got);
          break;
        }
        ValueType t = (*items)[n - 1].type();
        walkable =
            walkable && t != ValueType::Null && t != ValueType::Array && t != ValueType::Document;
        if (!walkable) {
          EXPECT_FALSE(got) << v.debug_string() << " n=" << n;
          continue;
        }
        std::vector<uint8_t> want =
            Value::from_array(Array(items->begin(), items->begin() + static_cast<long>(n)))
                .encode_key();
        want.pop_back();
        ASSERT_TRUE(got) << v.debug_string() << " n=" << n;
        EXPECT_EQ(std::vector<uint8_t>(got->begin(), got->end()), want);
      }
    }
  }
  for (std::size_t i = 0; i + 1 < values.size(); ++i) {
    const Value& a = values[i];
    for (const Value& b : {values[i + 1], values[(i * 7919) % values.size()], a}) {
      int want = byte_order(a.encode_key(), b.encode_key());
      ASSERT_EQ(cmp(a, b), want) << a.debug_string() << " vs " << b.debug_string();
      ASSERT_EQ(cmp(b, a), -want);
    }
  }
  std::vector<Value> by_cmp = values;
  std::stable_sort(by_cmp.begin(), by_cmp.end(), TotalLess{});
  std::vector<Value> by_key = values;
  std::stable_sort(by_key.begin(), by_key.end(), [](const Value& a, const Value& b) {
    return byte_order(a.encode_key(), b.encode_key()) < 0;
  });
  for (std::size_t i = 0; i < values.size(); ++i)
    ASSERT_EQ(by_cmp[i].debug_string(), by_key[i].debug_string()) << i;
}

}  // namespace
}  // namespace kvoril_types::value
