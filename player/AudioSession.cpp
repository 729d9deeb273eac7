#include "player/AudioSession.h"

bool SetAudioSessionActive(bool)
{
    return true;
}

bool SetAudioSessionPreferredNumberOfChannels(int)
{
    return true;
}

bool SetAudioSessionPreferredSampleRate(int)
{
    return true;
}
