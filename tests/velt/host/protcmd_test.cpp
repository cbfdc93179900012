#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/badges.h"
#include "core/termcontext.h"
#include "core/timb.h"
#include "core/vars.h"
#include "core/xdata.h"
#include "host/protbyte.h"
#include "logcapture.h"
#include "tempdir.h"
#include "vireo/core/config.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The engine over two queues: frames from the host, answers of the terminal. Reads wait a
// little for a frame so that a host played by another thread can keep up; a hook runs at each
// read (a test's slow host).
class Link : public CProtByte {
public:
    Link() : CProtByte(1, 1) {}

    int Read(void* buffer, int size, int) override {
        if (beforeRead) beforeRead();
        std::unique_lock<std::mutex> lock(mutex);
        if (!ready.wait_for(lock, std::chrono::milliseconds(waitMs),
                            [&] { return !incoming.empty(); }))
            return 0;
        Bytes next = std::move(incoming.front());
        incoming.pop_front();
        const int n = std::min(static_cast<int>(next.size()), size);
        std::copy(next.begin(), next.begin() + n, static_cast<uint8_t*>(buffer));
        return n;
    }
    int Write(const void* buffer, int length) override {
        const uint8_t* p = static_cast<const uint8_t*>(buffer);
        std::lock_guard<std::mutex> lock(mutex);
        written.emplace_back(p, p + length);
        return 0;
    }
    void Pause(int ms) override { paused.push_back(ms); }
    std::string PeerName() const override { return peer; }
    bool ServesOneHost() const override { return oneHost; }

    void Push(const Bytes& frame) {
        std::lock_guard<std::mutex> lock(mutex);
        incoming.push_back(frame);
        ready.notify_all();
    }

    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Bytes> incoming;
    std::vector<Bytes> written;
    std::vector<int> paused;
    std::function<void()> beforeRead;
    int waitMs = 0;
    std::string peer = "10.0.0.1"; // who sent the command being handled
    bool oneHost = false;          // the transport hears only its server
};

// A tunnel console that records its sessions and lines and answers each line with answer.
class FakeConsole : public TunnelConsole {
public:
    std::string TunnelOpen(uint64_t session) override {
        opened.push_back(session);
        return greeting;
    }
    std::string TunnelLine(uint64_t session, const std::string& line) override {
        lines.emplace_back(session, line);
        return answer(line);
    }
    std::string greeting;
    std::function<std::string(const std::string&)> answer = [](const std::string& line) {
        return "ran " + line + "\r\n";
    };
    std::vector<uint64_t> opened;
    std::vector<std::pair<uint64_t, std::string>> lines;
};

// The access tables as the commands see them: what they were told.
class FakeAccess : public ProtAccess {
public:
    bool IsInitialised() override { return initialised; }
    void SetInitialised(bool on) override { initialised = on; }
    int WriteTable(char table, const char* record) override {
        tables.push_back(std::string(1, table) + record);
        return 0;
    }
    int ClearTable(char table) override {
        tables.push_back(std::string("clear ") + table);
        return 0;
    }
    int PutEmployee(const uint8_t* r) override {
        employee.assign(r, r + kEmployeeSize);
        return 0;
    }
    int PurgeEmployees() override {
        ++purgedEmployees;
        return 0;
    }
    int PutVisitor(const uint8_t* r) override {
        visitor.assign(r, r + kVisitorSize);
        return 0;
    }
    int PurgeVisitors() override {
        ++purgedVisitors;
        return 0;
    }
    bool initialised = true;
    std::vector<std::string> tables;
    Bytes employee, visitor;
    int purgedEmployees = 0, purgedVisitors = 0;
};

struct Answer {
    char letter = 0;
    std::string payload;
    bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Answer& a) {
    return out << "'" << a.letter << "' \"" << a.payload << "\"";
}

TimbRecord Punch(const std::string& code, const char* time, char direction = 'E') {
    TimbRecord r;
    CTimb::EmptyRecord(r);
    std::memcpy(r.code, code.data(), code.size());
    std::memcpy(r.dateTime, time, 14);
    r.mode = 'V';
    r.direction = direction;
    r.version = '1';
    r.state = 'V';
    return r;
}

class ProtCmd : public ::testing::Test {
protected:
    ProtCmd() {
        cap.Log().SetNamePrefix(0);
        savedVars = gVars;
        gVars = &vars;
        TimbSettings ts;
        ts.dir = dir.Path().string();
        ts.size = 64;
        timb = std::make_unique<CTimb>(ts);
        EXPECT_EQ(timb->Check(), 0);
        BadgeSettings bs;
        bs.len = 5;
        bs.listLen = 5;
        bs.file = dir / std::string("badge.dat");
        badges = std::make_unique<CBadges>(bs);
        config = std::make_unique<CConfigFile>((dir / std::string("config.ini")).c_str());
        config->AddInt("PROTBYTE", "PORT", 16);
        config->AddString("PROTBYTE", "CRYPT", "TWERL", CConfigFile::kSecret);
        config->AddString("LOG", "FILE", "term.log", CConfigFile::kPath);
        config->AddString("PROTBYTE", "SERVER", "0.0.0.0", CConfigFile::kPrivileged);
        config->AddInt("PROTBYTE", "REMOTEADMIN", 0, CConfigFile::kPrivileged);
        config->AddInt("TERM", "ID", 1, 0, 0, 99);
        config->AddInt("USER", "USERLEVEL", 0, CConfigFile::kPrivileged);
        settings.fullName = "term 1.0.0";
        settings.dir = dir.Path().string();
        settings.delayNoTimb = 100;
        link.Configure(settings);
        Targets(false);
        cap.Take();
    }
    ~ProtCmd() override { gVars = savedVars; }

