/*
 * Drives the terminal's badge check from end to end and then the fixed-size record file beneath
 * it. The first fixture creates a configuration and a temporary directory, fills the terminal,
 * day, week and holiday tables and both lists, and then passes a badge and a punch to Validate,
 * which writes its verdict into the punch. The tables and lists must be filled before the shared
 * case table is run, both on a fresh object and on one reopened from the same files. The second
 * fixture works on a single table file without CTca, covering creation, refused records, failed
 * writes and truncated files.
 */
#include "core/tca.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "core/badges.h"
#include "core/cfgterm.h"
#include "logcapture.h"
#include "host/protcmdtca.h"
#include "tempdir.h"
#include "core/timb.h"
#include "vireo/platform/plfile.h"

namespace {

bool Logged(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// Gives only the nine permission bits. A file that cannot be read by stat gives 0, so a missing
// file also fails a comparison with 0644.
unsigned FileMode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

std::string Two(int n) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d", n);
    return text;
}

// Table records as the host sends them.
std::string TermRecord(int n, std::initializer_list<int> ids) {
    std::string r = Two(n);
    for (int id : ids)
        r += Two(id);
    // Pads to the 102 characters of a terminal record: a two-digit number and room for 50
    // two-digit ids. TermRecord(1, {5, 1}) gives "010501" and 96 spaces. More than 50 ids would
    // make the unsigned subtraction wrap round, so callers must stay within that.
    return r + std::string(102 - r.size(), ' ');
}

// A slot has 11 characters: start and end as hhmm, a direction (E, U or B for both) and a
// two-digit terminal group, where 00 names none. Five slots and the record number fill the 57
// characters.
std::string DayRecord(int n, std::initializer_list<const char*> slots) {
    std::string r = Two(n);
    for (const char* s : slots)
        r += s;
    return r + std::string(57 - r.size(), ' ');
}

// The days are seven two-digit daily profile numbers, one for each day of the week, so a full week
// takes 14 characters after the record number and 6 spaces follow.
std::string WeekRecord(int n, const char* days) {
    std::string r = Two(n) + days;
    return r + std::string(22 - r.size(), ' ');
}

// Today in these tests is Tuesday 15 December 2026.
TcaDate Date(int day, int month, int year) {
    // The year is kept as two digits, 2026 becoming 26. No range check is made, which lets a test
    // store month 13 on purpose.
    return {static_cast<unsigned char>(day), static_cast<unsigned char>(month),
            static_cast<unsigned char>(year % 100)};
}
const TcaDate kYesterday = Date(14, 12, 2026);
const TcaDate kToday = Date(15, 12, 2026);
const TcaDate kTomorrow = Date(16, 12, 2026);

// Copies the characters without a terminator or a length check. The code must fit the field, and
// whatever follows it keeps the zeros from the value-initialised record.
void SetCode(char* field, const std::string& code) {
    std::memcpy(field, code.data(), code.size());
}

// Profiles left out of the braces become 0. In weekly mode {1} is therefore enough: the first
// entry holds the weekly profile number and the other six stay unused.
struct Band {
    TcaDate start;
    int profiles[7];
};

// The defaults describe an employee who passes: enabled, version 0 and group 1, which includes
// this terminal. Each entry in Lists then changes just what its case needs, before the record is
// handed to Put.
TcaEmployee* Employee(const char* key, unsigned char flags = kTcaEnabled, int group = 1) {
    TcaEmployee* e = new TcaEmployee{};
    SetCode(e->code, key);
    e->flags = flags;
    e->group = static_cast<unsigned char>(group);
    return e;
}

void SetBand(TcaEmployee* e, int g, const Band& b) {
    e->bands[g].start = b.start;
    for (int d = 0; d < 7; ++d)
        e->bands[g].profiles[d] = static_cast<unsigned char>(b.profiles[d]);
}

// Unlike an employee, a visitor starts with group 0, which admits at any terminal, and weekly 0,
// which sets no time limits.
TcaVisitor* Visitor(const char* key, unsigned char flags = kTcaEnabled, int group = 0,
                    int weekly = 0) {
    TcaVisitor* v = new TcaVisitor{};
    SetCode(v->code, key);
    v->flags = flags;
    v->group = static_cast<unsigned char>(group);
    v->weekly = static_cast<unsigned char>(weekly);
    return v;
}

class Tca : public ::testing::Test {
protected:
    void SetUp() override {
        config_ = std::make_unique<CConfigFileTerm>((dir_ / "config.ini").c_str());
        config_->SetString("TERM", "MODE", "A");
        config_->SetInt("TERM", "ID", 1);
        Open();
    }
    void Open() {
        // The old object must be gone before the new one opens the same files. With the assignment
        // alone, the new CTca would be built while the old one still existed.
        tca_.reset();
        tca_ = std::make_unique<CTca>(*config_, dir_.Path().string());
    }
    // The terminal under test has ID 1. Group 1 lists it in second place, so the search has to go
    // past the first id, while group 2 holds only terminal 7 and refuses it.
    void Tables() {
        auto& term = tca_->GetTable(CTca::kTerminals);
        ASSERT_EQ(term.WriteRecord(TermRecord(1, {5, 1}).c_str()), 0);
        ASSERT_EQ(term.WriteRecord(TermRecord(2, {7}).c_str()), 0);
        auto& days = tca_->GetTable(CTca::kDays);
        ASSERT_EQ(days.WriteRecord(DayRecord(1, {"08001200E00"}).c_str()), 0);
        ASSERT_EQ(days.WriteRecord(DayRecord(2, {"00002359B00"}).c_str()), 0);
        ASSERT_EQ(days.WriteRecord(DayRecord(3, {"00002359B02"}).c_str()), 0);
        // A slot that runs past midnight covers nothing; the host splits it in two.
        ASSERT_EQ(days.WriteRecord(DayRecord(4, {"22000600B00"}).c_str()), 0);
        ASSERT_EQ(days.WriteRecord(DayRecord(5, {"22002359B00", "00000600B00"}).c_str()), 0);
        ASSERT_EQ(days.WriteRecord(DayRecord(6, {"12001300U00", "08001800B00"}).c_str()), 0);
        auto& weeks = tca_->GetTable(CTca::kWeeks);
        // Week 1 uses daily profile 2, open all day, for the first five days, and week 2 uses
        // profile 1, entry from 08:00 to 12:00, every day. Tuesday is the second pair.
        ASSERT_EQ(weeks.WriteRecord(WeekRecord(1, "02020202020000").c_str()), 0);
        ASSERT_EQ(weeks.WriteRecord(WeekRecord(2, "01010101010101").c_str()), 0);
        ASSERT_EQ(tca_->GetTable(CTca::kHolidays).WriteRecord("01XXXXX"), 0);
    }
    void Put(TcaEmployee* e) { ASSERT_EQ(tca_->Employees().Put(e, 1), 0); }
    void Put(TcaVisitor* v) { ASSERT_EQ(tca_->Visitors().Put(v, 1), 0); }
    void Lists() {
        Put(Employee("00011"));
        Put(Employee("00012", kTcaEnabled, 2));
        Put(Employee("00013", 0));
        // The low bits of the flags hold the version. Run presents version '0' by default, so a
        // record with 3 is refused with reason 5.
        Put(Employee("00014", kTcaEnabled | 3));
        TcaEmployee* e = Employee("00015");
        e->expiry = kYesterday;
        Put(e);
        e = Employee("00016");
        e->expiry = kToday;
        Put(e);
        e = Employee("00017");
        // Today's permit takes precedence over the band. The band alone would admit all day
        // through profile 2, but the permit names profile 1, so 07:59 is refused with reason 8.
        e->permits[1] = {kToday, 1};
        SetBand(e, 0, {kYesterday, {2, 2, 2, 2, 2, 2, 2}});
        Put(e);
        e = Employee("00018");
        // A permit for another day is ignored. With no bands either, only the terminal group is
        // checked, and the badge passes even at 23:00.
        e->permits[0] = {kYesterday, 1};
        Put(e);
        e = Employee("00019");
        // Having only bands that start later is not the same as having none: this employee is
        // refused with reason 11, while 00011, with no bands at all, passes.
        SetBand(e, 0, {kTomorrow, {2, 2, 2, 2, 2, 2, 2}});
        Put(e);
        e = Employee("00020");
        // Of the bands already started, the latest rules. Band 0 would admit all day and band 2
        // starts tomorrow, so band 1 with profile 1 decides: 09:00 passes and 13:00 does not.
        SetBand(e, 0, {Date(1, 1, 2025), {2, 2, 2, 2, 2, 2, 2}});
        SetBand(e, 1, {kYesterday, {1, 1, 1, 1, 1, 1, 1}});
        SetBand(e, 2, {kTomorrow, {3, 3, 3, 3, 3, 3, 3}});
        Put(e);
        e = Employee("00021", kTcaEnabled | kTcaWeekly);
        // Weekly profile 1 leads to daily profile 2 on Tuesday, so an exit at 22:00 passes. The
        // next employee names weekly profile 9, which Tables never writes, and gets reason 11.
        SetBand(e, 0, {kYesterday, {1}});
        Put(e);
        e = Employee("00022", kTcaEnabled | kTcaWeekly);
        SetBand(e, 0, {kYesterday, {9}});
        Put(e);
        e = Employee("00023");
        // Index 1 is Tuesday, the only day these cases use. Profile 50 was never written and gives
        // reason 7; the following employees put profiles 3 to 6 in the same place.
        SetBand(e, 0, {kYesterday, {2, 50, 2, 2, 2, 2, 2}});
        Put(e);
        e = Employee("00024");
        SetBand(e, 0, {kYesterday, {2, 3, 2, 2, 2, 2, 2}});
        Put(e);
        e = Employee("00025");
        SetBand(e, 0, {kYesterday, {2, 4, 2, 2, 2, 2, 2}});
        Put(e);
        e = Employee("00026");
        SetBand(e, 0, {kYesterday, {2, 5, 2, 2, 2, 2, 2}});
        Put(e);
        e = Employee("00027");
        e->expiry = Date(1, 13, 2020); // month 13: no expiry
        Put(e);
        e = Employee("00028");
        SetBand(e, 0, {kYesterday, {2, 6, 2, 2, 2, 2, 2}});
        Put(e);
        e = Employee("00030");
        std::memcpy(e->pin, "1234", 4);
        SetBand(e, 0, {kYesterday, {2, 2, 2, 2, 2, 2, 2}});
        Put(e);
        // Codes 00040 to 00042 are in both lists. An employee who is refused is tried as a
        // visitor, and if that fails too, the employee's reason is the one reported.
        Put(Employee("00040", 0));
        e = Employee("00041");
        e->expiry = kYesterday;
        Put(e);
        Put(Employee("00042", 0));

        Put(Visitor("00040"));
        Put(Visitor("00041", 0));
        Put(Visitor("00042", kTcaEnabled, 2));
        Put(Visitor("00050"));
        Put(Visitor("00051", kTcaEnabled, 2));
        Put(Visitor("00052", kTcaEnabled, 1));
        Put(Visitor("00054", kTcaEnabled, 0, 1));
        Put(Visitor("00055", kTcaEnabled, 0, 9));
        TcaVisitor* v = Visitor("00056");
        v->expiry = kYesterday;
        Put(v);
        Put(Visitor("00057", kTcaEnabled | 2));
        // Fails on two counts, to fix the order of the checks. At 13:00 the result is 8 for the
        // time, and only at 09:00, inside the slot, does the group give 10.
        Put(Visitor("00058", kTcaEnabled, 2, 2));
    }

