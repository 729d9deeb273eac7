#pragma once

#include "platform/audio/bass.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Pulls a decode channel to its end as float; stops after `maxFrames`.
std::vector<float> PullAll(DWORD handle, int chans, size_t maxFrames = 50'000'000, DWORD chunkBytes = 16384);
// The lag (in frames, within ±maxLag) at which `b` lines up best with `a`,
// by cross-correlation of the first channel.
int BestLag(const std::vector<float>& a, const std::vector<float>& b, int chans, int maxLag);
// Signal-to-error ratio in dB of `b` against `a` over their common length.
double SnrDb(const std::vector<float>& a, const std::vector<float>& b);
// RMS level in dB of channel `c` of frames [from, to).
double RmsDb(const std::vector<float>& samples, int chans, int c, size_t from, size_t to);
// Frequency of channel `c` in Hz from its zero crossings.
double ZeroCrossingHz(const std::vector<float>& samples, int chans, int c, int rate);
// Level in dB (RMS, full-scale sine = -3 dB) of the `hz` component of
// channel `c` (Goertzel over the whole signal).
double ToneDb(const std::vector<float>& samples, int chans, int c, int rate, double hz);
