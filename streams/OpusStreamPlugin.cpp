/*
 * Adds Ogg Opus playback to BASS as an add-on. BASS calls the entry function for the format table
 * and the creation function; creation opens the file with libopusfile, whose callbacks work on the
 * BASSFILE, then makes a channel that pulls samples through the inherited StreamProc. One object
 * address serves the decoder callbacks, the stream procedure and the channel functions, so it has
 * to come from userPointer() and go back through FromInst(). Opening, seeking and bitrate queries
 * hold m_mutex, because they use the same decoder. Once the channel exists, the object lives until
 * BASS calls Free.
 */
#include "streams/OpusStreamPlugin.h"

#include "core/Logger.h"

#include <atomic>
#include <cstring>

namespace {

// Rewritten with the same value on every entry call; read on any thread.
std::atomic<const ADDON_FUNCTIONS*> bassfunc {nullptr};

const BASS_PLUGINFORM pluginFormats[] = {{BASS_CTYPE_STREAM_OPUS, "Opus", "*.opus"}};
// The second field is the number of entries in pluginFormats and has to grow with that array.
const BASS_PLUGININFO pluginInfo = {0x01000000, 1, pluginFormats};

// The add-on's files are read through the library's file functions.
const OpusFileCallbacks kPluginCallbacks = {
    OpusStreamPlugin::BassOpusRead, OpusStreamPlugin::BassOpusSeek, OpusStreamPlugin::BassOpusTell, nullptr};

// All 64 bits set, the failure result of the functions here that return a QWORD.
constexpr QWORD kFailed = ~QWORD(0);
// The caller's other flags are dropped at creation; those the file reports are added afterwards.
constexpr DWORD kKeptFlags = BASS_SAMPLE_FLOAT | BASS_STREAM_AUTOFREE | BASS_STREAM_DECODE; // 0x240100

// Falls back to asking BASS while the entry function has not stored the table. The result can
// still be null, so creation and SetError test it.
const ADDON_FUNCTIONS* Functions()
{
    const ADDON_FUNCTIONS* functions = bassfunc.load();
    if (!functions)
        functions = static_cast<const ADDON_FUNCTIONS*>(BASS_GetConfigPtr(BASS_CONFIG_ADDON_FUNCTIONS));
    return functions;
}

void SetError(int code)
{
    if (const auto* functions = Functions())
        functions->SetError(code);
}

} // namespace

const void* BASSOpusplugin(DWORD face)
{
    bassfunc = static_cast<const ADDON_FUNCTIONS*>(BASS_GetConfigPtr(BASS_CONFIG_ADDON_FUNCTIONS));
    switch (face) {
    case 0:
        return &pluginInfo;
    case 1:
        return reinterpret_cast<const void*>(&OpusStreamPlugin::StreamCreateProc);
    default:
        Logger::output(LogLevel::Error, "", "Opus: BASS plugin requested unknown xface %d.", int(face));
        return nullptr;
    }
}

// The entries are matched by position, so their order must follow the struct; a null entry is a
// function this add-on does not supply.
const ADDON_CHANNEL_FUNCTIONS OpusStreamPlugin::AddOnFuncs = {
    ADDON_OWNPOS,
    OpusStreamPlugin::Free,
    OpusStreamPlugin::GetLength,
    nullptr,
    nullptr,
    OpusStreamPlugin::GetInfo,
    OpusStreamPlugin::CanSetPosition,
    OpusStreamPlugin::SetPosition,
    {nullptr, nullptr, nullptr, nullptr, nullptr},
    OpusStreamPlugin::Attribute,
    nullptr,
};

OpusStreamPlugin::OpusStreamPlugin(BASSFILE file)
    : OpusStream(nullptr, 0.0, 128)
    , m_file(file)
{
    Logger::output(LogLevel::Debug, "", "Opus: Creating stream plugin.");
}

OpusStreamPlugin::~OpusStreamPlugin()
{
    // No procedure may run while the file pointer below goes away.
    PointerTracker::Destroy(this);
    Logger::output(LogLevel::Debug, "", "Opus: Destroying stream plugin.");
}

