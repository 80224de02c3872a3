#include "kvoril_fts/analyzer/unicode_word_tokenizer.h"

#include <unicode/uchar.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "base/text.h"
#include "wendrix/tokenizer/lower_caser.h"

namespace kvoril_fts::analyzer {

namespace {

// Word_Break values.
enum Wb : std::uint8_t {
  kOther,
  kCr,
  kLf,
  kNewline,
  kExtend,
  kZwj,
  kRegionalIndicator,
  kFormat,
  kKatakana,
  kHebrewLetter,
  kALetter,
  kSingleQuote,
  kDoubleQuote,
  kMidNumLet,
  kMidLetter,
  kMidNum,
  kNumeric,
  kExtendNumLet,
  kWSegSpace,
};

// One byte per code point: the Word_Break value in the low five bits and two flags.
constexpr std::uint8_t kClassMask = 0x1f;
constexpr std::uint8_t kExtPict = 0x20;
constexpr std::uint8_t kAlnum = 0x40;

Wb word_break_of(UChar32 c) {
  switch (u_getIntPropertyValue(c, UCHAR_WORD_BREAK)) {
    case U_WB_CR:
      return kCr;
    case U_WB_LF:
      return kLf;
    case U_WB_NEWLINE:
      return kNewline;
    case U_WB_EXTEND:
      return kExtend;
    case U_WB_ZWJ:
      return kZwj;
    case U_WB_REGIONAL_INDICATOR:
      return kRegionalIndicator;
    case U_WB_FORMAT:
      return kFormat;
    case U_WB_KATAKANA:
      return kKatakana;
    case U_WB_HEBREW_LETTER:
      return kHebrewLetter;
    case U_WB_ALETTER:
      return kALetter;
    case U_WB_SINGLE_QUOTE:
      return kSingleQuote;
    case U_WB_DOUBLE_QUOTE:
      return kDoubleQuote;
    case U_WB_MIDNUMLET:
      return kMidNumLet;
    case U_WB_MIDLETTER:
      return kMidLetter;
    case U_WB_MIDNUM:
      return kMidNum;
    case U_WB_NUMERIC:
      return kNumeric;
    case U_WB_EXTENDNUMLET:
      return kExtendNumLet;
    case U_WB_WSEGSPACE:
      return kWSegSpace;
    default:
      return kOther;
  }
}

std::uint8_t compute_props(UChar32 c) {
  std::uint8_t p = word_break_of(c);
  if (u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC)) p |= kExtPict;
  const std::int8_t category = u_charType(c);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || category == U_DECIMAL_DIGIT_NUMBER ||
      category == U_LETTER_NUMBER || category == U_OTHER_NUMBER) {
    p |= kAlnum;
  }
  return p;
}

// The Basic Multilingual Plane in a table, built on first use; other planes are looked up.
const std::array<std::uint8_t, 0x10000>& bmp_props() {
  static const auto* table = [] {
    auto* t = new std::array<std::uint8_t, 0x10000>();
    for (UChar32 c = 0; c < 0x10000; ++c) (*t)[c] = compute_props(c);
    return t;
  }();
  return *table;
}

// Decodes the code point at s[i], advancing i; an invalid byte is one U+FFFD.
inline std::uint8_t props_at(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return bmp_props()[s[i++]];
  const char32_t c = base::next_code_point(s, i);
  return c < 0x10000 ? bmp_props()[c] : compute_props(static_cast<UChar32>(c));
}

inline Wb class_of(std::uint8_t props) { return static_cast<Wb>(props & kClassMask); }
inline bool is_ah_letter(Wb c) { return c == kALetter || c == kHebrewLetter; }
inline bool is_mid_num_let_q(Wb c) { return c == kMidNumLet || c == kSingleQuote; }
inline bool is_ignorable(Wb c) { return c == kExtend || c == kFormat || c == kZwj; }

// The first code point at or after i that the rules do not ignore: its props, with i moved
// past it and the flags of everything passed gathered in `seen`. False at the end of the text.
bool next_significant(std::string_view s, std::size_t& i, std::uint8_t& props, std::uint8_t& seen) {
  while (i < s.size()) {
    props = props_at(s, i);
    seen |= props;
    if (!is_ignorable(class_of(props))) return true;
  }
  return false;
}

// ASCII character kinds for the reduced rules.
enum : std::uint8_t {
  kAsciiLetter = 1,
  kAsciiDigit = 2,
  kAsciiLowLine = 4,
  kAsciiMidLetter = 8,  // joins two letters: ' . :
  kAsciiMidNum = 16,    // joins two digits: ' . , ;
};

