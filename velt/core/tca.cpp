/*
 * Keeps the badge lists and the four 99-record tables, and decides from them whether a punch is
 * allowed. Validate takes the moment from the punch, tries the employee list, then the visitor
 * list, and writes mode and reason back into the punch. Each list check narrows the question from
 * badge flags and expiry to a weekly or daily profile, then to a time slot and a terminal group,
 * with a Check object carrying the punch and the latest refusal reason along. Lists and tables
 * have their own locks, and the checks work on copies, so the host can replace records while a
 * badge is being judged.
 */
#include "core/tca.h"

#include <cstring>

#include "core/badges.h"
#include "core/timb.h"
#include "vireo/core/config.h"
#include "vireo/core/datetime.h"
#include "vireo/core/safefile.h"
#include "vireo/platform/plfile.h"

using vireo::platform::OsFile;

namespace {

constexpr int kCodeField = 8; // bytes of the code in both records

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The number of length digits at text[position]; -1 when any is not a digit.
int Digits(const char* text, size_t size, int position, int length) {
    // Nine digits is the limit because 999999999 still fits an int, while ten digits could
    // overflow it.
    if (position < 0 || length <= 0 || length > 9 || static_cast<size_t>(position + length) > size)
        return -1;
    int n = 0;
    for (int i = 0; i < length; ++i) {
        const char c = text[position + i];
        if (!IsDigit(c)) return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

} // namespace

// The unused high bits are masked off, so only the date counts: day 5, month 3, year 24 gives
// 240305. Numbers built this way sort in date order within a century.
long TcaDate::Number() const {
    return (year & 0x7F) * 10000L + (month & 0x0F) * 100L + (day & 0x1F);
}

// ---------------------------------------------------------------------------------------------
// The badge lists.

CTcaList::CTcaList(const char* fileName, int recordSize, int listLen)
    : CFileDataArray(fileName, recordSize), recordSize_(recordSize), listLen_(listLen) {
    SetClass("CTcaList");
    // The key is copied to the start of a record and compared there, so it may not be longer than
    // the 8-byte code field.
    VASSERT(listLen > 0 && listLen <= kCodeField);
}

CTcaList::~CTcaList() = default;

// With a list length of 5, "123" becomes "00123" and "1234567" becomes "12345". Codes that agree
// in those first characters therefore share one key.
std::string CTcaList::MakeKey(const char* code) const {
    const size_t n = code != nullptr ? std::strlen(code) : 0;
    const size_t len = static_cast<size_t>(listLen_);
    if (n >= len) return std::string(code, len);
    return std::string(len - n, '0') + code;
}

int CTcaList::CopyRecord(const char* code, void* out) {
    const std::string key = MakeKey(code);
    // A key object is a whole record, so Compare never reads past it.
    std::vector<char> probe(recordSize_, 0);
    std::memcpy(probe.data(), key.data(), key.size());
    // Find returns a pointer into the list, so the lock has to cover the copy as well; once it is
    // released the record may be replaced or freed.
    CLock lock(GetLock());
    const void* found = Find(probe.data());
    LogInfo("Search %*.*s = %p", listLen_, listLen_, key.c_str(), found);
    if (found == nullptr) return 1;
    std::memcpy(out, found, recordSize_);
    return 0;
}

// The code fields carry no terminator, so exactly listLen_ bytes are compared. Whatever follows
// them in the record plays no part in the order or in a match.
int CTcaList::Compare(const void* a, const void* b) const {
    return std::memcmp(a, b, listLen_);
}

void CTcaList::FreeObject(void* obj) {
    delete[] static_cast<unsigned char*>(obj);
}

// The trailing () zeroes the bytes. The array form must pair with the delete[] in FreeObject; a
// subclass that changes one has to change both.
void* CTcaList::NewObject() {
    return new unsigned char[recordSize_]();
}

void CTcaList::DiskToMem(const void* disk, void* obj) {
    std::memcpy(obj, disk, recordSize_);
}

void CTcaList::MemToDisk(const void* obj, void* disk) {
    std::memcpy(disk, obj, recordSize_);
}

// The records come from the host in their binary form; a text line cannot describe them.
int CTcaList::TokenToMem(const CTokenString&, void*) {
    LogWarning("TokenToMem");
    return 1;
}

CBadgeDip::CBadgeDip(const char* fileName, int listLen)
    : CTcaList(fileName, sizeof(TcaEmployee), listLen) {
    SetClass("CBadgeDip");
}

// The release has to happen here: once the base destructor runs, the virtual FreeObject no longer
// reaches this class, and objects made with new TcaEmployee would go to delete[].
CBadgeDip::~CBadgeDip() {
    ReleaseAll();
}

void CBadgeDip::FreeObject(void* obj) {
    delete static_cast<TcaEmployee*>(obj);
}

void* CBadgeDip::NewObject() {
    return new TcaEmployee{};
}

CBadgeVis::CBadgeVis(const char* fileName, int listLen)
    : CTcaList(fileName, sizeof(TcaVisitor), listLen) {
    SetClass("CBadgeVis");
}

// Released here for the same reason as in CBadgeDip: the visitor version of FreeObject can be
// reached only while this class still exists.
CBadgeVis::~CBadgeVis() {
    ReleaseAll();
}

void CBadgeVis::FreeObject(void* obj) {
    delete static_cast<TcaVisitor*>(obj);
}

void* CBadgeVis::NewObject() {
    return new TcaVisitor{};
}

// ---------------------------------------------------------------------------------------------
// The tables.

CTCAFile::CTCAFile(const char* fileName, int recordSize)
    : fileName_(fileName), recordSize_(recordSize) {
    SetClass("CTCAFile");
    // EmptyRecord subtracts the two digits of the number from the size, which would wrap round for
    // anything smaller.
    VASSERT(recordSize >= 2);
    for (int n = 1; n <= kRecords; ++n)
        records_.push_back(EmptyRecord(n));
}

CTCAFile::~CTCAFile() = default;

std::string CTCAFile::EmptyRecord(int) const {
    return "00" + std::string(recordSize_ - 2, ' ');
}

// Digits gives -1 for a number that is not two digits, so an unreadable record counts as empty
// along with "00".
bool CTCAFile::IsEmpty(const std::string& record) {
    return Digits(record.data(), record.size(), 0, 2) <= 0;
}

int CTCAFile::Open() {
    LogNotice("name %s, size %d", fileName_.c_str(), recordSize_);
    CLock guard(lock_);
    int valid = 0;
    // A missing file skips ReadAll. In both cases rebuilt_ tells CTca that the contents are gone,
    // and it is set even if Create then fails.
    rebuilt_ = !vireo::platform::FileExists(fileName_.c_str()) || ReadAll(valid) != 0;
    if (rebuilt_) {
        if (Create() != 0) return -1;
        valid = 0;
    }
    LogNotice("%s Record validi %d", fileName_.c_str(), valid);
    return valid;
}

// Records are gathered in a local vector and moved into records_ only when all 99 pass, so a bad
// file leaves memory as it was. The caller holds lock_.
int CTCAFile::ReadAll(int& valid) {
    const size_t total = static_cast<size_t>(kRecords) * recordSize_;
    std::vector<char> data(total);
    long got = -1;
    OsFile file;
    if (file.Open(fileName_.c_str(), OsFile::kRead) == 0)
        got = file.ReadAt(data.data(), total, 0);
    else
        SysError(fileName_.c_str());
    file.Close();
    valid = 0;
    std::vector<std::string> read;
    for (int i = 0; i < kRecords; ++i) {
        const size_t at = static_cast<size_t>(i) * recordSize_;
        // A record not wholly inside the bytes read gets -1, which covers a failed open, a failed
        // read and a file cut short.
        const int number = got >= 0 && at + recordSize_ <= static_cast<size_t>(got)
                               ? Digits(data.data() + at, recordSize_, 0, 2)
                               : -1;
        // A record is either empty or carries its own place: the one at index 4 must start with
        // "05" or "00". This catches a file whose records have shifted.
        if (number != 0 && number != i + 1) {
            LogNotice("%s Record %d non valido", fileName_.c_str(), i);
            return 1;
        }
        if (number != 0) ++valid;
        read.emplace_back(data.data() + at, recordSize_);
    }
    records_ = std::move(read);
    return 0;
}

int CTCAFile::Clear() {
    CLock guard(lock_);
    return Create();
}

// The new file is written beside the old one and renamed over it, so a crash leaves one or the
// other whole, never a table cut short.
int CTCAFile::Create() {
    // Takes no lock itself: Open and Clear hold lock_ around the call.
    const long bytes = static_cast<long>(kRecords) * recordSize_;
    LogNotice("Create %s, %ld bytes", fileName_.c_str(), bytes);
    std::string data;
    std::vector<std::string> fresh;
    for (int n = 1; n <= kRecords; ++n) {
        fresh.push_back(EmptyRecord(n));
        data += fresh.back();
    }
    CSafeFile file;
    int rc = file.Open(fileName_.c_str());
    if (rc == 0) rc = file.Write(data);
    if (rc == 0) rc = file.Commit();
    if (rc != CSafeFile::kDone) SysError(file.FailedPath());
    // On kFailed the old table stays in memory, matching the file that was not replaced.
    if (rc == CSafeFile::kFailed) return 1;
    // Once renamed the file is the fresh table and memory follows it, but a table a power cut
    // could still take back is not reported done.
    records_ = std::move(fresh);
    return rc == CSafeFile::kDone ? 0 : 1;
}

int CTCAFile::WriteRecord(const char* text) {
    if (text == nullptr) text = "";
    // The exact length keeps the neighbours in the file intact. A null text has become "" and is
    // refused here too, as a record has at least two bytes.
    if (std::strlen(text) != static_cast<size_t>(recordSize_)) {
        LogWarning("Scrittura errata %s %s", fileName_.c_str(), text);
        return 1;
    }
    const int n = Digits(text, recordSize_, 0, 2);
    // Number 0 is refused, so a single record cannot be emptied this way; Clear empties the whole
    // table.
    if (n < 1 || n > kRecords) {
        LogWarning("Write %d max %d", n, kRecords);
        return 1;
    }
    CLock guard(lock_);
    OsFile file;
    if (file.Open(fileName_.c_str(), OsFile::kRead | OsFile::kWrite) != 0) {
        SysError(fileName_.c_str());
        return 1;
    }
    // The record's own number picks its place: "05" in a table of 22-byte records goes to offset 4
    // * 22 = 88.
    const int64_t offset = static_cast<int64_t>(n - 1) * recordSize_;
    // Memory follows the file only once the record is on the disk, so the two never differ.
    if (file.WriteAt(text, recordSize_, offset) != recordSize_ || file.Sync() != 0) {
        SysError(fileName_.c_str());
        return 1;
    }
    records_[n - 1].assign(text, recordSize_);
    return 0;
}

// last_ is one per table, so a GetRecord from another caller changes what the two-argument Field
// reads next. Code that needs a stable record uses CopyRecord and the static Field, as the access
// checks do.
bool CTCAFile::GetRecord(int n, std::string& out) {
    if (n < 1 || n > kRecords) {
        LogWarning("Read %d max %d", n, kRecords);
        return false;
    }
    CLock guard(lock_);
    out = records_[n - 1];
    last_ = out;
    return true;
}

// Unlike GetRecord it logs nothing for a bad number, since profile and group numbers taken from
// records may well be 0 or -1.
bool CTCAFile::CopyRecord(int n, std::string& out) const {
    if (n < 1 || n > kRecords) return false;
    CLock guard(lock_);
    out = records_[n - 1];
    return true;
}

int CTCAFile::Field(int position, int length) const {
    CLock guard(lock_);
    return Field(last_, position, length);
}

int CTCAFile::Field(const std::string& record, int position, int length) {
    return Digits(record.data(), record.size(), position, length);
}

// ---------------------------------------------------------------------------------------------
// The access-control object.

// One badge on its way through the checks.
struct CTca::Check {
    // The references are to Validate's own arguments, so a Check lives no longer than that call.
    const BadgeRecord& badge;
    TimbRecord& punch;
    const char* pin;
    std::string mode; // TERM:MODE
    int termId = 0;
    long date = 0;   // YYMMDD of the punch
    int time = 0;    // HHMM of the punch
    int weekday = 0; // Monday 0 .. Sunday 6
    int reason = 0;
    bool anyTerminal = false; // a visitor of group 0
    bool Has(char letter) const { return mode.find(letter) != std::string::npos; }
    // Returns false so a check can record its reason and fail in one statement. A later refusal
    // overwrites the reason, which is why Validate saves the employee's.
    bool Refuse(int why) {
        reason = why;
        return false;
    }
};

CTca::CTca(CConfigFile& config, const std::string& dir) : config_(config), dir_(dir) {
    SetClass("TCA");
    const BadgeSettings badge = BadgeSettingsFromConfig(config);
    // BADGE:LISTLEN wins when it is positive; otherwise the whole badge length is the key.
    const int listLen = badge.listLen > 0 ? badge.listLen : badge.len;
    ready_ = listLen >= 1 && listLen <= kCodeField;
    if (!ready_)
        LogError("Lunghezza codice %d oltre gli %d caratteri dei badge accessi (BADGE:LISTLEN, "
                 "BADGE:LEN): ogni badge sara' rifiutato",
                 listLen, kCodeField);
    // The lists are built even when the length was refused, and need a key length their
    // constructor accepts. Validate never searches them in that state.
    const int keyLen = ready_ ? listLen : kCodeField;

    bool rebuilt = false;
    for (int t = 0; t < kTableCount; ++t) {
        tables_[t] = std::make_unique<CTCAFile>(Path(kTableFiles[t]).c_str(), kTableSizes[t]);
        tables_[t]->Open();
        // One rebuilt table is enough to keep the terminal uninitialised, even with badges loaded.
        rebuilt = rebuilt || tables_[t]->WasRebuilt();
    }
    employees_ = std::make_unique<CBadgeDip>(Path("tcadip.dat").c_str(), keyLen);
    visitors_ = std::make_unique<CBadgeVis>(Path("tcavis.dat").c_str(), keyLen);
    const int employees = employees_->Load();
    const int visitors = visitors_->Load();
    LogNotice("Caricati %d badge dipendenti", employees);
    LogNotice("Caricati %d badge visitatori", visitors);
    // A table that had to be made again empty is one the host must send again.
    initialised_ = (employees > 0 || visitors > 0) && !rebuilt;
}

CTca::~CTca() = default;

std::string CTca::Path(const char* name) const {
    return dir_.empty() ? std::string(name) : dir_ + "/" + name;
}

namespace {

// The punch's own date and time; false when its field does not hold one.
bool PunchTime(const TimbRecord& punch, int& year, int& month, int& day, int& hhmm) {
    const char* t = punch.dateTime;
    const size_t n = sizeof punch.dateTime;
    year = Digits(t, n, 0, 4);
    month = Digits(t, n, 4, 2);
    day = Digits(t, n, 6, 2);
    hhmm = Digits(t, n, 8, 4);
    return year >= 0 && month >= 1 && month <= 12 && day >= 1 && day <= 31 && hhmm >= 0;
}

// Only the bits Number uses are looked at, so stray high bits do not turn an unset date into an
// expiry.
bool HasExpiry(const TcaDate& d) {
    const int month = d.month & 0x0F;
    return (d.day & 0x1F) != 0 && month != 0 && month <= 12;
}

// The -1 for a version that is not a digit can never equal the masked flags, which lie between 0
// and 15, so such a badge fails the version check.
int VersionDigit(char version) {
    return IsDigit(version) ? version - '0' : -1;
}

} // namespace

void CTca::Validate(const BadgeRecord& badge, TimbRecord& punch, const char* pin) {
    LogDebug("Validate Badge %s Versione %c", badge.code, badge.version);
    Check c{badge, punch, pin, config_.GetString("TERM", "MODE")};
    c.termId = config_.GetInt("TERM", "ID");
    int year, month, day;
    if (!PunchTime(punch, year, month, day, c.time)) {
        // A punch always carries its time; without one, the terminal's clock stands in.
        BrokenTime now;
        GetLocalNow(&now);
        year = now.tm_year + 1900;
        month = now.tm_mon + 1;
        day = now.tm_mday;
        c.time = now.tm_hour * 100 + now.tm_min;
    }
    // Two-digit years match the form of TcaDate::Number: 5 March 2024 becomes 240305.
    c.date = (year % 100) * 10000L + month * 100L + day;
    // Turns a week that starts with Sunday as 0 into one that starts with Monday: 1 becomes 0, and
    // 0 becomes 6. The profile bytes and the weekly table are indexed by this.
    c.weekday = (DayOfWeek(day, month, year) + 6) % 7;

    bool allowed = false;
    if (!ready_) {
        c.reason = kTcaUnknown;
    } else {
        bool employee = false;
        allowed = CheckEmployee(c, employee);
        // A refused employee may still pass as a visitor, since one code can be in both lists. If
        // neither allows it, the employee's reason is reported when there was an employee record;
        // a badge known only as a visitor keeps the visitor's reason, and one in neither list gets
        // kTcaUnknown.
        if (!allowed) {
            const int employeeReason = c.reason;
            bool visitor = false;
            allowed = CheckVisitor(c, visitor);
            if (!employee && !visitor)
                c.reason = kTcaUnknown;
            else if (employee && !allowed)
                c.reason = employeeReason;
        }
    }
    punch.mode = allowed ? 'T' : 'R';
    punch.reason = allowed ? 0 : static_cast<unsigned char>(c.reason);
}

bool CTca::CheckFlags(Check& c, unsigned char flags) {
    // Enabled is tested before version, so a disabled badge reports kTcaDisabled whatever its
    // version. Flags 0x13 mean enabled with version 3, which only a badge with version '3'
    // matches.
    if ((flags & kTcaEnabled) == 0) return c.Refuse(kTcaDisabled);
    if ((flags & kTcaVersionMask) != VersionDigit(c.badge.version)) return c.Refuse(kTcaVersion);
    return true;
}

bool CTca::CheckExpiry(Check& c, const char* code, const TcaDate& expiry) {
    // The expiry date itself is still valid: an expiry of 240305 passes on 240305 and is refused
    // on 240306.
    if (!HasExpiry(expiry) || expiry.Number() >= c.date) return true;
    LogNotice("Badge %8.8s scaduto il %06ld", code, expiry.Number());
    return c.Refuse(kTcaExpired);
}

bool CTca::CheckEmployee(Check& c, bool& found) {
    c.punch.mode = 'R';
    TcaEmployee r;
    // found stays true through the refusals below; that is how Validate tells a refused employee
    // from an unknown badge.
    found = employees_->CopyRecord(c.badge.code, &r) == 0;
    if (!found) return false;

    if (c.Has('P')) {
        const char* typed = c.pin != nullptr ? c.pin : "XXXX";
        if (std::strcmp(typed, "++++") != 0) {
            // The record's PIN fills its 4 bytes with no terminator, so the comparison is bounded
            // by the field. The length test refuses shorter input, which could otherwise equal a
            // field padded with zero bytes.
            const bool same =
                std::strncmp(typed, r.pin, sizeof r.pin) == 0 && std::strlen(typed) >= sizeof r.pin;
            LogInfo("Controllo PIN badge %8.8s: %s", r.code, same ? "corretto" : "errato");
            if (!same) return c.Refuse(kTcaPin);
        }
    }
    if (!CheckFlags(c, r.flags)) return false;
    if (!CheckExpiry(c, r.code, r.expiry)) return false;

    // A permit for today replaces the time bands altogether: its daily profile gives the final
    // answer, even a refusal. If two permits bear the same date, the first one counts.
    for (int p = 0; p < 3; ++p) {
        if (r.permits[p].date.Number() != c.date) continue;
        LogInfo("Trovato permesso %d", p);
        return CheckDaily(c, r.permits[p].profile, r.group);
    }

    int used = -1;
    for (int g = 0; g < 3 && used < 0; ++g) {
        LogInfo("Fascia %d = %ld", g, r.bands[g].start.Number());
        if (!r.bands[g].start.IsZero()) used = g;
    }
    // With no band in use there is no time limit, and only the terminal group decides.
    if (used < 0) return CheckTerminal(c, r.group);

    int band = -1;
    // Searching from the last band down picks the highest one already begun. With starts 240101
    // and 240601 and the third unused, 240305 falls in band 0 and 240701 in band 1. The choice
    // goes by position, so starts are expected in rising order.
    for (int g = 2; g >= 0 && band < 0; --g)
        if (!r.bands[g].start.IsZero() && r.bands[g].start.Number() <= c.date) band = g;
    if (band < 0) return c.Refuse(kTcaNoBand);
    LogInfo("Trovata fascia oraria %d", band);
    // In weekly mode profiles[0] numbers a record of the weekly table, and the other six bytes are
    // not read.
    if (r.flags & kTcaWeekly) {
        LogInfo("Check settimanale");
        return CheckWeekly(c, r.bands[band].profiles[0], r.group);
    }
    LogInfo("Check giorno %d", c.weekday);
    return CheckDaily(c, r.bands[band].profiles[c.weekday], r.group);
}

bool CTca::CheckVisitor(Check& c, bool& found) {
    c.punch.mode = 'R';
    TcaVisitor r;
    found = visitors_->CopyRecord(c.badge.code, &r) == 0;
    if (!found) return false;
    LogDebug("Badge %8.8s Ver %d, Ena %d,Fest %d,Sett %d", r.code, r.flags & kTcaVersionMask,
             (r.flags & kTcaEnabled) != 0, (r.flags & kTcaHolidays) != 0,
             (r.flags & kTcaWeekly) != 0);
    if (!CheckFlags(c, r.flags)) return false;
    if (!CheckExpiry(c, r.code, r.expiry)) return false;
    // Visitor records have no PIN to compare, so when TERM:MODE holds both letters a visitor is
    // refused here.
    if (c.Has('P') && c.Has('V')) return c.Refuse(kTcaPin);
    // Must be set before CheckWeekly, because CheckDaily reads it when a slot names no group.
    c.anyTerminal = r.group == 0;
    // The weekly profile and the group must both agree: a visitor with a group still needs this
    // terminal in it after a slot has accepted the punch. With weekly 0 and group 0 nothing
    // further is asked.
    if (r.weekly != 0 && !CheckWeekly(c, r.weekly, r.group)) return false;
    return r.group == 0 || CheckTerminal(c, r.group);
}

bool CTca::Lookup(Table t, int n, std::string& record) {
    return tables_[t]->CopyRecord(n, record) && !CTCAFile::IsEmpty(record);
}

bool CTca::CheckWeekly(Check& c, int profile, int group) {
    std::string week;
    if (!Lookup(kWeeks, profile, week)) return c.Refuse(kTcaNoBand);
    // Each weekday has two digits after the record number: Wednesday, weekday 2, is at position 6.
    // Blanks give -1, which CheckDaily refuses with kTcaNoDaily.
    return CheckDaily(c, CTCAFile::Field(week, 2 + 2 * c.weekday, 2), group);
}

bool CTca::CheckDaily(Check& c, int profile, int group) {
    LogInfo("CheckGiornaliera %d %d", profile, group);
    std::string day;
    if (!Lookup(kDays, profile, day)) return c.Refuse(kTcaNoDaily);
    for (int slot = 0; slot < 5; ++slot) {
        // Five slots of 11 characters follow the number, 2 + 5 * 11 = 57 in all: start, end,
        // direction letter and terminal group. "08001230E00" runs from 800 to 1230 for direction E
        // with no group of its own.
        const int at = 2 + 11 * slot;
        const int from = CTCAFile::Field(day, at, 4);
        const int to = CTCAFile::Field(day, at + 4, 4);
        // Both ends belong to the slot, and unused slots without digits are passed over. The first
        // slot holding the time decides; later ones are not tried even if it refuses.
        if (from < 0 || to < 0 || c.time < from || c.time > to) continue;
        const char direction = day[at + 8];
        // A letter other than E or U sets no limit on direction.
        if ((direction == 'E' || direction == 'U') && c.punch.direction != direction)
            return c.Refuse(kTcaDirection);
        const int slotGroup = CTCAFile::Field(day, at + 9, 2);
        // A visitor's group 0 means any terminal, so a slot that leaves the group to the
        // caller lets it pass.
        if (slotGroup == 0 && c.anyTerminal) return true;
        // Only "00" leaves the group to the caller. A group that is not two digits reads as -1,
        // which no table record answers, so the punch is refused with kTcaTerminal.
        return CheckTerminal(c, slotGroup == 0 ? group : slotGroup);
    }
    return c.Refuse(kTcaNoSlot);
}

bool CTca::CheckTerminal(Check& c, int group) {
    LogInfo("Check tcaterm %d", group);
    std::string terminals;
    // Group 0 or an empty group record names no terminals, so it refuses. An employee needs a
    // usable group here unless the slot supplies one.
    if (!Lookup(kTerminals, group, terminals)) return c.Refuse(kTcaTerminal);
    for (int i = 0; i < 50; ++i) {
        // Unused places hold 00 or spaces; neither names a terminal.
        const int id = CTCAFile::Field(terminals, 2 + 2 * i, 2);
        // Without the id > 0 test, a terminal whose TERM:ID is 0 would match each unused "00"
        // place.
        if (id > 0 && id == c.termId) return true;
    }
    return c.Refuse(kTcaTerminal);
}
