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
 *    as the callback's last argument. Callbacks run synchronously on the
 *    engine thread named in their documentation; the engine waits for them,
 *    so they must be thread-safe and must return. Only the state callback
 *    runs while the engine holds a lock the host could need (see there).
 *  - Text arguments are NUL-terminated UTF-8. NULL is accepted only where a
 *    function says so; elsewhere a NULL text is refused with a logged error
 *    and the call does nothing else.
 *  - JSON arguments are standard JSON (no comments, trailing commas, NaN or
 *    Infinity). A JSON argument that does not parse makes the call do nothing
 *    and log nothing, except where a function says otherwise. A member that
 *    is missing or of another type takes its default; an int member must be
 *    written without fraction or exponent and fit 32 bits (320.0 is no int).
 *  - JSON results are compact (no white space), with keys in the documented
 *    order; numbers documented as doubles are written with a fraction (0.0).
 *  - Negative sizes and counts, and floats that are not finite, are refused
 *    with a logged error where a function takes them.
 *
 * Calling order: tavrin_set_plugin_path before the first call that creates
 * the player (tavrin_init, and every player function documented as creating
 * it); tavrin_set_audio_session_id before the first tavrin_enqueue;
 * tavrin_set_cert_path and tavrin_set_player_info before the first transfer;
 * each callback before the events it should see (nothing is replayed).
 *
 * Files: the disk cache lives in $XDG_CACHE_HOME/Zembrid/Media, or in
 * ~/.cache/Zembrid/Media ($HOME/.cache) when XDG_CACHE_HOME is unset or not
 * an absolute path. Log files are written only where
 * tavrin_initialize_file_logging says.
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
 * Lifecycle, paths and identity
 *
 * The engine has no handles: each function reaches a process-wide part of it
 * that is made on first use and never destroyed.
 * ------------------------------------------------------------------------ */

/* Creates the player if needed (audio library set-up and add-ons, no output
 * device yet). Returns an opaque non-zero value, the same on every call, or 0
 * when the player could not be made. */
TAVRIN_EXPORT long long tavrin_init(void);

/*
 * Stops playback (the current item fades out, the queue is emptied) and
 * switches off the state, log, device-change, fetch, network-cost and HTTP
 * request callbacks. The analysis and cache-complete callbacks stay. The
 * engine itself goes on: the local HTTP server, running fetches and file
 * logging keep running, and the host may register callbacks again and keep
 * using it. Creates the player if needed.
 *
 * Log lines logged before the call reach the log callback before it returns
 * (see tavrin_log_cb). A state report already in progress may still be
 * running when it returns: a host that is about to free what its state
 * callback uses calls tavrin_disable_state_changes first, which waits for it.
 */
TAVRIN_EXPORT void tavrin_destroy(void);

/* The folder of the audio library's format add-ons. Read once, when the
 * player is created: call before anything creates it. */
TAVRIN_EXPORT void tavrin_set_plugin_path(const char* folder);

/* The certificate bundle (PEM file) for TLS transfers; libcurl's default
 * bundle until set. Transfers set up afterwards use it. */
TAVRIN_EXPORT void tavrin_set_cert_path(const char* path);

/* The platform audio-session id handed to output initialisation (-1 until
 * set; unused on Linux). Call before the first tavrin_enqueue. */
TAVRIN_EXPORT void tavrin_set_audio_session_id(int sessionId);

/* Switches the raw stream recordings on or off (diagnostics): streams made
 * afterwards write the samples they deliver, as interleaved 32-bit floats, to
 * "Zembrid<name>StreamRecording-<n>.raw" files in the cache folder. */
TAVRIN_EXPORT void tavrin_set_audio_stream_recording(int enabled);

/*
 * The client identity sent to media servers, an object with the optional
 * string members "clientIdentifier", "platform", "platformVersion",
 * "product", "version", "device", "deviceName" and "username" (stored, never
 * sent). A present member that is not a string clears its field; an absent
 * one keeps it; other members are ignored; of a member given twice the first
 * counts. Text that is not JSON changes nothing. Creates the player if
 * needed (unless the text does not parse).
 */
