#include "vireo/platform/pldir.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace vireo::platform {

int ListDirectory(const char* path, std::vector<DirEntry>& entries) {
    entries.clear();
    DIR* dir = opendir(path);
    if (dir == nullptr) return 1;
    const std::string base = std::string(path) + "/";
    while (const dirent* d = readdir(dir)) {
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        DirEntry e;
        e.name = d->d_name;
        struct stat st;
        if (stat((base + e.name).c_str(), &st) == 0) {
            e.size = st.st_size;
            e.modified = st.st_mtime;
            e.directory = S_ISDIR(st.st_mode);
        }
        entries.push_back(std::move(e));
    }
    closedir(dir);
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return 0;
}

} // namespace vireo::platform
