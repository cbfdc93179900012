// The terminal thread's badge steps driven from the test: a reader thread hands a badge over,
// the test (marked as the terminal thread) checks, processes, stores and acknowledges it.
#include <gtest/gtest.h>

#include <filesystem>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/badges.h"
#include "core/cfgterm.h"
#include "core/termcontext.h"
#include "logcapture.h"
#include "script/scrhost.h"
#include "terminal/scrbadge.h"
#include "script/script.h"
#include "tempdir.h"
#include "terminal/thterm.h"
#include "core/timb.h"
#include "core/vars.h"
#include "vireo/core/datetime.h"
#include "vireo/display/graphw.h"
#include "vireo/display/png.h"

namespace {

// The comma expression turns the call into an initialiser, so the registration runs during static
// initialisation, ahead of the tests that execute BADGE and TIMB lines.
const int badgeCommandsAdded = (RegisterBadgeCommands(), 1);

// The access check of mode A, as a test sets it.
class FakeAccess : public AccessCheck {
public:
    // Must be set before Validate is called, since calling an empty std::function throws. Open
    // fills it in the same branch that puts the fake into the context.
    std::function<void(TimbRecord& punch, const char* pin)> check;
    // The answer goes back through punch, which the check changes in place; the badge record is
    // ignored.
    void Validate(const BadgeRecord&, TimbRecord& punch, const char* pin) override {
        check(punch, pin);
    }
};

// A host link whose state and answer the test sets.
class FakeHost : public HostLink {
public:
    bool connected = false;
    std::function<int(TimbRecord&)> check;
    bool IsConnected() const override { return connected; }
    // Without a check the answer is -1, the same value TIMBONLINE shows when the host is not
    // asked. A test that must tell the two apart has to count the calls.
    int OnlineCheck(TimbRecord& punch) override { return check ? check(punch) : -1; }
};

// One case of the mode table: the fields down to timbScript set the terminal up, the rest are what
// BadgeWait must leave behind. The rows are filled by position, so a new field has to be added to
// each row at the same place.
struct Row {
    const char* name;
    const char* settings; // lines of config.ini
    const char* badge;
    const char* white; // codes on the white list, version after a colon ("12345:3")
    const char* black;
    char access; // mode the access check gives, 0 = no access-control tables
    const char* timbScript;
    char mode;
    int reason;
    // Tells a mode given by the access check from one reached without it: "A skipped by X" expects
    // T with 0 calls although the check would have answered R.
    int accessCalls;
    const char* list; // LIST afterwards ("" = not set)
};

// Owns a whole terminal made of separately built parts that refer to each other by plain pointer
// or reference. Open builds them from the bottom up, TearDown drops them from the top down, and
// the test's own thread plays the terminal thread while HandOver supplies the reader.
class TermThread : public ::testing::Test {
protected:
    // The scratch directory is the terminal's directory: its event scripts are its own.
    TermThread() : previousDir_(std::filesystem::current_path()) {
        // config.ini names the event scripts without a path, so they are found only while the
        // scratch directory is the current one.
        std::filesystem::current_path(dir_.Path());
    }
    // The body runs before the members are destroyed, so the process has left the scratch
    // directory by the time dir_ goes.
    ~TermThread() override { std::filesystem::current_path(previousDir_); }
    void SetUp() override {
        // Created once and kept for the whole run: script variables outlive a test, so a test that
        // counts in a variable or expects it empty has to set it first.
        if (gVars == nullptr) gVars = new CVars();
        // The BADGE and TIMB commands are refused on a thread without this mark;
        // BadgeCommandsRefusedOutsideTheTerminalThread takes it away to show that.
        CThreadTerm::MarkTermThread(true);
    }
    // The order matters: the terminal and the script host were built on the context, and the
    // context points at the store, the badge list and the configuration. The mode table also calls
    // this by hand between rows, so it has to work when some or all of the pointers are already
    // null.
    void TearDown() override {
        CThreadTerm::MarkTermThread(false);
        term_.reset();
        scripts_.reset();
        context_.reset();
        timb_.reset();
        badges_.reset();
        config_.reset();
        ResetGroup();
    }

    std::string Path(const char* name) { return dir_ / std::string(name); }

    void Write(const char* name, const std::string& text) {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // Open or a script reads it. Binary mode keeps each \n a single byte.
        std::ofstream(Path(name), std::ios::binary | std::ios::trunc) << text;
    }

