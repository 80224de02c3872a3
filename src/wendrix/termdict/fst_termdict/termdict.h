#pragma once
// The transducer-backed term dictionary: term bytes -> term ordinal through a transducer, term
// ordinal -> TermInfo through the term info store.
//
//   [transducer: F bytes][term info store: S bytes][u64 S][u32 version = 1]
//
// The outer dictionary (termdict.h) appends the u32 dictionary type after this.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "wendrix/termdict/fst_termdict/term_info_store.h"
#include "wendrix_common/file_slice.h"
#include "wendrix_common/io_error.h"
#include "wendrix_common/writer.h"
#include "wendrix_fst/raw/builder.h"
#include "wendrix_fst/raw/fst.h"
#include "wendrix_fst/raw/stream.h"

namespace wendrix::termdict::fst_termdict {

inline constexpr std::uint32_t kFstVersion = 1;

// A transducer error as the I/O error of kind Other that dictionary writers return.
wendrix_common::IoError fst_error_to_io(const wendrix_fst::Error& e);

class TermDictionaryBuilder {
 public:
  static wendrix_common::IoResult<TermDictionaryBuilder> create(
      std::unique_ptr<wendrix_common::Write> wtr);

  // Keys must be strictly increasing; each add_key is followed by its add_term_info.
  wendrix_common::IoResult<void> add_key(std::span<const std::uint8_t> key);
  wendrix_common::IoResult<void> add_term_info(const TermInfo& info) {
    return store_writer_.add_term_info(info);
  }
  // Writes the transducer's footer, the store, S and the format version.
  wendrix_common::IoResult<std::unique_ptr<wendrix_common::Write>> finish() &&;

 private:
  TermDictionaryBuilder(wendrix_fst::raw::Builder fst) : fst_builder_(std::move(fst)) {}

  wendrix_fst::raw::Builder fst_builder_;
  TermInfoStoreWriter store_writer_;
  std::uint64_t term_ord_ = 0;
};

// Immutable once opened; any number of threads may read it.
class TermDictionary {
 public:
  // A slice ending with the format version.
  static wendrix_common::IoResult<TermDictionary> open(const wendrix_common::FileSlice& slice);
  static TermDictionary empty();

  std::uint64_t num_terms() const { return store_.num_terms(); }
  // The term's ordinal, or nothing when absent.
  wendrix_common::IoResult<std::optional<std::uint64_t>> term_ord(
      std::span<const std::uint8_t> key) const;
  wendrix_common::IoResult<std::optional<TermInfo>> get(std::span<const std::uint8_t> key) const;
  wendrix_common::IoResult<TermInfo> term_info_from_ord(std::uint64_t term_ord) const {
    return store_.get(term_ord);
  }

  const wendrix_fst::raw::Fst& fst() const { return fst_; }

 private:
  TermDictionary(wendrix_fst::raw::Fst fst, TermInfoStore store)
      : fst_(std::move(fst)), store_(std::move(store)) {}

  wendrix_fst::raw::Fst fst_;
  TermInfoStore store_;
};

// The bytes of a dictionary without terms (no dictionary type code), built once per process.
const wendrix_common::OwnedBytes& EMPTY_TERM_DICT_FILE();

}  // namespace wendrix::termdict::fst_termdict
