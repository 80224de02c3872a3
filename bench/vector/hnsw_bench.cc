// The HNSW graph against hnswlib on SIFT-like vectors: build time, index bytes, and recall@10
// with queries per second as ef is swept. Both sides build on one thread; pin the run to one CPU:
//
//   taskset -c 2 build/bench/hnsw_bench [--n 1000000] [--queries 10000] [--truth 1000] [--mt]
//                                       [--no-int8] [--ours-only] [--unrounded]
//
// Each side's graph is also saved to a file and loaded back (our classic snapshot against
// hnswlib's saveIndex) in the temporary directory, and the file sizes are compared.
//
// Vectors are generated here: seeded Gaussian clusters, non-negative, rounded to integers
// (unless --unrounded), 128 dimensions. hnswlib's brute-force index gives the ground truth. hnswlib
// is compiled in its own unit with our graph's flags plus AVX2 (bench/CMakeLists.txt); both sides'
// flags are printed. The sides' queries are timed in turn, a slice at a time, and the ratio at the
// recall target is timed once more with just the two efs it compares.

#include <jemalloc/jemalloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hnsw_peer.h"
#include "kvoril_engine/catalog/catalog.h"
#include "kvoril_engine/vector/hnsw.h"
#include "kvoril_engine/vector/snapshot.h"
#include "kvoril_storage/posfile.h"

namespace {

using kvoril_engine::vector::Hnsw;
using kvoril_engine::vector::KeyBytes;
using kvoril_engine::vector::Metric;

constexpr std::size_t kDim = 128, kM = 16, kEfConstruction = 200, kK = 10;
const std::vector<std::size_t> kEfs = {10, 12, 14,  16,  20,  24,  32, 48,
                                       64, 96, 128, 192, 256, 384, 512};

struct Options {
  std::size_t n = 1'000'000;
  std::size_t queries = 10'000;
  std::size_t truth = 1'000;
  bool multi_threaded = false;
  bool int8 = true;
  bool peer = true;
  bool rounded = true;
};

std::uint64_t allocated() {
  std::uint64_t epoch = 1;
  std::size_t len = sizeof epoch;
  mallctl("epoch", &epoch, &len, &epoch, len);
  std::size_t value = 0;
  len = sizeof value;
  mallctl("stats.allocated", &value, &len, nullptr, 0);
  return value;
}

// The calling thread's CPU time: on a shared machine it leaves out the time other processes
// hold the CPU, which wall time counts against whichever side was unlucky.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Points around 1000 cluster centres, clamped at zero and rounded, as SIFT descriptors are.
// Unrounded, no quick sum can stand in for an in-order one, as with most learned embeddings.
std::vector<float> sift_like(std::size_t count, std::uint32_t seed, bool rounded) {
  std::mt19937_64 centres_gen(7);
  std::uniform_real_distribution<float> centre(0.0f, 60.0f);
  std::vector<float> centres(1000 * kDim);
  for (float& c : centres) c = centre(centres_gen);
  std::mt19937_64 gen(seed);
  std::uniform_int_distribution<std::size_t> pick(0, 999);
  std::normal_distribution<float> noise(0.0f, 20.0f);
  std::vector<float> out(count * kDim);
  for (std::size_t i = 0; i < count; ++i) {
    const float* c = &centres[pick(gen) * kDim];
    for (std::size_t j = 0; j < kDim; ++j) {
      const float x = std::max(0.0f, c[j] + noise(gen));
      out[i * kDim + j] = rounded ? std::round(x) : x;
    }
  }
  return out;
}

KeyBytes key_of(std::uint32_t i) {
  return {static_cast<std::uint8_t>(i >> 24), static_cast<std::uint8_t>(i >> 16),
          static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
}
std::uint32_t id_of(std::span<const std::uint8_t> k) {
  return (std::uint32_t{k[0]} << 24) | (std::uint32_t{k[1]} << 16) | (std::uint32_t{k[2]} << 8) |
         k[3];
}

using Answer = std::vector<std::uint32_t>;

double recall(const std::vector<Answer>& truth, const std::vector<Answer>& got) {
  std::size_t hits = 0, total = 0;
  for (std::size_t q = 0; q < truth.size(); ++q) {
    std::set<std::uint32_t> want(truth[q].begin(), truth[q].end());
    for (auto id : got[q]) hits += want.count(id);
    total += truth[q].size();
  }
  return static_cast<double>(hits) / static_cast<double>(total);
}

// FNV-1a over the entry and every list of every node: a change to how the graph is built that
// must not change the graph shows here first.
std::uint64_t graph_digest(const Hnsw& g) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&](std::uint32_t v) {
    for (int b = 0; b < 4; ++b) h = (h ^ ((v >> (8 * b)) & 0xFF)) * 0x100000001b3ULL;
  };
  mix(g.entry().value_or(0xFFFFFFFF));
  for (std::uint32_t id = 0; id < g.node_count(); ++id) {
    for (std::size_t l = 0; l <= g.level(id); ++l) {
      const auto list = g.links(id, l);
      mix(static_cast<std::uint32_t>(list.size()));
      for (std::uint32_t x : list) mix(x);
    }
  }
  return h;
}