constexpr std::array<std::uint8_t, 256> kAsciiKinds = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kAsciiLetter;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kAsciiLetter;
  for (int c = '0'; c <= '9'; ++c) t[c] = kAsciiDigit;
  t['_'] = kAsciiLowLine;
  t['\''] = kAsciiMidLetter | kAsciiMidNum;
  t['.'] = kAsciiMidLetter | kAsciiMidNum;
  t[':'] = kAsciiMidLetter;
  t[','] = kAsciiMidNum;
  t[';'] = kAsciiMidNum;
  return t;
}();
constexpr std::uint8_t kAsciiWord = kAsciiLetter | kAsciiDigit | kAsciiLowLine;

// The offset of the first byte at or after `from` that is not ASCII, or s.size().
std::size_t first_non_ascii(std::string_view s, std::size_t from) {
  std::size_t i = from;
#ifdef __SSE2__
  for (; i + 32 <= s.size(); i += 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i + 16));
    if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) break;
  }
#endif
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) break;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return i;
  }
  return i;
}

bool is_all_ascii(std::string_view s) { return first_non_ascii(s, 0) == s.size(); }

#ifdef __SSE2__
// 0xFF in each byte of x from lo to lo + n - 1, else 0: one signed compare after a shift.
inline __m128i bytes_in_range(__m128i x, char lo, char n) {
  const __m128i shifted = _mm_sub_epi8(x, _mm_set1_epi8(static_cast<char>(lo + 128)));
  return _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(n - 128)));
}

inline __m128i lower_16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm_add_epi8(v, _mm_and_si128(bytes_in_range(v, 'A', 26), _mm_set1_epi8('a' - 'A')));
}
#endif

inline char ascii_lower(char c) {
  return static_cast<char>(
      c + (static_cast<unsigned>(static_cast<unsigned char>(c)) - 'A' < 26u ? 'a' - 'A' : 0));
}

// Replaces out by the ASCII word lowercased; `readable` bytes from word.data() may be read.
// Sixteen bytes at a time, the last block overlapping the one before; a short word near the end
// of the text goes byte by byte. The buffer asked for may exceed the word, never its result.
inline void lower_ascii_into(std::string_view word, std::size_t readable, std::string& out) {
  const std::size_t n = word.size();
#ifdef __SSE2__
  if (n >= 16 || readable >= 16) {
    out.resize_and_overwrite(std::max<std::size_t>(n, 16), [&](char* to, std::size_t) {
      const char* from = word.data();
      if (n <= 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), lower_16(from));
        return n;
      }
      for (std::size_t k = 0; k + 16 < n; k += 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k), lower_16(from + k));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + n - 16), lower_16(from + n - 16));
      return n;
    });
    return;
  }
#else
  (void)readable;
#endif
  out.resize_and_overwrite(n, [word](char* to, std::size_t size) {
    for (std::size_t k = 0; k < size; ++k) to[k] = ascii_lower(word[k]);
    return size;
  });
}

}  // namespace

