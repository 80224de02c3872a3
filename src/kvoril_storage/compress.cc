#include "kvoril_storage/compress.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <lz4.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "base/thread.h"

namespace kvoril_storage::compress {
namespace {

constexpr std::size_t kBrotliFeed = 4096;
// One LZ4 input byte expands to at most 255 output bytes, so a block can never justify more.
constexpr std::uint64_t kLz4MaxRatio = 255;
constexpr std::size_t kBrotliReserveCap = std::size_t{8} << 20;

std::unexpected<StorageError> corrupt(const char* detail) {
  return std::unexpected(StorageError::corruption(0, detail));
}

}  // namespace

std::expected<std::size_t, StorageError> lz4_capacity(std::span<const std::uint8_t> stored,
                                                      std::uint64_t raw_len) {
  if (stored.empty() || stored.size() > static_cast<std::size_t>(INT_MAX))
    return corrupt("lz4 decompress");
  std::uint64_t cap = std::min<std::uint64_t>(raw_len, stored.size() * kLz4MaxRatio + 64);
  if (cap > static_cast<std::uint64_t>(INT_MAX)) return corrupt("lz4 decompress");
  return static_cast<std::size_t>(cap);
}

namespace {

std::vector<std::uint8_t> lz4_compress(std::span<const std::uint8_t> raw) {
  if (raw.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE))
    base::stop_thread("lz4 compress input too large");
  std::size_t n = raw.size();
  std::vector<std::uint8_t> out(n * 110 / 100 + 20);
  int written = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()),
                                     reinterpret_cast<char*>(out.data()), static_cast<int>(n),
                                     static_cast<int>(out.size()));
  if (written <= 0) base::stop_thread("lz4 compress in-memory");
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Decodes into out (of lz4_capacity's size); the bytes written.
std::expected<std::size_t, StorageError> lz4_decompress_to(std::span<const std::uint8_t> stored,
                                                           std::uint8_t* out, std::size_t cap) {
  int n = LZ4_decompress_safe(reinterpret_cast<const char*>(stored.data()),
                              reinterpret_cast<char*>(out), static_cast<int>(stored.size()),
                              static_cast<int>(cap));
  if (n < 0) return corrupt("lz4 decompress");
  return static_cast<std::size_t>(n);
}

std::expected<std::vector<std::uint8_t>, StorageError> lz4_decompress(
    std::span<const std::uint8_t> stored, std::uint64_t raw_len) {
  auto cap = lz4_capacity(stored, raw_len);
  if (!cap) return std::unexpected(cap.error());
  std::vector<std::uint8_t> out(*cap);
  auto n = lz4_decompress_to(stored, out.data(), *cap);
  if (!n) return std::unexpected(n.error());
  out.resize(*n);
  return out;
}

struct EncoderFree {
  void operator()(BrotliEncoderState* s) const { BrotliEncoderDestroyInstance(s); }
};
struct DecoderFree {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

// A Brotli encoder at this quality allocates tens of megabytes of hash tables per instance; fresh
// from the system allocator every one of their pages faults in again, which cost far more than
// compressing a block. Each thread keeps the buffers its last encoders freed and hands them back
// by size, so after the first block the encoder runs on memory that is already mapped.
class EncoderArena {
 public:
  static void* alloc(void* opaque, std::size_t size) {
    return static_cast<EncoderArena*>(opaque)->take(size);
  }
  static void free(void* opaque, void* ptr) {
    if (ptr != nullptr) static_cast<EncoderArena*>(opaque)->give(ptr);
  }
  ~EncoderArena() {
    for (auto& [size, ptr] : spare_) std::free(header_of(ptr));
  }

 private:
  static constexpr std::size_t kHeader = 16;  // keeps the block size; preserves 16-byte alignment
  static constexpr std::size_t kMaxKeptBytes = std::size_t{96} << 20;

  static void* header_of(void* ptr) { return static_cast<char*>(ptr) - kHeader; }

  void* take(std::size_t size) {
    for (std::size_t i = 0; i < spare_.size(); ++i) {
      if (spare_[i].first == size) {
        void* ptr = spare_[i].second;
        kept_ -= size;
        spare_[i] = spare_.back();
        spare_.pop_back();
        return ptr;
      }
    }
    void* raw = std::malloc(size + kHeader);
    if (raw == nullptr) return nullptr;
    std::memcpy(raw, &size, sizeof size);
    return static_cast<char*>(raw) + kHeader;
  }

  void give(void* ptr) {
    std::size_t size;
    std::memcpy(&size, header_of(ptr), sizeof size);
    if (kept_ + size > kMaxKeptBytes) {
      std::free(header_of(ptr));
      return;
    }
    kept_ += size;
    spare_.emplace_back(size, ptr);
  }

  std::vector<std::pair<std::size_t, void*>> spare_;
  std::size_t kept_ = 0;
};

std::vector<std::uint8_t> brotli_compress(std::span<const std::uint8_t> raw) {
  thread_local EncoderArena arena;
  std::unique_ptr<BrotliEncoderState, EncoderFree> enc(
      BrotliEncoderCreateInstance(&EncoderArena::alloc, &EncoderArena::free, &arena));
  const auto size_hint = static_cast<std::uint32_t>(std::min<std::size_t>(raw.size(), 1u << 30));
  if (!enc || !BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_QUALITY, kBrotliQuality) ||
      !BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_LGWIN, kBrotliWindow) ||
      !BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_SIZE_HINT, size_hint)) {
    base::stop_thread("brotli compress in-memory");
  }
  std::vector<std::uint8_t> out;
  auto drain = [&] {
    std::size_t size = 0;
    const std::uint8_t* chunk = BrotliEncoderTakeOutput(enc.get(), &size);
    out.insert(out.end(), chunk, chunk + size);
  };
  std::size_t pos = 0;
  for (;;) {
    bool last = pos >= raw.size();
    std::size_t avail_in = last ? 0 : std::min(kBrotliFeed, raw.size() - pos);
    const std::uint8_t* next_in = raw.data() + pos;
    BrotliEncoderOperation op = last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
    while (true) {
      std::size_t avail_out = 0;
      if (!BrotliEncoderCompressStream(enc.get(), op, &avail_in, &next_in, &avail_out, nullptr,
                                       nullptr)) {
        base::stop_thread("brotli compress in-memory");
      }
      drain();
      if (last ? BrotliEncoderIsFinished(enc.get())
               : avail_in == 0 && !BrotliEncoderHasMoreOutput(enc.get())) {
        break;
      }
    }
    if (last) break;
    pos += std::min(kBrotliFeed, raw.size() - pos);
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, StorageError> brotli_decompress(
    std::span<const std::uint8_t> stored, std::uint64_t raw_len) {
  std::unique_ptr<BrotliDecoderState, DecoderFree> dec(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!dec) return corrupt("brotli decompress");
  std::vector<std::uint8_t> out;
  out.reserve(std::min<std::uint64_t>(raw_len, kBrotliReserveCap));
  std::size_t avail_in = stored.size();
  const std::uint8_t* next_in = stored.data();
  std::uint8_t chunk[65536];
  for (;;) {
    std::size_t avail_out = sizeof chunk;
    std::uint8_t* next_out = chunk;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in,
                                                          &avail_out, &next_out, nullptr);
    std::size_t produced = sizeof chunk - avail_out;
    // Output past the recorded raw length is refused rather than allocated without bound.
    if (out.size() + produced > raw_len) return corrupt("brotli decompress");
    out.insert(out.end(), chunk, chunk + produced);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return corrupt("brotli decompress");  // error, or input ended before the stream did
  }
}

