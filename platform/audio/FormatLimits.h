#pragma once

#include "platform/audio/bass.h"

// The sample rates and channel counts the audio layer accepts, in one place,
// each named after what imposes it. A format outside a limit is refused where
// it enters (an error code, never a clamp).
namespace FormatLimits {

// PulseAudio's own bounds (PA_RATE_MAX, PA_CHANNELS_MAX): what an output can
// be opened with, and so what a mixer that feeds one may run at.
inline constexpr DWORD kOutputMaxRate = 384000;
inline constexpr DWORD kOutputMinRate = 8000;
inline constexpr DWORD kOutputMaxChannels = 32;

// A stream the layer makes for a caller (a user stream, or one an add-on
// creates): wide enough for DSD read as PCM at 32 times 48 kHz, and for the
// largest channel layout an output could take.
inline constexpr DWORD kStreamMaxRate = 1536000;
inline constexpr DWORD kStreamMaxChannels = kOutputMaxChannels;

// A decoded file: rates no real recording has mean a damaged header (a 1 Hz
// rate would make a second of samples last a day). DSD decodes at an eighth
// of its bit rate, which reaches past a megahertz for DSD256 and up.
inline constexpr DWORD kDecodeMinRate = 1000;
inline constexpr DWORD kDecodeMaxRate = 1000000;
inline constexpr DWORD kDsdDecodeMaxRate = 8 * 352800;

// SoundTouch's channel limit, for the tempo stream.
inline constexpr DWORD kTempoMaxChannels = 16;

} // namespace FormatLimits
