/*
 * Decodes one file twice through the BASS interface, from its path and from a memory copy behind
 * file procedures, then runs the loudness analysis and reduces it all to one verdict. Both decodes
 * go through the same routine, which collects the byte count, hash, end state and length that are
 * compared afterwards. The checks run in a fixed order and the first to fail decides the verdict.
 * A file that is refused on opening is not a failure in itself.
 */
#include "tests/sweep/SweepCheck.h"

#include "analysis/LoudnessAnalyzer.h"
#include "platform/audio/bass.h"
#include "streams/OpusStreamPlugin.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

namespace {

constexpr DWORD kFlags = BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT;
constexpr DWORD kReadBytes = 65536;
// A download hands the decoder short reads.
constexpr size_t kProcedureRead = 777;
// Enough for any real file of the sizes swept; a decode past it is a fault
// of its own.
constexpr uint64_t kMinFrames = 48000ull * 60 * 10;
constexpr uint64_t kFramesPerByte = 64;

struct Decode {
    bool opened = false;
    bool ended = false; // reached the end (BASS_ERROR_ENDED), not a failure
    bool endless = false; // decoded past anything the file could hold
    int error = 0;
    uint64_t bytes = 0;
    uint64_t hash = 14695981039346656037ull;
    QWORD lengthAfter = ~QWORD(0);
};

// Decodes to the end (or the bound), then tries a few repositions.
Decode Run(HSTREAM stream, uint64_t frameBound)
{
    Decode result;
    // A zero handle means the stream could not be created; the error code is fetched before
    // another call can replace it.
    if (stream == 0) {
        result.error = BASS_ErrorGetCode();
        return result;
    }
    result.opened = true;
    BASS_CHANNELINFO info {};
    BASS_ChannelGetInfo(stream, &info);
    // At least one channel is assumed, so a failed info call, which leaves the struct zeroed,
    // cannot make the bound zero and every decode endless.
    const uint64_t byteBound = frameBound * std::max<DWORD>(info.chans, 1) * sizeof(float);
    std::vector<unsigned char> buffer(kReadBytes);
    while (result.bytes < byteBound) {
        const DWORD n = BASS_ChannelGetData(stream, buffer.data(), kReadBytes | BASS_DATA_FLOAT);
        // The same return value stands for the end and for a failure; only the error code tells
        // them apart.
        if (n == 0xFFFFFFFFu) {
            result.ended = BASS_ErrorGetCode() == BASS_ERROR_ENDED;
            break;
        }
        // Stopping here leaves `ended` false, so the length of such a decode is not judged.
        if (n == 0) {
            break;
        }
        for (DWORD i = 0; i < n; ++i) {
            // The hash depends on the order of the bytes, so two decodes can be compared without
            // keeping either output.
            result.hash = (result.hash ^ buffer[i]) * 1099511628211ull;
        }
        result.bytes += n;
    }
    result.endless = result.bytes >= byteBound;
    // Asked after the read loop, when the length can be held against the bytes actually delivered.
    result.lengthAfter = BASS_ChannelGetLength(stream, BASS_POS_BYTE);
    // Start, middle and just before the end: 1000 decoded bytes give 0, 500 and 936, while 64 or
    // fewer give 0 for the last. What is read there is not compared; the calls only have to
    // return.
    for (QWORD at : {QWORD(0), result.bytes / 2, result.bytes > 64 ? result.bytes - 64 : 0}) {
        if (BASS_ChannelSetPosition(stream, at, BASS_POS_BYTE)) {
            BASS_ChannelGetData(stream, buffer.data(), 4096 | BASS_DATA_FLOAT);
        }
    }
    // The stream belongs to this function once passed in, so callers must not use the handle
    // again.
    BASS_StreamFree(stream);
    return result;
}

// The file in memory behind the four file procedures.
struct MemoryFile {
    std::vector<unsigned char> bytes;
    size_t position = 0;