std::size_t unicode_segment_end(std::string_view s, std::size_t start, bool& has_alnum) {
  std::size_t i = start;
  const std::uint8_t first = props_at(s, i);
  std::uint8_t seen = first;
  const Wb first_class = class_of(first);
  if (first_class == kCr) {
    if (i < s.size() && s[i] == '\n') ++i;
    has_alnum = false;
    return i;
  }
  if (first_class == kLf || first_class == kNewline) {
    has_alnum = false;
    return i;
  }
  Wb last = first_class;      // the class the rules see, ignorables skipped
  Wb raw_last = first_class;  // the class of the code point just before i
  bool regional_pair = false;
  // A middle character (its props given, the text after it at j) joins when the next code point
  // the rules see is `wanted`; then the segment takes both.
  const auto joins_across = [&](std::size_t j, std::uint8_t props, auto wanted) {
    std::uint8_t next = 0;
    std::uint8_t between = props;
    if (!next_significant(s, j, next, between) || !wanted(class_of(next))) return false;
    seen |= between;
    last = class_of(next);
    raw_last = last;
    i = j;
    return true;
  };
  while (i < s.size()) {
    std::size_t j = i;
    const std::uint8_t props = props_at(s, j);
    const Wb c = class_of(props);
    if (c == kCr || c == kLf || c == kNewline) break;
    bool joins = false;
    if (is_ignorable(c)) {
      seen |= props;
      raw_last = c;
      i = j;
      continue;
    }
    if ((raw_last == kZwj && (props & kExtPict)) || (raw_last == kWSegSpace && c == kWSegSpace)) {
      joins = true;
    } else if (is_ah_letter(last)) {
      joins = is_ah_letter(c) || c == kNumeric || c == kExtendNumLet;
      const bool letter_mid = c == kMidLetter || is_mid_num_let_q(c);
      const bool hebrew_mid = last == kHebrewLetter && c == kDoubleQuote;
      // A letter across a middle character comes before a Hebrew letter's own quote rule.
      if (!joins && (letter_mid || hebrew_mid) && joins_across(j, props, [&](Wb next) {
            return hebrew_mid ? next == kHebrewLetter : is_ah_letter(next);
          })) {
        continue;
      }
      joins = joins || (last == kHebrewLetter && c == kSingleQuote);
    } else if (last == kNumeric) {
      joins = c == kNumeric || is_ah_letter(c) || c == kExtendNumLet;
      if (!joins && (c == kMidNum || is_mid_num_let_q(c)) &&
          joins_across(j, props, [](Wb next) { return next == kNumeric; })) {
        continue;
      }
    } else if (last == kKatakana) {
      joins = c == kKatakana || c == kExtendNumLet;
    } else if (last == kExtendNumLet) {
      joins = is_ah_letter(c) || c == kNumeric || c == kKatakana || c == kExtendNumLet;
    } else if (last == kRegionalIndicator) {
      joins = c == kRegionalIndicator && !regional_pair;
      regional_pair = joins;
    }
    if (!joins) break;
    seen |= props;
    last = c;
    raw_last = c;
    i = j;
  }
  has_alnum = (seen & kAlnum) != 0;
  return i;
}

std::size_t ascii_segment_end(std::string_view s, std::size_t start, bool& has_alnum) {
  const auto at = [&](std::size_t k) { return kAsciiKinds[static_cast<unsigned char>(s[k])]; };
  const std::uint8_t first = at(start);
  if (!(first & kAsciiWord)) {
    has_alnum = false;
    std::size_t i = start + 1;
    if (s[start] == ' ') {
      while (i < s.size() && s[i] == ' ') ++i;
    } else if (s[start] == '\r' && i < s.size() && s[i] == '\n') {
      ++i;
    }
    return i;
  }
  std::uint8_t seen = first;
  std::size_t i = start + 1;
  while (i < s.size()) {
    const std::uint8_t kind = at(i);
    if (kind & kAsciiWord) {
      seen |= kind;
      ++i;
      continue;
    }
    if (i + 1 < s.size()) {
      const std::uint8_t before = at(i - 1);
      const std::uint8_t after = at(i + 1);
      if (((kind & kAsciiMidLetter) && (before & after & kAsciiLetter)) ||
          ((kind & kAsciiMidNum) && (before & after & kAsciiDigit))) {
        i += 2;
        continue;
      }
    }
    break;
  }
  has_alnum = (seen & (kAsciiLetter | kAsciiDigit)) != 0;
  return i;
}

bool UnicodeWordTokenStream::advance() {
  while (cursor_ < text_.size()) {
    bool has_alnum = false;
    const std::size_t start = cursor_;
    cursor_ = is_ascii_ ? ascii_segment_end(text_, start, has_alnum)
                        : unicode_segment_end(text_, start, has_alnum);
    if (!has_alnum) continue;
    ++token_->position;
    token_->offset_from = start;
    token_->offset_to = cursor_;
    token_->text.assign(text_.data() + start, cursor_ - start);
    token_->position_length = 1;
    return true;
  }
  return false;
}

UnicodeWordTokenStream UnicodeWordTokenizer::token_stream(std::string_view text) {
  token_.reset();
  return UnicodeWordTokenStream(text, is_all_ascii(text), &token_);
}

void LowercasedWordTokenStream::enter_run() {
  const std::size_t other = first_non_ascii(text_, cursor_);
  if (other == text_.size()) {
    run_is_ascii_ = true;
    run_end_ = other;
    return;
  }
  const std::string_view before = text_.substr(cursor_, other - cursor_);
  if (const std::size_t feed = before.rfind('\n'); feed != std::string_view::npos) {
    run_is_ascii_ = true;
    run_end_ = cursor_ + feed + 1;
    return;
  }
  // The line holding the first byte past ASCII, through its line feed.
  const std::size_t feed = text_.find('\n', other);
  run_is_ascii_ = false;
  run_end_ = feed == std::string_view::npos ? text_.size() : feed + 1;
}

