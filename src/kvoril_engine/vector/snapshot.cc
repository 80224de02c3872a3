#include "kvoril_engine/vector/snapshot.h"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "base/result.h"
#include "base/thread.h"
#include "kvoril_engine/vector/file_base.h"
#include "kvoril_engine/vector/vector_seal.h"
#include "kvoril_types/slog.h"

namespace kvoril_engine::vector {
namespace {

namespace posfile = kvoril_storage::posfile;
using kvoril_storage::crypto::Keyring;

constexpr std::string_view kMagicFloat = "KVHNSW01";
constexpr std::string_view kMagicQuantized = "KVHNSW02";
constexpr std::string_view kMagicSealed = "KVHNSWE1";
constexpr std::uint32_t kNoEntry = 0xFFFFFFFF;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads `count` items into `out`, growing it only as the bytes arrive, so a damaged count costs
// no more memory than the stream really holds.
template <class T>
IoResult<void> read_items(ByteReader& in, std::uint64_t count, std::vector<T>& out) {
  constexpr std::uint64_t kStep = 65536 / sizeof(T);
  out.clear();
  while (out.size() < count) {
    const std::size_t have = out.size();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kStep, count - have));
    out.resize(have + n);
    KV_TRY(in.read_exact({reinterpret_cast<std::uint8_t*>(out.data() + have), n * sizeof(T)}));
  }
  return {};
}

constexpr std::size_t kBodyBlock = 4 << 20;

// A read window over a stream: small fields come out of a buffer refilled in large reads. Once a
// body proves large, one helper thread reads (and unseals) up to kAhead blocks ahead of the
// parse. It stays for the whole body: a thread started per block would often be woken late and
// leave the parse waiting.
class Window {
 public:
  explicit Window(ByteReader& in) : in_(in) { buf_.resize(kFirstRead); }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (helper_.joinable()) helper_.join();
  }

  IoResult<std::uint32_t> u32() {
    std::uint32_t v = 0;
    KV_TRY(copy({reinterpret_cast<std::uint8_t*>(&v), 4}));
    return v;
  }
  IoResult<std::uint8_t> u8() {
    std::uint8_t v = 0;
    KV_TRY(copy({&v, 1}));
    return v;
  }
  // Fills all of out.
  IoResult<void> copy(std::span<std::uint8_t> out) {
    if (out.size() <= end_ - pos_) {
      std::memcpy(out.data(), buf_.data() + pos_, out.size());
      pos_ += out.size();
      return {};
    }
    while (!out.empty()) {
      if (pos_ == end_) KV_TRY(refill());
      const std::size_t n = std::min(out.size(), end_ - pos_);
      std::memcpy(out.data(), buf_.data() + pos_, n);
      pos_ += n;
      out = out.subspan(n);
    }
    return {};
  }
  // `count` items into out, which grows only as their bytes arrive.
  template <class T>
  IoResult<void> take_items(std::uint64_t count, std::vector<T>& out) {
    constexpr std::uint64_t kStep = 65536 / sizeof(T);
    out.clear();
    while (out.size() < count) {
      const std::size_t have = out.size();
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kStep, count - have));
      out.resize(have + n);
      KV_TRY(copy({reinterpret_cast<std::uint8_t*>(out.data() + have), n * sizeof(T)}));
    }
    return {};
  }

 private:
  static constexpr std::size_t kFirstRead = 65536;
  static constexpr std::size_t kAhead = 3;

  struct Block {
    std::vector<std::uint8_t> bytes;
    IoResult<std::size_t> got = 0;
  };

  IoResult<void> refill() {
    IoResult<std::size_t> n = 0;
    if (helper_.joinable()) {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return read_ > taken_ || done_; });
      if (read_ == taken_) {
        return std::unexpected(IoError::unexpected_eof("failed to fill whole buffer"));
      }
      Block& b = ahead_[taken_ % kAhead];
      // The parse's old buffer goes back to the helper to be read into again.
      std::swap(buf_, b.bytes);
      n = std::move(b.got);
      ++taken_;
      lock.unlock();
      changed_.notify_all();
    } else {
      n = in_.read(buf_);
    }
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(IoError::unexpected_eof("failed to fill whole buffer"));
    pos_ = 0;
    end_ = *n;
    if (++refills_ == 2 && !helper_.joinable()) {
      try {
        helper_ = base::spawn("vector load", [this] { read_ahead(); });
      } catch (const std::system_error&) {
        // No thread to spare: each block is read when it is needed.
      }
    }
    if (!helper_.joinable()) buf_.resize(kBodyBlock);
    return {};
  }

  void read_ahead() {
    std::unique_lock lock(mu_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || read_ - taken_ < kAhead; });
      if (stopping_) return;
      Block& b = ahead_[read_ % kAhead];
      lock.unlock();
      IoResult<std::size_t> got = 0;
      try {
        b.bytes.resize(kBodyBlock);
        got = in_.read(b.bytes);
      } catch (const std::exception& e) {
        // Running short of memory here fails the load as unreadable, as on the parse's thread.
        got = std::unexpected(invalid_data(std::string("vector snapshot: ") + e.what()));
      }
      const bool last = !got || *got == 0;
      lock.lock();
      b.got = std::move(got);
      ++read_;
      // After the end or an error there is nothing more to read; the parse stops at this block.
      done_ = last;
      changed_.notify_all();
      if (last) return;
    }
  }

  ByteReader& in_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0, end_ = 0;
  int refills_ = 0;
  // Guards the blocks' results and the counts while the helper runs.
  std::mutex mu_;
  std::condition_variable changed_;
  std::array<Block, kAhead> ahead_;
  std::uint64_t read_ = 0, taken_ = 0;  // blocks the helper has read, and the parse has taken
  bool stopping_ = false, done_ = false;
  std::thread helper_;
};

