// The same samples in Prometheus (imported as OpenMetrics blocks) and here (by remote write):
// range queries over them must agree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <bit>
#include <random>
#include <set>
#include <thread>

#include "base/test_peers.h"
#include "kvoril_server/promql/api.h"
#include "kvoril_server/promwrite/ingest.h"
#include "kvoril_server/promwrite/testing.h"
#include "kvoril_server/testing/testing_context.h"
#include "kvoril_server/testing/testing_peer.h"

namespace kvoril_server::promql {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using Child = kvoril_server::testing::PeerProcess;
// Commands go through a shell, so the quoting, && and redirections in the strings below are
// interpreted by it.
const auto& run = kvoril_server::testing::shell_output;

// Series by their label object, each with its [time, value] points.
std::map<std::string, std::vector<std::pair<double, std::string>>> matrix_of(const json& doc) {
  // nlohmann's default object keeps its keys sorted, so dump() gives one text for one label set
  // whatever order a server printed the labels in. That makes the text usable as the key.
  std::map<std::string, std::vector<std::pair<double, std::string>>> out;
  for (const auto& s : doc["data"]["result"]) {
    auto& points = out[s["metric"].dump()];
    // The API sends sample values as quoted strings, which lets NaN and +Inf through JSON; they
    // stay text until close_enough needs numbers.
    for (const auto& p : s["values"])
      points.emplace_back(p[0].get<double>(), p[1].get<std::string>());
  }
  return out;
}

// Equal text passes first, so NaN agrees with NaN and +Inf with +Inf. Otherwise exact refuses, and
// the rest may differ by 1e-12 of the larger magnitude: around 1000 that allows a difference of
// 1e-9.
bool close_enough(const std::string& a, const std::string& b, bool exact) {
  if (a == b) return true;
  if (exact) return false;
  double x = std::strtod(a.c_str(), nullptr), y = std::strtod(b.c_str(), nullptr);
  // Without this an infinity would agree with any finite number: the difference and the scaled
  // tolerance would both be infinite, and inf <= inf holds.
  if (std::isnan(x) || std::isnan(y) || std::isinf(x) || std::isinf(y)) return false;
  return std::fabs(x - y) <= 1e-12 * std::max(std::fabs(x), std::fabs(y));
}

// Builds the samples once in memory and loads them twice: as OpenMetrics text that promtool turns
// into blocks for Prometheus, and as remote-write requests ingested in this process. Each
// expression then runs on both sides over the same start, end and step.
TEST(PrometheusDifferential, RangeQueriesAgreeOnEqualData) {
  // The echo runs only after both lookups succeed, so one missing binary is enough to end the test
  // here.
  if (run("command -v prometheus && command -v promtool && echo found").find("found") ==
      std::string::npos)
    KVORIL_PEER_MISSING() << "prometheus or promtool is not installed";
  kvoril_server::testing::TestContext t;
  // The peer's files sit next to the context's directory, not inside it, and whatever an earlier
  // run left there is removed first.
  fs::path work = t.dir.string() + "_peer";
  fs::remove_all(work);
  fs::create_directories(work / "blocks");
  // Recent enough for Prometheus's retention; whole hours, so block boundaries stay simple.
  const std::int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  // A day back, rounded down to the hour: now_s = 1000000 gives 913600 / 3600 * 3600 = 910800. The
  // six hours of data therefore end at least 18 hours ago, and no sample lies in the future.
  const std::int64_t t0 = (now_s - 86400) / 3600 * 3600, hours = 6, step_s = 15;
  const int jobs = 5, per_job = 20;
  // The fixed seed repeats the same draws in every run; only the timestamps follow the clock.
  std::mt19937_64 rng(11);
  std::vector<promwrite::testing::Series> all;
  // Indexes into all, grouped by metric name. The loops below add reqs and temp alternately, while
  // OpenMetrics wants the samples of one family to stand together.
  std::map<std::string, std::vector<std::size_t>> families;
  // Calls value_at once per step in rising time order, which the counters rely on since they keep
  // state between calls. end_s itself is excluded, so six hours at 15 s make 1440 samples.
  auto add = [&](const std::string& family, std::vector<std::pair<std::string, std::string>> labels,
                 auto value_at, std::int64_t end_s) {
    promwrite::testing::Series s;
    labels.emplace_back("__name__", family);
    s.labels = labels;
    for (std::int64_t ts = t0; ts < end_s; ts += step_s)
      s.samples.emplace_back(ts * 1000, value_at(ts));
    families[family].push_back(all.size());
    all.push_back(std::move(s));
  };
  const std::int64_t end = t0 + hours * 3600;
  for (int j = 0; j < jobs; ++j)
    for (int i = 0; i < per_job; ++i) {
      std::vector<std::pair<std::string, std::string>> base{{"job", "j" + std::to_string(j)},
                                                            {"instance", "i" + std::to_string(i)}};
      // Captured by reference in the lambda below; that holds because add makes all its calls
      // before it returns.
      double counter = 0;
      // A random second within the six hours. The lambda rounds it down to the 15 s grid, so t0 +
      // 100 becomes t0 + 90; t0 is a multiple of 15, so exactly one step hits it.
      std::int64_t reset_at = t0 + static_cast<std::int64_t>(rng() % (hours * 3600));
      add(
          "reqs", base,
          [&, reset_at](std::int64_t ts) {
            // Drops to 0 at the one reset step and otherwise grows by 0 to 49, which gives rate,
            // increase and resets a restart to handle.
            counter =
                ts == reset_at / step_s * step_s ? 0 : counter + static_cast<double>(rng() % 50);
            return counter;
          },
          end);
      // Multiples of 1/64 from -500 to 1062.484375, so each value is an exact double, and
      // comparisons such as temp < 0 and temp > 100 match some samples and miss others.
      add(
          "temp", base,
          [&](std::int64_t) { return static_cast<double>(rng() % 100000) / 64.0 - 500; }, end);
    }
  // Cumulative buckets, as histogram_quantile expects: 15 s after t0 they hold 1, 7, 15 and 15 for
  // the bounds 0.1, 0.5, 1 and +Inf.
  for (int j = 0; j < jobs; ++j)
    for (const char* le : {"0.1", "0.5", "1", "+Inf"}) {
      double c = 0;
      // atof would turn "+Inf" into an infinite share, so that bucket gets 1.0 and equals the "1"
      // bucket throughout.
      double share = std::string(le) == "+Inf" ? 1.0 : std::atof(le);
      add(
          "lat_bucket", {{"job", "j" + std::to_string(j)}, {"le", le}},
          [&, share](std::int64_t ts) {
            return c = std::floor(static_cast<double>(ts - t0) * share);
          },
          end);
    }
  // A series that stops half-way.
  add(
      "gone", {{"job", "j0"}}, [](std::int64_t ts) { return static_cast<double>(ts % 97); },
      t0 + hours * 1800);

  {
    // The enclosing block closes the stream, so the whole file is on disk before promtool reads
    // it.
    std::ofstream om(work / "data.om");
    char buf[64];
    for (const auto& [family, idx] : families) {
      // Everything is declared a gauge, the counters too: OpenMetrics wants counter samples to end
      // in _total, and the names must equal those sent by remote write.
      om << "# TYPE " << family << " gauge\n";
      for (std::size_t k : idx) {
        std::string labels;
        // The name goes in front of the braces instead. Values are printed as they stand, so
        // labels used here must hold no quotes, backslashes or newlines.
        for (const auto& [n, v] : all[k].labels)
          if (n != "__name__") labels += (labels.empty() ? "" : ",") + n + "=\"" + v + "\"";
        for (const auto& [ms, v] : all[k].samples) {
          // 17 significant digits bring a double back unchanged from text. OpenMetrics times are
          // in seconds, and each ms here is a multiple of 1000, so the division loses nothing.
          std::snprintf(buf, sizeof buf, " %.17g %lld\n", v, static_cast<long long>(ms / 1000));
          om << family << "{" << labels << "}" << buf;
        }
      }
    }
    // OpenMetrics text must end with this marker; a file without it counts as cut off.
    om << "# EOF\n";
  }
  // With -q and stderr folded in, any output at all is taken as a failure and shown in the
  // message.
  std::string made = run("promtool tsdb create-blocks-from openmetrics -q " +
                         (work / "data.om").string() + " " + (work / "blocks").string() + " 2>&1");
  ASSERT_EQ(made, "") << made;
  // The same samples by remote write, in requests of about 2000 samples.
  std::size_t sent = 0;
  // A request holds up to 8 whole series, at most 8 * 1440 = 11520 samples. With 221 series the
  // last batch holds 5, which std::min takes care of.
  for (std::size_t k = 0; k < all.size(); k += 8) {
    std::vector<promwrite::testing::Series> batch(
        all.begin() + static_cast<std::ptrdiff_t>(k),
        all.begin() + static_cast<std::ptrdiff_t>(std::min(k + 8, all.size())));
    // Calls the ingest directly, without HTTP, on a body encoded and compressed like a client's
    // request.
    auto n = promwrite::ingest(
        *t.ctx, t.ctx->superuser(),
        promwrite::testing::compress(promwrite::testing::encode_request(batch)), "default");
    ASSERT_TRUE(n) << n.error().text;
    sent += *n;
  }
  ASSERT_GT(sent, 100000u);

  int port = kvoril_server::testing::free_port();
  {
    std::ofstream cfg(work / "prometheus.yml");
    // No scrape targets are configured, so Prometheus adds no samples of its own to the imported
    // ones.
    cfg << "global:\n  scrape_interval: 1m\n";
  }
  // The storage path is the directory promtool filled, so the imported blocks are there when
  // Prometheus starts.
  Child prom("prometheus --config.file=" + (work / "prometheus.yml").string() +
                 " --storage.tsdb.path=" + (work / "blocks").string() +
                 " --storage.tsdb.retention.time=30d --web.listen-address=127.0.0.1:" +
                 std::to_string(port),
             (work / "prometheus.log").string());
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  bool ready = false;
  // Polls twice a second, 60 times at most, so a server that does not come up fails the test after
  // about 30 seconds with the end of its log.
  for (int i = 0; i < 60 && !ready; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ready = run("curl -s -o /dev/null -w '%{http_code}' " + base + "/-/ready") == "200";
  }
  ASSERT_TRUE(ready) << run("tail -5 " + (work / "prometheus.log").string());

  struct Expr {
    const char* text;
    // True asks for the same value text, as for selected or counted samples. False leaves room for
    // rounding, since both sides may add and divide in a different order.
    bool exact;
  } exprs[] = {
      {"reqs", true},
      {"temp{job=\"j1\"}", true},
      {"lat_bucket{le=~\"0.5|1\"}", true},
      {"gone", true},
      {"reqs offset 10m", true},
      {"temp{instance!~\"i1.*\"}", true},
      {"min(temp)", true},
      {"max by (job) (temp)", true},
      {"count(reqs)", true},
      {"count by (job) (gone)", true},
      {"min_over_time(temp[5m])", true},
      {"max_over_time(temp[10m])", true},
      {"count_over_time(reqs[5m])", true},
      {"last_over_time(gone[10m])", true},
      {"present_over_time(gone[5m])", true},
      {"rate(reqs[5m])", false},
      {"irate(reqs[5m])", false},
      {"increase(reqs[10m])", false},
      {"delta(temp[5m])", false},
      {"idelta(temp[5m])", false},
      {"resets(reqs[30m])", true},
      {"changes(temp[10m])", true},
      {"deriv(temp[10m])", false},
      {"predict_linear(temp[10m], 600)", false},
      {"avg_over_time(temp[5m])", false},
      {"sum_over_time(temp[5m])", false},
      {"stddev_over_time(temp[10m])", false},
      {"stdvar_over_time(temp[10m])", false},
      {"quantile_over_time(0.9, temp[10m])", false},
      {"sum by (job) (rate(reqs[5m]))", false},
      {"avg by (job) (temp)", false},
      {"sum without (instance) (temp)", false},
      {"stddev(temp)", false},
      {"quantile(0.5, temp)", false},
      {"topk(3, temp)", true},
      {"bottomk(2, reqs)", true},
      {"group by (job) (temp)", true},
      {"histogram_quantile(0.9, sum by (le) (rate(lat_bucket[5m])))", false},
      {"histogram_quantile(0.5, rate(lat_bucket[10m]))", false},
      {"temp > 100", true},
      {"temp * 2 + 1", false},
      {"reqs / on(job, instance) temp", false},
      {"temp and on(instance) reqs > 1000", true},
      {"reqs unless temp < 0", true},
      {"abs(temp)", true},
      {"clamp_min(temp, 0)", true},
      {"sqrt(abs(temp))", false},
      {"round(temp, 10)", false},
      {"timestamp(gone)", true},
      {"time() - timestamp(reqs)", true},
      {"absent(nothing)", true},
      {"vector(1) + 2", true},
      {"label_replace(temp{job=\"j2\"}, \"j\", \"$1\", \"job\", \"j(.*)\")", true},
      {"max_over_time(rate(reqs[5m])[30m:1m])", false},
  };
  // Starts 30 minutes in, so the longest window, 30m, reaches back just to t0. Ends 10 minutes
  // after the data, which covers the steps where series fade out. That makes 20400 / 60 + 1 = 341
  // steps.
  const std::int64_t q_start = t0 + 1800, q_end = t0 + hours * 3600 + 600, q_step = 60;
  Scope scope = Scope::make("default", std::nullopt);
  int compared = 0;
  std::size_t points_compared = 0;
  for (const auto& e : exprs) {
    // -G moves the encoded pairs into the URL's query. The single quotes keep the shell from
    // touching text such as $1 in label_replace, so an expression in the table must not contain a
    // single quote itself.
    std::string body = run("curl -sS -G '" + base +
                           "/api/v1/query_range' --data-urlencode 'query=" + std::string(e.text) +
                           "' --data-urlencode 'start=" + std::to_string(q_start) +
                           "' --data-urlencode 'end=" + std::to_string(q_end) +
                           "' --data-urlencode 'step=" + std::to_string(q_step) + "'");
    // With exceptions off, a body that is not JSON yields a discarded value, and the check below
    // can print it instead of the test ending in a throw.
    json theirs = json::parse(body, nullptr, false);
    ASSERT_FALSE(theirs.is_discarded()) << e.text << ": " << body.substr(0, 200);
    ASSERT_EQ(theirs["status"], "success") << e.text << ": " << body.substr(0, 200);
    auto answer = query_range(*t.ctx, scope,
                              {{"query", e.text},
                               {"start", std::to_string(q_start)},
                               {"end", std::to_string(q_end)},
                               {"step", std::to_string(q_step)}});
    ASSERT_EQ(answer.first, 200) << e.text << ": " << base::json::to_string_compact(answer.second);
    // Goes through text and back so that both answers are read by the same matrix_of.
    json ours = json::parse(base::json::to_string_compact(answer.second));
    auto a = matrix_of(ours), b = matrix_of(theirs);
    // Equal sizes here, plus each of Prometheus's label sets being found in ours below, prove the
    // two sets of series equal without a search the other way.
    ASSERT_EQ(a.size(), b.size()) << e.text;
    int bad = 0;
    for (const auto& [metric, points] : b) {
      auto it = a.find(metric);
      ASSERT_NE(it, a.end()) << e.text << ": " << metric;
      ASSERT_EQ(it->second.size(), points.size()) << e.text << ": " << metric;
      for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(it->second[i].first, points[i].first) << e.text;
        ++points_compared;
        // bad rises only on a mismatch, as && stops before it otherwise. Three mismatches per
        // expression are printed; further ones stay silent, the test having failed already.
        if (!close_enough(it->second[i].second, points[i].second, e.exact) && bad++ < 3)
          ADD_FAILURE() << e.text << " " << metric << " at " << points[i].first << ": ours "
                        << it->second[i].second << ", Prometheus " << points[i].second;
      }
    }
    ++compared;
  }
  EXPECT_EQ(compared, static_cast<int>(std::size(exprs)));
  // Empty answers on both sides would agree vacuously.
  EXPECT_GT(points_compared, 500000u);
  std::printf("compared %zu points of %d expressions\n", points_compared, compared);
  // A failed ASSERT returns before this line, so the peer's data and log stay on disk for a look.
  fs::remove_all(work);
}