    struct Outcome {
        char mode;
        int reason;
    };
    // Builds a punch on the fixed test day and returns the verdict Validate leaves in it. The code
    // is passed as typed, so "11" must find the record "00011". A null pin stands for none typed.
    Outcome Run(const char* code, const char* hhmm, char direction, const char* pin = nullptr,
                char version = '0') {
        BadgeRecord badge{};
        badge.type = direction;
        std::strncpy(badge.code, code, BadgeRecord::kCodeMax);
        badge.version = version;
        TimbRecord punch;
        CTimb::EmptyRecord(punch);
        const std::string when = std::string("20261215") + hhmm + "00";
        // The size of the field decides how much is copied, so the text must be at least that
        // long. Date, hhmm and "00" make 14 digits, such as 20261215100000.
        std::memcpy(punch.dateTime, when.data(), sizeof punch.dateTime);
        punch.direction = direction;
        tca_->Validate(badge, punch, pin);
        return {punch.mode, punch.reason};
    }

    // Members are destroyed in reverse order, so CTca goes before the configuration it was given
    // by reference, and the directory with its files goes last.
    TempDir dir_;
    std::unique_ptr<CConfigFileTerm> config_;
    std::unique_ptr<CTca> tca_;
};

struct Case {
    const char* what;
    const char* mode; // TERM:MODE
    const char* code;
    const char* hhmm;
    char direction;
    const char* pin;
    char expectMode;
    int expectReason;
};

// T admits and R refuses. The reasons are 3 in neither list, 4 disabled, 5 version, 6 expired, 7
// no daily profile, 8 outside the slots, 9 direction, 10 group, 11 no band or weekly profile, 20
// PIN. Slot limits are inclusive: with 08:00 to 12:00, 12:00 passes and 12:01 does not. The first
// slot covering the time decides, even when a later one would admit.
const Case kCases[] = {
    {"no bands, this terminal in the group", "A", "11", "1000", 'E', nullptr, 'T', 0},
    {"left padding of the code", "A", "00011", "1000", 'E', nullptr, 'T', 0},
    {"group without this terminal", "A", "12", "1000", 'E', nullptr, 'R', 10},
    {"disabled", "A", "13", "1000", 'E', nullptr, 'R', 4},
    {"other version", "A", "14", "1000", 'E', nullptr, 'R', 5},
    {"expired yesterday", "A", "15", "1000", 'E', nullptr, 'R', 6},
    {"expires today", "A", "16", "1000", 'E', nullptr, 'T', 0},
    {"no expiry with month 13", "A", "27", "1000", 'E', nullptr, 'T', 0},
    {"permit: before the slot", "A", "17", "0759", 'E', nullptr, 'R', 8},
    {"permit: slot start, entry", "A", "17", "0800", 'E', nullptr, 'T', 0},
    {"permit: slot end, entry", "A", "17", "1200", 'E', nullptr, 'T', 0},
    {"permit: after the slot", "A", "17", "1201", 'E', nullptr, 'R', 8},
    {"permit: exit in an entry slot", "A", "17", "0900", 'U', nullptr, 'R', 9},
    {"permit of another day", "A", "18", "2300", 'U', nullptr, 'T', 0},
    {"band not started yet", "A", "19", "1000", 'E', nullptr, 'R', 11},
    {"latest started band rules", "A", "20", "1300", 'E', nullptr, 'R', 8},
    {"latest started band passes", "A", "20", "0900", 'E', nullptr, 'T', 0},
    {"weekly mode", "A", "21", "2200", 'U', nullptr, 'T', 0},
    {"weekly profile missing", "A", "22", "1000", 'E', nullptr, 'R', 11},
    {"daily profile missing", "A", "23", "1000", 'E', nullptr, 'R', 7},
    {"slot names another group", "A", "24", "1000", 'E', nullptr, 'R', 10},
    {"slot across midnight covers nothing", "A", "25", "2300", 'E', nullptr, 'R', 8},
    {"split slot, evening", "A", "26", "2300", 'E', nullptr, 'T', 0},
    {"split slot, morning", "A", "26", "0500", 'U', nullptr, 'T', 0},
    {"split slot, daytime", "A", "26", "1200", 'E', nullptr, 'R', 8},
    {"first covering slot decides", "A", "28", "1230", 'E', nullptr, 'R', 9},
    {"second slot after the first", "A", "28", "1400", 'E', nullptr, 'T', 0},
    {"PIN right", "AP", "30", "1000", 'E', "1234", 'T', 0},
    {"PIN longer, first four right", "AP", "30", "1000", 'E', "12349", 'T', 0},
    {"PIN wrong", "AP", "30", "1000", 'E', "1235", 'R', 20},
    {"PIN short", "AP", "30", "1000", 'E', "123", 'R', 20},
    {"PIN none typed", "AP", "30", "1000", 'E', nullptr, 'R', 20},
    {"PIN bypass", "AP", "30", "1000", 'E', "++++", 'T', 0},
    {"PIN bypass only whole", "AP", "30", "1000", 'E', "++++1", 'R', 20},
    {"PIN not asked", "A", "30", "1000", 'E', "9999", 'T', 0},
    {"refused employee passes as visitor", "A", "40", "1000", 'E', nullptr, 'T', 0},
    {"employee reason kept", "A", "41", "1000", 'E', nullptr, 'R', 6},
    {"employee reason kept over visitor's", "A", "42", "1000", 'E', nullptr, 'R', 4},
    {"in neither list", "A", "99", "1000", 'E', nullptr, 'R', 3},
    {"visitor, any terminal", "A", "50", "0300", 'U', nullptr, 'T', 0},
    {"visitor, other group", "A", "51", "1000", 'E', nullptr, 'R', 10},
    {"visitor, this group", "A", "52", "1000", 'E', nullptr, 'T', 0},
    {"visitor refused with P and V", "APV", "50", "1000", 'E', "1234", 'R', 20},
    {"visitor with P alone", "AP", "50", "1000", 'E', nullptr, 'T', 0},
    {"visitor weekly, any terminal", "A", "54", "0300", 'E', nullptr, 'T', 0},
    {"visitor weekly missing", "A", "55", "1000", 'E', nullptr, 'R', 11},
    {"visitor expired", "A", "56", "1000", 'E', nullptr, 'R', 6},
    {"visitor version", "A", "57", "1000", 'E', nullptr, 'R', 5},
    {"visitor weekly then other group", "A", "58", "0900", 'E', nullptr, 'R', 10},
    {"visitor weekly, outside the slot", "A", "58", "1300", 'E', nullptr, 'R', 8},
};

TEST_F(Tca, ValidateTable) {
    Tables();
    Lists();
    for (const Case& c : kCases) {
        // The mode is changed without reopening, so Validate has to follow the live configuration
        // and not a copy taken at start.
        config_->SetString("TERM", "MODE", c.mode);
        const Outcome o = Run(c.code, c.hhmm, c.direction, c.pin);
        EXPECT_EQ(o.mode, c.expectMode) << c.what;
        EXPECT_EQ(o.reason, c.expectReason) << c.what;
    }
}

TEST_F(Tca, ValidateLogsNoPin) {
    Tables();
    Lists();
    config_->SetString("TERM", "MODE", "AP");
    LogCapture log(kLevelVerbose);
    Run("30", "1000", 'E', "1235");
    Run("30", "1000", 'E', "1234");
    const auto lines = log.Messages();
    // Proves that the PIN step was logged at all; without it, the searches below would also
    // succeed on an empty log. Neither the code nor the punch time contains the two digit strings.
    EXPECT_TRUE(Logged(lines, "Controllo PIN"));
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("1234"), std::string::npos) << line;
        EXPECT_EQ(line.find("1235"), std::string::npos) << line;
    }
}