// A large file is pulled into the page cache by a few threads reading it at once, ahead of the
// one sequential reader that parses it: one thread alone keeps a single request in flight and
// reads far below what the disk can do.
class Readahead {
 public:
  static constexpr std::uint64_t kMinFile = 64 << 20;
  static constexpr std::size_t kThreads = 3;
  static constexpr std::size_t kBlock = 4 << 20;

  Readahead(kvoril_storage::posfile::FileRef file, std::uint64_t size) {
    if (size < kMinFile) return;
    // Helpers are only a speed-up: when memory or threads run short there are fewer, or none,
    // and the parse reads what they would have. Nothing here may throw past a started thread.
    try {
      threads_.reserve(kThreads);
    } catch (const std::bad_alloc&) {
      return;
    }
    for (std::size_t t = 0; t < kThreads; ++t) {
      try {
        threads_.push_back(base::spawn("vector readahead", [this, file, size, t] {
          // The system's read-ahead fills its cache without a copy; where it is missing the
          // blocks are read into a scratch buffer instead.
          std::vector<std::uint8_t> scratch;
          for (std::uint64_t at = t * kBlock; at < size && !stop_; at += kThreads * kBlock) {
            if (file->prefetch(at, kBlock)) continue;
            try {
              scratch.resize(kBlock);
            } catch (const std::bad_alloc&) {
              return;
            }
            if (!file->read_at(scratch, at)) return;
          }
        }));
      } catch (const std::system_error&) {
        break;
      } catch (const std::bad_alloc&) {
        break;
      }
    }
  }
  Readahead(const Readahead&) = delete;
  Readahead& operator=(const Readahead&) = delete;
  ~Readahead() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_ = false;
  std::vector<std::thread> threads_;
};

// The arrays a load fills are reserved whole up front; their pages are faulted in by a helper
// while the parse copies records into them, instead of one fault at a time under the copy.
// Populating a page changes none of its bytes, so it may run beside the writes.
class Prefault {
 public:
  static constexpr std::size_t kMinBytes = 64 << 20;
  static constexpr std::size_t kStep = 8 << 20;

  void add(void* data, std::size_t bytes) {
    if (bytes < kMinBytes) return;
    const std::size_t page = 4096;
    auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
    if (end <= begin) return;
    // Large pages: far fewer faults and table entries for arrays this size.
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    ranges_.emplace_back(begin, end);
  }
  void start() {
    if (ranges_.empty()) return;
    // Fresh pages can be slow to come by (on a virtual machine the host backs each one on first
    // touch); several threads fault them in faster than one. Each takes every kThreads-th step,
    // so together they stay ahead of the parse in its order.
    try {
      threads_.reserve(kThreads);  // a started thread is never dropped by a failed push_back
    } catch (const std::bad_alloc&) {
      return;
    }
    for (std::size_t t = 0; t < kThreads; ++t) {
      try {
        threads_.push_back(base::spawn("vector prefault", [this, t] {
          std::size_t step = 0;
          for (const auto& [begin, end] : ranges_) {
            for (std::uintptr_t at = begin; at < end && !stop_; at += kStep, ++step) {
              if (step % kThreads != t) continue;
              const std::size_t n = std::min<std::uintptr_t>(kStep, end - at);
              if (::madvise(reinterpret_cast<void*>(at), n, MADV_POPULATE_WRITE) != 0) return;
            }
          }
        }));
      } catch (const std::system_error&) {
        break;  // fewer helpers; the parse faults in what none of them reaches
      } catch (const std::bad_alloc&) {
        break;
      }
    }
  }
  Prefault() = default;
  Prefault(const Prefault&) = delete;
  Prefault& operator=(const Prefault&) = delete;
  ~Prefault() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }

 private:
  static constexpr std::size_t kThreads = 3;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges_;
  std::atomic<bool> stop_ = false;
  std::vector<std::thread> threads_;
};

