// Replays the promtool rule-test files under tests/promql/ through the evaluator. promtool runs
// the same files in CTest, so every expectation in them is Prometheus's own answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kvoril_server/promql/testing.h"

namespace kvoril_server::promql {
namespace {

namespace fs = std::filesystem;
using testing::MemorySeries;

// Holds the .yaml rule files and the DEVIATIONS list.
const fs::path kDir = fs::path(KVORIL_SOURCE_DIR) / "tests" / "promql";

// Serves for the samples read from a file and for those the evaluator returned, so both can be
// sorted and compared alike.
struct Expected {
  LabelSet labels;
  double value = 0;
};

struct ExprCase {
  std::string where;  // file:line
  std::string expr;
  std::int64_t eval_ms = 0;
  // Left empty when the file lists no samples, which then demands an empty result.
  std::vector<Expected> samples;
};

struct RuleTest {
  std::int64_t interval_ms = 60000;
  std::vector<MemorySeries> series;
  std::vector<ExprCase> exprs;
};

// The YAML these files use: `key: value` lines, `- ` list items, quoted or plain scalars.
std::string scalar(std::string_view v) {
  std::string out;
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
      out += v[i];
      // A doubled quote stands for one: 'it''s' gives it's. The first quote is already copied, so
      // the second is stepped over.
      if (v[i] == '\'' && v[i + 1] == '\'') ++i;
    }
    return out;
  }
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
      // The bound keeps the closing quote from being taken as the escaped character.
      if (v[i] == '\\' && i + 2 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

// `metric{k="v",…}`; the metric name is `name_label`.
LabelSet parse_labels(std::string_view text, const std::string& name_label) {
  LabelSet out;
  std::size_t i = 0;
  auto ident = [&] {
    std::size_t start = i;
    while (i < text.size() &&
           (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_' || text[i] == ':'))
      ++i;
    return std::string(text.substr(start, i - start));
  };
  auto skip = [&] {
    while (i < text.size() && text[i] == ' ') ++i;
  };
  skip();
  // A selector without a metric name gets no name label at all, rather than one with an empty
  // value.
  if (std::string metric = ident(); !metric.empty()) out.emplace_back(name_label, metric);
  skip();
  if (i < text.size() && text[i] == '{') {
    ++i;
    for (;;) {
      skip();
      if (i >= text.size() || text[i] == '}') break;
      std::string name = ident();
      // The name written as a label ends up under the same key as one written before the brace.
      if (name == "__name__") name = name_label;
      skip();
      // The failure is not fatal. Parsing goes on, and the index still moves forward, so the loop
      // ends on malformed text as well.
      EXPECT_TRUE(i + 1 < text.size() && text[i] == '=' && text[i + 1] == '"') << text;
      i += 2;
      std::string value;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size()) {
          ++i;
          value += text[i] == 'n' ? '\n' : text[i];
        } else {
          value += text[i];
        }
        ++i;
      }
      ++i;
      out.emplace_back(name, value);
      skip();
      if (i < text.size() && text[i] == ',') ++i;
    }
  }
  // Label sets are compared element by element, so the order in which the file writes them must
  // not matter.
  std::sort(out.begin(), out.end());
  return out;
}

// The dotted YAML spellings of infinity and NaN are handled first, as strtod does not read them.
double number(std::string_view text) {
  if (text == ".Inf" || text == "+.Inf") return INFINITY;
  if (text == "-.Inf") return -INFINITY;
  if (text == ".NaN") return NAN;
  // strtod needs a terminated string, which a view does not promise.
  std::string s(text);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  EXPECT_EQ(*end, '\0') << "not a number: " << text;
  return v;
}

// promtool's expanding notation: `a+bxn` and `a-bxn` give n+1 values from a, `axn` n+1 copies,
// `_` one missing sample and `_xn` n of them, `stale` the stale marker.
std::vector<kvoril_tsdb::Sample> expand(std::string_view values, std::int64_t interval) {
  std::vector<kvoril_tsdb::Sample> out;
  // Position in the series, counting missing samples too; a sample's time is its position times
  // the interval.
  std::int64_t index = 0;
  std::istringstream in{std::string(values)};
  std::string token;
  while (in >> token) {
    if (token == "_") {
      ++index;
      continue;
    }
    if (token == "stale") {
      // The marker is a NaN told apart by its exact bits, so it is built from them and not from a
      // computed NaN.
      out.push_back({index++ * interval, std::bit_cast<double>(kStaleMarkerBits)});
      continue;
    }
    std::size_t x = token.rfind('x');
    if (x == std::string::npos) {
      out.push_back({index++ * interval, number(token)});
      continue;
    }
    std::int64_t n = std::stoll(token.substr(x + 1));
    std::string head = token.substr(0, x);
    if (head == "_") {
      // Unlike `1x2`, which gives three samples, `_x2` skips exactly two positions.
      index += n;
      continue;
    }
    double start = 0;
    double step = 0;
    // The search starts at 1 so that a leading sign stays part of the start value.
    std::size_t op = head.find_first_of("+-", 1);
    // A sign right after e or E belongs to an exponent. In `1e-3+2x4` the minus is passed over and
    // the plus splits the text into start 0.001 and step 2.
    while (op != std::string::npos && (head[op - 1] == 'e' || head[op - 1] == 'E')) {
      op = head.find_first_of("+-", op + 1);
    }
    if (op == std::string::npos) {
      start = number(head);
    } else {
      start = number(head.substr(0, op));
      step = number(head.substr(op + 1)) * (head[op] == '-' ? -1 : 1);
    }
    // With a 60000 ms interval, `1+2x3` gives 1, 3, 5, 7 at 0, 60000, 120000 and 180000 when it
    // comes first. Multiplying by k avoids summing up rounding errors.
    for (std::int64_t k = 0; k <= n; ++k) out.push_back({index++ * interval, start + step * k});
  }
  return out;
}

// Text that does not parse fails the test but counts as 0, so reading can continue.
std::int64_t duration_ms(std::string_view text) {
  auto d = P::duration(text);
  EXPECT_TRUE(d) << text;
  return d.value_or(0);
}

// Indentation is not interpreted: a key belongs to the latest test, series or expression read so
// far. The order of lines in a file therefore carries its structure.
std::vector<RuleTest> read_file(const fs::path& path) {
  std::ifstream in(path);
  std::vector<RuleTest> tests;
  std::string line;
  int lineno = 0;
  while (std::getline(in, line)) {
    ++lineno;
    std::string_view v = line;
    std::size_t first = v.find_first_not_of(' ');
    if (first == std::string_view::npos || v[first] == '#') continue;
    v.remove_prefix(first);
    bool item = v.starts_with("- ");
    if (item) v.remove_prefix(2);
    // Only the first colon splits, so colons inside an expression or a metric name stay in the
    // value.
    std::size_t colon = v.find(':');
    if (colon == std::string_view::npos) {
      ADD_FAILURE() << path << ":" << lineno << ": not a key";
      continue;
    }
    std::string key(v.substr(0, colon));
    std::string_view raw = v.substr(colon + 1);
    // When nothing follows the colon the search returns npos, which min() cuts to the length,
    // leaving an empty value.
    raw.remove_prefix(std::min(raw.find_first_not_of(' '), raw.size()));
    std::string value = scalar(raw);
    std::string where = path.filename().string() + ":" + std::to_string(lineno);
    if (key == "tests" || key == "input_series" || key == "promql_expr_test" ||
        (key == "exp_samples" && (value.empty() || value == "[]"))) {
      continue;
    }
    // Each test has to begin with `- interval:`; it opens the entry that later keys attach to, and
    // expand needs the interval before any values arrive.
    if (key == "interval" && item) {
      tests.push_back({duration_ms(value), {}, {}});
      continue;
    }
    if (tests.empty()) {
      ADD_FAILURE() << where << ": " << key << " outside a test";
      continue;
    }
    RuleTest& t = tests.back();
    if (key == "series" && item) {
      // Stored series carry the metric name under `name`, whereas expected samples below use
      // `__name__`, the form in which results come back.
      t.series.push_back({parse_labels(value, "name"), {}});
    } else if (key == "values" && !t.series.empty()) {
      t.series.back().samples = expand(value, t.interval_ms);
    } else if (key == "expr" && item) {
      t.exprs.push_back({where, value, 0, {}});
    } else if (key == "eval_time" && !t.exprs.empty()) {
      t.exprs.back().eval_ms = duration_ms(value);
    } else if ((key == "labels" || key == "value") && !t.exprs.empty()) {
      auto& samples = t.exprs.back().samples;
      // The dash opens a new sample, whether it stands before labels or value; the undashed key
      // that follows fills in the same one.
      if (item || samples.empty()) samples.push_back({});
      if (key == "labels") {
        samples.back().labels = parse_labels(value, "__name__");
      } else {
        samples.back().value = number(value);
      }
    } else {
      // Also reached by a known key whose parent has not appeared, such as values before any
      // series.
      ADD_FAILURE() << where << ": unexpected key " << key;
    }
  }
  return tests;
}

bool close(double a, double b) {
  // NaN equals nothing under ==, yet an expected NaN must match a NaN answer.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  // Needed for equal infinities, whose difference is NaN and would fail the test below.
  if (a == b) return true;
  return std::abs(a - b) <= 1e-12 * std::max(std::abs(a), std::abs(b));
}

std::string show(const std::vector<Expected>& samples) {
  std::string out;
  for (const auto& s : samples) {
    out += "\n  {";
    for (const auto& [n, v] : s.labels) out += n + "=\"" + v + "\",";
    // Six decimals are printed, so values that differ by less look the same in the message.
    out += "} " + std::to_string(s.value);
  }
  return out.empty() ? " (none)" : out;
}

struct Deviation {
  std::string expr;
  std::string answer;
};

// DEVIATIONS: `expression<TAB>our answer<TAB>reason` lines for the differences that are kept.
std::vector<Deviation> read_deviations() {
  std::ifstream in(kDir / "DEVIATIONS");
  EXPECT_TRUE(in) << "tests/promql/DEVIATIONS is missing";
  std::vector<Deviation> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::size_t a = line.find('\t');
    std::size_t b = line.find('\t', a + 1);
    EXPECT_TRUE(a != std::string::npos && b != std::string::npos) << line;
    // Without any tab, a + 1 wraps to 0 and the second search finds nothing either, so checking b
    // covers both cases.
    if (b == std::string::npos) continue;
    out.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1)});
  }
  return out;
}

