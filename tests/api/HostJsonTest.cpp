// The host API's JSON conventions and the item JSON, checked without the
// exports: what each getter accepts, what the writer emits, and how an item
// JSON becomes the media model.
#include "api/HostApiGuard.h"
#include "api/HostApiJson.h"
#include "api/HostMediaJson.h"
#include "api/HostPlayerJson.h"
#include "media/MediaItem.h"
#include "network/NetworkConnection.h"
#include "player/AudioDevice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A refused text is recorded as a failure, yet the caller still gets a default document, so the
// test carries on instead of dereferencing an empty result.
HostJsonDocument Parse(const std::string& text)
{
    auto document = ParseHostJson(text.c_str());
    EXPECT_TRUE(document) << text;
    return document ? std::move(*document) : HostJsonDocument();
}

TEST(HostJson, GettersAcceptOnlyTheirOwnKind)
{
    // One row holds a JSON value and what each of the four getters must return for it; a column
    // equal to its default means that getter turned the value down.
    struct Case {
        const char* value;
        int asInt;
        bool asBool;
        double asDouble;
        std::string asString;
    };
    // Defaults: -1, false, -1.0, "d".
    const Case cases[] = {
        {"320.5", -1, false, 320.5, "d"},
        {"320.0", -1, false, 320.0, "d"},
        {"3000000000", -1, false, 3000000000.0, "d"},
        {"-7", -7, false, -7.0, "d"},
        {"5", 5, false, 5.0, "d"},
        {"1", 1, false, 1.0, "d"},
        {"\"320\"", -1, false, -1.0, "320"},
        {"true", -1, true, -1.0, "d"},
        {"null", -1, false, -1.0, "d"},
        {"[1]", -1, false, -1.0, "d"},
    };
    for (const auto& c : cases) {
        // The value becomes the only member of an object. "320.0" gives {"k":320.0}: the decimal
        // point makes it a double, so get_int falls back to -1 although the number is whole, while
        // get_double returns 320.0.
        const auto document = Parse(std::string("{\"k\":") + c.value + "}");
        EXPECT_EQ(get_int(document, "k", -1), c.asInt) << c.value;
        EXPECT_EQ(get_bool(document, "k", false), c.asBool) << c.value;
        EXPECT_EQ(get_double(document, "k", -1.0), c.asDouble) << c.value;
        EXPECT_EQ(get_string(document, "k", "d"), c.asString) << c.value;
    }
    // 64-bit offsets pass where 32 bits do not; fractions never do.
    const auto offsets = Parse("{\"a\":3000000000,\"b\":-5,\"c\":1.5,\"d\":18446744073709551615}");
    // 3000000000 is above the 32-bit limit of 2147483647, so get_int gives its default for it in
    // the table above, but it fits in 64 bits.
    EXPECT_EQ(get_int64(offsets, "a", 0), 3000000000LL);
    EXPECT_EQ(get_int64(offsets, "b", 0), -5);
    EXPECT_EQ(get_int64(offsets, "c", 0), 0);
    // This value is 2^64 - 1, beyond the signed 64-bit maximum, so the default comes back rather
    // than a wrapped -1.
    EXPECT_EQ(get_int64(offsets, "d", 0), 0);
    // The first of two members counts; a value that is not an object has no members.
    const auto twice = Parse("{\"product\":\"A\",\"product\":\"B\"}");
    EXPECT_EQ(get_string(twice, "product", ""), "A");
    // An array is not searched by index: the key "0" finds nothing in [1,2], and the lookup must
    // not assume an object.
    EXPECT_EQ(get_int(Parse("[1,2]"), "0", -1), -1);
    EXPECT_FALSE(HasMember(Parse("\"x\""), "x"));
}

