#include "wendrix/tokenizer/default_tokenizer.h"

#include <array>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/text.h"
#include "wendrix/tokenizer/lower_caser.h"
#include "wendrix/tokenizer/simple_tokenizer.h"

namespace wendrix::tokenizer {

namespace {

// Whether an ASCII byte is a letter or a digit.
constexpr std::array<bool, 128> kAsciiAlnum = [] {
  std::array<bool, 128> table{};
  for (int c = 0; c < 128; ++c) {
    table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  return table;
}();

// The character at i is alphanumeric; i moves past it either way.
inline bool alphanumeric_at(std::string_view text, std::size_t& i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    ++i;
    return kAsciiAlnum[b];
  }
  return is_alphanumeric(base::next_code_point(text, i));
}

#ifdef __SSE2__
// For 16 bytes at p: bit i set when byte i is an ASCII letter or digit, and when it is not ASCII.
struct ByteClasses {
  unsigned alnum;
  unsigned high;
};
inline ByteClasses classify16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // x in [lo, lo + n) as a signed compare of x - lo - 128 against n - 128.
  const auto in_range = [](__m128i x, char lo, int n) {
    const __m128i shifted = _mm_sub_epi8(x, _mm_set1_epi8(static_cast<char>(lo + 128)));
    return _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(n - 128)));
  };
  const __m128i digit = in_range(v, '0', 10);
  const __m128i letter = in_range(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 26);
  return {static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(digit, letter))),
          static_cast<unsigned>(_mm_movemask_epi8(v))};
}
#endif

}  // namespace

bool DefaultTokenStream::next_token() {
  const char* data = text_.data();
  const std::size_t size = text_.size();
  std::size_t cursor = cursor_;
  while (cursor < size) {
#ifdef __SSE2__
    // Runs of ASCII separators, 16 bytes at a time.
    while (cursor + 16 <= size) {
      const ByteClasses c = classify16(data + cursor);
      const unsigned interesting = c.alnum | c.high;
      if (interesting != 0) {
        cursor += static_cast<std::size_t>(__builtin_ctz(interesting));
        break;
      }
      cursor += 16;
    }
    if (cursor >= size) break;
#endif
    const std::size_t start = cursor;
    // Separators, ASCII ones without decoding.
    const auto lead = static_cast<unsigned char>(data[cursor]);
    if (lead < 0x80) {
      ++cursor;
      if (!kAsciiAlnum[lead]) continue;
    } else if (!alphanumeric_at(text_, cursor)) {
      continue;
    }
    bool ascii = lead < 0x80;
    std::size_t end = cursor;
    while (cursor < size) {
#ifdef __SSE2__
      // ASCII letters and digits, 16 bytes at a time; anything else is looked at below.
      while (cursor + 16 <= size) {
        const unsigned stop = ~classify16(data + cursor).alnum & 0xFFFFu;
        if (stop != 0) {
          cursor += static_cast<std::size_t>(__builtin_ctz(stop));
          break;
        }
        cursor += 16;
      }
      end = cursor;
      if (cursor >= size) break;
#endif
      const auto b = static_cast<unsigned char>(data[cursor]);
      if (b < 0x80) {
        if (!kAsciiAlnum[b]) break;
        end = ++cursor;
        continue;
      }
      if (!alphanumeric_at(text_, cursor)) break;
      ascii = false;
      end = cursor;
    }
    // Dropped tokens still take a position and leave the offsets as the chain does.
    ++token_->position;
    token_->offset_from = start;
    token_->offset_to = end;
    if (end - start >= length_limit_) continue;
    cursor_ = cursor;
    std::string& out = token_->text;
    if (ascii) {
      // Lowered straight into the token's buffer: no fill before the bytes are written. The
      // length comes from here, not from the callback's argument: when the buffer grows, some
      // library versions pass the new capacity instead of the length asked for.
      const std::size_t len = end - start;
      out.resize_and_overwrite(len, [&](char* dst, std::size_t) {
        for (std::size_t i = 0; i < len; ++i) {
          const char c = data[start + i];
          dst[i] = static_cast<char>(c + ((static_cast<unsigned char>(c - 'A') < 26) << 5));
        }
        return len;
      });
    } else {
      to_lowercase_unicode(text_.substr(start, end - start), out);
    }
    return true;
  }
  cursor_ = cursor;
  token_->text.clear();
  ++token_->position;
  return false;
}

}  // namespace wendrix::tokenizer