void log(const std::filesystem::path& path, std::string_view what) {
  kvoril_types::slog::server_log("kvoril: vector snapshot " + path.string() + " " +
                                 std::string(what));
}

}  // namespace

// The watermark is a stamp in its stored form.
std::array<std::uint8_t, 12> watermark_bytes(Hlc wm) { return wm.to_bytes(); }

Hlc watermark_from(std::span<const std::uint8_t, 12> bytes) { return Hlc::from_bytes(bytes); }

IoResult<void> write_graph_body(ByteWriter& out, const Hnsw& g) {
  KV_TRY(out.write(bytes_of(g.quantized() ? kMagicQuantized : kMagicFloat)));
  KV_TRY(out.u8(static_cast<std::uint8_t>(g.metric().kind())));
  KV_TRY(out.u64_le(g.dim()));
  KV_TRY(out.u64_le(g.m()));
  KV_TRY(out.u64_le(g.m0()));
  KV_TRY(out.u64_le(g.ef_construction()));
  KV_TRY(out.u64_le(g.ef_search()));
  KV_TRY(out.write(raw_bytes(g.level_mult())));
  KV_TRY(out.u64_le(g.rng()));
  KV_TRY(out.u32_le(g.entry().value_or(kNoEntry)));
  KV_TRY(out.u32_le(static_cast<std::uint32_t>(g.node_count())));
  // Node records are assembled in large blocks from the graph's arrays and handed over one
  // block at a time, so the writer sees a few big writes instead of several per node.
  const std::size_t vector_bytes = g.quantized() ? 8 + g.dim() : 4 * g.dim();
  std::vector<std::uint8_t> block;
  block.reserve(kBodyBlock + 4096);
  auto put = [&block](const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    block.insert(block.end(), b, b + n);
  };
  auto put_u32 = [&put](std::uint32_t v) { put(&v, 4); };
  for (std::uint32_t i = 0; i < g.node_count(); ++i) {
    const auto key = g.key(i);
    put_u32(static_cast<std::uint32_t>(key.size()));
    put(key.data(), key.size());
    block.push_back(g.deleted(i) ? 1 : 0);
    const std::size_t lists = g.level(i) + 1;
    put_u32(static_cast<std::uint32_t>(lists));
    for (std::size_t l = 0; l < lists; ++l) {
      const auto list = g.links(i, l);
      put_u32(static_cast<std::uint32_t>(list.size()));
      put(list.data(), 4 * list.size());
    }
    if (g.quantized()) {
      const float scale = g.scales_[i], norm2 = g.norm2s_[i];
      put(&scale, 4);
      put(&norm2, 4);
      put(g.codes_.data() + std::size_t{i} * g.dim(), g.dim());
    } else {
      put(g.vectors_.data() + std::size_t{i} * g.dim(), vector_bytes);
    }
    if (block.size() >= kBodyBlock) {
      KV_TRY(out.write(block));
      block.clear();
    }
  }
  if (!block.empty()) KV_TRY(out.write(block));
  return {};
}

