// CTca: the access-control tables. Two badge lists (employees, visitors) and four small tables
// downloaded by the host decide whether a badge may pass at this terminal at this moment.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/termcontext.h"
#include "vireo/core/base.h"
#include "vireo/core/filedata.h"
#include "vireo/core/sem.h"

class CConfigFile;
struct BadgeRecord;
struct TimbRecord;

// A date of the badge records: day in the low 5 bits, month in the low 4, two-digit year in
// the low 7 of the three bytes.
struct TcaDate {
    unsigned char day;
    unsigned char month;
    unsigned char year;

    bool IsZero() const { return day == 0 && month == 0 && year == 0; }
    // year * 10000 + month * 100 + day, the form dates are compared in.
    long Number() const;
};

// Flags byte of both records.
enum TcaFlags : unsigned char {
    kTcaVersionMask = 0x0F,
    kTcaEnabled = 0x10,
    kTcaHolidays = 0x20, // kept for the host, not checked
    kTcaWeekly = 0x40,
};

// A time band: from its start date on, one daily profile per weekday (Monday first); in weekly
// mode the first byte is a weekly profile instead.
struct TcaBand {
    TcaDate start; // all zero: the band is not used
    unsigned char profiles[7];
};

// A permit: on its date, the daily profile that applies.
struct TcaPermit {
    TcaDate date;
    unsigned char profile;
};

// One employee of "tcadip.dat", the same 59 bytes on disk and in memory.
struct TcaEmployee {
    char code[8]; // the key: its first BADGE:LISTLEN characters
    char pin[4];
    unsigned char flags;
    TcaBand bands[3];
    TcaPermit permits[3];
    TcaDate expiry;      // day 0, month 0 or month above 12: no expiry
    unsigned char group; // record of "tcaterm.dat"
};
static_assert(sizeof(TcaEmployee) == 59, "the employee record is 59 bytes on disk");

// One visitor of "tcavis.dat", the same 14 bytes on disk and in memory.
struct TcaVisitor {
    char code[8];
    unsigned char flags;
    TcaDate expiry;
    unsigned char weekly; // weekly profile; 0 = none
    unsigned char group;  // 0 = any terminal
};
static_assert(sizeof(TcaVisitor) == 14, "the visitor record is 14 bytes on disk");

// The reasons a refused punch carries.
enum TcaReason : unsigned char {
    kTcaNone = 0,
    kTcaUnknown = 3,
    kTcaDisabled = 4,
    kTcaVersion = 5,
    kTcaExpired = 6,
    kTcaNoDaily = 7,
    kTcaNoSlot = 8,
    kTcaDirection = 9,
    kTcaTerminal = 10,
    kTcaNoBand = 11,
    kTcaPin = 20,
};

// A list of access-control badges keyed by the first LISTLEN characters of the code. Records
// keep one form in memory and on disk; they come only from the host, never from import files.
class CTcaList : public CFileDataArray {
public:
    CTcaList(const char* fileName, int recordSize, int listLen);
    ~CTcaList() override;

    int GetListLen() const { return listLen_; }
    // The key of a badge code: padded on the left with '0' to LISTLEN characters; a longer code
    // keeps its first LISTLEN.
    std::string MakeKey(const char* code) const;
    // A copy of the record whose key matches the badge code, taken under the list's lock:
    // 0 found, 1 not.
    int CopyRecord(const char* code, void* out);

    int Compare(const void* a, const void* b) const override;
    void FreeObject(void* obj) override;
    void* NewObject() override;
    void DiskToMem(const void* disk, void* obj) override;
    void MemToDisk(const void* obj, void* disk) override;
    int TokenToMem(const CTokenString& tokens, void* obj) override;

private:
    int recordSize_;
    int listLen_;
};

// The employee list "tcadip.dat".
class CBadgeDip : public CTcaList {
public:
    CBadgeDip(const char* fileName, int listLen);
    ~CBadgeDip() override;
    // Objects handed to Put come from NewObject (a zeroed TcaEmployee) or new TcaEmployee.
    void FreeObject(void* obj) override;
    void* NewObject() override;
};

// The visitor list "tcavis.dat".
class CBadgeVis : public CTcaList {
public:
    CBadgeVis(const char* fileName, int listLen);
    ~CBadgeVis() override;
    // Objects handed to Put come from NewObject (a zeroed TcaVisitor) or new TcaVisitor.
    void FreeObject(void* obj) override;
    void* NewObject() override;
};

