/*
 * Rebuilds a series store from its directory and answers small questions about its state. Opening
 * loads the blocks first, since their newest timestamps give the boundary below which logged
 * samples may be skipped, then replays the WAL segments in order into a fresh head, then starts a
 * new segment. The store object is built last, so a failed step returns an error and no
 * half-opened store. From then on the head, block list and counters sit behind one lock: the
 * accessors take it themselves, while the helpers that receive an Inner rely on their caller
 * holding it.
 */
#include "kvoril_tsdb/tsdb.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <limits>
#include <unordered_map>

#include "base/result.h"
#include "kvoril_types/slog.h"

namespace kvoril_tsdb::store {
namespace {

// Besides capping timestamps, this serves as the "nothing found yet" start value in head_min_ts
// and as the unrestricted late window during replay.
constexpr std::int64_t kMaxTs = std::numeric_limits<std::int64_t>::max();
// Replay passes this in place of options.max_series, so lowering that option cannot make already
// logged series vanish at the next open.
constexpr std::uint64_t kNoSeriesLimit = std::numeric_limits<std::uint64_t>::max();

TsdbError io(const kvoril_storage::StorageError& e) { return TsdbError::from_storage(e); }

// Clamps to [kNoTs, kMaxTs]. The argument is 128 bits wide so that callers can add, subtract or
// multiply 64-bit values first and have the overflow caught here.
std::int64_t saturate(__int128 v) {
  if (v > kMaxTs) return kMaxTs;
  if (v < kNoTs) return kNoTs;
  return static_cast<std::int64_t>(v);
}

// Integer division in C++ truncates toward zero, which would put timestamps just before 0 into the
// window after it. With a = -1 and b = 7200000, q starts as 0, the remainder is -1 and the signs
// differ, so the result is -1. `b` must not be 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b != 0 && (a < 0) != (b < 0)) q--;
  return q;
}

// The end of the span window holding `ts`: (floor(ts / span) + 1) * span, saturated.
std::int64_t window_end(std::int64_t ts, std::int64_t span) {
  // The end is exclusive: with a span of 7200000, ts 7199999 gives 7200000, while ts 7200000
  // already gives 14400000. The cast comes before the +1 and the product, so neither can overflow.
  return saturate((static_cast<__int128>(floor_div(ts, span)) + 1) * span);
}

// The sequence number breaks ties, so blocks starting at the same timestamp still have a fixed
// order.
bool block_less(const block::BlockRef& a, const block::BlockRef& b) {
  if (a->min_ts() != b->min_ts()) return a->min_ts() < b->min_ts();
  return a->seq() < b->seq();
}

// Replays one segment image into the head. Samples below `cutoff` are already in blocks.
void replay_segment(std::span<const std::uint8_t> image, std::int64_t cutoff,
                    const TsdbOptions& options, Head& head,
                    std::unordered_map<std::uint64_t, std::uint64_t>& ids,
                    std::optional<std::uint64_t>& bad_offset) {
  // `ids` maps the series numbers used in the log to those of this head. It belongs to the caller
  // and outlives the segment, so samples here may refer to series recorded in an earlier one.
  bad_offset = wal::walk_frames(image, [&](wal::Record&& record) {
    if (auto* s = std::get_if<wal::SeriesRecord>(&record.body)) {
      // A later record for the same logged number replaces the mapping, which is needed because
      // every open numbers the series afresh. If the head refuses the series, the number gains no
      // mapping here.
      if (auto created = head.get_or_create(s->labels, kNoSeriesLimit)) ids[s->id] = created->id;
      return;
    }
    for (const wal::WalSample& s : std::get<wal::SamplesRecord>(record.body).samples) {
      // The cutoff itself is kept: with a cutoff of 100, ts 99 is skipped and ts 100 is replayed.
      if (s.ts < cutoff) continue;
      auto it = ids.find(s.series_id);
      if (it == ids.end()) continue;
      // Every logged sample was accepted once; a window narrowed since must not drop it now.
      (void)head.append(it->second, s.ts, options.block_span_ms, kMaxTs, s.value);
    }
  });
}

}  // namespace

