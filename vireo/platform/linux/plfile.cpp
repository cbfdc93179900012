/*
 * Wraps Linux file calls in a handle class and in free functions that work by path. Status calls
 * give 0 for success and 1 for failure, sizes give -1 on failure, and errno holds the cause. Write
 * and WriteAt pass through Faulted, which numbers them and can make one fail or stop halfway.
 * Fault settings, write counter and trace callbacks are shared by the whole process.
 */
#include "vireo/platform/plfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace vireo::platform {

namespace {
// Numbers writes from 1, because Faulted increments before it compares; that leaves 0 free to mean
// no fault in failAt and cutAt.
std::atomic<long> writeCount{0};
std::atomic<long> failAt{0};
std::atomic<long> cutAt{0};
std::atomic<bool> crash{false};
// Set when an injected fault hits with crash on; from then on writes fail with EIO until
// SetWriteFaults clears it.
std::atomic<bool> crashed{false};
// A plain object without a lock, so SetFileTrace has to run while no other thread writes or syncs.
FileTrace trace;

// Every write of the layer passes here: counts it and applies an injected fault.
template <class Op> long Faulted(size_t size, Op op) {
    long n = ++writeCount;
    if (crashed) {
        errno = EIO;
        return -1;
    }
    if (failAt != 0 && n == failAt) {
        crashed = crash.load();
        errno = EIO;
        return -1;
    }
    if (cutAt != 0 && n == cutAt) {
        // Half of the data really goes to the file before the error: a cut write of 10 bytes
        // passes on 5, one of 1 byte passes on none.
        if (size / 2 > 0) op(size / 2);
        crashed = crash.load();
        errno = EIO;
        return -1;
    }
    return op(size);
}

int OpenFlags(unsigned mode) {
    int flags = O_CLOEXEC;
    // Append counts as writing, so kRead with kAppend opens O_RDWR; with neither reading nor
    // writing asked for, the file opens read-only.
    bool rd = mode & OsFile::kRead, wr = mode & (OsFile::kWrite | OsFile::kAppend);
    flags |= rd && wr ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
    if (mode & OsFile::kCreate) flags |= O_CREAT;
    if (mode & OsFile::kTruncate) flags |= O_TRUNC;
    if (mode & OsFile::kAppend) flags |= O_APPEND;
    if (mode & OsFile::kExclusive) flags |= O_EXCL;
    return flags;
}
} // namespace

OsFile::~OsFile() {
    Close();
}

int OsFile::Open(const char* path, unsigned mode) {
    Close();
    mode_t perm = (mode & kPrivate) ? 0600 : 0644;
    fd_ = open(path, OpenFlags(mode), perm);
    return fd_ >= 0 ? 0 : 1;
}

void OsFile::Close() {
    if (fd_ >= 0) close(fd_);
    // Marks the handle closed, so that the destructor or a later Open does not close a number that
    // may by then belong to another file.
    fd_ = -1;
}

long OsFile::Read(void* buffer, size_t size) {
    return static_cast<long>(read(fd_, buffer, size));
}

long OsFile::Write(const void* data, size_t size) {
    return Faulted(size, [&](size_t n) { return static_cast<long>(write(fd_, data, n)); });
}

long OsFile::ReadAt(void* buffer, size_t size, int64_t offset) {
    return static_cast<long>(pread(fd_, buffer, size, static_cast<off_t>(offset)));
}

long OsFile::WriteAt(const void* data, size_t size, int64_t offset) {
    return Faulted(size, [&](size_t n) {
        const long done = static_cast<long>(pwrite(fd_, data, n, static_cast<off_t>(offset)));
        // Reports the bytes really written: a cut write of 10 reports its 5, even though the
        // caller gets -1.
        if (done > 0 && trace.wrote) trace.wrote(fd_, offset, data, static_cast<size_t>(done));
        return done;
    });
}

int64_t OsFile::Seek(int64_t offset, int whence) {
    int w = whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : SEEK_SET;
    return lseek(fd_, static_cast<off_t>(offset), w);
}

