/*
 * tavrin: the playback engine of a desktop music player.
 *
 * The host loads libtavrin.so and drives the engine through the functions
 * below. Structured arguments and results are JSON texts (UTF-8, NUL
 * terminated). Every function may be called from any host thread unless its
 * documentation says otherwise; no function lets an exception or a crash out
 * to the host.
 *
 * Conventions:
 *  - An int is a signed 32-bit integer. A boolean argument is an int (zero is
 *    false, anything else true); a boolean result is an int 0 or 1.
 *  - A string returned by a function is allocated with malloc and belongs to
 *    the host, which releases it with tavrin_free.
 *  - A string passed to a host callback lives only for the duration of that
 *    call; the host copies what it wants to keep.
 *  - A host callback is a function pointer with a user pointer, passed back
 *    as the callback's last argument.
 */
#ifndef TAVRIN_H
#define TAVRIN_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(TAVRIN_BUILDING_LIBRARY)
#define TAVRIN_EXPORT __attribute__((visibility("default")))
#else
#define TAVRIN_EXPORT
#endif

/*
 * Releases a string that a tavrin function returned. Null is accepted and
 * ignored. Strings not returned by tavrin must not be passed.
 */
TAVRIN_EXPORT void tavrin_free(void* pointer);

/* ------------------------------------------------------------------------
 * Logging
 * ------------------------------------------------------------------------ */

/*
 * Log levels: 0 error, 1 warning, 2 info, 3 debug. Nothing is filtered by
 * level; other values are passed through unchanged.
 *
 * The log callback receives every line the engine logs, unredacted, without
 * time, level name or tag. It runs on the thread that logs: any engine thread
 * (audio threads included) or a host thread inside a tavrin call. It must be
 * thread-safe, must return quickly and must not call tavrin_set_logger_callback.
 */
typedef void (*tavrin_log_cb)(int level, const char* message, void* userData);

/* Registers the log callback (NULL switches it off). Lines logged earlier are
 * not replayed. */
TAVRIN_EXPORT void tavrin_set_logger_callback(tavrin_log_cb callback, void* userData);

/*
 * Starts rotating file logging at basePath (basePath + ".log", then
 * basePath + ".1.log" to ".5.log"). Only the first call with a non-empty path
 * does anything; NULL is ignored. Token and password values are redacted in
 * the files.
 */
TAVRIN_EXPORT void tavrin_initialize_file_logging(const char* basePath);

/* Logs the host's own line to the log callback and the log file (tag
 * "Tavrin"). A NULL message is refused with a logged error. */
TAVRIN_EXPORT void tavrin_send_log(int level, const char* message);

/* ------------------------------------------------------------------------
 * Host fetches
 * ------------------------------------------------------------------------ */

/*
 * Fetch callbacks. All three run on the engine's "Network Manager" thread
 * (completions of fetches that never started run on the thread calling
 * tavrin_network_initialize). They may start or cancel fetches; they must
 * return, since a blocked callback holds up every other fetch.
 *
 * progress: bytes received so far and the expected total (0 when unknown),
 * at most every 250 ms, only for fetches with "progress": true.
 *
 * complete: once per fetch. code is the HTTP status, the negated libcurl
 * error code of a failed transfer, -100 when the transfer machinery failed,
 * -10000 when cancelled, -10001 when the download file could not be written,
 * or 0 for a fetch completed by tavrin_network_initialize before it started.
 * headersJson is an object of the response headers (lower-case names, string
 * values). body points at bodyLength bytes followed by a NUL; with
 * responseType "arraybuffer" they are the raw bytes, otherwise the text
 * cleaned to valid UTF-8 (invalid bytes become "?"). fileBytes is the number
 * of body bytes received. Every pointer is valid only during the call.
 *
 * eventsource: one server-sent event message (event name, data), only for
 * fetches with "eventSource": true.
 */
typedef void (*tavrin_net_progress_cb)(
    int requestId, unsigned long long received, unsigned long long expected, void* userData);
typedef void (*tavrin_net_complete_cb)(int requestId, int code, const char* headersJson, const char* body,
    unsigned long long bodyLength, const char* responseType, unsigned long long fileBytes, void* userData);
typedef void (*tavrin_net_eventsource_cb)(int requestId, const char* event, const char* data, void* userData);

/* Resets the fetch service: running fetches complete later with -10000,
 * queued ones that never started complete at once, on this thread, with 0. */
TAVRIN_EXPORT void tavrin_network_initialize(void);

/* Registers the three fetch callbacks (each may be NULL) with one userData.
 * Register before the first fetch that should report back. */
TAVRIN_EXPORT void tavrin_network_set_request_callbacks(tavrin_net_progress_cb progress,
    tavrin_net_complete_cb complete, tavrin_net_eventsource_cb eventSource, void* userData);

/*
 * Starts a fetch and returns at once. fetchJson is an object:
 *   "id" (int, 0): given back in every callback, used by tavrin_network_cancel
 *   "verb" (string): the method; "uri" (string): the URL
 *   "timeout" (int, 30000): connect time-out in milliseconds
 *   "data" (string): request body; "dataFile" (string): a file sent as the body
 *   "offset" (int, 0): start offset of the transfer
 *   "headers" (object): request headers; string or integer values
 *   "file" (string): download the response into this file
 *   "progress" (bool), "eventSource" (bool): see the callbacks
 *   "responseType" (string): "arraybuffer" hands the body over as raw bytes
 * Text that is not JSON (or NULL) makes no fetch and no callback; JSON that is
 * not an object makes a fetch with every default, which fails.
 */