    // Nothing to release: the object lives on the stack of CheckAudioFile and outlasts the stream.
    static void Close(void*) { }
    static QWORD Length(void* user) { return static_cast<MemoryFile*>(user)->bytes.size(); }
    static DWORD Read(void* buffer, DWORD length, void* user)
    {
        auto* self = static_cast<MemoryFile*>(user);
        if (self->position >= self->bytes.size()) {
            return 0xFFFFFFFFu;
        }
        // A request for 4096 bytes gets 777, or 100 when only 100 are left.
        const size_t n = std::min<size_t>({length, kProcedureRead, self->bytes.size() - self->position});
        std::memcpy(buffer, self->bytes.data() + self->position, n);
        self->position += n;
        return static_cast<DWORD>(n);
    }
    static BOOL Seek(QWORD offset, void* user)
    {
        auto* self = static_cast<MemoryFile*>(user);
        // An offset equal to the size is accepted, and the next Read then reports the end.
        if (offset > self->bytes.size()) {
            return FALSE;
        }
        self->position = static_cast<size_t>(offset);
        return TRUE;
    }
};

bool LengthIsRight(const Decode& decode)
{
    // Once the end was decoded the length is exact.
    return !decode.opened || !decode.ended || decode.lengthAfter == decode.bytes;
}

bool ResultIsSound(const AnalysisResult& result, std::string& detail)
{
    // An analysis that gave no result is acceptable; only one that claims to be valid is examined.
    if (!result.valid) {
        return true;
    }
    for (const auto* ramp : {&result.startRamp, &result.endRamp}) {
        for (const RampPoint& point : *ramp) {
            // The negated range also catches a NaN level, for which both comparisons are false.
            if (!std::isfinite(point.t) || point.t < 0.0f || !(point.db >= -51.0f && point.db <= 51.0f)) {
                detail = "ramp point (" + std::to_string(point.t) + ", " + std::to_string(point.db) + ")";
                return false;
            }
        }
    }
    for (float value : result.seekprint) {
        if (!std::isfinite(value) || value < -200.0f) {
            detail = "fingerprint value " + std::to_string(value);
            return false;
        }
    }
    return true;
}

} // namespace

// The sweep program casts a child's exit status back to the enum, so a number outside it can
// arrive here and is named "?".
const char* SweepVerdictName(SweepVerdict verdict)
{
    switch (verdict) {
    case SweepVerdict::Clean:
        return "clean";
    case SweepVerdict::WrongLength:
        return "wrong length";
    case SweepVerdict::Mismatch:
        return "procedures differ from the path";
    case SweepVerdict::BadResult:
        return "impossible analysis result";
    case SweepVerdict::Endless:
        return "endless decode";
    }
    return "?";
}

SweepVerdict CheckAudioFile(const std::string& path, std::string& detail)
{
    static std::once_flag addOn;
    // Must come before the first stream is created, so that Opus files can be opened through the
    // add-on.
    std::call_once(
        addOn, [] { BASS_PluginLoad(reinterpret_cast<const char*>(&BASSOpusplugin), BASS_PLUGIN_PROC); });

    MemoryFile file;
    {
        // A file that cannot be read leaves the buffer empty, and the checks still run.
        std::ifstream in(path, std::ios::binary);
        file.bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // A file of 1,000,000 bytes may decode to 28,800,000 + 64,000,000 = 92,800,000 frames before
    // it counts as endless.
    const uint64_t frameBound = kMinFrames + file.bytes.size() * kFramesPerByte;

    const Decode fromPath = Run(BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, kFlags), frameBound);
    // Tested before the length, since a decode cut off at the bound never set `ended` and would
    // pass LengthIsRight.
    if (fromPath.endless) {
        detail = "path: decoded past " + std::to_string(fromPath.bytes) + " bytes";
        return SweepVerdict::Endless;
    }
    if (fromPath.opened && !LengthIsRight(fromPath)) {
        detail = "path: decoded " + std::to_string(fromPath.bytes) + " bytes, length "
            + std::to_string(fromPath.lengthAfter);
        return SweepVerdict::WrongLength;
    }
    const BASS_FILEPROCS procs
        = {&MemoryFile::Close, &MemoryFile::Length, &MemoryFile::Read, &MemoryFile::Seek};
    const Decode fromProcs
        = Run(BASS_StreamCreateFileUser(STREAMFILE_NOBUFFER, kFlags, &procs, &file), frameBound);
    if (fromProcs.endless) {
        detail = "procedures: decoded past " + std::to_string(fromProcs.bytes) + " bytes";
        return SweepVerdict::Endless;
    }
    if (fromProcs.opened && !LengthIsRight(fromProcs)) {
        detail = "procedures: decoded " + std::to_string(fromProcs.bytes) + " bytes, length "
            + std::to_string(fromProcs.lengthAfter);
        return SweepVerdict::WrongLength;
    }

    std::atomic<bool> cancel {false};
    // Nothing sets `cancel`, so the analysis is never asked to stop early.
    const AnalysisResult analysis = LoudnessAnalyzer().analyzeFile(path, cancel);
    if (!ResultIsSound(analysis, detail)) {
        return SweepVerdict::BadResult;
    }
    // Comes last because the sweep fails a mismatch only with --strict, and it must not hide a
    // graver verdict. If only one way opened the file, there is nothing to compare.
    if (fromPath.opened && fromProcs.opened
        && (fromPath.bytes != fromProcs.bytes || fromPath.hash != fromProcs.hash)) {
        detail = "path " + std::to_string(fromPath.bytes) + " bytes, procedures "
            + std::to_string(fromProcs.bytes);
        return SweepVerdict::Mismatch;
    }
    return SweepVerdict::Clean;
}
