#pragma once

#include "platform/lib/curl/CurlEasy.h"

#include <curl/curl.h>

#include <cctype>
#include <concepts>
#include <cstddef>
#include <exception>
#include <string>

// How every transfer of the engine is set up: the options it is made with and
// the plumbing that hands its body, header lines and progress to the object
// that owns it. The streaming request, the host's fetches and the reachability
// probe all go through here, and each option is set once, so that none of
// them can miss one (a probe that a redirect takes to file:// or ftp://).
class CurlSetup {
public:
    // The low-speed abort ends a transfer that stays below this many bytes
    // per second for its low-speed time.
    static constexpr long kLowSpeedLimit = 1024;

    // What differs between the engine's transfers. The defaults are those of
    // a bare transfer: nothing is sent or decoded beyond what the owner adds.
    struct Options {
        std::string url;
        const char* userAgent = nullptr; // no User-Agent header when null
        std::string certPath; // the certificate bundle; empty: libcurl's default
        long connectTimeoutMs = 0; // 0: libcurl's default
        long lowSpeedTimeSeconds = 0; // 0: no low-speed abort
        // A status of 400 or more ends the transfer and its body is not delivered.
        bool failOnError = true;
        long receiveBufferSize = 0; // largest piece handed over at once; 0: libcurl's default
        bool decodeContent = false; // accept and decode every content encoding libcurl knows
        // How many redirects libcurl follows itself; 0: none, the owner decides.
        long followRedirects = 0;
    };

    // Sets the options on a handle that has none yet. Whatever the options:
    // no signals (transfers run on the engine's own threads, and libcurl's
    // time-out signals would reach any of them), and only http and https, for
    // the URL as for every redirect target. A redirect that libcurl follows
    // from an https URL stays on https: the owner's headers would otherwise
    // travel in the clear.
    static void Apply(CurlEasy& handle, const Options& options)
    {
        handle.setOption(CURLOPT_URL, options.url.c_str());
        handle.setOption(CURLOPT_NOSIGNAL, 1L);
        handle.setOption(CURLOPT_PROTOCOLS_STR, "http,https");
        const bool httpsOnly = options.followRedirects > 0 && IsHttpsUrl(options.url);
        handle.setOption(CURLOPT_REDIR_PROTOCOLS_STR, httpsOnly ? "https" : "http,https");
        if (options.followRedirects > 0) {
            handle.setOption(CURLOPT_FOLLOWLOCATION, 1L);
            handle.setOption(CURLOPT_MAXREDIRS, options.followRedirects);
        }
        if (options.userAgent)
            handle.setOption(CURLOPT_USERAGENT, options.userAgent);
        if (!options.certPath.empty())
            handle.setOption(CURLOPT_CAINFO, options.certPath.c_str());
        handle.setOption(CURLOPT_CONNECTTIMEOUT_MS, options.connectTimeoutMs);
        SetLowSpeedAbort(handle, options.lowSpeedTimeSeconds);
        handle.setOption(CURLOPT_FAILONERROR, options.failOnError ? 1L : 0L);
        if (options.receiveBufferSize > 0)
            handle.setOption(CURLOPT_BUFFERSIZE, options.receiveBufferSize);
        if (options.decodeContent)
            handle.setOption(CURLOPT_ACCEPT_ENCODING, "");
    }

    // Aborts the transfer once it stays below kLowSpeedLimit bytes per second
    // for seconds; 0 switches the abort off. Also for a handle in use.
    static void SetLowSpeedAbort(CurlEasy& handle, long seconds)
    {
        handle.setOption(CURLOPT_LOW_SPEED_LIMIT, seconds > 0 ? kLowSpeedLimit : 0L);
        handle.setOption(CURLOPT_LOW_SPEED_TIME, seconds > 0 ? seconds : 0L);
    }

    // Which of a receiver's callbacks threw.
    enum class Callback { Data, Header, Progress };

    // Hands the transfer's body to receiver->onData(data, n) and its header
    // lines to receiver->onHeader(line, n), on the thread that runs the
    // transfer. onData returns what libcurl takes of the piece: n,
    // CURL_WRITEFUNC_PAUSE to pause the transfer, anything else fails it;
    // header lines are always taken whole. A receiver with a bool onProgress()
    // is asked during the transfer, also while nothing arrives, whether it
    // goes on (false cuts it short). Nothing unwinds through libcurl: an
    // exception fails the transfer, after receiver->onCallbackFailure(which,
    // what) when the receiver has one. The receiver must outlive the transfer.
    template <typename Receiver> static void SetReceiver(CurlEasy& handle, Receiver* receiver)
    {
        handle.setOption(CURLOPT_WRITEFUNCTION, &Receive<Receiver>::Data);
        handle.setOption(CURLOPT_WRITEDATA, static_cast<void*>(receiver));
        handle.setOption(CURLOPT_HEADERFUNCTION, &Receive<Receiver>::Header);
        handle.setOption(CURLOPT_HEADERDATA, static_cast<void*>(receiver));
        if constexpr (Receive<Receiver>::kHasProgress) {
            handle.setOption(CURLOPT_XFERINFOFUNCTION, &Receive<Receiver>::Progress);
            handle.setOption(CURLOPT_XFERINFODATA, static_cast<void*>(receiver));
            handle.setOption(CURLOPT_NOPROGRESS, 0L);
        }
    }

    static bool IsHttpsUrl(const std::string& url)
    {
        static constexpr char kScheme[] = "https://";
        if (url.size() < sizeof(kScheme) - 1)
            return false;
        for (size_t i = 0; i < sizeof(kScheme) - 1; ++i) {
            if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i])
                return false;
        }
        return true;
    }

private:
    // libcurl's C callbacks for one receiver type.
    template <typename Receiver> struct Receive {
        static constexpr bool kHasProgress = requires(Receiver & r)
        {
            {
                r.onProgress()
                } -> std::convertible_to<bool>;
        };

        static size_t Data(char* data, size_t size, size_t count, void* user)
        {
            try {
                return static_cast<Receiver*>(user)->onData(data, size * count);
            } catch (const std::exception& e) {
                Failed(user, Callback::Data, e.what());
            } catch (...) {
                Failed(user, Callback::Data, "unknown exception");
            }
            return 0;
        }

        static size_t Header(char* data, size_t size, size_t count, void* user)
        {
            try {
                static_cast<Receiver*>(user)->onHeader(data, size * count);
                return size * count;
            } catch (const std::exception& e) {
                Failed(user, Callback::Header, e.what());
            } catch (...) {
                Failed(user, Callback::Header, "unknown exception");
            }
            return 0;
        }

        static int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
        {
            if constexpr (kHasProgress) {
                try {
                    return static_cast<Receiver*>(user)->onProgress() ? 0 : 1;
                } catch (const std::exception& e) {
                    Failed(user, Callback::Progress, e.what());
                } catch (...) {
                    Failed(user, Callback::Progress, "unknown exception");
                }
            }
            return 1;
        }

        static void Failed(void* user, Callback which, const char* what) noexcept
        {
            if constexpr (requires(Receiver & r) { r.onCallbackFailure(which, what); }) {
                try {
                    static_cast<Receiver*>(user)->onCallbackFailure(which, what);
                } catch (...) {
                    // Reporting must not be what unwinds through libcurl.
                }
            }
        }
    };
};