// Queries per second by wall time, and per second of the thread's CPU time: on a shared machine
// the second leaves out the time other processes hold the CPU, and the ratios are taken from it.
struct Sweep {
  std::vector<double> recall, qps, cpu_qps;
};

using Search = std::function<Answer(const float*, std::size_t)>;

struct Side {
  std::string name;
  double build_s = 0;
  double build_cpu_s = 0;
  std::uint64_t bytes = 0;
  Sweep sweep;
  std::uint64_t file_bytes = 0;
  double save_s = 0, load_s = 0;
  Search search;  // keeps the side's index alive
};

std::filesystem::path bench_file(const char* name) {
  return std::filesystem::temp_directory_path() /
         ("kvoril_hnsw_bench_" + std::to_string(::getpid())) / name;
}

// CPU seconds and wall seconds of each (side, ef) over all `count` queries. The runs are timed
// in turn, a slice of the queries each, so that all of them meet the same load on a shared
// machine (the memory traffic of other processes above all, which CPU time still feels).
std::vector<std::pair<double, double>> timed_in_turn(
    const std::vector<float>& queries, std::size_t count,
    const std::vector<std::pair<const Side*, std::size_t>>& runs) {
  constexpr std::size_t kSlices = 50;
  std::vector<std::pair<double, double>> out(runs.size());
  std::size_t sink = 0;
  for (std::size_t slice = 0; slice < kSlices; ++slice) {
    const std::size_t from = count * slice / kSlices, to = count * (slice + 1) / kSlices;
    for (std::size_t k = 0; k < runs.size(); ++k) {
      // Each slice starts with another run, so that none always comes first.
      const std::size_t i = (k + slice) % runs.size();
      const auto [side, ef] = runs[i];
      const auto t = std::chrono::steady_clock::now();
      const double c = thread_cpu_seconds();
      for (std::size_t q = from; q < to; ++q) sink += side->search(&queries[q * kDim], ef).size();
      out[i].first += thread_cpu_seconds() - c;
      out[i].second += seconds_since(t);
    }
  }
  if (sink == 0) std::printf("(no results)\n");
  return out;
}

// Recall on the first `truth.size()` queries and QPS over all of them, for every ef.
void sweep(const std::vector<float>& queries, std::size_t count, const std::vector<Answer>& truth,
           const std::vector<Side*>& sides) {
  for (std::size_t ef : kEfs) {
    std::vector<std::pair<const Side*, std::size_t>> runs;
    for (Side* side : sides) {
      std::vector<Answer> got(truth.size());
      for (std::size_t q = 0; q < truth.size(); ++q) got[q] = side->search(&queries[q * kDim], ef);
      side->sweep.recall.push_back(recall(truth, got));
      runs.emplace_back(side, ef);
    }
    const auto times = timed_in_turn(queries, count, runs);
    for (std::size_t i = 0; i < sides.size(); ++i) {
      sides[i]->sweep.cpu_qps.push_back(static_cast<double>(count) / times[i].first);
      sides[i]->sweep.qps.push_back(static_cast<double>(count) / times[i].second);
    }
  }
}