TAVRIN_EXPORT void tavrin_set_player_info(const char* playerInfoJson);

/* ------------------------------------------------------------------------
 * Logging
 * ------------------------------------------------------------------------ */

/*
 * Log levels: 0 error, 1 warning, 2 info, 3 debug. Nothing is filtered by
 * level; other values are passed through unchanged.
 *
 * The log callback receives every line the engine logs, unredacted, without
 * time, level name or tag, in the order the lines were logged. It runs on the
 * engine's "Log Delivery" thread, one line at a time, with no engine lock
 * held: it may call any tavrin function (also ones that log; their lines
 * follow later) and take the host's own locks. A line therefore reaches it a
 * little after the call that logged it; tavrin_set_logger_callback and
 * tavrin_destroy return only once every line logged before them has been
 * delivered, and lines still waiting when the process exits are delivered
 * during exit. A callback that does not return holds up the lines after it
 * (those functions then wait at most 5 s for it); while it is stuck, lines
 * beyond the first 100000 waiting are dropped and counted in a warning line.
 */
typedef void (*tavrin_log_cb)(int level, const char* message, void* userData);

/* Registers the log callback (NULL switches it off). Lines logged earlier are
 * not replayed. Lines logged for the callback registered before are handed to
 * it before this returns, so the host may then let go of what it uses. Called
 * from inside the log callback, it delivers the waiting lines there. */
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
 * Queue and transport
 *
 * Every function of this section except tavrin_set_output_is_bluetooth
 * creates the player if needed. None waits for the audio: opening, seeking
 * and fading run on the engine's own threads.
 * ------------------------------------------------------------------------ */

/*
 * Appends one item to the play queue. itemJson is an object:
 *   "identifier" (string): the host's id of the queue entry, reported back in
 *     the state JSON and used by tavrin_remove
 *   "parts" (array): the playable files or streams of the item in order of
 *     preference, each {"endpoint": string (a full http(s) URL, a server path
 *     beginning with "/", or "file://" and an absolute path), "bitrate": int
 *     kbps, "container": string (e.g. "flac", "mp3", "mp4", "ogg", "wav"),
 *     "codec": string (e.g. "flac", "mp3", "aac", "alac", "vorbis", "opus",
 *     "pcm_s16le"), "sampleRate": int Hz, "channels": int}
 *   "source" (string), "token" (string), "sourceVersion" (string) and
 *     "connections" (array of {"uri": string, "local": bool, "relay": bool}):
 *     the media server the item comes from and how to reach it. Every item
 *     that is not a "file://" one needs a connection: the media is fetched
 *     only through one, also for a full URL (give it the URL's origin, as
 *     {"uri": "https://host:port"}); without one no transfer starts
 *   "key" (string): the item's server path; "ratingKey" (string): enters
 *     the item's cache uuid (below)
 *   "startOffset", "endOffset" (int ms; -1: none), "displayOffset" (int ms)
 *   "duration" (int ms)
 *   "gain" (number, dB; below -1000: no gain)
 *   "startRamp", "endRamp" (strings): loudness ramps, points "dB seconds"
 *     joined by ";" in order of rising loudness (see Crossfades below)
 *   "longFormAudio" (bool): an audiobook or podcast episode
 *   "paused" (bool): queue the item paused (only the first item of an empty
 *     queue can start playing; later items follow it)
 * Text that is not JSON queues nothing; JSON that is not an object queues an
 * item of defaults (which fails to play and reads "error").
 *
 * An item that cannot be played (no part that opens, a file that does not
 * decode) stays current with the state "error" (and "duration" -1.0) until
 * the host removes it with tavrin_remove; the item after it plays then.
 *
 * Crossfades. The end ramp of an item and the start ramp of the next one
 * decide how long the two overlap. A start ramp gives the loudness against
 * the time from the item's start, an end ramp against the time before its
 * end. On each side the engine finds the time at which the ramp reaches the
 * target loudness, -16.0 dB minus the item's "gain" (0 without a gain),
 * interpolating linearly between points (a ramp that never reaches it gives
 * 0 s; one whose first point is above it gives that point's time). The
 * overlap is the end ramp's time plus the start ramp's time, at most 15 s;
 * 0 (or an empty ramp on either side) means no crossfade, and the items join
 * gaplessly where their formats allow. The next item starts that long before
 * the current one ends and ramps in for its start ramp's time (at most
 * 15 s); the state names it as the current item once it has played that
 * long, i.e. once the old item has less than its end ramp's time left.
 * Example: "-30.0 0.5;-20.0 1.0;-12.0 2.0" reaches -16 dB after 1.5 s, so an
 * item with it as "endRamp" followed by one with it as "startRamp" overlap by
 * 3 s, and the state switches to the second item 1.5 s before the first ends.
 * The switch goes by what has been decoded, which runs ahead of what is heard
 * (the state's "time") by what the output still holds: up to about half a
 * second, so the second item's first reported time can be that much under
 * its start ramp's time.
 *
 * The cache uuid. Each item's disk cache entry, analysis and completion
 * reports are named by its uuid, 64 lower-case hex digits of a SHA-256: of
 * the text H + "-" + R, where H is the "source" without its scheme (the text
 * up to and including the first "://") and from its first "/" on, and R the
 * "ratingKey" ("srv://0a1b2c/library" with rating key "42" hashes
 * "0a1b2c-42"). When H or R is empty that text says too little, and the
 * uuid is the SHA-256 of H + "-" + R + " " + L instead, L being the first
 * part's "endpoint", prefixed by the first connection's "uri" when it is a
 * server path ("-" + " " + "http://host:32400/library/parts/1/file.flac"
 * for an item with neither). tavrin_set_analysis_set,
 * tavrin_set_cache_completion_set, tavrin_inject_track_analysis,
 * tavrin_promote_cached_media_file and tavrin_assimilate_offline_media_file
 * take this uuid; the analysis and cache-complete callbacks give it back.
 */
