/*
 * Checks what a media item hands to the player: its uuid, its offsets, and the address and format
 * of the part to play. The helpers build settings, parts and items with fixed values, so that a
 * test spells out only what it varies. Selection runs through selectPart, which returns the part
 * and reports through its last argument whether it is a transcode. Expected addresses are compared
 * as text, so a change in parameter order or escaping fails as well.
 */
#include "media/MediaItem.h"
#include "core/Settings.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <climits>
#include <cmath>
#include <set>

namespace {

// Works out expected uuids without the class under test, as lower-case hex with the high half of
// each byte first: 0x0b gives "0b".
std::string Sha256(const std::string& text)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::string hex;
    for (const unsigned char byte : digest) {
        hex += "0123456789abcdef"[byte >> 4];
        hex += "0123456789abcdef"[byte & 15];
    }
    return hex;
}

// Query parameters are expected in alphabetical order. The version is left out because the token,
// where there is one, sorts between product and version; the tests that use this text append that
// end themselves.
const char* kIdentity
    = "X-Zuno-Client-Identifier=cid&X-Zuno-Device=pc&X-Zuno-Device-Name=desk&X-Zuno-Platform=Linux&"
      "X-Zuno-Platform-Version=12&X-Zuno-Product=Zembrid";

// Builds a new object on every call, so a test can change a conversion setting without affecting
// the others.
std::shared_ptr<Settings> MakeSettings()
{
    auto settings = std::make_shared<Settings>();
    settings->playerInfo->clientIdentifier("cid");
    settings->playerInfo->platform("Linux");
    settings->playerInfo->platformVersion("12");
    settings->playerInfo->product("Zembrid");
    settings->playerInfo->version("2");
    settings->playerInfo->device("pc");
    settings->playerInfo->deviceName("desk");
    return settings;
}

std::shared_ptr<MediaPart> Part(const std::string& endpoint, int bitrate, const std::string& container,
    const std::string& codec, int channels = 2)
{
    return std::make_shared<MediaPart>(endpoint, bitrate, container, codec, 44100, channels, false);
}

std::shared_ptr<MediaItem> Item(bool provider, const std::vector<std::shared_ptr<MediaPart>>& parts,
    const std::vector<std::shared_ptr<NetworkConnection>>& connections = {})
{
    // An empty version is what makes the source a provider, as the Flags test checks.
    auto source
        = std::make_shared<MediaSource>("srv://0a1b2c/library", "tok", provider ? "" : "1.40", connections);
    return std::make_shared<MediaItem>(source, parts, "7", "/library/metadata/42", "42", 0, -1, 0);
}

} // namespace

TEST(MediaItem, UuidHashesHostPartAndRatingKey)
{
    // SHA-256 of the text "0a1b2c-42".
    const std::string expected = "0b8382e5d2389e61dcfc5ecbb19cdc5eb91f5ada46aa405e64870a3649795987";
    // Only the text between "://" and the next slash counts, and the scheme may be absent, so
    // these three addresses give one uuid. Case matters: 0A1B2C is a different host.
    EXPECT_EQ(MediaItem::ComputeMediaUuid("srv://0a1b2c/library", "42"), expected);
    EXPECT_EQ(MediaItem::ComputeMediaUuid("other://0a1b2c/elsewhere/x", "42"), expected);
    EXPECT_EQ(MediaItem::ComputeMediaUuid("0a1b2c/library", "42"), expected);
    EXPECT_NE(MediaItem::ComputeMediaUuid("srv://0A1B2C/library", "42"), expected);
    // The uuid stored by the constructor must agree with the static function; Item uses the same
    // host and rating key.
    EXPECT_EQ(Item(false, {})->uuid, expected);
}