    // A terminal over config.ini made of settings; the event scripts live in the directory.
    void Open(const std::string& settings, char access = 0, int size = 64) {
        // Each event key gets a script of its own name, as in TIMB=TIMB.scr. Whether an event has
        // a script then depends only on the test writing that file.
        std::string ini = "[EVENT]\n";
        for (const char* key : {"TIMB", "BADGEVALID", "BADGENOTVALID", "BADGEERROR", "TERMMAIN",
                                "TERMUPD", "AUTOEXEC", "SHUTDOWN", "SETUP", "KEYPRESSED"})
            ini += std::string(key) + "=" + key + ".scr\n";
        // These lines follow the [EVENT] section, so settings must start with a section header of
        // their own or they would be read as event keys.
        ini += settings;
        Write("config.ini", ini);
        config_ = std::make_unique<CConfigFileTerm>(Path("config.ini").c_str());
        BadgeSettings b = BadgeSettingsFromConfig(*config_);
        // Overrides whatever file the configuration gave, so the badge list stays in the scratch
        // directory.
        b.file = Path("badge.dat");
        badges_ = std::make_unique<CBadges>(b);
        TimbSettings t;
        t.dir = dir_.Path().string();
        t.size = size;
        timb_ = std::make_unique<CTimb>(t);
        // The store has to pass its check before a terminal is built on it. ASSERT returns from
        // the enclosing function, which is why Open returns void.
        ASSERT_EQ(timb_->Check(), 0);
        // A test may call Open again; the old terminal was built on the old context and must go
        // before that context is replaced.
        term_.reset();
        context_ = std::make_unique<TermContext>(*config_);
        context_->badges = badges_.get();
        context_->punches = timb_.get();
        context_->host = &host_;
        // With access 0 the context gets no access check at all, which stands for a terminal
        // without access-control tables.
        if (access != 0) {
            // The lambda outlives this call, so access is captured by value. Reason 7 marks a
            // refusal that came from the check, distinct from the 3 that Z gives and the 5 that
            // the script row gives.
            access_.check = [this, access](TimbRecord& punch, const char* pin) {
                ++accessCalls_;
                pin_ = pin;
                punch.mode = access;
                if (access == 'R') punch.reason = 7;
            };
            context_->accessCheck = &access_;
        }
        scripts_ = std::make_unique<CTermScriptHost>(*context_);
        context_->scripts = scripts_.get();
        term_ = std::make_unique<CThreadTerm>(*context_);
        // Entered last because the two need each other: the terminal is built from the context,
        // and the context then names the terminal as target for badges.
        context_->badgeTarget = term_.get();
        context_->terminal = term_.get();
    }
    // A script that runs with the terminal's script host, as the terminal's own scripts do.
    CScriptHost* Host() { return context_->scripts; }

    // Splits a comma-separated list into records of one type: "12345:3" gives code 12345 with
    // version '3', and "12345" gives version '0'. An empty string never enters the loop and adds
    // nothing.
    void AddList(char type, const char* codes) {
        std::string all = codes;
        size_t pos = 0;
        while (pos < all.size()) {
            size_t end = all.find(',', pos);
            if (end == std::string::npos) end = all.size();
            std::string item = all.substr(pos, end - pos);
            pos = end + 1;
            auto* r = static_cast<BadgeRecord*>(badges_->NewObject());
            r->type = type;
            const size_t colon = item.find(':');
            // The version is read before the next line cuts the item at the colon. Without a
            // colon, substr with npos keeps the whole item as the code.
            r->version = colon == std::string::npos ? '0' : item[colon + 1];
            item = item.substr(0, colon);
            std::strncpy(r->code, item.c_str(), sizeof r->code - 1);
            ASSERT_EQ(badges_->Add(r, 1), 0);
        }
    }

    // A reader thread hands the text over and blocks until the badge is acknowledged.
    void HandOver(const char* text) {
        // Deliver blocks, so it needs a thread of its own, and the text is copied because the
        // caller's pointer may not last. A future from std::async waits when it is replaced or
        // destroyed, so a badge must be released before the next HandOver, or the test hangs.
        reader_ = std::async(std::launch::async, [this, t = std::string(text)] {
            return term_->Deliver(nullptr, t.c_str());
        });
    }

    // get() waits for Deliver to return and uses the future up, so it can be called once for each
    // hand-over, after the step that releases the reader.
    int ReaderResult() { return reader_.get(); }

    // A timeout means Deliver has not returned yet, so a true answer always costs the full 50 ms.
    // It needs a live future and has to come before ReaderResult.
    bool ReaderBlocked() {
        return reader_.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout;
    }

    std::string Var(const char* name) {
        std::string v;
        gVars->Get(name, v);
        return v;
    }

    // The punches stored, oldest first.
    std::vector<TimbRecord> Stored() {
        // Takes and confirms until the store has nothing more to give, so this empties it; a
        // second call returns only punches written since.
        std::vector<TimbRecord> out;
        TimbRecord r;
        while (timb_->TakeNext(r) == 0) {
            out.push_back(r);
            timb_->Confirm();
        }
        return out;
    }

