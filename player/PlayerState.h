#pragma once

#include <cstdint>
#include <string>

// One snapshot of what the player reports to the host, in the order of the
// state callback's arguments.
struct PlayerState {
    std::string identifier;
    std::string state;
    double time = 0.0; // seconds
    double duration = 0.0; // seconds
    double volume = 0.0; // percent
    double buffered = 0.0; // percent
    double rate = 0.0;
    bool dynamicBoost = false;
    bool silenceCompression = false;
    bool transcoding = false;
    std::string container;
    std::string codec;
    int bitrate = 0; // kbps
    bool looping = false;

    // Whether `now` goes to the host after `last` was sent msSinceLastSend
    // ago: when forced, when the item, its state, duration or volume changed
    // (a value that is not a number always counts as changed), when the time
    // moved by more than the interval, when the buffered share moved by more
    // than 2 points, when the last report is older than the interval, or when
    // dynamic boost or silence compression changed. Rate, transcoding, the
    // part's words and looping alone send nothing.
    static bool ReportDue(const PlayerState& last, const PlayerState& now, bool forced,
        int32_t maxIntervalSeconds, int64_t msSinceLastSend);
};