TEST(MediaItem, ItemsWithoutHostOrRatingKeyGetAUuidOfTheirOwn)
{
    auto connection = std::make_shared<NetworkConnection>("http://10.0.0.5:32400", true, false);
    auto other = std::make_shared<NetworkConnection>("http://10.0.0.6:32400", true, false);
    auto make = [](const std::string& source, const std::string& ratingKey, const std::string& endpoint,
                    const std::shared_ptr<NetworkConnection>& on) {
        std::vector<std::shared_ptr<NetworkConnection>> connections;
        if (on)
            connections.push_back(on);
        auto item = std::make_shared<MediaItem>(std::make_shared<MediaSource>(source, "", "1", connections),
            std::vector<std::shared_ptr<MediaPart>> {Part(endpoint, 0, "flac", "flac")}, "i", "", ratingKey,
            0, -1, 0);
        return item->uuid;
    };
    // The hashed text is host, dash and rating key, followed by a space and the part's location
    // when host or key is empty. A relative endpoint is then located by putting the connection's
    // address in front, so the same path on two servers gives two uuids.
    const struct {
        std::string uuid;
        std::string hashed; // the text whose SHA-256 it is
    } cases[] = {
        // Host and rating key: the stored formula, whatever the part.
        {make("srv://0a1b2c/library", "42", "/library/parts/1/a.flac", connection), "0a1b2c-42"},
        {make("srv://0a1b2c/library", "42", "http://elsewhere/b.ogg", nullptr), "0a1b2c-42"},
        // One of them missing: the location tells the media apart.
        {make("", "", "http://127.0.0.1:8/a.flac", nullptr), "- http://127.0.0.1:8/a.flac"},
        {make("", "", "http://127.0.0.1:8/b.ogg", nullptr), "- http://127.0.0.1:8/b.ogg"},
        {make("srv://0a1b2c/library", "", "file:///music/a.flac", nullptr), "0a1b2c- file:///music/a.flac"},
        {make("", "42", "/library/parts/1/a.flac", connection),
            "-42 http://10.0.0.5:32400/library/parts/1/a.flac"},
        {make("", "42", "/library/parts/1/a.flac", other),
            "-42 http://10.0.0.6:32400/library/parts/1/a.flac"},
    };
    std::set<std::string> distinct;
    for (const auto& c : cases) {
        EXPECT_EQ(c.uuid, Sha256(c.hashed)) << c.hashed;
        distinct.insert(c.uuid);
    }
    // Seven cases but six values: the first two share host and rating key and differ only in
    // endpoint and connection, which must not matter then.
    EXPECT_EQ(distinct.size(), 6u);
    // No part at all: nothing better to go by.
    MediaItem empty(nullptr, {}, "", "", "", 0, -1, 0);
    // A null source is accepted. Host, key and location are all empty, so just the dash is hashed,
    // without the space.
    EXPECT_EQ(empty.uuid, Sha256("-"));
}

TEST(MediaItem, OffsetsAreRelativeToTheDisplayOffset)
{
    auto source = std::make_shared<MediaSource>(
        "srv://a", "", "1", std::vector<std::shared_ptr<NetworkConnection>> {});
    // The last three arguments are start, end and display offset. A negative start counts as 0, so
    // -500 with 2000 gives 2000, not 1500. An end of 0 or -1 gives 0 and is not shifted by the
    // display offset, while 5000 becomes 7000.
    MediaItem negative(source, {}, "1", "/k", "1", -500, 0, 2000);
    EXPECT_EQ(negative.startOffset(), 2000);
    EXPECT_EQ(negative.endOffset(), 0);
    MediaItem none(source, {}, "1", "/k", "1", 100, -1, 2000);
    EXPECT_EQ(none.startOffset(), 2100);
    EXPECT_EQ(none.endOffset(), 0);
    MediaItem both(source, {}, "1", "/k", "1", 100, 5000, 2000);
    EXPECT_EQ(both.endOffset(), 7000);
    EXPECT_EQ(both.displayOffset(), 2000);
    // The host's offsets can sum past the int range: the sum is held to it.
    MediaItem huge(source, {}, "1", "/k", "1", 1500, INT_MAX, INT_MAX);
    EXPECT_EQ(huge.startOffset(), INT_MAX);
    EXPECT_EQ(huge.endOffset(), INT_MAX);
    MediaItem below(source, {}, "1", "/k", "1", 0, 0, INT_MIN);
    EXPECT_EQ(below.startOffset(), INT_MIN);
}

