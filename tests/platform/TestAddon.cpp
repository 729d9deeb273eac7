// A tiny format add-on of the tests' own: "TVRA" files (magic, rate, channel
// count and frame count as 32-bit little-endian words, then float frames).
// Built twice: as a library loaded with dlopen (entry "BASSplugin"), and into
// the test program, whose copy is loaded through its entry function.

#include "platform/audio/bass.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

constexpr DWORD kTestType = 0x1F123;
// Four 32-bit words. The frames start right after them, so every seek adds this offset.
constexpr QWORD kHeader = 16;

// The library's function table. It must be set before StreamCreate runs: Entry fetches it in the
// linked build, and BASSplugin_functions receives it in the loaded one.
const ADDON_FUNCTIONS* g_bass = nullptr;
std::atomic<int> g_frees {0};

// State of one open stream. frames and position count frames, while the library's calls count
// bytes; frameBytes converts between them, for example 8 bytes for two float channels.
struct Instance {
    BASSFILE file = nullptr;
    DWORD rate = 0;
    DWORD chans = 0;
    DWORD frames = 0;
    DWORD position = 0;
    DWORD frameBytes() const { return chans * 4; }
};

// Gives whole frames and never more than remain. With two channels, a length of 4096 asks for 512
// frames; if 100 remain, 800 bytes are read and the end flag is set. A read that gives nothing
// also ends the stream, so a file shorter than its header says does not go on forever.
DWORD Proc(HSTREAM, void* buffer, DWORD length, void* user)
{
    auto* in = static_cast<Instance*>(user);
    const DWORD frames = std::min(length / in->frameBytes(), in->frames - in->position);
    const DWORD got = g_bass->Read(in->file, buffer, frames * in->frameBytes());
    in->position += got / in->frameBytes();
    return got | (in->position >= in->frames || got == 0 ? BASS_STREAMPROC_END : 0);
}

// Runs through kFunctions and also when StreamCreate fails after allocating, so g_frees counts
// both. The file is not closed here.
void Free(void* inst)
{
    delete static_cast<Instance*>(inst);
    ++g_frees;
}

QWORD GetLength(void* inst, DWORD mode)
{
    // Byte mode is 0, so any bit left besides BASS_POS_INEXACT asks for a unit this format lacks.
    if (mode & ~static_cast<DWORD>(BASS_POS_INEXACT)) {
        g_bass->SetError(BASS_ERROR_NOTAVAIL);
        return ~QWORD(0);
    }
    auto* in = static_cast<Instance*>(inst);
    // Widened before multiplying, so a long file does not overflow 32 bits.
    return QWORD(in->frames) * in->frameBytes();
}

void GetInfo(void* inst, BASS_CHANNELINFO* info)
{
    auto* in = static_cast<Instance*>(inst);
    std::memset(info, 0, sizeof(*info));
    info->freq = in->rate;
    info->chans = in->chans;
    info->ctype = kTestType;
}

BOOL CanSetPosition(void* inst, QWORD position, DWORD mode)
{
    if ((mode & ~static_cast<DWORD>(BASS_POS_INEXACT)) != BASS_POS_BYTE) {
        g_bass->SetError(BASS_ERROR_NOTAVAIL);
        return FALSE;
    }
    // The length itself is refused: of 800 bytes, 799 is the last valid position.
    if (position >= GetLength(inst, 0)) {
        g_bass->SetError(BASS_ERROR_POSITION);
        return FALSE;
    }
    return TRUE;
}

QWORD SetPosition(void* inst, QWORD position, DWORD)
{
    auto* in = static_cast<Instance*>(inst);
    // Rounds down to a whole frame. With 8-byte frames, position 20 becomes frame 2, the file is
    // sought to 16 + 16 = 32, and 16 is returned as the position reached.
    const DWORD frame = static_cast<DWORD>(position / in->frameBytes());
    if (!g_bass->Seek(in->file, kHeader + QWORD(frame) * in->frameBytes())) {
        g_bass->SetError(BASS_ERROR_NOTAVAIL);
        return ~QWORD(0);
    }
    // Changed only after the seek has worked, so a failure leaves the count matching the file.
    in->position = frame;
    return QWORD(frame) * in->frameBytes();
}

BOOL Attribute(void*, DWORD attrib, float* value, int)
{
    if (attrib != BASS_ATTRIB_BITRATE) {
        return FALSE;
    }
    *value = 1411.2f;
    return TRUE;
}

// Filled by position, so the entries must keep the order of the struct's fields.
const ADDON_CHANNEL_FUNCTIONS kFunctions = {ADDON_OWNPOS, &Free, &GetLength, nullptr, nullptr, &GetInfo,
    &CanSetPosition, &SetPosition, {}, &Attribute, nullptr};

DWORD Le32(const unsigned char* p)
{
    // Each byte is widened before its shift, as a high byte of 0x80 or more would not fit a signed
    // int. The bytes 44 AC 00 00 give 44100.
    return DWORD(p[0]) | (DWORD(p[1]) << 8) | (DWORD(p[2]) << 16) | (DWORD(p[3]) << 24);
}

HSTREAM StreamCreate(BASSFILE file, DWORD flags)
{
    unsigned char header[kHeader];
    // Checked before anything is allocated, so a foreign or too short file needs no cleanup.
    if (g_bass->Read(file, header, kHeader) != kHeader || std::memcmp(header, "TVRA", 4) != 0) {
        g_bass->SetError(BASS_ERROR_FILEFORM);
        return 0;
    }
    auto* in = new Instance();
    in->file = file;
    in->rate = Le32(header + 4);
    in->chans = Le32(header + 8);
    in->frames = Le32(header + 12);
    // Only the masked bits of the caller's flags are passed on; the file adds its own.
    const DWORD streamFlags = (flags & 0x240100) | g_bass->GetFlags(file);
    const HSTREAM handle = g_bass->CreateStream(in->rate, in->chans, streamFlags, &Proc, in, &kFunctions);
    if (!handle) {
        Free(in);
        return 0;
    }
    g_bass->SetStream(file, handle);
#if TAVRIN_TEST_ADDON_LINKED
    BASS_ChannelLock(handle, FALSE);
#endif
    g_bass->SetError(BASS_OK);
    return handle;
}

const BASS_PLUGINFORM kFormats[] = {{kTestType, "Tavrin test", "*.tvra"}};
// The 1 is the number of entries in kFormats and must grow with it.
const BASS_PLUGININFO kInfo = {0x01020304, 1, kFormats};

// Face 0 gives the description and face 1 the stream creator; any other gives null.
const void* Entry(DWORD face)
{
#if TAVRIN_TEST_ADDON_LINKED
    g_bass = static_cast<const ADDON_FUNCTIONS*>(BASS_GetConfigPtr(BASS_CONFIG_ADDON_FUNCTIONS));
#endif
    switch (face) {
    case 0:
        return &kInfo;
    case 1:
        return reinterpret_cast<const void*>(&StreamCreate);
    default:
        return nullptr;
    }
}

} // namespace

#if TAVRIN_TEST_ADDON_LINKED
const void* TestAddonEntry(DWORD face)
{
    return Entry(face);
}
int TestAddonFrees()
{
    return g_frees;
}
#else
// C linkage and default visibility let dlsym find the entry by its plain name.
extern "C" __attribute__((visibility("default"))) const void* BASSplugin(DWORD face)
{
    return Entry(face);
}
extern "C" __attribute__((visibility("default"))) void BASSplugin_functions(const ADDON_FUNCTIONS* functions)
{
    g_bass = functions;
}
#endif
