// The fetch JSON of tavrin_network_fetch, read as the export reads it, and
// the response headers JSON of the local server's answers. What is read must
// survive the result writer and the parser, whatever its bytes.
#include "api/FetchRequest.h"
#include "api/HostApiJson.h"
#include "core/Utils.h"
#include "tests/fuzz/FuzzSupport.h"

#include <vector>

namespace {

// Writes the texts as a JSON array and reads them back: the writer hands the
// host valid UTF-8, so each broken piece of UTF-8 comes back as one U+FFFD.
void CheckRoundTrip(const std::vector<std::string>& texts)
{
    HostJsonWriter json;
    json.writer.StartArray();
    for (const auto& text : texts)
        json.string(text);
    json.writer.EndArray();
    const std::string written = json.text();
    const auto document = ParseHostJson(written.c_str());
    FUZZ_CHECK(document && document->IsArray());
    std::vector<std::string> read;
    for (const auto& value : document->GetArray()) {
        FUZZ_CHECK(value.IsString());
        read.emplace_back(value.GetString(), value.GetStringLength());
    }
    FUZZ_CHECK(read.size() == texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        FUZZ_CHECK(read[i] == Utils::ToValidUtf8(texts[i]));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The host passes a NUL-terminated text.
    const std::string text = AsText(data, size);
    const auto request = FetchRequest::Parse(text.c_str());
    if (request) {
        std::vector<std::string> texts = {request->verb, request->uri, request->data, request->dataFile};
        for (const auto& [name, value] : request->headers) {
            texts.push_back(name);
            texts.push_back(value);
        }
        if (request->file)
            texts.push_back(*request->file);
        if (request->responseType)
            texts.push_back(*request->responseType);
        CheckRoundTrip(texts);
    }

    const auto headers = ReadHostHeaderMap(text.c_str());
    FUZZ_CHECK(headers.empty() || request);
    std::vector<std::string> texts;
    for (const auto& [name, value] : headers) {
        texts.push_back(name);
        texts.push_back(value);
    }
    CheckRoundTrip(texts);
    return 0;
}
