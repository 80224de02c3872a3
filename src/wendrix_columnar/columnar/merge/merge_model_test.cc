// Merging written files must give what writing the surviving documents directly gives.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "wendrix_columnar/columnar/columnar_test_util.h"
#include "wendrix_columnar/columnar/merge/columnar_merge.h"

namespace wendrix_columnar {
namespace {

using N = NumericalValue;

// A type of its own lets record() choose the writer call from the variant alternative alone.
struct Ip {
  Ipv6Addr a;
};
struct Date {
  std::int64_t nanos;
};
// Holds the same storage as a str value; the separate type is what routes it to record_bytes
// instead of record_str.
struct Blob {
  std::string bytes;
};
using Value = std::variant<N, bool, std::string, Blob, Ip, Date>;
// A name may occur more than once, which gives the document several values in that column, or not
// at all.
struct Doc {
  std::vector<std::pair<std::string, Value>> values;
};

void record(ColumnarWriter& w, std::uint32_t row, const std::string& name, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, N>) w.record_numerical_value(row, name, x);
        if constexpr (std::is_same_v<X, bool>) w.record_bool(row, name, x);
        if constexpr (std::is_same_v<X, std::string>) w.record_str(row, name, x);
        if constexpr (std::is_same_v<X, Blob>) {
          w.record_bytes(row, name,
                         std::span(reinterpret_cast<const std::uint8_t*>(x.bytes.data()), x.bytes.size()));
        }
        if constexpr (std::is_same_v<X, Ip>) w.record_ip_addr(row, name, x.a);
        if constexpr (std::is_same_v<X, Date>) w.record_datetime(row, name, DateTime::from_timestamp_nanos(x.nanos));
      },
      v);
}

// A document's position is its row number. The count is passed on separately, so trailing
// documents without values still count as rows.
std::vector<std::uint8_t> write_docs(const std::vector<Doc>& docs) {
  ColumnarWriter w;
  for (std::uint32_t row = 0; row < docs.size(); ++row) {
    for (const auto& [name, v] : docs[row].values) record(w, row, name, v);
  }
  return testing::written(w, static_cast<std::uint32_t>(docs.size()));
}

// A stored value in a form that compares across the numerical types.
struct Canon {
  // Selects which of i and f holds the number; s stays empty for plain numbers.
  bool is_float = false;
  // Wide enough for the full signed and unsigned 64-bit ranges, so the largest u64 does not turn
  // into -1.
  __int128 i = 0;
  double f = 0;
  std::string s;
  bool operator==(const Canon& o) const {
    if (s != o.s) return false;
    if (!is_float && !o.is_float) return i == o.i;
    // When either side is a float both are compared as doubles, so 3 equals 3.0 whichever type the
    // column was stored with. Large integers may be rounded in this mixed case.
    const double a = is_float ? f : static_cast<double>(i);
    const double b = o.is_float ? o.f : static_cast<double>(o.i);
    return a == b;
  }
};

void PrintTo(const Canon& c, std::ostream* os) {
  if (!c.s.empty()) *os << '"' << c.s << '"';
  else if (c.is_float) *os << c.f;
  else *os << static_cast<long long>(c.i);
}

using Table = std::map<std::pair<std::string, ColumnTypeCategory>, std::vector<std::vector<Canon>>>;

