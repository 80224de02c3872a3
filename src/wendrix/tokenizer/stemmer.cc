/*
 * Gives a Snowball stemmer, which is a C object, C++ ownership and value semantics. The language
 * chosen at construction is kept, because a copy cannot duplicate the library object and creates a
 * new one from the language instead. stem copies each result out of the library's buffer into the
 * caller's string.
 */
#include "wendrix/tokenizer/stemmer.h"

#include <libstemmer.h>

#include <climits>
#include <new>

namespace wendrix::tokenizer {

namespace {

// Snowball's algorithm names, in the order of TokenizerLanguage.
constexpr const char* kAlgorithms[kTokenizerLanguageCount] = {
    "arabic",   "danish",  "dutch",     "english", "finnish",   "french",
    "german",   "greek",   "hungarian", "italian", "norwegian", "portuguese",
    "romanian", "russian", "spanish",   "swedish", "tamil",     "turkish",
};

}  // namespace

void SnowballStemmer::Deleter::operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }

// The enum value is the index into kAlgorithms: kEnglish is 3 and selects "english", so a change
// of either order must be made in both.
SnowballStemmer::SnowballStemmer(TokenizerLanguage language)
    : language_(language),
      stemmer_(sb_stemmer_new(kAlgorithms[static_cast<int>(language)], "UTF_8")) {
  // Every language has an algorithm in the library, so only memory can be missing.
  if (!stemmer_) throw std::bad_alloc();
}

SnowballStemmer& SnowballStemmer::operator=(const SnowballStemmer& other) {
  // The new stemmer is built before the old one is released, so a failed allocation leaves this
  // object as it was. Assigning a temporary picks the move assignment, not this operator again.
  if (this != &other) *this = SnowballStemmer(other.language_);
  return *this;
}

void SnowballStemmer::stem(std::string_view word, std::string& out) {
  out.clear();
  // The library takes the length as an int; a longer word passes through unstemmed.
  if (word.size() > static_cast<std::size_t>(INT_MAX)) {
    out.append(word);
    return;
  }
  const sb_symbol* stemmed =
      sb_stemmer_stem(stemmer_.get(), reinterpret_cast<const sb_symbol*>(word.data()),
                      static_cast<int>(word.size()));
  if (stemmed == nullptr) throw std::bad_alloc();
  // The result lies in memory of the stemmer that its next call reuses, and the length belongs to
  // that latest call.
  out.append(reinterpret_cast<const char*>(stemmed),
             static_cast<std::size_t>(sb_stemmer_length(stemmer_.get())));
}

}  // namespace wendrix::tokenizer
