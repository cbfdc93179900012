/*
 * Replaces a file so that its name shows either the old content or the complete new one. Open
 * creates a temporary, Write and WriteAt fill it, and Commit syncs it and renames it over the
 * target. Until the rename succeeds, Rollback or the destructor removes the temporary and leaves
 * the target alone.
 */
#include "vireo/core/safefile.h"

#include <cstring>

#include "vireo/platform/plprocess.h"

namespace pl = vireo::platform;

CSafeFile::~CSafeFile() {
    Rollback();
}

int CSafeFile::Open(const char* target, unsigned options, const char* temp) {
    Rollback();
    target_ = target;
    temp_ = temp != nullptr && *temp != 0 ? temp : target_ + ".tmp";
    options_ = options;
    broken_ = false;
    failed_.clear();
    // A crash may have left the temporary behind, read-only or torn, and a link planted under
    // its name must not be followed: the name is cleared and the file created exclusively.
    pl::RemoveFile(temp_.c_str());
    unsigned mode =
        pl::OsFile::kRead | pl::OsFile::kWrite | pl::OsFile::kCreate | pl::OsFile::kExclusive;
    if (options & kOwnerOnly) mode |= pl::OsFile::kPrivate;
    if (file_.Open(temp_.c_str(), mode) != 0) {
        failed_ = temp_;
        return 1;
    }
    // Set only after the exclusive create, so Rollback removes just a file this object made.
    owned_ = true;
    return 0;
}

int CSafeFile::Write(const void* data, size_t size) {
    if (!file_.IsOpen() || broken_) return 1;
    const char* p = static_cast<const char*>(data);
    // A short write is not an error by itself; only a failed call is.
    while (size > 0) {
        const long n = file_.Write(p, size);
        if (n <= 0) {
            // One failure is remembered, so a later Commit cannot publish a file with a gap.
            broken_ = true;
            failed_ = temp_;
            return 1;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

// Unlike Write, this does not go on after a short count but treats it as a failure.
int CSafeFile::WriteAt(const void* data, size_t size, int64_t offset) {
    if (!file_.IsOpen() || broken_) return 1;
    if (file_.WriteAt(data, size, offset) == static_cast<long>(size)) return 0;
    broken_ = true;
    failed_ = temp_;
    return 1;
}

// Rollback makes system calls that may change the last error, so the original one is saved and put
// back for the caller to report.
int CSafeFile::Fail(const std::string& path) {
    const int error = pl::LastError();
    failed_ = path;
    Rollback();
    pl::SetLastError(error);
    return kFailed;
}

int CSafeFile::Commit() {
    if (!file_.IsOpen()) {
        if (failed_.empty()) failed_ = temp_;
        return kFailed;
    }
    if (broken_) return Fail(temp_);
    const bool durable = (options_ & kNoSync) == 0;
    // The data must be on the disk before the name points at it.
    if (durable && file_.Sync() != 0) return Fail(temp_);
    file_.Close();
    if ((options_ & kReadOnly) && pl::SetReadOnly(temp_.c_str(), true) != 0) return Fail(temp_);
    if (pl::RenameFile(temp_.c_str(), target_.c_str()) != 0) return Fail(temp_);
    // From here the temporary's name is gone, and Rollback must not act on it.
    owned_ = false;
    if (!durable) return kDone;
    // The rename has already happened, so a failure here is reported apart from kFailed.
    if (pl::SyncDirectoryOf(target_.c_str()) != 0) {
        failed_ = target_;
        return kNotDurable;
    }
    return kDone;
}

void CSafeFile::Rollback() {
    file_.Close();
    if (!owned_) return;
    pl::RemoveFile(temp_.c_str());
    owned_ = false;
}

int ReplaceFile(const char* target, std::string_view bytes, unsigned options, const char* temp) {
    CSafeFile file;
    if (file.Open(target, options, temp) != 0) return CSafeFile::kFailed;
    if (file.Write(bytes) != 0) {
        const int error = vireo::platform::LastError();
        file.Rollback();
        vireo::platform::SetLastError(error);
        return CSafeFile::kFailed;
    }
    return file.Commit();
}

// Keeps the directory part with its slash: "/a/b.ini" and "t" give "/a/t". Staying in that
// directory lets a rename work without crossing file systems.
std::string PathBeside(const char* path, const char* name) {
    const char* slash = strrchr(path, '/');
    if (slash == nullptr) return name;
    return std::string(path, static_cast<size_t>(slash - path + 1)) + name;
}
