#include "core/timb.h"

#include <algorithm>
#include <cstring>

#include "vireo/core/config.h"
#include "vireo/core/datetime.h"
#include "vireo/core/safefile.h"

using vireo::platform::OsFile;

namespace {

bool IsWaitingState(char s) {
    return s == 'V' || s == 'A' || s == 'R';
}

// Copies text into a fixed field, padded with pad.
void PadCopy(char* out, const char* in, size_t width, char pad) {
    size_t n = std::min(strlen(in), width);
    memcpy(out, in, n);
    memset(out + n, pad, width - n);
}

} // namespace

CTimb::CTimb(const TimbSettings& settings) : settings_(settings) {
    SetClass("CTimb");
    size_ = settings_.size;
    path_ = Resolve(settings_.file);
}

CTimb::~CTimb() {
    // The second round makes the clears the first one wrote durable too.
    Flush();
    Flush();
}

std::string CTimb::Resolve(const std::string& name) const {
    if (name.empty() || name.size() > 127 || !CConfigFile::IsLocalFileName(name.c_str()))
        return {};
    return settings_.dir + "/" + name;
}

void CTimb::EmptyRecord(TimbRecord& r) {
    memset(&r, ' ', sizeof(r));
    r.state = 'E';
    r.flags = 0;
    r.version = '0';
    r.info[0] = 0;
    r.reason = 0;
    r.punchType = 'P';
}

void CTimb::MakePunch(TimbRecord& punch, const TimbBadge& badge) const {
    EmptyRecord(punch);
    PadCopy(punch.code, badge.code.c_str(), sizeof(punch.code), ' ');
    punch.version = badge.version;
    char now[32];
    if (FormatNow(now, sizeof(now), "%Y%m%d%H%M%S") != 14) {
        LogError("Punch time not 14 characters");
        memset(now, '0', 14);
    }
    memcpy(punch.dateTime, now, 14);
    const std::string& e = settings_.versoE;
    const std::string& u = settings_.versoU;
    if (badge.type == 'E')
        punch.direction = e.empty() ? 'E' : e[0];
    else if (badge.type == 'U')
        punch.direction = u.empty() ? 'U' : u[0];
    else
        punch.direction = badge.type;
}

void CTimb::Progress(const char* text, int done) {
    if (settings_.progress && (done % 100 == 0 || done == size_))
        settings_.progress(text, done, size_);
}

int CTimb::OpenFile() {
    if (file_.IsOpen()) return 0;
    if (path_.empty() || file_.Open(path_.c_str(), OsFile::kRead | OsFile::kWrite) != 0) {
        SysError("open()");
        return 1;
    }
    return 0;
}

void CTimb::CloseFile() {
    file_.Close();
    windowStart_ = -1;
}

int CTimb::Read(int i, TimbRecord& record, bool windowed) {
    if (i < 0 || i >= size_ || OpenFile() != 0) return 1;
    if (!windowed) {
        windowStart_ = -1;
        return file_.ReadAt(&record, kRecordSize, int64_t{i} * kRecordSize) == kRecordSize ? 0 : 1;
    }
    if (!InWindow(i) && LoadWindow(i - kWindow / 2) != 0) return 1;
    record = window_[i - windowStart_];
    RepairCode(i, record);
    return 0;
}

bool CTimb::InWindow(int i) const {
    return windowStart_ >= 0 && i >= windowStart_ && i < windowStart_ + kWindow;
}

int CTimb::LoadWindow(int start) {
    start = std::clamp(start, 0, size_ - kWindow);
    windowStart_ = -1;
    if (file_.ReadAt(window_, sizeof(window_), int64_t{start} * kRecordSize) != sizeof(window_))
        return 1;
    windowStart_ = start;
    return 0;
}