// Runs are copied a chunk at a time while both sides have a chunk of slack past the run: runs end
// mid-chunk, and the bytes written past them are overwritten by what follows or lie past size().
template <std::size_t kChunk>
inline void copy_wild(std::uint8_t* op, const std::uint8_t* from, std::size_t n) {
  std::uint8_t* end = op + n;
  do {
    std::memcpy(op, from, kChunk);
    op += kChunk;
    from += kChunk;
  } while (op < end);
}

// A length continued in 255-valued bytes; false when the input ends inside it.
inline bool read_length(const std::uint8_t*& ip, const std::uint8_t* iend, std::size_t& len) {
  std::uint8_t b;
  do {
    if (ip == iend) return false;
    b = *ip++;
    len += b;
  } while (b == 255);
  return true;
}

}  // namespace

Lz4Prefix::Lz4Prefix(std::span<const std::uint8_t> src, std::uint8_t* dst, std::size_t cap)
    : ip_(src.data()), iend_(src.data() + src.size()), begin_(dst), op_(dst), oend_(dst + cap) {}

// One loop over sequences with the cursors in registers: a block holds a few hundred of them.
std::expected<void, StorageError> Lz4Prefix::extend(std::size_t want) {
  const std::uint8_t* ip = ip_;
  const std::uint8_t* const iend = iend_;
  std::uint8_t* op = op_;
  std::uint8_t* const oend = oend_;
  std::uint8_t* const begin = begin_;
  while (!failed_ && !done_ && static_cast<std::size_t>(op - begin) < want) {
    failed_ = true;  // until the sequence is whole
    if (ip == iend) break;
    const unsigned token = *ip++;
    std::size_t lit = token >> 4;
    if (lit == 15 && !read_length(ip, iend, lit)) break;
    const std::size_t in_left = static_cast<std::size_t>(iend - ip);
    const std::size_t out_left = static_cast<std::size_t>(oend - op);
    if (lit > in_left || lit > out_left) break;
    if (lit != 0) {
      if (in_left - lit >= 32 && out_left - lit >= 32) {
        copy_wild<32>(op, ip, lit);
      } else {
        std::memcpy(op, ip, lit);
      }
    }
    op += lit;
    ip += lit;
    if (ip == iend) {  // the last sequence holds literals only
      failed_ = false;
      done_ = true;
      break;
    }
    if (iend - ip < 2) break;
    const std::size_t offset =
        static_cast<std::size_t>(ip[0]) | static_cast<std::size_t>(ip[1]) << 8;
    ip += 2;
    std::size_t len = (token & 15) + 4;
    if ((token & 15) == 15 && !read_length(ip, iend, len)) break;
    // A block never ends on a match; a zero offset or one before the start is damage.
    if (ip == iend || offset == 0 || offset > static_cast<std::size_t>(op - begin)) break;
    const std::size_t room = static_cast<std::size_t>(oend - op);
    if (len > room) break;
    const std::uint8_t* from = op - offset;
    // A chunk never reads what the same chunk writes: the offset is at least the chunk.
    if (offset >= 32 && room - len >= 32) {
      copy_wild<32>(op, from, len);
    } else if (offset >= 16 && room - len >= 16) {
      copy_wild<16>(op, from, len);
    } else if (offset >= 8 && room - len >= 8) {
      copy_wild<8>(op, from, len);
    } else {
      // A short period: what is copied repeats it, so each copy may take twice the last.
      for (std::size_t done = 0; done < len;) {
        std::size_t n = std::min(len - done, offset + done);
        std::memcpy(op + done, from, n);
        done += n;
      }
    }
    op += len;
    failed_ = false;
  }
  ip_ = ip;
  op_ = op;
  if (failed_) return corrupt("lz4 decompress");
  return {};
}

