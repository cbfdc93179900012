/*
 * Runs whole script files through CScript::Run and checks entry labels, error modes, nesting,
 * limits, forks, and how a running script reacts to a shutdown or a pause. The scripts report
 * through gVars and the log, which the tests read once the run is over or, for endless loops, poll
 * while it goes on. Variables are shared by nested scripts and forks, so a test that must tell a
 * fresh result from an old one sets its variable first. The shutdown and pause tests also change
 * state shared by the whole thread group, and put it back with ResetGroup before and after.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "core/thgroup.h"
#include "scriptfixture.h"
#include "vireo/app/app.h"

namespace {

using scripttest::EchoLog;
using scripttest::Hook;
using scripttest::ScriptTest;

class RunTest : public ScriptTest {
protected:
    // Runs target on a new object made as the terminal makes one for an event.
    int RunFresh(const std::string& target) {
        // The same text serves twice: here it gives the arguments, and in Run it names the file,
        // with an optional label after a colon.
        CScript script(target, &host_);
        return script.Run(target);
    }
    // A script of the test folder, copied into the terminal's directory (the test's): a
    // terminal runs only its own scripts.
    static std::string Fixture(const char* name) {
        // Overwriting lets several tests copy the same script without failing on a copy that is
        // already there.
        std::filesystem::copy_file(std::string(VELT_TEST_SCRIPTS) + "/" + name, name,
                                   std::filesystem::copy_options::overwrite_existing);
        return name;
    }
};

TEST_F(RunTest, TheBadgeScriptAcceptsAPunchInWorkingHours) {
    // The host clock is in UTC, so in the default zone, one hour ahead, the script sees 14.
    host_.now = 1767225600 + 13 * 3600; // 13:00
    gVars->Set("BADGE", "0042");
    gVars->Set("VERSO", "Entrata");
    // The statement count is a running total over all scripts of the process, so it is the
    // difference that tells which path the script took.
    const unsigned long before = CScript::GetStatementCount();
    ASSERT_EQ(RunFresh(Fixture("badgevalid.scr")), 0);
    EXPECT_EQ(CScript::GetStatementCount() - before, 15u);
    EXPECT_EQ(Var("_RIFIUTO"), "0");
    EXPECT_EQ(Var("_TIMB"), "0042/Entrata");
    EXPECT_EQ(EchoLog().Take(), std::vector<std::string>{"Benvenuto 0042/Entrata"});
    gVars->Set("BADGE", "");
}

TEST_F(RunTest, TheBadgeScriptRefusesAPunchAtNight) {
    host_.now = 1767225600 + 21 * 3600; // 21:00
    const unsigned long before = CScript::GetStatementCount();
    ASSERT_EQ(RunFresh(Fixture("badgevalid.scr")), 0);
    EXPECT_EQ(CScript::GetStatementCount() - before, 10u);
    EXPECT_EQ(Var("_RIFIUTO"), "1");
    EXPECT_EQ(EchoLog().Take(), std::vector<std::string>{"Fuori orario"});
}

TEST_F(RunTest, TheTallyScriptPassesParametersAndIgnoresItsFailures) {
    const unsigned long before = CScript::GetStatementCount();
    ASSERT_EQ(RunFresh(Fixture("tally.scr")), 0);
    EXPECT_EQ(CScript::GetStatementCount() - before, 41u);
    EXPECT_EQ(Var("_SUM"), "15");
    EXPECT_EQ(Var("_ARGS"), "3");
    EXPECT_EQ(Var("_DONE"), "yes");
    const auto messages = log_.Messages();
    // The unknown command is logged, yet the run returned 0 and no "interrupted" line follows:
    // ignoring a failure does not hide the command's own message.
    EXPECT_TRUE(Logged(messages, "Unknown VUDI command : 'UNKNOWNCMD'"));
    EXPECT_FALSE(Logged(messages, "MISSING"));
    EXPECT_FALSE(Logged(messages, "interrupted"));
}

TEST_F(RunTest, AWrongEntryLabelFailsLikeAGoto) {
    const std::string path = Write("f", "LET _E ran\n:HERE\nLET _H ran\n");
    // A variable set to an empty text reads as <absent>, so any other value later on must come
    // from the script.
    gVars->Set("_E", "");
    gVars->Set("_H", "");
    // The entry label is resolved before the first statement, so a wrong one runs nothing, not
    // even the LET at the top.
    EXPECT_EQ(RunFresh(path + ":NOPE"), 1);
    const auto messages = log_.Messages();
    EXPECT_TRUE(Logged(messages, "Label NOPE not found in goto"));
    EXPECT_TRUE(Logged(messages, "Error in 'NOPE' - " + path + " interrupted"));
    EXPECT_EQ(Var("_E"), "<absent>");
    // The name is matched without regard to case, and the run starts behind the label, which skips
    // the LET of _E.
    EXPECT_EQ(RunFresh(path + ":here"), 0);
    EXPECT_EQ(Var("_E"), "<absent>");
    EXPECT_EQ(Var("_H"), "ran");
    EXPECT_EQ(RunFresh(dir_ / "missing.scr"), 1);
}

TEST_F(RunTest, AbortModeStopsAtTheFirstFailureAndIgnoreModeGoesOn) {
    const std::string path = Write("m.scr", "LET _A 1\nTESTFAIL 1\nLET _A 2\n");
    EXPECT_EQ(RunFresh(path), 1);
    EXPECT_EQ(Var("_A"), "1");
    EXPECT_TRUE(Logged(log_.Messages(), "Error in '' - " + path + " interrupted"));
    CScript script(path, &host_);
    // The mode belongs to the object and Run does not reset it, so it holds for both runs below.
    script.ExecuteLine("IGNORE");
    EXPECT_EQ(script.Run(path), 0);
    EXPECT_EQ(Var("_A"), "2");
    const std::string jump = Write("j.scr", "GOTO NOWHERE\nLET _J after\n");
    // A jump that finds no label goes on with the next statement in ignore mode, and no message
    // about the label is logged.
    EXPECT_EQ(script.Run(jump), 0);
    EXPECT_EQ(Var("_J"), "after");
    EXPECT_FALSE(Logged(log_.Messages(), "NOWHERE"));
}

TEST_F(RunTest, TheThirtySecondLevelOverflowsTheStack) {
    // Each pass adds one and then goes a level deeper. The 31st GOSUB still fits and brings _D to
    // 32; the next one is the overflow, which fails the run.
    const std::string path = Write("deep.scr", "LET _D 0\n:DOWN\nLET _D %_D + 1\nGOSUB DOWN\n");
    EXPECT_EQ(RunFresh(path), 1);
    EXPECT_EQ(Var("_D"), "32"); // level 0 and 31 subroutines
    EXPECT_TRUE(Logged(log_.Messages(), "Stack overflow"));
}

TEST_F(RunTest, ReturnHandsItsValueToTheCaller) {
    // The statement behind RETURN must not run, or _C0 would lose the path it took from $0.
    Write("child.scr", "LET _C0 $0\nLET _C1 $1\nLET _CN $$\nRETURN 5\nLET _C0 never\n");
    Write("plain.scr", "RETURN\n");
    const std::string parent =
        Write("parent.scr", "SCRIPT " + (dir_ / std::string("child.scr")) + " a b\nLET _R1 $R\n" + "SCRIPT " +
                                (dir_ / std::string("plain.scr")) + "\nLET _R2 $R\n");
    ASSERT_EQ(RunFresh(parent), 0);
    EXPECT_EQ(Var("_C0"), dir_ / "child.scr");
    EXPECT_EQ(Var("_C1"), "a");
    EXPECT_EQ(Var("_CN"), "3");
    EXPECT_EQ(Var("_R1"), "5");
    // A RETURN without a value hands over NAVL instead of leaving the 5 of the earlier child in
    // place.
    EXPECT_EQ(Var("_R2"), "NAVL");
}

TEST_F(RunTest, AScriptThatRunsItselfEndsWithAnError) {
    // Every run adds one before it starts the next. The first run and 32 nested ones get that far,
    // giving 33, and then SCRIPT is refused. The failure travels back up through the callers, so
    // the outermost run fails too.
    const std::string self = dir_ / "self.scr";
    Write("self.scr", "LET _DEPTH %_DEPTH + 1\nSCRIPT " + self + "\n");
    gVars->Set("_DEPTH", "0");
    EXPECT_NE(RunFresh(self), 0);
    EXPECT_EQ(Var("_DEPTH"), "33");
    EXPECT_TRUE(Logged(log_.Messages(), "Stack overflow"));
}

TEST_F(RunTest, AReusedObjectRunsEachScriptFromAFreshStart) {
    const std::string path = Write("r.scr", "LET _N %_N + 1\nGOSUB SUB\n:SUB\nRETURN 7\n");
    gVars->Set("_N", "0");
    CScript script(path, &host_);
    // The subroutine returns onto the same RETURN, which then pops level 0 and ends the run:
    // only a fresh stack at every run gives the next run its level 0 back.
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(script.Run(path), 0) << i;
    EXPECT_EQ(Var("_N"), "40");
    EXPECT_EQ(script.GetReturnValue(), "7");
    // END must not stick to the object: if the ended state outlived the first run, _M would stay
    // at 1. The LET behind END would make it 100.
    const std::string ends = Write("e.scr", "LET _M %_M + 1\nEND\nLET _M 100\n");
    gVars->Set("_M", "0");
    ASSERT_EQ(script.Run(ends), 0);
    ASSERT_EQ(script.Run(ends), 0);
    EXPECT_EQ(Var("_M"), "2");
}

TEST_F(RunTest, AFileChangedWhileItRunsIsReloadedAfterwards) {
    const std::string path = Write("live.scr", "TESTHOOK\nLET _SEEN old\n");
    Hook() = [&](CScript&) {
        // The text grows from 23 to 25 bytes, so the next lookup sees a change even if both writes
        // fall in the same second. The running script goes on with the copy it was started from
        // and still sets old.
        scripttest::WriteText(path, "LET _SEEN new-and-longer\n");
        return 0;
    };
    ASSERT_EQ(RunFresh(path), 0);
    EXPECT_EQ(Var("_SEEN"), "old");
    ASSERT_EQ(RunFresh(path), 0);
    EXPECT_EQ(Var("_SEEN"), "new-and-longer");
    EXPECT_TRUE(Logged(log_.Messages(), "Script Changed " + path));
}

TEST_F(RunTest, AStatementLimitEndsTheRunAndItsNestedRuns) {
    const std::string loop = Write("loop.scr", ":L\nLET _N %_N + 1\nGOTO L\n");
    const std::string outer = Write("outer.scr", "SCRIPT " + loop + "\nLET _N never\n");
    gVars->Set("_N", "0");
    CScript script(loop, &host_);
    // The label is not a statement, so a pass takes two, LET and GOTO, and 100 statements make 50
    // passes. Reaching the limit ends the run with 0, not with an error.
    script.SetStatementLimit(100);
    EXPECT_EQ(script.Run(loop), 0);
    EXPECT_EQ(Var("_N"), "50");
    gVars->Set("_N", "0");
    script.SetStatementLimit(11);
    // The nested run draws on the limit of its caller. Once it is used up the caller ends as well,
    // so its last LET does not run.
    EXPECT_EQ(script.Run(outer), 0);
    EXPECT_EQ(Var("_N"), "5"); // SCRIPT took one, the child ten
}

TEST_F(RunTest, TextThatKeepsDoublingFailsTheStatement) {
    const std::string path = Write("grow.scr", "LET _G x\n:L\nLET _G %_G . %_G\nGOTO L\n");
    EXPECT_EQ(RunFresh(path), 1);
    // The length goes 1, 2, 4 and so on, and the statement that would exceed the limit fails
    // without touching _G. The last length equals the limit only because the limit is a power of
    // two.
    EXPECT_EQ(Var("_G").size(), CScript::kMaxLetText);
    EXPECT_TRUE(Logged(log_.Messages(), "Expression too long"));
}

TEST_F(RunTest, ADeviceNamedAsAScriptReadsAsEmpty) {
    // This device delivers zero bytes without end, so reading it to the end of the file would not
    // return.
    CScriptFile zero("/dev/zero");
    EXPECT_EQ(zero.GetLineCount(), 0);
    EXPECT_EQ(zero.GetRemCount(), 0);
}

using RunConcurrencyTest = RunTest;

TEST_F(RunConcurrencyTest, ForkedScriptsAndTheMainThreadShareTheVariables) {
    std::string forks;
    for (int n = 1; n <= 4; ++n) {
        const std::string v = "_W" + std::to_string(n);
        Write("w" + std::to_string(n) + ".scr", "LET " + v + " 0\n:L\nLET " + v + " %" + v +
                                                    " + 1\nLET _SHARED %" + v + "\nIF %" + v +
                                                    " < 300 GOTO L\n");
        forks += "FORK " + (dir_ / ("w" + std::to_string(n) + ".scr")) + "\n";
    }
    const std::string main = Write("main.scr", forks + "LET _MINE 0\n:L\nLET _MINE %_MINE + 1\n"
                                                       "LET _LAST %_SHARED\n"
                                                       "IF %_MINE < 300 GOTO L\n");
    ASSERT_EQ(RunFresh(main), 0);
    // The main script may finish before its forks, so their variables can be read only after this
    // wait.
    ASSERT_EQ(CScript::WaitForks(20000), 0);
    for (int n = 1; n <= 4; ++n)
        EXPECT_EQ(Var(("_W" + std::to_string(n)).c_str()), "300");
    EXPECT_EQ(Var("_MINE"), "300");
    // Whichever fork writes last, its own last write is 300, so the result does not depend on the
    // order of the threads.
    EXPECT_EQ(Var("_SHARED"), "300");
}

TEST_F(RunConcurrencyTest, AForkRunsItsFileWithTheFileAsItsOnlyArgument) {
    const std::string child = Write("child.scr", "LET _FA $0\nLET _FN $$\nLET _FL done\n");
    // Cleared first, so that done can only come from this fork.
    gVars->Set("_FL", "");
    CScript script("main", &host_);
    ASSERT_EQ(script.ExecuteLine("FORK " + child + " extra"), 0);
    ASSERT_EQ(CScript::WaitForks(20000), 0);
    EXPECT_EQ(Var("_FL"), "done");
    EXPECT_EQ(Var("_FA"), child);
    // The word extra is not passed on: the count would be 2 otherwise.
    EXPECT_EQ(Var("_FN"), "1");
    EXPECT_TRUE(Logged(log_.Messages(), child));
    EXPECT_EQ(script.ExecuteLine("FORK"), 1);
}

TEST_F(RunConcurrencyTest, ForksAreCappedAndStoppedAtShutdown) {
    // The loop does not end by itself, so every fork keeps its place and the cap is certainly
    // reached.
    const std::string loop = Write("loop.scr", ":L\nGOTO L\n");
    CScript script("main", &host_);
    for (int i = 0; i < CScript::kMaxForks; ++i)
        ASSERT_EQ(script.ExecuteLine("FORK " + loop), 0) << i;
    EXPECT_EQ(script.ExecuteLine("FORK " + loop), 1);
    EXPECT_TRUE(Logged(log_.Messages(), "Cannot fork " + loop));
    EXPECT_EQ(CScript::GetForkCount(), CScript::kMaxForks);
    EXPECT_EQ(CScript::StopForks(20000), 0);
    EXPECT_EQ(CScript::GetForkCount(), 0);
    // Once all have ended, forks may start again.
    EXPECT_EQ(script.ExecuteLine("FORK " + (dir_ / std::string("missing.scr"))), 0);
    // FORK accepted a file that does not exist: the failure belongs to the forked run and is not
    // reported by the wait either.
    EXPECT_EQ(CScript::WaitForks(20000), 0);
}

// A script in a loop when the shutdown comes ends at its next statement, so an event script
// cannot hold the stop up; a script started once the stop is under way (SHUTDOWN, RELOAD)
// runs to its end.
TEST_F(RunConcurrencyTest, ALoopingScriptEndsAtTheShutdownAndLaterOnesRunWhole) {
    // The shutdown request is kept for the whole group. One left over from another test would
    // count as already under way, and the loop below would not be ended by it.
    ResetGroup();
    const std::string loop = Write("spin.scr", ":L\nLET _N %_N + 1\nGOTO L\n");
    gVars->Set("_N", "0");
    auto running = std::async(std::launch::async, [&] { return RunFresh(loop); });
    // The request must come while the script is running. One started after it runs whole, and this
    // loop has no end of its own, so wait until _N has moved.
    for (int waited = 0; Var("_N") == "0" && waited < 10000; waited += 10)
        CSys::Sleep(10);
    ASSERT_NE(Var("_N"), "0");
    RequestShutdown(0);
    ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(running.get(), 0);
    EXPECT_TRUE(Logged(log_.Messages(), "spin.scr stopped by the shutdown"));
    // The nested script is part of the check: a value of 2 in _A shows that it ran, and _B that
    // its caller went on to the end.
    const std::string after = Write("after.scr", "LET _A 1\nSCRIPT " + Write("two.scr", "LET _A 2\n") +
                                                     "\nLET _B done\n");
    EXPECT_EQ(RunFresh(after), 0);
    EXPECT_EQ(Var("_A"), "2");
    EXPECT_EQ(Var("_B"), "done");
    ResetGroup();
}

// A pause parks a thread of the group whose event script is in a loop between two
// statements (the pause would otherwise wait for the script's end, for ever), and the script
// goes on once it is resumed.
class ScriptThread : public CThreadTermGroup {
public:
    ScriptThread(std::string target, CScriptHost& host)
        : CThreadTermGroup(0, 0), target_(std::move(target)), host_(host) {}
    // Waits here, while target_ still exists, because Loop reads it on the other thread; in the
    // base class destructor it would already be gone.
    ~ScriptThread() override { WaitEnd(); }

protected:
    int Loop() override {
        CScript script(target_, &host_);
        // The thread stays inside this call for as long as the script loops, so a pause has to
        // take effect within the run itself.
        script.Run(target_);
        return 1;
    }

private:
    std::string target_;
    // Not owned: the host must outlive the thread. In the test it belongs to the fixture, while
    // the thread is a local that ends first.
    CScriptHost& host_;
};

TEST_F(RunConcurrencyTest, APauseParksALoopingScriptAndAResumeLetsItGoOn) {
    ResetGroup();
    const std::string loop = Write("spin.scr", ":L\nLET _N %_N + 1\nGOTO L\n");
    gVars->Set("_N", "0");
    ScriptThread thread(loop, host_);
    thread.Resume();
    ASSERT_EQ(thread.WaitInitialized(10000), 0);
    thread.Start();
    // Tells whether _N moves away from the given value within about ten seconds, looking every 10
    // ms.
    const auto advanced = [&](const std::string& from) {
        for (int waited = 0; Var("_N") == from && waited < 10000; waited += 10)
            CSys::Sleep(10);
        return Var("_N") != from;
    };
    EXPECT_TRUE(advanced("0"));
    // Called on a thread of its own so that a pause that does not complete shows up as a timeout
    // in the check below.
    auto pausing = std::async(std::launch::async, [] { SetPause(1); });
    EXPECT_EQ(pausing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(GetPausedThreads(), 1);
    EXPECT_TRUE(Logged(log_.Messages(), "System paused"));
    // Taken while the script is parked, so any other value after the resume shows that the same
    // loop went on.
    const std::string parked = Var("_N");
    SetPause(0);
    EXPECT_TRUE(advanced(parked));
    // The stop ends the loop between two statements as well.
    RequestShutdown(0);
    for (int waited = 0; GetActiveThreads() > 0 && waited < 10000; waited += 10)
        CSys::Sleep(10);
    EXPECT_EQ(GetActiveThreads(), 0);
    ReleaseTerminated();
    thread.WaitEnd();
    ResetGroup();
}

} // namespace