int64_t OsFile::Size() const {
    struct stat st {};
    return fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

int OsFile::Status(int64_t& size, int64_t& modified) const {
    struct stat st {};
    if (fstat(fd_, &st) != 0) return 1;
    size = static_cast<int64_t>(st.st_size);
    modified = static_cast<int64_t>(st.st_mtime);
    return 0;
}

int OsFile::Truncate(int64_t size) {
    return ftruncate(fd_, static_cast<off_t>(size)) == 0 ? 0 : 1;
}

int OsFile::Sync() {
    // fdatasync flushes the data and the metadata needed to read it back, such as a new size, but
    // may leave out timestamps.
    if (fdatasync(fd_) != 0) return 1;
    if (trace.synced) trace.synced(fd_);
    return 0;
}

int OsFile::StartWriteBack(int64_t offset, int64_t length) {
    // Starts the write-out without waiting for it to finish, so durability still takes a Sync.
    return sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length),
                           SYNC_FILE_RANGE_WRITE) == 0
               ? 0
               : 1;
}

int AppendToFile(const char* path, const void* data, size_t size) {
    OsFile f;
    if (f.Open(path, OsFile::kAppend | OsFile::kCreate) != 0) return 1;
    // A short write counts as failure too, though the bytes written stay in the file.
    return f.Write(data, size) == static_cast<long>(size) ? 0 : 1;
}

int64_t FileSize(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

int FileStatus(const char* path, int64_t& size, int64_t& modified) {
    struct stat st {};
    if (stat(path, &st) != 0) return 1;
    size = static_cast<int64_t>(st.st_size);
    modified = static_cast<int64_t>(st.st_mtime);
    return 0;
}

bool FileExists(const char* path) {
    return access(path, F_OK) == 0;
}

int RenameFile(const char* from, const char* to) {
    return rename(from, to) == 0 ? 0 : 1;
}

int RenameNoReplace(const char* from, const char* to) {
    // The kernel checks and renames in one step, so a name created meanwhile is not overwritten.
    // Errors such as EEXIST are final; EINVAL and ENOSYS lead to the fallback.
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return 1;
    // A file system without the flag: a second name that cannot exist twice, then the old
    // one goes (files only).
    if (link(from, to) != 0) return 1;
    return unlink(from) == 0 ? 0 : 1;
}

int SetReadOnly(const char* path, bool readOnly) {
    struct stat st;
    if (stat(path, &st) != 0) return 1;
    mode_t mode = st.st_mode & 07777;
    // Turning read-only off gives back the owner's write bit alone: 0664 becomes 0444, then 0644.
    mode = readOnly ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
    return chmod(path, mode) == 0 ? 0 : 1;
}

int RealPath(const char* path, std::string& real) {
    char* resolved = realpath(path, nullptr);
    if (resolved == nullptr) return 1;
    real = resolved;
    free(resolved);
    return 0;
}

bool IsSymbolicLink(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

int FileMode(const char* path, unsigned& mode) {
    struct stat st;
    if (stat(path, &st) != 0) return 1;
    mode = static_cast<unsigned>(st.st_mode & 07777);
    return 0;
}

int SetFileMode(const char* path, unsigned mode) {
    return chmod(path, static_cast<mode_t>(mode & 07777)) == 0 ? 0 : 1;
}

int RemoveFile(const char* path) {
    return unlink(path) == 0 ? 0 : 1;
}

int SyncDirectoryOf(const char* path) {
    std::string dir(path);
    const size_t slash = dir.rfind('/');
    // a/b gives a, /b gives / and a bare b gives the current directory.
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 1;
    // The directory holds the entry made by a create or rename, and syncing the file itself need
    // not save it.
    const int rc = fsync(fd);
    const int saved = errno;
    close(fd);
    errno = saved;
    return rc == 0 ? 0 : 1;
}

bool LastErrorWasMissing() {
    // Meaningful right after the failed call and on the same thread, since later calls may change
    // errno.
    return errno == ENOENT;
}

void SetWriteFaults(const WriteFaults& faults) {
    failAt = faults.failAt;
    cutAt = faults.cutAt;
    crash = faults.crash;
    crashed = false;
    // Counting starts again, so failAt 1 hits the next write.
    writeCount = 0;
}

long WriteCount() {
    return writeCount;
}

void SetFileTrace(FileTrace t) {
    trace = std::move(t);
}

} // namespace vireo::platform
