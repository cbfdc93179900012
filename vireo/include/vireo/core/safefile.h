// CSafeFile: the one way a file is replaced. The new contents go to a temporary file beside
// the target and reach the target's name by a rename, so a crash leaves the old file or the new
// one whole, never a mix, and a failure leaves the target as it was.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vireo/platform/plfile.h"

class CSafeFile {
public:
    enum Option : unsigned {
        kOwnerOnly = 1, // the new file is readable by its owner only (it holds secrets)
        kReadOnly = 2,  // the new file arrives without write permission (eeprom.bin)
        // The replacement stays all or nothing, but Commit does not wait for the disk: after a
        // power cut the target may hold the old contents (a plain file upload, as any file
        // server stores it; never the terminal's own state).
        kNoSync = 4,
    };
    // Results of Commit.
    enum Result { kDone = 0, kFailed = 1, kNotDurable = 2 };

    CSafeFile() = default;
    // Without a Commit the replacement is dropped: the target stays as it was.
    ~CSafeFile();
    CSafeFile(const CSafeFile&) = delete;
    CSafeFile& operator=(const CSafeFile&) = delete;

    // Starts a replacement of target through temp (target + ".tmp" when null or empty). A file
    // already under the temporary name is a leftover of a crash, or something planted there,
    // and goes first; the temporary is then created afresh, so its mode holds and no link is
    // followed. 0 on success, 1 on failure (FailedPath names the file).
    int Open(const char* target, unsigned options = 0, const char* temp = nullptr);

    // Appends to the new contents; 0 when all of it was written. After a failed write the
    // replacement can only be dropped: Commit refuses it.
    int Write(const void* data, size_t size);
    int Write(std::string_view text) { return Write(text.data(), text.size()); }
    // One positioned write, for files made of records.
    int WriteAt(const void* data, size_t size, int64_t offset);
    // The temporary itself (open for reading too), for writers that read back what they wrote
    // (record files). Only meaningful while IsOpen; errors of calls made on it directly are
    // the caller's to track.
    vireo::platform::OsFile& File() { return file_; }

    // Data on the disk, the temporary closed and renamed over the target, then the directory
    // synced so that the rename itself survives a power cut. kDone when the target durably
    // holds the new contents; kFailed when it was not replaced (the temporary is gone);
    // kNotDurable when the rename happened but the directory could not be synced, so the new
    // contents are in place yet a power cut could still bring the old ones back.
    int Commit();
    // Drops the replacement: the temporary goes, the target is untouched. Safe to repeat.
    void Rollback();

    bool IsOpen() const { return file_.IsOpen(); }
    const std::string& Target() const { return target_; }
    const std::string& TempPath() const { return temp_; }
    // The file the last failure concerns (the temporary, or the target for a rename or
    // directory sync), for the caller's log line; the error number is that of the failed
    // call even after the clean-up.
    const char* FailedPath() const { return failed_.c_str(); }

private:
    int Fail(const std::string& path);

    vireo::platform::OsFile file_;
    std::string target_;
    std::string temp_;
    std::string failed_;
    unsigned options_ = 0;
    bool owned_ = false; // the temporary is ours to remove
    bool broken_ = false;
};

// The one-shot case: target replaced by bytes through CSafeFile. A CSafeFile::Result.
int ReplaceFile(const char* target, std::string_view bytes, unsigned options = 0,
                const char* temp = nullptr);
// The directory part of path followed by name ("dir/name", or name alone): the place of a
// temporary whose name is fixed by its file format rather than derived from the target's.
std::string PathBeside(const char* path, const char* name);
