#include <gtest/gtest.h>

#include <fstream>

#include "core/badges.h"
#include "core/cfgterm.h"
#include "script/scrhost.h"
#include "scriptfixture.h"

namespace scripttest {
namespace {

class TermHostTest : public ScriptTest {
protected:
    TermHostTest() {
        config_ = std::make_unique<CConfigFileTerm>((dir_ / "config.ini").c_str());
        BadgeSettings s;
        s.file = dir_ / std::string("badge.dat");
        badges_ = std::make_unique<CBadges>(s);
        host_ = std::make_unique<CTermScriptHost>(config_.get(), badges_.get());
        CScript::SetHost(host_.get());
    }
    ~TermHostTest() override { CScript::SetHost(nullptr); }

    std::string Let(const std::string& token) {
        CScript script("t");
        EXPECT_EQ(script.ExecuteLine("LET _X " + token), 0) << token;
        return Var("_X");
    }

    std::unique_ptr<CConfigFileTerm> config_;
    std::unique_ptr<CBadges> badges_;
    std::unique_ptr<CTermScriptHost> host_;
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

} // namespace
} // namespace scripttest
