// The kvoril side of the Prometheus comparison (run.sh beside it drives both sides):
//   labels N FILE                    N label sets, one JSON object per line
//   ingest FILE DIR SCRAPES          append every label set once per scrape, sync on
//   fsync-rate DIR                   small write + fdatasync per op, for two seconds
//   gen SERIES HOURS JITTER OUT      the bytes-per-sample data as OpenMetrics
//   bytes SERIES HOURS JITTER DIR    the same data into a store; flush, compact, count bytes
//   query DIR RUNS                   count_over_time of every bench_ series over 25 h
// Every figure is printed as "key value" lines for the script.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "generator.h"
#include "kvoril_tsdb/tsdb.h"

namespace {

namespace fs = std::filesystem;
using namespace kvoril_tsdb;
using namespace prom_bench;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Being noreturn, this lets callers dereference a result right after the check that calls it.
// std::exit does not unwind the stack, so local objects such as an open store are not destroyed on
// this path.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "kvoril_driver: %s\n", why.c_str());
  std::exit(1);
}

// Deletes everything under dir before opening, so each run starts from an empty store. Never pass
// a directory whose contents matter; query opens the store itself because it reads data that an
// earlier run left there.
std::unique_ptr<store::Tsdb> open_fresh(const fs::path& dir, bool sync) {
  fs::remove_all(dir);
  store::TsdbOptions o;
  o.sync_wal = sync;
  auto t = store::Tsdb::open(dir, o);
  if (!t) die(t.error().to_string());
  return std::move(*t);
}

// The instance label carries i itself, so no two sets are equal, while the name and zone repeat.
// For i = 57 the set is bench_metric_7, host-57, bench, z1.
int labels(int n, const std::string& out) {
  std::ofstream f(out);
  for (int i = 0; i < n; ++i) {
    nlohmann::json j = {{"__name__", "bench_metric_" + std::to_string(i % 50)},
                        {"instance", "host-" + std::to_string(i)},
                        {"job", "bench"},
                        {"zone", "z" + std::to_string(i % 7)}};
    f << j.dump() << "\n";
  }
  return 0;
}

int ingest(const std::string& file, const fs::path& dir, int scrapes) {
  std::vector<Labels> sets;
  std::ifstream f(file);
  for (std::string line; std::getline(f, line);) {
    if (line.empty()) continue;
    Labels l;
    nlohmann::json j = nlohmann::json::parse(line);
    for (auto it = j.begin(); it != j.end(); ++it)
      l.emplace_back(it.key(), it.value().get<std::string>());
    // Puts the pairs in label-name order whatever order the JSON object yields them in.
    std::sort(l.begin(), l.end());
    sets.push_back(std::move(l));
  }
  auto t = open_fresh(dir, true);
  // The labels are filled in once, before the clock starts; the timed loop changes just the
  // timestamp and value of each row.
  std::vector<store::TsRow> rows(sets.size());
  for (std::size_t i = 0; i < sets.size(); ++i) rows[i].labels = sets[i];
  auto started = Clock::now();
  for (int s = 0; s < scrapes; ++s) {
    for (auto& r : rows) {
      // Scrapes are 30 s apart here, not kScrape: s = 2 stamps every row kStart + 60,000 ms. All
      // rows of one scrape share the same timestamp and value.
      r.ts = kStart + std::int64_t{s} * 30'000;
      r.value = 123456789.0 + 1000.0 * s;
    }
    // A partial append ends the run too, because the rate below assumes that every row of every
    // scrape was stored.
    auto r = t->append_batch(rows);
    if (!r || r->appended != rows.size()) die("append failed");
  }
  double secs = seconds_since(started);
  double samples = double(sets.size()) * scrapes;
  std::printf("samples %.0f\nseconds %.3f\nsamples_per_sec %.0f\n", samples, secs, samples / secs);
  return 0;
}

int fsync_rate(const fs::path& dir) {
  fs::create_directories(dir);
  fs::path p = dir / "fsync-probe";
  int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) die("open probe");
  auto started = Clock::now();
  long ops = 0;
  char byte = 'x';
  while (seconds_since(started) < 2.0) {
    // The offset wraps at 4096, so the probe file stops growing after 4,096 writes and later ones
    // overwrite it: write number 4,097 goes to offset 0 again.
    if (::pwrite(fd, &byte, 1, ops % 4096) != 1 || ::fdatasync(fd) != 0) die("fdatasync");
    ops++;
  }
  // Measured again because the loop checks the clock before each operation, so the last one can
  // end past two seconds.
  double secs = seconds_since(started);
  ::close(fd);
  fs::remove(p);
  std::printf("fdatasync_per_sec %.0f\n", ops / secs);
  return 0;
}