Table table_of(const ColumnarReader& reader) {
  Table out;
  const std::uint32_t n = reader.num_rows();
  const auto listed = reader.list_columns().value();
  for (const auto& [name, handle] : listed) {
    auto column = handle.open().value();
    // The category is part of the key, so a name holding both numbers and strings gives two
    // separate entries.
    auto& docs = out[{name, category_of(handle.column_type())}];
    // One slot per document, so those without values take part in the comparison as empty lists.
    docs.resize(n);
    std::visit(
        [&](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          for (DocId d = 0; d < n; ++d) {
            if constexpr (std::is_same_v<C, BytesColumn> || std::is_same_v<C, StrColumn>) {
              const BytesColumn& b = [&]() -> const BytesColumn& {
                if constexpr (std::is_same_v<C, StrColumn>) return c.bytes;
                else return c;
              }();
              const auto terms = testing::terms_per_doc(b, n);
              // The prefix keeps an empty term distinct from the number 0, whose s is also empty.
              for (const auto& t : terms[d]) docs[d].push_back(Canon{false, 0, 0, "t:" + t});
            } else {
              const RowRange rows = c.index.value_row_ids(d).value();
              for (RowId r = rows.begin; r < rows.end; ++r) {
                const auto v = c.values->get_val(r);
                using T = std::decay_t<decltype(v)>;
                Canon k;
                if constexpr (std::is_same_v<T, double>) {
                  k.is_float = true;
                  k.f = v;
                } else if constexpr (std::is_same_v<T, DateTime>) {
                  k.i = v.into_timestamp_nanos();
                } else if constexpr (std::is_same_v<T, Ipv6Addr>) {
                  // Shifting makes the 128-bit address fit the signed field but drops its lowest
                  // bit. The last byte kept in s still separates two addresses that differ only
                  // there.
                  k.i = static_cast<__int128>(to_u128(v) >> 1);
                  k.s = "ip" + std::to_string(v[15]);
                } else {
                  k.i = static_cast<__int128>(v);
                }
                docs[d].push_back(k);
              }
            }
          }
        },
        column.repr());
  }
  return out;
}

void expect_same(const Table& got, const Table& want, std::uint32_t n, const std::string& what) {
  std::set<std::pair<std::string, ColumnTypeCategory>> keys;
  for (const auto& [k, v] : got) keys.insert(k);
  for (const auto& [k, v] : want) keys.insert(k);
  // Stands in for a column that one side does not list, so such a column passes only if the other
  // side has no values in it.
  const std::vector<std::vector<Canon>> none(n);
  for (const auto& k : keys) {
    const auto& g = got.contains(k) ? got.at(k) : none;
    const auto& w = want.contains(k) ? want.at(k) : none;
    // Both sizes are asserted first because the loop below indexes up to n on each side.
    ASSERT_EQ(g.size(), n) << what;
    ASSERT_EQ(w.size(), n) << what;
    for (std::uint32_t d = 0; d < n; ++d) {
      EXPECT_EQ(g[d], w[d]) << what << " column " << k.first << " doc " << d;
    }
  }
}

Value random_value(std::mt19937_64& rng, const std::string& name) {
  // The values sit on both sides of the signed limit. Together with the negatives of case 0, a
  // column can hold numbers that no single 64-bit integer type covers.
  const std::uint64_t big[] = {0, 1, 7, 255, 1000, (std::uint64_t{1} << 63) - 2,
                               (std::uint64_t{1} << 63) - 1, std::uint64_t{1} << 63, ~std::uint64_t{0}};
  if (name == "n" || name == "mix") {
    // Only mix can reach the default case, so it alone holds both numbers and strings under one
    // name.
    switch (rng() % (name == "mix" ? 5 : 4)) {
      case 0:
        return N::from_i64(static_cast<std::int64_t>(rng() % 2000) - 1000);
      case 1:
        return N::from_u64(big[rng() % std::size(big)]);
      case 2:
        return N::from_u64(rng() % 100);
      case 3:
        // Multiples of one eighth are exact in binary, for example 1 / 8 - 50 = -49.875, so
        // equality needs no tolerance.
        return N::from_f64(static_cast<double>(rng() % 1000) / 8 - 50);
      default:
        return std::string("w") + std::to_string(rng() % 5);
    }
  }
  // Just 18 different terms are possible, so inputs often share some and the merge has to unify
  // their ordinals.
  if (name == "s") return std::string(1, static_cast<char>('a' + rng() % 6)) + std::to_string(rng() % 3);
  if (name == "b") return rng() % 2 == 0;
  // Lengths run from 0 to 2, so empty values and zero bytes both occur.
  if (name == "by") return Blob{std::string(rng() % 3, static_cast<char>(rng() % 4))};
  if (name == "ip") {
    Ipv6Addr a{};
    a[10] = a[11] = 0xff;
    a[15] = static_cast<std::uint8_t>(rng() % 7);
    return Ip{a};
  }
  // Draws 0 to 2 land before the epoch and the others after it: 2 gives -999,999,986 and 3 gives
  // 21.
  return Date{static_cast<std::int64_t>(rng() % 10) * 1'000'000'007 - 3'000'000'000};
}

