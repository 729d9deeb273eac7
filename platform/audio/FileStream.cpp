/*
 * Turns a path or a set of caller callbacks into a registered decode stream. Both BASS entry
 * points wrap their source in an AudioFile and hand it to Create, which opens an FfmpegDecoder on
 * it or, when that does not take the format, offers the file to the add-ons. Afterwards render and
 * seek work on the decoder until onFree drops it, while length, path, bit rate and tag are
 * answered from copies made in the constructor. Only the length changes later: render stores it
 * again when the decode ends.
 */
#include "platform/audio/FileStream.h"

#include "core/Logger.h"
#include "core/ThreadUtils.h"
#include "platform/audio/AddonRegistry.h"
#include "platform/audio/AudioConfig.h"
#include "platform/audio/AudioFile.h"
#include "platform/audio/ErrorCode.h"
#include "platform/audio/FfmpegDecoder.h"

#include <algorithm>
#include <limits>
#include <thread>

namespace {
// All bits set, because 0 is a valid length and cannot signal failure.
constexpr QWORD kFailed = std::numeric_limits<QWORD>::max();
constexpr DWORD kKeptFlags = BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE | BASS_SAMPLE_MONO;
// The clamp in Create also covers hardware_concurrency() returning 0 when the count is unknown: 0
// gives 1 thread, 2 gives 2 and 16 gives 4.
constexpr unsigned kMaxDecodeThreads = 4;
} // namespace

HSTREAM FileStream::Create(std::unique_ptr<AudioFile> file, DWORD flags)
{
    if (!(flags & BASS_STREAM_DECODE)) {
        return ErrorCode::fail(BASS_ERROR_DECODE, 0u);
    }
    const bool mono = (flags & BASS_SAMPLE_MONO) != 0;
    // The step through int32_t keeps a negative gain negative: 0xFFFFFFFA becomes -6 dB, not about
    // 4.29 billion.
    const auto gain = static_cast<float>(static_cast<int32_t>(AudioConfig::value(BASS_CONFIG_DSD_GAIN, 6)));
    FfmpegDecoder::OpenError openError = FfmpegDecoder::OpenError::None;
    // Enough threads to keep the pulling thread fed, no more.
    const int threads = (flags & BASS_STREAM_DECODE_THREADS)
        ? int(std::clamp(std::thread::hardware_concurrency(), 1u, kMaxDecodeThreads))
        : 1;
    auto decoder = FfmpegDecoder::Open(*file, mono, gain, openError, threads);
    if (decoder) {
        Format format;
        format.freq = decoder->freq();
        format.chans = decoder->chans();
        format.flags = flags & kKeptFlags;
        format.ctype = decoder->ctype();
        // The decoder keeps a plain pointer to the AudioFile. Moving the unique_ptr leaves the
        // object at its address, so that pointer stays valid inside the stream.
        auto stream = std::make_shared<FileStream>(format, std::move(file), std::move(decoder));
        const HSTREAM handle = Channel::Register(stream);
        return handle ? ErrorCode::ok(handle) : 0u;
    }
    const char* name = file->isUser() ? "(user file)" : file->path().c_str();
    // A bad rate or a broken file ends here, without asking the add-ons: the format was
    // recognised. Only NotRecognised and Unsupported go on to them.
    if (openError == FfmpegDecoder::OpenError::BadRate) {
        Logger::output(
            LogLevel::Warning, "", "Audio: %s claims a sample rate no recording has; refused.", name);
        return ErrorCode::fail(BASS_ERROR_FORMAT, 0u);
    }
    if (openError == FfmpegDecoder::OpenError::Failed) {
        Logger::output(
            LogLevel::Debug, "", "Audio: Could not decode %s: the file is damaged or incomplete.", name);
        return ErrorCode::fail(BASS_ERROR_FILEFORM, 0u);
    }
    // Not for the built-in decoders: the add-ons get the file from its start.
    if (file->seek(0)) {
        const HSTREAM handle = AddonRegistry::Get().createStream(file, flags);
        if (handle) {
            return ErrorCode::ok(handle);
        }
    }
    const bool codec = openError == FfmpegDecoder::OpenError::Unsupported;
    Logger::output(LogLevel::Debug, "", "Audio: No decoder or add-on takes %s (%s).", name,
        codec ? "unsupported codec" : "unknown format");
    return ErrorCode::fail(codec ? BASS_ERROR_CODEC : BASS_ERROR_FILEFORM, 0u);
}

FileStream::FileStream(
    const Format& format, std::unique_ptr<AudioFile> file, std::unique_ptr<FfmpegDecoder> decoder)
    : Channel(format)
    , m_file(std::move(file))
    , m_decoder(std::move(decoder))
    , m_path(m_file->path())
    , m_totalFrames(m_decoder->totalFrames())
    , m_bitrate(m_decoder->bitrateKbps())
{
    // Copied so that getTags can return a pointer that lives as long as the stream, not just as
    // long as the decoder.
    if (const TAG_CA_CODEC* tag = m_decoder->codecTag()) {
        m_tag = *tag;
        m_hasTag = true;
    }
}

// Defined here, where AudioFile and FfmpegDecoder are complete types, as their unique_ptrs need.
// Members are destroyed in reverse order of declaration, so the decoder goes before the file it
// reads.
FileStream::~FileStream() = default;

void FileStream::getInfo(BASS_CHANNELINFO& info) const
{
    Channel::getInfo(info);
    info.origres = 0;
    // The pointer is into m_path and is valid only while the stream exists.
    info.filename = m_path.empty() ? nullptr : m_path.c_str();
}