// The host takes the ring in order, so its reads load the window from the record asked for
// onwards: one read serves the next sixteen punches. The copy is not repaired.
int CTimb::ReadAhead(int i, TimbRecord& record) {
    if (i < 0 || i >= size_ || OpenFile() != 0) return 1;
    if (!InWindow(i) && LoadWindow(i) != 0) return 1;
    record = window_[i - windowStart_];
    return 0;
}

// Version and code bytes outside printable ASCII (a damaged slot, or a badge that carried them)
// read as '9', the same for the start-up check and the upload, so the host is sent what the
// check reported.
void CTimb::RepairCode(int i, TimbRecord& record) {
    bool repaired = false;
    for (char* c = &record.version; c < record.code + sizeof(record.code); ++c) {
        auto b = static_cast<unsigned char>(*c);
        if (b < 0x20 || b > 0x7F) {
            *c = '9';
            repaired = true;
        }
    }
    if (repaired) LogWarning("Timb %d '%*.*s (%c)' errata", i, 41, 41, record.code, record.version);
}

int CTimb::Write(int i, const TimbRecord& record) {
    if (i < 0 || i >= size_) return 1;
    return WriteAt(i, 0, &record, kRecordSize);
}

// One byte of record i: a single-byte write cannot be torn, so each mark move commits whole.
int CTimb::WriteByte(int i, int offset, char value) {
    return WriteAt(i, offset, &value, 1);
}

// Writes length bytes from offset of record i on (they may run into the next records). The
// window keeps what the file holds, so a write does not cost the reads after it their window.
int CTimb::WriteAt(int i, int offset, const void* data, int length) {
    if (OpenFile() != 0) return 1;
    const int64_t at = int64_t{i} * kRecordSize + offset;
    if (file_.WriteAt(data, static_cast<size_t>(length), at) != length) {
        windowStart_ = -1;
        SysError("write()");
        return 1;
    }
    if (windowStart_ >= 0) {
        const int64_t first = int64_t{windowStart_} * kRecordSize;
        const int64_t from = std::max(at, first);
        const int64_t to = std::min(at + length, first + int64_t{sizeof(window_)});
        if (from < to)
            memcpy(reinterpret_cast<char*>(window_) + (from - first),
                   static_cast<const char*>(data) + (from - at), static_cast<size_t>(to - from));
    }
    return 0;
}

int CTimb::SyncFile() {
    if (OpenFile() != 0 || file_.Sync() != 0) {
        SysError("fdatasync()");
        return 1;
    }
    unsynced_ = 0;
    // A clear lost with the power leaves the old mark beside the new one, which Check
    // completes; a failed one likewise.
    for (const MarkClear& c : deferred_)
        if (WriteByte(c.record, c.offset, ' ') == 0) ++unsynced_;
    deferred_.clear();
    return 0;
}

int CTimb::Flush() {
    CLock lock(lock_);
    if (unsynced_ == 0 && deferred_.empty()) return 0;
    return SyncFile();
}

int CTimb::SetRp(int i) {
    if (i < 0 || i >= size_) return 1;
    rp_ = i;
    return 0;
}

int CTimb::Create() {
    LogNotice("Create %s/%d", settings_.file.c_str(), size_);
    CloseFile();
    std::vector<TimbRecord> none;
    int rc = WriteRing(none, size_);
    if (rc == 0) rp_ = wp_ = 0;
    return rc;
}

// Puts in place of the file a whole ring holding the given punches from record 0 on, through
// a temporary beside it, synced. -1 when the temporary cannot be created, 1 when a write or
// the replacement fails (the file is then as it was).
int CTimb::WriteRing(const std::vector<TimbRecord>& waiting, int size) {
    CSafeFile out;
    if (out.Open(path_.c_str()) != 0) {
        SysError(out.FailedPath());
        return -1;
    }
    int n = static_cast<int>(waiting.size());
    for (int i = 0; i < size; ++i) {
        TimbRecord r;
        if (i < n)
            r = waiting[i];
        else
            EmptyRecord(r);
        r.readMark = i == 0 ? 'R' : ' ';
        r.writeMark = i == n ? 'W' : ' ';
        if (out.WriteAt(&r, kRecordSize, int64_t{i} * kRecordSize) != 0) {
            SysError("write()");
            return 1;
        }
        Progress("Allocating space", i + 1);
    }
    if (out.Commit() != CSafeFile::kDone) {
        SysError(out.FailedPath());
        return 1;
    }
    return 0;
}