TEST(HostJson, ParserRefusesWhatIsNotOneStandardValue)
{
    // In order: an unclosed object, a trailing comma, NaN, two top-level values, a comment, an
    // empty text and Infinity. RapidJSON accepts several of these under optional parse flags, so
    // turning such a flag on fails here.
    for (const char* text :
        {"{", "{\"a\":1,}", "{\"a\":NaN}", "[1] [2]", "// c\n{}", "", "{\"a\":Infinity}"}) {
        EXPECT_FALSE(ParseHostJson(text)) << text;
    }
    EXPECT_FALSE(ParseHostJson(nullptr));
    // Hostile nesting is parsed iteratively: refused or accepted, never a crash.
    const std::string deep(100000, '[');
    EXPECT_FALSE(ParseHostJson(deep.c_str()));
    // 100000 opening brackets with as many closing ones are valid JSON, so depth alone is no
    // reason to refuse. A parser that recursed per level could exhaust the stack here.
    const std::string nested = deep + std::string(deep.size(), ']');
    EXPECT_TRUE(ParseHostJson(nested.c_str()));
    EXPECT_TRUE(ParseHostJson(" 7 "));
}

TEST(HostJson, TextArraysKeepStringsInOrderAndSkipTheRest)
{
    // The seeded entry shows that a failed read leaves the caller's list untouched, whether the
    // text is broken, not an array or null.
    std::vector<std::string> texts {"kept"};
    EXPECT_FALSE(ReadTextArray("[\"a\"", texts));
    EXPECT_FALSE(ReadTextArray("{\"a\":1}", texts));
    EXPECT_FALSE(ReadTextArray(nullptr, texts));
    EXPECT_EQ(texts, std::vector<std::string> {"kept"});
    // Success replaces the list instead of appending: "kept" is gone, 3 and null are dropped, and
    // the second "/a" stays because duplicates count.
    ASSERT_TRUE(ReadTextArray("[\"/a\",3,\"/b\",null,\"/a\"]", texts));
    EXPECT_EQ(texts, (std::vector<std::string> {"/a", "/b", "/a"}));
    // An empty array is a successful read that clears the list, unlike the failures above.
    ASSERT_TRUE(ReadTextArray("[]", texts));
    EXPECT_TRUE(texts.empty());
}

TEST(HostJson, WriterIsCompactEscapesAndKeepsOutputValid)
{
    HostJsonWriter json;
    json.writer.StartObject();
    json.key("s");
    // The slash after \x01 also ends the hex escape; a hex digit there would be taken into the
    // same character. The expected text shows that the writer leaves the slash unescaped.
    json.string("a\"b\\\n\x01/\xC3\xA9");
    json.key("t");
    json.number(0.0);
    json.key("h");
    json.number(100.0);
    json.key("nan");
    // JSON has no form for NaN or infinity. Both are written as 0.0, which keeps the whole text
    // parseable, as the check after the comparison confirms.
    json.number(std::nan(""));
    json.key("inf");
    json.number(-INFINITY);
    json.writer.EndObject();
    EXPECT_EQ(json.text(),
        "{\"s\":\"a\\\"b\\\\\\n\\u0001/\xC3\xA9\",\"t\":0.0,\"h\":100.0,"
        "\"nan\":0.0,\"inf\":0.0}");
    EXPECT_TRUE(ParseHostJson(json.text().c_str()));

    // Strings: control characters escaped (NUL too), valid UTF-8 unchanged,
    // one U+FFFD for each broken piece; what is written reads back as the
    // text, with the broken pieces replaced.
    const std::string r = "\xEF\xBF\xBD";
    // A broken piece is not always one byte. E2 82 is the start of a valid sequence cut short and
    // gives one U+FFFD, while in ED A0 80 the second byte may not follow ED, so each of the three
    // bytes is replaced on its own.
    const struct {
        std::string text;
        std::string written;
        std::string readBack;
    } strings[] = {
        {std::string("a\0b", 3), "a\\u0000b", std::string("a\0b", 3)}, {"\xFF", r, r},
        {"a\xC3(\xFFz", "a" + r + "(" + r + "z", "a" + r + "(" + r + "z"},
        {"\xE2\x82", r, r}, // cut off at the end
        {"\xF0\x9F\x8E\xB5 \xC3\xA9", "\xF0\x9F\x8E\xB5 \xC3\xA9", "\xF0\x9F\x8E\xB5 \xC3\xA9"},
        {"\x1F\x7F\b\f\r\t", "\\u001F\x7F\\b\\f\\r\\t", "\x1F\x7F\b\f\r\t"},
        {"\xED\xA0\x80", r + r + r, r + r + r}, // a surrogate is no UTF-8
    };
    for (const auto& c : strings) {
        // A fresh writer is needed for each row, since the lone string is the complete top-level
        // value of its text.
        HostJsonWriter one;
        one.string(c.text);
        EXPECT_EQ(one.text(), "\"" + c.written + "\"") << c.text;
        const auto back = ParseHostJson(one.text().c_str());
        ASSERT_TRUE(back);
        // The length is passed explicitly because the first row holds a NUL: read as a C string,
        // its three bytes would end after "a".
        EXPECT_EQ(std::string(back->GetString(), back->GetStringLength()), c.readBack);
    }

    char* copy = strdup_json("[\"x\"]");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "[\"x\"]");
    // The copy is released with plain free, so strdup_json has to allocate from the malloc family.
    free(copy);
}