Side run_ours(const std::vector<float>& data, std::size_t n, bool quantized) {
  Side side{quantized ? "kvoril int8" : "kvoril", 0, 0, {}};
  const std::uint64_t before = allocated();
  const double cpu = thread_cpu_seconds();
  const auto t = std::chrono::steady_clock::now();
  auto graph = std::make_shared<Hnsw>(
      Hnsw::with_params(Metric::L2, kDim, kM, kEfConstruction, 10, quantized));
  graph->reserve(n);  // as hnswlib is given its element count up front
  for (std::size_t i = 0; i < n; ++i) {
    graph->insert(key_of(static_cast<std::uint32_t>(i)),
                  std::vector<float>(&data[i * kDim], &data[(i + 1) * kDim]));
  }
  side.build_s = seconds_since(t);
  side.build_cpu_s = thread_cpu_seconds() - cpu;
  side.bytes = allocated() - before;
  std::printf("(%s built in %.1f s, CPU %.1f s, %.1f MiB, graph digest %016llx)\n",
              side.name.c_str(), side.build_s, side.build_cpu_s, side.bytes / 1048576.0,
              static_cast<unsigned long long>(graph_digest(*graph)));
  std::fflush(stdout);
  if (!quantized) {
    auto& fs = *kvoril_storage::posfile::default_file_system();
    const auto path = bench_file("v.hnsw");
    auto t0 = std::chrono::steady_clock::now();
    if (!kvoril_engine::vector::save_vector_snapshot(fs, path, *graph, 1, 0, false, std::nullopt))
      std::printf("(snapshot save failed)\n");
    side.save_s = seconds_since(t0);
    side.file_bytes = std::filesystem::file_size(path);
    kvoril_engine::catalog::VectorIndexDef def{"t", "v", "l2", kDim, std::nullopt, false, false};
    t0 = std::chrono::steady_clock::now();
    auto loaded = kvoril_engine::vector::load_vector_snapshot(fs, path, def, false, nullptr);
    side.load_s = seconds_since(t0);
    if (!loaded || loaded->graph.node_count() != graph->node_count())
      std::printf("(snapshot load failed)\n");
    std::filesystem::remove(path);
  }
  side.search = [graph, &data, quantized](const float* q, std::size_t ef) {
    graph->set_ef_search(static_cast<std::uint32_t>(ef));
    std::span<const float> query(q, kDim);
    // A quantized index gathers four times k and rescores against the exact vectors, as the
    // engine's search does against the rows.
    auto found = *graph->gather(query, quantized ? 4 * kK : kK);
    std::vector<std::pair<float, std::uint32_t>> scored;
    for (const auto& [d, node] : found) {
      const std::uint32_t id = id_of(graph->key(node));
      const float dist = quantized ? kvoril_engine::vector::exact_distance(Metric::L2, query,
                                                                           {&data[id * kDim], kDim})
                                   : d;
      scored.emplace_back(dist, id);
    }
    if (quantized) std::ranges::sort(scored);
    Answer a;
    for (std::size_t i = 0; i < std::min(kK, scored.size()); ++i) a.push_back(scored[i].second);
    return a;
  };
  return side;
}

Side run_hnswlib(const std::vector<float>& data, std::size_t n, bool threads) {
  Side side{threads ? "hnswlib (all CPUs)" : "hnswlib", 0, 0, {}};
  const std::uint64_t before = allocated();
  const double cpu = thread_cpu_seconds();
  const auto t = std::chrono::steady_clock::now();
  auto index = std::make_shared<hnsw_peer::Index>(kDim, n, kM, kEfConstruction);
  if (threads) {
    const std::size_t workers = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    for (std::size_t w = 0; w < workers; ++w) {
      pool.emplace_back([&, w] {
        for (std::size_t i = w; i < n; i += workers) index->add(&data[i * kDim], i);
      });
    }
    for (auto& th : pool) th.join();
  } else {
    for (std::size_t i = 0; i < n; ++i) index->add(&data[i * kDim], i);
  }
  side.build_s = seconds_since(t);
  side.build_cpu_s = thread_cpu_seconds() - cpu;
  side.bytes = allocated() - before;
  std::printf("(%s built in %.1f s, CPU %.1f s, %.1f MiB)\n", side.name.c_str(), side.build_s,
              side.build_cpu_s, side.bytes / 1048576.0);
  std::fflush(stdout);
  if (threads) return side;
  {
    const auto path = bench_file("hnswlib.bin");
    std::filesystem::create_directories(path.parent_path());
    auto t0 = std::chrono::steady_clock::now();
    index->save(path.string());
    side.save_s = seconds_since(t0);
    side.file_bytes = std::filesystem::file_size(path);
    t0 = std::chrono::steady_clock::now();
    auto loaded = std::make_unique<hnsw_peer::Index>(kDim, path.string());
    side.load_s = seconds_since(t0);
    if (loaded->count() != n) std::printf("(hnswlib load failed)\n");
    std::filesystem::remove(path);
  }
  side.search = [index](const float* q, std::size_t ef) {
    index->set_ef(ef);
    return index->knn(q, kK);
  };
  return side;
}