std::vector<int> CTimb::MarkRun(const std::vector<int>& marks) const {
    std::vector<bool> marked(static_cast<size_t>(size_), false);
    for (int i : marks)
        marked[static_cast<size_t>(i)] = true;
    int first = marks[0];
    for (int k = 0; k < size_ && marked[static_cast<size_t>(Prev(first))]; ++k)
        first = Prev(first);
    std::vector<int> run;
    for (int i = first; marked[static_cast<size_t>(i)] && run.size() < marks.size(); i = Next(i))
        run.push_back(i);
    if (run.size() != marks.size()) run.clear();
    return run;
}

// Write marks on a run of neighbouring records are appends whose old mark was not cleared
// yet (it is cleared only once the new mark is durable, and each append is synced before the
// next): the last one wins. Anything else is damage.
int CTimb::SettleWriteMark(std::vector<int>& marks) {
    if (marks.size() == 1) return 0;
    if (marks.empty()) {
        SysError("wp not found");
        return 1;
    }
    const std::vector<int> run = MarkRun(marks);
    if (run.empty()) {
        LogError("Wp duplicated record %d,%d", marks[0], marks[1]);
        return 1;
    }
    LogWarning("Wp on records %d..%d: completing the move", run.front(), run.back());
    for (int i : run)
        if (i != run.back() && WriteByte(i, 1, ' ') != 0) return -1;
    marks = {run.back()};
    return 0;
}

// Several read marks are confirms (or restart steps) whose old marks were not cleared yet;
// the writes of confirms not yet synced may have reached the disk in any subset. The read
// position is the oldest of them (the first after the write mark), moved on over records
// that are confirmed or never written, which are never waiting: at worst a punch whose
// confirm was lost is sent again, none is skipped.
int CTimb::SettleReadMark(std::vector<int>& marks, int wp) {
    if (marks.size() == 1) return 0;
    if (marks.empty()) {
        SysError("Rp not found");
        return 1;
    }
    std::vector<bool> marked(static_cast<size_t>(size_), false);
    for (int i : marks)
        marked[static_cast<size_t>(i)] = true;
    int rp = Next(wp);
    while (!marked[static_cast<size_t>(rp)])
        rp = Next(rp);
    const int oldest = rp;
    for (TimbRecord r; rp != wp; rp = Next(rp)) {
        if (Read(rp, r, false) != 0) return -1;
        if (r.state != 'T' && r.state != 'E') break;
    }
    LogWarning("Rp on %zu records from %d: read position %d", marks.size(), oldest, rp);
    for (int i : marks)
        if (i != rp && WriteByte(i, 0, ' ') != 0) return -1;
    if (!marked[static_cast<size_t>(rp)] && WriteByte(rp, 0, 'R') != 0) return -1;
    marks = {rp};
    return 0;
}

