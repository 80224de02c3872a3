/*
 * Turns a stream of entries into a table file and a matching stamps file. add() encodes each entry
 * into the open block, and once that block reaches its target flush_block() compresses it, seals
 * it when there is a key, appends it and records its offset; the stamps of the same entries then
 * go out as the block of the same number. finish() writes the last block, the index, the filter
 * and the footer, syncs, and moves the collected State into an open SsTable. The calls must run
 * create(), then add(), then a single finish().
 */
#include "kvoril_storage/sstable_writer.h"

#include <cstring>
#include <limits>

#include "base/result.h"
#include "base/thread.h"
#include "kvoril_storage/compress.h"

namespace kvoril_storage::sstable {
namespace {

using posfile::FileRef;
using posfile::OpenOptions;

constexpr std::uint64_t kMaxLen32 = std::numeric_limits<std::uint32_t>::max();

// Sequential writes through one buffer; large pieces go straight to the file.
class BufferedOut {
 public:
  explicit BufferedOut(FileRef file) : file_(std::move(file)) { buf_.reserve(kWriteBufferBytes); }

  Result<void> write(ByteView bytes) {
    if (buf_.size() + bytes.size() > kWriteBufferBytes) KV_TRY(flush());
    // The buffer is empty whenever this branch is taken, so flushed_ is the right offset; without
    // the flush above, a large piece would overtake older bytes.
    if (bytes.size() >= kWriteBufferBytes) {
      KV_TRY(posfile::write_all_at(*file_, bytes, flushed_));
      flushed_ += bytes.size();
      return {};
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return {};
  }

  Result<void> flush() {
    if (buf_.empty()) return {};
    KV_TRY(posfile::write_all_at(*file_, buf_, flushed_));
    flushed_ += buf_.size();
    buf_.clear();
    return {};
  }

  // Flushes the buffer and the file to disk.
  Result<void> sync() {
    KV_TRY(flush());
    return file_->sync_all();
  }

  // Offset at which the next written byte will land. Callers use it both as the recorded block
  // offset and as the sealing position, so they must read it before the write.
  std::uint64_t end() const { return flushed_ + buf_.size(); }
  void close() { file_.reset(); }

 private:
  FileRef file_;
  Bytes buf_;
  std::uint64_t flushed_ = 0;
};

// Compressed (and sealed) form of one block; codec 0 keeps the bytes without a copy when plain.
Result<Bytes> store_block(std::uint8_t codec, const std::optional<crypto::Dek>& dek,
                          std::uint32_t kind, std::uint64_t position, Bytes& raw, bool& used_raw) {
  // When this ends up true, the returned Bytes is empty and the caller must write raw itself, so
  // raw has to stay unchanged until then.
  used_raw = false;
  if (codec == compress::kCodecNone) {
    if (!dek) {
      used_raw = true;
      return Bytes();
    }
    return dek->seal_in(kind, position, raw);
  }
  Bytes packed = compress::compress(codec, raw);
  if (!dek) return packed;
  return dek->seal_in(kind, position, packed);
}

}  // namespace

struct SsTableWriter::State {
  posfile::FileSystemRef fs;
  // Must stay declared ahead of bloom and block_target: their initialisers read it, and members
  // are initialised in declaration order.
  WriteOptions options;
  std::optional<crypto::Dek> dek;
  std::optional<crypto::WrappedDek> wrapped;
  BufferedOut out;
  std::optional<BufferedOut> side;  // the sidecar; gone after a sidecar failure
  std::vector<StampBlockMeta> side_index;
  bloom::Bloom bloom;
  std::uint64_t block_target;
  Bytes block;
  Bytes stamps_block;
  Bytes first_key;
  bool has_first_key = false;
  std::vector<BlockMeta> metas;
  std::uint64_t entries = 0;
  std::uint64_t tombstones = 0;
  Bytes last_key;
  std::optional<Hlc> max_stamp;
  bool finished = false;

  State(posfile::FileSystemRef fs_, WriteOptions options_, std::optional<crypto::Dek> dek_,
        std::optional<crypto::WrappedDek> wrapped_, FileRef file)
      : fs(std::move(fs_)),
        options(std::move(options_)),
        dek(std::move(dek_)),
        wrapped(wrapped_),
        out(std::move(file)),
        bloom(bloom::Bloom::for_keys_shrinkable(options.expected_entries)),
        block_target(std::max(options.block_bytes, kMinBlockBytes)) {
    block.reserve(block_target + block_target / 4);
    stamps_block.reserve((block_target + block_target / 4) / 2);
  }

  void drop_sidecar() { side.reset(); }

