/*
 * Wraps the POSIX calls for directories and paths. The functions that return int give 0 for
 * success and 1 for failure, with the cause left in errno. LastErrorKind sorts that cause into a
 * few kinds, so it must be called before another system call replaces it.
 */
#include "vireo/platform/pldir.h"

#include <dirent.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
        // stat follows links. An entry it cannot read, such as a dangling link, stays in the list
        // with its name alone.
        if (stat((base + e.name).c_str(), &st) == 0) {
            e.size = st.st_size;
            e.modified = st.st_mtime;
            e.directory = S_ISDIR(st.st_mode);
        }
        entries.push_back(std::move(e));
    }
    closedir(dir);
    // readdir promises no order; this one compares bytes, so B comes before a.
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return 0;
}

PathKind GetPathKind(const char* path) {
    struct stat st;
    // Any failure of stat counts as missing, a denied path too.
    if (stat(path, &st) != 0) return PathKind::kMissing;
    if (S_ISDIR(st.st_mode)) return PathKind::kDirectory;
    return S_ISREG(st.st_mode) ? PathKind::kFile : PathKind::kOther;
}

int ChangeDirectory(const char* path) {
    return chdir(path) == 0 ? 0 : 1;
}

int MakeDirectory(const char* path) {
    return mkdir(path, 0755) == 0 ? 0 : 1;
}

int RemoveDirectory(const char* path) {
    return rmdir(path) == 0 ? 0 : 1;
}

bool CanAccess(const char* path, bool write) {
    return access(path, write ? W_OK : R_OK) == 0;
}

ErrorKind LastErrorKind() {
    switch (errno) {
    case ENOENT: return ErrorKind::kMissing;
    case ENOMEM: return ErrorKind::kNoMemory;
    case EACCES:
    case EPERM:
    case EROFS: return ErrorKind::kDenied;
    case ENOTDIR: return ErrorKind::kNotDirectory;
    case ENOSPC:
    case EDQUOT: return ErrorKind::kNoSpace;
    case EEXIST:
    // Removing a directory that still has entries lands here.
    case ENOTEMPTY: return ErrorKind::kExists;
    default: return ErrorKind::kOther;
    }
}

} // namespace vireo::platform
