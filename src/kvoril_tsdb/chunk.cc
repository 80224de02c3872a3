#include "kvoril_tsdb/chunk.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/result.h"

namespace kvoril_tsdb {
namespace {

std::uint64_t bits_of(double v) { return std::bit_cast<std::uint64_t>(v); }
double value_of(std::uint64_t b) { return std::bit_cast<double>(b); }

std::int64_t wrap_sub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

constexpr std::size_t kTypicalChunkBytes = 192;

TsdbError truncated() { return TsdbError::corrupt("chunk bitstream truncated"); }

}  // namespace

bool same_sample(const Sample& a, const Sample& b) {
  return a.ts == b.ts && bits_of(a.value) == bits_of(b.value);
}

void BitWriter::write_bit(bool bit) {
  if (bits_left_ == 0) {
    buf_.push_back(0);
    bits_left_ = 8;
  }
  if (bit) buf_.back() |= static_cast<std::uint8_t>(1u << (bits_left_ - 1));
  bits_left_--;
}

void BitWriter::write_bits(std::uint64_t v, int n) {
  // A byte's worth at a time: the codec writes 64-bit values and long codes on every sample.
  while (n > 0) {
    if (bits_left_ == 0) {
      buf_.push_back(0);
      bits_left_ = 8;
    }
    int take = n < bits_left_ ? n : bits_left_;
    auto part = static_cast<std::uint8_t>((v >> (n - take)) & ((1u << take) - 1));
    buf_.back() |= static_cast<std::uint8_t>(part << (bits_left_ - take));
    bits_left_ = static_cast<std::uint8_t>(bits_left_ - take);
    n -= take;
  }
}

void BitWriter::write_uvarint(std::uint64_t v) {
  do {
    std::uint64_t group = v & 0x7F;
    v >>= 7;
    write_bit(v != 0);
    write_bits(group, 7);
  } while (v != 0);
}

std::optional<std::uint64_t> BitReader::read_bits_slow(int n) {
  const std::size_t at = pos_ / 8;
  const int offset = static_cast<int>(pos_ % 8);
  // Fewer than eight bytes left, as at the end of every chunk: the ones there are loaded into
  // one word, so a small chunk is not read a bit group at a time.
  if (n <= 64 - offset) {
    std::uint64_t word = 0;
    const std::size_t left = std::min<std::size_t>(8, data_.size() - at);
    for (std::size_t i = 0; i < left; ++i)
      word |= static_cast<std::uint64_t>(data_[at + i]) << (56 - 8 * i);
    pos_ += static_cast<std::uint64_t>(n);
    return (word << offset) >> (64 - n);
  }
  std::uint64_t v = 0;
  while (n > 0) {
    int offset = static_cast<int>(pos_ % 8);
    int take = n < 8 - offset ? n : 8 - offset;
    std::uint64_t byte = data_[pos_ / 8];
    v = (v << take) | ((byte >> (8 - offset - take)) & ((1u << take) - 1));
    pos_ += static_cast<std::uint64_t>(take);
    n -= take;
  }
  return v;
}

std::optional<std::uint64_t> BitReader::read_uvarint() {
  std::uint64_t v = 0;
  // On a byte boundary, as the first timestamp and delta of every chunk are, the groups are
  // the bytes themselves.
  if (pos_ % 8 == 0) {
    std::size_t at = pos_ / 8;
    for (int group = 0; group < 10; ++group, ++at) {
      if (at >= data_.size()) return std::nullopt;
      const std::uint64_t byte = data_[at];
      const bool more = (byte & 0x80) != 0;
      if (group == 9) {
        if (more) return std::nullopt;
        pos_ = (at + 1) * 8;
        return v | ((byte & 1) << 63);
      }
      v |= (byte & 0x7F) << (7 * group);
      if (!more) {
        pos_ = (at + 1) * 8;
        return v;
      }
    }
    return std::nullopt;
  }
  for (int group = 0; group < 10; ++group) {
    // The continuation bit and the seven value bits of a group are read at once.
    auto bits = read_bits(8);
    if (!bits) return std::nullopt;
    const bool more = (*bits & 0x80) != 0;
    const std::uint64_t value = *bits & 0x7F;
    if (group == 9) {
      if (more) return std::nullopt;
      return v | ((value & 1) << 63);
    }
    v |= value << (7 * group);
    if (!more) return v;
  }
  return std::nullopt;
}

Result<void> ChunkBuilder::append(std::int64_t ts, double value) {
  if (count_ > 0 && ts <= last_ts_) return std::unexpected(TsdbError::out_of_order(ts, last_ts_));
  std::uint64_t bits = bits_of(value);
  if (count_ == 0) {
    // Room for a typical chunk up front: growing byte by byte reallocates about ten times.
    w_.reserve(kTypicalChunkBytes);
    std::uint64_t zz = (static_cast<std::uint64_t>(ts) << 1) ^ static_cast<std::uint64_t>(ts >> 63);
    w_.write_uvarint(zz);
    w_.write_bits(bits, 64);
    first_ts_ = ts;
  } else if (count_ == 1) {
    std::int64_t delta = wrap_sub(ts, last_ts_);
    w_.write_uvarint(static_cast<std::uint64_t>(delta));
    last_delta_ = delta;
    write_xor(bits);
  } else {
    std::int64_t delta = wrap_sub(ts, last_ts_);
    std::int64_t dod = wrap_sub(delta, last_delta_);
    if (dod == 0) {
      w_.write_bit(false);
    } else if (dod >= -8191 && dod <= 8192) {
      w_.write_bits(0b10, 2);
      w_.write_bits(static_cast<std::uint64_t>(dod + 8191), 14);
    } else if (dod >= -65535 && dod <= 65536) {
      w_.write_bits(0b110, 3);
      w_.write_bits(static_cast<std::uint64_t>(dod + 65535), 17);
    } else if (dod >= -524287 && dod <= 524288) {
      w_.write_bits(0b1110, 4);
      w_.write_bits(static_cast<std::uint64_t>(dod + 524287), 20);
    } else {
      w_.write_bits(0b1111, 4);
      w_.write_bits(static_cast<std::uint64_t>(dod), 64);
    }
    last_delta_ = delta;
    write_xor(bits);
  }
  last_ts_ = ts;
  last_value_ = bits;
  count_++;
  return {};
}

void ChunkBuilder::write_xor(std::uint64_t bits) {
  std::uint64_t x = bits ^ last_value_;
  if (x == 0) {
    w_.write_bit(false);
    return;
  }
  w_.write_bit(true);
  int lz = std::min(std::countl_zero(x), 31);
  int tz = std::countr_zero(x);
  if (leading_ != 255 && lz >= leading_ && tz >= trailing_) {
    w_.write_bit(false);
    w_.write_bits(x >> trailing_, 64 - leading_ - trailing_);
    return;
  }
  w_.write_bit(true);
  int m = 64 - lz - tz;
  w_.write_bits(static_cast<std::uint64_t>(lz), 5);
  w_.write_bits(static_cast<std::uint64_t>(m == 64 ? 0 : m), 6);
  w_.write_bits(x >> tz, m);
  leading_ = static_cast<std::uint8_t>(lz);
  trailing_ = static_cast<std::uint8_t>(tz);
}

std::vector<std::uint8_t> ChunkBuilder::blob() const {
  std::vector<std::uint8_t> out;
  out.reserve(kChunkHeaderBytes + w_.bytes().size());
  out.push_back(static_cast<std::uint8_t>(count_ & 0xFF));
  out.push_back(static_cast<std::uint8_t>(count_ >> 8));
  out.insert(out.end(), w_.bytes().begin(), w_.bytes().end());
  return out;
}

Result<std::vector<Sample>> decode_stream(std::span<const std::uint8_t> stream,
                                          std::uint16_t count) {
  std::vector<Sample> out;
  KV_TRY(decode_stream_into(stream, count, out));
  return out;
}

namespace {

// The bit stream read through 64-bit windows: each code is taken from one peek of the bits
// ahead. Bits past the end read as zero, so a read never needs a bound of its own; whether it
// went past the end is told once per sample.
class PeekReader {
 public:
  explicit PeekReader(std::span<const std::uint8_t> data)
      : data_(data.data()), size_(data.size()), bits_(data.size() * std::uint64_t{8}) {}
  // The next 64 bits, the first most significant; at least 57 of them are the stream's.
  [[gnu::always_inline]] std::uint64_t peek() const {
    const std::size_t at = pos_ >> 3;
    std::uint64_t word = 0;
    if (at + 8 <= size_) [[likely]] {
      std::memcpy(&word, data_ + at, 8);
      if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
    } else {
      // Byte by byte: the last bytes of every chunk come here, and a copy of a few bytes to be
      // loaded again as a word stalls the load.
      for (std::size_t k = 0; at + k < size_; ++k)
        word |= std::uint64_t{data_[at + k]} << (56 - 8 * k);
    }
    return word << (pos_ & 7);
  }
  void skip(unsigned n) { pos_ += n; }
  // n from 1 to 64.
  [[gnu::always_inline]] std::uint64_t take(unsigned n) {
    if (n <= 56) [[likely]] {
      const std::uint64_t v = peek() >> (64 - n);
      pos_ += n;
      return v;
    }
    const std::uint64_t hi = peek() >> 32;
    pos_ += 32;
    const std::uint64_t lo = peek() >> (64 - (n - 32));
    pos_ += n - 32;
    return (hi << (n - 32)) | lo;
  }
  bool overrun() const { return pos_ > bits_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::uint64_t bits_;
  std::uint64_t pos_ = 0;
};

// The groups of a varint of up to seven bytes, from one window: the first byte without its
// continuation bit ends it. Longer ones, and the tenth group's rule, take the loop below.
[[gnu::always_inline]] inline bool take_short_uvarint(PeekReader& r, std::uint64_t& v) {
  std::uint64_t x = r.peek();
  if constexpr (std::endian::native == std::endian::little) x = std::byteswap(x);
  // Byte i of x is the stream's byte i; the lowest clear high bit ends the varint.
  const std::uint64_t ends = ~x & 0x8080808080808080ull;
  if (ends == 0) return false;
  const unsigned last = static_cast<unsigned>(std::countr_zero(ends)) / 8;
  if (last > 6) return false;
  x &= (std::uint64_t{1} << (8 * last + 8)) - 1;
  x &= 0x7F7F7F7F7F7F7F7Full;
  x = ((x & 0x7F007F007F007F00ull) >> 1) | (x & 0x007F007F007F007Full);
  x = ((x & 0x3FFF00003FFF0000ull) >> 2) | (x & 0x00003FFF00003FFFull);
  x = ((x & 0x0FFFFFFF00000000ull) >> 4) | (x & 0x000000000FFFFFFFull);
  v = x;
  r.skip(8 * last + 8);
  return true;
}

std::uint64_t take_uvarint(PeekReader& r, bool& bad) {
  std::uint64_t v = 0;
  if (take_short_uvarint(r, v)) [[likely]]
    return v;
  for (int group = 0; group < 10; ++group) {
    const std::uint64_t bits = r.take(8);
    const bool more = (bits & 0x80) != 0;
    const std::uint64_t value = bits & 0x7F;
    if (group == 9) {
      if (more) bad = true;
      return v | ((value & 1) << 63);
    }
    v |= value << (7 * group);
    if (!more) return v;
  }
  return v;
}

// The XOR value code after `prev`; false for a window that cannot be.
[[gnu::always_inline]] inline bool take_xor(PeekReader& r, std::uint64_t& value,
                                            std::uint8_t& leading, std::uint8_t& trailing) {
  const std::uint64_t w = r.peek();
  if ((w >> 63) == 0) {
    r.skip(1);
    return true;
  }
  if (((w >> 62) & 1) == 0) {
    const int width = 64 - leading - trailing;
    if (width <= 0) {
      r.skip(2);
      return true;
    }
    std::uint64_t b;
    if (width <= 55) {
      b = (w << 2) >> (64 - width);
      r.skip(2 + static_cast<unsigned>(width));
    } else {
      r.skip(2);
      b = r.take(static_cast<unsigned>(width));
    }
    value ^= b << trailing;
    return true;
  }
  const unsigned lz = static_cast<unsigned>((w >> 57) & 31);
  const unsigned m = static_cast<unsigned>((w >> 51) & 63);
  const unsigned len = m == 0 ? 64 : m;
  if (lz + len > 64) return false;
  leading = static_cast<std::uint8_t>(lz);
  trailing = static_cast<std::uint8_t>(64 - lz - len);
  std::uint64_t b;
  if (len <= 44) {
    b = (w << 13) >> (64 - len);
    r.skip(13 + len);
  } else {
    r.skip(13);
    b = r.take(len);
  }
  value ^= b << trailing;
  return true;
}

}  // namespace

Result<void> decode_stream_into(std::span<const std::uint8_t> stream, std::uint16_t count,
                                std::vector<Sample>& out) {
  if (count == 0) return {};
  // Sample 0 takes at least 72 bits and every later one at least 2: a count the stream cannot
  // hold is refused before anything is allocated for it.
  if (stream.size() * 8 < 72 + 2 * (static_cast<std::uint64_t>(count) - 1))
    return std::unexpected(truncated());
  // Geometric growth, so a buffer that many chunks append to is not copied once per chunk.
  if (out.capacity() - out.size() < count)
    out.reserve(std::max(out.size() + count, 2 * out.capacity()));
  PeekReader r(stream);
  std::uint8_t leading = 0;
  std::uint8_t trailing = 0;
  bool bad = false;

  const std::uint64_t u = take_uvarint(r, bad);
  std::int64_t ts = static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1));
  std::uint64_t value = r.take(64);
  if (bad || r.overrun()) return std::unexpected(truncated());
  out.push_back({ts, value_of(value)});
  if (count == 1) return {};

