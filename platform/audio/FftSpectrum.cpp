/*
 * Mixes a block of frames down into m_time, windows it there, transforms it into m_freq and scales
 * the magnitudes. The kissfft plan and the window are made once; both buffers are reused, so one
 * object serves one compute() at a time.
 */
#include "platform/audio/FftSpectrum.h"

#include <cmath>
#include <numbers>

void FftSpectrum::Deleter::operator()(kiss_fftr_state* cfg) const
{
    kiss_fftr_free(cfg);
}

FftSpectrum::FftSpectrum(size_t size)
    : m_size(size)
    , m_cfg(kiss_fftr_alloc(static_cast<int>(size), 0, nullptr, nullptr))
    , m_window(size)
    , m_time(size)
    , m_freq(size / 2 + 1)
{
    for (size_t i = 0; i < size; ++i)
        m_window[i]
            = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(size)));
}

FftSpectrum::~FftSpectrum() = default;

void FftSpectrum::compute(const float* frames, unsigned channels, bool removeDc, float* out)
{
    const size_t half = m_size / 2;
    // kissfft gives no plan for an odd size or when allocation fails; the output then reads as
    // silence.
    if (!m_cfg || channels == 0) {
        for (size_t k = 0; k < half; ++k)
            out[k] = 0.0f;
        return;
    }

    const float channelScale = 1.0f / float(channels);
    double sum = 0.0;
    for (size_t i = 0; i < m_size; ++i) {
        float v = 0.0f;
        for (unsigned c = 0; c < channels; ++c)
            v += frames[i * channels + c];
        v *= channelScale;
        m_time[i] = v;
        sum += v;
    }
    // Taken off before windowing, because the Hann window would spread an offset into bin 1 too.
    const float mean = removeDc ? float(sum / double(m_size)) : 0.0f;
    for (size_t i = 0; i < m_size; ++i)
        m_time[i] = (m_time[i] - mean) * m_window[i];

    kiss_fftr(m_cfg.get(), m_time.data(), m_freq.data());
    const kiss_fft_cpx* freq = m_freq.data();
    // At size 512 a full-scale sine on a bin has |X| = 512 / 2 * 0.5 = 128, and 128 * 4 / 512 = 1.
    const float scale = 4.0f / float(m_size);
    for (size_t k = 0; k < half; ++k)
        out[k] = std::sqrt(freq[k].r * freq[k].r + freq[k].i * freq[k].i) * scale;
}