TEST_F(Tca, RefusalMessages) {
    Tables();
    Lists();
    LogCapture log(kLevelVerbose);
    Run("15", "1000", 'E');
    Run("20", "0900", 'E');
    const auto lines = log.Messages();
    // The expiry is logged as yymmdd, so yesterday, 14 December 2026, appears as 261214.
    EXPECT_TRUE(Logged(lines, "Badge    00015 scaduto il 261214"));
    EXPECT_TRUE(Logged(lines, "Trovata fascia oraria 1"));
    EXPECT_TRUE(Logged(lines, "Check giorno 1"));
    EXPECT_TRUE(Logged(lines, "Search 00020 = "));
}

TEST_F(Tca, SurvivesARestart) {
    Tables();
    Lists();
    // Filling the tables does not mark them initialised. That happens here only when the next
    // start finds all files intact.
    EXPECT_FALSE(tca_->IsInitialised());
    Open();
    EXPECT_TRUE(tca_->IsInitialised());
    EXPECT_EQ(tca_->Employees().GetCount(), 22);
    EXPECT_EQ(tca_->Visitors().GetCount(), 11);
    std::string record;
    ASSERT_TRUE(tca_->GetTable(CTca::kDays).GetRecord(5, record));
    EXPECT_EQ(record, DayRecord(5, {"22002359B00", "00000600B00"}));
    for (const Case& c : kCases) {
        config_->SetString("TERM", "MODE", c.mode);
        const Outcome o = Run(c.code, c.hhmm, c.direction, c.pin);
        EXPECT_EQ(o.mode, c.expectMode) << c.what;
        EXPECT_EQ(o.reason, c.expectReason) << c.what;
    }
}

