#include "vesk/internal/device/extractors/udp.hpp"

#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "vesk/internal/dsp/buffers/grow.hpp"
#include "vesk/internal/dsp/vector_kernels.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::extractors {

namespace {

// The payload after the header, or null (logged) when it is not 1200 bytes.
const uint8_t* payloadOf(std::span<const uint8_t> data) {
  const auto payloadSize =
      static_cast<int64_t>(data.size()) - static_cast<int64_t>(udpCommands::kStreamHeaderSize);
  if (payloadSize != static_cast<int64_t>(kUdpPayloadSize)) {
    logs::Errorf("Udp:Extract:invalid frame length %d", payloadSize);
    return nullptr;
  }
  return data.data() + udpCommands::kStreamHeaderSize;
}

// Pairs from..200 of the payload p into y, each sample the double product rounded to float.
void unpackPlain(const uint8_t* p, double factor, std::complex<float>* y, size_t from) {
  for (size_t k = from; k < kUdpPairs; ++k) {
    const uint8_t* pair = p + 6 * k;
    y[k] = {static_cast<float>(Widen24(pair) * factor),
            static_cast<float>(Widen24(pair + 3) * factor)};
  }
}

#if defined(__x86_64__)
// Four pairs a step: two 16-byte loads of two pairs each (and four bytes beyond), whose six
// samples' three bytes a byte shuffle moves to the top of 32-bit words, widened to double,
// scaled and rounded to float as in the plain form. The last pairs, whose loads would reach past
// the payload, go the plain way.
[[gnu::target("avx2")]] void unpackAvx2(const uint8_t* p, double factor, std::complex<float>* y) {
  const __m256i spread = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,  //
                                          -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
  const __m256d scale = _mm256_set1_pd(factor);
  constexpr size_t kLoadReach = 28;  // bytes read from the first pair of a step
  size_t k = 0;
  for (; k + 4 <= kUdpPairs && 6 * k + kLoadReach <= kUdpPayloadSize; k += 4) {
    const uint8_t* at = p + 6 * k;
    const __m256i bytes =
        _mm256_setr_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 12)));
    const __m256i words = _mm256_shuffle_epi8(bytes, spread);
    const __m256d first = _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(words)), scale);
    const __m256d second =
        _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(words, 1)), scale);
    auto* out = reinterpret_cast<float*>(y + k);
    _mm_storeu_ps(out, _mm256_cvtpd_ps(first));
    _mm_storeu_ps(out + 4, _mm256_cvtpd_ps(second));
  }
  unpackPlain(p, factor, y, k);
}
#endif

// The 200 pairs of payload p as Append gives them.
void unpack(const uint8_t* p, double factor, std::complex<float>* y) {
#if defined(__x86_64__)
  if (dsp::detail::UseVectorKernels()) return unpackAvx2(p, factor, y);
#endif
  unpackPlain(p, factor, y, 0);
}

}  // namespace

Udp::Udp(std::shared_ptr<dsp::filters::FilterParts> filters, std::shared_ptr<dsp::GainControl> gain)
    : filters_(std::move(filters)), gain_(std::move(gain)) {}

std::shared_ptr<Udp> NewUdp(std::shared_ptr<dsp::filters::FilterParts> filters,
                            std::shared_ptr<dsp::GainControl> gain) {
  return std::make_shared<Udp>(std::move(filters), std::move(gain));
}

bool Udp::cleaning() {
  filters_->Commands(dsp::filters::Part::Input).Apply();
  return filters_->NoiseBlanker().Enabled() || filters_->NotchFilters().Enabled();
}

template <typename Gain>
void Udp::appendDouble(Block& out, const uint8_t* p, Gain gain) {
  const double scale = preamp_.Applied() * kScale24;
  // Each pair is decoded as it is appended, rather than into zeros written first.
  for (size_t k = 0; k < kUdpPairs; ++k, p += 6) {
    const double factor = scale * gain();
    out.emplace_back(Widen24(p) * factor, Widen24(p + 3) * factor);
  }
  const std::span block(out.end() - kUdpPairs, out.end());
  filters_->NoiseBlanker().Process(block);
  filters_->NotchFilters().Process(block);
}

void Udp::Extract(BlockQueue* audio, BlockQueue* spectrum, const udpCommands::Stream&,
                  std::span<const uint8_t> data) {
  const uint8_t* p = payloadOf(data);
  if (p == nullptr) return;
  Block block;
  block.reserve(kUdpPairs);
  cleaning();  // the Input part's commands, whatever runs
  // The receive gain is read per pair; the router applies a user's change between buffers, so
  // it holds still across a datagram. A local: the loop's stores into the block cannot make the
  // compiler reload it.
  dsp::GainControl& gain = *gain_;
  appendDouble(block, p, [&gain] { return gain.RxGain(); });
  const detail::Refused refused = detail::Offer(std::move(block), audio, spectrum);
  if (refused.audio) logs::Warnf("audio buffer is full");
  if (refused.spectrum) logs::Warnf("spectrum buffer is full");
}

void Udp::Append(FloatBlock& out, const udpCommands::Stream&, std::span<const uint8_t> data) {
  const uint8_t* p = payloadOf(data);
  if (p == nullptr) return;
  const double rxGain = gain_->RxGain();
  if (cleaning()) {
    cleaned_.clear();
    appendDouble(cleaned_, p, [rxGain] { return rxGain; });
    dsp::buffers::Append(out, cleaned_);
    return;
  }
  const double factor = preamp_.Applied() * kScale24 * rxGain;
  unpack(p, factor, dsp::buffers::Grow(out, kUdpPairs).data());
}

void Udp::SetPreampCoeff(double db) {
  preamp_.Set("Udp:SetPreampCoeff", db, filters_->Commands(dsp::filters::Part::Input));
}

void Udp::SetSampleRate(double) {}

}  // namespace vesk::device::extractors
