/*
 * Thin wrappers fix the dictionary type on top of the fst_termdict builder and reader. Writing
 * goes through create, then add_key followed by add_term_info for each term, and ends with finish,
 * which gives the writer back. Reading starts at open or empty; lookups, ordinals and streams then
 * forward to one const inner dictionary held by shared pointer.
 */
#pragma once
// A field's term dictionary as segment readers and writers see it: the transducer-backed
// dictionary followed by a u32 dictionary type code (Fst = 1, SSTable = 2). Only Fst is
// written and opened.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "wendrix/termdict/fst_termdict/merger.h"
#include "wendrix/termdict/fst_termdict/streamer.h"
#include "wendrix/termdict/fst_termdict/termdict.h"

namespace wendrix::termdict {

using postings::TermInfo;
using fst_termdict::TermMerger;
using fst_termdict::TermStreamer;
using fst_termdict::TermStreamerBuilder;

enum class DictionaryType : std::uint32_t { Fst = 1, SSTable = 2 };
std::string debug_string(DictionaryType t);

inline constexpr DictionaryType kCurrentType = DictionaryType::Fst;

class TermDictionaryBuilder {
 public:
  static wendrix_common::IoResult<TermDictionaryBuilder> create(
      std::unique_ptr<wendrix_common::Write> wtr);

  wendrix_common::IoResult<void> add_key(std::span<const std::uint8_t> key) {
    return inner_.add_key(key);
  }
  wendrix_common::IoResult<void> add_term_info(const TermInfo& info) {
    return inner_.add_term_info(info);
  }
  // Callable on an rvalue only, as in std::move(b).finish().
  wendrix_common::IoResult<std::unique_ptr<wendrix_common::Write>> finish() &&;

 private:
  explicit TermDictionaryBuilder(fst_termdict::TermDictionaryBuilder inner)
      : inner_(std::move(inner)) {}
  fst_termdict::TermDictionaryBuilder inner_;
};

// Cheap to copy: copies share the opened dictionary.
class TermDictionary {
 public:
  static wendrix_common::IoResult<TermDictionary> open(const wendrix_common::FileSlice& slice);
  static TermDictionary empty();

  std::uint64_t num_terms() const { return inner_->num_terms(); }
  // The outer result reports a failed read, while an absent key is a success holding nullopt; get
  // keeps the same split.
  wendrix_common::IoResult<std::optional<std::uint64_t>> term_ord(
      std::span<const std::uint8_t> key) const {
    return inner_->term_ord(key);
  }
  wendrix_common::IoResult<std::optional<TermInfo>> get(std::span<const std::uint8_t> key) const {
    return inner_->get(key);
  }
  // Ordinals run from 0 to num_terms() - 1 in key order; num_terms() itself is answered with an
  // error.
  wendrix_common::IoResult<TermInfo> term_info_from_ord(std::uint64_t term_ord) const {
    return inner_->term_info_from_ord(term_ord);
  }

  // MatchAll accepts each key, so only bounds set on the builder, such as ge, narrow the stream.
  TermStreamerBuilder<wendrix_fst::MatchAll> range() const { return {inner_, {}}; }
  template <wendrix_fst::Automaton A>
  TermStreamerBuilder<A> search(A aut) const {
    return {inner_, std::move(aut)};
  }
  TermStreamer stream() const { return range().into_stream(); }

 private:
  explicit TermDictionary(std::shared_ptr<const fst_termdict::TermDictionary> inner)
      : inner_(std::move(inner)) {}
  std::shared_ptr<const fst_termdict::TermDictionary> inner_;
};

}  // namespace wendrix::termdict