TEST_F(Tca, FilesAreNotWorldWritable) {
    Tables();
    Lists();
    for (const char* name : CTca::kTableFiles)
        EXPECT_EQ(FileMode(dir_ / std::string(name)), 0644u) << name;
    EXPECT_EQ(FileMode(dir_ / std::string("tcadip.dat")), 0644u);
    EXPECT_EQ(FileMode(dir_ / std::string("tcavis.dat")), 0644u);
}

TEST_F(Tca, DamagedTableIsRebuiltAndAskedForAgain) {
    Tables();
    Lists();
    {
        // Record 3 of the daily profiles claims to be record 7.
        std::fstream f(dir_ / std::string("tcagior.dat"),
                       std::ios::in | std::ios::out | std::ios::binary);
        // Records lie back to back with no separator, so the third one starts at byte 114. The log
        // counts from 0 and calls it record 2.
        f.seekp(2 * 57);
        f.write("07", 2);
    }
    LogCapture log(kLevelVerbose);
    Open();
    const auto lines = log.Messages();
    EXPECT_TRUE(Logged(lines, "tcagior.dat Record 2 non valido"));
    EXPECT_FALSE(tca_->IsInitialised());
    std::string record;
    // Record 1 was intact and is empty now as well: a single bad record discards the whole table,
    // and the terminal reports itself uninitialised so that the host sends everything again.
    ASSERT_TRUE(tca_->GetTable(CTca::kDays).GetRecord(1, record));
    EXPECT_TRUE(CTCAFile::IsEmpty(record));
    // Missing profiles refuse rather than let the badge pass.
    EXPECT_EQ(Run("17", "0900", 'E').reason, 7);
    // 00011 has no permit or bands, so its check never needs a daily profile, and the undamaged
    // terminal table still admits it.
    EXPECT_EQ(Run("11", "0900", 'E').mode, 'T');
}