TEST(MediaItem, DirectPlayRules)
{
    struct Case {
        const char* container;
        const char* codec;
        bool playable;
    };
    // Container and codec are judged as a pair and by exact case: pcm_s16le plays in wav but not
    // in mka, and neither WAV nor PCM_S16LE matches.
    const Case cases[] = {
        {"mp4", "aac", true},
        {"mp3", "mp3", true},
        {"flac", "flac", true},
        {"mp4", "alac", true},
        {"ape", "ape", true},
        {"ogg", "vorbis", true},
        {"ogg", "opus", true},
        {"wav", "pcm_s16le", true},
        {"aiff", "pcm_s24be", true},
        {"mka", "pcm_s16le", false},
        {"WAV", "pcm_s16le", false},
        {"wav", "PCM_S16LE", false},
        {"wav", "adpcm", false},
        {"dsf", "dsd_lsbf", true},
        {"mkv", "dsd", true},
        {"mp4", "AAC", false},
        {"wma", "wmapro", false},
        {"mp4", "eac3", false},
    };
    for (const Case& c : cases) {
        // Bitrate, sample rate and channels are all 0, so the verdict has to come from container
        // and codec.
        MediaPart part("/p", 0, c.container, c.codec, 0, 0, false);
        EXPECT_EQ(MediaItem::isDirectPlayable(part), c.playable) << c.container << " " << c.codec;
    }
}

TEST(MediaItem, FilePartIsReturnedItself)
{
    // By the usual rules the unknown format and a bitrate of 99999 against a threshold of 128
    // would rule this part out, and the mp3 behind it would fit. The file address overrides both.
    auto file = Part("file:///music/a.xyz", 99999, "xyz", "unknown");
    auto item = Item(false, {file, Part("/b", 128, "mp3", "mp3")});
    bool transcoded = true;
    EXPECT_EQ(item->selectPart(MakeSettings(), 128, true, transcoded), file);
    EXPECT_FALSE(transcoded);
    EXPECT_EQ(file->endpoint, "file:///music/a.xyz");
}

TEST(MediaItem, DirectPlayUrlOfAServerSource)
{
    auto item = Item(false, {Part("/library/parts/1/file.flac", 1411, "flac", "flac")});
    bool transcoded = true;
    // A threshold of 0 sets no bitrate limit, and the true passed here is expected back as
    // playingImmediately.
    auto part = item->selectPart(MakeSettings(), 0, true, transcoded);
    EXPECT_FALSE(transcoded);
    EXPECT_EQ(part->endpoint,
        std::string("/library/parts/1/file.flac?download=1&") + kIdentity
            + "&X-Zuno-Token=tok&X-Zuno-Version=2");
    EXPECT_EQ(part->bitrate, 1411);
    EXPECT_EQ(part->codec, "flac");
    EXPECT_TRUE(part->playingImmediately);
    // The address with the query belongs to a separate part, not to the one the item holds.
    EXPECT_NE(part, item->parts[0]);
}

