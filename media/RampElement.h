#pragma once

#include <memory>
#include <string>
#include <vector>

// The cap, in seconds, of a crossfade overlap and of a ramp-in.
constexpr float MAX_OVERLAP_SECONDS = 15.0f;

// One point of a loudness ramp: the loudness in dB at a time in seconds
// (from the start of the track for a start ramp, before its end for an end ramp).
class RampElement {
public:
    RampElement(float db, float time)
        : db(db)
        , time(time)
    {
    }

    float db;
    float time;
};

using Ramp = std::vector<std::shared_ptr<RampElement>>;

// Parses a ramp text ("%.4f %.4f" points, loudness first, joined by ";"),
// keeping the text order. Points that cannot be read, are not finite or have
// a negative time are skipped; the numbers are read the same in every locale.
Ramp ParseRamp(const std::string& text);

// The time (seconds) at which a ramp of rising loudness reaches the loudness,
// interpolated linearly between points; 0 when it never does.
float ComputeTimeForLoudness(const Ramp& elements, float loudness);
