#include "analysis/LoudnessAnalyzer.h"

#include "analysis/DecodeAhead.h"
#include "core/Logger.h"
#include "platform/audio/BassStreamGuard.h"
#include "platform/audio/bass.h"
#include "platform/lib/ebur128/EburGuard.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>

namespace {

constexpr DWORD kAnalysisRate = 11025;
constexpr size_t kBlockFrames = 1102; // one loudness value per block (about 0.1 s)
constexpr size_t kReadFloats = 4096;
constexpr DWORD kReadBytes = kReadFloats * sizeof(float);
constexpr size_t kReservedValues = 2048; // about 205 s before the sequence grows
constexpr int kFingerprintPoints = 128;
constexpr float kRampStepSeconds = 0.1f;

// No file gives more analysis frames than this per byte of its size (long
// digital silence in Vorbis or Opus comes nearest, at a few hundred): a
// decode that goes on past it is damaged, and is stopped.
constexpr uint64_t kMaxFramesPerByte = 1024;
constexpr uint64_t kMinFrameBudget = uint64_t(kAnalysisRate) * 600;

constexpr float kFloorLufs = -200.0f;
constexpr float kSilenceLufs = -90.0f;
constexpr float kReferenceLufs = -15.0f;
constexpr float kRelativeLimit = 51.0f;

struct Candidate {
    float t = std::numeric_limits<float>::quiet_NaN();
    float db = 0.0f;
};

void AppendCandidates(
    const std::array<Candidate, RAMP_THRESHOLDS.size()>& candidates, std::vector<RampPoint>& ramp)
{
    for (const Candidate& candidate : candidates) {
        if (std::isnan(candidate.t)) {
            continue;
        }
        if (!ramp.empty() && ramp.back().t == candidate.t && ramp.back().db == candidate.db) {
            continue;
        }
        ramp.push_back(RampPoint {candidate.t, candidate.db});
    }
}

// The loudness of the whole decode, one value per block; false when the
// measurement cannot go on (the result is then invalid).
bool Measure(HSTREAM mixer, ebur128_state* meter, const std::string& path, const std::atomic<bool>& cancel,
    uint64_t frameBudget, std::vector<float>& values, size_t& totalFrames)
{
    std::vector<float> buffer(kReadFloats);
    values.reserve(kReservedValues);
    size_t sinceLastValue = 0;
    totalFrames = 0;
    while (!cancel.load(std::memory_order_relaxed)) {
        const DWORD got = BASS_ChannelGetData(mixer, buffer.data(), kReadBytes | BASS_DATA_FLOAT);
        if (got == 0xFFFFFFFFu) {
            const int code = BASS_ErrorGetCode();
            if (code != BASS_ERROR_ENDED) {
                Logger::output(LogLevel::Warning, "",
                    "Analyzer: BASS_ChannelGetData error %d during analysis of %s.", code, path);
            }
            break;
        }
        if (got == 0) {
            break;
        }
        // Never trust the layer to stay inside the buffer it was given.
        const size_t frames = std::min<size_t>(got / sizeof(float), kReadFloats);
        if (ebur128_add_frames_float(meter, buffer.data(), frames) != EBUR128_SUCCESS) {
            Logger::output(LogLevel::Warning, "", "Analyzer: ebur128_add_frames_float failed.");
            return false;
        }
        sinceLastValue += frames;
        totalFrames += frames;
        if (totalFrames > frameBudget) {
            Logger::output(LogLevel::Warning, "",
                "Analyzer: %s decodes to more audio than a file of its size holds; analysis stopped.", path);
            return false;
        }
        // The values due after one read all come from the same meter state,
        // so the meter is asked once for them.
        if (sinceLastValue >= kBlockFrames) {
            double loudness = -std::numeric_limits<double>::infinity();
            const bool measured = ebur128_loudness_momentary(meter, &loudness) == EBUR128_SUCCESS;
            while (sinceLastValue >= kBlockFrames) {
                if (measured) {
                    values.push_back(static_cast<float>(loudness));
                }
                sinceLastValue -= kBlockFrames;
            }
        }
    }
    return true;
}

} // namespace