TEST_F(Tca, CodeLongerThanTheRecordFieldIsRefusedAtStart) {
    Tables();
    Lists();
    // This setting is read when CTca is built, so it takes effect at the Open below. The object
    // then finds nobody, and even the listed 00011 gets reason 3.
    config_->SetInt("BADGE", "LISTLEN", 9);
    LogCapture log(kLevelVerbose);
    Open();
    EXPECT_FALSE(tca_->IsReady());
    EXPECT_TRUE(Logged(log.Messages(), "BADGE:LISTLEN"));
    const Outcome o = Run("11", "1000", 'E');
    EXPECT_EQ(o.mode, 'R');
    EXPECT_EQ(o.reason, 3);
}

// The terminal thread checks badges while the host replaces the records they read.
TEST_F(Tca, ConcurrencyValidateWhileTheHostWrites) {
    Tables();
    Lists();
    std::atomic<bool> stop{false};
    std::thread host([&] {
        // Every round writes back the same contents, so the right verdict is T whichever copy the
        // check sees. A half-written or briefly missing record would show up as a refusal.
        for (int i = 0; i < 20; ++i) {
            Put(Employee("00011"));
            ASSERT_EQ(tca_->GetTable(CTca::kTerminals).WriteRecord(TermRecord(1, {5, 1}).c_str()),
                      0);
            ASSERT_EQ(tca_->Visitors().Put(Visitor("00050"), 1), 0);
        }
        stop = true;
    });
    int runs = 0;
    // The second condition guarantees at least one round of checks, even if the host thread
    // finishes before this loop starts.
    while (!stop || runs == 0) {
        const Outcome employee = Run("11", "1000", 'E');
        const Outcome visitor = Run("50", "1000", 'E');
        EXPECT_EQ(employee.mode, 'T');
        EXPECT_EQ(visitor.mode, 'T');
        ++runs;
    }
    host.join();
}