TAVRIN_EXPORT void tavrin_enqueue(const char* itemJson);

/* Removes the queue entry with this identifier (the first, when it was
 * queued twice), fading it out if it plays; the entry after it plays at once.
 * Unknown identifiers change nothing. */
TAVRIN_EXPORT void tavrin_remove(const char* identifier);

/*
 * Hands the player the media server's play queue, from which items after the
 * next one are cached ahead. connectionsJson is an array of connection
 * objects as in the item JSON; text that is not JSON or not an array gives
 * the source no connections (the play queue is set all the same).
 */
TAVRIN_EXPORT void tavrin_set_play_queue(const char* source, const char* sourceVersion,
    const char* playQueuePath, const char* token, const char* connectionsJson);

/* Seeks the current item to positionMs (from its start), or by distanceMs
 * (negative: back). Returns at once; the seek runs on an engine thread. */
TAVRIN_EXPORT void tavrin_seek_time(int positionMs);
TAVRIN_EXPORT void tavrin_seek_relative(int distanceMs);

/* Pauses with a 300 ms fade, or at once when immediate is non-zero. */
TAVRIN_EXPORT void tavrin_pause(int immediate);

/* Resumes (the volume fades in over 300 ms). */
TAVRIN_EXPORT void tavrin_resume(void);

/* Pauses when playing, resumes when paused; nothing without a current item. */
TAVRIN_EXPORT void tavrin_play_pause(void);

/* Stops: the current item fades out (150 ms) and the queue is emptied. */
TAVRIN_EXPORT void tavrin_stop(void);

/* An audio interruption began (started non-zero) or ended. duckOnly lowers
 * the volume to at most 50% instead of pausing; shouldResume at the end
 * resumes what the interruption paused. */
TAVRIN_EXPORT void tavrin_on_interruption(int started, int shouldResume, int duckOnly);

/* The output volume in percent (100: unchanged). */
TAVRIN_EXPORT void tavrin_set_volume(float volume);

/* The playback rate (1.0: normal speed; pitch is kept). */
TAVRIN_EXPORT void tavrin_set_rate(float rate);

/* Loops the current item (non-zero) or stops looping it. */
TAVRIN_EXPORT void tavrin_set_looping(int looping);

/* Whether the output is a Bluetooth device; stored only. Does not create the
 * player. */