// A label set per series and its points, from any of the answers below: a matrix, a vector (one
// point at time 0), a scalar (the empty set), a list of label sets (no points) or of names.
struct Answer {
  // The first digit of the HTTP status: 204 and 200 both give 2.
  int status_class = 0;
  std::string error;
  // The resultType, or "list" for a plain array; it stays empty when the reply has no data.
  std::string type;
  // A multimap, so a label set that an answer holds twice stays two series, where a map would hide
  // the repetition.
  std::multimap<std::string, std::vector<std::pair<double, std::string>>> series;
  std::set<std::string> names;
};

// Brings a reply of either side into one shape. Prometheus's HTTP body and this server's own
// document both pass through it, so same_answer need not know the route.
Answer answer_of(int status, const json& doc) {
  Answer a;
  a.status_class = status / 100;
  if (doc.contains("error")) a.error = doc["error"].get<std::string>();
  if (!doc.contains("data")) return a;
  const json& data = doc["data"];
  if (data.is_array()) {
    a.type = "list";
    // Each entry is kept as its JSON text in a set, so the order of a list and repeated entries
    // play no part in the comparison.
    for (const auto& x : data) a.names.insert(x.dump());
    return a;
  }
  a.type = data["resultType"].get<std::string>();
  const json& r = data["result"];
  // A scalar's result is a bare [time, value] pair with no metric, so it is stored under the text
  // of an empty label set.
  if (a.type == "scalar") {
    a.series.emplace("{}", std::vector<std::pair<double, std::string>>{
                               {r[0].get<double>(), r[1].get<std::string>()}});
    return a;
  }
  for (const auto& s : r) {
    std::vector<std::pair<double, std::string>> points;
    // A vector entry has a single pair under "value", kept with its own time; a matrix entry has a
    // list under "values". The empty default below covers whichever is absent.
    if (s.contains("value")) points.emplace_back(s["value"][0].get<double>(), s["value"][1]);
    for (const auto& p : s.value("values", json::array()))
      points.emplace_back(p[0].get<double>(), p[1].get<std::string>());
    a.series.emplace(s["metric"].dump(), std::move(points));
  }
  return a;
}

