/*
 * Checks the general script commands as a set: first that each listed name is registered and that
 * too few tokens are refused, then that a script file can chain them. In the script, files and
 * variables carry one command's result to the next, so the order of its lines matters, while the
 * display and buzzer record what came out.
 */
#include <gtest/gtest.h>

#include <string>

#include "scrcmdfixture.h"

namespace {

using scrcmdtest::CommandTest;

// Each general command and the number of tokens (its name included) it checks first.
const struct {
    const char* name;
    // With 0 only the registration is checked: below 2 there is no shorter statement to try, as
    // the name itself is a token.
    int min;
} kCommands[] = {
    {"PRINT", 0},
    {"GPRINT", 0},
    {"FONT", 2},
    {"CLS", 0},
    {"REVERSE", 0},
    {"BMP", 0},
    {"LINE", 5},
    {"HLINE", 4},
    {"VLINE", 4},
    {"RBOX", 5},
    {"FRBOX", 5},
    {"ELLIPSE", 5},
    {"FELLIPSE", 5},
    {"CIRCLE", 4},
    {"FCIRCLE", 4},
    {"ACTIVEPAGE", 2},
    {"DISPLAYPAGE", 2},
    {"SAVEACTIVEPAGE", 2},
    {"LOADACTIVEPAGE", 2},
    {"GCALENDAR", 7},
    {"CG", 2},
    {"SLEN", 2},
    {"SLEFT", 3},
    {"SRIGHT", 3},
    {"SSUBSTR", 4},
    {"STRCHR", 3},
    {"CHR", 2},
    {"ASC", 2},
    {"HEXBYTE", 3},
    {"HEXBIT", 4},
    {"CRC8", 2},
    {"MOD10", 2},
    {"TAG2FAAC", 3},
    {"FAAC2TAG", 3},
    {"TAG2OTHER", 4},
    {"HID", 3},
    {"KEY2NUMBER", 2},
    {"COPY", 3},
    {"RENAME", 3},
    {"DELETE", 2},
    {"FILESIZE", 3},
    {"ECHO", 3},
    {"AECHO", 3},
    {"SELECT", 5},
    {"GREP", 4},
    {"CONFIG", 4},
    {"CONFIGDEFAULT", 0},
    {"TIME", 0},
    {"SLEEP", 2},
    {"LOG", 3},
    {"STATISTICS", 0},
    {"BEEP", 3},
    {"SPEAKER", 2},
    {"PLAY", 3},
    {"WAV", 2},
};

TEST_F(CommandTest, EveryCommandIsInTheTableAndChecksItsTokens) {
    for (const auto& c : kCommands) {
        std::string name = c.name;
        ASSERT_NE(CScript::FindCommand(name), nullptr) << c.name;
        if (c.min < 2) continue;
        // One token short: the statement fails before the command reads anything.
        std::string line = c.name;
        for (int i = 2; i < c.min; ++i)
            line += " 1";
        EXPECT_EQ(Line(line), 1) << line;
        EXPECT_TRUE(LoggedNow("The command '" + std::string(c.name) + "' require " +
                              std::to_string(c.min) + " arguments"))
            << line;
    }
    // Names are looked up in upper case.
    EXPECT_EQ(Line("slen _L abc"), 0);
    EXPECT_EQ(Var("_L"), "3");
    // None of the refused statements may have drawn, sounded or set the clock before failing.
    EXPECT_EQ(Ink(), 0);
    EXPECT_TRUE(tones_.Take().empty());
    EXPECT_TRUE(clock_.set.empty());
}

// Scripts run from files: the commands work together on the terminal's directory.
TEST_F(CommandTest, AScriptUsesTheCommandsTogether) {
    // SELECT finds the second line although its key is in lower case. Offset 11 passes the ten tag
    // digits and the space, and the length 20 is cut at the end of the line.
    const std::string path = Write("menu.scr", "ABORT\n"
                                               "ECHO badges.txt 0102030405 Rossi\n"
                                               "AECHO badges.txt 0A0B0C0D0E Bianchi\n"
                                               "SELECT badges.txt _LINE _FOUND 0a0b\n"
                                               "SSUBSTR _NAME %_LINE 11 20\n"
                                               "SLEFT _TAG %_LINE 10\n"
                                               "TAG2FAAC %_TAG _FAAC\n"
                                               "CLS\n"
                                               "PRINT 0 -1 %_NAME\n"
                                               "BEEP 880 50\n"
                                               "FILESIZE _SIZE badges.txt\n"
                                               "RETURN %_FAAC\n");
    CScript script(path, &host_);
    ASSERT_EQ(script.Run(path), 0);
    EXPECT_EQ(Var("_FOUND"), "1");
    EXPECT_EQ(Var("_NAME"), "Bianchi");
    // ECHO writes 16 characters and AECHO appends 18, each with a one-byte line end: 17 + 19 = 36.
    EXPECT_EQ(Var("_SIZE"), "36");
    EXPECT_EQ(script.GetReturnValue(), Var("_FAAC"));
    EXPECT_EQ(Drawn(), Expected([](CGraphics& g) { g.PrintAt(0, 16, "Bianchi"); }));
    EXPECT_EQ(tones_.Take(),
              (std::vector<vireo::platform::RecordingToneGenerator::Note>{{880, 50}}));
}

} // namespace