// Any successful result is reduced to the word value; only error texts are pinned exactly.
std::string our_answer(const std::string& expr, const std::vector<MemorySeries>& store,
                       std::int64_t t) {
  std::vector<std::int64_t> times = {t};
  auto steps = testing::run_query(expr, store, times);
  if (!steps) return "error: " + steps.error();
  return "value";
}

TEST(PromqlDifferential, MatchesPrometheusOnTheRuleFiles) {
  std::vector<Deviation> deviations = read_deviations();
  // The whole expression text must be equal, and a listed expression is skipped in every file.
  auto is_kept_difference = [&](const std::string& expr) {
    return std::any_of(deviations.begin(), deviations.end(),
                       [&](const Deviation& d) { return d.expr == expr; });
  };
  int files = 0;
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(kDir)) {
    if (entry.path().extension() != ".yaml") continue;
    ++files;
    for (const RuleTest& t : read_file(entry.path())) {
      for (const ExprCase& c : t.exprs) {
        if (is_kept_difference(c.expr)) continue;
        ++checked;
        std::vector<std::int64_t> times = {c.eval_ms};
        auto steps = testing::run_query(c.expr, t.series, times);
        if (!steps) {
          ADD_FAILURE() << c.where << ": " << c.expr << ": " << steps.error();
          continue;
        }
        std::vector<Expected> got;
        const StepVal& v = steps->steps.at(0);
        if (v.is_scalar()) {
          // A scalar result is compared as one sample without labels.
          got.push_back({{}, v.scalar});
        } else {
          for (const Element& e : v.vector) got.push_back({steps->labels[e.labels], e.value});
        }
        std::vector<Expected> want = c.samples;
        auto by_labels = [](const Expected& a, const Expected& b) { return a.labels < b.labels; };
        // Both sides are sorted because the order of the result is not part of the comparison.
        std::sort(got.begin(), got.end(), by_labels);
        std::sort(want.begin(), want.end(), by_labels);
        bool same = got.size() == want.size();
        for (std::size_t i = 0; same && i < got.size(); ++i) {
          same = got[i].labels == want[i].labels && close(got[i].value, want[i].value);
        }
        EXPECT_TRUE(same) << c.where << ": " << c.expr << "\nwant:" << show(want)
                          << "\ngot:" << show(got);
      }
    }
  }
  // These floors keep the test from passing when the directory yields few files or the reader
  // finds few expressions.
  EXPECT_GE(files, 3);
  EXPECT_GE(checked, 50);
}

TEST(PromqlDifferential, KeptDifferencesAreAsListed) {
  // One series m with the value 1 at time 0, queried one minute later.
  std::vector<MemorySeries> store = {{{{"name", "m"}}, {{0, 1}}}};
  std::vector<Deviation> deviations = read_deviations();
  EXPECT_FALSE(deviations.empty());
  for (const Deviation& d : deviations) {
    if (d.expr == "*") continue;  // the float tolerance of the comparison above
    EXPECT_EQ(our_answer(d.expr, store, 60000), d.answer) << d.expr;
  }
}

}  // namespace
}  // namespace kvoril_server::promql
