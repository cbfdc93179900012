/*
 * Converts between UTC seconds since 1970 and calendar fields, applies a time zone with two yearly
 * daylight rules, and keeps an adjustable clock. MakeTime and UtcFields do pure calendar
 * arithmetic; CTimeZone shifts the seconds before or after that step. Now adds a stored offset to
 * the machine's clock, and SetTime moves that offset, or the machine's clock itself in real mode.
 * Local readings go through the zone held by TermZone. Setting the time, loading the offset and
 * setting the rules each end in RecomputeRules, because the cached rule times belong to one year.
 */
#include "vireo/core/datetime.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "vireo/core/debug.h"
#include "vireo/core/safefile.h"
#include "vireo/core/sem.h"
#include "vireo/core/string.h"
#include "vireo/platform/plclock.h"
#include "vireo/platform/plfile.h"
#include "vireo/platform/pltime.h"

namespace {

constexpr int64_t kDay = 86400;

// Rounds toward minus infinity for a positive b, where plain division rounds toward zero.
// FloorDiv(-1, 86400) is -1, so the second before 1970 falls on day -1, not day 0.
int64_t FloorDiv(int64_t a, int64_t b) {
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// Days from 1970-01-01 to a civil date (month 1..12), and back.
int64_t DaysFromCivil(int64_t y, int m, int d) {
    // Years are counted from March, so that a leap day comes last and does not shift the months
    // before it; January and February belong to the previous year.
    y -= m <= 2;
    const int64_t era = FloorDiv(y, 400);
    const int64_t yoe = y - era * 400;
    // March maps to 0 and February to 11, then the formula gives the days before the month: for
    // April, (153 * 1 + 2) / 5 = 31, the length of March.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
    z += 719468;
    const int64_t era = FloorDiv(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = yoe + era * 400 + (m <= 2);
}

int UtcYear(int64_t t) {
    BrokenTime tm;
    UtcFields(t, &tm);
    return tm.tm_year + 1900;
}

using Rule = CTimeZone::Rule;

// Reads eight digits as weekday, month, occurrence, hour and minute: "00350200" is weekday 0
// (Sunday), month 03, occurrence 5, 02:00. Null, blank or all-zero text returns the default Rule;
// other text that fails the length or range checks comes back with valid false.
Rule ParseRule(const char* text) {
    Rule r;
    std::string s = text != nullptr ? text : "";
    while (!s.empty() && isspace(static_cast<unsigned char>(s.back())))
        s.pop_back();
    while (!s.empty() && isspace(static_cast<unsigned char>(s.front())))
        s.erase(0, 1);
    bool digits = true;
    for (char c : s)
        if (c < '0' || c > '9') digits = false;
    if (digits && s.find_first_not_of('0') == std::string::npos) return r; // value 0: no rule
    r.zero = false;
    int32_t w, mm, n, hh, mi;
    r.valid = s.size() == 8 && ParseDecimal(s, 0, 1, w) == 0 && ParseDecimal(s, 1, 2, mm) == 0 &&
              ParseDecimal(s, 3, 1, n) == 0 && ParseDecimal(s, 4, 2, hh) == 0 &&
              ParseDecimal(s, 6, 2, mi) == 0 && w <= 6 && mm >= 1 && mm <= 12 && n >= 1 && n <= 5 &&
              hh <= 23 && mi <= 59;
    if (r.valid) {
        r.weekday = w;
        r.month = mm;
        r.nth = n;
        r.hour = hh;
        r.minute = mi;
    }
    return r;
}

// The result is the rule's wall-clock time counted as though it were UTC, so it must be compared
// with local seconds, not with real UTC. A zero or invalid rule gives 0.
int64_t RuleTimeIn(const Rule& r, int year) {
    if (r.zero || !r.valid) return 0;
    // For weekday 0 in April 2024, which starts on a Monday (1), first is 1 + (0 - 1 + 7) % 7 = 7.
    // Occurrence 5 then gives day 35, past the month's 30 days, and the loop steps back to 28.
    const int first = 1 + (r.weekday - DayOfWeek(1, r.month, year) + 7) % 7;
    int day = first + 7 * (r.nth - 1);
    while (day > DaysInMonth(r.month, year))
        day -= 7; // N = 5: the last one
    BrokenTime tm;
    tm.tm_year = year - 1900;
    tm.tm_mon = r.month - 1;
    tm.tm_mday = day;
    tm.tm_hour = r.hour;
    tm.tm_min = r.minute;
    return MakeTime(tm);
}

} // namespace

// ---- calendar ----

bool IsLeapYear(int year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int DaysInMonth(int month, int year) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    month = month < 1 ? 1 : month > 12 ? 12 : month;
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Sunday is 0, and so is the answer for an invalid date or a year outside 1..9999; a caller that
// must tell them apart has to check the date first.
int DayOfWeek(int day, int month, int year) {
    if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(month, year) || year < 1 ||
        year > 9999)
        return 0;
    BrokenTime tm;
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = 12;
    UtcFields(MakeTime(tm), &tm);
    return tm.tm_wday;
}

int64_t MakeTime(const BrokenTime& tm) {
    // Months outside 0..11 carry into the year: tm_mon 12 becomes January of the next year, -1
    // December of the previous one. Days, hours, minutes and seconds may run over too, since they
    // are simply added.
    const int64_t year = 1900 + static_cast<int64_t>(tm.tm_year) + FloorDiv(tm.tm_mon, 12);
    const int month = static_cast<int>(tm.tm_mon - FloorDiv(tm.tm_mon, 12) * 12);
    const int64_t days = DaysFromCivil(year, month + 1, 1) + tm.tm_mday - 1;
    return days * kDay + int64_t{tm.tm_hour} * 3600 + int64_t{tm.tm_min} * 60 + tm.tm_sec;
}

// The floor keeps rest within 0..86399 for times before 1970 as well: t = -1 gives days -1 and
// rest 86399, which is 1969-12-31 23:59:59.
void UtcFields(int64_t t, BrokenTime* tm) {
    const int64_t days = FloorDiv(t, kDay);
    const int64_t rest = t - days * kDay;
    int64_t y;
    int m, d;
    CivilFromDays(days, y, m, d);
    tm->tm_year = static_cast<int>(y - 1900);
    tm->tm_mon = m - 1;
    tm->tm_mday = d;
    tm->tm_hour = static_cast<int>(rest / 3600);
    tm->tm_min = static_cast<int>(rest / 60 % 60);
    tm->tm_sec = static_cast<int>(rest % 60);
    tm->tm_wday = static_cast<int>(((days + 4) % 7 + 7) % 7); // 1970-01-01 was a Thursday
    tm->tm_yday = static_cast<int>(days - DaysFromCivil(y, 1, 1));
    tm->tm_isdst = 0;
}

// ---- time zone ----

CTimeZone::CTimeZone() : lock_(std::make_unique<CCriticalSection>()) {
    SetClass("CTimeZone");
}

CTimeZone::~CTimeZone() = default;

void CTimeZone::Dump() {
    CBase::Dump();
    DumpField("Zone", GetZoneName().c_str());
    DumpField("Daylight", GetDaylightName().c_str());
    DumpField("Offset", GetOffset());
    DumpField("Delta", GetDelta());
    DumpField("DstStart", static_cast<unsigned long>(GetDstStart()));
    DumpField("DstEnd", static_cast<unsigned long>(GetDstEnd()));
}

// Splits text into a name of up to three characters, the hours, and the daylight name. "ECT-1ECD"
// gives ECT, an offset of -3600 and ECD; conversions subtract the offset, so local time is one
// hour ahead of UTC.
void CTimeZone::SetZone(const char* text) {
    const std::string s = text != nullptr ? text : "";
    const size_t nameLength = s.size() < 3 ? s.size() : 3;
    size_t i = nameLength;
    bool negative = false;
    int hours = 0;
    bool tooLarge = false;
    // A minus anywhere among the digits makes the hours negative; a plus is not a sign.
    for (; i < s.size() && (isdigit(static_cast<unsigned char>(s[i])) || s[i] == '-'); ++i) {
        if (s[i] == '-') {
            negative = true;
        } else {
            hours = hours * 10 + (s[i] - '0');
            if (hours > 24) {
                tooLarge = true;
                // Holding the value at 24 keeps a long run of digits from overflowing the int;
                // tooLarge remembers that it happened.
                hours = 24;
            }
        }
    }
    if (tooLarge) {
        LogWarning("Time zone %s: hours out of range, offset 0", s.c_str());
        hours = 0;
    }
    CLock guard(*lock_);
    snprintf(zoneName_, sizeof zoneName_, "%.*s", static_cast<int>(nameLength), s.c_str());
    snprintf(daylightName_, sizeof daylightName_, "%s", s.c_str() + i);
    offset_ = (negative ? -hours : hours) * 3600;
}

// Both rules must be valid and non-zero for delta_ to be set; otherwise daylight saving is off,
// though the texts and parsed rules are still stored.
void CTimeZone::SetDaylightRules(const char* startRule, const char* endRule) {
    const Rule start = ParseRule(startRule), end = ParseRule(endRule);
    if (!start.valid || !end.valid)
        LogWarning("Daylight rules %s %s out of range: no daylight saving",
                   startRule ? startRule : "", endRule ? endRule : "");
    {
        CLock guard(*lock_);
        snprintf(startRule_, sizeof startRule_, "%s", startRule ? startRule : "");
        snprintf(endRule_, sizeof endRule_, "%s", endRule ? endRule : "");
        start_ = start;
        end_ = end;
        const bool on = !start.zero && !end.zero && start.valid && end.valid;
        delta_ = on ? kDaylightDelta : 0;
    }
    RecomputeRules();
}

void CTimeZone::RecomputeRules() {
    RecomputeRules(UtcYear(Now()));
}

// The cached times serve GetDstStart and GetDstEnd. Conversions do not use them: InDaylight works
// out the rules for the year of the time it is given.
void CTimeZone::RecomputeRules(int year) {
    CLock guard(*lock_);
    dstStart_ = RuleTimeIn(start_, year);
    dstEnd_ = RuleTimeIn(end_, year);
}

CTimeZone::Rules CTimeZone::Snapshot() const {
    CLock guard(*lock_);
    return Rules{offset_, delta_, start_, end_};
}

int64_t CTimeZone::GetDstStart() const {
    CLock guard(*lock_);
    return dstStart_;
}

void CTimeZone::RuleTimesIn(int year, int64_t* start, int64_t* end) const {
    const Rules r = Snapshot();
    *start = RuleTimeIn(r.start, year);
    *end = RuleTimeIn(r.end, year);
}

int64_t CTimeZone::GetDstEnd() const {
    CLock guard(*lock_);
    return dstEnd_;
}

int CTimeZone::GetOffset() const {
    CLock guard(*lock_);
    return offset_;
}

int CTimeZone::GetDelta() const {
    CLock guard(*lock_);
    return delta_;
}

std::string CTimeZone::GetZoneName() const {
    CLock guard(*lock_);
    return zoneName_;
}

std::string CTimeZone::GetDaylightName() const {
    CLock guard(*lock_);
    return daylightName_;
}

int64_t CTimeZone::RuleTime(const char* rule, int year) {
    const Rule r = ParseRule(rule);
    return r.valid ? RuleTimeIn(r, year) : -1;
}

bool CTimeZone::InDaylight(int64_t t) const {
    return InDaylight(Snapshot(), t);
}

// With offset and delta both -3600 and an end at 03:00, 00:59:59 UTC is 01:59:59 standard and
// 02:59:59 daylight time, still inside; one second later the daylight reading is 03:00:00 and
// standard time applies.
bool CTimeZone::InDaylight(const Rules& r, int64_t t) {
    if (r.delta == 0) return false;
    // Local standard time counted like a UTC value; the rules of its own year apply.
    const int64_t local = t - r.offset;
    const int year = UtcYear(local);
    const int64_t start = RuleTimeIn(r.start, year), end = RuleTimeIn(r.end, year);
    // The end is given in daylight time, one hour ahead of standard time.
    const bool afterStart = local >= start, beforeEnd = local - r.delta < end;
    // A window that wraps the new year (southern zones) is in force outside [end, start).
    return start <= end ? afterStart && beforeEnd : afterStart || beforeEnd;
}

void CTimeZone::ToLocal(int64_t t, BrokenTime* tm) const {
    const Rules r = Snapshot(); // one consistent view of the zone for the whole conversion
    const int64_t u = InDaylight(r, t) ? t - r.delta : t;
    UtcFields(u - r.offset, tm);
}

// The daylight reading is tried first, so an hour that occurs twice in autumn yields its first
// occurrence. A time skipped in spring fails that test and is read as standard time: with a
// one-hour change at 02:00, 02:30 comes back from ToLocal as 03:30.
int64_t CTimeZone::FromLocal(const BrokenTime& tm) const {
    const Rules r = Snapshot();
    const int64_t standard = MakeTime(tm) + r.offset;
    if (InDaylight(r, standard + r.delta)) return standard + r.delta;
    return standard;
}

// ---- the terminal's clock ----

namespace {

// The machine's clock plus the offset that SetTime moves, kept in a file of its own.
class CTermClock : public CBase {
public:
    CTermClock() { SetClass("CTermClock"); }

    int64_t Now() const { return vireo::platform::WallSeconds() + offset_.load(); }
    int64_t Offset() const { return offset_; }
    void SetReal(bool on) { real_ = on; }
    bool Real() const { return real_; }

    // An empty path or a file that cannot be opened leaves the offset at 0. So does text other
    // than an integer followed by nothing or a line feed: the %c picks up the x in "12x", and the
    // value is refused.
    void Load(const char* path) {
        std::lock_guard<std::mutex> guard(mutex_);
        path_ = path != nullptr ? path : "";
        offset_ = 0;
        if (path_.empty()) return;
        vireo::platform::OsFile f;
        if (f.Open(path_.c_str(), vireo::platform::OsFile::kRead) != 0) return; // no offset yet
        char text[32] = "";
        long n = f.Read(text, sizeof text - 1);
        long long value = 0;
        char extra = 0;
        if (n <= 0 || sscanf(text, "%lld%c", &value, &extra) < 1 || (extra != 0 && extra != '\n')) {
            LogWarning("%s: not a clock offset, 0 taken", path_.c_str());
            return;
        }
        offset_ = value;
    }

    // In real mode a successful change of the system clock makes the offset 0; a failed one is
    // logged and the offset is used instead, so Now follows t either way. The new offset is in
    // force even when Keep returns 1 because the file could not be replaced.
    int Set(int64_t t) {
        std::lock_guard<std::mutex> guard(mutex_);
        int64_t offset = t - vireo::platform::WallSeconds();
        if (real_) {
            if (vireo::platform::SetWallClock(t) == 0)
                offset = 0;
            else
                SysError("set system clock");
        }
        offset_ = offset;
        return Keep(offset);
    }

private:
    int Keep(int64_t offset) {
        if (path_.empty()) return 0;
        char text[32];
        snprintf(text, sizeof text, "%lld\n", static_cast<long long>(offset));
        const int rc = ReplaceFile(path_.c_str(), text);
        if (rc == CSafeFile::kDone) return 0;
        SysError(path_.c_str());
        // Not durable: the new offset is in place, only a power cut could bring back the old.
        return rc == CSafeFile::kFailed ? 1 : 0;
    }

    // Serialises Load and Set, which share the path and the file; Now reads the atomic offset
    // without it.
    std::mutex mutex_;
    std::string path_;
    std::atomic<int64_t> offset_{0};
    std::atomic<bool> real_{false};
};

CTermClock& Clock() {
    static CTermClock clock;
    return clock;
}

} // namespace

CTimeZone& TermZone() {
    static CTimeZone* zone = [] {
        auto* z = new CTimeZone(); // lives as long as the process: the log uses it to the end
        z->SetZone("ECT-1ECD");
        return z;
    }();
    return *zone;
}

int64_t Now() {
    return Clock().Now();
}

void ToLocal(int64_t t, BrokenTime* tm) {
    TermZone().ToLocal(t, tm);
}

void GetLocalNow(BrokenTime* tm) {
    ToLocal(Now(), tm);
}

void GetUtcNow(BrokenTime* tm) {
    UtcFields(Now(), tm);
}

size_t FormatTime(char* buffer, size_t size, const char* format, const BrokenTime& b) {
    std::tm tm{};
    tm.tm_sec = b.tm_sec;
    tm.tm_min = b.tm_min;
    tm.tm_hour = b.tm_hour;
    tm.tm_mday = b.tm_mday;
    tm.tm_mon = b.tm_mon;
    tm.tm_year = b.tm_year;
    tm.tm_wday = b.tm_wday;
    tm.tm_yday = b.tm_yday;
    tm.tm_isdst = b.tm_isdst;
    if (size == 0) return 0;
        // strftime reads no arguments beyond tm, so a format from a script or a setting is safe.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    size_t n = std::strftime(buffer, size, format, &tm);
#pragma GCC diagnostic pop
    // strftime returns 0 when the result does not fit and leaves the buffer's contents undefined,
    // so the caller gets an empty string.
    if (n == 0) buffer[0] = 0;
    return n;
}

size_t FormatNow(char* buffer, size_t size, const char* format) {
    BrokenTime tm;
    GetLocalNow(&tm);
    return FormatTime(buffer, size, format, tm);
}

int SetTime(int64_t t) {
    if (t == Now()) return 0;
    int r = Clock().Set(t);
    // The new time may fall in another year, where the rules land on other days.
    TermZone().RecomputeRules();
    return r;
}

int SetLocalTime(const BrokenTime& tm) {
    return SetTime(TermZone().FromLocal(tm));
}

void LogSetTime(const char* who) {
    char now[32];
    FormatNow(now, sizeof now, "%d/%m/%Y %H:%M:%S");
    if (gDebug != nullptr) gDebug->Print(kLevelNotice, "%s:settime %s", who, now);
}

// The offset must be loaded first, because RecomputeRules takes the year from Now.
void LoadClockOffset(const char* path) {
    Clock().Load(path);
    TermZone().RecomputeRules();
}

int64_t GetClockOffset() {
    return Clock().Offset();
}

void SetRealClock(bool on) {
    Clock().SetReal(on);
}

bool GetRealClock() {
    return Clock().Real();
}

// ---- names and country ----

namespace {

constexpr size_t kNameSize = 32;
// Fixed buffers: a name replaced while another thread shows it is never freed under it.
char dayNames[7][kNameSize] = {" Domenica  ", "  Lunedi'  ", "  Martedi' ", " Mercoledi'",
                               "  Giovedi' ", "  Venerdi' ", "  Sabato   "};
// Entry 0 is padding, so that months 1..12 index directly; SetMonthName and GetMonthName treat a
// number outside that range as 1.
char monthNames[13][kNameSize] = {"",          " Gennaio ", " Febbraio", "  Marzo  ", " Aprile  ",
                                  " Maggio  ", " Giugno  ", " Luglio  ", " Agosto  ", "Settembre",
                                  " Ottobre ", "Novembre ", "Dicembre "};
std::mutex namesMutex;
std::atomic<int> country{39};

// Null leaves the entry as it is; longer text is cut to 31 bytes.
void SetNameEntry(char* entry, const char* text) {
    if (text == nullptr) return;
    std::lock_guard<std::mutex> guard(namesMutex);
    snprintf(entry, kNameSize, "%s", text);
}

} // namespace

void SetDayName(int i, const char* text) {
    SetNameEntry(dayNames[i >= 0 && i <= 6 ? i : 0], text);
}

const char* GetDayName(int i) {
    return dayNames[i >= 0 && i <= 6 ? i : 0];
}

void SetMonthName(int m, const char* text) {
    SetNameEntry(monthNames[m >= 1 && m <= 12 ? m : 1], text);
}

const char* GetMonthName(int m) {
    return monthNames[m >= 1 && m <= 12 ? m : 1];
}

void SetCountry(int code) {
    country = code;
}

int GetCountry() {
    return country;
}
