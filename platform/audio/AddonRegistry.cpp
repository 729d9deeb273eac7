/*
 * Loads audio add-ons, hands them a table of host functions and lets each one try to turn an open
 * file into a stream. While an add-on's creation procedure runs, the thread-local t_creation ties
 * its callbacks to the file on offer: CreateStream collects the streams it makes, and SetStream
 * can move the file into one of them. AddonRegistry::createStream then keeps the stream whose
 * handle the add-on returned and frees the rest. The list of add-ons is shared between threads
 * under m_mutex, which is not held while an add-on's procedures run.
 */
#include "platform/audio/AddonRegistry.h"

#include "core/Logger.h"

#include "platform/audio/AddonStream.h"
#include "platform/audio/AudioFile.h"
#include "platform/audio/ErrorCode.h"
#include "platform/audio/FormatLimits.h"

#include <algorithm>
#include <dlfcn.h>

namespace {

// What an add-on may ask for in its stream flags.
constexpr DWORD kAddonFlags = BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE | BASS_STREAM_AUTOFREE;

// The creation in progress on this thread: the file offered to the add-on
// and the streams it made meanwhile.
struct Creation {
    // Points at the caller's own unique_ptr, so that SetStream can empty it and createStream sees
    // that the file is gone.
    std::unique_ptr<AudioFile>* file = nullptr;
    HPLUGIN plugin = 0;
    std::vector<std::shared_ptr<AddonStream>> streams;
};
// Null outside AddonRegistry::createStream. It points at a Creation on this thread's stack, so
// creations on different threads cannot mix.
thread_local Creation* t_creation = nullptr;

// Writes the code that AddonStream::getLength and seek read back after calling the add-on; that is
// how the add-on's own reason for a failure reaches the caller.
void SetError(int code)
{
    ErrorCode::set(code);
}

// Makes a stream for an add-on and returns it locked when a file creation is in progress, so
// nothing can pull from it before the add-on has finished setting it up.
HSTREAM CreateStream(DWORD freq, DWORD chans, DWORD flags, STREAMPROC* proc, void* inst,
    const ADDON_CHANNEL_FUNCTIONS* functions)
{
    if (proc == nullptr) {
        return ErrorCode::fail(BASS_ERROR_ILLPARAM, 0u);
    }
    if (freq == 0 || freq > FormatLimits::kStreamMaxRate || chans == 0
        || chans > FormatLimits::kStreamMaxChannels) {
        return ErrorCode::fail(BASS_ERROR_FORMAT, 0u);
    }
    Channel::Format format;
    format.freq = freq;
    format.chans = chans;
    // Flags outside kAddonFlags are dropped and decoding is forced: a request with only
    // BASS_SAMPLE_FLOAT becomes float plus decode.
    format.flags = (flags & kAddonFlags) | BASS_STREAM_DECODE;
    format.ctype = BASS_CTYPE_STREAM;
    // The add-on is asked for its channel type before the stream exists, with its instance alone.
    // The structure starts zeroed, so a ctype still 0 means it gave no answer and the general
    // stream type stays.
    if (functions && functions->GetInfo) {
        BASS_CHANNELINFO info {};
        functions->GetInfo(inst, &info);
        if (info.ctype != 0) {
            format.ctype = info.ctype;
        }
    }
    auto stream
        = std::make_shared<AddonStream>(format, proc, inst, functions, t_creation ? t_creation->plugin : 0);
    // Must come before Register: from then on other threads can find the handle, and they have to
    // meet the lock.
    stream->lockForCreation();
    const HSTREAM handle = Channel::Register(stream);
    if (handle == 0) {
        stream->endCreation();
        return 0;
    }
    if (t_creation) {
        t_creation->streams.push_back(stream);
    } else {
        // Made outside a file creation: nobody else would unlock it.
        stream->endCreation();
    }
    return ErrorCode::ok(handle);
}

// Lets the add-on tie the file to one of the streams made during this creation. A file other than
// the one on offer, or an unknown stream handle, is ignored and the file stays where it was.
void SetStream(BASSFILE file, HSTREAM handle)
{
    if (!t_creation || !t_creation->file || !*t_creation->file || t_creation->file->get() != file) {
        return;
    }
    for (const auto& stream : t_creation->streams) {
        if (stream->handle() == handle) {
            stream->attachFile(std::move(*t_creation->file));
            return;
        }
    }
}

DWORD GetFlags(BASSFILE)
{
    return 0;
}

// A BASSFILE here is the raw AudioFile pointer that createStream passed to the add-on, hence the
// plain cast.
DWORD Read(BASSFILE file, void* buffer, DWORD length)
{
    return file ? static_cast<AudioFile*>(file)->read(buffer, length) : 0;
}

BOOL Seek(BASSFILE file, QWORD offset)
{
    return file && static_cast<AudioFile*>(file)->seek(offset) ? TRUE : FALSE;
}

QWORD GetPos(BASSFILE file, DWORD mode)
{
    if (!file) {
        return 0;
    }
    auto* audioFile = static_cast<AudioFile*>(file);
    switch (mode) {
    case BASSFILE_POS_CURRENT:
        return audioFile->position();
    // The whole length counts as available, also for user procedures.
    case BASSFILE_POS_AVAILABLE:
    case BASSFILE_POS_END:
        return audioFile->length();
    default:
        return 0;
    }
}

// Entries not assigned here stay null.
const ADDON_FUNCTIONS g_functions = [] {
    ADDON_FUNCTIONS table {};
    table.SetError = &SetError;
    table.CreateStream = &CreateStream;
    table.SetStream = &SetStream;
    table.GetFlags = &GetFlags;
    table.Read = &Read;
    table.Seek = &Seek;
    table.GetPos = &GetPos;
    return table;
}();

// Add-ons are separate binaries that reach these entries by offset, so a moved member would make
// them call the wrong function. With 8-byte pointers SetStream must sit at byte 120. The last four
// checks cover the table that goes the other way, from the add-on to AddonStream.
static_assert(offsetof(ADDON_FUNCTIONS, CreateStream) == 2 * sizeof(void*));
static_assert(offsetof(ADDON_FUNCTIONS, SetStream) == 15 * sizeof(void*));
static_assert(offsetof(ADDON_FUNCTIONS, GetFlags) == 16 * sizeof(void*));
static_assert(offsetof(ADDON_FUNCTIONS, Read) == 18 * sizeof(void*));
static_assert(offsetof(ADDON_FUNCTIONS, Seek) == 19 * sizeof(void*));
static_assert(offsetof(ADDON_FUNCTIONS, GetPos) == 20 * sizeof(void*));
static_assert(sizeof(ADDON_CHANNEL_FUNCTIONS) == 15 * sizeof(void*));
static_assert(offsetof(ADDON_CHANNEL_FUNCTIONS, GetInfo) == 5 * sizeof(void*));
static_assert(offsetof(ADDON_CHANNEL_FUNCTIONS, SetPosition) == 7 * sizeof(void*));
static_assert(offsetof(ADDON_CHANNEL_FUNCTIONS, Attribute) == 13 * sizeof(void*));

} // namespace

