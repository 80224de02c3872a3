/*
 * Builds Unicode character classes as sorted lists of code point ranges and does set algebra on
 * them. An ICU set pattern is opened as a USet, copied out range by range and passed through
 * canonical, which gives the ascending, disjoint form that negate, intersect and subtract rely on.
 * The digit, space and word classes are computed on first call, kept in function-local statics and
 * shared by reference.
 */
#include "wendrix_fst/regex/unicode_classes.h"

#include <unicode/uset.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <memory>
#include <string>

namespace wendrix_fst::regex {
namespace {

struct USetCloser {
  void operator()(USet* s) const { uset_close(s); }
};
using USetPtr = std::unique_ptr<USet, USetCloser>;

// Yields nothing when ICU rejects the pattern, for instance because of an unknown property name.
// The length is passed explicitly, so the pattern needs no terminator.
std::optional<Ranges> from_pattern(std::u16string_view pattern) {
  UErrorCode status = U_ZERO_ERROR;
  USetPtr set(uset_openPattern(reinterpret_cast<const UChar*>(pattern.data()),
                               static_cast<int32_t>(pattern.size()), &status));
  if (U_FAILURE(status) || set == nullptr) return std::nullopt;
  Ranges out;
  const int32_t n = uset_getRangeCount(set.get());
  for (int32_t i = 0; i < n; ++i) {
    UChar32 lo, hi;
    UErrorCode item_status = U_ZERO_ERROR;
    uset_getItem(set.get(), i, &lo, &hi, nullptr, 0, &item_status);
    out.push_back({static_cast<char32_t>(lo), static_cast<char32_t>(hi)});
  }
  return canonical(std::move(out));
}

}  // namespace

std::optional<Ranges> unicode_property(std::string_view name) {
  // Only letters, digits, blanks, '_', '-', '=' and '.' reach ICU, so the name cannot change the
  // meaning of the set pattern around it.
  std::u16string pattern = u"[\\p{";
  for (char ch : name) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == ' ' || ch == '_' || ch == '-' || ch == '=' ||
                    ch == '.';
    if (!ok) return std::nullopt;
    pattern.push_back(static_cast<char16_t>(ch));
  }
  if (name.empty()) return std::nullopt;
  pattern += u"}]";
  return from_pattern(pattern);
}

const Ranges& unicode_digit() {
  // The ASCII ranges stand in when ICU gives no set. The static is initialised once, even when
  // first calls run concurrently.
  static const Ranges r = from_pattern(u"[\\p{Nd}]").value_or(Ranges{{'0', '9'}});
  return r;
}
const Ranges& unicode_space() {
  static const Ranges r =
      from_pattern(u"[\\p{White_Space}]").value_or(Ranges{{'\t', '\r'}, {' ', ' '}});
  return r;
}
const Ranges& unicode_word() {
  static const Ranges r = from_pattern(u"[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]")
                              .value_or(Ranges{{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}});
  return r;
}

Ranges case_fold(const Ranges& ranges) {
  USetPtr set(uset_openEmpty());
  for (auto [lo, hi] : ranges) {
    uset_addRange(set.get(), static_cast<UChar32>(lo), static_cast<UChar32>(hi));
  }
  uset_closeOver(set.get(), USET_CASE_INSENSITIVE);
  // Closing over case can add multi-character strings, such as "ss" for U+00DF. A range list holds
  // single code points only, so they are dropped.
  uset_removeAllStrings(set.get());
  Ranges out;
  const int32_t n = uset_getRangeCount(set.get());
  for (int32_t i = 0; i < n; ++i) {
    UChar32 lo, hi;
    UErrorCode status = U_ZERO_ERROR;
    uset_getItem(set.get(), i, &lo, &hi, nullptr, 0, &status);
    out.push_back({static_cast<char32_t>(lo), static_cast<char32_t>(hi)});
  }
  return canonical(std::move(out));
}

Ranges canonical(Ranges ranges) {
  for (auto& r : ranges) {
    if (r.first > r.second) std::swap(r.first, r.second);
  }
  std::sort(ranges.begin(), ranges.end());
  Ranges out;
  for (auto r : ranges) {
    // The + 1 also joins ranges that merely touch: a-c and d-f become a-f. The maximum is needed
    // because a later range may lie inside the previous one, as b-c does in a-z.
    if (!out.empty() && r.first <= out.back().second + 1) {
      out.back().second = std::max(out.back().second, r.second);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

Ranges negate(const Ranges& ranges) {
  Ranges out;
  char32_t next = 0;
  for (auto [lo, hi] : ranges) {
    // Emits the gap before each range: for 0x30-0x39 that is 0-0x2F. The test also keeps lo - 1
    // from wrapping when lo is 0.
    if (lo > next) out.push_back({next, lo - 1});
    next = hi + 1;
  }
  // After a range ending at 0x10FFFF, next is 0x110000 and there is no tail to add.
  if (next <= 0x10FFFF) out.push_back({next, 0x10FFFF});
  // Surrogates are not scalar values.
  return subtract(out, Ranges{{0xD800, 0xDFFF}});
}

Ranges intersect(const Ranges& a, const Ranges& b) {
  Ranges out;
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t lo = std::max(a[i].first, b[j].first);
    const char32_t hi = std::min(a[i].second, b[j].second);
    if (lo <= hi) out.push_back({lo, hi});
    // Drops the range that ends first; the other may still overlap the next one.
    if (a[i].second < b[j].second) {
      ++i;
    } else {
      ++j;
    }
  }
  return out;
}

Ranges subtract(const Ranges& a, const Ranges& b) {
  Ranges out;
  std::size_t j = 0;
  for (auto [lo, hi] : a) {
    char32_t cur = lo;
    bool alive = true;
    while (j < b.size() && b[j].second < cur) ++j;
    // A separate index walks on from j, because a range of b that reaches past hi may also cut the
    // next range of a.
    for (std::size_t k = j; k < b.size() && b[k].first <= hi; ++k) {
      if (b[k].first > cur) out.push_back({cur, b[k].first - 1});
      if (b[k].second >= hi) {
        alive = false;
        break;
      }
      cur = b[k].second + 1;
    }
    if (alive) out.push_back({cur, hi});
  }
  return out;
}

}  // namespace wendrix_fst::regex