TEST(HostApiGuard, NothingThrownReachesTheHost)
{
    EXPECT_EQ(GuardedExport("export", -1, []() -> int { throw std::runtime_error("boom"); }), -1);
    // An int is not a std::exception, so a guard that caught only that type would let this one
    // through.
    EXPECT_EQ(GuardedExport("export", -1, []() -> int { throw 7; }), -1);
    EXPECT_EQ(GuardedExport("export", -1, [] { return 3; }), 3);
    bool ran = false;
    // The form without a fallback has no result to check. The flag proves that the body ran, and
    // reaching the next line proves that the exception stayed inside.
    GuardedExport("export", [&] {
        ran = true;
        throw std::bad_alloc();
    });
    EXPECT_TRUE(ran);
    // A text export that fails gives the host a valid answer, not NULL.
    char* fallback
        = GuardedJsonExport("export", "[]", []() -> char* { throw std::length_error("too long"); });
    // The fallback is freed below like any other text, so the guard must return a heap copy of
    // "[]" and not the literal itself.
    ASSERT_NE(fallback, nullptr);
    EXPECT_STREQ(fallback, "[]");
    free(fallback);
    char* text = GuardedJsonExport("export", "[]", [] { return strdup_json("[1]"); });
    EXPECT_STREQ(text, "[1]");
    free(text);
}

TEST(HostMediaJson, ItemJsonBecomesTheMediaModel)
{
    // Valid members are mixed with ones of the wrong kind, to show that a bad value costs only its
    // own field and the rest of the item is still read.
    const auto document = Parse(R"({
        "identifier": "q1", "key": "/library/metadata/5", "ratingKey": "5",
        "source": "server://abc/com.example", "token": "tok", "sourceVersion": "1.2",
        "connections": [{"uri": "http://10.0.0.2:32400", "local": true, "relay": 1}, 7],
        "parts": [{"endpoint": "/p/1", "bitrate": 320, "container": "flac", "codec": "flac",
                   "sampleRate": 44100, "channels": 2.0}, "x"],
        "startOffset": 1000, "endOffset": 12.5, "displayOffset": 250, "duration": 180000,
        "gain": -3.5, "startRamp": "-30 0.5", "endRamp": "-20 1", "longFormAudio": true,
        "paused": true, "extra": {"ignored": 1}})");
    bool paused = false;
    const auto item = ReadMediaItem(document, paused);
    ASSERT_TRUE(item);
    EXPECT_TRUE(paused);
    EXPECT_EQ(item->identifier, "q1");
    EXPECT_EQ(item->key, "/library/metadata/5");
    EXPECT_EQ(item->uuid, MediaItem::ComputeMediaUuid("server://abc/com.example", "5"));
    ASSERT_TRUE(item->source);
    EXPECT_EQ(item->source->token, "tok");
    EXPECT_EQ(item->source->sourceVersion, "1.2");
    // The bare 7 keeps its place as a connection of defaults, so the list has as many entries as
    // the JSON array.
    ASSERT_EQ(item->source->connections.size(), 2u);
    EXPECT_EQ(item->source->connections[0]->uri, "http://10.0.0.2:32400");
    EXPECT_TRUE(item->source->connections[0]->local);
    EXPECT_FALSE(item->source->connections[0]->relay); // 1 is not a boolean
    EXPECT_EQ(item->source->connections[1]->uri, ""); // a non-object gives defaults
    ASSERT_EQ(item->parts.size(), 2u);
    EXPECT_EQ(item->parts[0]->endpoint, "/p/1");
    EXPECT_EQ(item->parts[0]->bitrate, 320);
    EXPECT_EQ(item->parts[0]->sampleRate, 44100);
    EXPECT_EQ(item->parts[0]->channels, 0); // 2.0 is not an int
    EXPECT_FALSE(item->parts[0]->playingImmediately);
    EXPECT_EQ(item->parts[1]->endpoint, "");
    // startOffset() includes the display offset: 1000 + 250 = 1250. The refused endOffset below
    // stays 0, with no 250 added.
    EXPECT_EQ(item->startOffset(), 1250);
    EXPECT_EQ(item->endOffset(), 0); // 12.5 is not an int: no end offset
    EXPECT_EQ(item->displayOffset(), 250);
    EXPECT_EQ(item->duration, 180000);
    EXPECT_FLOAT_EQ(item->gain, -3.5f);
    EXPECT_EQ(item->startRamp, "-30 0.5");
    EXPECT_EQ(item->endRamp, "-20 1");
    EXPECT_TRUE(item->longFormAudio);
}

