// Server-sent event text fed whole, byte by byte and split at every chunk
// boundary: each way must report the same messages and keep the same rest.
#include "network/EventStreamParser.h"
#include "tests/fuzz/FuzzSupport.h"

#include <utility>
#include <vector>

namespace {

using Events = std::vector<std::pair<std::string, std::string>>;

struct Outcome {
    Events events;
    std::string rest;
    bool operator==(const Outcome& other) const { return events == other.events && rest == other.rest; }
};

// Feeds the text in chunks that end at the given offsets (and at its end).
Outcome Feed(const std::string& text, const std::vector<size_t>& cuts)
{
    EventStreamParser parser;
    Outcome outcome;
    const auto handler = [&](const std::string& event, const std::string& data) {
        outcome.events.emplace_back(event, data);
    };
    size_t from = 0;
    for (size_t cut : cuts) {
        FUZZ_CHECK(parser.feed(text.data() + from, cut - from, handler));
        from = cut;
    }
    FUZZ_CHECK(parser.feed(text.data() + from, text.size() - from, handler));
    outcome.rest = parser.buffer();
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = AsText(data, size);
    const Outcome whole = Feed(text, {});

    // Whatever is kept has single "\n" line breaks and no message end.
    FUZZ_CHECK(whole.rest.find('\r') == std::string::npos);
    FUZZ_CHECK(whole.rest.find("\n\n") == std::string::npos);

    std::vector<size_t> everyByte;
    for (size_t i = 1; i < size; ++i)
        everyByte.push_back(i);
    FUZZ_CHECK(Feed(text, everyByte) == whole);

    // Every two-chunk split of a short text; of a longer one, a few hundred.
    const size_t step = size <= 512 ? 1 : size / 256;
    for (size_t cut = 0; cut <= size; cut += step)
        FUZZ_CHECK(Feed(text, {cut}) == whole);
    return 0;
}