TEST_F(Tca, ListsRefuseImportLines) {
    const std::string path = dir_ / std::string("imp.txt");
    std::ofstream(path) << "A 00011 x\n";
    LogCapture log(kLevelVerbose);
    EXPECT_EQ(tca_->Employees().Import(path.c_str()), 0);
    EXPECT_EQ(tca_->Visitors().Import(path.c_str()), 0);
    EXPECT_TRUE(Logged(log.Messages(), "TokenToMem"));
    EXPECT_EQ(tca_->Employees().GetCount(), 0);
}

TEST_F(Tca, HostCommandsReachTheTablesAndLists) {
    std::unique_ptr<ProtAccess> host = std::make_unique<CTcaAccess>(*tca_);
    ASSERT_EQ(host->WriteTable('T', TermRecord(1, {1}).c_str()), 0);
    // The letter selects the table. An unknown letter or a null character is refused with 1,
    // although the same record was accepted for 'T'.
    EXPECT_EQ(host->WriteTable('X', TermRecord(1, {1}).c_str()), 1);
    EXPECT_EQ(host->WriteTable('\0', TermRecord(1, {1}).c_str()), 1);
    EXPECT_EQ(host->WriteTable('S', TermRecord(1, {1}).c_str()), 1); // the weekly size is 22
    TcaEmployee e{};
    SetCode(e.code, "00011");
    e.flags = kTcaEnabled;
    e.group = 1;
    // The record arrives as raw bytes, so the memory layout of the struct is the format the host
    // must send.
    ASSERT_EQ(host->PutEmployee(reinterpret_cast<const uint8_t*>(&e)), 0);
    e.flags = 0; // a second Put replaces the record
    ASSERT_EQ(host->PutEmployee(reinterpret_cast<const uint8_t*>(&e)), 0);
    EXPECT_EQ(tca_->Employees().GetCount(), 1);
    EXPECT_EQ(Run("11", "1000", 'E').reason, 4);
    TcaVisitor v{};
    SetCode(v.code, "00011");
    v.flags = kTcaEnabled;
    ASSERT_EQ(host->PutVisitor(reinterpret_cast<const uint8_t*>(&v)), 0);
    // The employee record is still disabled, so this pass comes from the visitor with the same
    // code. Once both lists are purged, the reason becomes 3.
    EXPECT_EQ(Run("11", "1000", 'E').mode, 'T');
    EXPECT_EQ(host->PurgeVisitors(), 0);
    EXPECT_EQ(host->PurgeEmployees(), 0);
    EXPECT_EQ(Run("11", "1000", 'E').reason, 3);
    EXPECT_FALSE(host->IsInitialised());
    host->SetInitialised(true);
    EXPECT_TRUE(tca_->IsInitialised());
    ASSERT_EQ(host->ClearTable('T'), 0);
    std::string record;
    ASSERT_TRUE(tca_->GetTable(CTca::kTerminals).GetRecord(1, record));
    EXPECT_TRUE(CTCAFile::IsEmpty(record));
}

