// The terminal's script commands over a real punch store, badge list and terminal thread:
// a PIN typed into an input field and stored with the punch, the export a host reads, the
// other punch-store operations, list imports, the host's on-line request and the outputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/badges.h"
#include "core/cfgterm.h"
#include "core/termcontext.h"
#include "core/termio.h"
#include "core/thgroup.h"
#include "core/timb.h"
#include "core/vars.h"
#include "fakeports.h"
#include "logcapture.h"
#include "readers/cardreader.h"
#include "script/scrcmd.h"
#include "script/scrhost.h"
#include "script/script.h"
#include "tempdir.h"
#include "terminal/scrbadge.h"
#include "terminal/scrterm.h"
#include "terminal/thterm.h"
#include "vireo/display/graphw.h"

namespace {

namespace fs = std::filesystem;

const int commandsAdded =
    (RegisterGeneralCommands(), RegisterBadgeCommands(), RegisterTermCommands(), 1);

// A host link whose answer to an on-line request the test sets.
class FakeHost : public HostLink {
public:
    int answer = -1;
    std::string text = "Errore di comunicazione";
    std::vector<std::pair<int, std::string>> asked;
    bool IsConnected() const override { return true; }
    int OnlineCheck(TimbRecord&) override { return -1; }
    int OnlineRequest(int type, const char* request, std::string& message) override {
        asked.emplace_back(type, request);
        message = text;
        return answer;
    }
};

// A reader whose thread never runs: scripts read and change its state only.
class IdleReader : public CardReader {
public:
    IdleReader(int number, const TermContext& context) : CardReader(number, context) {}
    void GoOnline() { SetOnline(true); }
};

// Three reader slots, the middle one empty.
class TwoReaders : public ReaderList {
public:
    explicit TwoReaders(const TermContext& context) : first(0, context), third(2, context) {}
    int Count() const override { return 3; }
    CardReader* Get(int n) const override {
        if (n == 0) return const_cast<IdleReader*>(&first);
        if (n == 2) return const_cast<IdleReader*>(&third);
        return nullptr;
    }
    bool GetState(int, bool&, long&) const override { return false; }
    IdleReader first;
    IdleReader third;
};

// Records the badges readers hand over, without holding them.
class RecordingTarget : public CBadgeTarget {
public:
    std::vector<std::string> badges;
    int Deliver(CardReader*, const char* text) override {
        badges.emplace_back(text);
        return 0;
    }
};

class TermCommands : public ::testing::Test {
protected:
    TermCommands() : previousDir_(fs::current_path()) { fs::current_path(dir_.Path()); }
    ~TermCommands() override {
        CThreadTerm::MarkTermThread(false);
        term_.reset();
        scripts_.reset();
        context_.reset();
        timb_.reset();
        badges_.reset();
        config_.reset();
        gr = previousDisplay_;
        fs::current_path(previousDir_);
        ResetGroup();
    }
    void SetUp() override {
        CThreadTerm::MarkTermThread(true);
        CGWindows::SetDefaultWidth(320);
        CGWindows::SetDefaultHeight(240);
        display_ = std::make_unique<CGWindows>(true);
        previousDisplay_ = gr;
        gr = display_.get();
        Write("config.ini", "[EVENT]\nTIMB=timb.scr\n");
        Write("timb.scr", "");
        config_ = std::make_unique<CConfigFileTerm>("config.ini");
        BadgeSettings b = BadgeSettingsFromConfig(*config_);
        b.file = "badge.dat";
        badges_ = std::make_unique<CBadges>(b);
        TimbSettings t;
        t.dir = ".";
        t.size = 64;
        t.format = "%B %X";
        t.badgeLen = 5;
        t.exportFile = "export.txt";
        timb_ = std::make_unique<CTimb>(t);
        ASSERT_EQ(timb_->Check(), 0);
        context_ = std::make_unique<TermContext>(*config_);
        context_->badges = badges_.get();
        context_->punches = timb_.get();
        context_->host = &host_;
        context_->outputs = &outputs_;
        scripts_ = std::make_unique<CTermScriptHost>(*context_);
        context_->scripts = scripts_.get();
        term_ = std::make_unique<CThreadTerm>(*context_);
        context_->badgeTarget = term_.get();
        context_->terminal = term_.get();
    }

