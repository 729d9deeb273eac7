#pragma once

// What a caching reader needs of the caching stream it feeds: a way to mark it
// errored when the network is lost for good. The reader holds it weakly.
class CachingFileReaderStream {
public:
    // Called on the reader's "Buffering Thread".
    virtual void setErrored() = 0;

protected:
    ~CachingFileReaderStream() = default;
};
