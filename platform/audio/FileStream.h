#pragma once

#include "platform/audio/Channel.h"

#include <atomic>
#include <memory>

class AudioFile;
class FfmpegDecoder;

// A decode stream of a file, decoded by the built-in FFmpeg decoders
// (BASS_StreamCreateFile, BASS_StreamCreateFileUser). Opening tries the
// built-in decoders first and then every loaded add-on.
class FileStream : public Channel {
public:
    // The stream for `file`, registered; 0 with the error code set when
    // neither the built-in decoders nor an add-on take it.
    static HSTREAM Create(std::unique_ptr<AudioFile> file, DWORD flags);

    FileStream(const Format& format, std::unique_ptr<AudioFile> file, std::unique_ptr<FfmpegDecoder> decoder);
    ~FileStream() override;

    void getInfo(BASS_CHANNELINFO& info) const override;
    const char* getTags(DWORD kind) override;
    QWORD getLength(DWORD mode) override;

protected:
    uint32_t render(float* out, uint32_t frames, bool& ended) override;
    bool seek(QWORD& frame, DWORD mode) override;
    bool readAttribute(DWORD attrib, float& value) override;
    void onFree() override;

private:
    // Both used with the gate held (render, seek, onFree) or read-only.
    std::unique_ptr<AudioFile> m_file;
    std::unique_ptr<FfmpegDecoder> m_decoder;
    const std::string m_path;
    std::atomic<int64_t> m_totalFrames; // exact once the end was decoded
    const float m_bitrate;
    TAG_CA_CODEC m_tag {};
    bool m_hasTag = false;
};