IoResult<BodyHeader> read_body_header(ByteReader& in) {
  BodyHeader h;
  std::array<std::uint8_t, 8> magic{};
  KV_TRY(in.read_exact(magic));
  const std::string_view m(reinterpret_cast<const char*>(magic.data()), magic.size());
  if (m != kMagicFloat && m != kMagicQuantized) {
    return std::unexpected(invalid_data("bad HNSW snapshot magic"));
  }
  h.quantized = m == kMagicQuantized;
  auto tag = in.u8();
  if (!tag) return std::unexpected(tag.error());
  if (*tag > 2) return std::unexpected(invalid_data("bad metric tag " + std::to_string(*tag)));
  h.metric = Metric(static_cast<Metric::Kind>(*tag));
  for (std::uint64_t* field : {&h.dim, &h.m, &h.m0, &h.ef_construction, &h.ef_search}) {
    auto v = in.u64_le();
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }
  auto mult = in.u64_le();
  if (!mult) return std::unexpected(mult.error());
  h.level_mult = std::bit_cast<double>(*mult);
  auto rng = in.u64_le();
  if (!rng) return std::unexpected(rng.error());
  h.rng = *rng;
  auto entry = in.u32_le();
  if (!entry) return std::unexpected(entry.error());
  h.entry = *entry;
  auto count = in.u32_le();
  if (!count) return std::unexpected(count.error());
  h.count = *count;
  return h;
}

IoResult<Hnsw> read_body_nodes(ByteReader& in, const BodyHeader& h, std::uint64_t available) {
  auto damaged = [](std::string what) {
    return std::unexpected(invalid_data("damaged HNSW snapshot: " + what));
  };
  constexpr std::uint64_t kU32 = 0xFFFFFFFF;
  if (h.count > kMaxNodes) return damaged("node count");
  if (h.dim > kMaxDim) return damaged("dimension");
  if (h.m > kU32 || h.m0 > kU32 || h.ef_construction > kU32 || h.ef_search > kU32 || h.m0 == 0 ||
      h.m == 0)
    return damaged("parameters");
  // Levels are drawn with this multiplier; a huge one would ask for millions of layers.
  if (!std::isfinite(h.level_mult) || h.level_mult < 0.0 || h.level_mult > 4.0)
    return damaged("level multiplier");
  if (h.entry != kNoEntry && h.entry >= h.count) return damaged("entry");

  Hnsw g;
  g.metric_ = h.metric;
  g.dim_ = h.dim;
  g.m_ = static_cast<std::uint32_t>(h.m);
  g.m0_ = static_cast<std::uint32_t>(h.m0);
  g.ef_construction_ = static_cast<std::uint32_t>(h.ef_construction);
  g.ef_search_ = static_cast<std::uint32_t>(h.ef_search);
  g.level_mult_ = h.level_mult;
  g.rng_ = h.rng;
  g.quantized_ = h.quantized;
  if (h.entry != kNoEntry) g.entry_ = h.entry;
  // A node record takes at least 13 bytes plus its vector.
  const std::uint64_t min_record = 13 + (h.quantized ? 8 + h.dim : 4 * h.dim);
  const auto reserve = std::min<std::uint64_t>(h.count, available / min_record);
  g.reserve(reserve);
  g.keys_.reserve(reserve);
  Prefault prefault;
  if (h.quantized) {
    prefault.add(g.codes_.data(), g.codes_.capacity());
  } else {
    prefault.add(g.vectors_.data(), g.vectors_.capacity() * sizeof(float));
  }
  prefault.add(g.links0_.data(), g.links0_.capacity() * sizeof(std::uint32_t));
  prefault.start();
  // Records are taken from a window of the stream refilled in large reads and copied straight
  // into the graph's arrays; a record longer than the window (huge keys or lists) is read
  // through a buffer of its own size as its bytes arrive.
  Window w(in);
  std::vector<std::vector<std::uint32_t>> lists(kMaxLists);
  std::vector<std::uint8_t> key;
  // A vector too long to trust before its bytes arrived is read aside first.
  const bool aside = (h.quantized ? h.dim : 4 * h.dim) > 65536;
  Stored stored = h.quantized ? Stored(Quantized{}) : Stored(std::vector<float>{});
  for (std::uint32_t i = 0; i < h.count; ++i) {
    auto k = w.u32();
    if (!k) return std::unexpected(k.error());
    if (*k > kMaxKeyBytes) return damaged("key length");
    KV_TRY(w.take_items(*k, key));
    auto deleted = w.u8();
    if (!deleted) return std::unexpected(deleted.error());
    auto layers = w.u32();
    if (!layers) return std::unexpected(layers.error());
    if (*layers == 0 || *layers > kMaxLists) return damaged("list count");
    for (std::uint32_t l = 0; l < *layers; ++l) {
      auto n = w.u32();
      if (!n) return std::unexpected(n.error());
      if (*n > h.count) return damaged("list length");
      KV_TRY(w.take_items(*n, lists[l]));
      std::uint32_t top = 0;
      for (std::uint32_t id : lists[l]) top = std::max(top, id);
      if (!lists[l].empty() && top >= h.count) return damaged("neighbour id");
    }
    std::uint32_t id = 0;
    if (aside) {
      if (auto* q = std::get_if<Quantized>(&stored)) {
        KV_TRY(w.copy({reinterpret_cast<std::uint8_t*>(&q->scale), 4}));
        KV_TRY(w.copy({reinterpret_cast<std::uint8_t*>(&q->norm2), 4}));
        KV_TRY(w.take_items(h.dim, q->codes));
      } else {
        KV_TRY(w.take_items(h.dim, std::get<std::vector<float>>(stored)));
      }
      id = g.append_node(key, &stored, *layers - 1, *deleted != 0);
    } else {
      id = g.append_node(key, nullptr, *layers - 1, *deleted != 0);
      if (h.quantized) {
        auto* codes = reinterpret_cast<std::uint8_t*>(g.codes_.data()) + std::size_t{id} * h.dim;
        KV_TRY(w.copy({reinterpret_cast<std::uint8_t*>(&g.scales_[id]), 4}));
        KV_TRY(w.copy({reinterpret_cast<std::uint8_t*>(&g.norm2s_[id]), 4}));
        KV_TRY(w.copy({codes, h.dim}));
      } else {
        auto* v = reinterpret_cast<std::uint8_t*>(g.vectors_.data() + std::size_t{id} * h.dim);
        KV_TRY(w.copy({v, 4 * h.dim}));
      }
    }
    for (std::uint32_t l = 0; l < *layers; ++l) g.set_links(id, l, lists[l]);
  }
  g.keys_.assign_all(
      g.node_count(), [&g](std::uint32_t i) { return !g.deleted(i); }, g.key_lookup());
  // A neighbour listed on layer l must itself reach layer l, or a search would step off its
  // lists; the entry must reach the top layer searches start from.
  // Every node reaches layer 0, so only the lists above it need the second look.
  for (std::uint32_t i = 0; i < g.node_count(); ++i) {
    for (std::size_t l = 1; l <= g.level(i); ++l) {
      for (std::uint32_t id : g.links(i, l)) {
        if (g.levels_[id] < l) return damaged("neighbour id");
      }
    }
  }
  return g;
}