Result<std::optional<Watermark>> read_watermark(posfile::FileSystem& fs,
                                                const std::filesystem::path& wal_dir) {
  std::filesystem::path path = wal_dir / kWatermarkFile;
  auto bytes = posfile::read_file(fs, path);
  if (!bytes) {
    const auto* source = bytes.error().source();
    // Only a missing file means "no watermark". Any other read error has to fail the open, because
    // replay would otherwise fall back to the derived cutoff and treat the segments differently.
    if (source && source->kind == kvoril_storage::IoError::Kind::Os && source->code == ENOENT)
      return std::optional<Watermark>();
    return std::unexpected(io(bytes.error()));
  }
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  Watermark w;
  // Splits at the first space only. A further space lands in the second number, where parsing
  // stops early and the line is rejected.
  std::size_t space = text.find(' ');
  auto bad = [] { return std::unexpected(TsdbError::corrupt("bad wal watermark")); };
  if (space == std::string_view::npos) return bad();
  std::string_view b = text.substr(0, space);
  std::string_view s = text.substr(space + 1);
  // from_chars reports overflow through `ec` and stops at the first character that does not fit,
  // so the end pointers are compared too. "7200000 5" parses as boundary 7200000 and segment 5;
  // "7200000 5x" is corrupt.
  auto rb = std::from_chars(b.data(), b.data() + b.size(), w.boundary);
  auto rs = std::from_chars(s.data(), s.data() + s.size(), w.first_snapshot_segment);
  if (b.empty() || s.empty() || rb.ec != std::errc() || rb.ptr != b.data() + b.size() ||
      rs.ec != std::errc() || rs.ptr != s.data() + s.size())
    return bad();
  return std::optional<Watermark>(w);
}

