/*
 * Logs the thread's error code; call before another library call.
 */
#include "platform/audio/BassLog.h"

#include "core/Logger.h"
#include "platform/audio/bass.h"

void LogBassError(const char* call)
{
    Logger::output(LogLevel::Error, "", "BASS: Error [%s] - %d", call, BASS_ErrorGetCode());
}
