// Byte-stream files. Every file access of the system goes through here, so that tests can
// inject a failed or torn write at any point of a recorded run.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vireo::platform {

class OsFile {
public:
    enum Mode : unsigned {
        kRead = 1,
        kWrite = 2,
        kCreate = 4,
        kTruncate = 8,
        kAppend = 16,
        kExclusive = 32,
        kPrivate = 64, // created readable by the owner only (0600)
    };
    OsFile() = default;
    ~OsFile();
    OsFile(const OsFile&) = delete;
    OsFile& operator=(const OsFile&) = delete;

    // 0 on success, 1 on failure (errno is kept for SysError).
    int Open(const char* path, unsigned mode);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    // The descriptor number, for log lines only; -1 while closed.
    int Descriptor() const { return fd_; }

    // Bytes moved, or -1 on failure.
    long Read(void* buffer, size_t size);
    long Write(const void* data, size_t size);
    long ReadAt(void* buffer, size_t size, int64_t offset);
    // One positioned write: a record slot goes to the disk in one piece or not at all.
    long WriteAt(const void* data, size_t size, int64_t offset);
    int64_t Seek(int64_t offset, int whence); // whence 0 start, 1 current, 2 end
    int64_t Size() const;
    // Size and modification time (seconds since 1970) of the open file; 1 when unknown.
    int Status(int64_t& size, int64_t& modified) const;
    int Truncate(int64_t size);
    // Data on the disk before returning.
    int Sync();
    // Starts writing the range's data to the disk and returns at once, so that a later Sync
    // of a long file finds little left to write. 0 when started; 1 where that cannot be done
    // (the Sync still does all of it).
    int StartWriteBack(int64_t offset, int64_t length);

private:
    int fd_ = -1;
};

// Opens, appends and closes: the log writes each line this way, so the file may be moved
// away between two lines. 0 on success.
int AppendToFile(const char* path, const void* data, size_t size);
// Size in bytes, or -1 when the file cannot be examined.
int64_t FileSize(const char* path);
bool FileExists(const char* path);
// Size and modification time (seconds since 1970) of a file; 1 when it cannot be examined.
int FileStatus(const char* path, int64_t& size, int64_t& modified);
int RenameFile(const char* from, const char* to);
// The same, but fails (the target untouched) when to already exists.
int RenameNoReplace(const char* from, const char* to);
int RemoveFile(const char* path);
// Takes the write permission away (or gives it back to the owner). 0 on success.
int SetReadOnly(const char* path, bool readOnly);
// The real location of an existing path: absolute, every symbolic link followed, no "." or
// ".." left. 0 on success, 1 when a component is missing or cannot be examined.
int RealPath(const char* path, std::string& real);
// True when path itself is a symbolic link (whether or not its target exists).
bool IsSymbolicLink(const char* path);
// The permission bits (the low twelve: owner, group, others, set-id, sticky) of a file, and
// their change. 0 on success, 1 on failure.
int FileMode(const char* path, unsigned& mode);
int SetFileMode(const char* path, unsigned mode);
// Makes a rename or delete of path durable by syncing the directory that holds it. 0 on success.
int SyncDirectoryOf(const char* path);
// True when the last failed call of this layer found no such file.
bool LastErrorWasMissing();

// Fault injection for crash-safety tests: counts every write of the file layer; the write
// numbered failAt fails without writing, the write numbered cutAt writes only its first half
// and fails. 0 switches a fault off. With crash set, every write after the faulted one fails
// as well, as if the machine had stopped at that write.
struct WriteFaults {
    long failAt = 0;
    long cutAt = 0;
    bool crash = false;
};
void SetWriteFaults(const WriteFaults& faults);
long WriteCount();

// Trace for crash-safety tests that model a disk cache: sees every positioned write that
// reached a file (descriptor, offset, the bytes written) and every sync, in order. Empty
// functions switch it off.
struct FileTrace {
    std::function<void(int fd, int64_t offset, const void* data, size_t size)> wrote;
    std::function<void(int fd)> synced;
};
void SetFileTrace(FileTrace trace);

} // namespace vireo::platform