TEST(MediaItem, TokenGoesOnlyToTheServer)
{
    auto connection = std::make_shared<NetworkConnection>("http://10.0.0.2:32400", true, false);
    struct Case {
        bool provider;
        const char* endpoint;
        const char* url;
    };
    const std::string identity = std::string("download=1&") + kIdentity;
    // A provider source adds just the token, and only to the relative endpoint; the other source
    // sends its identity parameters to any host. One endpoint begins with the full text of the
    // connection's address but runs on into a longer host name, so a comparison by prefix alone
    // would give the token to a different host.
    const Case cases[] = {
        {true, "/library/parts/1/a.mp3", "/library/parts/1/a.mp3?X-Zuno-Token=tok"},
        {true, "https://cdn.example.com/a.mp3?sig=1", "https://cdn.example.com/a.mp3?sig=1"},
        // An absolute URL on another host never sees the token.
        {false, "https://cdn.example.com/a.mp3",
            "https://cdn.example.com/a.mp3?download=1&X-Zuno-Client-Identifier=cid&X-Zuno-Device=pc&"
            "X-Zuno-Device-Name=desk&X-Zuno-Platform=Linux&X-Zuno-Platform-Version=12&X-Zuno-Product=Zembrid&"
            "X-Zuno-Version=2"},
        {false, "http://10.0.0.2:32400.evil.example/a.mp3",
            "http://10.0.0.2:32400.evil.example/"
            "a.mp3?download=1&X-Zuno-Client-Identifier=cid&X-Zuno-Device=pc&"
            "X-Zuno-Device-Name=desk&X-Zuno-Platform=Linux&X-Zuno-Platform-Version=12&X-Zuno-Product=Zembrid&"
            "X-Zuno-Version=2"},
        // A full URL on the source's own connection does.
        {false, "http://10.0.0.2:32400/a.mp3",
            "http://10.0.0.2:32400/a.mp3?download=1&X-Zuno-Client-Identifier=cid&X-Zuno-Device=pc&"
            "X-Zuno-Device-Name=desk&X-Zuno-Platform=Linux&X-Zuno-Platform-Version=12&X-Zuno-Product=Zembrid&"
            "X-Zuno-Token=tok&X-Zuno-Version=2"},
    };
    for (const Case& c : cases) {
        auto item = Item(c.provider, {Part(c.endpoint, 128, "mp3", "mp3")}, {connection});
        bool transcoded = true;
        EXPECT_EQ(item->selectPart(MakeSettings(), 0, false, transcoded)->endpoint, c.url) << c.endpoint;
        EXPECT_FALSE(transcoded);
    }
}

TEST(MediaItem, PartSelectionByThresholdAndProvider)
{
    struct Case {
        const char* name;
        bool provider;
        std::vector<std::shared_ptr<MediaPart>> parts;
        int threshold;
        bool transcoded;
        const char* chosenCodec; // of the direct-play part
    };
    // The first part that is playable and not above the threshold wins: 320 fits a limit of 320,
    // 321 does not. If none fits, the item is transcoded, except that a provider's last part is
    // taken regardless: with a limit of 320, flac at 500 is skipped and wma at 99999 chosen.
    const Case cases[] = {
        {"no limit takes the first playable", false,
            {Part("/a", 9000, "flac", "flac"), Part("/b", 128, "mp3", "mp3")}, 0, false, "flac"},
        {"equal to the threshold is acceptable", false, {Part("/a", 320, "mp3", "mp3")}, 320, false, "mp3"},
        {"above the threshold is passed on", false, {Part("/a", 321, "mp3", "mp3")}, 320, true, ""},
        {"flac too big, mp3 fits", false, {Part("/a", 1411, "flac", "flac"), Part("/b", 320, "mp3", "mp3")},
            320, false, "mp3"},
        {"both too big", false, {Part("/a", 1411, "flac", "flac"), Part("/b", 320, "mp3", "mp3")}, 128, true,
            ""},
        {"not playable", false, {Part("/a", 128, "wma", "wmapro")}, 0, true, ""},
        {"provider's last part whatever it is", true, {Part("/a", 99999, "wma", "wmapro")}, 64, false,
            "wmapro"},
        {"provider's earlier parts follow the rules", true,
            {Part("/a", 500, "flac", "flac"), Part("/b", 99999, "wma", "wmapro")}, 320, false, "wmapro"},
    };
    auto settings = MakeSettings();
    for (const Case& c : cases) {
        auto item = Item(c.provider, c.parts);
        // Preset to the wrong answer, so a selectPart that leaves the flag untouched fails the
        // case.
        bool transcoded = !c.transcoded;
        auto part = item->selectPart(settings, c.threshold, false, transcoded);
        EXPECT_EQ(transcoded, c.transcoded) << c.name;
        if (!c.transcoded)
            EXPECT_EQ(part->codec, c.chosenCodec) << c.name;
        else
            EXPECT_EQ(part->codec, "opus") << c.name;
    }
}

