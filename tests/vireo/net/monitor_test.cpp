/*
 * Drives the monitor from scripted input and checks what it writes, what line it holds and how it
 * ends. Keys go into a queue that Run() drains through KbHit() and GetCh(), everything written is
 * appended to one string, and running out of keys ends the session, so no test waits for a person.
 * Commands that need no typing go through CMonitorConsole::RunLine(), which takes a line and a
 * level and returns the text. The time zone, the clock offset, the log echo switch and the current
 * directory are shared beyond one monitor, so tests that change them do so in a fixed order.
 */
#include "vireo/net/monitor.h"

#include <gtest/gtest.h>

#include "logcapture.h"
#include "tempdir.h"
#include "vireo/core/datetime.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A monitor whose user is a list of keys; everything written is collected. When the keys run
// out the user is gone (ESC and quit).
class ScriptedMonitor : public CMonitor {
public:
    // Adds three commands of its own to the built-in ones: one that exposes the parsed tokens, one
    // that prints many short lines under paging and one that prints a single long line. The
    // default level of 99 keeps the level filter out of the way, and tests about levels pass a
    // lower one.
    explicit ScriptedMonitor(int level = 99) {
        AddBuiltinCommands();
        AddCommand("swap $s $s", 5, "Scambia",
                   [this](CMonitor& m) { tokens = std::string(m.Token(1)) + "|" + m.Token(2); });
        AddCommand("lines $i", 0, "Stampa righe", [](CMonitor& m) {
            m.SetPaging(true);
            // A nonzero result from Printf is the pager's way of saying the user has had enough,
            // so the loop has to stop there. PagerStopsAtQ depends on this break.
            for (int i = 1; i <= TextToInt(m.Token(1)); ++i)
                if (m.Printf("line %d\n", i) != 0) break;
        });
        AddCommand("long $i", 0, "Una riga lunga", [](CMonitor& m) {
            m.Printf("<%s>\n",
                     std::string(static_cast<size_t>(TextToInt(m.Token(1))), 'x').c_str());
        });
        SetLevel(level);
    }
    void Type(const std::string& text) {
        // Going through unsigned char keeps bytes above 0x7F positive in the int queue, where
        // plain char may be signed.
        for (char c : text)
            keys.push_back(static_cast<unsigned char>(c));
    }
    // Returns all output since construction, not just that of these keys, because out is not
    // cleared between calls.
    std::string RunKeys(const std::string& text) {
        Type(text);
        Run();
        return out;
    }

    int Write(const char* buffer, int length) override {
        out.append(buffer, static_cast<size_t>(length));
        return length;
    }
    bool KbHit(int) override { return true; }
    // Quit() comes before the return, so the monitor already knows it is ending when it sees the
    // ESC. The line being edited survives this, which lets tests read GetLine() after Run().
    int GetCh() override {
        if (keys.empty()) {
            Quit();
            return kEsc;
        }
        const int key = keys.front();
        keys.pop_front();
        return key;
    }

    std::deque<int> keys;
    std::string out;
    std::string tokens;
};

// A monitor whose user stops typing: no key is waiting once the typed ones are read, and each
// look for one moves the test's clock on by a tenth of a second.
class IdleMonitor : public ScriptedMonitor {
public:
    IdleMonitor() {
        SetClock([this] { return now; });
        // A bound for sessions that have no idle limit: without it, a KbHit() that never finds a
        // key would keep Run() going for good.
        SetStopCheck([this] { return now > 100000; });
        // Reset() follows SetClock() so that idle time is counted on the test's clock, from 1000.
        // A limit of 5000 then ends the session at 6000.
        Reset();
    }
    // Time passes only when no key is waiting, so typed keys cost nothing and the end time of a
    // session can be computed exactly.
    bool KbHit(int) override {
        if (!keys.empty()) return true;
        now += 100;
        return false;
    }
    uint32_t now = 1000;
};

// Counts overlapping occurrences too, since each search starts one character after the previous
// hit: "aa" is found twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1))
        ++n;
    return n;
}

