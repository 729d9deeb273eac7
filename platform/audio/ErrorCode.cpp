/*
 * Keeps one code per thread; reading it does not clear it.
 */
#include "platform/audio/ErrorCode.h"

namespace {
// Each new thread starts at 0.
thread_local int t_errorCode = 0;
}

void ErrorCode::set(int code)
{
    t_errorCode = code;
}

int ErrorCode::get()
{
    return t_errorCode;
}