std::vector<std::uint8_t> compress(std::uint8_t codec, std::span<const std::uint8_t> raw) {
  switch (codec) {
    case kCodecNone:
      return {raw.begin(), raw.end()};
    case kCodecLz4:
      return lz4_compress(raw);
    default:
      return brotli_compress(raw);
  }
}

std::expected<std::vector<std::uint8_t>, StorageError> decompress(
    std::uint8_t codec, std::span<const std::uint8_t> stored, std::uint64_t raw_len) {
  switch (codec) {
    case kCodecNone:
      return std::vector<std::uint8_t>(stored.begin(), stored.end());
    case kCodecLz4:
      return lz4_decompress(stored, raw_len);
    default:
      return brotli_decompress(stored, raw_len);
  }
}

std::expected<bytes::Buffer, StorageError> decompress_buffer(std::uint8_t codec,
                                                            std::span<const std::uint8_t> stored,
                                                            std::uint64_t raw_len) {
  if (codec == kCodecLz4) {
    auto cap = lz4_capacity(stored, raw_len);
    if (!cap) return std::unexpected(cap.error());
    bytes::Buffer out(*cap);
    auto n = lz4_decompress_to(stored, out.data(), *cap);
    if (!n) return std::unexpected(n.error());
    out.truncate(*n);
    return out;
  }
  if (codec == kCodecNone) {
    bytes::Buffer out(stored.size());
    if (!stored.empty()) std::memcpy(out.data(), stored.data(), stored.size());
    return out;
  }
  // Brotli decodes in chunks of unknown count, into a vector, and is copied once.
  auto plain = brotli_decompress(stored, raw_len);
  if (!plain) return std::unexpected(plain.error());
  bytes::Buffer out(plain->size());
  if (!plain->empty()) std::memcpy(out.data(), plain->data(), plain->size());
  return out;
}

}  // namespace kvoril_storage::compress
