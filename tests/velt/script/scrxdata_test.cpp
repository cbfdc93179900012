/*
 * Runs XDATA statements one at a time and checks the return code, the script variables they set
 * and what they leave in the store or on disk. A statement reaches the store through the context
 * of the host given to its script, so a test can also fill or read the same store directly. The
 * store outlives each script, so the order of statements within a test matters.
 */
#include "script/scrxdata.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/cfgterm.h"
#include "core/termcontext.h"
#include "core/vars.h"
#include "core/xdata.h"
#include "scriptfixture.h"

namespace {

// Runs during static initialization, so the commands are added before a test makes the first
// CScript; the comma only gives the int a value.
inline const int xdataCommandAdded = (RegisterXdataCommands(), 0);

// A test host whose context holds an extra-data store in the test's directory.
class XdataHost : public scripttest::TestHost {
public:
    explicit XdataHost(const std::string& dir)
        : config_((dir + "/config.ini").c_str()), context_(config_), xdata_(dir) {
        context_.xdata = &xdata_;
    }
    const TermContext* Context() override { return &context_; }
    CXDataArray& Xdata() { return xdata_; }

private:
    // context_ is built from config_, so config_ must stay declared before it.
    CConfigFileTerm config_;
    TermContext context_;
    CXDataArray xdata_;
};

class XdataCommand : public scripttest::ScriptTest {
protected:
    XdataHost host{dir_.Path()};
    int Line(const std::string& text) {
        CScript script("line", &host);
        return script.ExecuteLine(text);
    }
};

TEST_F(XdataCommand, InsertSearchDeleteClear) {
    EXPECT_EQ(Line("XDATA insert 12 k1 \"Mario Rossi\""), 0);
    EXPECT_EQ(Line("XDATA INSERT 12 k1 \"Luigi Bianchi\""), 0); // replaces; word in any case
    EXPECT_EQ(Line("XDATA search 12 k1 len val"), 0);
    EXPECT_EQ(Var("len"), "13");
    EXPECT_EQ(Var("val"), "Luigi Bianchi");
    EXPECT_EQ(Line("XDATA delete 12 k1"), 0);
    // A search that finds nothing sets len to -1 and must leave val alone, which this marker
    // shows.
    gVars->Set("val", "kept");
    EXPECT_EQ(Line("XDATA search 12 k1 len val"), 0);
    EXPECT_EQ(Var("len"), "-1");
    EXPECT_EQ(Var("val"), "kept");
    EXPECT_EQ(Line("XDATA insert 12 k2 v"), 0);
    EXPECT_EQ(Line("XDATA clear 12"), 0);
    std::string value;
    EXPECT_FALSE(host.Xdata().Get(12, "k2", value));
}

TEST_F(XdataCommand, ExportGoesThroughTheFileRule) {
    host.Xdata().Insert(3, "a", "b");
    EXPECT_EQ(Line("XDATA export n out.txt 3"), 0);
    EXPECT_EQ(Var("n"), "1");
    std::ifstream in(dir_.Path() / "out.txt");
    std::stringstream text;
    text << in.rdbuf();
    // The table number fills five columns, then come a blank and the key: four blanks, "3", " a"
    // and two more blanks make the nine characters.
    EXPECT_EQ(text.str().substr(0, 9), "    3 a  ");
    EXPECT_EQ(Line("XDATA export n ../out.txt 3"), 1);
    EXPECT_FALSE(std::filesystem::exists(dir_.Path().parent_path() / "out.txt"));
}

TEST_F(XdataCommand, RefusedForms) {
    for (const char* line : {"XDATA", "XDATA insert 1 k", "XDATA search 1 k len", "XDATA bogus 1",
                             "XDATA clear 65536", "XDATA clear x", "XDATA insert -1 k v"})
        EXPECT_EQ(Line(line), 1) << line;
    // A refused insert must not leave an empty table behind.
    EXPECT_EQ(host.Xdata().TableCount(), 0);
}

} // namespace