TEST(HostMediaJson, GainsAndShapesThatAreNotWhatTheyShouldBe)
{
    struct Case {
        const char* json;
        float gain; // NaN: no gain
    };
    // The limit lies just below -1000: -1000 is kept as a gain, while -1000.5 and -1e300 become
    // NaN. On the high side 1e300 does not fit a float and is clamped to the largest finite one.
    const Case cases[] = {
        {"{\"gain\":-1000.5}", NAN},
        {"{\"gain\":-1000}", -1000.0f},
        {"{}", 0.0f},
        {"{\"gain\":\"3\"}", 0.0f},
        {"{\"gain\":-1e300}", NAN},
        {"{\"gain\":1e300}", 3.4028235e38f},
    };
    for (const auto& c : cases) {
        // Starting from true shows that ReadMediaItem writes the flag even when the JSON has no
        // "paused" member.
        bool paused = true;
        const auto item = ReadMediaItem(Parse(c.json), paused);
        EXPECT_FALSE(paused);
        // NaN never compares equal, not even to itself, so these rows need a test of their own.
        if (std::isnan(c.gain)) {
            EXPECT_TRUE(std::isnan(item->gain)) << c.json;
        } else {
            EXPECT_EQ(item->gain, c.gain) << c.json;
        }
    }
    // "parts" and "connections" that are not arrays count as missing; a
    // top level that is not an object gives an item of defaults.
    bool paused = true;
    const auto shapes
        = ReadMediaItem(Parse("{\"parts\":{\"endpoint\":\"/p\"},\"connections\":\"x\"}"), paused);
    EXPECT_TRUE(shapes->parts.empty());
    // The item has a source object even though the JSON names none; only its connection list is
    // empty.
    EXPECT_TRUE(shapes->source->connections.empty());
    const auto defaults = ReadMediaItem(Parse("[1]"), paused);
    EXPECT_EQ(defaults->identifier, "");
    EXPECT_EQ(defaults->endOffset(), 0);
    EXPECT_EQ(defaults->gain, 0.0f);

    EXPECT_TRUE(ReadConnections(Parse("{}")).empty());
    EXPECT_EQ(ReadConnections(Parse("[{\"uri\":\"u\",\"relay\":true}]")).at(0)->relay, true);
}