AnalysisResult LoudnessAnalyzer::analyzeFile(const std::string& path, const std::atomic<bool>& cancel)
{
    AnalysisResult result;
    try {
        // Declared source first so that the meter goes first, then the mixer,
        // then the decode thread, then the source on every exit.
        BassStreamGuard source(BASS_StreamCreateFile(
            FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT | BASS_SAMPLE_MONO));
        if (!source) {
            Logger::output(LogLevel::Warning, "",
                "Analyzer: Failed to open file %s for analysis (BASS error %d).", path, BASS_ErrorGetCode());
            return result;
        }
        // The source is decoded on a thread of its own while this one
        // resamples and meters. The codec gets no frame threads: they would
        // shorten the analysis a little and cost half as much processor time
        // again as the decoding itself, and the analysis is background work.
        DecodeAhead decoded(source.get(), path, cancel);
        if (!decoded.stream()) {
            return result;
        }
        BassStreamGuard mixer(
            BASS_Mixer_StreamCreate(kAnalysisRate, 1, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT));
        if (!mixer) {
            Logger::output(LogLevel::Warning, "",
                "Analyzer: Failed to create resampling mixer (BASS error %d).", BASS_ErrorGetCode());
            return result;
        }
        if (!BASS_Mixer_StreamAddChannel(mixer.get(), decoded.stream(), 0)) {
            Logger::output(LogLevel::Warning, "",
                "Analyzer: Failed to attach source to mixer (BASS error %d).", BASS_ErrorGetCode());
            return result;
        }
        EburGuard meter(ebur128_init(1, kAnalysisRate, EBUR128_MODE_M));
        if (!meter) {
            Logger::output(LogLevel::Warning, "", "Analyzer: Failed to initialize ebur128.");
            return result;
        }

        std::error_code sizeError;
        const uintmax_t fileBytes = std::filesystem::file_size(path, sizeError);
        const uint64_t frameBudget = kMinFrameBudget
            + (sizeError ? 0
                         : std::min<uint64_t>(fileBytes, UINT64_MAX / kMaxFramesPerByte) * kMaxFramesPerByte);
        std::vector<float> values;
        size_t totalFrames = 0;
        if (!Measure(mixer.get(), meter.get(), path, cancel, frameBudget, values, totalFrames)) {
            return result;
        }
        // Also catches a cancel that arrived during the last read.
        if (cancel.load(std::memory_order_relaxed)) {
            Logger::output(LogLevel::Info, "", "Analyzer: Cancelled during analysis of %s.", path);
            return result;
        }
        if (values.empty() || totalFrames == 0) {
            Logger::output(LogLevel::Warning, "", "Analyzer: No samples produced for %s.", path);
            return result;
        }

        const float duration = static_cast<float>(totalFrames) / static_cast<float>(kAnalysisRate);
        AnalysisResult done;
        done.seekprint = SubsampleWaveform(values, kFingerprintPoints);
        ExtractRamps(values, kRampStepSeconds, duration, done.startRamp, done.endRamp);
        done.analysisVersion = Version();
        done.valid = true;
        Logger::output(LogLevel::Info, "",
            "Analyzer: Done %s — duration=%.1fs waveform=%zu pts startRamp=%zu endRamp=%zu seekprint=%zu",
            path, duration, values.size(), done.startRamp.size(), done.endRamp.size(), done.seekprint.size());
        return done;
    } catch (const std::exception& error) {
        // Out of memory on a huge decode: give up on this file, keep the thread.
        Logger::output(LogLevel::Warning, "", "Analyzer: Analysis of %s failed: %s.", path, error.what());
    }
    return AnalysisResult {};
}

std::vector<float> LoudnessAnalyzer::SubsampleWaveform(const std::vector<float>& values, int count)
{
    std::vector<float> out;
    if (values.empty() || count <= 0) {
        return out;
    }
    const size_t points = std::min(values.size(), static_cast<size_t>(count));
    out.reserve(points);
    // Only finite values count: an infinite loudness from a damaged file
    // must not reach the host's JSON.
    auto runMaximum = [&values](size_t begin, size_t end) {
        float maximum = kFloorLufs;
        for (size_t i = begin; i < end; ++i) {
            if (std::isfinite(values[i]) && values[i] > maximum) {
                maximum = values[i];
            }
        }
        return maximum;
    };
    if (values.size() <= static_cast<size_t>(count)) {
        for (size_t i = 0; i < values.size(); ++i) {
            out.push_back(runMaximum(i, i + 1));
        }
        return out;
    }
    const float step = static_cast<float>(values.size()) / static_cast<float>(count);
    for (size_t i = 0; i < points; ++i) {
        const size_t begin = std::min(static_cast<size_t>(static_cast<float>(i) * step), values.size());
        const size_t end = std::min(static_cast<size_t>(static_cast<float>(i + 1) * step), values.size());
        out.push_back(runMaximum(begin, end));
    }
    return out;
}

void LoudnessAnalyzer::ExtractRamps(const std::vector<float>& values, float step, float duration,
    std::vector<RampPoint>& startRamp, std::vector<RampPoint>& endRamp)
{
    startRamp.clear();
    endRamp.clear();
    if (values.empty() || !(duration > 0.0f)) {
        return;
    }
    std::array<Candidate, RAMP_THRESHOLDS.size()> starts;
    std::array<Candidate, RAMP_THRESHOLDS.size()> ends;
    for (size_t i = 0; i < values.size(); ++i) {
        const float time = static_cast<float>(i) * step;
        const float value = std::isfinite(values[i]) ? values[i] : kSilenceLufs;
        const float relative = std::clamp(value - kReferenceLufs, -kRelativeLimit, kRelativeLimit);
        for (size_t k = 0; k < RAMP_THRESHOLDS.size(); ++k) {
            if (relative < RAMP_THRESHOLDS[k]) {
                continue;
            }
            if (std::isnan(starts[k].t)) {
                starts[k] = Candidate {time, relative};
            }
            // Times are negated here and turned into time before the end below.
            ends[k] = Candidate {-time, relative};
        }
    }
    AppendCandidates(starts, startRamp);
    for (Candidate& candidate : ends) {
        // Blocks of 1102 frames are timed as 0.1 s, so on long tracks the
        // last block's time can pass the duration: the end is never nearer
        // than 0. The block layout stays as stored analyses know it.
        candidate.t = duration + candidate.t;
        if (candidate.t < 0.0f) {
            candidate.t = 0.0f;
        }
    }
    AppendCandidates(ends, endRamp);
}
