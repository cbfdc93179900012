/*
 * Follows a log message from Print to its outputs. A message whose level is above the log's is
 * dropped; otherwise its text is formatted, escaped, limited to 255 characters and kept as the
 * last message. It leaves as one line, with a time stamp and a name prefix in front unless these
 * are switched off. LogCapture receives the line, and so do a file and a console when they are on;
 * a file that cannot be written does not hold back the rest.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "logcapture.h"
#include "vireo/core/datetime.h"
#include "tempdir.h"
#include "vireo/core/debug.h"

namespace fs = std::filesystem;

namespace {

// "dd/mm/yyyy HH:MM:SS " at the start of the line.
bool HasStamp(const std::string& line) {
    // A 0 stands for a digit and every other character for itself, the closing space included.
    // Only the shape is checked, so 99/99/9999 would pass as a date.
    const char* shape = "00/00/0000 00:00:00 ";
    if (line.size() < 20) return false;
    for (size_t i = 0; i < 20; ++i)
        if (shape[i] == '0' ? !isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i])
            return false;
    return true;
}

// A missing file reads as an empty string, so comparing it with the expected text fails without a
// separate check.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Debug, LineIsStampPrefixAndMessage) {
    LogCapture cap(kLevelNotice, "VELT2500 Beta 12.01c");
    cap.Log().Print(kLevelNotice, "hello %d", 7);
    // The switches act from the next line on: the first line has stamp and prefix, the second only
    // the stamp, the third neither.
    cap.Log().SetNamePrefix(0);
    cap.Log().Print(kLevelNotice, "plain");
    cap.Log().SetTimeStamp(0);
    cap.Log().Print(kLevelNotice, "bare");
    auto lines = cap.Take();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(HasStamp(lines[0])) << lines[0];
    EXPECT_TRUE(HasStamp(lines[1])) << lines[1];
    EXPECT_EQ(lines[0].substr(20), "VELT2500 Beta 12.01c :hello 7\n");
    EXPECT_EQ(lines[1].substr(20), "plain\n");
    EXPECT_EQ(lines[2], "bare\n");
}

TEST(Debug, LevelFilterAndSetLevelReturnsPrevious) {
    LogCapture cap(kLevelNotice);
    EXPECT_EQ(cap.Log().GetLevel(), 5);
    cap.Log().Print(6, "dropped");
    cap.Log().Print(5, "kept");
    EXPECT_EQ(cap.Log().SetLevel(7), 5);
    cap.Log().Print(7, "now kept");
    // Only levels greater than the log's are dropped, so a negative one passes.
    cap.Log().Print(-1, "always");
    std::vector<std::string> expected = {"TEST :kept", "TEST :now kept", "TEST :always"};
    EXPECT_EQ(cap.Messages(), expected);
    EXPECT_EQ(cap.Log().GetLastMessage(), "always");
}

TEST(Debug, NewLogStartsWithTheSpecifiedSwitches) {
    CDebug log("x");
    EXPECT_EQ(log.GetLevel(), 5);
    EXPECT_EQ(log.GetFileSize(), -1); // file output off
    EXPECT_EQ(log.GetLastMessage(), "");
}

TEST(Debug, LongMessagesAreCutAt255Characters) {
    LogCapture cap(kLevelNotice);
    std::string big(400, 'x');
    cap.Log().Print(kLevelNotice, "%s", big.c_str());
    // The limit counts the message alone; the prefix comes on top of it in the captured line.
    EXPECT_EQ(cap.Log().GetLastMessage(), std::string(255, 'x'));
    auto lines = cap.Messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "TEST :" + std::string(255, 'x'));
}

// Bytes from outside never start a line of their own: whatever a message carries, one message
// is one line, its control bytes written as escapes.
TEST(Debug, ControlBytesAreEscapedInEveryMessage) {
    // An escape takes four characters. After 254 letters only one of the 255 is left, so in the
    // last case the newline disappears altogether instead of leaving half an escape.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text", "plain text"},
        {"x\n01/01/2026 10:00:00 CUsers: Login on system level 99",
         "x\\x0A01/01/2026 10:00:00 CUsers: Login on system level 99"},
        {"cr\rover", "cr\\x0Dover"},
        {"esc\x1B[2J", "esc\\x1B[2J"},
        {"del\x7F tab\t", "del\\x7F tab\\x09"},
        {"accento \xE8", "accento \xE8"},                      // bytes above 0x7F are text
        {std::string(254, 'a') + "\n", std::string(254, 'a')}, // an escape is never cut
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        LogCapture cap(kLevelNotice);
        cap.Log().SetNamePrefix(0);
        cap.Log().Print(kLevelNotice, "%s", c.in.c_str());
        EXPECT_EQ(cap.Log().GetLastMessage(), c.out);
        const auto lines = cap.Take();
        ASSERT_EQ(lines.size(), 1u);
        // The first newline found must be the one that ends the line.
        EXPECT_EQ(lines[0].find('\n'), lines[0].size() - 1);
    }
}

TEST(Debug, FileIsAppendedPerLineAndMayMoveAwayBetweenLines) {
    TempDir dir;
    CDebug log("P");
    log.SetTimeStamp(0);
    log.SetNamePrefix(0);
    fs::path file = dir / "term.log";
    log.SetFile(file.c_str());
    log.Print(kLevelError, "one");
    EXPECT_EQ(ReadFile(file), "one\n");
    EXPECT_EQ(log.GetFileSize(), 4);
    // Renaming works because the file is not held open between lines. If it were, the next line
    // would follow the renamed file into term.old; instead it creates term.log anew.
    fs::rename(file, dir / "term.old");
    log.Print(kLevelError, "two");
    EXPECT_EQ(ReadFile(file), "two\n");
    EXPECT_EQ(ReadFile(dir / "term.old"), "one\n");

    // Lines printed while the file is suspended are not saved up: after ResumeFile the file still
    // holds only the earlier text.
    log.SuspendFile();
    log.Print(kLevelError, "suspended");
    log.ResumeFile();
    log.SetFile(nullptr);
    log.Print(kLevelError, "off");
    EXPECT_EQ(ReadFile(file), "two\n");
    EXPECT_EQ(log.GetFileSize(), -1);
    EXPECT_EQ(log.GetLastMessage(), "off");
}

TEST(Debug, UnwritableFileLosesOnlyTheFileCopy) {
    LogCapture cap(kLevelNotice);
    cap.Log().SetFile("/nonexistent-dir/term.log");
    cap.Log().Print(kLevelNotice, "still here");
    EXPECT_EQ(cap.Messages(), std::vector<std::string>{"TEST :still here"});
    // The size is -1 here as well, the same value as with file output switched off.
    EXPECT_EQ(cap.Log().GetFileSize(), -1);
}

class ConsoleLog : public CDebug {
public:
    ConsoleLog() : CDebug("C") {}
    void PutChar(char c) override { out += c; }
    std::string out;
};

TEST(Debug, ConsoleGetsEveryCharacterOfTheLine) {
    ConsoleLog log;
    log.SetTimeStamp(0);
    // The console is off at first, so this line must not show up in out.
    log.Print(kLevelNotice, "quiet");
    log.SetConsole(1);
    log.Print(kLevelNotice, "hi");
    EXPECT_EQ(log.out, "C :hi\n");
}

TEST(Debug, FacilityAndSeverityTables) {
    // The codes are syslog facilities times eight: local0 is 16 * 8 = 128. Upper and lower case
    // are equal, and a name other than user and local0 to local3 gives the 8 of user, even local7.
    struct {
        const char* name;
        int code;
    } facilities[] = {{"user", 8},     {"LOCAL0", 128}, {"local1", 136}, {"Local2", 144},
                      {"local3", 152}, {"local7", 8},   {"", 8},         {"daemon", 8}};
    for (auto& f : facilities)
        EXPECT_EQ(CDebug::FacilityCode(f.name), f.code) << f.name;
    EXPECT_EQ(CDebug::FacilityCode(nullptr), 8);
    // Syslog has severities 0 to 7, so levels above 7 and negative ones are reported as 7.
    struct {
        int level, severity;
    } severities[] = {{0, 0}, {3, 3}, {7, 7}, {8, 7}, {9, 7}, {10, 7}, {-1, 7}};
    for (auto& s : severities)
        EXPECT_EQ(CDebug::Severity(s.level), s.severity) << s.level;
}

TEST(Debug, StampIsTheTerminalsLocalTime) {
    // The zone the terminal starts with: one hour east, daylight rules from the configuration.
    CTimeZone& zone = TermZone();
    zone.SetZone("ECT-1ECD");
    zone.SetDaylightRules("00350200", "01050300");
    // The times include the second before 1970, the leap day of 2000 and the first of March 2100,
    // a year without one. 1143334800 is 01:00 UTC, the instant daylight time begins, and so reads
    // 03:00 instead of 02:00.
    struct {
        int64_t t;
        const char* text;
    } cases[] = {
        {0, "01/01/1970 01:00:00 "},          {951782400, "29/02/2000 01:00:00 "},
        {1735689599, "01/01/2025 00:59:59 "}, {4107542400, "01/03/2100 01:00:00 "},
        {-1, "01/01/1970 00:59:59 "},         {1143334800, "26/03/2006 03:00:00 "},
        {1151712000, "01/07/2006 02:00:00 "},
    };
    for (auto& c : cases) {
        char out[32];
        FormatLogStamp(c.t, out, sizeof out);
        EXPECT_STREQ(out, c.text) << c.t;
    }
    // Clears the rules of the shared zone, so that later tests do not run with daylight saving.
    zone.SetDaylightRules("", "");
}

TEST(Debug, LineCarriesTheLocalTimeNow) {
    LogCapture cap(kLevelNotice);
    char before[32], after[32];
    // The clock is read on both sides of Print, so if the second turns once in between, the stamp
    // still equals one of the two readings.
    FormatNow(before, sizeof before, "%d/%m/%Y %H:%M:%S ");
    cap.Log().Print(kLevelNotice, "now");
    FormatNow(after, sizeof after, "%d/%m/%Y %H:%M:%S ");
    auto lines = cap.Take();
    ASSERT_EQ(lines.size(), 1u);
    const std::string stamp = lines[0].substr(0, 20);
    EXPECT_TRUE(stamp == before || stamp == after) << stamp << " / " << before;
}

TEST(Debug, ConcurrentLinesNeverInterleave) {
    LogCapture cap(kLevelNotice);
    std::vector<std::thread> threads;
    // Each thread copies t, because the loop goes on changing it while the threads run; the log
    // itself is shared by all four.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&cap, t] {
            for (int i = 0; i < 200; ++i)
                cap.Log().Print(kLevelNotice, "t%d-%d-end", t, i);
        });
    for (auto& th : threads)
        th.join();
    // Read after the joins, when no thread is printing any more: 4 threads of 200 lines make 800.
    auto lines = cap.Messages();
    ASSERT_EQ(lines.size(), 800u);
    // A line mixed from two would lose its beginning or its end, and a repeated one would leave
    // fewer than 800 distinct texts.
    std::map<std::string, int> seen;
    for (auto& l : lines) {
        ASSERT_EQ(l.rfind("TEST :t", 0), 0u) << l;
        ASSERT_EQ(l.substr(l.size() - 4), "-end") << l;
        ++seen[l];
    }
    EXPECT_EQ(seen.size(), 800u); // every line whole and distinct
}

} // namespace