// Runs on the thread that creates the stream.
HSTREAM OpusStreamPlugin::StreamCreateProc(BASSFILE file, DWORD flags)
{
    const ADDON_FUNCTIONS* functions = Functions();
    if (!functions)
        return 0;
    Logger::output(LogLevel::Debug, "", "Opus: Creating a new stream for file 0x%08x",
        (unsigned long long)reinterpret_cast<uintptr_t>(file));
    auto* plugin = new OpusStreamPlugin(file);
    // Must be set before op_open_callbacks: opening a seekable source seeks relative to its end,
    // and BassOpusSeek works that out from m_fileLength.
    plugin->m_fileLength = functions->GetPos(file, BASSFILE_POS_END);
    const DWORD streamFlags = (flags & kKeptFlags) | functions->GetFlags(file);
    int error = 0;
    bool initialized = false;
    bool opened = false;
    {
        // Nothing else can reach the object before its stream exists; the
        // lock is the one initializeOpusFile runs under, never contended here.
        LockGuard<Mutex> guard(plugin->m_mutex);
        plugin->m_opusFile.reset(
            op_open_callbacks(plugin->userPointer(), &kPluginCallbacks, nullptr, 0, &error));
        opened = bool(plugin->m_opusFile);
        initialized = plugin->initializeOpusFile(true);
    }
    // The channel is created after initialization because it needs the decoder's channel count.
    if (initialized) {
        plugin->m_stream = functions->CreateStream(48000, DWORD(plugin->m_channels), streamFlags,
            OpusStream::StreamProc, plugin->userPointer(), &AddOnFuncs);
    }
    if (opened) {
        const HSTREAM handle = plugin->m_stream;
        if (handle != 0) {
            functions->SetStream(file, handle);
            BASS_ChannelLock(handle, FALSE);
            functions->SetError(BASS_OK);
            return handle;
        }
        // No channel took ownership, so the object is deleted here through the same function BASS
        // would have called.
        Free(plugin->userPointer());
        return 0;
    }
    Logger::output(LogLevel::Error, "", "Opus: Failed to initialize the stream (Opus error %d)", error);
    delete plugin;
    functions->SetError(BASS_ERROR_FILEFORM);
    return 0;
}

// Runs on the thread that frees the channel, or the last to leave its gate.
void OpusStreamPlugin::Free(void* inst)
{
    if (inst)
        delete FromInst(inst);
}

int64_t OpusStreamPlugin::getStreamLength() const
{
    if (m_totalSamples == 0)
        return int64_t(Functions()->GetPos(m_file, BASSFILE_POS_END));
    // Bytes of decoded float audio, 4 per sample: 480000 samples per channel in stereo give 480000
    // * 4 * 2 = 3840000 bytes, or ten seconds at 48 kHz.
    return m_totalSamples * 4 * m_channels;
}

QWORD OpusStreamPlugin::GetLength(void* inst, DWORD mode)
{
    // The inexact flag is tolerated and ignored; a mode with other bits set is refused.
    if (mode & ~DWORD(BASS_POS_INEXACT)) {
        SetError(BASS_ERROR_NOTAVAIL);
        return kFailed;
    }
    return QWORD(FromInst(inst)->getStreamLength());
}

void OpusStreamPlugin::GetInfo(void* inst, BASS_CHANNELINFO* info)
{
    if (!info)
        return;
    std::memset(info, 0, sizeof(*info));
    info->freq = 48000;
    info->chans = DWORD(FromInst(inst)->m_channels);
    info->ctype = BASS_CTYPE_STREAM_OPUS;
}

BOOL OpusStreamPlugin::CanSetPosition(void* inst, QWORD position, DWORD mode)
{
    if ((mode & ~DWORD(BASS_POS_INEXACT)) != BASS_POS_BYTE) {
        SetError(BASS_ERROR_NOTAVAIL);
        return FALSE;
    }
    // The end itself is out of range: with a length of 3840000 bytes, 3839999 is accepted and
    // 3840000 is refused.
    if (position >= QWORD(FromInst(inst)->getStreamLength())) {
        SetError(BASS_ERROR_POSITION);
        return FALSE;
    }
    return TRUE;
}