    TempDir dir_;
    std::filesystem::path previousDir_;
    // Captures from debug level up, so that tests can look for messages that accompany a refusal
    // without a fatal code.
    LogCapture log_{kLevelDebug};
    std::unique_ptr<CConfigFileTerm> config_;
    std::unique_ptr<CBadges> badges_;
    std::unique_ptr<CTimb> timb_;
    // Both fakes are declared ahead of context_, which holds pointers to them, so they are
    // destroyed after it.
    FakeAccess access_;
    FakeHost host_;
    std::unique_ptr<TermContext> context_;
    std::unique_ptr<CTermScriptHost> scripts_;
    std::unique_ptr<CThreadTerm> term_;
    std::future<int> reader_;
    int accessCalls_ = 0;
    std::string pin_;
};

// Every TERM:MODE check, each row from a fresh terminal.
TEST_F(TermThread, BadgeWaitAppliesTheModeChecks) {
    // With START=2, ISTART=0 and ILEN=2, AB12345 splits into plant AB and code 12345. With
    // VERSIONE=6 the sixth character is the version: 123453 has version 3, the list has 2, so the
    // result is W although LIST still names the list. LET _RIFIUTO 261 gives reason 5, which is
    // 261 modulo 256. "W before A" shows that a white-list refusal ends the checks before the
    // access check is asked, and "TIMB rewrites" that the script runs before the direction is
    // judged.
    const Row rows[] = {
        {"no checks entry", "", ">12345", "", "", 0, "", 'V', 0, 0, ""},
        {"no checks exit", "", "<12345", "", "", 0, "", 'V', 0, 0, ""},
        {"wrong direction", "", "?9751", "", "", 0, "", 'E', 1, 0, ""},
        {"W empty list", "[TERM]\nMODE=W\n", ">12345", "", "", 0, "", 'W', 0, 0, ""},
        {"W on list", "[TERM]\nMODE=W\n", ">12345", "12345", "", 0, "", 'V', 0, 0, "W"},
        {"W version differs", "[TERM]\nMODE=W\n[BADGE]\nVERSIONE=6\n", ">123453", "12345:2", "", 0,
         "", 'W', 0, 0, "W"},
        {"W version same", "[TERM]\nMODE=W\n[BADGE]\nVERSIONE=6\n", ">123452", "12345:2", "", 0, "",
         'V', 0, 0, "W"},
        {"B listed", "[TERM]\nMODE=B\n", ">12345", "", "12345", 0, "", 'B', 0, 0, "B"},
        {"B not listed", "[TERM]\nMODE=B\n", ">12345", "", "54321", 0, "", 'V', 0, 0, ""},
        {"I same plant", "[TERM]\nMODE=I\n[BADGE]\nSTART=2\nISTART=0\nILEN=2\nIMPIANTO=AB\n",
         ">AB12345", "", "", 0, "", 'V', 0, 0, ""},
        {"I other plant", "[TERM]\nMODE=IW\n[BADGE]\nSTART=2\nISTART=0\nILEN=2\nIMPIANTO=AB\n",
         ">XY12345", "", "", 0, "", 'I', 2, 0, ""},
        {"A allowed", "[TERM]\nMODE=A\n", ">12345", "", "", 'T', "", 'T', 0, 1, ""},
        {"A refused", "[TERM]\nMODE=A\n", ">12345", "", "", 'R', "", 'R', 7, 1, ""},
        {"A skipped by X", "[TERM]\nMODE=AX\n", ">12345", "", "", 'R', "", 'T', 0, 0, ""},
        {"Z inverts allowed", "[TERM]\nMODE=AZ\n", ">12345", "", "", 'T', "", 'R', 3, 1, ""},
        {"Z inverts refused", "[TERM]\nMODE=AZ\n", ">12345", "", "", 'R', "", 'T', 0, 1, ""},
        {"manual refusal", "[TERM]\nMODE=A\n", ">12345", "", "", 'T', "LET _RIFIUTO 261\n", 'R', 5,
         1, ""},
        {"manual refusal needs T", "[TERM]\nMODE=A\n", ">12345", "", "", 'R', "LET _RIFIUTO 9\n",
         'R', 7, 1, ""},
        {"W before A", "[TERM]\nMODE=WA\n", ">12345", "", "", 'T', "", 'W', 0, 0, ""},
        {"TIMB rewrites", "", "?9751", "", "", 0, "LET _TIMB >54321\n", 'V', 0, 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one fixture object, so the terminal is taken down and set up by hand. The
        // scratch directory stays, and the script and config.ini are overwritten for each row.
        TearDown();
        SetUp();
        accessCalls_ = 0;
        // LIST is a global variable and would otherwise still hold the previous row's list where
        // this row expects none.
        gVars->Set("LIST", "");
        Write("TIMB.scr", row.timbScript);
        Open(row.settings, row.access);
        AddList('W', row.white);
        AddList('B', row.black);
        HandOver(row.badge);
        // Picks the badge up and runs the script and the checks on this thread. The limit only has
        // to be long enough for the reader thread to start.
        ASSERT_EQ(term_->BadgeWait(5000), 0);
        EXPECT_EQ(term_->GetPunch().mode, row.mode);
        EXPECT_EQ(term_->GetPunch().reason, row.reason);
        EXPECT_EQ(accessCalls_, row.accessCalls);
        EXPECT_EQ(Var("MODO"), std::string(1, row.mode));
        EXPECT_EQ(Var("LIST"), row.list);
        // No row sets mode R or connects the host, so the online answer keeps its -1.
        EXPECT_EQ(Var("TIMBONLINE"), "-1");
        // pin_ is not cleared between rows, so it says something only when this row's check really
        // ran. 0000 is the PIN passed for a badge that brings none.
        if (row.access != 0 && row.accessCalls != 0) {
            EXPECT_EQ(pin_, "0000");
            EXPECT_EQ(term_->GetPunch().punchType, 'A'); // TIMB:TIMBTYPE 1
        }
        // The checks alone must not free the reader; it stays inside Deliver until BadgeAck.
        EXPECT_TRUE(ReaderBlocked());
        EXPECT_EQ(term_->BadgeAck(), 0);
        EXPECT_EQ(ReaderResult(), 0);
        EXPECT_EQ(term_->GetFatal(), 0);
    }
}

TEST_F(TermThread, PublishedVariablesAndTheStoredPunch) {
    Write("TIMB.scr", "");
    Open("[TIMB]\nTIMBTYPE=1\n");
    // The < sign marks an exit, published as Uscita in VERSO and stored as direction U.
    HandOver("<12345");
    ASSERT_EQ(term_->BadgeWait(5000), 0);
    EXPECT_EQ(Var("BADGE"), "12345");
    EXPECT_EQ(Var("VERSO"), "Uscita");
    EXPECT_EQ(Var("_TIMB"), "<12345");
    EXPECT_EQ(Var("_PIN"), "0000");
    // Has to come between BadgeWait and BadgeAck, since a punch can be written only while its
    // badge is pending.
    EXPECT_EQ(term_->WriteTimb("extra"), 0);
    EXPECT_EQ(term_->BadgeAck(), 0);
    EXPECT_EQ(ReaderResult(), 0);
    auto punches = Stored();
    ASSERT_EQ(punches.size(), 1u);
    const TimbRecord& p = punches[0];
    EXPECT_EQ(p.mode, 'V');
    EXPECT_EQ(p.direction, 'U');
    EXPECT_EQ(std::string(p.code, 5), "12345");
    EXPECT_EQ(std::string(p.info), "extra");
    EXPECT_EQ(p.reason, 0);
}

TEST_F(TermThread, EachBadgeCountsItsHandOverSpans) {
    Write("TIMB.scr", "");
    Open("");
    HandOver(">12345");
    ASSERT_EQ(term_->BadgeWait(5000), 0);
    EXPECT_EQ(term_->WriteTimb(""), 0); // what the outcome script would do
    EXPECT_EQ(term_->BadgeAck(), 0);
    EXPECT_EQ(ReaderResult(), 0);
    // Read only after ReaderResult, so the reader has left Deliver and its side of the spans is
    // finished. The reference is into the terminal and holds as long as term_ does.
    const CHandOverTimes& t = *term_->HandOverTimes();
    for (auto span : {CHandOverTimes::kHandOver, CHandOverTimes::kPickUp, CHandOverTimes::kChecks,
                      CHandOverTimes::kStore, CHandOverTimes::kRelease})
        EXPECT_EQ(t.Count(span), 1u) << CHandOverTimes::Name(span);
    // No outcome script ran, and only a reader thread knows when its frame came.
    EXPECT_EQ(t.Count(CHandOverTimes::kOutcome), 0u);
    EXPECT_EQ(t.Count(CHandOverTimes::kReader), 0u);
    // The reader waited through the store's append.
    EXPECT_GE(t.Max(CHandOverTimes::kHandOver), t.Max(CHandOverTimes::kStore));
}

TEST_F(TermThread, DiscardedByTheTimbScriptReleasesTheReader) {
    Write("TIMB.scr", "LET _TIMBDISCARD 1\n");
    Open("");
    HandOver(">12345");
    // A discarded badge gives 1, just like a wait that found nothing, and leaves nothing pending.
    // No BadgeAck follows: it would be fatal 2.
    EXPECT_EQ(term_->BadgeWait(5000), 1);
    EXPECT_EQ(ReaderResult(), 0);
    EXPECT_EQ(term_->GetPending(), 0);
    EXPECT_EQ(term_->GetFatal(), 0);
    EXPECT_TRUE(Stored().empty());
}

TEST_F(TermThread, ProtocolViolationsAreFatal) {
    Write("TIMB.scr", "");
    Open("");
    // nothing handed over: no badge, no fault
    EXPECT_EQ(term_->BadgeWait(10), 1);
    EXPECT_EQ(term_->GetFatal(), 0);
    // acknowledging with nothing pending: 2
    EXPECT_EQ(term_->BadgeAck(), 1);
    EXPECT_EQ(term_->GetFatal(), 2);
    // The fatal code stays until it is set back, so the 2 is cleared before the next violation is
    // provoked.
    term_->SetFatal(0);
    // waiting while a badge is pending: 3
    HandOver(">12345");
    ASSERT_EQ(term_->BadgeWait(5000), 0);
    EXPECT_EQ(term_->BadgeWait(10), 1);
    EXPECT_EQ(term_->GetFatal(), 3);
    // The refused second wait did not disturb the pending badge, which can still be acknowledged
    // and its reader released.
    EXPECT_EQ(term_->BadgeAck(), 0);
    EXPECT_EQ(ReaderResult(), 0);
}

TEST_F(TermThread, OverLongTextIsRefusedWithoutBlockingTheReader) {
    Open("");
    // The sign and kMaxBadgeLen digits make kMaxBadgeLen + 1 characters, one more than the
    // constant.
    const std::string text = ">" + std::string(CThreadTerm::kMaxBadgeLen, '1');
    // Called on the test's own thread on purpose: if Deliver waited for an acknowledgement here,
    // nobody could give it and the test would hang. The result is 0, as for an acknowledged badge.
    EXPECT_EQ(term_->Deliver(nullptr, text.c_str()), 0);
    EXPECT_EQ(term_->BadgeWait(10), 1);
}

TEST_F(TermThread, ReaderIsReleasedByAShutdown) {
    Open("");
    HandOver(">12345");
    ASSERT_EQ(term_->BadgeWait(5000), 0);
    // The badge has been picked up but not acknowledged, so the shutdown is what ends Deliver. Its
    // result 1 tells this from the 0 after an acknowledgement.
    RequestShutdown(0);
    EXPECT_EQ(ReaderResult(), 1);
}

TEST_F(TermThread, WriteTimbRules) {
    Write("TIMB.scr", "");
    // The white list is empty, so the badge gets mode W, and FILTER=W keeps punches of that mode
    // out of the store.
    Open("[TERM]\nMODE=W\n[TIMB]\nFILTER=W\n");
    // nothing pending
    EXPECT_EQ(term_->WriteTimb(""), 1);
    HandOver(">12345");
    ASSERT_EQ(term_->BadgeWait(5000), 0);
    EXPECT_EQ(term_->GetPunch().mode, 'W');
    // 32 characters are too many; 31 fit
    EXPECT_EQ(term_->WriteTimb(std::string(32, 'x').c_str()), 1);
    // filtered: 0 and nothing stored
    EXPECT_EQ(term_->WriteTimb(std::string(31, 'x').c_str()), 0);
    EXPECT_EQ(term_->BadgeAck(), 0);
    EXPECT_EQ(ReaderResult(), 0);
    EXPECT_TRUE(Stored().empty());
    const auto lines = log_.Messages();
    auto has = [&lines](const char* text) {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    };
    // WriteTimb returns 1 for two different refusals, so the messages tell them apart: nothing
    // pending, then information too long, then the filtered punch. None of them is fatal.
    EXPECT_TRUE(has("WriteTimb Without Process"));
    EXPECT_TRUE(has("Troppe informazioni addizionali"));
    EXPECT_TRUE(has("Timbratura filtrata"));
    EXPECT_EQ(term_->GetFatal(), 0);
}

TEST_F(TermThread, StoreRefusingAPunchIsFatalOne) {
    Write("TIMB.scr", "");
    Open("", 0, CTimb::kMinSize);
    // The ring keeps one slot free: it is full after size - 1 punches nobody took.
    int stored = 0;
    // With n slots, n - 1 punches fit and the write after them fails, which leaves stored at n -
    // 1. The bound of n + 1 only ends the loop if no write is ever refused, and the check below
    // then fails.
    for (; stored < CTimb::kMinSize + 1; ++stored) {
        HandOver(">12345");
        ASSERT_EQ(term_->BadgeWait(5000), 0);
        const int result = term_->WriteTimb("");
        // Acknowledged even after a refused write and before the break, because the reader would
        // otherwise stay blocked in Deliver.
        term_->BadgeAck();
        ReaderResult();
        if (result != 0) break;
    }
    EXPECT_LT(stored, CTimb::kMinSize + 1);
    EXPECT_EQ(term_->GetFatal(), 1);
}

TEST_F(TermThread, NonPrintableCodeBytesAreMendedInMemoryAfterTheStore) {
    Write("TIMB.scr", "");
    Open("");
    // The literal is split because a hex escape takes in every hex digit that follows: written as
    // one, \x0145 would be a single escape.
    HandOver(">12\x01"
             "45");
    ASSERT_EQ(term_->BadgeWait(5000), 0);
    // The write position has to be noted before WriteTimb moves it on; it is the slot this punch
    // will go to.
    const int slot = timb_->GetWp();
    ASSERT_EQ(term_->WriteTimb(""), 0);
    EXPECT_EQ(term_->BadgeAck(), 0);
    ReaderResult();
    // The store keeps what the badge carried (the slot read as it lies in the file, since a
    // punch taken for upload is mended); the copy handed on is printable.
    EXPECT_EQ(std::string(term_->GetPunch().code, 5), "12945");
    TimbRecord raw;
    ASSERT_EQ(timb_->Read(slot, raw, false), 0);
    EXPECT_EQ(std::string(raw.code, 5), "12\x01"
                                        "45");
    auto punches = Stored();
    ASSERT_EQ(punches.size(), 1u);
    EXPECT_EQ(std::string(punches[0].code, 5), "12945");
    bool logged = false;
    for (const auto& l : log_.Messages())
        logged = logged || l.find("' errata") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(TermThread, TimbWriteRefusesControlCharacters) {
    Write("TIMB.scr", "");
    Open("");
    CScript script("", Host());
    // Puts the carriage return into a variable, so that %_CR can bring it into a later statement.
    ASSERT_EQ(script.ExecuteLine("CHR _CR 13"), 0);
    HandOver(">12345");
    ASSERT_EQ(script.ExecuteLine("BADGE READ 5000 R"), 0);
    // The statement itself succeeds either way; R tells whether there was a badge, 0 for one read
    // and 1 for none.
    ASSERT_EQ(Var("R"), "0");
    // A carriage return in the information: refused, nothing stored, the badge still pending.
    EXPECT_NE(script.ExecuteLine("TIMB WRITE a %_CR b"), 0);
    // The refused write left the badge pending, so the same badge can be written now. The two
    // words are joined without the blank, hence "ab" below.
    EXPECT_EQ(script.ExecuteLine("TIMB WRITE a b"), 0);
    EXPECT_EQ(script.ExecuteLine("BADGE ACK"), 0);
    EXPECT_EQ(ReaderResult(), 0);
    // A control byte in the badge code (as a TIMB script may leave in _TIMB): refused too.
    HandOver(">12\x01"
             "45");
    ASSERT_EQ(script.ExecuteLine("BADGE READ 5000 R"), 0);
    ASSERT_EQ(Var("R"), "0");
    // The information is harmless this time, so the refusal comes from the code. The badge must
    // still be acknowledged, or its reader stays blocked.
    EXPECT_NE(script.ExecuteLine("TIMB WRITE c"), 0);
    EXPECT_EQ(script.ExecuteLine("BADGE ACK"), 0);
    EXPECT_EQ(ReaderResult(), 0);
    auto punches = Stored();
    ASSERT_EQ(punches.size(), 1u);
    EXPECT_EQ(std::string(punches[0].info), "ab");
    EXPECT_EQ(std::string(punches[0].code, 5), "12345");
    const auto lines = log_.Messages();
    auto has = [&lines](const char* text) {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(has("control character in the information"));
    EXPECT_TRUE(has("control character in the badge code"));
    EXPECT_EQ(term_->GetFatal(), 0);
}

TEST_F(TermThread, OnlineCheckOnlyWithRAndAConnectedHost) {
    Write("TIMB.scr", "");
    int asked = 0;
    // The answer 4 differs from the default -1, so TIMBONLINE shows whether it came from the host.
    // The counter is captured by reference and set to 0 for each case.
    host_.check = [&](TimbRecord& punch) {
        ++asked;
        punch.state = 'S';
        return 4;
    };
    // The host is asked only with R and a connection. With RW the badge fails the white list
    // first, as the list is empty, so the host is not asked although it is connected.
    struct {
        const char* mode;
        bool connected;
        const char* online;
        int asked;
    } cases[] = {
        {"", true, "-1", 0}, {"R", false, "-1", 0}, {"R", true, "4", 1}, {"RW", true, "-1", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        Open(std::string("[TERM]\nMODE=") + c.mode + "\n");
        host_.connected = c.connected;
        asked = 0;
        HandOver(">12345");
        ASSERT_EQ(term_->BadgeWait(5000), 0);
        EXPECT_EQ(Var("TIMBONLINE"), c.online);
        EXPECT_EQ(asked, c.asked);
        term_->BadgeAck();
        ReaderResult();
        // The next round's Open replaces the configuration and the store early on, so the terminal
        // using them has to go before that.
        term_.reset();
    }
}

// The outcome scripts and their built-in messages.
TEST_F(TermThread, ProcessBadgeRunsTheScriptOfTheOutcome) {
    Write("TIMB.scr", "");
    Write("BADGEVALID.scr", "LET _RAN valid\nTIMB WRITE ok\n");
    Write("BADGENOTVALID.scr", "LET _RAN notvalid\nTIMB WRITE no\n");
    Write("BADGEERROR.scr", "LET _RAN error\nTIMB WRITE bad\n");
    // With 11111 as the only listed code the three badges reach the three outcomes: listed gives
    // V, unlisted gives W, and x, which has no direction sign, gives E.
    Open("[TERM]\nMODE=W\n");
    AddList('W', "11111");
    struct {
        const char* badge;
        const char* ran;
        char mode;
    } cases[] = {{">11111", "valid", 'V'}, {">22222", "notvalid", 'W'}, {"x", "error", 'E'}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.badge);
        HandOver(c.badge);
        ASSERT_EQ(term_->BadgeWait(5000), 0);
        // Runs the script that belongs to the punch's mode. The script writes the punch, but the
        // acknowledgement remains the caller's task.
        term_->ProcessBadge();
        EXPECT_EQ(term_->BadgeAck(), 0);
        EXPECT_EQ(ReaderResult(), 0);
        EXPECT_EQ(Var("_RAN"), c.ran);
    }
    auto punches = Stored();
    // Refused and faulty badges are stored as well, because each of the three scripts has its own
    // TIMB WRITE.
    ASSERT_EQ(punches.size(), 3u);
    EXPECT_EQ(std::string(punches[0].info), "ok");
    EXPECT_EQ(punches[1].mode, 'W');
    EXPECT_EQ(std::string(punches[1].info), "no");
    EXPECT_EQ(punches[2].mode, 'E');
    EXPECT_EQ(punches[2].reason, 1);
    EXPECT_EQ(term_->GetFatal(), 0);
}

TEST_F(TermThread, BadgeCommandsRefusedOutsideTheTerminalThread) {
    Write("TIMB.scr", "");
    Open("");
    CThreadTerm::MarkTermThread(false);
    for (const char* line : {"BADGE READ 10 R", "BADGE ACK", "BADGE SCRIPT", "TIMB WRITE x"}) {
        SCOPED_TRACE(line);
        CScript script("", Host());
        EXPECT_NE(script.ExecuteLine(line), 0);
    }
    // On the terminal thread BADGE ACK with nothing pending is fatal 2. Here the code stays 0, so
    // the refusal for the wrong thread comes before that rule applies.
    EXPECT_EQ(term_->GetFatal(), 0);
    CThreadTerm::MarkTermThread(true);
    // The same on the terminal thread: a badge read, then processed and acknowledged.
    HandOver(">12345");
    CScript script("", Host());
    EXPECT_EQ(script.ExecuteLine("BADGE READ 5000 R"), 0);
    EXPECT_EQ(Var("R"), "0");
    EXPECT_EQ(script.ExecuteLine("TIMB WRITE a b"), 0);
    EXPECT_EQ(script.ExecuteLine("BADGE ACK"), 0);
    EXPECT_EQ(ReaderResult(), 0);
    // With no badge waiting the statement still succeeds; only R changes, to 1.
    EXPECT_EQ(script.ExecuteLine("BADGE READ 10 R"), 0);
    EXPECT_EQ(Var("R"), "1");
    auto punches = Stored();
    ASSERT_EQ(punches.size(), 1u);
    EXPECT_EQ(std::string(punches[0].info), "ab");
    // a second ACK is fatal 2
    EXPECT_NE(script.ExecuteLine("BADGE ACK"), 0);
    EXPECT_EQ(term_->GetFatal(), 2);
}

// A reader that records what the terminal tells it.
class RecordingReader : public CardReader {
public:
    // istanza_ belongs to the base class; while a badge of this reader is pending, its value is
    // published as ISTANZA.
    RecordingReader(int n, const TermContext& context, int istanza) : CardReader(n, context) {
        istanza_ = istanza;
    }
    void BadgeIgnored() override { ++ignored; }
    // Keeps a copy, because the reference is only known to hold during the call.
    void TimbWritten(const TimbRecord& punch) override { written.push_back(punch); }
    int ignored = 0;
    std::vector<TimbRecord> written;
};

TEST_F(TermThread, TheReaderIsToldOfDiscardsAndStoredPunches) {
    // Discards just one of the two badges, so a single run shows both notices: BadgeIgnored for
    // 99999 and TimbWritten for 12345.
    Write("TIMB.scr", "IF %_TIMB eq >99999 LET _TIMBDISCARD 1\n");
    Open("");
    RecordingReader reader(2, *context_, 7);
    for (const char* text : {">99999", ">12345"}) {
        // HandOver passes no reader, so the thread is started here with one. The reader may be
        // captured by reference because ReaderResult ends the thread within the same round.
        reader_ = std::async(std::launch::async, [&reader, this, t = std::string(text)] {
            return term_->Deliver(&reader, t.c_str());
        });
        if (std::string(text) == ">99999") {
            EXPECT_EQ(term_->BadgeWait(5000), 1);
        } else {
            ASSERT_EQ(term_->BadgeWait(5000), 0);
            EXPECT_EQ(Var("ISTANZA"), "7");
            // The current reader is set only while its badge is pending; after the acknowledgement
            // or the discard it is null again.
            EXPECT_EQ(GetCurrentReader(), &reader);
            EXPECT_EQ(term_->WriteTimb(""), 0);
            EXPECT_EQ(term_->BadgeAck(), 0);
        }
        EXPECT_EQ(ReaderResult(), 0);
        EXPECT_EQ(GetCurrentReader(), nullptr);
    }
    EXPECT_EQ(reader.ignored, 1);
    ASSERT_EQ(reader.written.size(), 1u);
    EXPECT_EQ(std::string(reader.written[0].code, 5), "12345");
}

TEST_F(TermThread, MalformedBadgeCommandsFailTheStatement) {
    Open("");
    // Covers a missing subcommand, an unknown one and EMUL arguments that are refused. A bad line
    // fails its own statement and must not touch the terminal's fatal code.
    for (const char* line : {"BADGE", "BADGE NOPE", "TIMB", "TIMB NOPE", "BADGE EMUL -1 >1",
                             "BADGE EMUL 11 >1", "BADGE EMUL 3 998877"}) {
        SCOPED_TRACE(line);
        CScript script("", Host());
        EXPECT_NE(script.ExecuteLine(line), 0);
    }
    EXPECT_EQ(term_->GetFatal(), 0);
}

// The running thread: keys typed on a headless display, the setup sequence and KEYPRESSED,
// and the built-in idle screen (no TERMMAIN or TERMUPD script).
TEST_F(TermThread, SetupSequenceKeyPressedAndBuiltInScreens) {
    CGWindows::SetDefaultWidth(320);
    CGWindows::SetDefaultHeight(240);
    auto display = std::make_unique<CGWindows>(true);
    // gr is a global plain pointer to this local display, so it has to be cleared before the test
    // ends and the display goes.
    gr = display.get();
    Write("TIMB.scr", "");
    Write("SETUP.scr", "LET _SETUPS %_SETUPS + 1\n");
    Write("KEYPRESSED.scr", "LET _KEYS %_KEYS + 1\n");
    // Variables outlive tests, and the scripts add to the old value, so the counters start from a
    // known 0.
    gVars->SetInt("_SETUPS", 0);
    gVars->SetInt("_KEYS", 0);
    Open("[BADGE]\nTIMKEY=5000\n");
    // The terminal now runs on its own thread. The test waits until its initialisation is done
    // before starting it, and only then sends keys.
    term_->Resume();
    term_->WaitInitialized();
    term_->Start();
    // Polls up to 200 times at 50 ms, about 10 seconds, and returns the value last seen, so a
    // failed expectation shows what was there.
    auto waitFor = [this](const char* name, const char* value) {
        for (int i = 0; i < 200 && Var(name) != value; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return Var(name);
    };
    const int up = 0x4800, down = 0x5000;
    for (int key : {up, up, down, up})
        gr->PushKey(key);
    EXPECT_EQ(waitFor("_SETUPS", "1"), "1");
    // UP then DOWN starts the count again at the DOWN; arrows never run KEYPRESSED.
    for (int key : {up, down, up, up, down})
        gr->PushKey(key);
    gr->PushKey('a');
    EXPECT_EQ(waitFor("_KEYS", "1"), "1");
    // The letter was pushed after the five arrows, so once it has been counted the arrows are
    // dealt with too, and this proves they did not open the setup.
    EXPECT_EQ(Var("_SETUPS"), "1");
    for (int key : {up, up, down, up})
        gr->PushKey(key);
    EXPECT_EQ(waitFor("_SETUPS", "2"), "2");
    EXPECT_EQ(Var("_KEYS"), "1");

    // The built-in screens: the two top lines, the frame and the clock from row 50 down.
    CPageImage image;
    ASSERT_EQ(gr->GetDisplayImage(image), 0);
    // Looks for a pixel of value 0 in the rows from top up to but not including bottom. Two
    // columns at each side are left out so that the frame's sides do not count as ink.
    auto inkIn = [&image](int top, int bottom) {
        for (int y = top; y < bottom; ++y)
            for (int x = 2; x < image.width - 2; ++x)
                if (image.pixels[static_cast<size_t>(y * image.width + x)] == 0) return true;
        return false;
    };
    const int ch = gr->GetCharHeight();
    EXPECT_TRUE(inkIn(1, 2 * ch));                // name, version, terminal number
    EXPECT_TRUE(inkIn(50, 50 + 2 * ch));          // weekday, double size
    EXPECT_TRUE(inkIn(50 + 2 * ch, 50 + 8 * ch)); // date and time, triple size
    // The clock block ends at 50 + 8 * ch: two rows of height for the weekday, then two lines of
    // three. Below it must be blank; stopping 5 pixels early leaves out the frame's lower edge.
    EXPECT_FALSE(inkIn(50 + 8 * ch + 1, image.height - 5));

    RequestShutdown(0);
    // The thread uses the terminal and draws through gr, so it must have ended before either is
    // dropped. The wait is limited to about 10 seconds.
    for (int i = 0; i < 200 && GetActiveThreads() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(GetActiveThreads(), 0);
    ReleaseTerminated();
    term_.reset();
    gr = nullptr;
}

// The idle screen shows the weekday: a new date, here from a clock set, draws it all again
// (TERMMAIN), not only the clock (TERMUPD).
TEST_F(TermThread, ANewDateDrawsTheIdleScreenAgain) {
    Write("TERMMAIN.scr", "LET _MAIN %_MAIN + 1\n");
    Write("TERMUPD.scr", "LET _UPD %_UPD + 1\n");
    gVars->SetInt("_MAIN", 0);
    gVars->SetInt("_UPD", 0);
    Open("");
    term_->Resume();
    term_->WaitInitialized();
    term_->Start();
    auto waitFor = [this](const char* name, const char* value) {
        for (int i = 0; i < 200 && Var(name) != value; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return Var(name);
    };
    EXPECT_EQ(waitFor("_MAIN", "1"), "1");
    // The clock alone goes on without a full redraw.
    const int updates = std::stoi(Var("_UPD"));
    for (int i = 0; i < 100 && std::stoi(Var("_UPD")) < updates + 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Var("_MAIN"), "1");
    // 86400 seconds is one day, so the date changes while the time of day stays.
    ASSERT_EQ(SetTime(Now() + 86400), 0);
    EXPECT_EQ(waitFor("_MAIN", "2"), "2");
    // Puts the clock back and is at the same time a second change of date, this one backwards,
    // which must also cause a full drawing.
    ASSERT_EQ(SetTime(Now() - 86400), 0);
    EXPECT_EQ(waitFor("_MAIN", "3"), "3");

    RequestShutdown(0);
    for (int i = 0; i < 200 && GetActiveThreads() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(GetActiveThreads(), 0);
    ReleaseTerminated();
    term_.reset();
}

// The built-in main screen, pixel for pixel, against the image it was approved as
// (VELT_UPDATE_IMAGES=1 writes the image again after a deliberate change).
TEST_F(TermThread, BuiltInMainScreenMatchesItsImage) {
    CGWindows::SetDefaultWidth(320);
    CGWindows::SetDefaultHeight(240);
    auto display = std::make_unique<CGWindows>(true);
    gr = display.get();
    Open("[CONFIG]\nNAME=Ingresso Nord\n[TERM]\nID=7\n");
    // Called directly with no terminal thread started, so nothing else draws before the image is
    // taken.
    term_->DrawMain();
    CPageImage image;
    ASSERT_EQ(gr->GetDisplayImage(image), 0);
    // The encoded bytes are compared, not the pixels, so a change in the PNG encoder also shows up
    // as a difference.
    const std::vector<uint8_t> png = EncodePng(image);
    const std::string golden = std::string(VELT_TEST_SCRIPTS) + "/../images/mainscreen.png";
    // After writing, the test goes on to compare as usual. The temporary stream has closed by
    // then, so the file read below is complete.
    if (std::getenv("VELT_UPDATE_IMAGES") != nullptr)
        std::ofstream(golden, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                      static_cast<std::streamsize>(png.size()));
    std::ifstream in(golden, std::ios::binary);
    ASSERT_TRUE(in) << golden;
    const std::vector<uint8_t> expected((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
    // The vectors are compared inside EXPECT_TRUE so that a failure prints the file name and not
    // the image bytes.
    EXPECT_TRUE(png == expected) << "the main screen differs from " << golden;
    gr = nullptr;
}

// The built-in three-line message on displays of several sizes: which character rows of
// the display get ink.
class Message3Layout : public ::testing::Test {
protected:
    // gr is cleared before the display it points at is destroyed. The default sizes are static and
    // would carry over to later tests, so they are set back.
    void TearDown() override {
        gr = nullptr;
        display_.reset();
        CGWindows::SetDefaultWidth(640);
        CGWindows::SetDefaultHeight(480);
    }
    // The rows (in units of the current font's height at scale 1) that hold ink.
    std::vector<int> InkRows(int w, int h) {
        CGWindows::SetDefaultWidth(w);
        CGWindows::SetDefaultHeight(h);
        display_ = std::make_unique<CGWindows>(true);
        // Has to follow each new display, because the assignment above destroyed the one gr
        // pointed at.
        gr = display_.get();
        gr->Clear();
        TempDir dir;
        CConfigFileTerm config((dir / "config.ini").c_str());
        // The context has no badge list, store or script host: the built-in message needs only the
        // display.
        TermContext context(config);
        CThreadTerm term(context);
        term.Message3("AAA", "BBB", "CCC", -1);
        CPageImage image;
        EXPECT_EQ(gr->GetDisplayImage(image), 0);
        const int ch = gr->GetCharHeight();
        std::vector<int> rows;
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x)
                if (image.pixels[static_cast<size_t>(y * image.width + x)] == 0) {
                    if (rows.empty() || rows.back() != y / ch) rows.push_back(y / ch);
                    break;
                }
        return rows;
    }
    LogCapture log_;
    std::unique_ptr<CGWindows> display_;
};

TEST_F(Message3Layout, LinesByDisplaySize) {
    CGWindows::SetDefaultWidth(320);
    CGWindows::SetDefaultHeight(240);
    // A throwaway display, made only to learn the font's size, from which the small displays below
    // are measured in whole characters.
    auto probe = std::make_unique<CGWindows>(true);
    const int ch = probe->GetCharHeight();
    const int cw = probe->GetCharWidth();
    probe.reset();
    // Large display: double size, centred from (rows - 3) / 2 of the double rows.
    const int bigRows = 240 / (2 * ch);
    // With a character height of 16, for example, there are 240 / 32 = 7 double rows, so top is (7
    // - 3) / 2 = 2. Each double row covers two single ones, and the message is expected on rows 4
    // to 9.
    const int top = (bigRows - 3) / 2;
    std::vector<int> big;
    for (int line = 0; line < 3; ++line)
        for (int r = 0; r < 2; ++r)
            big.push_back(2 * (top + line) + r);
    EXPECT_EQ(InkRows(320, 240), big);
    // Four rows: lines 1 to 3 on rows 0 to 2, normal size.
    EXPECT_EQ(InkRows(20 * cw, 4 * ch), (std::vector<int>{0, 1, 2}));
    // Two rows: lines 1 and 3.
    EXPECT_EQ(InkRows(20 * cw, 2 * ch), (std::vector<int>{0, 1}));
    // Three rows: nothing.
    EXPECT_TRUE(InkRows(20 * cw, 3 * ch).empty());
}

} // namespace