    void Targets(bool accessMode) {
        ProtTargets t;
        t.timb = timb.get();
        t.badges = badges.get();
        t.access = accessMode ? &access : nullptr;
        t.config = config.get();
        t.xdata = &xdata;
        t.reload = [this] { ++reloads; };
        link.SetTargets(t);
    }

    Bytes Frame(char command, const std::string& payload) {
        const size_t n = host.Build(static_cast<uint8_t>(command), payload.data(), payload.size());
        return Bytes(host.FrameBuffer(), host.FrameBuffer() + n);
    }
    void Send(char command, const std::string& payload = "") { link.Push(Frame(command, payload)); }

    // Every answer written so far, parsed as the host does; cleared.
    std::vector<Answer> Answers() {
        std::lock_guard<std::mutex> lock(link.mutex);
        std::vector<Answer> out;
        for (const Bytes& b : link.written) {
            protframe::Frame f;
            const protframe::Check c = protframe::VerifyAscii(1, b.data(), b.size(), f);
            EXPECT_TRUE(c.Good());
            out.push_back({static_cast<char>(f.command),
                           std::string(reinterpret_cast<const char*>(f.payload), f.length)});
        }
        link.written.clear();
        return out;
    }
    // One command, dispatched: its answers.
    std::vector<Answer> Run(char command, const std::string& payload = "", bool paused = false) {
        Send(command, payload);
        EXPECT_EQ(link.Dispatch(paused, tunnelByte), 0);
        return Answers();
    }
    bool Logged(const std::string& text) {
        for (const std::string& line : cap.Messages())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    LogCapture cap{kLevelVerbose};
    TempDir dir;
    CVars vars;
    CVars* savedVars = nullptr;
    std::unique_ptr<CTimb> timb;
    std::unique_ptr<CBadges> badges;
    std::unique_ptr<CConfigFile> config;
    FakeAccess access;
    CXDataArray xdata{dir.Path().string()};
    ProtSettings settings;
    Link link;
    CProtFrame host{1, 1};
    int tunnelByte = -1;
    int reloads = 0;
};

using A = std::vector<Answer>;

TEST_F(ProtCmd, CommandTable) {
    struct Case {
        char command;
        const char* payload;
        A answers;
    } cases[] = {
        {'R', "", {{'R', "term 1.0.0"}}},
        {'D', "anything", {{'5', ""}}},
        {'J', "42", {{'5', ""}}},
        {'Z', "?", {{'5', ""}}},           // unknown letter: still done
        {'2', "01020304050", {{'5', ""}}}, // 11 digits: reported, clock left alone
        {'3', "123", {{'5', ""}}},         // recovery of the wrong length
        {'*', "Q", {}},                    // unknown star command: no answer
        {'*', "RPROTBYTE", {}},            // no colon: no answer
        {'*', "RPROTBYTE:NOPE", {{'4', ""}}},
        {'*', "RPROTBYTE:PORT", {{'5', "16"}}},
        {'*', "RPROTBYTE:CRYPT", {{'4', ""}}}, // a secret never leaves
        {'*', "WPROTBYTE:NOPE:1", {}},         // missing key: no answer
        {'*', "WLOG:FILE:/etc/passwd", {{'4', ""}}},
        {'*', "WPROTBYTE:PORT:3016", {{'5', ""}}},
        {'*', "X", {{'5', ""}}},
        {'*', "TD", {{'4', ""}}}, // closing a closed tunnel
        {'*', "TC", {{'*', "TC"}}},
        {'*', "TC", {{'4', ""}}},      // the toggle closes it
        {'A', "A00001", {{'5', ""}}},
        {':', "00", {{'4', ""}}}, // a record shorter than its header
        {'K', "", {{'5', ""}}},
        {'V', "12345", {{'5', ""}}}, // visitors need access mode; bad length anyway
    };
    for (const Case& c : cases)
        EXPECT_EQ(Run(c.command, c.payload), c.answers) << c.command << c.payload;
    EXPECT_EQ(vars.GetInt("PROT_J"), 42);
    EXPECT_EQ(config->GetInt("PROTBYTE", "PORT"), 3016);
    EXPECT_EQ(config->GetString("LOG", "FILE"), "term.log");
    EXPECT_EQ(reloads, 1);
}

TEST_F(ProtCmd, ExtraData) {
    const std::string key = "badge 00042" + std::string(21, ' ');
    const std::string value = "Mario Rossi" + std::string(117, ' ');
    const std::string blank(128, ' ');
    struct Case {
        std::string payload;
        A answers;
    } cases[] = {
        {"R00007" + key, {{'5', blank}}}, // absent: 128 spaces
        {"I00007" + key + value, {{'5', ""}}},
        {"R00007" + key, {{'5', value}}},
        {"R00007badge 00042", {{'5', value}}}, // the key padded as the host library does
        {"I00007" + key + "short", {{'4', ""}}},
        {"C00007" + key, {{'5', ""}}},
        {"R00007" + key, {{'5', blank}}},
        {"C00007short", {{'4', ""}}},
        {"I00007" + key + value, {{'5', ""}}},
        {"A00007", {{'5', ""}}},
        {"R00007" + key, {{'5', blank}}},
        {"A65536", {{'4', ""}}}, // no such table number
        {"A0001", {{'4', ""}}},  // too short
        {"A0x001", {{'4', ""}}},
        {"Q00001", {{'5', ""}}}, // another sub-command: nothing
    };
    for (const Case& c : cases)
        EXPECT_EQ(Run('A', c.payload), c.answers) << c.payload;
    EXPECT_TRUE(Logged("Xdata bad I 43"));
}

TEST_F(ProtCmd, UnknownCommandIsReported) {
    Run('Z', "x");
    EXPECT_TRUE(Logged("Unknown : Cmd 'Z' (x)"));
}

// Who may change what through *W: open keys always (numbers only as decimal numbers), secret
// and privileged keys only with REMOTEADMIN 1 and a server address the transport holds to.
TEST_F(ProtCmd, StarWriteTable) {
    struct Case {
        int remoteAdmin;
        const char* server;
        const char* payload;
        char answer;
        const char* stored; // the key's value afterwards; null: config.ini not rewritten
    } cases[] = {
        // Open keys, whatever the remote administration says.
        {0, "0.0.0.0", "WPROTBYTE:PORT:3016", '5', "3016"},
        {0, "0.0.0.0", "WPROTBYTE:PORT:-5", '5', "-5"},
        {0, "0.0.0.0", "WPROTBYTE:PORT:+17", '5', "17"},
        {0, "0.0.0.0", "WPROTBYTE:PORT:2147483647", '5', "2147483647"},
        {0, "0.0.0.0", "WPROTBYTE:PORT:-2147483648", '5', "-2147483648"},
        {0, "0.0.0.0", "WPROTBYTE:PORT:abc", '4', nullptr},
        {0, "0.0.0.0", "WPROTBYTE:PORT:12abc", '4', nullptr},
        {0, "0.0.0.0", "WPROTBYTE:PORT:", '4', nullptr},
        {0, "0.0.0.0", "WPROTBYTE:PORT:-", '4', nullptr},
        {0, "0.0.0.0", "WPROTBYTE:PORT: 7", '4', nullptr},
        {0, "0.0.0.0", "WPROTBYTE:PORT:7 ", '4', nullptr},
        {0, "0.0.0.0", "WPROTBYTE:PORT:0x10", '4', nullptr},
        {0, "0.0.0.0", "WPROTBYTE:PORT:2147483648", '4', nullptr},
        {0, "0.0.0.0", "WPROTBYTE:PORT:-2147483649", '4', nullptr},
        {0, "0.0.0.0", "WPROTBYTE:PORT:99999999999999999999", '4', nullptr},
        // A key with a range takes only values within it.
        {0, "0.0.0.0", "WTERM:ID:100", '4', nullptr},
        {0, "0.0.0.0", "WTERM:ID:-1", '4', nullptr},
        {0, "0.0.0.0", "WTERM:ID:99", '5', "99"},
        // A secret key.
        {0, "0.0.0.0", "WPROTBYTE:CRYPT:SESAME", '4', nullptr},
        {1, "0.0.0.0", "WPROTBYTE:CRYPT:SESAME", '4', nullptr},
        {1, "", "WPROTBYTE:CRYPT:SESAME", '4', nullptr},
        {0, "127.0.0.1", "WPROTBYTE:CRYPT:SESAME", '4', nullptr},
        {2, "127.0.0.1", "WPROTBYTE:CRYPT:SESAME", '4', nullptr},
        {1, "127.0.0.1", "WPROTBYTE:CRYPT:SESAME", '5', "SESAME"},
        // Privileged keys.
        {0, "127.0.0.1", "WUSER:USERLEVEL:7", '4', nullptr},
        {1, "0.0.0.0", "WUSER:USERLEVEL:7", '4', nullptr},
        {1, "127.0.0.1", "WUSER:USERLEVEL:7", '5', "7"},
        {1, "127.0.0.1", "WUSER:USERLEVEL:x9", '4', nullptr},
        {0, "127.0.0.1", "WPROTBYTE:REMOTEADMIN:1", '4', nullptr},
        {0, "0.0.0.0", "WPROTBYTE:SERVER:10.0.0.9", '4', nullptr},
        {1, "0.0.0.0", "WPROTBYTE:SERVER:10.0.0.9", '4', nullptr},
        {1, "127.0.0.1", "WPROTBYTE:SERVER:10.0.0.9", '5', "10.0.0.9"},
        {1, "127.0.0.1", "WPROTBYTE:REMOTEADMIN:0", '5', "0"},
    };
    const auto file = [this] {
        std::ifstream in(dir / std::string("config.ini"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.payload) + " remoteadmin " + std::to_string(c.remoteAdmin) +
                     " server '" + c.server + "'");
        ASSERT_NE(config->SetInt("PROTBYTE", "REMOTEADMIN", c.remoteAdmin), 0);
        config->SetString("PROTBYTE", "SERVER", c.server);
        // The transport took that server and drops every other sender.
        link.oneHost = std::string(c.server) != "" && std::string(c.server) != "0.0.0.0";
        ASSERT_FALSE(config->LastWriteFailed());
        const std::string before = file();
        EXPECT_EQ(Run('*', c.payload), (A{{c.answer, ""}}));
        if (c.stored == nullptr) {
            EXPECT_EQ(file(), before);
            continue;
        }
        EXPECT_NE(file(), before);
        const std::string rest = c.payload + 1;
        const size_t colon = rest.find(':');
        const size_t colon2 = rest.find(':', colon + 1);
        char value[64];
        ASSERT_EQ(config->GetAsText(rest.substr(0, colon).c_str(),
                                    rest.substr(colon + 1, colon2 - colon - 1).c_str(), value,
                                    sizeof value),
                  0);
        EXPECT_STREQ(value, c.stored);
    }
}

TEST_F(ProtCmd, RefusedSecretWriteKeepsTheValueOutOfTheLog) {
    EXPECT_EQ(Run('*', "WPROTBYTE:CRYPT:SESAME"), (A{{'4', ""}}));
    EXPECT_TRUE(Logged("SetProtocol PROTBYTE:CRYPT refused"));
    for (const std::string& line : cap.Messages())
        EXPECT_EQ(line.find("SESAME"), std::string::npos) << line;
    EXPECT_EQ(config->GetString("PROTBYTE", "CRYPT"), "TWERL");
}

TEST_F(ProtCmd, SecretWriteIsMaskedInTheLog) {
    ASSERT_NE(config->SetInt("PROTBYTE", "REMOTEADMIN", 1), 0);
    ASSERT_NE(config->SetString("PROTBYTE", "SERVER", "127.0.0.1"), 0);
    link.oneHost = true;
    EXPECT_EQ(Run('*', "WPROTBYTE:CRYPT:SESAME"), (A{{'5', ""}}));
    bool sawSecret = false, sawMasked = false;
    for (const std::string& line : cap.Messages()) {
        sawSecret |= line.find("SESAME") != std::string::npos;
        sawMasked |= line.find("SetProtocol PROTBYTE:CRYPT=***") != std::string::npos;
    }
    EXPECT_FALSE(sawSecret);
    EXPECT_TRUE(sawMasked);
    EXPECT_EQ(config->GetString("PROTBYTE", "CRYPT"), "SESAME");
}

TEST_F(ProtCmd, EveryCommandWhilePausedIsBusy) {
    for (char c : std::string("9R2*L"))
        EXPECT_EQ(Run(c, "", true), (A{{'6', ""}})) << c;
}

TEST_F(ProtCmd, EmptyPollWaitsOutTheDelay) {
    EXPECT_EQ(Run('9'), (A{{'2', "r"}}));
    EXPECT_EQ(Run('9'), (A{{'2', "r"}}));
    ASSERT_EQ(link.paused.size(), 2u);
    // The second answer came right after the first: the whole delay is waited.
    EXPECT_GE(link.paused[1], 90);
}

TEST_F(ProtCmd, NoCommandReturnsOne) {
    EXPECT_EQ(link.Dispatch(false, tunnelByte), 1);
    EXPECT_EQ(tunnelByte, -1);
}

TEST_F(ProtCmd, PunchFormats) {
    TimbRecord p = Punch("123 ", "20060315123045");
    std::memcpy(p.info, "INFO", 4);
    struct Case {
        bool access;
        char mode;
        char punchType;
        unsigned flags;
        Answer text;
    } cases[] = {
        {false,
         'V',
         'P',
         0,
         {'4', "06031512300000123"
               "10INFO"}},
        {false,
         'V',
         'P',
         2,
         {'9', "06031512300000123"
               "10INFO"}},
        {false,
         'V',
         'P',
         3,
         {'8', "06031512300000123"
               "10INFO"}},
        {true, 'A', 'P', 0, {'A', "1406031512304507"}},
        {true,
         'T',
         'P',
         0,
         {'T', "04060315123045"
               "00123"
               "10INFO"}},
        {true,
         'V',
         'I',
         0,
         {'T', "24060315123045"
               "00123"
               "10INFO"}},
        {true,
         'R',
         'X',
         0,
         {'R', "14060315123045"
               "00123"
               "10INFO"
               "07"}},
    };
    for (const Case& c : cases) {
        p.mode = c.mode;
        p.punchType = c.punchType;
        p.flags = static_cast<unsigned char>(c.flags);
        p.reason = 7;
        const PunchText t = FormatPunch(p, PunchType(p, false), c.access, 5);
        EXPECT_EQ((Answer{t.command, t.payload}), c.text) << c.mode << c.flags;
    }
    // A space inside the code becomes a zero; exits are 1; real time is type 3.
    TimbRecord q = Punch("1 2", "20261231235959", 'U');
    const PunchText t = FormatPunch(q, PunchType(q, true), false, 5);
    EXPECT_EQ((Answer{t.command, t.payload}), (Answer{'3', "2612312359"
                                                           "0000102"
                                                           "11"}));
}

TEST_F(ProtCmd, PollUploadsConfirmsRefusesAndWaits) {
    ASSERT_EQ(timb->Add(Punch("111", "20260101080000")), 0);
    ASSERT_EQ(timb->Add(Punch("222", "20260101090000")), 0);
    // Refused: answered "5", not confirmed, sent again at the next poll.
    Send('9');
    Send('8');
    EXPECT_EQ(link.Dispatch(false, tunnelByte), 1);
    EXPECT_EQ(Answers(), (A{{'4', "26010108000000111"
                                  "10"},
                            {'5', ""}}));
    // Waited twice, then accepted: two "2r", then "5"; confirmed.
    Send('9');
    Send('w');
    Send('w');
    Send('4');
    EXPECT_EQ(link.Dispatch(false, tunnelByte), 0);
    EXPECT_EQ(Answers(), (A{{'4', "26010108000000111"
                                  "10"},
                            {'2', "r"},
                            {'2', "r"},
                            {'5', ""}}));
    // Accepted at once: nothing more from the terminal.
    Send('9');
    Send('4');
    EXPECT_EQ(link.Dispatch(false, tunnelByte), 0);
    EXPECT_EQ(Answers(), (A{{'4', "26010109000000222"
                                  "10"}}));
    EXPECT_EQ(timb->GetRp(), timb->GetWp());
    // No answer at all: the punch stays.
    ASSERT_EQ(timb->Add(Punch("333", "20260101100000")), 0);
    Send('9');
    EXPECT_EQ(link.Dispatch(false, tunnelByte), 1);
    EXPECT_NE(timb->GetRp(), timb->GetWp());
}

// The thread reads in one-second slices; the host still has the whole answer time (3 reads of
// 10 s) for its verdict. Each read of the fake link stands for one slice that ran out, so the
// test needs no clock: the host below answers after 8 empty slices, or never; a pause or a
// shutdown ends the wait early.
TEST_F(ProtCmd, VerdictWaitsTheWholeAnswerTimeInSlices) {
    struct Case {
        const char* name;
        int answerAfter;    // empty slices before the host's "4"; -1: never
        int interruptAfter; // slices before the thread must stop; -1: never
        int dispatched;     // Dispatch's result
        int reads;          // reads after the poll
        bool confirmed;
    } cases[] = {
        {"host answers after 8 s", 8, -1, 0, 9, true},
        {"host answers on the last slice", 29, -1, 0, 30, true},
        {"host silent for the whole wait", -1, -1, 1, 30, false},
        {"pause or shutdown during the wait", -1, 2, 1, 2, false},
    };
    link.SetReceiveTimeout(1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(timb->Add(Punch("111", "20260101080000")), 0);
        int reads = -1; // the poll's own read is not a slice of the wait
        link.beforeRead = [&] {
            if (++reads == c.answerAfter + 1 && c.answerAfter >= 0) link.Push(Frame('4', ""));
        };
        link.SetInterrupt([&] { return c.interruptAfter >= 0 && reads >= c.interruptAfter; });
        Send('9');
        EXPECT_EQ(link.Dispatch(false, tunnelByte), c.dispatched);
        EXPECT_EQ(reads, c.reads);
        // The punch went out once; an accepting verdict needs no answer.
        EXPECT_EQ(Answers(), (A{{'4', "26010108000000111"
                                      "10"}}));
        EXPECT_EQ(timb->GetRp() == timb->GetWp(), c.confirmed);
        link.beforeRead = nullptr;
        link.SetInterrupt(nullptr);
        if (!c.confirmed) {
            // The verdict that comes after the wait is not answered as a command; the punch
            // goes out again at the next poll.
            Send('4');
            EXPECT_EQ(link.Dispatch(false, tunnelByte), 0);
            EXPECT_EQ(Answers(), A{});
            EXPECT_TRUE(Logged("Late answer '4' ignored"));
            Send('9');
            Send('4');
            EXPECT_EQ(link.Dispatch(false, tunnelByte), 0);
            EXPECT_EQ(Answers().size(), 1u);
        }
        // Confirmed once: nothing left to send.
        EXPECT_EQ(Run('9'), (A{{'2', "r"}}));
    }
}

TEST_F(ProtCmd, PunchWithControlBytesGoesOutMendedAndTheNextFollows) {
    TimbRecord bad = Punch("111", "20260101080000");
    std::memcpy(bad.info, "A\rB\x01", 4);
    bad.version = '\x02';
    const int slot = timb->GetWp();
    ASSERT_EQ(timb->Add(bad), 0);
    ASSERT_EQ(timb->Add(Punch("222", "20260101090000")), 0);
    // The carriage return and the other control bytes travel as '?'; the version byte reads
    // as '9', the start-up check's repair.
    Send('9');
    Send('4');
    EXPECT_EQ(link.Dispatch(false, tunnelByte), 0);
    EXPECT_EQ(Answers(), (A{{'4', "26010108000000111"
                                  "90A?B?"}}));
    Send('9');
    Send('4');
    EXPECT_EQ(link.Dispatch(false, tunnelByte), 0);
    EXPECT_EQ(Answers(), (A{{'4', "26010109000000222"
                                  "10"}}));
    EXPECT_EQ(timb->GetRp(), timb->GetWp());
    EXPECT_FALSE(Logged("not sent"));
    // The store keeps what was written.
    TimbRecord stored;
    ASSERT_EQ(timb->Read(slot, stored, false), 0);
    EXPECT_EQ(std::string(stored.info, 4), "A\rB\x01");
    EXPECT_EQ(stored.version, '\x02');
}

TEST_F(ProtCmd, AccessModeAsksForInitialisationFirst) {
    Targets(true);
    access.initialised = false;
    EXPECT_EQ(Run('9'), (A{{'2', "i"}}));
    EXPECT_EQ(Run('i'), (A{{'5', ""}}));
    EXPECT_TRUE(access.initialised);
    EXPECT_EQ(Run('9'), (A{{'2', "r"}}));
    EXPECT_EQ(Run('r'), (A{{'5', ""}}));
    EXPECT_FALSE(access.initialised);
}

TEST_F(ProtCmd, TablesGoToTheAccessTables) {
    Targets(true);
    EXPECT_EQ(Run('T', "01AB"), (A{{'5', ""}}));
    EXPECT_EQ(Run('g', ""), (A{{'5', ""}}));
    EXPECT_EQ(Run('K', ""), (A{{'5', ""}}));
    EXPECT_EQ(Run('v', ""), (A{{'5', ""}}));
    EXPECT_EQ(access.tables, (std::vector<std::string>{"T01AB", "clear G"}));
    EXPECT_EQ(access.purgedEmployees, 1);
    EXPECT_EQ(access.purgedVisitors, 1);
}

TEST_F(ProtCmd, VisitorRecordBits) {
    Targets(true);
    // code, version 7, flag S, 31/12/2099 as YYMMDD, profile 12, group 34.
    EXPECT_EQ(Run('V', "00042"
                       "7"
                       "S"
                       "991231"
                       "12"
                       "34"),
              (A{{'5', ""}}));
    ASSERT_EQ(access.visitor.size(), 14u);
    EXPECT_EQ(std::string(access.visitor.begin(), access.visitor.begin() + 5), "00042");
    EXPECT_EQ(access.visitor[8], 0x17);
    EXPECT_EQ(access.visitor[9], 31);
    EXPECT_EQ(access.visitor[10], 12);
    EXPECT_EQ(access.visitor[11], 99);
    EXPECT_EQ(access.visitor[12], 12);
    EXPECT_EQ(access.visitor[13], 34);
    // A letter where a number belongs: refused, still done.
    access.visitor.clear();
    EXPECT_EQ(Run('V', "00042"
                       "7"
                       "S"
                       "99123X"
                       "12"
                       "34"),
              (A{{'5', ""}}));
    EXPECT_TRUE(access.visitor.empty());
}

TEST_F(ProtCmd, EmployeeRecordBits) {
    Targets(true);
    std::string p = "00042"
                    "3"
                    "SNS"
                    "1234";
    for (int g = 0; g < 3; ++g)
        p += "2601" + std::to_string(10 + g) + "01020304050607";
    for (int g = 0; g < 3; ++g)
        p += "26020" + std::to_string(g + 1) + "4" + std::to_string(g);
    p += "271231"
         "09";
    ASSERT_EQ(p.size(), 105u);
    EXPECT_EQ(Run('L', p), (A{{'5', ""}}));
    const Bytes& r = access.employee;
    ASSERT_EQ(r.size(), 59u);
    EXPECT_EQ(std::string(r.begin(), r.begin() + 5), "00042");
    EXPECT_EQ(std::string(r.begin() + 8, r.begin() + 12), "1234");
    EXPECT_EQ(r[12], 0x53); // version 3, bits 4 and 6
    for (int g = 0; g < 3; ++g) {
        EXPECT_EQ(r[13 + 10 * g], 10 + g);
        EXPECT_EQ(r[14 + 10 * g], 1);
        EXPECT_EQ(r[15 + 10 * g], 26);
        EXPECT_EQ(r[16 + 10 * g], 1);
        EXPECT_EQ(r[22 + 10 * g], 7);
        EXPECT_EQ(r[43 + 4 * g], g + 1);
        EXPECT_EQ(r[44 + 4 * g], 2);
        EXPECT_EQ(r[46 + 4 * g], 40 + g);
    }
    EXPECT_EQ(r[55], 31);
    EXPECT_EQ(r[56], 12);
    EXPECT_EQ(r[57], 27);
    EXPECT_EQ(r[58], 9);
}

TEST_F(ProtCmd, WhiteListEntryGoesToTheBadgeList) {
    EXPECT_EQ(Run('L', "12345"
                       "2"),
              (A{{'5', ""}}));
    const BadgeRecord* r = badges->FindWhite("12345");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->version, '2');
    EXPECT_EQ(Run('L', "123"), (A{{'5', ""}})); // too short: reported, nothing stored
    EXPECT_EQ(badges->GetCount(), 1);
    EXPECT_EQ(Run('K'), (A{{'5', ""}}));
    EXPECT_EQ(badges->FindWhite("12345"), nullptr);
}