// Allocated once and never deleted, so it stays usable while static objects are being destroyed at
// exit.
AddonRegistry& AddonRegistry::Get()
{
    static AddonRegistry* registry = new AddonRegistry();
    return *registry;
}

const ADDON_FUNCTIONS* AddonRegistry::Functions()
{
    return &g_functions;
}

HPLUGIN AddonRegistry::load(const char* file, DWORD flags)
{
    if (file == nullptr) {
        return ErrorCode::fail(BASS_ERROR_ILLPARAM, 0u);
    }
    auto plugin = std::make_shared<Plugin>();
    // With this flag `file` is no path but the address of the entry function itself; `library`
    // then stays null and there is nothing to close.
    if (flags & BASS_PLUGIN_PROC) {
        plugin->entry = reinterpret_cast<BASSPLUGINPROC*>(const_cast<char*>(file));
    } else {
        // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a later call;
        // RTLD_LOCAL keeps the add-on's symbols from resolving those of other libraries.
        plugin->library = dlopen(file, RTLD_NOW | RTLD_LOCAL);
        if (!plugin->library) {
            const char* reason = dlerror();
            Logger::output(
                LogLevel::Debug, "", "Audio: Could not load add-on %s: %s", file, reason ? reason : "?");
            return ErrorCode::fail(BASS_ERROR_FILEOPEN, 0u);
        }
        plugin->entry = reinterpret_cast<BASSPLUGINPROC*>(dlsym(plugin->library, "BASSplugin"));
        if (!plugin->entry) {
            Logger::output(LogLevel::Debug, "", "Audio: %s is not an add-on (no entry function).", file);
            dlclose(plugin->library);
            return ErrorCode::fail(BASS_ERROR_FILEFORM, 0u);
        }
        // This export is optional. The table is handed over before the entry function is first
        // called, so the add-on can already use it there.
        if (auto* give
            = reinterpret_cast<BASSPLUGINFUNCTIONSPROC*>(dlsym(plugin->library, "BASSplugin_functions"))) {
            give(&g_functions);
        }
    }
    {
        // Opening a library twice yields the same mapping and so the same entry address. A second
        // load therefore returns the first handle and adds no entry, and one unload takes the
        // add-on off the list.
        LockGuard<Mutex> lock(m_mutex);
        for (const auto& loaded : m_plugins) {
            if (loaded->entry == plugin->entry) {
                if (plugin->library) {
                    dlclose(plugin->library); // drops only the extra reference
                }
                return ErrorCode::ok(loaded->handle());
            }
        }
    }
    // Entry 0 gives the description, entry 1 the creation procedure; an add-on lacking either is
    // refused.
    plugin->info = static_cast<const BASS_PLUGININFO*>(plugin->entry(0));
    plugin->create = reinterpret_cast<ADDON_STREAMCREATEPROC*>(const_cast<void*>(plugin->entry(1)));
    if (!plugin->info || !plugin->create) {
        if (plugin->library) {
            dlclose(plugin->library);
        }
        return ErrorCode::fail(BASS_ERROR_FILEFORM, 0u);
    }
    const HPLUGIN handle = HandleTable::Get().add(plugin);
    if (handle == 0) {
        return ErrorCode::fail(BASS_ERROR_NOCHAN, 0u);
    }
    LockGuard<Mutex> lock(m_mutex);
    m_plugins.push_back(plugin);
    return ErrorCode::ok(handle);
}

