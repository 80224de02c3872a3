#include "wendrix/tokenizer/lower_caser.h"

#include <unicode/uchar.h>

#include "base/text.h"

namespace wendrix::tokenizer {

namespace {

constexpr std::size_t kMinCapacity = 50;

}  // namespace

void to_lowercase_unicode(std::string_view text, std::string& out, bool fold_final_sigma) {
  out.clear();
  if (out.capacity() < kMinCapacity) out.reserve(kMinCapacity);
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = base::next_code_point(text, i);
    // The only unconditional lower-case mapping longer than one character; every other full
    // mapping is the simple one, or depends on context or locale, which this filter ignores.
    if (c == U'\u0130') {
      out += 'i';
      base::append_utf8(out, U'\u0307');
      continue;
    }
    char32_t lower = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    if (fold_final_sigma && lower == U'\u03C2') lower = U'\u03C3';
    base::append_utf8(out, lower);
  }
}

}  // namespace wendrix::tokenizer