  Result<void> flush_block() {
    if (block.size() > kMaxLen32) {
      return std::unexpected(StorageError::io(IoError::other("block longer than 4 GiB")));
    }
    std::uint64_t offset = out.end();
    bool used_raw = false;
    // The codec is the table's: if the first block does not shrink by an eighth, the data does
    // not compress and every read would pay for decompression for nothing.
    if (metas.empty() && options.codec != compress::kCodecNone &&
        compress::compress(options.codec, block).size() * 8 > block.size() * 7) {
      // A first block of 4096 bytes keeps the codec at 3584 compressed bytes (28672 is not above
      // 28672) and loses it at 3585. The switch also covers the stamps blocks and the codec in the
      // footer.
      options.codec = compress::kCodecNone;
    }
    Bytes stored =
        KV_TRY(store_block(options.codec, dek, crypto::kKindData, offset, block, used_raw));
    ByteView bytes = used_raw ? ByteView(block) : ByteView(stored);
    // Checked again on the stored form, since compressing or sealing can make a block longer than
    // its raw bytes and the index holds 32-bit lengths.
    if (bytes.size() > kMaxLen32) {
      return std::unexpected(StorageError::io(IoError::other("block longer than 4 GiB")));
    }
    KV_TRY(out.write(bytes));
    metas.push_back(BlockMeta{first_key, offset, static_cast<std::uint32_t>(bytes.size()),
                              static_cast<std::uint32_t>(block.size())});
    if (side) write_stamps_block();
    // Cleared only now, because bytes may be a view of block and write_stamps_block() still needed
    // stamps_block.
    block.clear();
    stamps_block.clear();
    has_first_key = false;
    return {};
  }