int CTimb::Check() {
    CLock lock(lock_);
    LogNotice("Check Timb %d", size_);
    CloseFile();
    // Whatever marks are left on the file, the check below settles them.
    deferred_.clear();
    active_ = false;
    rebuilt_ = false;
    if (size_ < kMinSize || path_.empty()) {
        LogError("Timb: bad size %d or file name '%s'", size_, settings_.file.c_str());
        return 1;
    }
    if (!vireo::platform::FileExists(path_.c_str())) {
        if (Create() != 0) return 1;
    } else if (vireo::platform::FileSize(path_.c_str()) != int64_t{size_} * kRecordSize) {
        LogNotice("Wrong file size");
        if (Rebuild("size") != 0) return -1;
    }
    LogInfo("Verify data %d", size_);
    std::vector<int> rps, wps;
    for (int i = 0; i < size_; ++i) {
        TimbRecord r;
        if (Read(i, r, true) != 0) {
            SysError("read()");
            return 1;
        }
        if (r.readMark == 'R') rps.push_back(i);
        if (r.writeMark == 'W') wps.push_back(i);
        Progress("Checking data", i + 1);
    }
    bool repaired = rps.size() > 1 || wps.size() > 1;
    int bad = SettleWriteMark(wps);
    if (bad == 0) bad = SettleReadMark(rps, wps[0]);
    if (bad < 0) return 1;
    if (bad > 0) {
        if (Rebuild("marks") != 0) return 1;
        rps = {0};
        wps = {wp_};
    } else if (repaired) {
        if (SyncFile() != 0) return 1;
    }
    rp_ = rps[0];
    wp_ = wps[0];
    LogNotice("Size = %d, Rd = %d, Wp = %d", size_, rp_, wp_);
    CloseFile();
    active_ = true;
    return 0;
}

// Keeps the old file aside, then puts in its place a ring holding every waiting punch of it
// in order: the ring between the marks when both are sound, else every record still in a
// waiting state, in ring order from the read mark (or after the write mark).
int CTimb::Rebuild(const char* why) {
    CloseFile();
    OsFile in;
    if (in.Open(path_.c_str(), OsFile::kRead) != 0) {
        SysError("open()");
        return 1;
    }
    int64_t bytes = in.Size();
    int oldSize = static_cast<int>(std::max<int64_t>(bytes, 0) / kRecordSize);
    std::vector<TimbRecord> old(static_cast<size_t>(oldSize));
    if (oldSize > 0 && in.ReadAt(old.data(), old.size() * kRecordSize, 0) !=
                           static_cast<long>(old.size() * kRecordSize)) {
        SysError("read()");
        return 1;
    }
    in.Close();
    std::vector<int> rps, wps;
    for (int i = 0; i < oldSize; ++i) {
        if (old[i].readMark == 'R') rps.push_back(i);
        if (old[i].writeMark == 'W') wps.push_back(i);
    }
    auto next = [oldSize](int i) { return i + 1 >= oldSize ? 0 : i + 1; };
    std::vector<TimbRecord> waiting;
    if (rps.size() == 1 && wps.size() == 1) {
        for (int p = rps[0]; p != wps[0]; p = next(p))
            waiting.push_back(old[p]);
    } else {
        int start = !rps.empty() ? rps[0] : !wps.empty() ? next(wps[0]) : 0;
        for (int k = 0, p = start; k < oldSize; ++k, p = next(p))
            if (IsWaitingState(old[p].state)) waiting.push_back(old[p]);
    }
    int size = size_;
    if (static_cast<int>(waiting.size()) > size - 1) {
        size = static_cast<int>(waiting.size()) + 1;
        LogError("Timb: %zu waiting punches do not fit in %d records, ring kept at %d",
                 waiting.size(), size_, size);
    }
    std::string aside = path_ + ".bad";
    const std::string_view oldBytes(reinterpret_cast<const char*>(old.data()),
                                    old.size() * kRecordSize);
    // Not yet durable is enough here: the new ring's commit syncs the same directory.
    if (ReplaceFile(aside.c_str(), oldBytes) == CSafeFile::kFailed) {
        SysError(aside.c_str());
        return 1;
    }
    if (WriteRing(waiting, size) != 0) return 1;
    size_ = size;
    rp_ = 0;
    wp_ = static_cast<int>(waiting.size());
    rebuilt_ = true;
    LogError("Timb rebuilt (%s): %zu waiting punches kept, old file kept as %s", why,
             waiting.size(), aside.c_str());
    return 0;
}

