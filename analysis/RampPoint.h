#pragma once

// One point of a loudness ramp. In a start ramp `t` counts from the start of
// the track, in an end ramp it is the time before the end.
struct RampPoint {
    float t = 0.0f; // seconds
    float db = 0.0f; // loudness relative to -15 LUFS, clamped to -51..51
};