// Runs on the seeking thread, with the channel's gate held.
QWORD OpusStreamPlugin::SetPosition(void* inst, QWORD position, DWORD)
{
    auto* self = FromInst(inst);
    // Turns a byte position into a sample index per channel, rounding down to a whole frame:
    // stereo byte 1000004 gives 1000004 / 2 / 4 = 125000. The channel test avoids a division by
    // zero.
    const int64_t sample = self->m_channels > 0 ? int64_t(position / QWORD(self->m_channels) / 4) : 0;
    LockGuard<Mutex> guard(self->m_mutex);
    if (!self->seekExactlyLocked(sample)) {
        Logger::output(LogLevel::Debug, "", "Opus: Failed to seek to %lld samples", (long long)sample);
        SetError(BASS_ERROR_NOTAVAIL);
        return kFailed;
    }
    self->m_reading = true;
    // The ring holds audio decoded before the seek, which would otherwise play first at the new
    // position. A failed seek returns earlier and leaves the ring and m_reading as they were.
    self->m_ring.clear(0);
    Logger::output(LogLevel::Debug, "", "Opus: Successfully seeked to %lld samples.", (long long)sample);
    return position;
}

// Runs on the asking thread, with the channel's gate held.
BOOL OpusStreamPlugin::Attribute(void* inst, DWORD attribute, float* value, int)
{
    if (attribute != BASS_ATTRIB_BITRATE) {
        Logger::output(LogLevel::Debug, "", "Opus: Attribute %d not supported.", int(attribute));
        return FALSE;
    }
    auto* self = FromInst(inst);
    opus_int32 bitrate = 0;
    {
        // The layer asks with the channel's gate held, so no read runs
        // meanwhile; the file is still reached only under its lock.
        LockGuard<Mutex> guard(self->m_mutex);
        // The index -1 asks libopusfile for the bitrate of the whole stream rather than of one
        // link. Without an open file the value stays 0.
        if (self->m_opusFile)
            bitrate = op_bitrate(self->m_opusFile.get(), -1);
    }
    Logger::output(LogLevel::Debug, "", "Opus: Bitrate is %d", int(bitrate));
    // BASS expects kilobits per second, so 96500 becomes 96.5.
    if (value)
        *value = float(bitrate / 1000.0);
    return TRUE;
}

int OpusStreamPlugin::BassOpusRead(void* plugin, unsigned char* buffer, int n)
{
    if (n <= 0)
        return 0;
    return int(Functions()->Read(FromInst(plugin)->m_file, buffer, DWORD(n)));
}

// Follows libopusfile's seek contract: 0 on success, -1 on failure. SEEK_SET uses the offset as it
// is; SEEK_END adds it to the stored length, so -500 in a file of 100000 bytes gives 99500.
int OpusStreamPlugin::BassOpusSeek(void* plugin, opus_int64 offset, int whence)
{
    auto* self = FromInst(plugin);
    int64_t target = offset;
    if (whence == SEEK_CUR)
        target += int64_t(Functions()->GetPos(self->m_file, BASSFILE_POS_CURRENT));
    else if (whence == SEEK_END)
        target = int64_t(self->m_fileLength) + offset;
    // The sign is tested before the cast, since a negative target would turn into a huge unsigned
    // position.
    if (target < 0 || !Functions()->Seek(self->m_file, QWORD(target))) {
        Logger::output(LogLevel::Error, "", "Opus: Failed to seek to %lld bytes.", (long long)target);
        return -1;
    }
    return 0;
}

opus_int64 OpusStreamPlugin::BassOpusTell(void* plugin)
{
    return opus_int64(Functions()->GetPos(FromInst(plugin)->m_file, BASSFILE_POS_CURRENT));
}
