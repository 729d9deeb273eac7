#pragma once

#include <string>

// One file through the audio layer the way the engine takes it: opened from
// its path and through seekable file procedures with small reads, decoded
// to its end, repositioned, and analysed for loudness. The file may be
// anything; the layer must answer without a memory error, without hanging
// and with a length that matches what it decoded.
enum class SweepVerdict {
    Clean, // opened and decoded, or refused with an error code
    WrongLength, // the length after the end differs from what was decoded
    Mismatch, // the procedures decoded something else than the path
    BadResult, // an analysis result with a time or value it cannot have
    Endless, // a decode that goes on far past what the file could hold
};

// Checks one file; `detail` says what was wrong. Loads the engine's Opus
// add-on on first use.
SweepVerdict CheckAudioFile(const std::string& path, std::string& detail);

const char* SweepVerdictName(SweepVerdict verdict);