class TcaTable : public ::testing::Test {
protected:
    TempDir dir_;
    // Initialised from dir_, which must therefore stay declared above it.
    std::string path_ = dir_ / std::string("tcasett.dat");
};

TEST_F(TcaTable, CreatedEmptyWhenMissing) {
    CTCAFile table(path_.c_str(), 22);
    // Open returns 0 when the table had to be built anew and 1 when an existing file was accepted,
    // so 0 is no error here.
    EXPECT_EQ(table.Open(), 0);
    EXPECT_TRUE(table.WasRebuilt());
    EXPECT_EQ(vireo::platform::FileSize(path_.c_str()), 99 * 22);
    std::string record;
    ASSERT_TRUE(table.GetRecord(99, record));
    // An unused record has number 00 followed by spaces, even in place 99. Its own number appears
    // only once it is written.
    EXPECT_EQ(record, "00" + std::string(20, ' '));
}

TEST_F(TcaTable, WriteRecordChecks) {
    CTCAFile table(path_.c_str(), 22);
    table.Open();
    // The length must be exactly 22 and the number between 1 and 99. A number that is not made of
    // digits, such as "x5", is read as -1 and fails the same range check.
    struct Case {
        std::string text;
        int rc;
        const char* message;
    } const cases[] = {
        {WeekRecord(5, "01020304050607"), 0, ""},
        {WeekRecord(5, "0102") + "x", 1, "Scrittura errata"},
        {"05short", 1, "Scrittura errata"},
        {WeekRecord(0, "01020304050607"), 1, "Write 0 max 99"},
        {"x5" + WeekRecord(1, "").substr(2), 1, "Write -1 max 99"},
    };
    for (const Case& c : cases) {
        LogCapture log(kLevelVerbose);
        EXPECT_EQ(table.WriteRecord(c.text.c_str()), c.rc) << c.text;
        if (c.message[0] != '\0') {
            EXPECT_TRUE(Logged(log.Messages(), c.message)) << c.text;
        }
    }
    std::string record;
    ASSERT_TRUE(table.GetRecord(5, record));
    // The overlong record also carried number 5, so this shows that a refused write leaves the
    // earlier contents in place.
    EXPECT_EQ(record, WeekRecord(5, "01020304050607"));
    // Field takes an offset and a count of digits. In 0501020304050607 the day numbers start at
    // offset 2, with 01, and end at offset 14, with 07.
    EXPECT_EQ(table.Field(2, 2), 1);
    EXPECT_EQ(table.Field(14, 2), 7);
    EXPECT_EQ(table.Field(2, 14), -1); // more digits than a number holds
    EXPECT_EQ(table.Field(15, 3), -1); // runs into the spaces
    EXPECT_EQ(table.Field(21, 2), -1); // past the end
    EXPECT_EQ(table.Field(-1, 2), -1);

    LogCapture log(kLevelVerbose);
    EXPECT_FALSE(table.GetRecord(0, record));
    EXPECT_FALSE(table.GetRecord(100, record));
    const auto lines = log.Messages();
    EXPECT_TRUE(Logged(lines, "Read 0 max 99"));
    EXPECT_TRUE(Logged(lines, "Read 100 max 99"));

    // The first object is still open, so what this one reads must already have been in the file
    // when WriteRecord returned.
    CTCAFile again(path_.c_str(), 22);
    EXPECT_EQ(again.Open(), 1);
    ASSERT_TRUE(again.GetRecord(5, record));
    EXPECT_EQ(record, WeekRecord(5, "01020304050607"));
}