IoResult<Hnsw> Hnsw::read_from(ByteReader& in) {
  auto h = read_body_header(in);
  if (!h) return std::unexpected(h.error());
  return read_body_nodes(in, *h);
}

namespace {

// The classic or sealed file of an in-memory graph, through the temporary file and a rename.
IoResult<void> write_whole(posfile::FileSystem& fs, const std::filesystem::path& path,
                           const Hnsw& graph, const Hnsw::Watermark& wm,
                           const std::optional<Keyring>& seal) {
  auto file = Replacement::begin(fs, path, seal ? 0600 : 0666);
  if (!file) return std::unexpected(file.error());
  FileWriter& out = file->out();
  KV_TRY(out.write(wm));
  if (!seal) {
    KV_TRY(write_graph_body(out, graph));
  } else {
    KV_TRY(out.write(bytes_of(kMagicSealed)));
    auto envelope = vector_seal::write_envelope(out, *seal);
    if (!envelope) return std::unexpected(envelope.error());
    vector_seal::SealWriter sealer(out, std::move(envelope->first), envelope->second);
    KV_TRY(write_graph_body(sealer, graph));
    KV_TRY(sealer.finish());
  }
  return file->commit();
}

}  // namespace

IoResult<void> save_vector_snapshot(posfile::FileSystem& fs, const std::filesystem::path& path,
                                    Hnsw& graph, std::uint64_t wm_physical,
                                    std::uint32_t wm_logical, bool file_backed,
                                    const std::optional<Keyring>& seal) {
  const Hnsw::Watermark wm = watermark_bytes(Hlc{wm_physical, wm_logical});
  if (graph.base() != nullptr) {
    if (seal) {
      // A base and its delta frames are never written in the clear under at-rest encryption:
      // a base frozen before encryption was turned on becomes one sealed classic file.
      auto whole = graph.materialized();
      if (!whole) return std::unexpected(whole.error());
      KV_TRY(write_whole(fs, path, *whole, wm, seal));
      graph = std::move(*whole);
      return {};
    }
    auto refrozen = graph.refreeze_if_empty_base(fs, path, wm);
    if (!refrozen) return std::unexpected(refrozen.error());
    if (*refrozen) {
      log(path, "re-frozen — " + std::to_string(graph.base_count()) +
                    "-node delta promoted to the file-backed base");
      return {};
    }
    return graph.save_delta(wm);
  }
  if (file_backed && !seal) {
    KV_TRY(graph.freeze_to_file(fs, path, wm));
    auto opened = Hnsw::open_file_backed(fs, path);
    if (!opened) return std::unexpected(opened.error());
    graph = std::move(opened->first);
    log(path, "frozen file-backed (" + std::to_string(graph.live()) +
                  " nodes) — base graph RAM released");
    return {};
  }
  if (file_backed && seal) {
    log(path,
        "kept in the classic sealed format — storage.vector_file_backed cannot encrypt its "
        "base yet, and at-rest encryption is on");
  }
  return write_whole(fs, path, graph, wm, seal);
}

