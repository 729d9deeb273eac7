#pragma once

// The calling thread's error code of the audio layer (BASS_ErrorGetCode).
// Every public call sets it once: 0 on success, the failure's code otherwise.
class ErrorCode {
public:
    static void set(int code);
    static int get();

    // Sets the code and hands back `result`, so failures read as one line:
    // `return ErrorCode::fail(BASS_ERROR_HANDLE, FALSE);`
    template <typename T> static T fail(int code, T result)
    {
        set(code);
        return result;
    }
    template <typename T> static T ok(T result)
    {
        set(0);
        return result;
    }
};