    static void Write(const std::string& name, const std::string& text) {
        std::ofstream(name, std::ios::binary | std::ios::trunc) << text;
    }
    static std::string Read(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string Var(const char* name) {
        std::string v;
        return gVars->Get(name, v) ? v : "<absent>";
    }
    int Line(const std::string& text) {
        CScript script("", scripts_.get());
        return script.ExecuteLine(text);
    }
    int RunScript(const std::string& text) {
        Write("run" + std::to_string(++runs_) + ".scr", text);
        CScript script("", scripts_.get());
        return script.Run("run" + std::to_string(runs_) + ".scr");
    }
    // A reader thread hands a badge over and waits for its acknowledgement.
    void HandOver(const char* text) {
        reader_ = std::async(std::launch::async,
                             [this, t = std::string(text)] { return term_->Deliver(nullptr, t.c_str()); });
    }
    bool Logged(const std::string& text) {
        for (const auto& m : log_.Messages())
            if (m.find(text) != std::string::npos) return true;
        return false;
    }

    TempDir dir_;
    fs::path previousDir_;
    LogCapture log_{kLevelInfo};
    std::unique_ptr<CGWindows> display_;
    CGraphics* previousDisplay_ = nullptr;
    std::unique_ptr<CConfigFileTerm> config_;
    std::unique_ptr<CBadges> badges_;
    std::unique_ptr<CTimb> timb_;
    FakeHost host_;
    FakePorts ports_;
    CTermIo outputs_{ports_};
    std::unique_ptr<TermContext> context_;
    std::unique_ptr<CTermScriptHost> scripts_;
    std::unique_ptr<CThreadTerm> term_;
    std::future<int> reader_;
    int runs_ = 0;
};

// What the terminal is for: a badge, a PIN typed into an input field, the punch stored with
// it, and the punches exported to the file the host collects.
TEST_F(TermCommands, PinEntryStoredWithThePunchAndExportedForTheHost) {
    const std::string pinEntry = "BADGE READ 5000 _B\n"
                                 "IF %_B ne 0 END\n"
                                 "KEYSEND 4 2 \\013\n"
                                 "NUMFIELD 10 10 _PIN 4\n"
                                 "GETFIELD 5000 _R\n"
                                 "TIMB WRITE %_PIN\n"
                                 "BADGE ACK\n";
    HandOver(">12345");
    ASSERT_EQ(RunScript(pinEntry), 0);
    EXPECT_EQ(reader_.get(), 0);
    EXPECT_EQ(Var("_R"), "0");
    // The bypass of the access check can be typed as well.
    HandOver(">67890");
    ASSERT_EQ(RunScript("BADGE READ 5000 _B\nKEYSEND ++++\\013\nNUMFIELD 0 0 _PIN 4\n"
                        "GETFIELD 5000 _R\nTIMB WRITE %_PIN\nBADGE ACK\n"),
              0);
    EXPECT_EQ(reader_.get(), 0);
    ASSERT_EQ(Line("TIMB EXPORT"), 0);
    EXPECT_EQ(Read("export.txt"), "12345 4200\n67890 ++++\n");
    // Exported, not yet archived: a second export hands out the same punches.
    ASSERT_EQ(Line("TIMB EXPORT"), 0);
    EXPECT_EQ(Read("export.txt"), "12345 4200\n67890 ++++\n");
    ASSERT_EQ(Line("TIMB ARCHIVE"), 0);
    EXPECT_TRUE(Logged("End Timb Archive count 2"));
    ASSERT_EQ(Line("TIMB EXPORT"), 0);
    EXPECT_EQ(Read("export.txt"), "");
}

TEST_F(TermCommands, QueryAndRestartOfTheStore) {
    for (const char* code : {">11111", ">22222", ">11133"}) {
        HandOver(code);
        ASSERT_EQ(RunScript("BADGE READ 5000 _B\nTIMB WRITE x\nBADGE ACK\n"), 0);
        ASSERT_EQ(reader_.get(), 0);
    }
    ASSERT_EQ(Line("TIMB QUERY _Q query.txt *B 0 111*"), 0);
    EXPECT_EQ(Var("_Q"), "2");
    EXPECT_EQ(Var("QUERY_FIRST"), "11133");
    EXPECT_EQ(Var("QUERY_LAST"), "11111");
    EXPECT_EQ(Read("query.txt"), "11133\n11111\n");
    ASSERT_EQ(Line("TIMB QUERY _Q * *B 1"), 0);
    EXPECT_EQ(Var("_Q"), "1");
    // The query's output is a file rule like any other: never a state file of the terminal.
    EXPECT_EQ(Line("TIMB QUERY _Q ../q.txt"), 1);
    const struct {
        const char* line;
        int result;
    } restarts[] = {
        {"TIMB RESTART 2024x", 1},
        {"TIMB RESTART 123456789012345", 1},
        {"TIMB RESTART 20240301", 0},
        {"TIMB RESTART 20240302", 1}, // one is pending
    };
    for (const auto& r : restarts)
        EXPECT_EQ(Line(r.line), r.result) << r.line;
    EXPECT_TRUE(timb_->IsRestartPending());
    EXPECT_EQ(Line("TIMB NOPE"), 1);
}

TEST_F(TermCommands, ExportToAFileThatCannotBeWrittenFails) {
    fs::create_directory("export.txt");
    EXPECT_EQ(Line("TIMB EXPORT"), 1);
    EXPECT_TRUE(Logged("TIMB EXPORT failed"));
}

TEST_F(TermCommands, ImportIntoTheBadgeAndUserLists) {
    Write("list.txt", "A W 12345 0\nA W 67890 1\n");
    ASSERT_EQ(Line("IMPORT badge list.txt"), 0);
    EXPECT_TRUE(Logged("Importated 2 badge from list.txt"));
    EXPECT_EQ(badges_->GetCount(), 2);
    EXPECT_EQ(Line("IMPORT user list.txt"), 1); // no user list in this terminal
    EXPECT_EQ(Line("IMPORT badge missing.txt"), 1);
    EXPECT_TRUE(Logged("Errore import badge from missing.txt"));
    EXPECT_EQ(Line("IMPORT badge ../list.txt"), 1);
    EXPECT_EQ(Line("IMPORT nope list.txt"), 1);
    EXPECT_EQ(Line("IMPORT badge"), 1);
}

TEST_F(TermCommands, OnlineRequestGoesToTheHostLink) {
    host_.answer = 1;
    host_.text = "Benvenuto";
    ASSERT_EQ(Line("ONLINE Q 12345"), 0);
    ASSERT_EQ(host_.asked.size(), 1u);
    EXPECT_EQ(host_.asked[0].first, 'Q');
    EXPECT_EQ(host_.asked[0].second, "12345");
    EXPECT_EQ(Var("ONLINEFLAG"), "1");
    EXPECT_EQ(Var("ONLINEMSG"), "Benvenuto");
    context_->host = &NoHostLink();
    ASSERT_EQ(Line("ONLINE Q 1"), 0);
    EXPECT_EQ(Var("ONLINEFLAG"), "-1");
    EXPECT_EQ(Var("ONLINEMSG"), "Errore di comunicazione");
}

TEST_F(TermCommands, OutputsAndInputs) {
    const struct {
        const char* line;
        int word;
    } steps[] = {
        {"OUT 5 1", 5}, {"OUT 4 0", 1}, {"OUT 3 2", 2}, {"OUT 1 7", 2},
    };
    for (const auto& step : steps) {
        ASSERT_EQ(Line(step.line), 0) << step.line;
        EXPECT_EQ(outputs_.GetOutput(), step.word) << step.line;
    }
    ASSERT_EQ(Line("INOUT _O"), 0);
    EXPECT_EQ(Var("_O"), "2");
    ASSERT_EQ(Line("IN _I"), 0);
    EXPECT_EQ(Var("_I"), "255");
    // The inputs pass through the hook a field bus installs.
    outputs_.SetInputHook([](int word) { return word & ~0x08; });
    ASSERT_EQ(Line("IN _I"), 0);
    EXPECT_EQ(Var("_I"), "247");
    EXPECT_EQ(Line("OUT 1"), 1);
}

TEST_F(TermCommands, DelayedOutputsAreCountedInTicks) {
    ASSERT_EQ(Line("OUTASYNC 12 1 1200"), 0); // lowest bit of 12: output 2, (1200+250)/500 = 2
    ASSERT_EQ(Line("OUTASYNC 65536 1 0"), 0); // no output among 0..15: only a warning
    EXPECT_TRUE(Logged("OutAsync 65536,1,0"));
    EXPECT_EQ(Line("OUTASYNC 4 1"), 1);
    outputs_.Tick();
    EXPECT_EQ(outputs_.GetOutput(), 0);
    outputs_.Tick();
    EXPECT_EQ(outputs_.GetOutput(), 4);
    ASSERT_EQ(Line("OUTASYNC 4 0 0"), 0); // at least one tick
    outputs_.Tick();
    EXPECT_EQ(outputs_.GetOutput(), 0);
}

TEST_F(TermCommands, ReaderHeadDirectionAndState) {
    TwoReaders readers(*context_);
    context_->readers = &readers;
    readers.third.GoOnline();
    ASSERT_EQ(Line("VARSET"), 0); // the variables exist from the first statement on
    const struct {
        const char* line;
        int result;
        const char* value; // of _H afterwards (null: not set by this line)
        const char* logged;
    } cases[] = {
        {"HEAD getdir 0 _H", 0, "0", "head getdir 0 0"},
        {"HEAD putdir 0 1", 0, nullptr, "head putdir 0 1"},
        {"HEAD getdir 0 _H", 0, "1", "head getdir 0 1"},
        // Any word but putdir and status reads the direction.
        {"HEAD which 0 _H", 0, "1", "head getdir 0 1"},
        {"HEAD PUTDIR 2 2", 0, nullptr, "head putdir 2 2"},
        {"HEAD getdir 2 _H", 0, "2", "head getdir 2 2"},
        {"HEAD status 0 _H", 0, "0", nullptr},
        {"HEAD status 2 _H", 0, "1", nullptr},
        // An empty slot, slots past the readers (10 is the default head), a negative head.
        {"HEAD getdir 1 _H", 1, nullptr, "head XXXdir 1 inesistente"},
        {"HEAD putdir 3 1", 1, nullptr, "head XXXdir 3 inesistente"},
        {"HEAD status 10 _H", 1, nullptr, "head XXXdir 10 inesistente"},
        {"HEAD getdir -1 _H", 1, nullptr, "head XXXdir -1 inesistente"},
        {"HEAD getdir 0", 1, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        gVars->Set("_H", "unset");
        EXPECT_EQ(Line(c.line), c.result) << c.line;
        EXPECT_EQ(Var("_H"), c.value != nullptr ? c.value : "unset") << c.line;
        if (c.logged != nullptr) {
            EXPECT_TRUE(Logged(c.logged)) << c.line;
        }
    }
    EXPECT_EQ(readers.first.GetDirection(), 1);
    EXPECT_EQ(readers.third.GetDirection(), 2);
    // The hand-over applies the direction set: reader 0 makes every badge an entry.
    RecordingTarget target;
    context_->badgeTarget = &target;
    ASSERT_EQ(readers.first.Deliver("<12345"), 0);
    ASSERT_EQ(Line("HEAD putdir 0 0"), 0);
    ASSERT_EQ(readers.first.Deliver("<67890"), 0);
    EXPECT_EQ(target.badges, (std::vector<std::string>{">12345", "<67890"}));
    context_->badgeTarget = term_.get();
    // A terminal without readers has no head at all.
    context_->readers = &NoReaders();
    EXPECT_EQ(Line("HEAD getdir 0 _H"), 1);
    EXPECT_TRUE(Logged("head XXXdir 0 inesistente"));
}

// An alarm goes into the store as a punch of type A carrying the alarm's number.
TEST_F(TermCommands, AlarmIsStoredAsAPunch) {
    ASSERT_EQ(Line("ALARM 7"), 0);
    EXPECT_EQ(Line("ALARM"), 1);
    TimbRecord punch;
    ASSERT_EQ(timb_->TakeNext(punch), 0);
    EXPECT_EQ(punch.punchType, 'A');
    EXPECT_EQ(std::string(punch.code, 2), "7 ");
    EXPECT_EQ(punch.direction, ' ');
    EXPECT_EQ(punch.state, 'A');
}

// BATTERY follows the battery monitor's mains state, and is left alone without a monitor.
TEST_F(TermCommands, BatteryVariableFollowsTheMainsState) {
    class Power : public PowerState {
    public:
        bool mains = true;
        bool OnMains() const override { return mains; }
    } power;
    ASSERT_EQ(Line("VARSET"), 0); // the variables exist from the first statement on
    gVars->Set("BATTERY", "untouched");
    ASSERT_EQ(Line("VARSET"), 0);
    EXPECT_EQ(Var("BATTERY"), "untouched");
    context_->power = &power;
    const struct {
        bool mains;
        const char* battery;
    } cases[] = {{true, "1"}, {false, "0"}};
    for (const auto& c : cases) {
        power.mains = c.mains;
        ASSERT_EQ(Line("VARSET"), 0);
        EXPECT_EQ(Var("BATTERY"), c.battery) << c.mains;
    }
    context_->power = nullptr;
}

TEST_F(TermCommands, ReaderSignalsNeedABadgeBeingProcessed) {
    for (const char* line : {"BADGERED 1", "BADGEGREEN 1", "BADGEYELLOW", "BADGECUSTOM 2",
                             "BADGEMSG 1 a b"})
        EXPECT_EQ(Line(line), 1) << line;
    EXPECT_TRUE(Logged("without badge"));
}

TEST_F(TermCommands, PunchTypeOfTheNextPunches) {
    ASSERT_EQ(Line("GETTIMBTYPE _T"), 0);
    EXPECT_EQ(Var("_T"), "1");
    ASSERT_EQ(Line("SETTIMBTYPE 2"), 0);
    ASSERT_EQ(Line("GETTIMBTYPE _T"), 0);
    EXPECT_EQ(Var("_T"), "2");
    EXPECT_EQ(config_->GetInt("TIMB", "TIMBTYPE"), 2);
}

TEST_F(TermCommands, ShutdownAndReloadAreRequested) {
    ASSERT_EQ(Line("RELOAD"), 0);
    EXPECT_TRUE(IsShutdownRequested());
    EXPECT_TRUE(IsReloadRequested());
}

} // namespace
