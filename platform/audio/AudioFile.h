#pragma once

#include "platform/audio/bass.h"

#include <memory>
#include <string>

// The bytes of one file stream: a file on disk (or a part of it), or the
// user file procedures of BASS_StreamCreateFileUser. Decoders and add-ons
// read through it (an add-on sees it as its BASSFILE). Used on one thread at
// a time: the creating thread, then the thread pulling the stream.
class AudioFile {
public:
    ~AudioFile();
    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;

    // Opens a regular file (other kinds, such as pipes, are refused so that a
    // read can never wait forever). Null with the error code set on failure.
    static std::unique_ptr<AudioFile> OpenPath(const char* path, QWORD offset, QWORD length);
    // Takes over the procedures; their close procedure runs exactly once,
    // when this object is destroyed.
    static std::unique_ptr<AudioFile> FromProcs(const BASS_FILEPROCS& procs, void* user);

    // Bytes read into `buffer`, 0 at the end or on failure.
    DWORD read(void* buffer, DWORD length);
    bool seek(QWORD position);
    QWORD position() const { return m_position; }
    // The file's length in bytes, 0 when not known. For user procedures the
    // first call may block until the reader knows it.
    QWORD length();
    bool canSeek() const;
    bool isUser() const { return m_procs.read != nullptr; }
    const std::string& path() const { return m_path; }

private:
    AudioFile() = default;

    int m_fd = -1;
    QWORD m_offset = 0; // start of the part within the file on disk
    QWORD m_length = 0; // 0 = not known (yet)
    bool m_lengthAsked = false;
    QWORD m_position = 0;
    std::string m_path;
    BASS_FILEPROCS m_procs {};
    void* m_user = nullptr;
};