std::string describe(const Answer& a) {
  std::string out = std::to_string(a.status_class) + "xx " + a.error + " " + a.type;
  for (const auto& [m, points] : a.series) {
    out += " " + m;
    for (const auto& [t, v] : points) out += " [" + std::to_string(t) + "," + v + "]";
  }
  for (const auto& n : a.names) out += " " + n;
  return out;
}

// Both sides answer alike: the status class; where one refuses, the other does, ours in
// Prometheus's words (its message holds ours); else the same series, times and values.
bool same_answer(const Answer& ours, const Answer& theirs) {
  if (ours.status_class != theirs.status_class) return false;
  // Prometheus may wrap the reason in more text, so ours need only occur somewhere in it. Series
  // are not compared on a refusal.
  if (ours.status_class != 2) return theirs.error.find(ours.error) != std::string::npos;
  if (ours.type != theirs.type || ours.names != theirs.names ||
      ours.series.size() != theirs.series.size())
    return false;
  // Both multimaps are sorted by label text, so walking them in step pairs the series up. The
  // sizes were found equal above, which is why b needs no end check.
  for (auto a = ours.series.begin(), b = theirs.series.begin(); a != ours.series.end(); ++a, ++b) {
    if (a->first != b->first || a->second.size() != b->second.size()) return false;
    for (std::size_t i = 0; i < a->second.size(); ++i)
      if (a->second[i].first != b->second[i].first ||
          !close_enough(a->second[i].second, b->second[i].second, false))
        return false;
  }
  return true;
}