void LowercasedWordTokenStream::load_word_bits(std::size_t at) {
  bits_at_ = at;
  bits_end_ = at + 64;
  const char* p = text_.data() + at;
  alignas(16) char tail[64];
  if (text_.size() - at < 64) {
    std::memset(tail, 0, sizeof tail);
    std::memcpy(tail, p, text_.size() - at);
    p = tail;
  }
  std::uint64_t bits = 0;
#ifdef __SSE2__
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i letter = bytes_in_range(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 26);
    const __m128i digit = bytes_in_range(v, '0', 10);
    const __m128i low_line = _mm_cmpeq_epi8(v, _mm_set1_epi8('_'));
    const auto mask = static_cast<std::uint16_t>(
        _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, digit), low_line)));
    bits |= std::uint64_t{mask} << (16 * k);
  }
#else
  for (int k = 0; k < 64; ++k) {
    if (kAsciiKinds[static_cast<unsigned char>(p[k])] & kAsciiWord) bits |= std::uint64_t{1} << k;
  }
#endif
  if (run_end_ - at < 64) bits &= (std::uint64_t{1} << (run_end_ - at)) - 1;
  word_bits_ = bits;
}

bool LowercasedWordTokenStream::step() {
  const char* const s = text_.data();
  const auto kind = [s](std::size_t k) { return kAsciiKinds[static_cast<unsigned char>(s[k])]; };
  while (cursor_ < text_.size()) {
    if (cursor_ >= run_end_) {
      enter_run();
      bits_end_ = 0;
    }
    std::size_t start = cursor_;
    std::size_t i = cursor_;
    bool has_alnum = false;
    if (run_is_ascii_) {
      // The segments of ascii_segment_end: those that start with no letter, digit or low line
      // hold none and are passed over at once, and a word runs to the first other byte that does
      // not join two letters or two digits.
      const std::size_t n = run_end_;
      while (true) {
        if (i >= bits_end_) {
          if (i >= n) break;
          load_word_bits(i);
        }
        const std::uint64_t ahead = word_bits_ >> (i - bits_at_);
        if (ahead != 0) {
          i += static_cast<std::size_t>(__builtin_ctzll(ahead));
          break;
        }
        i = bits_end_;
      }
      if (i >= n) {
        cursor_ = n;
        continue;
      }
      start = i;
      bool joined = false;
      while (true) {
        while (true) {
          if (i >= bits_end_) {
            if (i >= n) break;
            load_word_bits(i);
          }
          const std::uint64_t ahead = ~word_bits_ >> (i - bits_at_);
          if (ahead != 0) {
            i += static_cast<std::size_t>(__builtin_ctzll(ahead));
            break;
          }
          i = bits_end_;
        }
        if (i + 1 < n) {
          const std::uint8_t k = kind(i);
          const std::uint8_t before = kind(i - 1);
          const std::uint8_t after = kind(i + 1);
          if (((k & kAsciiMidLetter) && (before & after & kAsciiLetter)) ||
              ((k & kAsciiMidNum) && (before & after & kAsciiDigit))) {
            joined = true;
            i += 2;
            continue;
          }
        }
        break;
      }
      // Only a word of low lines alone holds no letter or digit: a join needs them on both sides.
      has_alnum = joined || s[start] != '_';
      for (std::size_t k = start + 1; !has_alnum && k < i; ++k) has_alnum = s[k] != '_';
    } else {
      i = unicode_segment_end(text_, start, has_alnum);
    }
    cursor_ = i;
    if (!has_alnum) continue;
    ++token_->position;
    const std::size_t length = i - start;
    if (length >= length_limit_) continue;
    token_->offset_from = start;
    token_->offset_to = i;
    token_->position_length = 1;
    const std::string_view word(s + start, length);
    if (run_is_ascii_ || is_all_ascii(word)) {
      lower_ascii_into(word, text_.size() - start, token_->text);
    } else {
      wendrix::tokenizer::to_lowercase_unicode(word, token_->text, fold_final_sigma_);
    }
    return true;
  }
  return false;
}

void LowercasedWordTokenStream::process(wendrix_tokenizer_api::TokenSink sink) {
  while (step()) sink(*token_);
}

LowercasedWordTokenStream LowercasedWordTokenizer::token_stream(std::string_view text) {
  token_.reset();
  return LowercasedWordTokenStream(text, length_limit_, &token_, fold_final_sigma_);
}

}  // namespace kvoril_fts::analyzer