  std::int64_t delta = static_cast<std::int64_t>(take_uvarint(r, bad));
  if (bad || !take_xor(r, value, leading, trailing) || r.overrun())
    return std::unexpected(truncated());
  ts = wrap_add(ts, delta);
  out.push_back({ts, value_of(value)});

  static constexpr unsigned kWidth[] = {0, 14, 17, 20, 64};
  static constexpr std::int64_t kOffset[] = {0, 8191, 65535, 524287, 0};
  for (std::uint32_t i = 2; i < count; ++i) {
    const std::uint64_t w = r.peek();
    if ((w >> 63) != 0) {
      const unsigned ones = std::min(static_cast<unsigned>(std::countl_one(w)), 4u);
      std::int64_t dod;
      if (ones < 4) {
        const unsigned width = kWidth[ones];
        dod = static_cast<std::int64_t>((w << (ones + 1)) >> (64 - width)) - kOffset[ones];
        r.skip(ones + 1 + width);
      } else {
        r.skip(4);
        dod = static_cast<std::int64_t>(r.take(64));
      }
      delta = wrap_add(delta, dod);
    } else {
      r.skip(1);
    }
    if (!take_xor(r, value, leading, trailing) || r.overrun())
      return std::unexpected(truncated());
    ts = wrap_add(ts, delta);
    out.push_back({ts, value_of(value)});
  }
  return {};
}

Result<std::vector<Sample>> decode_blob(std::span<const std::uint8_t> blob) {
  std::vector<Sample> out;
  KV_TRY(decode_blob_into(blob, out));
  return out;
}

Result<void> decode_blob_into(std::span<const std::uint8_t> blob, std::vector<Sample>& out) {
  if (blob.size() < kChunkHeaderBytes)
    return std::unexpected(TsdbError::corrupt("chunk shorter than header"));
  auto count = static_cast<std::uint16_t>(blob[0] | (blob[1] << 8));
  return decode_stream_into(blob.subspan(kChunkHeaderBytes), count, out);
}

}  // namespace kvoril_tsdb
