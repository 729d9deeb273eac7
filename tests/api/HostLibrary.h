#pragma once

// The engine as a host sees it: libtavrin.so opened with dlopen and every
// export resolved by name. Only the public header is included, for the
// function types; nothing of the library is linked.
#include <tavrin/tavrin.h>

#include <string>
#include <vector>

// Every export of the library, without its "tavrin_" prefix.
// clang-format off
#define TAVRIN_HOST_EXPORTS(X) \
    X(free) \
    X(init) \
    X(destroy) \
    X(set_plugin_path) \
    X(set_cert_path) \
    X(set_audio_session_id) \
    X(set_player_info) \
    X(enqueue) \
    X(remove) \
    X(set_play_queue) \
    X(seek_time) \
    X(seek_relative) \
    X(pause) \
    X(resume) \
    X(play_pause) \
    X(stop) \
    X(on_interruption) \
    X(set_volume) \
    X(set_rate) \
    X(set_looping) \
    X(set_output_is_bluetooth) \
    X(get_queue) \
    X(get_state) \
    X(set_state_callback) \
    X(set_state_change_max_interval) \
    X(enable_state_changes) \
    X(disable_state_changes) \
    X(set_equalizer_values) \
    X(set_equalizer_preamp) \
    X(set_preamp) \
    X(set_dynamic_boost) \
    X(set_silence_compression) \
    X(set_limiter) \
    X(set_dsd_gain) \
    X(set_sample_rate_quality) \
    X(set_mixdown_to_stereo) \
    X(set_conversion_bitrate) \
    X(set_conversion_mixdown_to_stereo) \
    X(set_high_quality_visualizers) \
    X(set_source_matching_mode) \
    X(set_preferred_audio_implementation) \
    X(set_exclusive_mode) \
    X(set_buffer_size) \
    X(set_transcode_bitrate_threshold_wifi) \
    X(set_transcode_bitrate_threshold_cellular) \
    X(set_caching_limit_wifi) \
    X(set_caching_limit_cellular) \
    X(set_prefer_downloaded_media) \
    X(set_precache_network_speed) \
    X(on_network_changed) \
    X(clear_cache) \
    X(set_cache_max_size) \
    X(set_offline_media_paths) \
    X(assimilate_offline_media_file) \
    X(promote_cached_media_file) \
    X(hard_link_file) \
    X(offline_filesystem_supports_hardlinks) \
    X(set_cache_complete_callback) \
    X(set_cache_completion_set) \
    X(get_audio_devices) \
    X(set_audio_device) \
    X(set_audio_device_change_callback) \
    X(set_analysis_callback) \
    X(set_analysis_set) \
    X(inject_track_analysis) \
    X(analyze_image) \
    X(analyze_image_circular_gradient) \
    X(set_visualizer) \
    X(tick_visualizer) \
    X(send_visualizer_loudness) \
    X(send_visualizer_palette) \
    X(network_initialize) \
    X(network_set_request_callbacks) \
    X(network_set_cost_change_callback) \
    X(network_fetch) \
    X(network_cancel) \
    X(http_start) \
    X(http_stop) \
    X(http_set_request_callback) \
    X(http_complete_request) \
    X(http_send_data) \
    X(http_send_file) \
    X(set_logger_callback) \
    X(initialize_file_logging) \
    X(send_log) \
    X(set_audio_stream_recording)
// clang-format on

struct HostLibrary {
#define TAVRIN_HOST_MEMBER(name) decltype(&::tavrin_##name) name = nullptr;
    TAVRIN_HOST_EXPORTS(TAVRIN_HOST_MEMBER)
#undef TAVRIN_HOST_MEMBER

    // The library, opened on the first call (once per process). Before that
    // call the process is kept away from any sound server (unless the test
    // already chose one through PULSE_SERVER) and the engine's cache folder is
    // a fresh one of this process.
    static HostLibrary& Get();

    // The library's own folder for its disk cache (XDG_CACHE_HOME).
    std::string cacheRoot;
    // Names that dlsym did not find, and how many exports were looked up.
    std::vector<std::string> missing;
    size_t exportCount = 0;
    void* handle = nullptr;
};

// The host's view of the engine's log: every line the log callback received.
// The engine hands lines over on a thread of its own; the readers below first
// wait until every line logged before them has arrived.
struct HostLogLine {
    int level;
    std::string text;
};

class HostLog {
public:
    // Registers the log callback (again) and forgets earlier lines.
    static void Install();
    // Forgets the lines logged so far.
    static void Clear();
    // Returns once every line logged before the call has reached the callback.
    static void Sync();
    static std::vector<HostLogLine> Lines();
    static bool Contains(const std::string& text);
    // Lines at error level (0) that contain text.
    static size_t Errors(const std::string& text);
    static size_t Count(const std::string& text);
    // Waits up to ms for a line containing text.
    static bool WaitFor(const std::string& text, int ms = 10000);
};

// A text the host frees with tavrin_free, as a std::string ("<null>" for NULL).
std::string TakeText(char* text);