TEST(Monitor, PatternMatchingByParser) {
    ScriptedMonitor m;
    // Commands() holds pointers, hence the double dereference: one for the iterator, one for the
    // pointer. Both patterns must be registered by AddBuiltinCommands() for the searches to have a
    // result.
    const CMonCmd& rename =
        **std::find_if(m.Commands().begin(), m.Commands().end(),
                       [](const auto& c) { return c->GetPattern() == "rename $s $s"; });
    const CMonCmd& log = **std::find_if(m.Commands().begin(), m.Commands().end(),
                                        [](const auto& c) { return c->GetPattern() == "log $i"; });
    // Expected values: 0 when the line satisfies the whole pattern, 1 when it fits so far but is
    // incomplete, -1 when it cannot match. "REN a" gives 1 because case is ignored, a word may be
    // shortened and the second $s is still missing. Words beyond the pattern do no harm, but
    // "renamex" runs past the command word and "abc" is no number for $i.
    struct Case {
        const CMonCmd& command;
        const char* line;
        int expected;
    } cases[] = {
        {rename, "rename a b", 0},   {rename, "ren", 1},      {rename, "REN a", 1},
        {rename, "rename a b c", 0}, {rename, "renamex", -1}, {log, "log 12", 0},
        {log, "log abc", -1},        {log, "log", 1},         {log, "lo", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m.MatchCommand(c.command, c.line), c.expected) << c.line;
}

TEST(Monitor, WrongCharacterRingsAndIsRemoved) {
    ScriptedMonitor m;
    const std::string out = m.RunKeys("x");
    // The escape \a is the bell and ends there, so the x after it is the echoed key. The refused
    // key must not stay in the line.
    EXPECT_NE(out.find("\ax ^ Carattere 'x' errato\n"), std::string::npos) << out;
    EXPECT_EQ(m.GetLine(), "");
}

TEST(Monitor, NumberWordRefusesLettersWhileTyping) {
    ScriptedMonitor m;
    // The pattern is checked at each key, not only at Enter: $i refuses the letter as soon as it
    // is typed.
    const std::string out = m.RunKeys("log a");
    EXPECT_NE(out.find(" ^ Carattere 'a' errato"), std::string::npos);
}

TEST(Monitor, ExecutesFirstMatchWithTokens) {
    ScriptedMonitor m;
    m.RunKeys("swap a b\r");
    // Token(1) is the first argument, as the command word itself is not counted among the
    // arguments.
    EXPECT_EQ(m.tokens, "a|b");
}

TEST(Monitor, CompletionNeedsExactlyOneCandidate) {
    ScriptedMonitor m(10);
    // At this level "sh" fits more than one command, so Tab rings and leaves the line as it was.
    // "show m" leaves one candidate and is filled in to "show memory".
    m.Type("sh\t");
    m.Run();
    EXPECT_EQ(m.GetLine(), "sh");
    EXPECT_NE(m.out.find('\a'), std::string::npos);

    ScriptedMonitor n(10);
    n.Type("show m\t");
    n.Run();
    EXPECT_EQ(n.GetLine(), "show memory");
}

TEST(Monitor, LevelFiltersHelpAndExecution) {
    ScriptedMonitor m(5);
    // The three spaces answer the pager's prompts, so the whole help text comes out and the two
    // absences below mean something.
    const std::string out = m.RunKeys("help\r   ");
    EXPECT_NE(out.find("type $s"), std::string::npos);
    EXPECT_EQ(out.find("show memory"), std::string::npos);
    EXPECT_EQ(out.find("stop"), std::string::npos);

    ScriptedMonitor n(5);
    // A command above the user's level is reported as unknown, the same as one that does not
    // exist, and ExecuteLine() returns 1.
    EXPECT_EQ(n.ExecuteLine("show memory"), 1);
    EXPECT_NE(n.out.find(" ^ Comando sconosciuto"), std::string::npos);
}

TEST(Monitor, HelpTextDropsDollarWordsAndShowsPatternForZero) {
    ScriptedMonitor m;
    const std::string out = m.RunKeys("help\r   ");
    EXPECT_GE(Count(out, "--More--"), 1u);
    // The two spaces in "a  il" are what remains after the dollar word between them is dropped
    // from the description. The pattern on the left keeps its $i.
    EXPECT_NE(out.find("global debug $i     (10) ==> Imposta a  il livello globale di debug\n"),
              std::string::npos);
}

TEST(Monitor, FilteredHelpListsOnlyMatchingCommands) {
    ScriptedMonitor m(99);
    const std::string out = m.RunKeys("profile ?");
    // The question mark acts at once, without Enter, and lists the commands that fit what is typed
    // so far. It does not become part of the line, which still ends in the space.
    EXPECT_EQ(Count(out, "==>"), 3u) << out;
    EXPECT_EQ(m.GetLine(), "profile ");
}

TEST(Monitor, PagerStopsAtQ) {
    ScriptedMonitor m;
    const std::string out = m.RunKeys("lines 50\rq");
    EXPECT_NE(out.find("line 21\n--More--"), std::string::npos) << out;
    EXPECT_EQ(out.find("line 22\n"), std::string::npos);
}

TEST(Monitor, PagerGoesOnAfterOtherKey) {
    ScriptedMonitor m;
    const std::string out = m.RunKeys("lines 30\r ");
    EXPECT_NE(out.find("line 30\n"), std::string::npos);
    // Thirty lines are one full page of 21 and then 9 more, too few for a second prompt.
    EXPECT_EQ(Count(out, "--More--"), 1u);
}

TEST(Monitor, HistoryRecallsWithCtrlE) {
    ScriptedMonitor m;
    m.Type("rename a b\r");
    // \x05 is Ctrl-E. It comes after the Enter, when the line is empty again, so the text found by
    // GetLine() can only come from the history, where the sole entry has index 0.
    m.Type("\x05");
    m.Run();
    EXPECT_EQ(m.GetLine(), "rename a b");
    EXPECT_EQ(m.GetHistoryIndex(), 0);
    EXPECT_NE(m.out.find("A)== >rename a b"), std::string::npos);
}

TEST(Monitor, LineIsBoundedWithBell) {
    ScriptedMonitor m;
    // 7 + 193 gives 200 characters. The line must be longer than kLineSize - 1 for anything to be
    // refused, so lengthen it if kLineSize grows. Each character that does not fit rings once,
    // which makes the number of bells the number of characters lost.
    const std::string line = "rename " + std::string(193, 'a');
    const std::string out = m.RunKeys(line);
    EXPECT_EQ(m.GetLine().size(), static_cast<size_t>(CMonitor::kLineSize - 1));
    EXPECT_EQ(Count(out, "\a"), line.size() - (CMonitor::kLineSize - 1));
}

TEST(Monitor, BackspaceAndDeleteBothErase) {
    for (char erase : {'\b', '\x7f'}) {
        ScriptedMonitor m;
        // Building a std::string first makes each + append a character; on the bare literal it
        // would move a pointer. Two erasures take "renam" to "ren", and each one writes backspace,
        // space, backspace to clear the character on the screen.
        m.Type(std::string("renam") + erase + erase);
        m.Run();
        EXPECT_EQ(m.GetLine(), "ren");
        EXPECT_NE(m.out.find("\b \b\b \b"), std::string::npos);
    }
}

TEST(Monitor, CrLfIsOneKey) {
    ScriptedMonitor m;
    const std::string out = m.RunKeys("rename a b\r\n");
    // The prompt letter moves on after an executed line. One A and one B prompt show that the pair
    // ended a single line.
    EXPECT_EQ(Count(out, "A)== >"), 1u);
    EXPECT_EQ(Count(out, "B)== >"), 1u);
}

TEST(Monitor, LongLinesGoOutWhole) {
    ScriptedMonitor m;
    m.RunKeys("long 2048\r");
    // The search covers both brackets and all 2048 characters in one piece, so text that was cut,
    // or split by a prompt, would fail it.
    EXPECT_NE(m.out.find("<" + std::string(2048, 'x') + ">\n"), std::string::npos);
}

TEST(Monitor, ConsoleRunsOneLineAtALevel) {
    CMonitorConsole console;
    console.AddBuiltinCommands();
    const std::string version = console.RunLine("version", 0);
    EXPECT_NE(version.find("Applicazione :"), std::string::npos);
    // The same command is unknown at level 0 and runs at level 10: the level belongs to the call,
    // not to the console.
    EXPECT_NE(console.RunLine("show memory", 0).find("Comando sconosciuto"), std::string::npos);
    EXPECT_NE(console.RunLine("show memory", 10).find("Memoria: Installata"), std::string::npos);
    EXPECT_NE(console.RunLine("x" + std::string(300, 'y'), 99).find("troppo lunga"),
              std::string::npos);
}

// The line of out that starts with label.
std::string LineOf(const std::string& out, const std::string& label) {
    const size_t at = out.find(label);
    if (at == std::string::npos) return std::string();
    // On a last line without a newline, find() gives npos and the count is still huge, so substr()
    // simply stops at the end of the text.
    return out.substr(at, out.find('\n', at) - at);
}

bool EndsWith(const std::string& text, const std::string& end) {
    // The size check must come first, or the subtraction below would wrap around for a short text.
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Each line of "tz" names the zone as it stands at that line's own time: the terminal's clock
// may be a season away from the machine's, and the daylight changes shown are those of the
// year the terminal's clock is in.
TEST(Monitor, TimeZoneReportFollowsTheTerminalsClock) {
    TempDir dir;
    CTimeZone& zone = TermZone();
    zone.SetZone("ECT-1ECD");
    zone.SetDaylightRules("00350200", "01050300");
    // Points the clock offset at a file in the scratch directory before SetTime() is called, so
    // the time set here is not kept among the real files.
    LoadClockOffset((dir / std::string(kClockOffsetFile)).c_str());
    // Read before SetTime() moves the terminal's clock into 2031, while Now() still tells the
    // machine's season.
    const bool machineSummer = zone.InDaylight(Now());
    BrokenTime tm; // 2031, in the other season than the machine
    tm.tm_year = 2031 - 1900;
    // Months count from 0, so this is January if the machine is in summer time and July if not.
    // The 15th at noon is far from either daylight change.
    tm.tm_mon = machineSummer ? 0 : 6;
    tm.tm_mday = 15;
    tm.tm_hour = 12;
    ASSERT_EQ(SetTime(MakeTime(tm)), 0);
    CMonitorConsole console;
    console.AddBuiltinCommands();
    const std::string out = console.RunLine("tz", 99);
    // The report is already in out, so the offset and the rules can be put back before the checks.
    LoadClockOffset(nullptr);
    zone.SetDaylightRules("", "");

    const std::string machine = machineSummer ? " ECD" : " ECT";
    const std::string terminal = machineSummer ? " ECT" : " ECD";
    EXPECT_TRUE(EndsWith(LineOf(out, "Ora del Cmos"), machine)) << out;
    EXPECT_TRUE(EndsWith(LineOf(out, "Ora sistema            :"), terminal)) << out;
    EXPECT_TRUE(EndsWith(LineOf(out, "Ora locale"), terminal)) << out;
    EXPECT_TRUE(EndsWith(LineOf(out, "Ora UTC"), " UTC")) << out;
    // Each change is shown in the time in force just before it: the start in ECT, the end in ECD.
    // In 2031 these dates are the last Sundays of March and October.
    EXPECT_TRUE(EndsWith(LineOf(out, "Inizio ora legale"), " 30/03/2031 02:00:00 ECT")) << out;
    EXPECT_TRUE(EndsWith(LineOf(out, "Fine ora legale"), " 26/10/2031 03:00:00 ECD")) << out;
}

TEST(Monitor, EchoQueuedLogLinesAreWrittenBetweenKeys) {
    LogCapture log;
    ScriptedMonitor m;
    // Echoed log lines go to the current monitor, so the test first makes sure that m is the one.
    ASSERT_EQ(CMonitor::Current(), &m);
    CMonitor::SetLogEcho(true);
    m.LogError("echo line %d", 7);
    CMonitor::SetLogEcho(false);
    // Nothing reaches the user until the monitor's own thread drains the queue.
    EXPECT_EQ(m.out.find("echo line 7"), std::string::npos);
    EXPECT_TRUE(m.DrainEcho());
    EXPECT_NE(m.out.find("echo line 7"), std::string::npos);
    // The result tells whether something was written: true for the queued line, false now that the
    // queue is empty.
    EXPECT_FALSE(m.DrainEcho());
}

// File commands name files in the current directory: the tests run in a scratch one.
class MonitorFiles : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.Path());
        console_.AddBuiltinCommands();
    }
    // Runs before dir_ is destroyed, so the process has left the scratch directory by the time it
    // is removed.
    void TearDown() override { std::filesystem::current_path(previous_); }
    static void Put(const char* name, const std::string& bytes) {
        // The stream is a temporary and closes at the end of the statement, so the bytes are in
        // the file before the next command reads it.
        std::ofstream(name, std::ios::binary) << bytes;
    }
    // A missing file also reads as an empty string. Where that matters, check that the file exists
    // as well.
    static std::string Get(const char* name) {
        std::ifstream in(name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_.Path()))
            names.push_back(e.path().filename().string());
        // Directory order is unspecified, so the names are sorted for comparison. Comparing the
        // full list also reveals a temporary file left behind by a copy.
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir_;
    std::filesystem::path previous_;
    CMonitorConsole console_;
};

