#pragma once

#include <curl/curl.h>

// libcurl's process-wide set-up, the one place it happens: before the first
// handle of any kind is made (CurlEasy::Create and CurlMulti::Create ask for
// it), once, from whichever thread comes first. It is never undone, since
// transfers may run until the process ends.
class CurlGlobal {
public:
    // True when libcurl is set up; a failure is kept and reported again.
    static bool Ensure()
    {
        static const bool ready = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
        return ready;
    }
};
