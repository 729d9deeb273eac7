#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The engine's file-system operations. Every stream and descriptor is opened
// close-on-exec; nothing throws or logs; failure is a false, empty or null result.
class FileUtils {
public:
    struct Info {
        bool exists = false; // the path could be examined
        bool isDirectory = false; // after following symbolic links
        int64_t size = 0; // bytes
        int64_t accessTime = 0; // seconds since the Unix epoch
        int64_t modifyTime = 0; // seconds since the Unix epoch
    };

    struct DirectoryEntry {
        std::string name; // within the directory, no path
        bool isDirectory = false;
    };

    // fopen with the given mode plus close-on-exec; the bool has no effect.
    static FILE* SafeOpen(const std::string& path, const char* mode, bool unused = false);
    // open(2) with the given flags (close-on-exec added) and permission bits; -1 on failure.
    static int OpenDescriptor(const std::string& path, int flags, int mode = 0644);
    // Sets the access time of an open file to now, keeping its modification time.
    static bool TouchDescriptor(int fd);

    static bool Exists(const std::string& path);
    static Info GetInfo(const std::string& path);
    // rename(2): same file system only; replaces an existing target.
    static bool Move(const std::string& from, const std::string& to);
    // Removes a file (not a directory).
    static bool Remove(const std::string& path);
    static bool HardLink(const std::string& existing, const std::string& newPath);
    // Copies through a temporary file beside the target, renamed into place, so
    // a failed copy leaves no target behind and copying a file onto itself
    // (or onto a hard link of it) keeps its content.
    static bool Copy(const std::string& from, const std::string& to);
    // Creates one directory, owner only; true when a directory already stands there.
    static bool MakeDirectory(const std::string& path);
    // Creates the directory and its missing parents; true when all of them exist.
    static bool CreateDirectories(const std::string& path);
    // The entries of a directory without "." and "..", unsorted; empty when it cannot be read.
    static std::vector<DirectoryEntry> ListDirectory(const std::string& path);
    // The whole content, or false with out empty.
    static bool ReadWholeFile(const std::string& path, std::string& out);
    static bool WriteWholeFile(const std::string& path, const std::string& data);
    // Whole MiB available to an unprivileged user on the path's file system; 0 on failure.
    static uint64_t FreeSpaceInMB(const std::string& path);
    // The environment value, or "" when unset.
    static std::string GetEnvironment(const std::string& name);
};