TEST_F(ProtCmd, SameRecoveryWithinTheGuardIsIgnored) {
    EXPECT_EQ(Run('3', "2601010800"), (A{{'5', ""}}));
    EXPECT_TRUE(timb->IsRestartPending());
    EXPECT_EQ(Run('3', "2601010800"), (A{{'6', ""}})); // pending
    EXPECT_EQ(timb->Restart(), 0);
    EXPECT_EQ(Run('3', "2601010800"), (A{{'5', ""}})); // same text: ignored
    EXPECT_FALSE(timb->IsRestartPending());
    EXPECT_EQ(Run('3', "2601010900"), (A{{'5', ""}}));
    EXPECT_TRUE(timb->IsRestartPending());
    EXPECT_STREQ(link.Commands().GetLastRecovery(), "2601010900");
}

TEST_F(ProtCmd, TimeSettingMovesTheTerminalsClock) {
    const int64_t before = Now();
    settings.tzProt = 100;
    link.Configure(settings);
    EXPECT_EQ(Run('2', "300101120000"), (A{{'5', ""}}));
    EXPECT_LT(std::llabs(Now() - before), 5);
    settings.tzProt = 0; // the host's own zone
    settings.servTz = "UTC0";
    settings.servStartDst = "0";
    settings.servEndDst = "0";
    link.Configure(settings);
    EXPECT_EQ(Run('2', "300101120000"), (A{{'5', ""}}));
    BrokenTime tm;
    GetUtcNow(&tm);
    EXPECT_EQ(tm.tm_year, 130);
    EXPECT_EQ(tm.tm_hour, 12);
    settings.tzProt = 2; // the terminal's local time is the host's plus 2 hours
    link.Configure(settings);
    EXPECT_EQ(Run('2', "300101120000"), (A{{'5', ""}}));
    GetLocalNow(&tm);
    EXPECT_EQ(tm.tm_year, 130);
    EXPECT_EQ(tm.tm_hour, 14);
    EXPECT_FALSE(GetRealClock());
    EXPECT_EQ(Run('2', "301301120000"), (A{{'5', ""}})); // month 13 refused
    GetLocalNow(&tm);
    EXPECT_EQ(tm.tm_mon, 0);
    SetTime(before);
}