int CTimb::Add(const TimbRecord& in) {
    if (!active_) {
        LogWarning("Add: Not active");
        return 1;
    }
    CLock lock(lock_);
    TimbRecord punch = in;
    bool empty = rp_ == wp_;
    bool sent = punch.state == 'T' && empty;
    punch.state = sent ? 'T' : 'V';
    if (sent) punch.flags |= 1;
    if (Next(wp_) == rp_) {
        LogError("Ring buffer full (%d)", size_);
        return 1;
    }
    LogDebug("Write data at position %d", wp_);
    // The slot keeps the marks it has on disk; the caller's marks are never copied.
    punch.writeMark = 'W';
    punch.readMark = empty ? 'R' : ' ';
    const int old = wp_, next = Next(wp_);
    // Where the next slot follows in the file, its write mark goes out in the punch's own
    // write, after the punch: a write cut short keeps its beginning, so the new mark is never
    // on the disk without the whole punch, and one sync makes the punch durable and found
    // (Check completes the move to the last of neighbouring write marks). At the end of the
    // ring the punch is synced before the mark goes out.
    const bool follows = next == old + 1;
    if (follows) {
        char span[kRecordSize + 2];
        memcpy(span, &punch, kRecordSize);
        span[kRecordSize] = ' '; // the next slot's read mark: the ring is not full
        span[kRecordSize + 1] = 'W';
        if (WriteAt(old, 0, span, sizeof(span)) != 0) return 1;
    } else if (Write(old, punch) != 0 || SyncFile() != 0 || WriteByte(next, 1, 'W') != 0) {
        return 1;
    }
    // A sent punch moves the read mark too, once the write mark is durable: a read mark
    // ahead of the write mark would make the whole ring look waiting.
    if (sent && (SyncFile() != 0 || WriteByte(next, 0, 'R') != 0)) return 1;
    // The old marks stay where the store still has its positions until the sync succeeds.
    const size_t kept = deferred_.size();
    if (sent) DeferClear(old, 0);
    DeferClear(old, 1);
    if (SyncFile() != 0) {
        deferred_.resize(kept);
        return 1;
    }
    wp_ = next;
    if (sent) rp_ = next;
    return 0;
}

int CTimb::TakeNext(TimbRecord& record) {
    CLock lock(lock_);
    if (rp_ == wp_ || ReadAhead(rp_, record) != 0) return 1;
    RepairCode(rp_, record);
    record.state = 'A';
    return WriteByte(rp_, 2, 'A');
}

// Confirms the punch at p = rp: its state, then the new read mark; the old one is cleared
// after the next sync. A cut anywhere leaves a state Check completes without losing the punch
// (at worst it is sent again). Where the next record follows in the file, the state and the
// new mark go out in one write, state first, as the bytes lie.
int CTimb::ConfirmAt(int p, const TimbRecord& record) {
    const int next = Next(p);
    if (next == p + 1) {
        char span[kRecordSize - 1];
        memcpy(span, reinterpret_cast<const char*>(&record) + 2, sizeof(span) - 1);
        span[0] = 'T';
        span[sizeof(span) - 1] = 'R';
        if (WriteAt(p, 2, span, sizeof(span)) != 0) return 1;
    } else if (WriteByte(p, 2, 'T') != 0 || WriteByte(next, 0, 'R') != 0) {
        return 1;
    }
    DeferClear(p, 0);
    rp_ = next;
    if (++unsynced_ >= kConfirmBatch) return SyncFile();
    return 0;
}

int CTimb::Confirm() {
    CLock lock(lock_);
    TimbRecord r;
    if (rp_ == wp_ || ReadAhead(rp_, r) != 0 || r.state != 'A') return 1;
    return ConfirmAt(rp_, r);
}

int CTimb::RequestRestart(const char* time) {
    CLock lock(lock_);
    if (restartPending_) return 1;
    snprintf(restartTime_, sizeof(restartTime_), "%s", time);
    restartPending_ = true;
    return 0;
}