// The pointer belongs to the add-on, not to the caller.
const BASS_PLUGININFO* AddonRegistry::info(HPLUGIN handle)
{
    auto plugin = HandleTable::Get().get<Plugin>(handle, HandleKind::Plugin);
    if (!plugin) {
        return ErrorCode::fail<const BASS_PLUGININFO*>(BASS_ERROR_HANDLE, nullptr);
    }
    return ErrorCode::ok(plugin->info);
}

bool AddonRegistry::unload(HPLUGIN handle)
{
    // Taking the handle out of the table comes first, so of two threads unloading the same add-on
    // only one gets the object and goes on to the list.
    auto object = HandleTable::Get().remove(handle, HandleKind::Plugin);
    if (!object) {
        return ErrorCode::fail(BASS_ERROR_HANDLE, false);
    }
    LockGuard<Mutex> lock(m_mutex);
    m_plugins.erase(std::remove(m_plugins.begin(), m_plugins.end(), object), m_plugins.end());
    return ErrorCode::ok(true);
}

HSTREAM AddonRegistry::createStream(std::unique_ptr<AudioFile>& file, DWORD flags)
{
    std::vector<std::shared_ptr<Plugin>> plugins;
    {
        // Works on a copy so that add-on code runs without the mutex. The shared pointers keep
        // each Plugin alive even if it is unloaded meanwhile.
        LockGuard<Mutex> lock(m_mutex);
        plugins = m_plugins;
    }
    for (const auto& plugin : plugins) {
        // The previous add-on may have read some of the file, so each one starts from a rewind. A
        // user file without a seek procedure passes while its position is still 0; once an add-on
        // has read from it, the remaining ones are not tried.
        if (!file || !file->seek(0)) {
            break;
        }
        Creation creation;
        creation.file = &file;
        creation.plugin = plugin->handle();
        // Saved and restored because a creation procedure may itself open another file on this
        // thread, which nests a second creation in this one.
        Creation* outer = t_creation;
        t_creation = &creation;
        const HSTREAM handle = plugin->create(file.get(), flags);
        t_creation = outer;

        std::shared_ptr<AddonStream> made;
        // Releases the creation locks on the thread that took them, and picks out the stream whose
        // handle was returned. With handle 0 none is picked and the next loop frees them all.
        for (const auto& stream : creation.streams) {
            stream->endCreation();
            if (handle != 0 && stream->handle() == handle) {
                made = stream;
            }
        }
        for (const auto& stream : creation.streams) {
            if (stream != made) {
                stream->free(); // made and then given up by the add-on
            }
        }
        if (made) {
            // An add-on that did not call SetStream gets the file attached here.
            if (file) {
                made->attachFile(std::move(file));
            }
            return handle;
        }
        if (!file) {
            // The add-on attached the file to a stream it then gave up; that
            // stream is gone, so is the file.
            break;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// bass.h
// ---------------------------------------------------------------------------

HPLUGIN BASS_PluginLoad(const char* file, DWORD flags)
{
    return AddonRegistry::Get().load(file, flags);
}

const BASS_PLUGININFO* BASS_PluginGetInfo(HPLUGIN handle)
{
    return AddonRegistry::Get().info(handle);
}

BOOL BASS_PluginFree(HPLUGIN handle)
{
    return AddonRegistry::Get().unload(handle) ? TRUE : FALSE;
}

const void* BASS_GetConfigPtr(DWORD option)
{
    if (option == BASS_CONFIG_ADDON_FUNCTIONS) {
        return ErrorCode::ok(static_cast<const void*>(AddonRegistry::Functions()));
    }
    return ErrorCode::fail<const void*>(BASS_ERROR_ILLTYPE, nullptr);
}