const char* FileStream::getTags(DWORD kind)
{
    if (kind == BASS_TAG_CA_CODEC && m_hasTag) {
        return reinterpret_cast<const char*>(&m_tag);
    }
    return ErrorCode::fail<const char*>(BASS_ERROR_NOTAVAIL, nullptr);
}

QWORD FileStream::getLength(DWORD mode)
{
    // BASS_POS_INEXACT is masked out and changes nothing: an estimated total is returned with or
    // without it.
    if ((mode & ~BASS_POS_INEXACT) != BASS_POS_BYTE) {
        return ErrorCode::fail(BASS_ERROR_NOTAVAIL, kFailed);
    }
    // Relaxed order is enough, as no other data is published along with this number.
    const int64_t total = m_totalFrames.load(std::memory_order_relaxed);
    // The decoder counts no more frames than positions can give in bytes.
    if (total < 0 || total > FfmpegDecoder::MaxFrames(chans())) {
        return ErrorCode::fail(BASS_ERROR_NOTAVAIL, kFailed);
    }
    // With 8-byte frames, 44100 frames give 352800 bytes.
    return ErrorCode::ok(static_cast<QWORD>(total) * bytesPerFrame());
}

uint32_t FileStream::render(float* out, uint32_t frames, bool& ended)
{
    if (!m_decoder) {
        ended = true;
        return 0;
    }
    const uint32_t got = m_decoder->read(out, frames, ended);
    // The decoder knows the real count once it has reached the end, so a total that was estimated
    // or unknown (-1) is replaced here for getLength and seek.
    if (ended) {
        m_totalFrames.store(m_decoder->totalFrames(), std::memory_order_relaxed);
    }
    return got;
}

bool FileStream::seek(QWORD& frame, DWORD)
{
    if (!m_decoder) {
        return ErrorCode::fail(BASS_ERROR_HANDLE, false);
    }
    const int64_t total = m_totalFrames.load(std::memory_order_relaxed);
    // A length guessed from the bit rate may fall short of the real end: the
    // decoder finds out whether the frame is there.
    if (total >= 0 && frame > static_cast<QWORD>(total) && !m_decoder->totalIsEstimate()) {
        return ErrorCode::fail(BASS_ERROR_POSITION, false);
    }
    if (!m_decoder->seek(frame)) {
        return ErrorCode::fail(BASS_ERROR_POSITION, false);
    }
    return true;
}

bool FileStream::readAttribute(DWORD attrib, float& value)
{
    if (attrib == BASS_ATTRIB_BITRATE) {
        value = m_bitrate;
        return true;
    }
    return false;
}

void FileStream::onFree()
{
    // The decoder reads through the file: it goes first.
    m_decoder.reset();
    // Released now rather than in the destructor, since a shared_ptr held elsewhere may keep the
    // stream object alive longer. From here render reports the end and seek fails with
    // BASS_ERROR_HANDLE.
    m_file.reset();
}

// ---------------------------------------------------------------------------
// bass.h
// ---------------------------------------------------------------------------

HSTREAM BASS_StreamCreateFile(BOOL mem, const void* file, QWORD offset, QWORD length, DWORD flags)
{
    try {
        if (mem) {
            return ErrorCode::fail(BASS_ERROR_ILLPARAM, 0u);
        }
        // Create makes the same check, but testing here refuses the call before the file is
        // opened.
        if (!(flags & BASS_STREAM_DECODE)) {
            return ErrorCode::fail(BASS_ERROR_DECODE, 0u);
        }
        auto audioFile = AudioFile::OpenPath(static_cast<const char*>(file), offset, length);
        if (!audioFile) {
            // The error code stays as OpenPath left it.
            return 0;
        }
        return FileStream::Create(std::move(audioFile), flags);
    } catch (const std::bad_alloc&) {
        return ErrorCode::fail(BASS_ERROR_MEM, 0u);
    } catch (...) {
        // glibc unwinds a cancelled or exiting thread through catch (...) and aborts the process
        // if the handler does not rethrow. Other exceptions become an error code, so they do not
        // reach the BASS caller.
        if (ThreadUtils::CaughtThreadUnwinding()) {
            throw;
        }
        return ErrorCode::fail(BASS_ERROR_UNKNOWN, 0u);
    }
}

HSTREAM BASS_StreamCreateFileUser(DWORD system, DWORD flags, const BASS_FILEPROCS* procs, void* user)
{
    try {
        // These checks must come before FromProcs: a call refused here has not taken over the
        // callbacks, so it does not run the close procedure.
        if (procs == nullptr || procs->read == nullptr || system > STREAMFILE_BUFFER) {
            return ErrorCode::fail(BASS_ERROR_ILLPARAM, 0u);
        }
        // From here the close procedure runs exactly once, also on failure.
        auto audioFile = AudioFile::FromProcs(*procs, user);
        // Tested after FromProcs, unlike in BASS_StreamCreateFile, so that this refusal also
        // closes the caller's file.
        if (!(flags & BASS_STREAM_DECODE)) {
            return ErrorCode::fail(BASS_ERROR_DECODE, 0u);
        }
        return FileStream::Create(std::move(audioFile), flags);
    } catch (const std::bad_alloc&) {
        return ErrorCode::fail(BASS_ERROR_MEM, 0u);
    } catch (...) {
        if (ThreadUtils::CaughtThreadUnwinding()) {
            throw;
        }
        return ErrorCode::fail(BASS_ERROR_UNKNOWN, 0u);
    }
}