int gen(int series, int hours, bool jitter, const std::string& out) {
  int scrapes = hours * 3600 / 15;
  // OpenMetrics wants each family in one piece: keep every series' lines, then write in turn.
  std::vector<std::string> lines(series);
  // The generator's seed is fixed, so the same series, hours and jitter give the same samples here
  // and in bytes. That holds while both call scrape once per step, with k rising from 0.
  Generator g(series, jitter);
  char buf[96];
  for (int k = 0; k < scrapes; ++k) {
    g.scrape(k);
    for (int i = 0; i < series; ++i) {
      std::int64_t t = g.ts(i);
      // %.17g lets a double be read back exactly. The timestamp is split into seconds and
      // three-digit milliseconds: 1700000014998 is written as 1700000014.998.
      std::snprintf(buf, sizeof buf, " %.17g %lld.%03lld\n", g.value(i),
                    static_cast<long long>(t / 1000), static_cast<long long>(t % 1000));
      lines[i] += Generator::name(i);
      lines[i] += buf;
    }
  }
  std::ofstream f(out);
  for (int i = 0; i < series; ++i) f << "# TYPE " << Generator::name(i) << " gauge\n" << lines[i];
  // OpenMetrics requires this marker as the last line.
  f << "# EOF\n";
  std::printf("samples %lld\n", static_cast<long long>(series) * scrapes);
  return 0;
}

int bytes(int series, int hours, bool jitter, const fs::path& dir) {
  int scrapes = hours * 3600 / 15;
  auto t = open_fresh(dir, false);
  Generator g(series, jitter);
  std::vector<store::TsRow> rows(series);
  for (int i = 0; i < series; ++i) rows[i].labels = {{"__name__", Generator::name(i)}};
  for (int k = 0; k < scrapes; ++k) {
    g.scrape(k);
    for (int i = 0; i < series; ++i) {
      rows[i].ts = g.ts(i);
      rows[i].value = g.value(i);
    }
    auto r = t->append_batch(rows);
    if (!r || r->appended != rows.size()) die("append failed");
  }
  if (auto f = t->flush(); !f) die(f.error().to_string());
  // Compacts until a pass leaves the block count unchanged: with 12, then 4, then 4 blocks, it
  // stops after the second pass. A store without blocks skips the loop, as before starts at 0.
  for (std::size_t before = 0; before != t->block_metas().size();) {
    before = t->block_metas().size();
    t->compact_rounds(std::chrono::seconds(30));
  }
  // Only the blocks directory is measured, whereas the sample count covers everything appended,
  // hence the flush first.
  auto size = store::dir_size(*kvoril_storage::posfile::default_file_system(), dir / "blocks");
  if (!size) die(size.error().to_string());
  double samples = double(series) * scrapes;
  std::printf("samples %.0f\nblocks %zu\nblock_bytes %llu\nbytes_per_sample %.4f\n", samples,
              t->block_metas().size(), static_cast<unsigned long long>(*size), *size / samples);
  return 0;
}

int query(const fs::path& dir, int runs) {
  store::TsdbOptions o;
  auto t = store::Tsdb::open(dir, o);
  if (!t) die(t.error().to_string());
  auto m = store::Matcher::regex("__name__", "bench_.*");
  if (!m) die(m.error().to_string());
  std::int64_t end = (*t)->max_ts_all();
  // The + 1 makes from to end, both included, span exactly 90,000,000 ms, which is 25 h.
  std::int64_t from = end - 25 * 3'600'000 + 1;
  std::vector<double> ms;
  std::uint64_t counted = 0;
  // Runs one query more than asked, since run 0 is not recorded.
  for (int r = 0; r <= runs; ++r) {
    auto started = Clock::now();
    auto got = (*t)->query({*m}, from, end);
    if (!got) die(got.error().to_string());
    std::uint64_t total = 0;
    for (const auto& [labels, samples] : *got) total += samples.size();
    double took = seconds_since(started) * 1000;
    if (r > 0) ms.push_back(took);  // the first run warms the page cache
    counted = total;
  }
  std::sort(ms.begin(), ms.end());
  // For an even number of runs this takes the upper of the two middle times: with 4 runs, the
  // third smallest.
  std::printf("end_ms %lld\nsamples_counted %llu\nmedian_ms %.3f\n", static_cast<long long>(end),
              static_cast<unsigned long long>(counted), ms[ms.size() / 2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  // n counts the operands after the mode word, and a wrong count exits.
  auto need = [&](std::size_t n) {
    if (a.size() != n + 1) die("usage: see the top of kvoril_driver.cc");
  };
  if (a.empty()) die("usage: see the top of kvoril_driver.cc");
  // The comma operator runs need first, so the operands are indexed only once their number is
  // known to be right. The other modes rely on the same order.
  if (a[0] == "labels") return need(2), labels(std::stoi(a[1]), a[2]);
  if (a[0] == "ingest") return need(3), ingest(a[1], a[2], std::stoi(a[3]));
  if (a[0] == "fsync-rate") return need(1), fsync_rate(a[1]);
  // Only the exact text 1 turns jitter on; anything else, such as true, leaves it off.
  if (a[0] == "gen") return need(4), gen(std::stoi(a[1]), std::stoi(a[2]), a[3] == "1", a[4]);
  if (a[0] == "bytes") return need(4), bytes(std::stoi(a[1]), std::stoi(a[2]), a[3] == "1", a[4]);
  if (a[0] == "query") return need(2), query(a[1], std::stoi(a[2]));
  die("unknown mode " + a[0]);
}
