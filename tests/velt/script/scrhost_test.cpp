#include <gtest/gtest.h>

#include <fstream>

#include "core/badges.h"
#include "core/cfgterm.h"
#include "core/termcontext.h"
#include "script/scrhost.h"
#include "scriptfixture.h"

namespace scripttest {
namespace {

// A host link that is connected while the test says so.
class FakeLink : public HostLink {
public:
    bool connected = false;
    bool IsConnected() const override { return connected; }
    int OnlineCheck(TimbRecord&) override { return -1; }
};

class TermHostTest : public ScriptTest {
protected:
    TermHostTest() {
        config_ = std::make_unique<CConfigFileTerm>((dir_ / "config.ini").c_str());
        BadgeSettings s;
        s.file = dir_ / std::string("badge.dat");
        badges_ = std::make_unique<CBadges>(s);
        context_ = std::make_unique<TermContext>(*config_);
        context_->badges = badges_.get();
        termHost_ = std::make_unique<CTermScriptHost>(*context_);
    }

    std::string Let(const std::string& token) {
        CScript script("t", termHost_.get());
        EXPECT_EQ(script.ExecuteLine("LET _X " + token), 0) << token;
        return Var("_X");
    }

    std::unique_ptr<CConfigFileTerm> config_;
    std::unique_ptr<CBadges> badges_;
    std::unique_ptr<TermContext> context_;
    std::unique_ptr<CTermScriptHost> termHost_;
};

TEST_F(TermHostTest, SettingsReachScriptsButSecretsNever) {
    ASSERT_GT(config_->SetInt("LOG", "LEVEL", 6), 0);
    ASSERT_EQ(config_->SetFromText("PROTBYTE", "CRYPT", "hidden-key"), 0);
    struct {
        const char* token;
        const char* value;
    } cases[] = {
        {"$LOG:LEVEL", "6"},
        {"$log:level", "6"},                   // names match without regard to case
        {"$PROTBYTE:CRYPT", ""},               // a secret reads as nothing
        {"$CONFIG:PASSWORD", ""},              // even when stored as a digest
        {"$NOSUCH:KEY", "* unknown config *"}, // not registered
    };
    for (const auto& c : cases) {
        const std::string got = Let(c.token);
        // An empty expansion leaves LET nothing to store: the variable stays unset.
        EXPECT_EQ(got == "<absent>" ? "" : got, c.value) << c.token;
    }
}

TEST_F(TermHostTest, BadgeFieldsComeFromTheBadgeList) {
    std::ofstream(dir_ / "import.txt") << "A W 12345 0 NOME \"Rossi Mario\" REPARTO 7\n";
    ASSERT_EQ(badges_->Import((dir_ / "import.txt").c_str()), 1);
    gVars->Set("BADGE", "12345");
    gVars->Set("LIST", "W");
    EXPECT_EQ(Let("@NOME"), "Rossi Mario");
    EXPECT_EQ(Let("@REPARTO"), "7");
    EXPECT_EQ(Let("@MISSING"), "@MISSING"); // a missing field leaves the token
    gVars->Set("BADGE", "99999");
    EXPECT_EQ(Let("@NOME"), "@NOME");
}

// The host link is read from the context at each run: one linked after the script host was
// made (as start-up links the protocol thread) is what ONLINE shows.
TEST_F(TermHostTest, OnlineFollowsTheHostLinkOfTheContext) {
    const auto online = [&] {
        CScript script("t", termHost_.get());
        EXPECT_EQ(script.ExecuteLine("VARSET"), 0);
        return Var("ONLINE");
    };
    EXPECT_EQ(online(), "0"); // no host link at all
    FakeLink link;
    context_->host = &link;
    EXPECT_EQ(online(), "0");
    link.connected = true;
    EXPECT_EQ(online(), "1");
    link.connected = false;
    EXPECT_EQ(online(), "0");
}

} // namespace
} // namespace scripttest
