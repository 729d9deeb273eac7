// Mixes three sources in a decode-only 44.1 kHz stereo mixer: one at the
// mixer's rate, one resampled from 48 kHz, one with the ten-band equaliser
// (31.25 Hz to 16 kHz, Q 1.41, +3 dB) and a volume of 0.5 on it: the work an
// ffmpeg graph of aresample=soxr, ten equalizer bands, volume and amix does.
// Reports how many seconds of audio are mixed per second of wall-clock time
// ("x_realtime", as a peer's run time measures it) and per second of this
// thread's processor time ("x_realtime_cpu", which a loaded machine bends less).

#include "platform/audio/bass.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

namespace {

// A cheap oscillator (a rotating phasor), so the figure is the layer's cost
// rather than the test signal's.
struct Tone {
    double re = 0.25, im = 0.0;
    double cosStep = 1.0, sinStep = 0.0;
    unsigned channels = 2;
    void setFrequency(double frequency, double rate)
    {
        cosStep = std::cos(2 * M_PI * frequency / rate);
        sinStep = std::sin(2 * M_PI * frequency / rate);
    }
    static DWORD Proc(HSTREAM, void* buffer, DWORD length, void* user)
    {
        auto* self = static_cast<Tone*>(user);
        auto* out = static_cast<float*>(buffer);
        const DWORD frames = length / (sizeof(float) * self->channels);
        for (DWORD f = 0; f < frames; ++f) {
            const double re = self->re * self->cosStep - self->im * self->sinStep;
            self->im = self->re * self->sinStep + self->im * self->cosStep;
            self->re = re;
            const float v = float(re);
            for (unsigned c = 0; c < self->channels; ++c)
                out[f * self->channels + c] = v;
        }
        return frames * sizeof(float) * self->channels;
    }
};

void MixThreeSources(benchmark::State& state)
{
    BASS_SetConfig(BASS_CONFIG_SRC, DWORD(state.range(0)));
    const DWORD flags = BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE;
    HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 2, flags);
    Tone plain, resampled, effected;
    plain.setFrequency(440, 44100);
    resampled.setFrequency(660, 48000);
    effected.setFrequency(880, 44100);
    HSTREAM a = BASS_StreamCreate(44100, 2, flags, Tone::Proc, &plain);
    HSTREAM b = BASS_StreamCreate(48000, 2, flags, Tone::Proc, &resampled);
    HSTREAM c = BASS_StreamCreate(44100, 2, flags, Tone::Proc, &effected);
    HFX eq = BASS_ChannelSetFX(c, BASS_FX_BFX_PEAKEQ, 1);
    for (int band = 0; band < 10; ++band) {
        BASS_BFX_PEAKEQ param {band, 0.0f, 1.41f, float(31.25 * std::pow(2.0, band)), 3.0f, BASS_BFX_CHANALL};
        BASS_FXSetParameters(eq, &param);
    }
    HFX volume = BASS_ChannelSetFX(c, BASS_FX_VOLUME, 5);
    BASS_FX_VOLUME_PARAM level {0.5f, 0.5f, 0.0f, 0};
    BASS_FXSetParameters(volume, &level);
    for (HSTREAM source : {a, b, c})
        BASS_Mixer_StreamAddChannel(mixer, source, BASS_MIXER_NORAMPIN);

    std::vector<float> buffer(4410 * 2); // 100 ms blocks
    double audioSeconds = 0.0;
    double wallSeconds = 0.0; // time spent in the mixer
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const DWORD got = BASS_ChannelGetData(
            mixer, buffer.data(), DWORD(buffer.size() * sizeof(float)) | BASS_DATA_FLOAT);
        wallSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(got);
        audioSeconds += double(got) / (sizeof(float) * 2 * 44100.0);
    }
    state.counters["x_realtime"] = wallSeconds > 0 ? audioSeconds / wallSeconds : 0.0;
    // A rate counter is divided by the processor time of the run.
    state.counters["x_realtime_cpu"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
    for (HSTREAM h : {mixer, a, b, c})
        BASS_StreamFree(h);
}

} // namespace

// Argument: the resampling quality (BASS_CONFIG_SRC), 1 (the default) and 4 (the highest).
BENCHMARK(MixThreeSources)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