TEST(HostPlayerJson, StateHasItsFourteenKeysInOrderAndRoundsBuffered)
{
    PlayerState playing;
    playing.identifier = "q\"1";
    playing.state = "playing";
    playing.time = 12.5;
    playing.duration = 180.0;
    playing.volume = 100.0;
    playing.buffered = 49.5;
    playing.rate = 1.0;
    playing.dynamicBoost = true;
    playing.container = "flac";
    playing.codec = "fl\xFF";
    playing.bitrate = 1411;
    playing.looping = true;
    // Comparing the whole text pins the key order, the number format and the escaping together, so
    // adding or moving a key fails here.
    EXPECT_EQ(StateJson(playing),
        "{\"state\":\"playing\",\"time\":12.5,\"duration\":180.0,\"volume\":100.0,\"identifier\":\"q\\\"1\","
        "\"buffered\":50.0,\"rate\":1.0,\"dynamicBoost\":true,\"silenceCompression\":false,\"container\":"
        "\"flac\","
        "\"codec\":\"fl\xEF\xBF\xBD\",\"bitrate\":1411,\"transcoding\":false,\"looping\":true}");

    // 0.49999999999999994 is the largest double below 0.5. Adding 0.5 to it yields exactly 1.0, so
    // rounding by floor(x + 0.5) would print 1.0 where 0.0 is due.
    const std::pair<double, const char*> rounding[] = {{49.5, "50.0"}, {49.49, "49.0"}, {0.0, "0.0"},
        {0.49999999999999994, "0.0"}, {99.5, "100.0"}, {std::nan(""), "0.0"}, {INFINITY, "0.0"}};
    for (const auto& [buffered, text] : rounding) {
        PlayerState values;
        values.buffered = buffered;
        // The comma in the searched text ends the number, so "50.0" cannot match the beginning of
        // a longer one such as 50.01.
        const std::string json = StateJson(values);
        EXPECT_NE(json.find(std::string("\"buffered\":") + text + ","), std::string::npos)
            << buffered << " " << json;
    }
    // The fallback is the state of a player that plays nothing.
    PlayerState stopped;
    stopped.state = "stopped";
    stopped.time = -1.0;
    // The fallback is a separate constant, so a change to the keys of StateJson must be made there
    // too.
    EXPECT_EQ(StateJson(stopped), kStoppedStateJson);
}

TEST(HostPlayerJson, QueueAndDeviceLists)
{
    EXPECT_EQ(QueueJson({}), "[]");
    EXPECT_EQ(QueueJson({"a", "b"}), "[\"a\",\"b\"]");

    auto usb = std::make_shared<AudioDevice>();
    usb->uuid = "alsa_output.usb";
    usb->name = "DAC \xC3\xA9\xC3";
    usb->enabled = true;
    usb->flags = 7;
    usb->transport = "usb ";
    usb->formats = {{44100, 16, 2}, {96000, 24, 2}};
    usb->activeFormat = {96000, 24, 2};
    auto unknown = std::make_shared<AudioDevice>();
    // The explicit length keeps the NUL inside the string. The list must show "ab", so the
    // transport ends at its first NUL, while the trailing space of "usb " survives.
    unknown->transport = std::string("ab\0d", 4);
    // The null entry is skipped and leaves no gap: three pointers give two objects.
    EXPECT_EQ(DeviceListJson({usb, nullptr, unknown}),
        "[{\"uuid\":\"alsa_output.usb\",\"name\":\"DAC "
        "\xC3\xA9\xEF\xBF\xBD\",\"enabled\":true,\"defaulted\":false,"
        "\"flags\":7,\"transport\":\"usb "
        "\",\"formats\":[{\"sampleRate\":44100,\"bitDepth\":16,\"channels\":2},"
        "{\"sampleRate\":96000,\"bitDepth\":24,\"channels\":2}],\"activeFormat\":{\"sampleRate\":96000,"
        "\"bitDepth\":24,\"channels\":2}},"
        "{\"uuid\":\"\",\"name\":\"\",\"enabled\":false,\"defaulted\":false,\"flags\":0,\"transport\":\"ab\","
        "\"formats\":[],\"activeFormat\":{\"sampleRate\":0,\"bitDepth\":0,\"channels\":0}}]");
    EXPECT_EQ(DeviceListJson({}), "[]");
}

} // namespace
