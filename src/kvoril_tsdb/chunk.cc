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

// The value half of decoding; leading and trailing are the decoder's window.
[[gnu::always_inline]] inline std::optional<std::uint64_t> read_xor(BitReader& r, std::uint64_t prev, std::uint8_t& leading,
                                      std::uint8_t& trailing) {
  auto changed = r.read_bit();
  if (!changed) return std::nullopt;
  if (!*changed) return prev;
  auto fresh = r.read_bit();
  if (!fresh) return std::nullopt;
  if (!*fresh) {
    int width = 64 - leading - trailing;
    if (width <= 0) return prev;
    auto b = r.read_bits(width);
    if (!b) return std::nullopt;
    return prev ^ (*b << trailing);
  }
  auto lz = r.read_bits(5);
  if (!lz) return std::nullopt;
  auto m = r.read_bits(6);
  if (!m) return std::nullopt;
  std::uint64_t len = *m == 0 ? 64 : *m;
  if (*lz + len > 64) return std::nullopt;
  leading = static_cast<std::uint8_t>(*lz);
  trailing = static_cast<std::uint8_t>(64 - *lz - len);
  auto b = r.read_bits(static_cast<int>(len));
  if (!b) return std::nullopt;
  return prev ^ (*b << trailing);
}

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
  BitReader r(stream);
  std::uint8_t leading = 0;
  std::uint8_t trailing = 0;

  auto u = r.read_uvarint();
  if (!u) return std::unexpected(truncated());
  std::int64_t ts = static_cast<std::int64_t>((*u >> 1) ^ (~(*u & 1) + 1));
  auto first = r.read_bits(64);
  if (!first) return std::unexpected(truncated());
  std::uint64_t value = *first;
  out.push_back({ts, value_of(value)});
  if (count == 1) return {};

  auto d = r.read_uvarint();
  if (!d) return std::unexpected(truncated());
  std::int64_t delta = static_cast<std::int64_t>(*d);
  auto v1 = read_xor(r, value, leading, trailing);
  if (!v1) return std::unexpected(truncated());
  value = *v1;
  ts = wrap_add(ts, delta);
  out.push_back({ts, value_of(value)});

  for (std::uint32_t i = 2; i < count; ++i) {
    std::int64_t dod = 0;
    auto b = r.read_bit();
    if (!b) return std::unexpected(truncated());
    if (*b) {
      int ones = 1;
      while (ones < 4) {
        auto next = r.read_bit();
        if (!next) return std::unexpected(truncated());
        if (!*next) break;
        ones++;
      }
      static constexpr int kWidth[] = {0, 14, 17, 20, 64};
      static constexpr std::int64_t kOffset[] = {0, 8191, 65535, 524287, 0};
      auto payload = r.read_bits(kWidth[ones]);
      if (!payload) return std::unexpected(truncated());
      dod = ones == 4 ? static_cast<std::int64_t>(*payload)
                      : static_cast<std::int64_t>(*payload) - kOffset[ones];
    }
    auto v = read_xor(r, value, leading, trailing);
    if (!v) return std::unexpected(truncated());
    value = *v;
    delta = wrap_add(delta, dod);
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
