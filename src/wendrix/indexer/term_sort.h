#pragma once
// The order a finishing segment writes its terms in.

#include <vector>

#include "wendrix/postings/postings_writer.h"

namespace wendrix::indexer {

// Sorts by (field, ordered path id, term bytes), a term before every longer term it is a prefix
// of. The prefix members must hold the first 8 term bytes big-endian, zero-padded; the terms of
// one (field, path) must be distinct.
void sort_terms(std::vector<postings::TermAddr>& terms);

}  // namespace wendrix::indexer
