// The host's JSON arguments, read by the functions the exports use. One
// source, one harness per argument (FUZZ_HOST_JSON names which):
//   item         the item JSON of tavrin_enqueue (with its connections and
//                parts) and the connections JSON of tavrin_set_play_queue,
//                then what the player does first with the item
//   text_array   the arrays of texts (offline folders, analysis and
//                cache-completion sets)
//   player_info  the client identity of tavrin_set_player_info
//   injected_analysis  the ramps JSON of tavrin_inject_track_analysis
// Texts read must survive the result writer and the parser unchanged.
#include "api/HostApiJson.h"
#include "api/HostMediaJson.h"
#include "api/tavrin.h"
#include "core/PlayerInfo.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "media/MediaItem.h"
#include "network/NetworkConnection.h"
#include "player/AudioPlayer.h"
#include "tests/fuzz/FuzzSupport.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

namespace {

[[maybe_unused]] void CheckRoundTrip(const std::vector<std::string>& texts)
{
    HostJsonWriter json;
    json.writer.StartArray();
    for (const auto& text : texts)
        json.writer.String(text.data(), rapidjson::SizeType(text.size()));
    json.writer.EndArray();
    const std::string written = json.text();
    std::vector<std::string> read;
    FUZZ_CHECK(ReadTextArray(written.c_str(), read));
    FUZZ_CHECK(read == texts);
}

[[maybe_unused]] void CheckConnections(const std::vector<std::shared_ptr<NetworkConnection>>& connections)
{
    for (const auto& connection : connections) {
        FUZZ_CHECK(connection);
        FUZZ_CHECK(connection->port() >= -1 && connection->port() <= 65535);
        (void)connection->host();
        (void)connection->address();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static char folder[] = "/tmp/tavrin-fuzz-json-XXXXXX";
    FUZZ_CHECK(mkdtemp(folder) != nullptr);
    setenv("XDG_CACHE_HOME", folder, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The host passes NUL-terminated texts.
    const std::string text = AsText(data, size);
#if FUZZ_HOST_JSON_ITEM
    static const auto settings = std::make_shared<Settings>();
    const auto document = ParseHostJson(text.c_str());
    if (!document)
        return 0;
    bool paused = false;
    const auto item = ReadMediaItem(*document, paused);
    FUZZ_CHECK(item && item->source);
    FUZZ_CHECK(item->uuid.size() == 64);
    CheckConnections(item->source->connections);
    CheckConnections(ReadConnections(*document));
    (void)item->startOffset();
    (void)item->endOffset();
    for (int threshold : {0, 96}) {
        bool transcoded = false;
        FUZZ_CHECK(item->selectPart(settings, threshold, true, transcoded));
    }
    // Queued behind itself: the overlap of its own end and start ramps.
    int overlap = 0;
    int rampIn = 0;
    MediaItem::ComputeOverlap(item, item, overlap, rampIn);
    FUZZ_CHECK(overlap >= 0 && overlap <= 15000 && rampIn >= 0 && rampIn <= 15000);
    std::vector<std::string> texts = {item->identifier, item->key, item->source->source, item->source->token};
    for (const auto& part : item->parts)
        texts.push_back(part->endpoint);
    CheckRoundTrip(texts);
#elif FUZZ_HOST_JSON_TEXT_ARRAY
    std::vector<std::string> texts;
    if (ReadTextArray(text.c_str(), texts))
        CheckRoundTrip(texts);
    tavrin_set_offline_media_paths(text.c_str());
    tavrin_set_analysis_set(text.c_str());
    tavrin_set_cache_completion_set(text.c_str());
#elif FUZZ_HOST_JSON_PLAYER_INFO
    tavrin_set_player_info(text.c_str());
    // The identity ends up in every server request's query.
    std::map<std::string, std::string> args;
    AudioPlayer::Get().getPlayerInfo()->setHeaders(args);
    const std::string url = Utils::AddArgsToUrl("/library/parts/1/file.flac", args);
    FUZZ_CHECK(url.find_first_of(" \r\n#") == std::string::npos);
    FUZZ_CHECK(size_t(std::count(url.begin(), url.end(), '&')) + 1 == args.size());
    FUZZ_CHECK(size_t(std::count(url.begin(), url.end(), '=')) == args.size());
#elif FUZZ_HOST_JSON_INJECTED_ANALYSIS
    tavrin_inject_track_analysis("fuzz-uuid", text.c_str());
#else
#error "FUZZ_HOST_JSON_* names the argument to fuzz"
#endif
    return 0;
}
