/*
 * Follows a program's life from construction to exit code with a CApp subclass that records what
 * reaches it. AppMain is handed only the command line, so a TestApp must exist before the call;
 * gApp points to it until it is destroyed. Init redirects the log to a list of lines and Run keeps
 * the arguments, and both are compared after AppMain returns.
 */
#include <gtest/gtest.h>

#include "vireo/app/app.h"
#include "vireo/core/debug.h"
#include "vireo/display/graph.h"

namespace {

class TestApp : public CApp {
public:
    TestApp(int major, int minor, int revision) : CApp("TESTAPP", major, minor, revision) {}
    int Init() override {
        int r = CApp::Init();
        gDebug->SetLevel(kLevelInfo);
        gDebug->SetTimeStamp(0);
        gDebug->SetHook(&TestApp::Hook);
        initArgc = GetArgc();
        // A nonzero initResult replaces the base result, which lets a case make the start fail:
        // with 4, Run is not called and 4 becomes the exit code.
        return initResult != 0 ? initResult : r;
    }
    int Run() override {
        ran = true;
        argc = GetArgc();
        for (int i = 0; i < argc; ++i)
            args.push_back(GetArg(i));
        return 7;
    }
    static void Hook(const char* line) { lines.push_back(line); }

    int initResult = 0;
    int initArgc = -1;
    bool ran = false;
    int argc = 0;
    std::vector<std::string> args;
    // Static because Hook is a function without an object. The lines outlive each TestApp, so the
    // entry test clears them before every case.
    static inline std::vector<std::string> lines;
};

TEST(App, VersionTextAndFullName) {
    // The minor number is padded to two digits and the revision becomes a letter: 1 gives a, 3
    // gives c, 26 gives z, and 0 adds nothing.
    struct {
        int major, minor, revision;
        const char* text;
    } cases[] = {{12, 1, 3, "12.01c"}, {1, 5, 0, "1.05"}, {2, 10, 1, "2.10a"}, {3, 0, 26, "3.00z"}};
    for (auto& c : cases) {
        TestApp app(c.major, c.minor, c.revision);
        EXPECT_STREQ(app.GetVersion(), c.text);
        EXPECT_EQ(std::string(app.GetFullName()), std::string("TESTAPP ") + c.text);
        EXPECT_STREQ(app.GetName(), "TESTAPP");
        EXPECT_EQ(gApp, &app);
    }
    EXPECT_EQ(gApp, nullptr);
}

struct EntryCase {
    std::vector<const char*> words;
    int initResult;
    std::vector<std::string> expectedArgs;
    bool runs;
    int exitCode;
};

TEST(App, EntryJoinsTheCommandLineAndRunsInOrder) {
    const EntryCase cases[] = {
        {{"term"}, 0, {"PRG"}, true, 7},
        {{"term", "one", "two"}, 0, {"PRG", "one two"}, true, 7},
        {{"term", "x"}, 4, {}, false, 4},
    };
    for (const EntryCase& c : cases) {
        TestApp app(12, 1, 3);
        app.initResult = c.initResult;
        TestApp::lines.clear();
        std::vector<char*> argv;
        for (const char* w : c.words)
            argv.push_back(const_cast<char*>(w));
        int r = AppMain(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(r, c.exitCode);
        EXPECT_EQ(app.ran, c.runs);
        EXPECT_EQ(app.initArgc, 0); // the arguments are not known during Init
        if (c.runs) {
            EXPECT_EQ(app.args, c.expectedArgs);
        }
        // Both lines are expected even when Init fails: with initResult 4 the log still says
        // Started and then Stopped(4).
        std::vector<std::string> expectedLines = {
            "TESTAPP 12.01c :TESTAPP 12.01c - Started. (DEBUG)\n",
            "TESTAPP 12.01c :TESTAPP 12.01c - Stopped(" + std::to_string(c.exitCode) + ").\n"};
        EXPECT_EQ(TestApp::lines, expectedLines);
        EXPECT_EQ(gDebug, nullptr);
        EXPECT_EQ(gSys, nullptr);
        EXPECT_EQ(gr, nullptr);
    }
}

TEST(AppDeathTest, ArgumentOutOfRangeIsAProgrammingError) {
    TestApp app(1, 0, 0);
    static char prg[] = "PRG";
    static char* argv[] = {prg};
    app.SetArgs(1, argv);
    EXPECT_STREQ(app.GetArg(0), "PRG");
    EXPECT_DEATH(app.GetArg(1), "i < argc_");
}

} // namespace