TAVRIN_EXPORT void tavrin_set_output_is_bluetooth(int bluetooth);

/* The identifiers of the current and the next item, as a JSON array of zero
 * to two strings. Freed with tavrin_free; NULL only when out of memory. */
TAVRIN_EXPORT char* tavrin_get_queue(void);

/* ------------------------------------------------------------------------
 * State reports
 * ------------------------------------------------------------------------ */

/*
 * The state JSON, an object with exactly these fourteen keys in this order:
 *   "state": "playing", "paused", "buffering", "error" or "stopped"
 *   "time": position in the current item, seconds (-1.0 when none)
 *   "duration": duration of the current item, seconds (0.0 while it still
 *     opens, when the state already reads "playing"; -1.0 for an item in
 *     "error"; 0.0 when nothing is queued)
 *   "volume": the set volume, percent
 *   "identifier": the current item's identifier ("" when none)
 *   "buffered": how far into the current item's file the engine has its
 *     bytes, percent of the file's length: the furthest of what the disk
 *     cache holds, the end of the read-ahead window in memory and how far the
 *     download has got. It is not the share that is cached: after a seek it
 *     can read high (up to 100) while the file is only partly on disk. 100
 *     once the whole file is cached, 0 while its length is unknown or with no
 *     item. Rounded to a whole number (halves away from zero) and written as
 *     a double (42.0)
 *   "rate": playback rate of the current item (0.0 when none)
 *   "dynamicBoost", "silenceCompression": those effects are active (bools)
 *   "container", "codec": of the part being played (strings)
 *   "bitrate": of the part being played, kbps (integer)
 *   "transcoding": the item plays from a server transcode (bool)
 *   "looping": the current item loops (bool)
 * Numbers other than "bitrate" are doubles; a value that is not finite is
 * written as 0.0. Texts are written as JSON escapes them (control characters,
 * NUL included, as \u00XX), other characters unchanged; a piece of a text
 * that is not valid UTF-8 becomes one U+FFFD. The same holds for the queue
 * and device JSON.
 */

/* The state now, as state JSON. Freed with tavrin_free; NULL only when out of
 * memory. Reading the state may itself start opening the next item once the
 * current one is fully cached. */
TAVRIN_EXPORT char* tavrin_get_state(void);

/*
 * The state callback receives state JSON when the state changes (the state
 * word, the item, its duration, the volume, the effects, the position by more
 * than the maximum interval, the buffered share by more than 2 points) and at
 * least every maximum interval. When the item changes, one last report for
 * the old item comes before the first for the new one. It runs on the
 * "Player State Thread" while the engine holds its state-report lock: it must
 * not call tavrin_enable_state_changes or tavrin_disable_state_changes. A
 * report may still run after tavrin_destroy or tavrin_set_state_callback
 * returns; after tavrin_disable_state_changes returns, none does.
 */
typedef void (*tavrin_state_cb)(const char* stateJson, void* userData);

/* Registers the state callback (NULL switches it off). */
TAVRIN_EXPORT void tavrin_set_state_callback(tavrin_state_cb callback, void* userData);

/* The longest time between two state reports, in seconds (5 by default; 0:
 * a report every 200 ms). Negative values, or more than 2147483 seconds, are
 * refused with a logged error. */
TAVRIN_EXPORT void tavrin_set_state_change_max_interval(int seconds);

/* Switches state reports on (one report follows at once) or off (after it
 * returns no report is in progress and none follows). On at start. */
TAVRIN_EXPORT void tavrin_enable_state_changes(void);
TAVRIN_EXPORT void tavrin_disable_state_changes(void);

/* ------------------------------------------------------------------------
 * Audio and network settings
 *
 * Each creates the player if needed and stores its value; where a value
 * takes effect at once on what plays, that is said. Switches are ints (zero
 * off). Floats that are not finite are refused with a logged error.
 * ------------------------------------------------------------------------ */

/* The equaliser: frequencyCount band frequencies (Hz) and gainCount band
 * gains (dB). Counts that differ change nothing; a negative count, NULL
 * values for a positive count or a gain that is not finite is refused. Takes
 * effect at once. */