TEST(MediaItem, TranscodeUrl)
{
    auto item = Item(false, {Part("/a", 1411, "flac", "flac")});
    bool transcoded = false;
    auto part = item->selectPart(MakeSettings(), 128, true, transcoded);
    EXPECT_TRUE(transcoded);
    // The profile is itself a list of name=value pairs, so its separators are escaped to stay
    // within one query value: %3D for = and %26 for &. %2B is the plus sign that joins the
    // transcode target and the channel limitation.
    const std::string profile
        = "add-transcode-target(replace%3Dtrue%26type%3DmusicProfile%26context%3Dstreaming%26protocol%3Dhttp%"
          "26"
          "container%3Dogg%26audioCodec%3Dopus)%2Badd-limitation(scope%3DmusicCodec%26scopeName%3Dopus%"
          "26type%3D"
          "upperBound%26name%3Daudio%2Echannels%26value%3D2%26onlyTranscodes%3Dtrue%26replace%3Dtrue)";
    // The session joins the client identifier and the item's id, cid and 7. The path is the item's
    // metadata key with its slashes escaped, not the endpoint of the part.
    EXPECT_EQ(part->endpoint,
        "/audio/:/transcode/universal/start?directPlay=0&musicBitrate=128&path=%2Flibrary%2Fmetadata%2F42&"
        "session=cid-7&X-Zuno-Chunked=1&X-Zuno-Client-Identifier=cid&X-Zuno-Client-Profile-Extra="
            + profile
            + "&X-Zuno-Device=pc&X-Zuno-Device-Name=desk&X-Zuno-Platform=Linux&X-Zuno-Platform-Version=12&"
              "X-Zuno-Product=Zembrid&X-Zuno-Session-Identifier=cid-7&X-Zuno-Token=tok&X-Zuno-Version=2");
    EXPECT_EQ(part->container, "ogg");
    EXPECT_EQ(part->codec, "opus");
    // The source part has 44100; the returned part describes the transcoded stream instead.
    EXPECT_EQ(part->sampleRate, 48000);
    EXPECT_EQ(part->channels, 2);
    EXPECT_EQ(part->bitrate, 128);
    EXPECT_TRUE(part->playingImmediately);

    auto settings = MakeSettings();
    settings->conversionMixdownToStereo = false;
    part = item->selectPart(settings, 128, false, transcoded);
    // Without the mixdown the profile ends right after the target. The second search ties the
    // closing parenthesis to the next parameter, so a leftover %2B would fail it.
    EXPECT_EQ(part->endpoint.find("add-limitation"), std::string::npos);
    EXPECT_NE(part->endpoint.find("audioCodec%3Dopus)&X-Zuno-Device=pc"), std::string::npos);
}