std::string url_params(const Params& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    std::string quoted;
    // A single quote cannot stand inside a single-quoted shell word, so it becomes '\'': close, an
    // escaped quote, open again. The text it's is thus sent as 'it'\''s'.
    for (char c : name + "=" + value) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    // curl encodes only what follows the first =, so the name goes out as written. One option per
    // pair keeps repeated names such as match[] apart.
    out += " --data-urlencode '" + quoted + "'";
  }
  return out;
}

// Both sides start empty and receive the same request bytes, first agreeing on whether to accept
// them. Each case then goes to Prometheus over HTTP and to serve_route in this process, and the
// two replies are compared as Answer values.
TEST(PrometheusDifferential, RoutesAnswerAlikeAfterTheSameRemoteWrites) {
  if (run("command -v prometheus && echo found").find("found") == std::string::npos)
    KVORIL_PEER_MISSING() << "prometheus is not installed";
  kvoril_server::testing::TestContext t;
  fs::path work = t.dir.string() + "_rw_peer";
  fs::remove_all(work);
  fs::create_directories(work / "data");
  {
    std::ofstream cfg(work / "prometheus.yml");
    cfg << "global:\n  scrape_interval: 1m\n";
  }
  int port = kvoril_server::testing::free_port();
  // Prometheus takes writes at /api/v1/write only with the receiver flag set.
  Child prom("prometheus --web.enable-remote-write-receiver --config.file=" +
                 (work / "prometheus.yml").string() + " --storage.tsdb.path=" +
                 (work / "data").string() + " --web.listen-address=127.0.0.1:" +
                 std::to_string(port),
             (work / "prometheus.log").string());
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  bool ready = false;
  for (int i = 0; i < 60 && !ready; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ready = run("curl -s -o /dev/null -w '%{http_code}' " + base + "/-/ready") == "200";
  }
  ASSERT_TRUE(ready) << run("tail -5 " + (work / "prometheus.log").string());

  // Recent whole minutes, so Prometheus's head takes every sample.
  const std::int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  // Ten minutes back, rounded down to the minute: now_s = 1000030 gives 999420. The latest sample,
  // at t0 + 120, is thus still in the past.
  const std::int64_t t0 = (now_s - 600) / 60 * 60;
  // The NaN bit pattern that Prometheus reads as its staleness marker. It is built from bits
  // because an ordinary NaN would count as a sample value.
  const double stale = std::bit_cast<double>(std::uint64_t{0x7ff0000000000002});
  using promwrite::testing::Series;
  // Sample times are in milliseconds, while t_s below gives the seconds that the query API takes;
  // both count from t0.
  auto at = [&](std::int64_t s) { return (t0 + s) * 1000; };
  Scope scope = Scope::make("default", std::nullopt);
  // One request to both sides: the status class and, on a refusal, the reason agree. Prometheus
  // calls a sample too old for its head "out of bounds", the store here one too old for its
  // series' window "out of order"; only the status is compared there.
  auto write = [&](std::vector<Series> series, const std::string& what, bool same_words = true) {
    fs::path body = work / "body.bin";
    auto packed = promwrite::testing::compress(promwrite::testing::encode_request(series));
    // The temporary stream is destroyed at the end of this statement, so the file is complete
    // before curl reads it.
    std::ofstream(body, std::ios::binary)
        .write(reinterpret_cast<const char*>(packed.data()),
               static_cast<std::streamsize>(packed.size()));
    // -w puts the status code on a line of its own after the body, so splitting at the last
    // newline gives both parts even if the body has several lines.
    std::string out = run(
        "curl -sS -w '\\n%{http_code}' -H 'Content-Encoding: snappy' -H 'Content-Type: "
        "application/x-protobuf' -H 'X-Prometheus-Remote-Write-Version: 0.1.0' --data-binary @" +
        body.string() + " " + base + "/api/v1/write");
    int theirs = std::atoi(out.substr(out.rfind('\n') + 1).c_str());
    std::string their_text = out.substr(0, out.rfind('\n'));
    auto n = promwrite::ingest(*t.ctx, t.ctx->superuser(), packed, "default");
    // A refusal that may be retried stands for 503, any other for 400. Only the hundreds are
    // compared, as Prometheus answers an accepted write with 204.
    int ours = n ? 200 : n.error().retry ? 503 : 400;
    EXPECT_EQ(ours / 100, theirs / 100)
        << what << ": ours " << (n ? "accepted" : n.error().text) << ", Prometheus " << out;
    if (!n && theirs / 100 == 4 && same_words) {
      // Takes the reason up to the first semicolon and at most 20 characters of it, so details
      // that follow, such as a series or time, need not match.
      std::string word = their_text.substr(0, their_text.find(';'));
      EXPECT_NE(n.error().text.find(word.substr(0, 20)), std::string::npos)
          << what << ": ours " << n.error().text << ", Prometheus " << their_text;
    }
  };
  // m has a staleness marker between its samples. The two values of big add up to more than the
  // largest double, about 1.8e308, so an average made by summing first would overflow. up and go
  // differ only in name, so a function that drops the name gives one label set twice.
  write({{{{"__name__", "m"}}, {{at(0), 0.0}, {at(10), 1.0}, {at(20), stale}, {at(30), 3.0}}},
         {{{"__name__", "big"}}, {{at(0), 9.988465674311579e307}, {at(30), 9.988465674311579e307}}},
         {{{"__name__", "up"}, {"job", "a"}, {"instance", "1"}}, {{at(0), 1.0}, {at(60), 1.0}}},
         {{{"__name__", "go"}, {"job", "a"}, {"instance", "1"}}, {{at(0), 5.0}, {at(60), 6.0}}},
         {{{"__name__", "late"}}, {{at(120), 1.0}}}},
        "first write");
  write({{{{"__name__", "dup"}}, {{at(1), 1.0}}}}, "dup first");
  // The same timestamp again, first with the equal value and then with another; the query for dup
  // at the end shows which value each side kept.
  write({{{{"__name__", "dup"}}, {{at(1), 1.0}}}}, "dup repeated alike");
  write({{{{"__name__", "dup"}}, {{at(1), 5.0}}}}, "dup rewritten");
  // Two hours before the sample late already has. The last case counts over 3h, far enough back to
  // see this one had it been stored.
  write({{{{"__name__", "late"}}, {{at(120) - 7200000, 1.0}}}}, "too old", false);

  auto t_s = [&](std::int64_t s) { return std::to_string(t0 + s); };
  auto range = [&](std::string q, std::int64_t from, std::int64_t to, std::string step) {
    return std::pair<std::string, Params>{
        "/api/v1/query_range", {{"query", q}, {"start", t_s(from)}, {"end", t_s(to)}, {"step", step}}};
  };
  auto instant = [&](std::string q, std::string time) {
    return std::pair<std::string, Params>{"/api/v1/query", {{"query", q}, {"time", time}}};
  };
  // For count_over_time(m[1m]), the step at 25 sees the samples at 0 and 10, as the marker at 20
  // does not count, and gives 2; the step at 30 gives 3. Cases meant to be refused sit among the
  // others, since a refusal must agree as well.
  std::vector<std::pair<std::string, Params>> cases = {
      // The range fast path gives the full path's answer.
      range("count_over_time(m[1m])", 25, 30, "5"),
      range("sum_over_time(m[1m])", 25, 30, "5"),
      range("last_over_time(m[5s])", 25, 30, "5"),
      range("avg_over_time(big[1m])", 25, 30, "5"),
      range("max_over_time(m[1m])", 0, 60, "10"),
      // One label set twice is an error on every path.
      range("max_over_time({instance=\"1\"}[5m])", 60, 60, "15"),
      instant("max_over_time({instance=\"1\"}[5m])", t_s(60)),
      range("-{instance=\"1\"}", 0, 60, "30"),
      // The parser.
      instant("SUM(up) BY (job)", t_s(60)),
      instant("up AND ON (job) go", t_s(60)),
      instant("up @ START()", t_s(60)),
      instant("Count Without (instance) (go)", t_s(60)),
      instant("1e-3 + 12.34e+6 + -0.2e-6", t_s(60)),
      instant("0x10 + 0X1F", t_s(60)),
      instant("1_000", t_s(60)),
      instant("up{job=~`a.*`}", t_s(60)),
      instant("count_over_time(up[1h30m])", t_s(60)),
      instant("count_over_time(up[1d12h])", t_s(60)),
      instant("count_over_time(up[1y])", t_s(60)),
      instant("max_over_time(go[1h:1m30s])", t_s(60)),
      instant("sum(2)", t_s(60)),
      instant("topk(2, 3)", t_s(60)),
      instant("abs(max(1))", t_s(60)),
      instant("round(-1)", t_s(60)),
      instant("sort(1)", t_s(60)),
      instant("scalar(1)", t_s(60)),
      instant("absent(1)", t_s(60)),
      instant("rate(up[0s])", t_s(60)),
      instant("up offset 0s", t_s(60)),
      instant("max_over_time(up[5m:0s])", t_s(60)),
      instant("rate(up)", t_s(60)),
      instant("vector(up)", t_s(60)),
      instant("1 + up[5m]", t_s(60)),
      instant("-up[5m]", t_s(60)),
      instant("max_over_time(time()[5m:1m])", t_s(60)),
      instant("max_over_time(up[5m:1m][10m:1m])", t_s(60)),
      instant("histogram_quantile(0.9, up[5m])", t_s(60)),
      instant("up and 1", t_s(60)),
      instant("1x", t_s(60)),
      instant("010 + 09", t_s(60)),
      // Times.
      instant("time()", t_s(60) + ".001"),
      instant("time()", "1970-01-01T00:01:00Z"),
      instant("time()", "2024-05-01T12:00:00.5+02:00"),
      instant("time()", "x"),
      range("time()", 0, 60, "x"),
      range("time()", 0, 90, "1m30s"),
      {"/api/v1/query_range", {{"query", "time()"}, {"start", "1970-01-01T00:00:00Z"}, {"end", "60"}, {"step", "30"}}},
      {"/api/v1/query_range", {{"query", "time()"}, {"start", "x"}, {"end", "60"}, {"step", "30"}}},
      // Metadata with every match[], start and end.
      {"/api/v1/series", {{"match[]", "up"}, {"match[]", "go"}}},
      {"/api/v1/series", {{"match[]", "{job=\"a\"}"}, {"match[]", "go"}}},
      {"/api/v1/series", {{"match[]", "{__name__=~\"m|late\"}"}, {"start", t_s(100)}, {"end", t_s(200)}}},
      {"/api/v1/labels", {{"match[]", "m"}}},
      {"/api/v1/labels", {{"match[]", "up"}, {"start", t_s(0)}, {"end", t_s(100)}}},
      {"/api/v1/label/job/values", {{"match[]", "m"}}},
      {"/api/v1/label/__name__/values", {{"match[]", "{job=\"a\"}"}}},
      // Metadata from the postings: no matchers, and matchers the postings cannot narrow.
      {"/api/v1/labels", {}},
      {"/api/v1/label/__name__/values", {}},
      {"/api/v1/label/instance/values", {}},
      {"/api/v1/label/nosuch/values", {}},
      {"/api/v1/series", {{"match[]", "{instance=\"1\",job!=\"\"}"}}},
      {"/api/v1/series", {{"match[]", "{__name__=~\"u.*|g.*\",instance=~\"|1\"}"}}},
      {"/api/v1/labels", {{"match[]", "{__name__=\"m\",job=\"\"}"}}},
      // The rewritten and too-old samples were not stored.
      instant("dup", t_s(60)),
      range("count_over_time(late[3h])", 120, 120, "60"),
  };
  auto& metrics = t.ctx->metrics();
  // Read before the loop, so the check at the end measures only what the cases added.
  std::uint64_t partials = metrics.get("kvoril_promql_windowed_partials_total");
  for (const auto& [route, params] : cases) {
    std::string body = run("curl -sS -w '\\n%{http_code}' -G '" + base + route + "'" + url_params(params));
    int status = std::atoi(body.substr(body.rfind('\n') + 1).c_str());
    json doc = json::parse(body.substr(0, body.rfind('\n')), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << route << ": " << body.substr(0, 200);
    Answer theirs = answer_of(status, doc);
    // Takes the route and parameters directly; a route it does not know would fail the assertion,
    // not be compared as a refusal.
    auto served = serve_route(*t.ctx, scope, route, params);
    ASSERT_TRUE(served) << route;
    Answer ours = answer_of(served->first, json::parse(base::json::to_string_compact(served->second)));
    std::string what = route;
    for (const auto& [n, v] : params) what += " " + n + "=" + v;
    EXPECT_TRUE(same_answer(ours, theirs))
        << what << "\n  ours:       " << describe(ours) << "\n  Prometheus: " << describe(theirs);
  }
  // The first five range cases took the fast path.
  EXPECT_GE(metrics.get("kvoril_promql_windowed_partials_total"), partials + 5);
  fs::remove_all(work);
}

}  // namespace
}  // namespace kvoril_server::promql
