#pragma once

// Writes the error line of a failed audio-library call, "BASS: Error [call] -
// code", with the calling thread's error code. The one place where that line
// is made, for every caller of the library.
//
// call is the text this call's error line must show, fixed per call site. It
// reads like the call's source but often is not the source next to it (other
// variable names, casts or an assignment that this code does not have, a call
// made through a helper): logs are read and searched by these texts. Keep each
// one as it is; never "correct" it to match the code around it.
void LogBassError(const char* call);