TEST_F(ProtCmd, ProtocolSwitchAnswersInTheOldVersion) {
    EXPECT_EQ(Run('P', "5"), (A{{'P', ""}}));
    EXPECT_EQ(link.GetVersion(), 5);
}

TEST_F(ProtCmd, ProtocolSwitchToAVersionWithoutFramesIsRefused) {
    for (const char* version : {"7", "x", "15"}) {
        EXPECT_EQ(Run('P', version), (A{{'4', ""}})) << version;
        EXPECT_EQ(link.GetVersion(), 1) << version;
    }
}

TEST_F(ProtCmd, TunnelCarriesKeysAndOutput) {
    FakeConsole console;
    ProtTargets t;
    t.timb = timb.get();
    t.console = &console;
    link.SetTargets(t);
    EXPECT_EQ(Run('*', "TC"), (A{{'*', "TC"}}));
    for (const char* key : {"TK6C", "TK73", "TK0D"})
        EXPECT_EQ(Run('*', key), (A{{'*', "TK"}}));
    EXPECT_EQ(tunnelByte, 0x0D);
    EXPECT_EQ(Run('*', "TKZZ"), (A{{'*', "TK"}}));
    EXPECT_EQ(tunnelByte, -1);
    ASSERT_EQ(console.lines.size(), 1u);
    EXPECT_EQ(console.lines[0].second, "ls");
    EXPECT_EQ(Run('9'), (A{{'*', "TD72616E206C730D0A"}}));
    EXPECT_EQ(Run('9'), (A{{'2', "r"}}));
    // A writer on another thread is let go once a poll carried its bytes.
    int result = -2;
    std::thread writer([&] { result = link.TunnelWrite("\xFFz", 2); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Run('9'), (A{{'*', "TDFF7A"}}));
    writer.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Run('*', "TD"), (A{{'*', "TD"}}));
    EXPECT_EQ(link.TunnelWrite("x", 1), -1); // closed
}

