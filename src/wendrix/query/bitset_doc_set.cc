/*
 * Iterates a bit set in increasing order, one 64-bit word at a time. pending_ holds the bits of
 * word cursor_word_ still to be returned, so advance() pops from it and scans further words only
 * when it is empty.
 */
#include "wendrix/query/bitset_doc_set.h"

namespace wendrix::query {

BitSetDocSet::BitSetDocSet(wendrix_common::BitSet docs) : docs_(std::move(docs)) {
  if (docs_.num_words() == 0) return;
  pending_ = docs_.word(0);
  if (const auto lowest = pending_.pop_lowest()) {
    doc_ = *lowest;
    return;
  }
  scan_from(1);
}

DocId BitSetDocSet::scan_from(std::size_t from) {
  for (std::size_t w = from; w < docs_.num_words(); ++w) {
    wendrix_common::TinySet word = docs_.word(w);
    if (const auto lowest = word.pop_lowest()) {
      cursor_word_ = static_cast<std::uint32_t>(w);
      pending_ = word;
      doc_ = cursor_word_ * 64 + *lowest;
      return doc_;
    }
  }
  pending_ = wendrix_common::TinySet::empty();
  doc_ = END_OF_DOCS;
  return doc_;
}

DocId BitSetDocSet::advance() {
  if (const auto lowest = pending_.pop_lowest()) {
    doc_ = cursor_word_ * 64 + *lowest;
    return doc_;
  }
  // Without this check an exhausted set would be scanned again from the old cursor_word_.
  if (doc_ == END_OF_DOCS) return doc_;
  return scan_from(std::size_t{cursor_word_} + 1);
}

DocId BitSetDocSet::seek(DocId target) {
  if (doc_ == END_OF_DOCS) return doc_;
  // Compared in 64 bits, since the word count times 64 can exceed 32 bits.
  if (std::uint64_t{target} >= std::uint64_t{docs_.num_words()} * 64) {
    pending_ = wendrix_common::TinySet::empty();
    doc_ = END_OF_DOCS;
    return doc_;
  }
  const std::uint32_t target_word = target / 64;
  if (target_word > cursor_word_) {
    cursor_word_ = target_word;
    // Drops the bits below the target: for 130, word 2 loses bits 0 and 1.
    pending_ = docs_.word(target_word)
                   .intersect(wendrix_common::TinySet(
                       ~wendrix_common::TinySet::range_lower(target % 64).bits()));
    if (const auto lowest = pending_.pop_lowest()) {
      doc_ = target_word * 64 + *lowest;
      return doc_;
    }
    return scan_from(std::size_t{target_word} + 1);
  }
  while (doc_ < target) advance();
  return doc_;
}

}  // namespace wendrix::query