  void write_stamps_block() {
    std::uint64_t offset = side->end();
    bool used_raw = false;
    auto stored =
        store_block(options.codec, dek, crypto::kKindStamps, offset, stamps_block, used_raw);
    // A failure here must not reach add(), so the sidecar is given up for good: with side empty,
    // later entries and blocks skip it.
    if (!stored) return drop_sidecar();
    ByteView bytes = used_raw ? ByteView(stamps_block) : ByteView(*stored);
    if (bytes.size() > kMaxLen32 || !side->write(bytes)) return drop_sidecar();
    side_index.push_back(StampBlockMeta{offset, static_cast<std::uint32_t>(bytes.size()),
                                        static_cast<std::uint32_t>(stamps_block.size())});
  }
};

SsTableWriter::SsTableWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
SsTableWriter::SsTableWriter(SsTableWriter&&) noexcept = default;
SsTableWriter& SsTableWriter::operator=(SsTableWriter&&) noexcept = default;
SsTableWriter::~SsTableWriter() = default;

std::uint64_t SsTableWriter::entries() const { return state_->entries; }
std::uint64_t SsTableWriter::bytes_written() const { return state_->out.end(); }

Result<SsTableWriter> SsTableWriter::create(posfile::FileSystemRef fs, WriteOptions options) {
  std::optional<crypto::Dek> dek;
  std::optional<crypto::WrappedDek> wrapped;
  if (options.kek) {
    auto [fresh, wrap] = KV_TRY(options.kek->wrap_new_dek());
    dek.emplace(fresh);
    wrapped = wrap;
  }
  FileRef file = KV_TRY(fs->open(options.path, OpenOptions::create_truncate(0666)));
  std::optional<BufferedOut> side;
  if (auto side_file = fs->open(stamps_path(options.path), OpenOptions::create_truncate(0666))) {
    side.emplace(std::move(*side_file));
  }
  auto state = std::make_unique<State>(std::move(fs), std::move(options), std::move(dek), wrapped,
                                       std::move(file));
  state->side = std::move(side);
  return SsTableWriter(std::move(state));
}

Result<void> SsTableWriter::add(ByteView key, Hlc stamp, std::optional<ByteView> value) {
  State& s = *state_;
  if (key.size() > kMaxLen32 || (value && value->size() > kMaxLen32)) {
    return std::unexpected(StorageError::io(IoError::other("key or value longer than 4 GiB")));
  }
  if (!s.has_first_key) {
    s.first_key.assign(key.begin(), key.end());
    s.has_first_key = true;
  }
  // Tombstones enter the filter too; otherwise a lookup could skip this table and miss the
  // deletion.
  s.bloom.add(key);
  encode_entry(s.block, key, stamp, value);
  if (s.side) encode_stamp_entry(s.stamps_block, key, stamp, value.has_value());
  s.entries++;
  if (!value) s.tombstones++;
  if (!s.max_stamp || stamp > *s.max_stamp) s.max_stamp = stamp;
  s.last_key.assign(key.begin(), key.end());
  // Tested after the append, so an entry is never split. With a block_target of 4096, a block at
  // 4000 bytes still takes a 500-byte entry and goes out at 4500.
  if (s.block.size() >= s.block_target) KV_TRY(s.flush_block());
  return {};
}

Result<SsTableRef> SsTableWriter::finish() {
  State& s = *state_;
  if (s.finished) base::stop_thread("sstable writer finished twice");
  // Set before the first step that can fail, so a failed finish() cannot be repeated either.
  s.finished = true;
  if (!s.block.empty()) KV_TRY(s.flush_block());

  std::uint64_t data_end = s.out.end();
  Bytes index = encode_block_index(s.metas);
  // A compaction sizes each cut table's filter before it knows where the cut falls.
  s.bloom.shrink_for(s.entries);
  Bytes bloom = s.bloom.encode();
  // Built after the last flush_block(), which may still switch the codec when the table has a
  // single block. bloom_offset is filled in below.
  Footer footer{data_end, 0, s.entries, s.options.codec, std::nullopt};
  if (!s.dek) {
    footer.bloom_offset = data_end + index.size();
    KV_TRY(s.out.write(index));
    KV_TRY(s.out.write(bloom));
  } else {
    if (!s.wrapped) base::stop_thread("wrapped dek when encrypting");
    if (!s.options.kek) base::stop_thread("kek when encrypting");
    // The filter's offset is an input to its own sealing, so the index is sealed first: only its
    // sealed length tells where the filter starts.
    Bytes sealed_index = KV_TRY(s.dek->seal_in(crypto::kKindData, data_end, index));
    footer.bloom_offset = data_end + sealed_index.size();
    Bytes sealed_bloom = KV_TRY(s.dek->seal_in(crypto::kKindData, footer.bloom_offset, bloom));
    KV_TRY(s.out.write(sealed_index));
    KV_TRY(s.out.write(sealed_bloom));
    footer.dek_off = s.out.end();
    auto id = crypto::kek_id_bytes(s.options.kek->kek_id());
    KV_TRY(s.out.write(id));
    KV_TRY(s.out.write(*s.wrapped));
  }
  KV_TRY(s.out.write(encode_footer(footer)));
  KV_TRY(s.out.sync());
  std::uint64_t file_size = s.out.end();
  s.out.close();
  FileRef reader = KV_TRY(s.fs->open(s.options.path, posfile::OpenOptions::read_only()));

  std::optional<StampsIndex> stamps;
  auto side_path = stamps_path(s.options.path);
  // If the sidecar never opened or was dropped, the other branch still removes the path, so no
  // partial or older sidecar stays beside the new table.
  if (s.side) {
    bool ok = s.side->write(encode_stamps_trailer(s.side_index)).has_value() &&
              s.side->sync().has_value();
    s.side.reset();
    // Reading the sidecar back checks it against the block count, so this must run before metas is
    // moved into parts.
    if (ok) stamps = load_stamps(*s.fs, s.options.path, s.metas.size());
    if (!stamps) (void)s.fs->remove_file(side_path);
  } else {
    (void)s.fs->remove_file(side_path);
  }

  // The new names must be durable before anything (the MANIFEST) refers to them.
  std::filesystem::path dir = s.options.path.parent_path();
  // A bare file name has an empty parent path; the current directory is synced then.
  KV_TRY(s.fs->sync_dir(dir.empty() ? std::filesystem::path(".") : dir));

  SsTable::Parts parts;
  parts.fs = s.fs;
  parts.path = s.options.path;
  parts.file = std::move(reader);
  parts.file_size = file_size;
  parts.dek_off = footer.dek_off;
  parts.blocks = std::move(s.metas);
  parts.bloom = std::move(s.bloom);
  parts.stamps = std::move(stamps);
  parts.cache = resolve_cache(s.options.cache);
  parts.entry_count = s.entries;
  parts.counts = std::make_pair(s.entries - s.tombstones, s.tombstones);
  parts.dek = std::move(s.dek);
  if (s.options.kek) parts.kek_id = s.options.kek->kek_id();
  parts.codec = s.options.codec;
  parts.written = true;
  // An empty table leaves largest_key unset, which keeps it distinct from a table whose last key
  // is empty.
  if (s.entries > 0) parts.largest_key = std::move(s.last_key);
  parts.max_stamp = s.max_stamp;
  return SsTableRef(new SsTable(std::move(parts)));
}

Result<SsTableRef> SsTable::write_stream(posfile::FileSystemRef fs, const WriteOptions& options,
                                         const EntrySource& entries) {
  SsTableWriter writer = KV_TRY(SsTableWriter::create(std::move(fs), options));
  // Runs until the source yields nothing. An error from the source or from add() returns before
  // finish(), leaving a file without a footer.
  while (auto entry = entries()) {
    EntryRef e = KV_TRY(std::move(*entry));
    KV_TRY(writer.add(e.key, e.stamp, e.value));
  }
  return writer.finish();
}

}  // namespace kvoril_storage::sstable
