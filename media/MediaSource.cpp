/*
 * Keeps the token and connections of a source and derives its kind from them: an empty version
 * marks a provider, and without a usable first connection the source is not local.
 */
#include "media/MediaSource.h"

MediaSource::MediaSource(const std::string& source, const std::string& token,
    const std::string& sourceVersion, const std::vector<std::shared_ptr<NetworkConnection>>& connections)
    : source(source)
    , token(token)
    , sourceVersion(sourceVersion)
    , connections(connections)
{
}

bool MediaSource::isProvider() const
{
    return sourceVersion.empty();
}

bool MediaSource::isPodcastProvider() const
{
    return source.find("tv.zuno.provider.podcasts") != std::string::npos;
}

bool MediaSource::local() const
{
    return !connections.empty() && connections.front() && connections.front()->local;
}