std::optional<LoadedGraph> load_vector_snapshot(posfile::FileSystem& fs,
                                                const std::filesystem::path& path,
                                                const catalog::VectorIndexDef& def,
                                                bool file_backed, const Keyring* keyring) {
  auto file = fs.open(path, posfile::OpenOptions::read_only());
  if (!file) return std::nullopt;
  auto len = (*file)->len();
  if (!len) return std::nullopt;
  const std::uint64_t size = *len;
  FileReader in(*file);
  std::array<std::uint8_t, 12> wm{};
  std::array<std::uint8_t, 8> magic{};
  if (!in.read_exact(wm) || !in.read_exact(magic)) return std::nullopt;
  const std::string_view kind(reinterpret_cast<const char*>(magic.data()), magic.size());
  // Only a file loaded whole is read ahead; a file-backed base is read by record, on demand.
  std::optional<Readahead> ahead;
  if (kind == kMagicSealed || kind == kMagicFloat || kind == kMagicQuantized) {
    ahead.emplace(*file, size);
  }

  const Hnsw want = exec::new_hnsw(def);
  auto same_construction = [&](const BodyHeader& h) {
    return h.metric == want.metric() && h.dim == want.dim() && h.m == want.m() &&
           h.ef_construction == want.ef_construction() && h.quantized == want.quantized();
  };
  // The header is compared before the nodes are read: a changed definition is reported as such,
  // and its dimension never sizes a read.
  auto read_body = [&](ByteReader& body) -> std::optional<Hnsw> {
    auto h = read_body_header(body);
    if (!h) return std::nullopt;
    if (!same_construction(*h)) {
      log(path, "ignored — construction params changed");
      return std::nullopt;
    }
    auto g = read_body_nodes(body, *h, size);
    if (!g) return std::nullopt;
    return std::move(*g);
  };

  std::optional<Hnsw> graph;
  if (kind == kMagicSealed) {
    if (keyring == nullptr) {
      log(path, "is encrypted but no at-rest keyring is configured — rebuilding");
      return std::nullopt;
    }
    auto envelope = vector_seal::read_envelope(in, *keyring);
    if (!envelope) {
      log(path, "key envelope unreadable (" + envelope.error().to_string() + ") — rebuilding");
      return std::nullopt;
    }
    vector_seal::UnsealReader body(in, std::move(envelope->first), envelope->second);
    graph = read_body(body);
  } else if (kind == "KVHNSW03" || kind == "KVHNSW04") {
    if (!file_backed) {
      log(path, "is file-backed but storage.vector_file_backed is off — rebuilding in RAM");
      return std::nullopt;
    }
    file->reset();
    auto opened = Hnsw::open_file_backed(fs, path);
    if (!opened) return std::nullopt;
    const Hnsw& g = opened->first;
    if (g.metric() != want.metric() || g.dim() != want.dim() || g.m() != want.m() ||
        g.ef_construction() != want.ef_construction() || g.quantized() != want.quantized()) {
      log(path, "ignored — construction params changed");
      return std::nullopt;
    }
    graph = std::move(opened->first);
    wm = opened->second;
  } else {
    in.seek(12);
    graph = read_body(in);
  }
  if (!graph) return std::nullopt;
  if (def.ef_search) {
    graph->set_ef_search(
        static_cast<std::uint32_t>(std::min<std::uint64_t>(*def.ef_search, 0xFFFFFFFF)));
  }
  graph->set_dirty(false);
  return LoadedGraph{std::move(*graph), watermark_from(wm)};
}

}  // namespace kvoril_engine::vector