// What the summation order costs on its own: nanoseconds per squared L2 distance of 128 floats,
// our in-order sum (single precision, index order, from -0.0: the `_distance` of the rows)
// against hnswlib's kernel, which sums in any order, over the same pairs.
void order_cost(const std::vector<float>& data, std::size_t n, const std::vector<float>& queries,
                std::size_t count) {
  const std::size_t rows = std::min<std::size_t>(n, 2000), qs = std::min<std::size_t>(count, 200);
  auto time = [&](auto&& dist) {
    double sink = 0;
    const double cpu = thread_cpu_seconds();
    for (std::size_t q = 0; q < qs; ++q) {
      for (std::size_t r = 0; r < rows; ++r) sink += dist(&queries[q * kDim], &data[r * kDim]);
    }
    const double ns = (thread_cpu_seconds() - cpu) * 1e9 / static_cast<double>(qs * rows);
    if (sink < 0) std::printf("(negative sum)\n");
    return ns;
  };
  const double ours = time([](const float* a, const float* b) {
    return kvoril_engine::vector::exact_distance(Metric::L2, {a, kDim}, {b, kDim});
  });
  const double peer =
      time([](const float* a, const float* b) { return hnsw_peer::l2(a, b, kDim); });
  std::printf("one distance (CPU ns): kvoril in-order %.1f, hnswlib any-order %.1f: %.2fx\n", ours,
              peer, ours / peer);
}