TEST(MediaItem, TranscodeBitrateAndChannels)
{
    struct Case {
        int channels; // of the first part; 0 = an item without parts
        int conversionBitrate;
        int threshold;
        int expectedChannels;
        int expectedBitrate;
    };
    // The expected bitrate is the lower of conversion bitrate and threshold, halved in whole
    // numbers and multiplied by the channels, which count as at least 2. Six channels at 128 give
    // 64 * 6 = 384, or 32 * 6 = 192 with a threshold of 64; 129 in stereo gives 64 * 2 = 128. A
    // threshold of 0 is no limit. 2^30 channels would give 2^36, so the result is held at INT_MAX.
    const Case cases[] = {
        {0, 128, 0, 2, 128}, {1, 128, 0, 2, 128}, {6, 128, 0, 6, 384}, {6, 128, 160, 6, 384},
        {6, 128, 64, 6, 192}, {2, 129, 0, 2, 128}, {2, 128, 65, 2, 64},
        {1 << 30, 128, 0, 1 << 30, INT_MAX}, // a hostile channel count does not overflow
    };
    for (const Case& c : cases) {
        std::vector<std::shared_ptr<MediaPart>> parts;
        if (c.channels > 0)
            parts.push_back(Part("/a", 9999, "mka", "truehd", c.channels));
        auto item = Item(false, parts);
        auto settings = MakeSettings();
        settings->conversionBitrate = c.conversionBitrate;
        bool transcoded = false;
        auto part = item->selectPart(settings, c.threshold, false, transcoded);
        EXPECT_TRUE(transcoded);
        EXPECT_EQ(part->channels, c.expectedChannels) << c.channels << " " << c.threshold;
        EXPECT_EQ(part->bitrate, c.expectedBitrate) << c.channels << " " << c.threshold;
        // The closing & makes the whole number match; 64 would otherwise also be found in 640.
        EXPECT_NE(part->endpoint.find("musicBitrate=" + std::to_string(c.expectedBitrate) + "&"),
            std::string::npos);
    }
}

TEST(MediaItem, DsfPartsReport88200AlsoWhenTranscoded)
{
    auto dsf = std::make_shared<MediaPart>("/a", 5644, "dsf", "dsd_lsbf", 2822400, 2, false);
    // This part has an unknown codec, a rate of 0 and is not the one chosen, yet it must read
    // 88200 too: the dsf container decides, and the item's own parts are changed.
    auto other = std::make_shared<MediaPart>("/b", 5644, "dsf", "unknown", 0, 2, false);
    auto item = Item(false, {dsf, other});
    bool transcoded = false;
    auto chosen = item->selectPart(MakeSettings(), 0, false, transcoded);
    EXPECT_FALSE(transcoded);
    EXPECT_EQ(chosen->sampleRate, 88200);
    EXPECT_EQ(dsf->sampleRate, 88200);
    EXPECT_EQ(other->sampleRate, 88200);

    // Overwrites the rate, so the 88200 checked below has to come from the second call, which
    // transcodes because 5644 is above 128.
    dsf->sampleRate = 1;
    item->selectPart(MakeSettings(), 128, false, transcoded);
    EXPECT_TRUE(transcoded);
    EXPECT_EQ(dsf->sampleRate, 88200);
}

TEST(MediaSource, Flags)
{
    auto local = std::make_shared<NetworkConnection>("http://10.0.0.2:32400", true, false);
    auto remote = std::make_shared<NetworkConnection>("https://example.com", false, false);
    EXPECT_TRUE(MediaSource("srv://a", "", "", {}).isProvider());
    EXPECT_FALSE(MediaSource("srv://a", "", "1.2", {}).isProvider());
    // An empty version is not enough for a podcast provider; the address has to name the podcast
    // one.
    EXPECT_TRUE(MediaSource("provider://tv.zuno.provider.podcasts/x", "", "", {}).isPodcastProvider());
    EXPECT_FALSE(MediaSource("provider://tv.zuno.provider.music", "", "", {}).isPodcastProvider());
    // With two connections the order decides: the local one first makes the source local, the
    // remote one first does not. A source without connections is not local.
    EXPECT_TRUE(MediaSource("srv://a", "", "1", {local, remote}).local());
    EXPECT_FALSE(MediaSource("srv://a", "", "1", {remote, local}).local());
    EXPECT_FALSE(MediaSource("srv://a", "", "1", {}).local());
}
