// CTimb: the punch store, a ring of fixed-size records in one file whose read and write
// positions are marks inside the records, moved one small write at a time so a power cut never
// loses a punch.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vireo/core/base.h"
#include "vireo/platform/plfile.h"
#include "vireo/core/sem.h"

// One punch, the same 96 bytes in the file and in memory.
struct TimbRecord {
    char readMark;
    char writeMark;
    char state;
    unsigned char flags;
    char dateTime[14];
    char mode;
    char direction;
    char version;
    char code[41];
    char info[32];
    unsigned char reason;
    char punchType;
};
static_assert(sizeof(TimbRecord) == 96, "the punch record is 96 bytes on disk");

// The store's settings, read by the caller from the terminal's key table.
struct TimbSettings {
    std::string dir = ".";               // the terminal's directory: every file name lies inside it
    std::string file = "timb.dat";       // TIMB:FILE
    int size = 10000;                    // TIMB:SIZE
    int limit = 1000;                    // TIMB:LIMIT
    std::string exportFile = "timb.out"; // TIMB:EXPORT
    std::string format = "%I %M %V %B %D"; // TIMB:FORMAT
    std::string versoE;                    // TIMB:VERSOE (empty: "E")
    std::string versoU;                    // TIMB:VERSOU (empty: "U")
    int termId = 0;                        // TERM:ID
    int badgeLen = 41;                     // BADGE:LEN
    // Start-up screen progress line: text, done, total. Optional.
    std::function<void(const char*, int, int)> progress;
};

// The fields of a decoded badge that a punch keeps.
struct TimbBadge {
    std::string code;
    char version = '0';
    char type = 'X';
};

// What a query leaves for the script variables QUERY_FIRST and QUERY_LAST.
struct TimbQuery {
    std::string output = "*"; // file, or "*" for none
    std::string format = "%I %M %V %B %D";
    int max = 0;
    std::string code = "*";
    std::string modes = "*";
    std::string info = "*";
    std::string upper = "*";
    std::string lower = "*";
    std::string first = "*"; // results
    std::string last = "*";
};

class CTimb : public CBase {
public:
    static constexpr int kRecordSize = 96;
    static constexpr int kWindow = 16;
    static constexpr int kMinSize = 16;
    // Confirms are made durable together, at most this many at a time.
    static constexpr int kConfirmBatch = 256;

    explicit CTimb(const TimbSettings& settings);
    ~CTimb() override;

    static void EmptyRecord(TimbRecord& r);
    void MakePunch(TimbRecord& punch, const TimbBadge& badge) const;

    int Check();
    int Create();
    int Read(int i, TimbRecord& record, bool windowed);
    int Write(int i, const TimbRecord& record);
    int Add(const TimbRecord& punch);
    int TakeNext(TimbRecord& record);
    int Confirm();
    // Makes every punch and confirm so far durable; 0 on success.
    int Flush();

    int GetRp() const { return rp_; }
    int GetWp() const { return wp_; }
    int SetRp(int i);
    int Next(int i) const { return i + 1 >= size_ ? 0 : i + 1; }
    int Prev(int i) const { return i == 0 ? size_ - 1 : i - 1; }
    int GetSize() const { return size_; }
    bool IsActive() const { return active_; }
    // Set when Check found the ring damaged and rebuilt it: the caller raises the alarm.
    bool WasRebuilt() const { return rebuilt_; }

    int RequestRestart(const char* time);
    bool IsRestartPending() const { return restartPending_; }
    int Restart();

    int Export();
    int Archive();
    int Query(TimbQuery& query);
    std::string Format(const TimbRecord& punch, const char* format) const;
    static bool Match(const char* pattern, const char* data, int length);

    // A file name from the settings inside the terminal's directory; empty when refused.
    std::string Resolve(const std::string& name) const;

private:
    int OpenFile();
    void CloseFile();
    int WriteByte(int i, int offset, char value);
    int WriteAt(int i, int offset, const void* data, int length);
    bool InWindow(int i) const;
    int LoadWindow(int start);
    int ReadAhead(int i, TimbRecord& record);
    void RepairCode(int i, TimbRecord& record);
    // Syncs the file, then writes the mark clears deferred until that sync.
    int SyncFile();
    // Clears a mark once the move that replaces it is durable: a clear written sooner may
    // reach the disk without the new mark and leave the ring with none.
    void DeferClear(int i, int offset) { deferred_.push_back({i, offset}); }
    // Leave one write mark, then one read mark, where Check found several: 0, 1 for damage
    // (the ring is rebuilt), -1 when the file cannot be read or written.
    int SettleWriteMark(std::vector<int>& marks);
    int SettleReadMark(std::vector<int>& marks, int wp);
    // The marks as one run of neighbouring records in ring order, first to last; empty when
    // they are not one run.
    std::vector<int> MarkRun(const std::vector<int>& marks) const;
    int Rebuild(const char* why);
    int WriteRing(const std::vector<TimbRecord>& waiting, int size);
    // record: what the file holds at p, unrepaired.
    int ConfirmAt(int p, const TimbRecord& record);
    void Progress(const char* text, int done);

    TimbSettings settings_;
    std::string path_;
    int size_;
    vireo::platform::OsFile file_;
    TimbRecord window_[kWindow];
    int windowStart_ = -1;
    int rp_ = 0;
    int wp_ = 0;
    bool active_ = false;
    bool rebuilt_ = false;
    int unsynced_ = 0;
    struct MarkClear {
        int record;
        int offset;
    };
    std::vector<MarkClear> deferred_;
    CCriticalSection lock_;
    char restartTime_[32] = {};
    bool restartPending_ = false;
};
