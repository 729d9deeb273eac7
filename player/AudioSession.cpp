/*
 * Answers the engine's session requests with success, unless a test has installed its own answer
 * for activation.
 */
#include "player/AudioSession.h"

#include <atomic>

namespace {

std::atomic<AudioSessionActivationAnswer> g_activationAnswer {nullptr};

} // namespace

bool SetAudioSessionActive(bool active)
{
    // Read once: the pointer tested is then the pointer called.
    const AudioSessionActivationAnswer answer = g_activationAnswer;
    return answer ? answer(active) : true;
}

bool SetAudioSessionPreferredNumberOfChannels(int)
{
    return true;
}

bool SetAudioSessionPreferredSampleRate(int)
{
    return true;
}

void SetAudioSessionActivationAnswerForTesting(AudioSessionActivationAnswer answer)
{
    g_activationAnswer = answer;
}