TEST_F(ProtCmd, LongTunnelOutputIsSplitAcrossPolls) {
    FakeConsole console;
    console.answer = [](const std::string&) { return std::string(450, 'a'); };
    ProtTargets t;
    t.console = &console;
    link.SetTargets(t);
    Run('*', "TC");
    Run('*', "TK0D");
    size_t total = 0;
    for (int i = 0; i < 3; ++i) {
        const A a = Run('9');
        ASSERT_EQ(a.size(), 1u);
        ASSERT_EQ(a[0].letter, '*');
        EXPECT_LE(a[0].payload.size(), 2u + 2 * CProtByte::kTunnelChunk);
        total += (a[0].payload.size() - 2) / 2;
    }
    EXPECT_EQ(total, 450u);
}

// Every opening is a session of its own (the console greets it afresh and its lines carry its
// number); keys from another host never reach it; a host that goes silent leaves none behind.
TEST_F(ProtCmd, TunnelSessions) {
    FakeConsole console;
    console.greeting = "Login :";
    ProtTargets t;
    t.console = &console;
    link.SetTargets(t);
    const auto type = [&](const char* keys) {
        for (const char* k = keys; *k != 0; ++k) {
            char payload[8];
            std::snprintf(payload, sizeof payload, "TK%02X", static_cast<unsigned char>(*k));
            Run('*', payload);
        }
    };
    struct Step {
        const char* peer;
        const char* command; // "*" payload; "silence": the host stops talking
        A answer;
        size_t sessions; // sessions opened so far
    } steps[] = {
        {"10.0.0.1", "TC", {{'*', "TC"}}, 1},
        {"10.0.0.2", "TK61", {{'4', ""}}, 1}, // another host's key
        {"10.0.0.1", "TC", {{'4', ""}}, 1},   // the second *TC closes
        {"10.0.0.1", "TK61", {{'*', "TK"}}, 1},
        {"10.0.0.2", "TC", {{'*', "TC"}}, 2}, // the other host opens a session of its own
        {"10.0.0.2", "TD", {{'*', "TD"}}, 2},
        {"10.0.0.1", "TC", {{'*', "TC"}}, 3},
        {"10.0.0.1", "silence", {}, 3},
        {"10.0.0.1", "TK61", {{'*', "TK"}}, 3}, // closed by the silence: nothing runs
    };
    settings.timerOnline = 100;
    link.Configure(settings);
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.peer) + " " + step.command);
        link.peer = step.peer;
        if (std::string(step.command) == "silence") {
            while (link.IsOnline())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(link.Dispatch(false, tunnelByte), 1);
            EXPECT_FALSE(link.IsTunnelOpen());
        } else {
            EXPECT_EQ(Run('*', step.command), step.answer);
        }
        EXPECT_EQ(console.opened.size(), step.sessions);
    }
    EXPECT_TRUE(console.lines.empty());
    // Lines carry the session they were typed in; the greeting goes out first.
    link.peer = "10.0.0.1";
    Run('*', "TC");
    type("x\r");
    ASSERT_EQ(console.lines.size(), 1u);
    EXPECT_EQ(console.lines[0].first, console.opened.back());
    EXPECT_NE(console.opened[0], console.opened[1]);
    EXPECT_NE(console.opened[1], console.opened[2]);
    EXPECT_EQ(Run('9'), (A{{'*', "TD4C6F67696E203A72616E20780D0A"}}));
}

