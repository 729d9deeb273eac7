#pragma once

#include <kiss_fftr.h>

#include <cstddef>
#include <memory>
#include <vector>

// Magnitude spectrum of a block of frames, as BASS_ChannelGetData gives it
// with an FFT flag: the frames are mixed down to one channel (the average of
// the channels), optionally freed of their DC offset (the block's mean), shaped
// by a periodic Hann window and transformed with kissfft.
//
// Scale: bin k holds |X[k]| * 4 / size, so a full-scale sine centred on a bin
// reads about 1.0 in that bin (the Hann window's coherent gain of 0.5 is
// compensated); a sine between two bins reads down to about 0.85. size / 2
// magnitudes come out, bin 0 (DC) first; bin k is k * rate / size Hz.
class FftSpectrum {
public:
    explicit FftSpectrum(size_t size = 512);
    ~FftSpectrum();
    FftSpectrum(const FftSpectrum&) = delete;
    FftSpectrum& operator=(const FftSpectrum&) = delete;

    size_t size() const { return m_size; }

    // frames holds size() interleaved frames of channels channels; out gets
    // size() / 2 magnitudes.
    void compute(const float* frames, unsigned channels, bool removeDc, float* out);

private:
    struct Deleter {
        void operator()(kiss_fftr_state* cfg) const;
    };

    size_t m_size;
    std::unique_ptr<kiss_fftr_state, Deleter> m_cfg;
    std::vector<float> m_window;
    std::vector<float> m_time;
    std::vector<kiss_fft_cpx> m_freq; // size / 2 + 1 bins
};
