#pragma once
// The powers of a transform's bins for a spectrum line, zero frequency at the centre: the line
// runs from the lowest negative frequency up. Each bin is scaled before it is squared, in double
// precision, as a transform that applied the scaling itself would give it, and the floor added
// keeps an empty bin's decibels finite. The vector form and the plain form give the same values
// to the bit.
// Thread-safety: pure.

#include <complex>
#include <span>

namespace vesk::dsp::alghorithms::fft {

// out[i] = |scale x bins[(i + n / 2) mod n]|^2 + floor, for n = bins.size() (even) = out.size().
void CentredPowers(std::span<const std::complex<float>> bins, double scale, double floor,
                   std::span<double> out);

}  // namespace vesk::dsp::alghorithms::fft