TAVRIN_EXPORT void tavrin_set_equalizer_values(
    const int* frequencies, int frequencyCount, const float* gains, int gainCount);

/* The equaliser's preamp in dB; at once. */
TAVRIN_EXPORT void tavrin_set_equalizer_preamp(float gain);

/* The preamp added to each item's gain, dB; items opened afterwards. */
TAVRIN_EXPORT void tavrin_set_preamp(float gain);

/* Dynamic-range compression of long-form items; at once. */
TAVRIN_EXPORT void tavrin_set_dynamic_boost(int enabled);

/* Shortening of long silences in long-form items; at once. */
TAVRIN_EXPORT void tavrin_set_silence_compression(int enabled);

/* The limiter on items with a gain (music); at once. */
TAVRIN_EXPORT void tavrin_set_limiter(int enabled);

/* The gain of DSD sources, dB, truncated to a whole number; values beyond
 * the int range are refused. */
TAVRIN_EXPORT void tavrin_set_dsd_gain(float gain);

/* The resampler's quality (0 lowest to 4 highest). */
TAVRIN_EXPORT void tavrin_set_sample_rate_quality(int quality);

/* Mix multichannel sources down to stereo. */
TAVRIN_EXPORT void tavrin_set_mixdown_to_stereo(int enabled);

/* The bitrate (kbps) and stereo down-mix asked of server transcodes. */
TAVRIN_EXPORT void tavrin_set_conversion_bitrate(int kbps);
TAVRIN_EXPORT void tavrin_set_conversion_mixdown_to_stereo(int enabled);

/* Stored only. */
TAVRIN_EXPORT void tavrin_set_high_quality_visualizers(int enabled);

/* Whether the output follows the source's sample rate: 0 never, 1 when the
 * output is opened, 2 for every item. */
TAVRIN_EXPORT void tavrin_set_source_matching_mode(int mode);

/* The preferred audio implementation's name (NULL: none). A changed name
 * resets the output device at once; an unchanged one does nothing. The
 * player is created only when the name changes. */
TAVRIN_EXPORT void tavrin_set_preferred_audio_implementation(const char* implementation);

/* Exclusive use of the output device; stored, and used when the output goes
 * idle (stopped rather than paused). */
TAVRIN_EXPORT void tavrin_set_exclusive_mode(int enabled);

/* Stored only; negative sizes are refused. */
TAVRIN_EXPORT void tavrin_set_buffer_size(int size);

/* Parts above this bitrate (kbps; 0: no limit) are transcoded by the server,
 * on Wi-Fi and on cellular networks. */
TAVRIN_EXPORT void tavrin_set_transcode_bitrate_threshold_wifi(int kbps);
TAVRIN_EXPORT void tavrin_set_transcode_bitrate_threshold_cellular(int kbps);

/* How many items ahead are cached, on Wi-Fi and on cellular networks;
 * negative counts are refused. */
TAVRIN_EXPORT void tavrin_set_caching_limit_wifi(int items);
TAVRIN_EXPORT void tavrin_set_caching_limit_cellular(int items);

/* Play the host's downloaded copy of an item: 0 never, 1 on cellular
 * networks, 2 always. */
TAVRIN_EXPORT void tavrin_set_prefer_downloaded_media(int prefer);

/* The speed limit of caching ahead, Mbit/s (0: none). */
TAVRIN_EXPORT void tavrin_set_precache_network_speed(int mbits);

/* The kind of network the host is on (1 cellular; other values are other
 * kinds, -1 not reported). The same kind twice changes nothing. */
TAVRIN_EXPORT void tavrin_on_network_changed(int networkType);

/* ------------------------------------------------------------------------
 * Disk cache and offline files
 *
 * None of these creates the player. An item's uuid names its cache entry:
 * a plain file name; anything else is refused with a logged error.
 * ------------------------------------------------------------------------ */

/* Deletes every cache entry not in use. */
TAVRIN_EXPORT void tavrin_clear_cache(void);

/* The cache's size limit in megabytes; every call but the first starts a
 * cleanup. Negative sizes are refused. */
TAVRIN_EXPORT void tavrin_set_cache_max_size(int megabytes);

