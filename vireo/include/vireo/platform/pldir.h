// Directory listing: the entries of one directory with their size, time and kind.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vireo::platform {

struct DirEntry {
    std::string name;
    int64_t size = 0;
    int64_t modified = 0; // seconds since 1970
    bool directory = false;
};

// The entries of path ("." and ".." left out), sorted by name. 0 on success, 1 when the
// directory cannot be read (errno kept).
int ListDirectory(const char* path, std::vector<DirEntry>& entries);

enum class PathKind { kMissing, kFile, kDirectory, kOther };
// What path names (links followed); kMissing also when it cannot be examined (errno kept).
PathKind GetPathKind(const char* path);
// Creates a directory (0755 before the process's mask), removes an empty one. 0 on success.
int MakeDirectory(const char* path);
int RemoveDirectory(const char* path);
// Makes path the process's current directory. 0 on success, 1 (errno kept) otherwise.
int ChangeDirectory(const char* path);
// True when path can be read (write: written) by this process.
bool CanAccess(const char* path, bool write);

// The classes of failure that callers answer differently, from the calling thread's last
// error.
enum class ErrorKind { kMissing, kNoMemory, kDenied, kNotDirectory, kNoSpace, kExists, kOther };
ErrorKind LastErrorKind();

} // namespace vireo::platform
