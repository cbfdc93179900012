// CFileData: a file of numbered fixed-size slots, a status byte and a payload each, written so
// that a crash at any write leaves every slot whole: old, new, or free.
// CFileDataArray: a list kept in such a file, with a sorted in-memory index of its records (the
// objects themselves, or only packed keys and slots), the base of the badge list, the users,
// the access-control lists and the extra data.
#pragma once
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vireo/core/array.h"
#include "vireo/core/base.h"
#include "vireo/core/linereader.h"
#include "vireo/core/safefile.h"
#include "vireo/core/sem.h"
#include "vireo/core/string.h"
#include "vireo/platform/plfile.h"

class CFileData : public virtual CBase {
public:
    static constexpr char kInUse = ' ';
    static constexpr char kFree = '*';

    CFileData(const char* fileName, int recordSize);
    ~CFileData() override;

    // Files that hold password digests are created readable by their owner only.
    void SetPrivate(bool on) { private_ = on; }
    bool IsPrivate() const { return private_; }
    const char* GetFileName() const { return fileName_.c_str(); }
    int GetRecordSize() const { return recordSize_; }
    int GetFirstFree() const { return firstFree_; }
    // Descriptor while open (for log lines), -1 while closed.
    int GetFd() const { return file_.Descriptor(); }

    // 0 when open (already or now); 1 when the file can neither be opened nor created.
    int Open();
    // Flushes a deferred sync first, so that closing never drops a pending change.
    void Close();
    // Closes and deletes the file; a missing file counts as deleted. 0 on success.
    int Remove();
    // Positions the descriptor at slot rec. 0 on success.
    int Seek(int rec);
    // Reads the payload of slot rec in one positioned read: 0 when the slot is in use, 1 when
    // it is not or cannot be read whole.
    int ReadSlot(int rec, void* buffer);

    // Marks slot rec free. 0 on success, 1 when the mark could not be written.
    int DeleteRecord(int rec, int close);
    // The payload of the next in-use slot from cursor on, its number as the result and cursor
    // just past it; -1 at the end of the file or on a read error.
    int ReadNext(void* buffer, int& cursor);
    // Overwrites the payload of slot rec in place when the slot is in use; 0 also when it is
    // not, -1 on a failed read or write.
    int Rewrite(int rec, const void* buffer, int close);
    // Stores a new record in the lowest free slot, else after the last whole slot; the slot
    // number, or -1 when it could not be written (the file then reads as before).
    int Append(const void* buffer, int close);

protected:
    // Visits every whole slot from 0 in one pass of large reads: onInUse gets each in-use
    // slot until it returns nonzero. Learns the free slots and the slot count, and cuts a
    // partial slot left at the end by a torn write. 0 on success, 1 on a read error.
    int Scan(const std::function<int(int rec, const char* payload)>& onInUse);
    // While deferred, a change is synced at the next Flush or Close instead of at once; the
    // caller acknowledges its changes only after that Flush.
    void DeferSync(bool on) { deferSync_ = on; }
    int Flush();
    // For a file nobody reads until it is renamed into place: no ordering syncs are needed.
    void SetScratch(bool on) { scratch_ = on; }
    // Starts a replacement of the file, empty, through temp (CSafeFile): until it is
    // committed or dropped every record goes to the temporary and the file itself is never
    // opened, so the live file stays whole whatever happens. 0 on success.
    int BeginReplacement(const char* temp);
    // Puts the replacement in place by a rename (the directory sync, when it fails, is only
    // logged: the rename has happened). 0 on success; 1 when the file was not replaced.
    int CommitReplacement();
    // Drops the replacement: the temporary goes, the file is untouched.
    void DropReplacement();
    // Takes over the slot bookkeeping of a file renamed over this one.
    void AdoptLayout(const CFileData& other);
    int SlotSize() const { return recordSize_ + 1; }
    // Whole slots in the file as it is now; -1 when it cannot be opened or measured.
    int64_t WholeSlots();

private:
    int64_t Offset(int rec) const { return static_cast<int64_t>(rec) * SlotSize(); }
    // The temporary while a replacement is under way, else the file itself.
    vireo::platform::OsFile& File() { return replacement_ ? replacement_->File() : file_; }
    int KnowLayout();
    int WriteSlot(int rec, const void* payload);
    int Write(const void* data, size_t size, int64_t offset);
    int SyncNow();
    int Sync();
    void CloseIf(int close);

    std::string fileName_;
    int recordSize_;
    int firstFree_ = 0;
    bool private_ = false;
    bool deferSync_ = false;
    bool scratch_ = false;
    bool dirty_ = false;
    // Whole slots in the file and the free ones among them; -1 until a scan has run.
    int slots_ = -1;
    std::set<int> free_;
    std::vector<char> slot_;
    vireo::platform::OsFile file_;
    std::unique_ptr<CSafeFile> replacement_;
};

// What one line of an import file asks for: the end of the import (an empty line or one with
// no tokens), a line refused for its length, or a command with its tokens.
enum class ImportLine { kEnd, kTooLong, kCommand };