// Bytes of every value, longer than one read of the copy.
std::string Binary(size_t size) {
    std::string bytes;
    // Since 7 is odd, any 256 bytes in a block cover every value, and i / 256 shifts each block by
    // one: byte 0 is 0, byte 256 is 1. A block repeated or out of place therefore shows up.
    for (size_t i = 0; i < size; ++i)
        bytes += static_cast<char>((i * 7 + i / 256) & 0xFF);
    return bytes;
}

TEST_F(MonitorFiles, CopyOverItselfKeepsTheFile) {
    const std::string note = "line one\nline two\n" + Binary(10000);
    Put("note.txt", note);
    const std::string out = console_.RunLine("copy note.txt note.txt", 99);
    EXPECT_EQ(out.find("Errno"), std::string::npos) << out;
    EXPECT_EQ(Get("note.txt"), note);
    EXPECT_EQ(Names(), std::vector<std::string>{"note.txt"});
}

TEST_F(MonitorFiles, CopyToAnotherNameGivesTheSameBytes) {
    const std::string data = Binary(9000);
    Put("a.bin", data);
    EXPECT_EQ(console_.RunLine("copy a.bin b.bin", 99).find("Errno"), std::string::npos);
    EXPECT_EQ(Get("b.bin"), data);
    EXPECT_EQ(Get("a.bin"), data);
    // Over a longer file: nothing of the old one is left at its end.
    Put("c.bin", Binary(20000));
    console_.RunLine("copy a.bin c.bin", 99);
    EXPECT_EQ(Get("c.bin"), data);
    // An empty source gives an empty file.
    Put("empty", "");
    console_.RunLine("copy empty c.bin", 99);
    // Get() alone could not tell an empty file from a missing one.
    EXPECT_TRUE(std::filesystem::exists("c.bin"));
    EXPECT_EQ(Get("c.bin"), "");
    EXPECT_EQ(Names(), (std::vector<std::string>{"a.bin", "b.bin", "c.bin", "empty"}));
}