// One table of exactly 99 text records, each starting with its own number in two digits
// ("00" and spaces when empty), kept in memory and written through to its file.
class CTCAFile : public CBase {
public:
    static constexpr int kRecords = 99;

    CTCAFile(const char* fileName, int recordSize);
    ~CTCAFile() override;

    // Reads the file, creating it again empty when missing or when a record is out of place.
    // The number of valid records; -1 when the file could not be created.
    int Open();
    // Re-creates the file with 99 empty records. 0 on success.
    int Clear();
    // Stores a record of exactly the table's size whose first two digits are 1 to 99. 0 on
    // success, 1 when refused or not written (memory then keeps what it had).
    int WriteRecord(const char* text);
    // Record n (1..99) copied out whole (an empty one too) and remembered for Field; false,
    // with nothing remembered, when n is outside 1..99.
    bool GetRecord(int n, std::string& out);
    // Record n copied out whole, leaving what Field reads alone; false outside 1..99.
    bool CopyRecord(int n, std::string& out) const;
    // True for a record that holds nothing: its number is "00" (or not a number).
    static bool IsEmpty(const std::string& record);
    // The decimal number of length digits at position of the record last fetched; -1 when any
    // of them is not a digit or lies outside the record.
    int Field(int position, int length) const;
    // As Field, on a record the caller holds.
    static int Field(const std::string& record, int position, int length);

    const char* GetFileName() const { return fileName_.c_str(); }
    int GetRecordSize() const { return recordSize_; }
    // True when Open found the file damaged and rebuilt it empty.
    bool WasRebuilt() const { return rebuilt_; }

private:
    // Reads the 99 records into memory: 0, or 1 when one is out of place or cut short.
    int ReadAll(int& valid);
    int Create();
    std::string EmptyRecord(int n) const;

    std::string fileName_;
    int recordSize_;
    std::vector<std::string> records_; // index n - 1
    std::string last_;
    bool rebuilt_ = false;
    mutable CCriticalSection lock_;
};

class CTca : public CBase, public AccessCheck {
public:
    enum Table { kTerminals, kWeeks, kHolidays, kDays, kTableCount };
    static constexpr int kTableSizes[kTableCount] = {102, 22, 7, 57};
    static constexpr const char* kTableFiles[kTableCount] = {"tcaterm.dat", "tcasett.dat",
                                                             "tcafest.dat", "tcagior.dat"};

    // Creates and loads the tables and lists in dir (the terminal's directory by default).
    // A badge length above the records' 8-byte code field is refused: see IsReady.
    explicit CTca(CConfigFile& config, const std::string& dir = ".");
    ~CTca() override;

    // False when the settings were refused at start (logged); every badge is then refused.
    bool IsReady() const { return ready_; }

    // The check of a valid badge: sets the punch's mode to 'T' (allowed) or 'R' (refused) and,
    // when refused, its reason. pin is the text the script left in _PIN (null: none typed).
    void Validate(const BadgeRecord& badge, TimbRecord& punch, const char* pin) override;

    CTCAFile& GetTable(Table t) { return *tables_[t]; }
    CBadgeDip& Employees() { return *employees_; }
    CBadgeVis& Visitors() { return *visitors_; }

    // Set after loading when a list holds a record, then by the host.
    bool IsInitialised() const { return initialised_; }
    void SetInitialised(bool on) { initialised_ = on; }

private:
    struct Check;
    bool CheckEmployee(Check& c, bool& found);
    bool CheckVisitor(Check& c, bool& found);
    bool CheckWeekly(Check& c, int profile, int group);
    bool CheckDaily(Check& c, int profile, int group);
    bool CheckTerminal(Check& c, int group);
    bool CheckExpiry(Check& c, const char* code, const TcaDate& expiry);
    static bool CheckFlags(Check& c, unsigned char flags);
    // Record n of a table when it holds one; false (quietly) for any other number.
    bool Lookup(Table t, int n, std::string& record);
    std::string Path(const char* name) const;

    CConfigFile& config_;
    std::string dir_;
    bool ready_ = false;
    std::atomic<bool> initialised_{false};
    std::array<std::unique_ptr<CTCAFile>, kTableCount> tables_;
    std::unique_ptr<CBadgeDip> employees_;
    std::unique_ptr<CBadgeVis> visitors_;
};