/* The host's offline storage folders, a JSON array of texts (other elements
 * skipped). Text that is not a JSON array changes nothing; [] empties it. */
TAVRIN_EXPORT void tavrin_set_offline_media_paths(const char* foldersJson);

/* Fills the playback-cache file cachePath from the offline copy of the item,
 * when downloaded media are preferred on this network. 1 on success, else 0. */
TAVRIN_EXPORT int tavrin_assimilate_offline_media_file(const char* uuid, const char* cachePath);

/* Moves the item's complete cache entry to destination in the offline
 * storage: 0 no entry, 1 done (or already there), 2 the entry is partial,
 * 3 refused or failed. */
TAVRIN_EXPORT int tavrin_promote_cached_media_file(const char* uuid, const char* destination);

/* A hard link to source at destination where the file system allows, else a
 * copy; never replaces a file. 1 on success, else 0. */
TAVRIN_EXPORT int tavrin_hard_link_file(const char* source, const char* destination);

/* 1 when the offline folders and the cache share a file system with hard
 * links, else 0. */
TAVRIN_EXPORT int tavrin_offline_filesystem_supports_hardlinks(void);

/*
 * The cache-complete callback receives the uuid of an item of the cache
 * completion set once its file is fully cached, at most once while it stays
 * in the set. It runs on an engine worker thread.
 */
typedef void (*tavrin_cache_complete_cb)(const char* uuid, void* userData);

/* Registers the cache-complete callback (NULL switches it off: completions
 * meanwhile are reported once a callback is registered and the set is given
 * again). Creates the player if needed. */
TAVRIN_EXPORT void tavrin_set_cache_complete_callback(tavrin_cache_complete_cb callback, void* userData);

/* The uuids (JSON array of texts) whose completed caching the host wants to
 * hear of; those already fully cached are reported at once. NULL or text
 * that is not a JSON array changes nothing. Creates the player if needed. */
TAVRIN_EXPORT void tavrin_set_cache_completion_set(const char* uuidsJson);

/* ------------------------------------------------------------------------
 * Output devices
 * ------------------------------------------------------------------------ */

/*
 * The output devices as a JSON array of objects with these keys in order:
 *   "uuid" (string, the device's stable id: the sound server's sink name),
 *   "name" (string), "enabled" (bool), "defaulted" (bool: the system's
 *   default output), "flags" (integer), "transport" (four characters such as
 *   "bltn", "usb ", "blue", "hdmi", "virt"; "" when unknown), "formats"
 *   (array) and "activeFormat", formats being objects {"sampleRate": Hz,
 *   "bitDepth": bits, "channels": n}.
 * The first entry (when a sound server answers) is "Default", which follows
 * the system's default output; without a sound server the list is empty and
 * the engine plays to its "No sound" device. Freed with tavrin_free; NULL
 * only when out of memory. Creates the player.
 */
TAVRIN_EXPORT char* tavrin_get_audio_devices(void);

/* Plays to the device with this uuid ("": the system's default output). A
 * changed choice rebuilds the output at once. Creates the player. */
TAVRIN_EXPORT void tavrin_set_audio_device(const char* uuid);

/*
 * The device-change callback receives the name of the output device in use
 * whenever it differs from the name reported last (once after the start when
 * a sound server answers; without one the engine plays to its "No sound"
 * device and the callback is not called at the start); detail is always "".
 * It runs on the thread that registers it or calls tavrin_set_audio_device,
 * or on an engine worker thread when the system's default output changes.
 */
typedef void (*tavrin_device_changed_cb)(const char* deviceName, const char* detail, void* userData);

/* Registers the device-change callback (NULL switches it off) and reports
 * the current device at once, unless its name was reported last. Creates the
 * player. */
TAVRIN_EXPORT void tavrin_set_audio_device_change_callback(tavrin_device_changed_cb callback, void* userData);

/* ------------------------------------------------------------------------
 * Loudness analysis
 * ------------------------------------------------------------------------ */

