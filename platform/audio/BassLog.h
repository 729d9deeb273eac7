#pragma once

// Writes the error line of a failed audio-library call, "BASS: Error [call] -
// code": the call's source text and the calling thread's error code. The one
// place where that line is made, for every caller of the library.
void LogBassError(const char* call);
