#pragma once
// Gathering the documents of dictionary terms into a bit set, as the weights that match many
// terms with one constant score do.

#include "wendrix/error.h"
#include "wendrix/termdict/term_info.h"
#include "wendrix_common/bitset.h"

namespace wendrix::index {
class InvertedIndexReader;
}

namespace wendrix::query {

// Sets the bit of every document of the term, reading ids only. Damaged postings are an error,
// and no id at or above the set's max_value is ever inserted.
Result<void> insert_term_docs(const index::InvertedIndexReader& inverted,
                              const postings::TermInfo& info, wendrix_common::BitSet& docs);

}  // namespace wendrix::query