TEST_F(MonitorFiles, AFailedCopyLeavesTheTargetAndASourceNamedLikeTheTemporaryStays) {
    Put("t.txt", "target\n");
    const std::string out = console_.RunLine("copy missing.txt t.txt", 99);
    EXPECT_NE(out.find("(missing.txt)"), std::string::npos) << out;
    EXPECT_EQ(Get("t.txt"), "target\n");
    // The directory does not exist, so this copy fails on the target side, after the first one
    // failed on the source.
    console_.RunLine("copy t.txt nodir/t.txt", 99);
    EXPECT_EQ(Get("t.txt"), "target\n");
    // The source carries the name the target's temporary would have.
    Put("t.txt.tmp", "from the source\n");
    EXPECT_EQ(console_.RunLine("copy t.txt.tmp t.txt", 99).find("Errno"), std::string::npos);
    EXPECT_EQ(Get("t.txt"), "from the source\n");
    EXPECT_EQ(Get("t.txt.tmp"), "from the source\n");
    EXPECT_EQ(Names(), (std::vector<std::string>{"t.txt", "t.txt.tmp"}));
}

} // namespace

namespace {

// Counts messages, not occurrences: one that contains part twice counts once.
int CountLines(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(part) != std::string::npos;
    }));
}

// A taken port is tried again after a back-off, not at every call, and said once: a monitor
// whose port another program holds does not fill the log.
TEST(MonitorTelnet, ATakenPortIsRetriedAfterABackOffAndSaidOnce) {
    LogCapture log(kLevelWarning);
    CSocket holder("TCP");
    // Port 0 lets the system choose a free port, and GetSockName() then tells which. The holder
    // stays open to the end of the test, so the monitor cannot get the port.
    ASSERT_EQ(holder.Bind(0), 0);
    ASSERT_EQ(holder.Listen(1), 0);
    SocketAddress bound;
    ASSERT_EQ(holder.GetSockName(&bound), 0);
    CMonitorTelnet monitor(bound.port);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(monitor.Accept(1), 1);
    const auto lines = log.Messages();
    EXPECT_EQ(CountLines(lines, "non disponibile"), 1);
    // The monitor's own message is the only trace; the failed bind itself must not be logged as
    // well.
    EXPECT_EQ(CountLines(lines, "bind"), 0);
}

} // namespace

namespace {

TEST(Monitor, ASessionWithoutKeysEndsAfterItsIdleLimit) {
    struct Case {
        uint32_t limitMs;
        const char* typed;
        bool closedIdle;
        uint32_t endsAt; // the test clock when the session ended
    } cases[] = {
        {5000, "", true, 6000},
        {5000, "version\r", true, 6000}, // keys take no time here: counted from the last
        {0, "", false, 100100},          // never: only the stop check ends it
    };
    // With limit 0 the clock runs in steps of 100 until the stop check first sees more than
    // 100000, at 100100, and no idle message is written.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limitMs);
        IdleMonitor m;
        m.SetIdleLimit(c.limitMs);
        m.Type(c.typed);
        m.Run();
        EXPECT_TRUE(m.IsQuit());
        EXPECT_EQ(m.out.find("Sessione chiusa per inattivita'") != std::string::npos, c.closedIdle)
            << m.out;
        EXPECT_EQ(m.now, c.endsAt);
    }
}

} // namespace
