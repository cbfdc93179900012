// Date and time: seconds since 1970 UTC (64-bit inside; files and frames convert at their
// fields), a time zone with two daylight-saving rules, and the terminal's clock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "vireo/core/base.h"

class CCriticalSection;

// Broken-down time, with the fields and ranges of the C library's struct tm.
struct BrokenTime {
    int tm_sec = 0;
    int tm_min = 0;
    int tm_hour = 0;
    int tm_mday = 1;  // 1..31
    int tm_mon = 0;   // 0..11
    int tm_year = 70; // years since 1900
    int tm_wday = 4;  // 0 = Sunday
    int tm_yday = 0;
    int tm_isdst = 0;
};

// Calendar helpers (proleptic Gregorian).
bool IsLeapYear(int year);
// month 1..12 (clamped).
int DaysInMonth(int month, int year);
// 0 = Sunday; 0 for a date that does not exist.
int DayOfWeek(int day, int month, int year);
// Seconds of a broken-down UTC time: months beyond 0..11 carry into the year, days count
// on past the month's end; the fields are not normalised.
int64_t MakeTime(const BrokenTime& tm);
// The UTC broken-down form of t (daylight flag 0).
void UtcFields(int64_t t, BrokenTime* tm);

// A zone text ("ECT-1ECD") with its two daylight-saving rules ("WMMNHHmm"). The rules are
// applied to the year of the time converted; the stored start and end are those of the
// current year.
class CTimeZone : public CBase {
public:
    static constexpr int kDaylightDelta = -3600;

    CTimeZone();
    ~CTimeZone() override;
    void Dump() override;

    void SetZone(const char* text);
    // A rule of decimal value 0 (or empty) means no daylight saving; a rule that is not eight
    // digits within their ranges is reported and also means none.
    void SetDaylightRules(const char* startRule, const char* endRule);
    // DST start and end again, for the year of the current UTC date (or the one given).
    void RecomputeRules();
    void RecomputeRules(int year);

    int64_t GetDstStart() const;
    int64_t GetDstEnd() const;
    // The daylight start and end in a given year (wall times counted like UTC values; 0 for
    // no rule), leaving the stored ones alone.
    void RuleTimesIn(int year, int64_t* start, int64_t* end) const;
    int GetOffset() const;
    int GetDelta() const;
    std::string GetZoneName() const;
    std::string GetDaylightName() const;

    // Local broken-down time of t (its daylight flag is always 0).
    void ToLocal(int64_t t, BrokenTime* tm) const;
    // The time value of a local wall time; in the hour skipped in spring the standard reading
    // is taken, in the hour repeated in autumn the daylight one.
    int64_t FromLocal(const BrokenTime& tm) const;
    bool InDaylight(int64_t t) const;

    // A rule's time in a year, counted as wall time like a UTC value; 0 for no rule.
    // -1 when the rule is not valid.
    static int64_t RuleTime(const char* rule, int year);

    // A daylight rule "WMMNHHmm" taken apart; zero when its decimal value is 0.
    struct Rule {
        bool zero = true;
        bool valid = true;
        int weekday = 0, month = 0, nth = 0, hour = 0, minute = 0;
    };

private:
    struct Rules {
        int offset;
        int delta;
        Rule start;
        Rule end;
    };
    Rules Snapshot() const;
    static bool InDaylight(const Rules& r, int64_t t);

    std::unique_ptr<CCriticalSection> lock_;
    char zoneName_[4] = "ECT";
    char daylightName_[32] = "ECD";
    char startRule_[32] = "";
    char endRule_[32] = "";
    Rule start_;
    Rule end_;
    int offset_ = -3600;
    int delta_ = 0;
    int64_t dstStart_ = 0;
    int64_t dstEnd_ = 0;
};

// The terminal's clock is the machine's clock plus an offset that SetTime moves. The offset
// is kept in kClockOffsetFile in the terminal's directory, so it survives a restart.
constexpr const char* kClockOffsetFile = "clockofs.dat";

// The terminal's zone (process-wide); the host's zone is a CTimeZone of its own.
CTimeZone& TermZone();

int64_t Now();
void ToLocal(int64_t t, BrokenTime* tm);
void GetLocalNow(BrokenTime* tm);
void GetUtcNow(BrokenTime* tm);
// The local time now with strftime conversions; the length written.
size_t FormatNow(char* buffer, size_t size, const char* format);
// strftime of a broken-down time; the length written (0 when it does not fit).
size_t FormatTime(char* buffer, size_t size, const char* format, const BrokenTime& tm);
// Sets the terminal's clock to t (UTC); nothing happens when t is the current second.
// 0 on success, 1 when the new clock could not be kept.
int SetTime(int64_t t);
int SetLocalTime(const BrokenTime& tm);
// "who:settime dd/mm/yyyy HH:MM:SS" at level 5.
void LogSetTime(const char* who);

// Reads the offset kept in path (null: stop keeping it). Missing file: offset 0.
void LoadClockOffset(const char* path);
int64_t GetClockOffset();
// Allows SetTime to set the machine's own clock (off by default; the offset is used then).
void SetRealClock(bool on);
bool GetRealClock();

// Names of the days (0 = Sunday) and months (1 = January) shown in words.
void SetDayName(int i, const char* text);
const char* GetDayName(int i);
void SetMonthName(int m, const char* text);
const char* GetMonthName(int m);
void SetCountry(int code);
int GetCountry();
