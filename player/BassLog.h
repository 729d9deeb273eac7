#pragma once

// Writes the error line of a failed audio-library call: the call's source
// text and the calling thread's error code.
void LogBassError(const char* call);