std::vector<Doc> random_docs(std::mt19937_64& rng, std::uint32_t n, const std::vector<std::string>& names) {
  std::vector<Doc> docs(n);
  for (auto& doc : docs) {
    for (const auto& name : names) {
      // The draw gives -1, 0, 1 or 2, so half of the outcomes add no value.
      const int count = static_cast<int>(rng() % 4) - 1;  // often none, sometimes several
      for (int i = 0; i < count; ++i) doc.values.emplace_back(name, random_value(rng, name));
    }
  }
  return docs;
}

// Even rounds stack the inputs and odd rounds shuffle them. In both cases survivors lists the
// documents in the expected output order, and writing it directly gives the reference.
TEST(ColumnarMergeModelTest, MergesEqualWritingTheSurvivorsDirectly) {
  std::mt19937_64 rng(20261217);
  const std::vector<std::string> all_names = {"n", "mix", "s", "b", "by", "ip", "d"};
  for (int round = 0; round < 60; ++round) {
    const std::size_t num_inputs = 2 + rng() % 3;
    std::vector<std::vector<Doc>> inputs;
    std::vector<ColumnarReader> readers;
    for (std::size_t i = 0; i < num_inputs; ++i) {
      std::vector<std::string> names;
      for (const auto& name : all_names) {
        if (rng() % 3 != 0) names.push_back(name);
      }
      // An input may have no documents at all, and the random subset of names leaves some columns
      // out of some inputs.
      inputs.push_back(random_docs(rng, static_cast<std::uint32_t>(rng() % 12), names));
      readers.push_back(testing::opened(write_docs(inputs.back())));
    }
    // Pointers are taken only after readers has stopped growing, as push_back could move its
    // elements.
    std::vector<const ColumnarReader*> ptrs;
    for (const auto& r : readers) ptrs.push_back(&r);
    const bool is_shuffled = round % 2 == 1;
    MergeRowOrder order;
    std::vector<Doc> survivors;
    if (!is_shuffled) {
      order.order = StackMergeOrder::stack(ptrs);
      for (const auto& docs : inputs) survivors.insert(survivors.end(), docs.begin(), docs.end());
    } else {
      ShuffledRowOrder shuffled;
      for (std::size_t i = 0; i < num_inputs; ++i) {
        const auto n = static_cast<std::uint32_t>(inputs[i].size());
        if (rng() % 4 == 0) {
          // An absent bit set means that every row of the input survives, so all of them are
          // listed.
          shuffled.alive_bitsets.emplace_back();
          for (std::uint32_t r = 0; r < n; ++r) shuffled.new_to_old_rows.push_back({static_cast<std::uint32_t>(i), r});
          continue;
        }
        auto set = wendrix_common::BitSet::with_max_value(n);
        for (std::uint32_t r = 0; r < n; ++r) {
          if (rng() % 3 != 0) {
            set.insert(r);
            // Listed exactly when the bit is set. The merge drops terms by the bit set but reads
            // values by the row list, so the two must agree.
            shuffled.new_to_old_rows.push_back({static_cast<std::uint32_t>(i), r});
          }
        }
        wendrix_common::VecWriter bits;
        ASSERT_TRUE(set.serialize(bits).has_value());
        shuffled.alive_bitsets.emplace_back(
            wendrix_common::ReadOnlyBitSet::open(wendrix_common::OwnedBytes(std::move(bits).take())).value());
      }
      std::shuffle(shuffled.new_to_old_rows.begin(), shuffled.new_to_old_rows.end(), rng);
      // Runs after the shuffle, so the expected documents follow the final row order, and before
      // shuffled is moved into order.
      for (const auto& a : shuffled.new_to_old_rows) survivors.push_back(inputs[a.segment_ord][a.row_id]);
      order.order = std::move(shuffled);
    }
    wendrix_common::VecWriter out;
    ASSERT_TRUE(merge_columnar_files(ptrs, {}, order, out).has_value());
    auto merged = testing::opened(std::move(out).take());
    auto direct = testing::opened(write_docs(survivors));
    // Equal row counts are needed before the tables can be compared document by document.
    ASSERT_EQ(merged.num_rows(), survivors.size());
    expect_same(table_of(merged), table_of(direct), merged.num_rows(),
                std::string(is_shuffled ? "shuffled" : "stacked") + " round " + std::to_string(round));
  }
}

}  // namespace
}  // namespace wendrix_columnar
