/*
 * Carries a fetch from the host's JSON text to a configured transfer in two steps. Parse copies
 * the values out of the document, so the request does not depend on the JSON once it returns.
 * Optional members stay unset when the JSON lacks them, and makeContext then leaves the context's
 * own setting alone.
 */
#include "api/FetchRequest.h"

#include "api/HostApiJson.h"
#include "network/NetworkRequestContext.h"

namespace {

// Keeps document order and repeated names. Strings and 32-bit integers are taken, other values
// dropped: {"A": 5, "B": true} gives just A with "5".
NetworkRequestContext::Headers ReadRequestHeaders(const rapidjson::Value& object)
{
    NetworkRequestContext::Headers headers;
    // FindMember needs an object, and the top level may be an array or a number.
    if (!object.IsObject()) {
        return headers;
    }
    const auto member = object.FindMember("headers");
    if (member == object.MemberEnd() || !member->value.IsObject()) {
        return headers;
    }
    for (const auto& header : member->value.GetObject()) {
        std::string name(header.name.GetString(), header.name.GetStringLength());
        if (header.value.IsString()) {
            headers.emplace_back(
                std::move(name), std::string(header.value.GetString(), header.value.GetStringLength()));
        } else if (header.value.IsInt()) {
            headers.emplace_back(std::move(name), std::to_string(header.value.GetInt()));
        }
    }
    return headers;
}

} // namespace

std::optional<FetchRequest> FetchRequest::Parse(const char* json)
{
    const auto document = ParseHostJson(json);
    if (!document) {
        return std::nullopt;
    }
    const rapidjson::Value& object = *document;
    FetchRequest request;
    request.id = get_int(object, "id", 0);
    request.verb = get_string(object, "verb", "");
    request.uri = get_string(object, "uri", "");
    request.headers = ReadRequestHeaders(object);
    request.offset = get_int64(object, "offset", 0);
    request.data = get_string(object, "data", "");
    request.timeoutMs = get_int(object, "timeout", kDefaultTimeoutMs);
    request.dataFile = get_string(object, "dataFile", "");
    if (object.IsObject()) {
        // A file that is not a string, such as null, leaves the member unset, so no output file is
        // configured.
        const auto file = object.FindMember("file");
        if (file != object.MemberEnd() && file->value.IsString()) {
            request.file = std::string(file->value.GetString(), file->value.GetStringLength());
        }
    }
    // Presence is checked first so that an explicit false stays distinct from an absent member.
    if (HasMember(object, "progress")) {
        request.progress = get_bool(object, "progress", false);
    }
    if (HasMember(object, "eventSource")) {
        request.eventSource = get_bool(object, "eventSource", false);
    }
    if (HasMember(object, "responseType")) {
        request.responseType = get_string(object, "responseType", "");
    }
    return request;
}

std::shared_ptr<NetworkRequestContext> FetchRequest::makeContext() const
{
    auto context = std::make_shared<NetworkRequestContext>(
        id, verb, uri, headers, static_cast<uint64_t>(offset), data, timeoutMs, dataFile);
    if (file) {
        context->setOutputFile(*file);
    }
    // Tests whether a value is present, not the value itself: a given false is passed on too.
    if (progress) {
        context->setProgressCallbacks(*progress);
    }
    if (eventSource) {
        context->setEventSourceCallbacks(*eventSource);
    }
    if (responseType) {
        context->responseType = *responseType;
    }
    return context;
}