TEST_F(ProtCmd, RealTimeCheckWaitsForTheHostsVerdict) {
    TimbRecord p = Punch("777", "20260101080000");
    int result = -2;
    std::thread terminal([&] { result = link.OnlineCheck(p); });
    while (link.Request().GetGeneration() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Send('9');
    Send('8'); // refused
    link.Dispatch(false, tunnelByte);
    terminal.join();
    EXPECT_EQ(Answers(), (A{{'3', "26010108000000777"
                                  "10"},
                            {'5', ""}}));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(p.mode, 'R');
    EXPECT_EQ(p.reason, 99);
    EXPECT_EQ(p.flags & 1, 1);
    // Punches waiting: no check at all.
    ASSERT_EQ(timb->Add(Punch("888", "20260101090000")), 0);
    EXPECT_EQ(link.OnlineCheck(p), -1);
}

TEST_F(ProtCmd, ALateCompletionNeverAnswersTheNextRequest) {
    settings.requestWaitMs = 150;
    link.Configure(settings);
    link.waitMs = 2000;
    // First request: taken by the poll, but the host answers after the script gave up.
    int first = -2;
    std::string firstMessage;
    std::thread script([&] { first = link.OnlineRequest('Q', "ABC", firstMessage); });
    while (link.Request().GetGeneration() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int reads = 0;
    link.beforeRead = [&] {
        if (++reads != 2) return; // the poll itself, then the answer to "?"
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        link.Push(Frame('%', "m01 051" + std::string("HELLO").append(27, ' ')));
    };
    Send('9');
    link.Dispatch(false, tunnelByte); // sends "?", waits, takes the late message
    script.join();
    link.beforeRead = nullptr;
    EXPECT_EQ(first, -1);
    EXPECT_EQ(firstMessage, "Errore di comunicazione");
    EXPECT_EQ(Answers(), (A{{'?', "QABC"}, {'5', ""}}));
    // Second request: its own answer ("2", negative), not the late message of the first.
    int second = -2;
    std::string secondMessage;
    settings.requestWaitMs = 5000;
    link.Configure(settings);
    // Read before the script starts: a fast script would otherwise have moved it already and
    // the wait below would never end.
    const uint32_t g1 = link.Request().GetGeneration();
    std::thread script2([&] { second = link.OnlineRequest('Q', "DEF", secondMessage); });
    while (link.Request().GetGeneration() == g1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // it would have taken a stale post
    Send('9');
    Send('2');
    link.Dispatch(false, tunnelByte);
    script2.join();
    EXPECT_EQ(second, 0);
    EXPECT_EQ(vars.GetInt("ONLINEFLAG"), 0);
}

TEST_F(ProtCmd, MessageAndRecordListAnswers) {
    // "M" requests go out as "E"; "6" is a positive answer.
    std::string message;
    int result = -2;
    std::thread script([&] { result = link.OnlineRequest('M', "hello", message); });
    while (link.Request().GetGeneration() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Send('9');
    Send('6', "OK");
    link.Dispatch(false, tunnelByte);
    script.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(Answers(), (A{{'E', "hello"}, {'5', ""}}));
    // A list of two records into "online.txt".
    auto record = [](int seq, const std::string& text) {
        char head[16];
        std::snprintf(head, sizeof head, "v%02d 101", seq);
        std::string r = head + text;
        r.resize(41, ' ');
        return r + "02"; // the count at offset 41 (short layout)
    };
    const uint32_t g = link.Request().GetGeneration();
    std::thread script2([&] { result = link.OnlineRequest('L', "", message); });
    while (link.Request().GetGeneration() == g)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Send('9');
    Send('%', record(1, "first"));
    Send('%', record(2, "second"));
    link.Dispatch(false, tunnelByte);
    script2.join();
    EXPECT_EQ(result, 2);
    std::ifstream in(dir / std::string("online.txt"));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "first\nsecond\n");
    EXPECT_EQ(vars.GetInt("ONLINETOUT"), 10);
    EXPECT_EQ(vars.GetInt("ONLINEBEEP"), 1);
}

TEST_F(ProtCmd, SilenceClearsTheFlagOnTimeAndCancelsTheRequest) {
    settings.timerOnline = 100;
    link.Configure(settings);
    EXPECT_FALSE(link.IsOnline());
    Run('D');
    EXPECT_TRUE(link.IsOnline());
    std::string message;
    int result = -2;
    std::thread script([&] { result = link.OnlineRequest('Q', "x", message); });
    script.join(); // nobody polls: the request's own wait notices the silence
    EXPECT_EQ(result, -1);
    EXPECT_EQ(message, "Errore di trasmissione");
    EXPECT_FALSE(link.IsOnline());
}

} // namespace
