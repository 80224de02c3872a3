#pragma once
// Processor features for the vectorised packing code, detected once per process. Tests force the
// scalar code paths through force_scalar_for_testing so both paths run on any machine.

namespace wendrix_bitpacker {

bool has_sse2();
bool has_avx2();

// While set, every dispatcher in this library picks its scalar code.
void force_scalar_for_testing(bool force);
bool scalar_forced();

}  // namespace wendrix_bitpacker
