#pragma once
// The per-thread figures of the replaced global operator new of the wendrix test binary (the
// replacement lives in tokenizer/analysis_alloc_test.cc, the one place a binary may have it).
// Tests reset them, run, and read them back.

#include <cstddef>

namespace wendrix::testing {

extern thread_local std::size_t allocated_bytes;
extern thread_local std::size_t largest_allocation;

}  // namespace wendrix::testing
