/*
 * Collects the float output of a decode channel and measures it: shift, error, level, frequency
 * and the strength of a single tone. The measuring functions keep no state and work on interleaved
 * samples, most of them stepping through one channel by `chans`. Tests usually pass them what
 * PullAll returned.
 */
#include "tests/platform/AudioTestUtil.h"

#include "tests/support/ChannelPull.h"

#include <algorithm>
#include <cmath>
#include <numbers>

std::vector<float> PullAll(DWORD handle, int chans, size_t maxFrames, DWORD chunkBytes)
{
    PullOptions options;
    options.chunkBytes = chunkBytes;
    options.keepSurplus = true;
    return PullFloats(handle, maxFrames * size_t(chans), options);
}

int BestLag(const std::vector<float>& a, const std::vector<float>& b, int chans, int maxLag)
{
    // Least squared difference; ties go to the smaller shift.
    const long frames = static_cast<long>(std::min(a.size(), b.size()) / chans);
    double best = 1e300;
    int bestLag = 0;
    // Tries the shifts in the order 0, -1, 1, -2, 2 and so on, so the strict comparison below
    // keeps the smaller shift on a tie.
    for (int step = 0; step <= 2 * maxLag; ++step) {
        const int lag = (step % 2 == 0) ? step / 2 : -(step + 1) / 2;
        double sum = 0.0;
        // Leaving maxLag frames out at both ends keeps i + lag inside `b`. With no more than 2 *
        // maxLag frames nothing is compared and the result is 0.
        for (long i = maxLag; i < frames - maxLag; ++i) {
            const double d = static_cast<double>(a[i * chans]) - b[(i + lag) * chans];
            sum += d * d;
        }
        if (sum < best) {
            best = sum;
            bestLag = lag;
        }
    }
    return bestLag;
}

double SnrDb(const std::vector<float>& a, const std::vector<float>& b)
{
    const size_t n = std::min(a.size(), b.size());
    double signal = 0.0;
    double error = 0.0;
    for (size_t i = 0; i < n; ++i) {
        signal += static_cast<double>(a[i]) * a[i];
        const double d = static_cast<double>(a[i]) - b[i];
        error += d * d;
    }
    // Identical input has no error to divide by and gives 999.
    return error == 0.0 ? 999.0 : 10.0 * std::log10(signal / error);
}

double RmsDb(const std::vector<float>& samples, int chans, int c, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t i = from; i < to; ++i) {
        const double v = samples[i * chans + c];
        sum += v * v;
    }
    // The tiny addend turns silence into -300 dB instead of minus infinity. `to` must be greater
    // than `from`.
    return 10.0 * std::log10(sum / static_cast<double>(to - from) + 1e-30);
}

double ZeroCrossingHz(const std::vector<float>& samples, int chans, int c, int rate)
{
    const size_t frames = samples.size() / chans;
    long first = -1;
    long last = -1;
    long crossings = 0;
    for (size_t i = 1; i < frames; ++i) {
        // Counts rising crossings only, one per period. The first one just starts the measurement,
        // so 11 crossings make 10 periods.
        if (samples[(i - 1) * chans + c] < 0.0f && samples[i * chans + c] >= 0.0f) {
            if (first < 0) {
                first = static_cast<long>(i);
            } else {
                ++crossings;
            }
            last = static_cast<long>(i);
        }
    }
    // Fewer than two rising crossings give no period to measure, and `last - first` would be zero.
    if (crossings == 0) {
        return 0.0;
    }
    return static_cast<double>(crossings) * rate / static_cast<double>(last - first);
}

double ToneDb(const std::vector<float>& samples, int chans, int c, int rate, double hz)
{
    const size_t frames = samples.size() / chans;
    const double w = 2.0 * std::numbers::pi * hz / rate;
    double re = 0.0;
    double im = 0.0;
    for (size_t i = 0; i < frames; ++i) {
        const double v = samples[i * chans + c];
        re += v * std::cos(w * static_cast<double>(i));
        im -= v * std::sin(w * static_cast<double>(i));
    }
    // A sine that fits whole periods sums to amplitude * frames / 2, hence the factor 2.
    const double amplitude = 2.0 * std::sqrt(re * re + im * im) / static_cast<double>(frames);
    return 20.0 * std::log10(amplitude / std::sqrt(2.0) + 1e-30);
}
