#pragma once

// The audio-session controls of the engine. This platform has no audio
// session to steer, so each does nothing and reports success.
bool SetAudioSessionActive(bool active);
bool SetAudioSessionPreferredNumberOfChannels(int channels);
bool SetAudioSessionPreferredSampleRate(int rate);
