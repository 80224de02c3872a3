#pragma once
// The members of a bit set as a doc set. Empty words are skipped whole; a seek past the cursor
// word jumps to the target's word and masks off the bits below the target.

#include "wendrix/query/doc_set.h"
#include "wendrix_common/bitset.h"

namespace wendrix::query {

class BitSetDocSet final : public DocSet {
 public:
  explicit BitSetDocSet(wendrix_common::BitSet docs);

  DocId advance() override;
  DocId seek(DocId target) override;
  DocId doc() const override { return doc_; }
  std::uint32_t size_hint() const override { return static_cast<std::uint32_t>(docs_.len()); }

 private:
  // Moves to the lowest member of the first non-empty word from index `from` on.
  DocId scan_from(std::size_t from);

  wendrix_common::BitSet docs_;
  std::uint32_t cursor_word_ = 0;
  wendrix_common::TinySet pending_;
  DocId doc_ = END_OF_DOCS;
};

}  // namespace wendrix::query
