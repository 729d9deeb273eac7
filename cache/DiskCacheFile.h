#pragma once

#include "core/Mutex.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

class DiskCacheFileMetadata;
class MediaPart;

// One entry of the playback disk cache: the bytes of one part from offset 0,
// in a file named after the item uuid, with its bookkeeping in extended
// attributes. While the object exists its key counts as in use, so cleanup
// never deletes it. An entry with an empty key does nothing.
//
// A writing entry is owned by one caching reader, whose buffering thread is
// its only writer. A read-only entry (the play queue's and the manager's quick
// questions) never truncates, empties or writes the file, so it cannot harm an
// entry that another reader is writing at the same time. Of the writing
// entries open for one key only the first writes; the others open read-only
// (isWriter() tells).
class DiskCacheFile {
public:
    enum class Access { Write, ReadOnly };

    static constexpr uint64_t kFlagPicky = 1;
    static constexpr uint64_t kVersion = 2;

    DiskCacheFile(const std::string& key, const std::shared_ptr<MediaPart>& part, uint64_t flags,
        Access access = Access::Write);
    ~DiskCacheFile();
    DiskCacheFile(const DiskCacheFile&) = delete;
    DiskCacheFile& operator=(const DiskCacheFile&) = delete;

    // The cache file, or for a "file://" part the local file itself.
    std::string path() const;

    // Appends at the end of the valid bytes. After a failed or short append the
    // entry refuses further appends until reset(), so it stays a prefix.
    bool write(const char* bytes, size_t n);
    // Reads at the read descriptor's position; -1 on a system error.
    ssize_t read(char* bytes, size_t n);
    // Reads up to n of the bytes present from offset on, at any offset and
    // from any thread; 0 at or past size(), -1 on a system error.
    ssize_t readAt(uint64_t offset, char* bytes, size_t n);
    // Positions the read descriptor; false at or past size().
    bool seek(uint64_t offset);

    uint64_t size() const { return m_size.load(); }
    uint64_t totalSize() const { return m_totalSize.load(); }
    uint64_t flags() const { return m_flags; }
    uint64_t bitrate() const { return m_bitrate; }
    const std::string& key() const { return m_key; }
    bool isPicky() const { return (m_flags & kFlagPicky) != 0; }
    // This object is the key's one writer.
    bool isWriter() const { return m_writer; }

    void setTotalSize(uint64_t total);
    bool isFullyCached() const;
    // Empties the entry and records it as empty at once, so that a crash
    // before the next append never takes the old figures for the new bytes.
    void reset();
    void touch();

    bool readMetadata();
    bool writeMetadata();
    // Writes the figures when the size has grown since they were last
    // written, so that a clean stop keeps every byte appended so far.
    bool recordSize();

    // The version of the part the bytes belong to, as the answer that began
    // the entry named it (its ETag, else its Last-Modified date); "" when the
    // answer named none or the entry was written before versions were kept,
    // where only a change of the total tells another version. Written before
    // the entry's first bytes; reset() forgets it.
    const std::string& validator() const { return m_validator; }
    bool setValidator(const std::string& validator);

    // Test seam: runs inside write(), after the bytes and before the metadata.
    static void SetAfterAppendHookForTesting(void (*hook)());

private:
    std::string getCacheFile() const;
    bool isLocalFile() const;
    // True when valid stored figures were dropped (the file is to be emptied).
    bool initializeMetadata(const std::shared_ptr<MediaPart>& part);
    void truncateTo(uint64_t size);
    void assimilateMetadata(uint64_t bitrate, const std::string& filePath);
    void openDescriptors(const std::string& filePath);
    void closeDescriptors();
    // A cache file that shares its inode with another name (an adopted hard
    // link to the host's offline copy) is replaced by a fresh file of its own
    // before anything cuts or rewrites it.
    void detachSharedFile();

    std::shared_ptr<MediaPart> m_part;
    std::shared_ptr<DiskCacheFileMetadata> m_metadata;
    std::string m_key;
    // Replaced only under m_descriptorMutex (held shared by readAt and
    // touch, which other threads than the writer call).
    SharedMutex m_descriptorMutex;
    int m_readFd = -1;
    int m_writeFd = -1;
    // Written by the one writer, read by the reader's other threads.
    std::atomic<uint64_t> m_size {0};
    std::atomic<uint64_t> m_totalSize {0};
    uint64_t m_flags = 0;
    uint64_t m_version = kVersion;
    uint64_t m_bitrate = 0;
    int m_lastMetadataMiB = -1;
    uint64_t m_recordedSize = 0; // the size the stored figures give
    std::string m_validator;
    Access m_access;
    bool m_writer = false;
    bool m_appendFailed = false;
};
