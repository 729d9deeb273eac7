/*
 * Keeps a registry that maps raw addresses to shared contexts, so a callback holding a bare
 * pointer can get a counted reference or nothing. Create() registers, Find() looks up and
 * Destroy() unregisters, all under one global lock, while a lock in each context guards its
 * reader. Destroying a context may take its own lock under the global one, so the reverse order
 * must not be introduced.
 */
#include "streams/BassFileContext.h"

#include "cache/CachingFileReader.h"
#include "core/Logger.h"

BassFileContext::BassFileContext(const std::shared_ptr<CachingFileReader>& reader)
    : m_reader(reader)
{
}

BassFileContext::~BassFileContext()
{
    // After an explicit close() the reader is already gone, so it is not closed twice.
    close();
}

std::map<void*, std::shared_ptr<BassFileContext>>& BassFileContext::LiveContexts()
{
    GlobalMutex().assertHeld();
    static auto* contexts = new std::map<void*, std::shared_ptr<BassFileContext>>;
    return *contexts;
}

Mutex& BassFileContext::GlobalMutex()
{
    static auto* mutex = new Mutex;
    return *mutex;
}

std::shared_ptr<BassFileContext> BassFileContext::Create(const std::shared_ptr<CachingFileReader>& reader)
{
    auto context = std::make_shared<BassFileContext>(reader);
    LockGuard<Mutex> guard(GlobalMutex());
    LiveContexts()[context.get()] = context;
    Logger::output(LogLevel::Debug, "", "BASS: Created file context (%d live).", int(LiveContexts().size()));
    return context;
}

void BassFileContext::Destroy(BassFileContext* context)
{
    if (!context)
        return;
    LockGuard<Mutex> guard(GlobalMutex());
    // The pointer serves just as a key here and is not dereferenced, so an address no longer
    // registered does no harm.
    auto found = LiveContexts().find(context);
    if (found == LiveContexts().end())
        return;
    // Erasing may drop the last reference; the context then closes its
    // reader here, still under the registry's lock.
    LiveContexts().erase(found);
    Logger::output(
        LogLevel::Debug, "", "BASS: Destroyed file context (%d live).", int(LiveContexts().size()));
}

std::shared_ptr<BassFileContext> BassFileContext::Find(void* user)
{
    LockGuard<Mutex> guard(GlobalMutex());
    auto found = LiveContexts().find(user);
    // The reference is copied under the lock, so a Destroy() right after cannot free the context
    // while the caller uses it.
    return found == LiveContexts().end() ? nullptr : found->second;
}

size_t BassFileContext::NumberLive()
{
    LockGuard<Mutex> guard(GlobalMutex());
    return LiveContexts().size();
}

std::shared_ptr<CachingFileReader> BassFileContext::reader()
{
    LockGuard<Mutex> guard(m_mutex);
    return m_reader;
}

void BassFileContext::close()
{
    LockGuard<Mutex> guard(m_mutex);
    // A caller that got the reader earlier keeps the object alive, though closed; later calls to
    // reader() get null.
    if (m_reader)
        m_reader->close();
    m_closed = true;
    m_reader.reset();
}

bool BassFileContext::closed()
{
    LockGuard<Mutex> guard(m_mutex);
    return m_closed;
}