Result<void> write_watermark(posfile::FileSystem& fs, const std::filesystem::path& wal_dir,
                             const Watermark& watermark) {
  // read_watermark accepts just this shape: two decimal numbers, one space and at most one
  // trailing newline.
  std::string line = fmt::format("{} {}\n", watermark.boundary, watermark.first_snapshot_segment);
  auto written = posfile::replace_file_durably(
      fs, wal_dir / kWatermarkFile, wal_dir / "watermark.tmp",
      std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  if (!written) return std::unexpected(io(written.error()));
  return {};
}

Result<std::unique_ptr<Tsdb>> Tsdb::open(std::filesystem::path dir, TsdbOptions options,
                                         posfile::FileSystemRef fs) {
  // The span is the divisor in floor_div, so 0 must be refused before any window is computed.
  // Checking here also leaves the disk untouched.
  if (options.block_span_ms < 1)
    return std::unexpected(TsdbError::invalid_argument("block_span_ms must be positive"));
  std::filesystem::path blocks_dir = dir / "blocks";
  std::filesystem::path wal_dir = dir / "wal";
  if (auto made = posfile::create_dir_all_durably(*fs, dir, 0777); !made)
    return std::unexpected(io(made.error()));
  if (auto made = posfile::create_dir_all_durably(*fs, blocks_dir, 0777); !made)
    return std::unexpected(io(made.error()));
  auto names = fs->list_dir(blocks_dir);
  if (!names) return std::unexpected(io(names.error()));

  Inner inner;
  for (const std::string& name : *names) {
    std::filesystem::path path = blocks_dir / name;
    auto st = fs->stat(path);
    if (!st || !st->is_dir) continue;
    // A failed removal is ignored: the prefix keeps the leftover from being opened as a block, and
    // the next open tries again.
    if (name.starts_with("tmp-")) {
      (void)fs->remove_dir_all(path);
    } else if (name.starts_with("b-")) {
      // One block that cannot be opened fails the whole open, rather than leaving its samples
      // silently absent from the store.
      block::BlockRef b = KV_TRY(block::Block::open(fs, path));
      inner.blocks.push_back(std::move(b));
    }
  }
  // Directory listings come in no promised order, while Inner requires the list sorted.
  std::sort(inner.blocks.begin(), inner.blocks.end(), block_less);
  // Stays 0 without blocks, so numbering starts at 1; if the largest number is 7, the next is 8.
  std::uint64_t largest_seq = 0;
  for (const auto& b : inner.blocks) {
    largest_seq = std::max(largest_seq, b->seq());
    inner.flushed_through =
        std::max(inner.flushed_through, window_end(b->max_ts(), options.block_span_ms));
  }
  inner.next_block_seq = largest_seq + 1;

  if (auto made = posfile::create_dir_all_durably(*fs, wal_dir, 0777); !made)
    return std::unexpected(io(made.error()));
  std::vector<std::uint64_t> seqs = KV_TRY(wal::segment_seqs(*fs, wal_dir));
  std::optional<Watermark> watermark = KV_TRY(read_watermark(*fs, wal_dir));
  // Without a watermark, samples below the derived boundary less the late window are in
  // blocks; with one, only segments before its snapshot hold samples that a flush wrote.
  std::int64_t derived_cutoff = inner.flushed_through == kNoTs
                                    ? kNoTs
                                    : saturate(static_cast<__int128>(inner.flushed_through) -
                                               std::max<std::int64_t>(options.ooo_window_ms, 0));
  // Must follow the computation of derived_cutoff, which needs the boundary taken from the blocks.
  // For example, a derived boundary of 7200000 and a late window of 600000 give a cutoff of
  // 6600000; a negative window counts as 0.
  if (watermark) inner.flushed_through = watermark->boundary;

  std::unordered_map<std::uint64_t, std::uint64_t> ids;
  for (std::uint64_t seq : seqs) {
    std::filesystem::path path = wal_dir / wal::segment_name(seq);
    std::vector<std::uint8_t> image;
    auto read = posfile::read_file(*fs, path);
    if (!read) return std::unexpected(io(read.error()));
    image = std::move(*read);
    std::int64_t cutoff = derived_cutoff;
    // With boundary 7200000 and snapshot segment 5, segment 4 loses its samples below 7200000,
    // while segment 5 is replayed whole, because the snapshot holds what the flush left in the
    // head.
    if (watermark) cutoff = seq < watermark->first_snapshot_segment ? watermark->boundary : kNoTs;
    std::optional<std::uint64_t> bad;
    replay_segment(image, cutoff, options, inner.head, ids, bad);
    // A bad frame ends only its own segment; the newest segment's tail is a torn write, any
    // other damage is worth a line.
    if (bad && seq != seqs.back()) {
      kvoril_types::slog::server_log(fmt::format(
          "kvoril: TS WAL damaged in {} segment {} at offset {} — rest of segment skipped",
          dir.string(), seq, *bad));
    }
  }

  std::vector<std::uint64_t> again = KV_TRY(wal::segment_seqs(*fs, wal_dir));
  // Going one past the highest existing number keeps the new segment from reusing a replayed one's
  // name and makes it the last in the next replay.
  std::uint64_t next = again.empty() ? 1 : again.back() + 1;
  inner.wal = KV_TRY(wal::Wal::create(fs, wal_dir, next));
  // Replay numbered the head's series afresh, and later samples are logged under these numbers:
  // the new segment opens with their series records so the next replay maps them right. They
  // precede every sample in the segment, so they reach the disk no later than those samples.
  for (std::uint64_t id = 0; id < inner.head.series().size(); ++id) {
    const auto& slot = inner.head.series()[id];
    // The index is the series number, so an empty slot is skipped without renumbering those after
    // it.
    if (!slot) continue;
    KV_TRY(inner.wal->append_series(id, slot->labels));
  }
  inner.wal->mark_committed();
  return std::unique_ptr<Tsdb>(
      new Tsdb(std::move(dir), std::move(options), std::move(fs), std::move(inner)));
}

// The temporary guard lives until the end of the full expression, so the value is read before the
// lock is released. The other one-line accessors rely on this too.
std::int64_t Tsdb::max_ts() { return state_.lock()->head.max_ts(); }

std::int64_t Tsdb::max_ts_all() {
  auto state = state_.lock();
  std::int64_t m = state->head.max_ts();
  // Every block is looked at because the list is sorted by lowest timestamp, so the last block
  // need not hold the newest sample.
  for (const auto& b : state->blocks) m = std::max(m, b->max_ts());
  return m;
}

std::optional<std::int64_t> Tsdb::head_min_ts() {
  auto state = state_.lock();
  std::int64_t m = kMaxTs;
  for (const auto& slot : state->head.series()) {
    if (!slot) continue;
    for (const SealedChunk& c : state->head.live_sealed(*slot)) m = std::min(m, c.min_ts);
    if (slot->open && slot->open->count() > 0) m = std::min(m, slot->open->first_ts());
    // Reading only the front relies on the out-of-order samples being kept in ascending time
    // order.
    if (!slot->ooo.empty()) m = std::min(m, slot->ooo.front().ts);
  }
  if (m == kMaxTs) return std::nullopt;
  return m;
}

std::optional<std::int64_t> Tsdb::retention_ms() const {
  if (!has_retention_.load()) return std::nullopt;
  return retention_ms_.load();
}

void Tsdb::set_retention_ms(std::optional<std::int64_t> ms) {
  retention_ms_.store(ms.value_or(0));
  has_retention_.store(ms.has_value());
}

std::vector<block::BlockMeta> Tsdb::block_metas() {
  auto state = state_.lock();
  std::vector<block::BlockMeta> out;
  for (const auto& b : state->blocks) out.push_back(b->meta());
  return out;
}

std::uint64_t Tsdb::next_block_seq() { return state_.lock()->next_block_seq; }

std::int64_t Tsdb::flushed_through() { return state_.lock()->flushed_through; }

std::uint64_t Tsdb::head_bytes() { return state_.lock()->head.estimated_bytes(); }

std::uint64_t Tsdb::next_incarnation() {
  // One counter for the whole process, so stores opened on different directories, or the same one
  // reopened, get different numbers. The first is 1.
  static std::atomic<std::uint64_t> opened{0};
  return ++opened;
}

std::uint64_t Tsdb::late_samples() { return state_.lock()->late_samples; }

void note_arrival(Inner& state, std::int64_t ts) {
  // Computed on the first arrival only; afterwards the running maximum suffices and no sample has
  // to walk the block list.
  if (!state.newest) {
    std::int64_t m = state.head.max_ts();
    for (const auto& b : state.blocks) m = std::max(m, b->max_ts());
    state.newest = m;
  }
  // The first test keeps the subtraction from reaching kNoTs or below. With newest at 100000, ts
  // 40000 is on time and 39999 is late. This must run before newest takes in `ts`.
  if (*state.newest > kNoTs + kLateSampleMs && ts < *state.newest - kLateSampleMs) {
    ++state.late_samples;
  }
  state.newest = std::max(*state.newest, ts);
  // Capped one below kNothing, so a real timestamp can never be mistaken for the log's own mark.
  state.arrivals.note(std::min(ts, kvoril_storage::ArrivalLog::kNothing - 1));
}

std::pair<std::uint64_t, std::optional<std::int64_t>> Tsdb::arrivals_after(std::uint64_t seen) {
  // Both values come from one hold of the lock, so a caller can pass the returned count as the
  // next `seen` without missing samples stored in between.
  auto state = state_.lock();
  return {state->arrivals.count(), state->arrivals.lowest_after(seen)};
}

TsdbStats Tsdb::stats() {
  auto state = state_.lock();
  TsdbStats s;
  // A directory walk that fails reports 0 bytes instead of failing the other figures.
  s.disk_bytes = dir_size(*fs_, dir_).value_or(0);
  s.series = state->head.live_count();
  s.blocks = state->blocks.size();
  s.samples_appended = state->samples_appended;
  s.samples_rejected = state->samples_rejected;
  s.maintenance_errors = state->maintenance_errors;
  s.flush_errors = state->flush_errors;
  s.postings_visited = state->head.postings_visited();
  return s;
}

std::uint64_t Tsdb::alloc_block_seq(posfile::FileSystem& fs, const std::filesystem::path& dir,
                                    Inner& state) {
  // Names already on disk are stepped over, even if no listed block has them. With next_block_seq
  // at 8 and directories for 8 and 9 present, this returns 10 and leaves 11 as the next.
  std::uint64_t s = state.next_block_seq;
  while (fs.stat(dir / "blocks" / block::block_dir_name(s))) s++;
  state.next_block_seq = s + 1;
  return s;
}

Result<std::uint64_t> dir_size(posfile::FileSystem& fs, const std::filesystem::path& path) {
  auto names = fs.list_dir(path);
  if (!names) return std::unexpected(io(names.error()));
  // Adds up file sizes only, not the directories' own entries. The first entry that cannot be
  // examined fails the whole call, so a partial total is never returned.
  std::uint64_t total = 0;
  for (const std::string& name : *names) {
    auto st = fs.stat(path / name);
    if (!st) return std::unexpected(io(st.error()));
    if (st->is_dir) {
      total += KV_TRY(dir_size(fs, path / name));
    } else {
      total += st->size;
    }
  }
  return total;
}

std::uint64_t now_wall_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // Without the check, a clock set before 1970 would wrap: -1 would become 18446744073709551615.
  // The system clock can also be set back, so successive results may decrease.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace kvoril_tsdb::store
