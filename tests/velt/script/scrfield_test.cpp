#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script/scrfield.h"
#include "script/scrtext.h"
#include "scrcmdfixture.h"

namespace {

using namespace scrfield;

class FieldTest : public scrcmdtest::CommandTest {
protected:
    void Keys(const std::vector<int>& keys) {
        for (int k : keys)
            display_->PushKey(k);
    }
    // Runs the statements of a script with the keys waiting, as a person at the keypad types
    // ahead.
    int Run(const std::string& text, const std::vector<int>& keys) {
        Keys(keys);
        // A file of its own per run: the script cache knows a file by its size and time.
        const std::string path = Write("fields" + std::to_string(++runs_) + ".scr", text);
        CScript script("", &host_);
        return script.Run(path);
    }
    int runs_ = 0;
};

TEST_F(FieldTest, NumericFieldEditsDigitByDigit) {
    const struct {
        const char* start; // null: the variable is absent
        std::vector<int> keys;
        const char* value;
        const char* result;
    } cases[] = {
        {"7", {kUp, kUp, kEnter}, "207", "0"},
        {"7", {'1', '2', '3', kEnter}, "123", "0"},      // past the last digit: next field, the same
        {"7", {kLeft, kUp, kEnter}, "008", "0"},        // left of the first is the last
        {"7", {kRight, kRight, kRight, '5', kEnter}, "507", "0"}, // right of the last ends it
        {"7", {kDown, kEsc}, "907", "1"},
        {nullptr, {kRight, '4', kEnter}, "040", "0"},
        {"12345", {'9', kEnter}, "92345", "0"}, // a longer value keeps what lies past the field
        {"7", {'+', kEnter}, "007", "0"},       // only the PIN takes '+'
    };
    for (const auto& c : cases) {
        // An absent variable: one no test has set.
        const std::string name = c.start != nullptr ? "_N" : "_NABSENT";
        if (c.start != nullptr) gVars->Set(name, c.start);
        ASSERT_EQ(Run("NUMFIELD 10 10 " + name + " 3\nGETFIELD 2000 _R\n", c.keys), 0);
        EXPECT_EQ(Var(name.c_str()), c.value) << c.value;
        EXPECT_EQ(Var("_R"), c.result) << c.value;
    }
}

TEST_F(FieldTest, APinFieldTakesTheBypassCharacter) {
    gVars->Set("_PIN", "0000");
    ASSERT_EQ(Run("NUMFIELD 0 0 _PIN 4\nGETFIELD 2000 _R\n", {'+', '+', '+', '+', kEnter}), 0);
    EXPECT_EQ(Var("_PIN"), "++++");
    EXPECT_EQ(Var("_R"), "0");
    ASSERT_EQ(Run("NUMFIELD 0 0 _PIN 4\nGETFIELD 2000 _R\n", {'1', '2', kEnter}), 0);
    EXPECT_EQ(Var("_PIN"), "12++");
}

TEST_F(FieldTest, TheFieldIsDrawnWithItsValueAfterTheEdit) {
    gVars->Set("_N", "7");
    ASSERT_EQ(Run("NUMFIELD 16 20 _N 3\nGETFIELD 2000 _R\n", {kUp, kUp, kEnter}), 0);
    EXPECT_EQ(Drawn(), Expected([](CGraphics& g) { g.TextOut(16, 20, "207"); }));
}

// A form shows every field's value, also those the cursor never reached.
TEST_F(FieldTest, EveryNumericFieldIsDrawnWithItsValueBeforeItIsEdited) {
    gVars->Set("_A", "7");
    gVars->Set("_B", "42");
    ASSERT_EQ(Run("NUMFIELD 16 20 _A 3\nNUMFIELD 16 40 _B 3\nGETFIELD 2000 _R\n", {kEnter}), 0);
    EXPECT_EQ(Drawn(), Expected([](CGraphics& g) {
                  g.TextOut(16, 20, "007");
                  g.TextOut(16, 40, "042");
              }));
}

TEST_F(FieldTest, TimeFieldMovesByItsStepRoundTheDay) {
    const struct {
        const char* start;
        int step;
        std::vector<int> keys;
        const char* value;
    } cases[] = {
        {"2345", 30, {kUp, kEnter}, "0015"},
        {"0015", 30, {kDown, kEnter}, "2345"},
        {"1200", 15, {kLeft, kLeft, kRight, kEnter}, "1215"},
        {nullptr, 30, {kUp, kEnter}, "0030"}, // absent: read as 0000
        {"0000", 1440, {kUp, kEnter}, "0000"},
    };
    for (const auto& c : cases) {
        if (c.start != nullptr) gVars->Set("_T", c.start);
        const std::string script = "TIMEFIELD 0 0 " + std::string(c.start ? "_T" : "_TNEW") + " " +
                                   std::to_string(c.step) + "\nGETFIELD 2000 _R\n";
        ASSERT_EQ(Run(script, c.keys), 0);
        EXPECT_EQ(Var(c.start ? "_T" : "_TNEW"), c.value) << c.value;
    }
    EXPECT_EQ(CScriptFieldTime::Move("2359", -1441), "2358");
}

TEST_F(FieldTest, ItemFieldChoosesALineOfTheFile) {
    scripttest::WriteText("items.txt", "a first\nb second\nc third\n");
    const struct {
        std::vector<int> keys;
        const char* value;
    } cases[] = {
        {{kEnter}, "a"},
        {{kDown, kEnter}, "b"},
        {{kDown, kDown, kDown, kEnter}, "a"},
        {{kUp, kEnter}, "c"},
        {{kRight, kLeft, kLeft, kEnter}, "c"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(Run("ITEMFIELD 0 0 _I items.txt 2\nGETFIELD 2000 _R\n", c.keys), 0);
        EXPECT_EQ(Var("_I"), c.value);
    }
    ASSERT_EQ(Run("ITEMFIELD 0 0 _I missing.txt\nGETFIELD 150 _R\n", {}), 0);
    EXPECT_EQ(Var("_R"), "1");
    EXPECT_EQ(Run("ITEMFIELD 0 0 _I ../items.txt\n", {}), 1);
}

TEST_F(FieldTest, TabMovesToTheNextFieldAndEnterConfirmsAll) {
    gVars->Set("_N", "1");
    gVars->Set("_T", "0800");
    ASSERT_EQ(Run("NUMFIELD 0 0 _N 2\nTIMEFIELD 0 20 _T 60\nGETFIELD 2000 _R\n",
                  {kTab, kUp, kTab, kUp, kEnter}),
              0);
    EXPECT_EQ(Var("_N"), "11");
    EXPECT_EQ(Var("_T"), "0900");
    EXPECT_EQ(Var("_R"), "0");
}

TEST_F(FieldTest, GetFieldRefusalsAndTimeout) {
    EXPECT_EQ(Line("GETFIELD 100 _R"), 1);
    EXPECT_TRUE(LoggedNow("getfield without numfield or itemfield"));
    gVars->Set("_N", "5");
    ASSERT_EQ(Run("NUMFIELD 0 0 _N 1\nGETFIELD 150 _R\n", {}), 0);
    EXPECT_EQ(Var("_R"), "1");
    // The fields went with the GETFIELD that used them.
    EXPECT_EQ(Run("GETFIELD 100 _R\n", {}), 1);
    for (const char* line : {"NUMFIELD 0 0 _N 0", "NUMFIELD 0 0 _N 10", "TIMEFIELD 0 0 _T -5",
                             "ITEMFIELD 0 0 _I items.txt 65", "NUMFIELD 0 0 _N"})
        EXPECT_EQ(Line(line), 1) << line;
}

TEST_F(FieldTest, GetChTakesOneKeyOrTimesOut) {
    gVars->Set("_K", "x");
    EXPECT_EQ(Line("GETCH _K 120"), 0);
    EXPECT_EQ(Var("_K"), "0");
    Keys({kUp, 'A'});
    EXPECT_EQ(Line("GETCH _K 120"), 0);
    EXPECT_EQ(Var("_K"), "18432");
    EXPECT_EQ(Line("GETCH _K soon"), 0); // not a number: a second
    EXPECT_EQ(Var("_K"), "65");
}

TEST_F(FieldTest, DispFileDrawsTheListOrPagesThroughIt) {
    scripttest::WriteText("list.txt", "L1 one\nL2 two\nL1 three\n");
    ASSERT_EQ(Line("DISPFILE 100 0 0 0 0 list.txt L1 s"), 0);
    EXPECT_EQ(Drawn(), Expected([](CGraphics& g) {
                  g.TextOut(0, 0, "one");
                  g.TextOut(0, g.GetCharHeight(), "three");
              }));
    gVars->Set("KEY", "x");
    Keys({kDown});
    ASSERT_EQ(Line("DISPFILE 2000 8 8 80 0 list.txt"), 0);
    EXPECT_EQ(Var("KEY"), "x"); // without 'k' no key is read
    display_->TakeKey();
    display_->Clear();
    Keys({kDown, kDown, kDown, kUp, kEsc});
    ASSERT_EQ(Line("DISPFILE 2000 0 0 80 60 list.txt L k"), 0);
    EXPECT_EQ(Var("KEY"), "27");
    EXPECT_EQ(Drawn(), Expected([](CGraphics& g) {
                  const int ch = g.GetCharHeight();
                  // Down, down (no further: the last item is at the top), up.
                  const char* shown[] = {"L2 two    ", "L1 three  "};
                  for (int row = 0; row < 60 / ch - 1; ++row)
                      g.TextOut(0, row * ch, row < 2 ? shown[row] : "          ");
                  g.Reverse();
                  g.TextOut(0, 60 - ch - 1, " 00002/000");
                  g.Reverse();
              }));
    ASSERT_EQ(Line("DISPFILE 100 0 0 0 0 list.txt L k"), 0);
    EXPECT_EQ(Var("KEY"), "0");
    EXPECT_EQ(Line("DISPFILE 100 0 0 0 0 /etc/passwd"), 1);
}

TEST(TextFile, LinesByKeyAndOptions) {
    const struct {
        const char* text;
        const char* key;
        const char* options;
        std::vector<std::string> lines;
    } cases[] = {
        {"a 1\nb 2\nc", "", "", {"a 1", "b 2"}}, // a last line without a line end is not taken
        {"a 1\n\nb 2\n", "", "", {"a 1"}},       // an empty line ends the list
        {"a 1\r\nab 2\nb 3\n", "a", "", {"a 1\r", "ab 2"}},
        {"07 x\n7 y\n70 z\n", "7", "n", {"07 x", "7 y"}},
        {"1 one\n2\n1 one two\n", "1", "s", {"one", "one two"}},
        {"k1 x y\n", "", "sz", {"x y"}},
        {"2\n", "", "s", {""}},
    };
    for (const auto& c : cases) {
        CTextFile file;
        file.Parse(c.text, c.key, c.options);
        EXPECT_EQ(file.Lines(), c.lines) << c.text;
    }
    CTextFile file;
    file.Parse(std::string(1023, 'x') + "\n" + std::string(1024, 'y') + "\nz\n");
    EXPECT_EQ(file.Lines().size(), 1u); // reading stops at a line longer than 1023
    EXPECT_EQ(file.Load("no-such-file.txt"), 1);
    EXPECT_TRUE(file.Lines().empty());
}

} // namespace
