#pragma once

// The audio-session controls of the engine. This platform has no audio
// session to steer, so each does nothing and reports success.
bool SetAudioSessionActive(bool active);
bool SetAudioSessionPreferredNumberOfChannels(int channels);
bool SetAudioSessionPreferredSampleRate(int rate);

// A test seam, not part of the engine's behaviour: while set, `answer`
// decides what SetAudioSessionActive reports, so the paths of a session that
// cannot be activated can be driven. Null restores success.
using AudioSessionActivationAnswer = bool (*)(bool active);
void SetAudioSessionActivationAnswerForTesting(AudioSessionActivationAnswer answer);
