#pragma once
// A walk over a term dictionary's terms in byte order (all of them, a range, or those an
// automaton accepts), yielding each term with its ordinal, and its TermInfo on request.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "wendrix/termdict/fst_termdict/termdict.h"
#include "wendrix_fst/raw/automaton.h"
#include "wendrix_fst/raw/stream.h"

namespace wendrix::termdict::fst_termdict {

class TermStreamer {
 public:
  TermStreamer(std::shared_ptr<const TermDictionary> dict,
               std::unique_ptr<wendrix_fst::raw::Streamer> stream)
      : dict_(std::move(dict)), stream_(std::move(stream)) {}

  // False at the end, and when a damaged transducer ended the walk: check status() then.
  bool advance();
  std::span<const std::uint8_t> key() const { return key_; }
  std::uint64_t term_ord() const { return term_ord_; }
  wendrix_common::IoResult<TermInfo> value() const { return dict_->term_info_from_ord(term_ord_); }
  wendrix_common::IoResult<void> status() const;

  const std::shared_ptr<const TermDictionary>& dictionary() const { return dict_; }
  // Hands the remaining walk over (to a merger); the streamer is not used afterwards.
  std::unique_ptr<wendrix_fst::raw::Streamer> into_stream() && { return std::move(stream_); }

 private:
  std::shared_ptr<const TermDictionary> dict_;
  std::unique_ptr<wendrix_fst::raw::Streamer> stream_;
  std::vector<std::uint8_t> key_;
  std::uint64_t term_ord_ = 0;
};

template <wendrix_fst::Automaton A>
class TermStreamerBuilder {
 public:
  using Key = std::span<const std::uint8_t>;

  TermStreamerBuilder(std::shared_ptr<const TermDictionary> dict, A aut)
      : dict_(std::move(dict)), inner_(dict_->fst(), std::move(aut)) {}

  TermStreamerBuilder& ge(Key k) { return inner_.ge(k), *this; }
  TermStreamerBuilder& gt(Key k) { return inner_.gt(k), *this; }
  TermStreamerBuilder& le(Key k) { return inner_.le(k), *this; }
  TermStreamerBuilder& lt(Key k) { return inner_.lt(k), *this; }
  TermStreamerBuilder& backward() { return inner_.backward(), *this; }

  TermStreamer into_stream() const {
    return TermStreamer(dict_, std::make_unique<wendrix_fst::raw::StreamWithState<A>>(
                                   inner_.into_stream()));
  }

 private:
  std::shared_ptr<const TermDictionary> dict_;
  wendrix_fst::raw::StreamBuilder<A> inner_;
};

}  // namespace wendrix::termdict::fst_termdict
