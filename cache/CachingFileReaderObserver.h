#pragma once

#include <string>

// What a caching reader reports to its one owner. Slot 1 always arrives on the
// "Buffering Queue Thread" with no reader lock held; slots 0 and 2 may run
// with the reader's lock held and slots 2 and 3 on the reader's own thread, so
// an implementation must neither read nor seek from slots 0 and 2 nor close the
// reader synchronously from slots 2 and 3.
class CachingFileReaderObserver {
public:
    // Asked before the reader enters the buffering state and before it reports
    // that buffering ended; false keeps it out of that state and silent.
    virtual bool onBufferingEnabled() { return true; }
    virtual void onBuffering(bool) { }
    // The part is completely in the disk entry (or, for a part not written to
    // disk, buffering completed); reported once per observer.
    virtual void onCachingComplete(const std::string& key) = 0;
    // A network error was judged final, or no connection answered any more.
    virtual void onCachingErrored(const std::string&) { }

protected:
    // Owners destroy their implementations through their own types.
    ~CachingFileReaderObserver() = default;
};
