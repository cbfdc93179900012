// CXData: one numbered table of extra data the host leaves on the terminal, text values looked
// up by a text key, kept in "xdt%05d.dat". CXDataArray: every such table, found by its number.
#pragma once
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "vireo/core/filedata.h"

// One entry, the same 162 bytes on disk and in memory: texts padded with spaces, then a zero.
struct XDataRecord {
    static constexpr size_t kKeyMax = 32;
    static constexpr size_t kValueMax = 128;

    char key[kKeyMax + 1];
    char value[kValueMax + 1];

    // Both fields all spaces.
    void Clear();
    // Cut or padded to the field.
    void SetKey(std::string_view text);
    void SetValue(std::string_view text);
};
static_assert(sizeof(XDataRecord) == 162, "the extra-data record is 162 bytes on disk");

class CXData : public CFileDataArray {
public:
    static constexpr int kRecordSize = sizeof(XDataRecord);

    CXData(const std::string& path, int number);
    ~CXData() override;

    int Number() const { return number_; }

    int Compare(const void* a, const void* b) const override;
    void FreeObject(void* obj) override;
    void* NewObject() override;
    void DiskToMem(const void* disk, void* obj) override;
    void MemToDisk(const void* obj, void* disk) override;
    // Extra data has no import lines.
    int TokenToMem(const CTokenString& tokens, void* obj) override;
    int OnLoad(int n) override;

    void SetLoadProgress(std::function<void(int)> progress) { progress_ = std::move(progress); }

private:
    int number_;
    std::function<void(int)> progress_;
};

class CXDataArray : public CBase {
public:
    static constexpr int kMaxTable = 65535;

    // Tables live in dir (the terminal's directory).
    explicit CXDataArray(std::string dir = ".");
    ~CXDataArray() override;

    // The file name of table n, "xdt%05d.dat".
    static std::string FileName(int n);
    // The table number a file name stands for, or -1 when it is not a table's file.
    static int TableOf(const std::string& name);

    // Adds the key or replaces its value; the old value stays when the new one cannot be
    // written. 0 when done, 1 when not (also for a number out of range).
    int InsertUpdate(int n, std::string_view key, std::string_view value);
    // Adds the key; 1 when it is there already or the write failed.
    int Insert(int n, std::string_view key, std::string_view value);
    // 0 when the key was there and is gone; 1 otherwise.
    int Delete(int n, std::string_view key);
    // The value (128 padded characters) of the key; false when there is none.
    bool Get(int n, std::string_view key, std::string& value);
    // Drops every record of table n and deletes its file: the number dropped (-1 when the file
    // could not be deleted).
    int Clear(int n);
    // Writes table n to path as "%5d %s %s" lines in key order: the number of records, or -1
    // when the file cannot be written.
    int Export(int n, const char* path);
    // Loads every table file found in the directory: the number of records loaded.
    int LoadAll();
    void CloseAll();
    // Start-up loads and closes it as it does every list.
    int Load() { return LoadAll(); }
    void Close() { CloseAll(); }

    // Called with the running count while LoadAll loads (the start-up screen shows it).
    void SetLoadProgress(std::function<void(int)> progress) { progress_ = std::move(progress); }
    // Tables that exist now.
    int TableCount() const;

private:
    // The table numbered n, made when create is set; null when it does not exist (or n is out
    // of range). Tables are never removed, so the pointer stays good.
    CXData* Table(int n, bool create);

    std::string dir_;
    mutable std::mutex mutex_; // guards tables_ (each table has its own lock)
    std::map<int, std::unique_ptr<CXData>> tables_;
    std::function<void(int)> progress_;
    int loaded_ = 0; // records loaded so far by LoadAll, for the progress line
};