int CTimb::Restart() {
    char from[15];
    {
        CLock lock(lock_);
        PadCopy(from, restartTime_, 14, '0');
    }
    from[14] = 0;
    LogNotice("Restart from %s", from);
    CLock lock(lock_);
    // Clears still deferred go out first, so that none lands on a mark this moves back.
    SyncFile();
    int count = 0;
    for (int p = rp_;;) {
        int q = Prev(p);
        TimbRecord r;
        if (q == wp_ || Read(q, r, false) != 0 || memcmp(r.dateTime, from, 14) < 0) break;
        // Mark on q, then its state, in one write; p loses its mark after the sync: Check
        // rolls a cut back to p while q is still confirmed, forward to q once q says it is
        // queued again.
        const char head[3] = {'R', r.writeMark, 'R'};
        if (WriteAt(q, 0, head, sizeof(head)) != 0) break;
        DeferClear(p, 0);
        if (SyncFile() != 0) {
            deferred_.pop_back();
            break;
        }
        ++count;
        p = q;
        SetRp(p);
    }
    SyncFile();
    LogNotice("%d restored", count);
    restartPending_ = false;
    return 0;
}

int CTimb::Export() {
    std::string name = Resolve(settings_.exportFile);
    CLock lock(lock_);
    LogNotice("Start Timb Export %s limit %d", settings_.exportFile.c_str(), settings_.limit);
    CSafeFile out;
    if (name.empty() || out.Open(name.c_str()) != 0) {
        SysError(settings_.exportFile.c_str());
        return 1;
    }
    // The file is in place and synced first; only the punches it really holds are marked.
    std::vector<int> written;
    std::string text;
    for (int p = rp_; p != wp_ && static_cast<int>(written.size()) < settings_.limit; p = Next(p)) {
        TimbRecord r;
        if (Read(p, r, false) != 0) break;
        text = Format(r, settings_.format.c_str()) + "\n";
        if (out.Write(text) != 0) break;
        written.push_back(p);
    }
    // A file that may not survive a power cut holds nothing yet: its punches stay waiting and
    // go out again with the next export.
    const bool committed = out.Commit() == CSafeFile::kDone;
    if (!committed) {
        SysError(settings_.exportFile.c_str());
        written.clear();
    }
    int count = 0;
    for (int p : written) {
        if (WriteByte(p, 2, 'A') != 0) break;
        ++count;
        lock_.Leave();
        lock_.Enter();
    }
    SyncFile();
    LogNotice("End Timb Export count %d", count);
    // A file that could not be put in place is a failed export, punches or not.
    return committed && written.size() == static_cast<size_t>(count) ? 0 : 1;
}

int CTimb::Archive() {
    LogNotice("Start Timb Archive");
    CLock lock(lock_);
    int count = 0;
    for (int p = rp_; p != wp_; p = rp_) {
        TimbRecord r;
        if (Read(p, r, false) != 0 || r.state != 'A' || r.readMark != 'R') break;
        if (ConfirmAt(p, r) != 0) break;
        ++count;
        lock_.Leave();
        lock_.Enter();
    }
    SyncFile();
    LogNotice("End Timb Archive count %d", count);
    return 0;
}

bool CTimb::Match(const char* pattern, const char* data, int length) {
    for (int i = 0; i < length; ++i) {
        if (pattern[i] == '*') return true;
        if (pattern[i] == 0 && data[i] == 0) return true;
        if (pattern[i] == 0 || (pattern[i] != '?' && pattern[i] != data[i])) return false;
    }
    return true;
}