/*
 * The analysis callback receives the loudness analysis of a fully cached
 * item of the analysis set, as JSON: {"uuid": string, "startRamp": [{"t":
 * seconds, "db": dB}, ...], "endRamp": [...], "seekprint": [LUFS, ...] (up to
 * 128 numbers), "analysisVersion": 1}. It runs on the "tavrin-analyzer"
 * thread. Results that arrive without a callback are dropped.
 */
typedef void (*tavrin_analysis_cb)(const char* analysisJson, void* userData);

/* Registers the analysis callback (NULL switches it off). Creates the
 * player. */
TAVRIN_EXPORT void tavrin_set_analysis_callback(tavrin_analysis_cb callback, void* userData);

/* The uuids (JSON array of texts) the host wants analysed: those already
 * fully cached are analysed at once, the others when their caching
 * completes; uuids left out are cancelled. NULL or text that is not a JSON
 * array changes nothing. Creates the player. */
TAVRIN_EXPORT void tavrin_set_analysis_set(const char* uuidsJson);

/* Gives the current or next item with this uuid the loudness ramps of an
 * earlier analysis, {"startRamp": [{"t", "db"}, ...], "endRamp": [...]}, and
 * re-times their crossfade. Either text NULL: nothing happens. Malformed JSON
 * is logged as a warning and changes nothing. Creates the player. */
TAVRIN_EXPORT void tavrin_inject_track_analysis(const char* uuid, const char* rampsJson);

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
 *   "offset" (integer, 0): start offset of the transfer in bytes, up to
 *     2^63 - 1; a negative offset is refused with a logged error (no fetch,
 *     no callback)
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

/*
 * The cost of the current network path: constrained (always 0 on Linux) and
 * expensive (a metered connection), each 0 or 1. Called once at registration
 * on the registering thread, then on every change on the engine's network
 * monitor thread; one change of the path gives two calls, the first with the
 * new constrained flag and the old expensive flag.
 */
typedef void (*tavrin_net_cost_change_cb)(int constrained, int expensive, void* userData);

/* Registers the network-cost callback (NULL switches it off) and reports the
 * current cost at once. Creates the player if needed. */
TAVRIN_EXPORT void tavrin_network_set_cost_change_callback(
    tavrin_net_cost_change_cb callback, void* userData);

/* ------------------------------------------------------------------------
 * Local HTTP server
 * ------------------------------------------------------------------------ */

/*
 * The HTTP request callback receives each request of the local server as
 * JSON: {"id":<64-bit id>,"method":"get"|"post"|"put"|"delete"|"options",
 * "path":<target before "?">,"query":<after "?">,"remoteAddress":<text>,
 * "headers":{<lower-case name>:<value>,...}}. Bytes of the path, the query
 * and the headers that are not valid UTF-8 arrive as U+FFFD. It runs on the
 * "HTTP Server" thread, which serves every connection: it must return promptly.
 * It may not call tavrin_http_start or tavrin_http_stop: they are refused
 * there (the log callback, which runs on a thread of its own, may call
 * them). The request may be answered from any thread, also from
 * inside the callback, with tavrin_http_complete_request,
 * tavrin_http_send_data or tavrin_http_send_file.
 * Without a callback every request is answered with status 500.
 */
typedef void (*tavrin_http_request_cb)(const char* requestJson, void* userData);

/* Starts the local server on port (0: the system chooses), stopping a running
 * one first. It listens on every IPv6 and IPv4 address (IPv4 only on a machine
 * without IPv6). Returns the port listened on, or -1, also when another socket
 * already holds the port on either. */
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

/*
 * Sends len bytes as one more chunk of an open response; len 0 ends it.
 * Returns 1 unless the id is not pending, the client went away, or the
 * arguments are invalid (negative len, NULL data with len > 0).
 * Back-pressure: when more than 4 MiB of the response already wait for a
 * client that reads slower than the host sends, the call blocks until the
 * client has taken enough. It waits as long as the client keeps taking data,
 * giving it the server's idle time-out (10 s) each time, and returns 0 when
 * the connection closes meanwhile or the client took nothing for that long
 * (the connection is then closed). Called on the "HTTP Server" thread (inside
 * the request callback) it never blocks.
 */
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

/* Negative sizes, or NULL pixels for a non-empty image, are refused with a
 * logged error and give an empty array. */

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