TEST_F(TcaTable, FailedWriteLeavesMemoryAsTheFile) {
    CTCAFile table(path_.c_str(), 22);
    table.Open();
    ASSERT_EQ(table.WriteRecord(WeekRecord(3, "01").c_str()), 0);
    vireo::platform::SetWriteFaults({1, 0, false}); // the next write fails
    EXPECT_EQ(table.WriteRecord(WeekRecord(3, "02").c_str()), 1);
    // Cleared at once, so that the simulated fault cannot reach later writes, such as those of
    // another test in the same process.
    vireo::platform::SetWriteFaults({});
    std::string record;
    ASSERT_TRUE(table.GetRecord(3, record));
    EXPECT_EQ(record, WeekRecord(3, "01"));
    // The first object shows what is in memory, and this one reads the file again. Both must still
    // hold the old "01".
    CTCAFile again(path_.c_str(), 22);
    again.Open();
    ASSERT_TRUE(again.GetRecord(3, record));
    EXPECT_EQ(record, WeekRecord(3, "01"));
}

TEST_F(TcaTable, ShortFileAndClear) {
    {
        CTCAFile table(path_.c_str(), 22);
        table.Open();
        ASSERT_EQ(table.WriteRecord(WeekRecord(4, "01").c_str()), 0);
        EXPECT_EQ(table.Clear(), 0);
        std::string record;
        ASSERT_TRUE(table.GetRecord(4, record));
        EXPECT_TRUE(CTCAFile::IsEmpty(record));
    }
    // Leaves 1103 bytes: 50 whole records, counted 0 to 49, and 3 bytes of the next, which is why
    // record 50 is reported. The rebuilt file is back to 99 records, 2178 bytes.
    std::filesystem::resize_file(path_, 50 * 22 + 3);
    LogCapture log(kLevelVerbose);
    CTCAFile table(path_.c_str(), 22);
    EXPECT_EQ(table.Open(), 0);
    EXPECT_TRUE(table.WasRebuilt());
    EXPECT_TRUE(Logged(log.Messages(), "Record 50 non valido"));
    EXPECT_EQ(vireo::platform::FileSize(path_.c_str()), 99 * 22);
}

} // namespace