std::string CTimb::Format(const TimbRecord& punch, const char* format) const {
    std::string out;
    char id[16];
    snprintf(id, sizeof(id), "%04d", settings_.termId % 10000);
    int len = std::clamp(settings_.badgeLen, 0, 41);
    for (const char* f = format; *f; ++f) {
        if (*f != '%') {
            out += *f;
            continue;
        }
        int skip = 0, count = -1;
        for (++f; *f >= '0' && *f <= '9'; ++f)
            skip = skip * 10 + (*f - '0');
        if (*f == '.')
            for (count = 0, ++f; *f >= '0' && *f <= '9'; ++f)
                count = count * 10 + (*f - '0');
        if (*f == 0) break;
        const char* field = nullptr;
        int width = 0;
        switch (*f) {
        case '%':
            out += '%';
            continue;
        case 'B':
            field = punch.code, width = len;
            break;
        case 'D':
            field = punch.dateTime, width = 14;
            break;
        case 'I':
            field = id, width = 4;
            break;
        case 'a':
            field = punch.dateTime, width = 4;
            break;
        case 'm':
            field = punch.dateTime + 4, width = 2;
            break;
        case 'g':
            field = punch.dateTime + 6, width = 2;
            break;
        case 'o':
            field = punch.dateTime + 8, width = 2;
            break;
        case 'n':
            field = punch.dateTime + 10, width = 2;
            break;
        case 's':
            field = punch.dateTime + 12, width = 2;
            break;
        case 'M':
            out += punch.mode;
            continue;
        case 'V':
            out += punch.direction;
            continue;
        case 'T':
            out += punch.punchType;
            continue;
        case 'X':
            out.append(punch.info, strnlen(punch.info, sizeof(punch.info)));
            continue;
        default:
            continue;
        }
        if (skip >= width) skip = 0;
        int n = count < 0 || count > width - skip ? width - skip : count;
        out.append(field + skip, static_cast<size_t>(n));
    }
    return out;
}

int CTimb::Query(TimbQuery& q) {
    int64_t started = Now();
    q.first = q.last = "*";
    char upper[15], lower[15];
    if (q.upper == "*")
        memset(upper, '9', 14);
    else
        PadCopy(upper, q.upper.c_str(), 14, '9');
    if (q.lower == "*")
        memset(lower, '0', 14);
    else
        PadCopy(lower, q.lower.c_str(), 14, '0');
    upper[14] = lower[14] = 0;
    CSafeFile out;
    if (q.output != "*") {
        std::string name = Resolve(q.output);
        if (name.empty() || out.Open(name.c_str()) != 0) {
            SysError(q.output.c_str());
            return -1;
        }
    }
    std::string format = q.format;
    std::replace(format.begin(), format.end(), '*', '%');
    std::replace(format.begin(), format.end(), '_', ' ');
    CLock lock(lock_);
    LogInfo("Query %s %s/%s", q.code.c_str(), upper, lower);
    int matches = 0, scanned = 0;
    std::string code = q.code, info = q.info;
    code.resize(41, 0);
    info.resize(32, 0);
    for (int p = Prev(wp_); p != wp_; p = Prev(p)) {
        TimbRecord r;
        if (Read(p, r, true) != 0) break;
        ++scanned;
        if (r.dateTime[0] == ' ') {
            LogInfo("Empty data");
            break;
        }
        if (memcmp(r.dateTime, lower, 14) < 0) {
            LogInfo("Compare to");
            break;
        }
        if (!Match(code.c_str(), r.code, std::clamp(settings_.badgeLen, 0, 41)) ||
            !Match(info.c_str(), r.info, 32) || memcmp(r.dateTime, upper, 14) > 0 ||
            (q.modes[0] != '*' && q.modes.find(r.mode) == std::string::npos))
            continue;
        std::string line = Format(r, format.c_str());
        if (matches == 0) q.first = line;
        q.last = line;
        ++matches;
        line += '\n';
        if (out.IsOpen()) out.Write(line);
        if (q.max > 0 && matches >= q.max) break;
    }
    if (out.IsOpen() && out.Commit() == CSafeFile::kFailed) SysError(q.output.c_str());
    LogInfo("Query count %d(%d) in %ld ms", matches, scanned,
            static_cast<long>((Now() - started) * 1000));
    return matches;
}
