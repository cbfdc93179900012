/*
 * Checks the base class that gives an object its name, class name, debug level and reports to the
 * log. Probe only sets its class name, which then appears in every line it logs, and LogCapture
 * collects those lines at a chosen log level. The object count and the default and global debug
 * levels belong to the class, not to one object, so the tests compare with the values they found
 * or restore them.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "logcapture.h"
#include "vireo/core/base.h"

namespace {

class Probe : public CBase {
public:
    Probe() { SetClass("CProbe"); }
};

TEST(Base, NamesAndObjectCount) {
    // Other objects may be alive in the process, so only the difference is checked.
    int before = CBase::GetObjectCount();
    {
        Probe p;
        EXPECT_EQ(CBase::GetObjectCount(), before + 1);
        EXPECT_STREQ(p.GetClass(), "CProbe");
        EXPECT_EQ(std::string(p.GetName()).rfind("At 0x", 0), 0u) << p.GetName();
        p.SetName("0123456789012345678901234567890"); // 31 characters fit
        EXPECT_STREQ(p.GetName(), "0123456789012345678901234567890");
    }
    EXPECT_EQ(CBase::GetObjectCount(), before);
}

TEST(BaseDeathTest, OverlongNameAndNullClassAreProgrammingErrors) {
    Probe p;
    // These 32 characters leave no room for the terminating null; 31 is the longest name that
    // fits.
    EXPECT_DEATH(p.SetName("01234567890123456789012345678901"),
                 "strlen\\(name\\) < sizeof\\(objectName_\\).*base.cpp");
    EXPECT_DEATH(p.SetClass(nullptr), "name != 0");
    EXPECT_DEATH(p.DumpField("thirteenchars", 1), "strlen\\(field\\) <= 12");
}

TEST(Base, NewObjectsTakeTheDefaultDebugLevel) {
    int old = CBase::SetDefaultDebug(4);
    Probe p;
    EXPECT_EQ(p.GetDebug(), 4);
    EXPECT_EQ(CBase::SetDefaultDebug(old), 4);
    // An object takes its level when it is built: restoring the default above did not change the 4
    // it started with.
    EXPECT_EQ(p.SetDebug(9), 4);
}

TEST(Base, ReportsCarryTheClassNameAndTheirLevel) {
    LogCapture cap(kLevelVerbose);
    Probe p;
    p.LogError("e%d", 3);
    p.LogWarning("w");
    p.LogNotice("n");
    p.LogInfo("i");
    p.LogDebug("d");
    p.LogVerbose("v");
    std::vector<std::string> expected = {"TEST :CProbe: e3", "TEST :CProbe: w", "TEST :CProbe: n",
                                         "TEST :CProbe: i",  "TEST :CProbe: d", "TEST :CProbe: v"};
    EXPECT_EQ(cap.Messages(), expected);
}

TEST(Base, ReportsAboveTheLogLevelAreDropped) {
    LogCapture cap(kLevelNotice);
    Probe p;
    p.LogNotice("kept");
    p.LogInfo("dropped");
    p.LogDebug("dropped");
    EXPECT_EQ(cap.Messages(), std::vector<std::string>{"TEST :CProbe: kept"});
}

struct DebugCase {
    int objectLevel, globalLevel, logLevel, messageLevel;
    bool written;
};

// With the log at 7, a message at 8 is written if either the object or the global level reaches 8.
// With the log at 6 it is dropped whichever of the two is raised, while a log level of 8 is enough
// for a message at 10.
TEST(Base, DebugFollowsObjectGlobalAndLogLevels) {
    const DebugCase cases[] = {
        {0, 0, 7, 0, true}, {0, 0, 7, 1, false}, {0, 8, 7, 8, true},  {0, 7, 7, 8, false},
        {8, 0, 7, 8, true}, {8, 0, 6, 8, false}, {0, 8, 6, 8, false}, {10, 0, 8, 10, true},
    };
    for (const DebugCase& c : cases) {
        LogCapture cap(c.logLevel);
        int oldGlobal = CBase::SetGlobalDebug(c.globalLevel);
        Probe p;
        p.SetDebug(c.objectLevel);
        p.Debug(c.messageLevel, "m%d", c.messageLevel);
        // Restored before the checks, because a failing ASSERT_EQ leaves the function and later
        // tests would inherit the level.
        CBase::SetGlobalDebug(oldGlobal);
        auto lines = cap.Messages();
        SCOPED_TRACE(testing::Message() << c.objectLevel << "/" << c.globalLevel << "/"
                                        << c.logLevel << "/" << c.messageLevel);
        if (c.written)
            ASSERT_EQ(lines,
                      std::vector<std::string>{"TEST :CProbe::m" + std::to_string(c.messageLevel)});
        else
            EXPECT_TRUE(lines.empty());
    }
}

// Probe declares no destructor, so the trace comes from the base class and is built from the name
// given to SetClass: ~CProbe, not ~Probe. The inner braces destroy the object while the global
// level is still 10.
TEST(Base, DestructorTraceAtLevelTen) {
    LogCapture cap(kLevelDebug);
    int oldGlobal = CBase::SetGlobalDebug(10);
    { Probe p; }
    CBase::SetGlobalDebug(oldGlobal);
    EXPECT_EQ(cap.Messages(), std::vector<std::string>{"TEST :CProbe::~CProbe()"});
}

TEST(Base, SysErrorNamesErrnoItsTextAndWhatFailed) {
    LogCapture cap(kLevelWarning);
    Probe p;
    // errno is set directly before each call, since a library call in between could change it.
    errno = ENOENT;
    p.SysError("/no/such/file");
    errno = -5;
    p.SysError("x");
    errno = 100000;
    p.SysError("y");
    std::vector<std::string> expected = {
        "TEST :CProbe: Errno 2 - No such file or directory (/no/such/file)",
        "TEST :CProbe: Errno -5 - Unknown Error (x)",
        "TEST :CProbe: Errno 100000 - Unknown Error (y)"};
    EXPECT_EQ(cap.Messages(), expected);
}

TEST(Base, DumpAndFields) {
    LogCapture cap(kLevelDebug);
    Probe p;
    p.SetName("probe");
    p.Dump();
    // Field names are padded to 12 columns, the same length that DumpField accepts at most, so the
    // equal signs line up.
    p.DumpField("count", 42);
    p.DumpField("big", 4000000000ul);
    p.DumpField("text", "abc");
    std::vector<std::string> expected = {
        "TEST :CProbe::Dump(probe)", "TEST :CProbe::count        = 42",
        "TEST :CProbe::big          = 4000000000", "TEST :CProbe::text         = abc"};
    EXPECT_EQ(cap.Messages(), expected);
}

} // namespace