// The smallest ef whose recall reaches 0.95, as an index into kEfs; none when no ef does.
std::optional<std::size_t> first_at_target(const Sweep& s) {
  for (std::size_t i = 0; i < s.recall.size(); ++i) {
    if (s.recall[i] >= 0.95) return i;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::stoull(argv[++i]) : 0ULL; };
    if (a == "--n") opt.n = next();
    if (a == "--queries") opt.queries = next();
    if (a == "--truth") opt.truth = next();
    if (a == "--mt") opt.multi_threaded = true;
    if (a == "--no-int8") opt.int8 = false;    // the quantized rows take as long again
    if (a == "--ours-only") opt.peer = false;  // for profiling our side alone
    if (a == "--unrounded") opt.rounded = false;
  }
  opt.truth = std::min(opt.truth, opt.queries);
  std::printf("vectors %zu x %zu (%s), queries %zu (recall over %zu), M %zu, ef_construction %zu\n",
              opt.n, kDim, opt.rounded ? "whole numbers" : "unrounded", opt.queries, opt.truth, kM,
              kEfConstruction);
  const std::vector<float> data = sift_like(opt.n, 1, opt.rounded);
  const std::vector<float> queries = sift_like(opt.queries, 2, opt.rounded);

  std::printf("flags: kvoril hnsw.cc %s (AVX2 row kernels chosen at run time: %s)\n",
              KVORIL_BENCH_OURS_FLAGS, __builtin_cpu_supports("avx2") ? "yes" : "no");
  std::printf("flags: hnswlib unit %s (%s kernels)\n", hnsw_peer::flags(), hnsw_peer::kernels());
  const std::vector<Answer> truth =
      hnsw_peer::brute_force(data.data(), opt.n, queries.data(), opt.truth, kDim, kK);

  Side peer = opt.peer ? run_hnswlib(data, opt.n, false) : Side{};
  Side ours = run_ours(data, opt.n, false);
  Side int8 = opt.int8 ? run_ours(data, opt.n, true) : Side{};
  std::vector<Side*> timed{&ours};
  if (opt.peer) timed.insert(timed.begin(), &peer);
  if (opt.int8) timed.push_back(&int8);
  sweep(queries, opt.queries, truth, timed);
  if (!opt.peer) {
    std::filesystem::remove_all(bench_file("x").parent_path());
    std::printf("kvoril build %.1f s\n", ours.build_s);
    return 0;
  }
  if (!opt.int8) {
    int8.name = "(int8 skipped)";
    int8.sweep = {std::vector<double>(kEfs.size()), std::vector<double>(kEfs.size()),
                  std::vector<double>(kEfs.size())};
  }

  std::printf("\n%-14s %12s %12s %14s\n", "", "build s", "build CPU s", "index MiB");
  for (const Side* s : {&peer, &ours, &int8}) {
    std::printf("%-14s %12.1f %12.1f %14.1f\n", s->name.c_str(), s->build_s, s->build_cpu_s,
                s->bytes / 1048576.0);
  }
  std::printf(
      "ratios (kvoril / hnswlib): build %.2fx (CPU %.2fx), bytes %.2fx; int8 build %.2fx "
      "(CPU %.2fx), bytes %.2fx\n",
      ours.build_s / peer.build_s, ours.build_cpu_s / peer.build_cpu_s,
      double(ours.bytes) / double(peer.bytes), int8.build_s / peer.build_s,
      int8.build_cpu_s / peer.build_cpu_s, double(int8.bytes) / double(peer.bytes));

  std::printf("\n%-14s %14s %10s %10s\n", "", "file MiB", "save s", "load s");
  for (const Side* s : {&peer, &ours}) {
    std::printf("%-14s %14.1f %10.2f %10.2f\n", s->name.c_str(), s->file_bytes / 1048576.0,
                s->save_s, s->load_s);
  }
  std::printf("file ratio (kvoril classic snapshot / hnswlib saveIndex): %.4fx\n",
              double(ours.file_bytes) / double(peer.file_bytes));
  std::filesystem::remove_all(bench_file("x").parent_path());

  std::printf("\n(qps by wall time; cpu qps by the thread's CPU time, which the ratio compares)\n");
  std::printf("%6s | %10s %10s %10s | %10s %10s %10s %7s | %10s %10s\n", "ef", "hnswlib r", "qps",
              "cpu qps", "kvoril r", "qps", "cpu qps", "ratio", "int8 r", "qps");
  for (std::size_t i = 0; i < kEfs.size(); ++i) {
    std::printf("%6zu | %10.4f %10.0f %10.0f | %10.4f %10.0f %10.0f %6.2fx | %10.4f %10.0f\n",
                kEfs[i], peer.sweep.recall[i], peer.sweep.qps[i], peer.sweep.cpu_qps[i],
                ours.sweep.recall[i], ours.sweep.qps[i], ours.sweep.cpu_qps[i],
                ours.sweep.cpu_qps[i] / peer.sweep.cpu_qps[i], int8.sweep.recall[i],
                int8.sweep.qps[i]);
  }
  auto p = first_at_target(peer.sweep), o = first_at_target(ours.sweep);
  if (p && o) {
    std::printf(
        "\nat recall@10 >= 0.95 (in the sweep): hnswlib ef %zu %.0f cpu qps, kvoril ef %zu %.0f "
        "cpu qps: %.2fx (by wall time %.2fx)\n",
        kEfs[*p], peer.sweep.cpu_qps[*p], kEfs[*o], ours.sweep.cpu_qps[*o],
        ours.sweep.cpu_qps[*o] / peer.sweep.cpu_qps[*p], ours.sweep.qps[*o] / peer.sweep.qps[*p]);
    // The sweep times the two efs apart, at whatever load each met; these two are timed again
    // in turn, three times over the queries.
    double cpu_p = 0, cpu_o = 0, wall_p = 0, wall_o = 0;
    for (int pass = 0; pass < 3; ++pass) {
      const auto times =
          timed_in_turn(queries, opt.queries, {{&peer, kEfs[*p]}, {&ours, kEfs[*o]}});
      cpu_p += times[0].first, wall_p += times[0].second;
      cpu_o += times[1].first, wall_o += times[1].second;
    }
    const double n3 = 3.0 * static_cast<double>(opt.queries);
    std::printf(
        "at recall@10 >= 0.95 (timed in turn): hnswlib ef %zu %.0f cpu qps, kvoril ef %zu %.0f "
        "cpu qps: %.2fx (by wall time %.2fx)\n",
        kEfs[*p], n3 / cpu_p, kEfs[*o], n3 / cpu_o, cpu_p / cpu_o, wall_p / wall_o);
  } else {
    std::printf("\nrecall@10 0.95 not reached by %s\n", p ? "kvoril" : "hnswlib");
  }
  order_cost(data, opt.n, queries, opt.queries);
  if (opt.multi_threaded) {
    Side mt = run_hnswlib(data, opt.n, true);
    std::printf("hnswlib multi-threaded build (no goal): %.1f s\n", mt.build_s);
  }
  return 0;
}
