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

} // namespace vireo::platform
