#pragma once
// The choice between a block's two forms of its hot loop: the vector form (AVX2 and FMA, where
// the processor has them, found when the program runs) and the plain form, which any x86-64 or
// other processor runs. Both give the same results to within rounding; tests turn the vector
// form off to check the plain one on the same machine.
// Thread-safety: UseVectorKernels from any thread; PreferVectorKernels, a switch for tests, only
// while no block runs.

namespace vesk::dsp::detail {

// On by default; off, every block runs its plain form.
void PreferVectorKernels(bool on);
// True when the processor has AVX2 and FMA and the vector form is preferred.
bool UseVectorKernels();

}  // namespace vesk::dsp::detail