TAVRIN_EXPORT void tavrin_network_fetch(const char* fetchJson);

/* Cancels a fetch: it completes later with -10000. Unknown ids are ignored. */
TAVRIN_EXPORT void tavrin_network_cancel(int requestId);

/* ------------------------------------------------------------------------
 * Local HTTP server
 * ------------------------------------------------------------------------ */

/*
 * The HTTP request callback receives each request of the local server as
 * JSON: {"id":<64-bit id>,"method":"get"|"post"|"put"|"delete"|"options",
 * "path":<target before "?">,"query":<after "?">,"remoteAddress":<text>,
 * "headers":{<lower-case name>:<value>,...}}. It runs on the "HTTP Server"
 * thread, which serves every connection: it must return promptly and must not
 * call tavrin_http_start or tavrin_http_stop (refused there). The request may
 * be answered from any thread, also from inside the callback, with
 * tavrin_http_complete_request, tavrin_http_send_data or tavrin_http_send_file.
 * Without a callback every request is answered with status 500.
 */
typedef void (*tavrin_http_request_cb)(const char* requestJson, void* userData);

/* Starts the local server on port (0: the system chooses), stopping a running
 * one first. Returns the port listened on, or -1. */
TAVRIN_EXPORT int tavrin_http_start(int port);

/* Stops the server; pending requests are dropped without an answer. */
TAVRIN_EXPORT void tavrin_http_stop(void);

/* Registers the HTTP request callback (NULL switches it off). */
TAVRIN_EXPORT void tavrin_http_set_request_callback(tavrin_http_request_cb callback, void* userData);

/*
 * Answers request id: status line and headers the first time, then body.
 * headersJson is an object of header names to string values (NULL, invalid or
 * non-string members give no headers); body NULL is the empty body. more 0
 * ends the response; more non-zero sends body as one chunk and keeps the
 * response open for tavrin_http_send_data or another call. reserved has no
 * effect. Ids that are not pending are ignored.
 */
TAVRIN_EXPORT void tavrin_http_complete_request(
    long long requestId, int status, const char* headersJson, const char* body, int more, int reserved);

/* Sends len bytes as one more chunk of an open response; len 0 ends it.
 * Returns 1 unless the id is not pending, the client went away, or the
 * arguments are invalid (negative len, NULL data with len > 0). */
TAVRIN_EXPORT unsigned char tavrin_http_send_data(long long requestId, const void* data, int len);

/* Answers request id with the file at path, streamed; headersJson as for
 * tavrin_http_complete_request. A NULL path is refused with a logged error. */
TAVRIN_EXPORT void tavrin_http_send_file(long long requestId, const char* headersJson, const char* path);

/* ------------------------------------------------------------------------
 * Images and visualiser
 * ------------------------------------------------------------------------ */

/*
 * Dominant colours of the four corner regions of an image of width x height
 * pixels of 4 bytes (red, green, blue, ignored), rows packed. Returns a JSON
 * array of "#RRGGBB" texts (five per corner that yields colours: top-left,
 * top-right, bottom-right, bottom-left), or an empty array. The pixels are
 * only read during the call. The result belongs to the host (tavrin_free);
 * NULL only when it could not be allocated.
 */
TAVRIN_EXPORT char* tavrin_analyze_image(const unsigned char* pixels, int width, int height);

/* Four "#RRGGBB" corner colours of a circular gradient for the image, as a
 * JSON array (empty when the image yields none). Freed with tavrin_free. */
TAVRIN_EXPORT char* tavrin_analyze_image_circular_gradient(
    const unsigned char* pixels, int width, int height);

/* Configures the visualiser (booleans as ints; smoothing 0 to 1, NaN = 0.3). */
TAVRIN_EXPORT void tavrin_set_visualizer(int usesHistory, int usesFrequency, int usesPeaks, float smoothing);

/*
 * One host frame of the visualiser; call from one thread, once per frame.
 * Returns 1 when anything changed: then each texture that changed is copied
 * into its buffer (frequency 512 bytes, history 8192, palette 512, loudness
 * 1024; at most the buffer's length; a NULL buffer or a length of 0 or less is
 * skipped) and the non-NULL scalar pointers receive the crossfade progress
 * (0 to 1), the history row written last (-1 before the first) and the
 * playback progress in percent. Returns 0 and touches nothing otherwise,
 * always before tavrin_set_visualizer.
 */
TAVRIN_EXPORT int tavrin_tick_visualizer(unsigned char* frequency, int frequencyLength,
    unsigned char* history, int historyLength, unsigned char* palette, int paletteLength,
    unsigned char* loudness, int loudnessLength, float* crossfade, int* historyIndex, float* progress);

/* The loudness curve of the playing track (count values in dB). */
TAVRIN_EXPORT void tavrin_send_visualizer_loudness(const float* values, int count);

/* The palette colours (count values 0xRRGGBB). */
TAVRIN_EXPORT void tavrin_send_visualizer_palette(const int* colors, int count);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_H */