// Import files are read a line at a time; a line has at most this many characters.
constexpr size_t kImportLineMax = 255;

// Splits one import line (without its line feed) into tokens; command is the first character
// of the first token in upper case.
ImportLine ParseImportLine(std::string_view line, CTokenString& tokens, char& command);

class CFileDataArray : public CFileData {
public:
    // The longest key a packed index holds (PackIndex).
    static constexpr int kPackedKeyMax = 64;

    CFileDataArray(const char* fileName, int recordSize);
    ~CFileDataArray() override;

    // The indexed object whose key equals key's, or null. A packed list reads the record from
    // its file at the first Find of its key and keeps the object until that key changes:
    // callers that only need a copy use ReadRecord, which keeps nothing.
    void* Find(const void* key);
    // The record with key's key as it stands in the file, converted into out (an object of
    // the list): 0, or 1 when the key is missing or its slot cannot be read.
    int ReadRecord(const void* key, void* out);
    // 0 when stored (the list then owns obj); 1 when the key is there already or the write
    // failed (the caller keeps obj).
    int Add(void* obj, int close);
    // Replaces the record with obj's key. 0 when done (the list owns obj); 1 when the key is
    // missing or the write failed: the list is unchanged and the caller keeps obj.
    int Update(void* obj);
    int Put(void* obj, int close);
    // 0 when the record with key's key is gone from the file and the index; 1 when it is
    // missing or the file could not be changed. key stays the caller's.
    int Delete(const void* key);
    // Indexes the in-use slots of the file; the number of indexed records afterwards.
    int Load();
    // Drops every record and deletes the file: the number dropped, or -1 when the file could
    // not be deleted (nothing changes).
    int Purge();
    // Applies an import file; the number of A and D lines that took effect, or -1 when the
    // file cannot be read or a rebuilt list could not be written (the old list stays).
    int Import(const char* path);

    // Records in key order. Callers that walk them while other threads may change the list
    // hold GetLock() for the walk.
    int GetCount() const;
    void* At(int i) const;
    int RecordAt(int i) const;
    CCriticalSection& GetLock() { return lock_; }

    // The list's own key order and conversions.
    virtual int Compare(const void* a, const void* b) const = 0;
    virtual void FreeObject(void* obj) = 0;
    virtual void* NewObject() = 0;
    virtual void DiskToMem(const void* disk, void* obj) = 0;
    // disk arrives filled with spaces.
    virtual void MemToDisk(const void* obj, void* disk) = 0;
    // 0 on success, nonzero on a conversion error.
    virtual int TokenToMem(const CTokenString& tokens, void* obj) = 0;
    // Called before the n-th record (from 0) is loaded; nonzero stops the load.
    virtual int OnLoad(int n);
    // The text of an import line as the log may show it; a list whose lines carry secrets
    // leaves them out. The default joins the tokens.
    virtual std::string ImportLineForLog(const CTokenString& tokens) const;
    // For a packed index: writes the key of a record's disk form into the key width's bytes
    // of key (which arrive zeroed), such that comparing two keys byte by byte orders them as
    // Compare orders the records. The default writes nothing.
    virtual void DiskKey(const void* disk, unsigned char* key) const;

protected:
    // Makes the index keep no object per record, only each record's key (DiskKey, keyWidth
    // bytes, at most kPackedKeyMax) and slot: a list of a million records then loads in one
    // sort of small fixed-size entries, and a record is read from the file when asked for.
    // A list calls it from its constructor, before anything is indexed.
    void PackIndex(int keyWidth);
    // Releases every object; a concrete list calls it from its destructor, since the objects
    // can only be released through its own FreeObject.
    void ReleaseAll();

private:
    class Index;
    class ObjectIndex;
    template <size_t W> class PackedIndex;
    // A file and its index: the live list, or the one an import rebuilds beside it.
    struct Store {
        CFileData& file;
        Index& index;
        std::vector<char>& buffer;
    };
    class Rebuild;

    // Results of the store operations below.
    enum Change { kDone = 0, kRefused = 1, kWriteFailed = 2 };

    // An empty index of the list's kind, over file.
    std::unique_ptr<Index> MakeIndex(CFileData& file);
    Change AddTo(Store store, void* obj, int close);
    Change DeleteFrom(Store store, const void* key, int close);
    Change ImportAdd(Rebuild* rebuild, void* obj);
    Change ImportDelete(Rebuild* rebuild, const void* key);
    int StartRebuild(std::unique_ptr<Rebuild>& rebuild);
    void DropRebuild(Rebuild& rebuild);
    void FillDisk(std::vector<char>& buffer, const void* obj);
    int ImportLines(const char* path, CLineReader& reader, std::unique_ptr<Rebuild>& rebuild,
                    bool& failed);
    int CommitRebuild(Rebuild& rebuild);

    int keyWidth_ = 0; // packed index: the key's bytes; 0: an object per record
    std::unique_ptr<Index> index_;
    std::vector<char> bufferDisk_;
    // At, a const read, may read a packed list's record and keep it, which needs the lock.
    mutable CCriticalSection lock_;
};
