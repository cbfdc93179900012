/*
 * Checks how a script file is parsed into statements, labels and tokens, and how parsed files are
 * shared through a cache. The parsing tests write a small script, build a CScriptFile on it and
 * compare counts, tokens and label targets. The cache tests go through GetScript and
 * ReleaseScript, which keep a use count on each file: a lookup notices a change on disk, but a
 * copy still in use is handed out as it is. So a successful lookup has to be paired with a
 * release, or a changed file would go on being served in its old form.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "scriptfixture.h"

namespace {

using scripttest::ScriptTest;
namespace fs = std::filesystem;

std::vector<std::string> TokensOf(const CScriptLine* line) {
    std::vector<std::string> out;
    for (int i = 0; i < line->GetNumToken(); ++i)
        out.emplace_back(line->Tokens().Get(i));
    return out;
}

using ScriptFileTest = ScriptTest;

TEST_F(ScriptFileTest, CommentsLabelsAndStatementsAreToldApartByTheFirstCharacter) {
    // The five remarks are the # line, the ; line, "Rem note", "REMOVE all" and the empty line.
    // REMOVE counts because it merely begins with REM, so a command with such a name could not be
    // called at the start of a line.
    const std::string path = Write("a.scr", "# hash\n; semi\nRem note\nREMOVE all\n\n"
                                            ":Start\nPRINT 0 0 hello\n");
    CScriptFile file(path.c_str());
    EXPECT_EQ(file.GetLineCount(), 1);
    EXPECT_EQ(file.GetLabelCount(), 1);
    EXPECT_EQ(file.GetRemCount(), 5);
    EXPECT_EQ(file.GetLabelName(0), "START");
    // A target is the index of the statement that follows the label, and PRINT is statement 0
    // because remarks and labels take no index.
    EXPECT_EQ(file.GetLabelTarget(0), 0);
    const auto messages = log_.Messages();
    EXPECT_TRUE(Logged(messages, "Loading " + path));
    EXPECT_TRUE(Logged(messages, "Label #0 'START' at 0"));
    EXPECT_TRUE(Logged(messages, "Script " + path + ", Line 1, Label 1, Rem 5"));
}

TEST_F(ScriptFileTest, LabelNamesKeepLeadingSpacesAndLoseTrailingOnes) {
    // END is the one statement, index 0. "  LOOP" stands before it and gets target 0; the labels
    // after it get 1, one past the last statement, which is a valid place to jump to. A label
    // defined twice is kept twice, hence four labels.
    const std::string path = Write("a.scr", ":  Loop  \nEND\n: end\n:Twice\n:twice\n");
    CScriptFile file(path.c_str());
    std::string name = "loop";
    EXPECT_EQ(file.FindLabel(name), -1);
    EXPECT_EQ(name, "LOOP"); // folded in place
    name = "  loop";
    EXPECT_EQ(file.FindLabel(name), 0);
    name = " End";
    EXPECT_EQ(file.FindLabel(name), 1); // a label after the last statement
    name = "TWICE";
    EXPECT_EQ(file.FindLabel(name), 1);
    EXPECT_EQ(file.GetLabelCount(), 4);
}

TEST_F(ScriptFileTest, StatementsAreCutIntoTokens) {
    // A quote opens a quoted token only at the start of a token, so b"c keeps its quote; a closing
    // quote ends the token even without a space after it. A tab does not separate, an empty quoted
    // text gives no token, and an unclosed quote runs to the end of the line. With spaces before
    // it, # no longer makes a remark.
    const struct {
        std::string line;
        std::vector<std::string> tokens;
    } cases[] = {
        {"PRINT 0 0 \"a  b\"c", {"PRINT", "0", "0", "a  b", "c"}},
        {"LET\t_X 1", {"LET\t_X", "1"}},
        {"  #x y", {"#x", "y"}},
        {"A \"\" B", {"A", "B"}},
        {"A b\"c d", {"A", "b\"c", "d"}},
        {"A \"open end", {"A", "open end"}},
        {"LET _X 1\r", {"LET", "_X", "1"}},
    };
    for (const auto& c : cases) {
        const std::string path = Write("t.scr", c.line + "\n");
        CScriptFile file(path.c_str());
        ASSERT_EQ(file.GetLineCount(), 1) << c.line;
        EXPECT_EQ(TokensOf(file.GetLine(0)), c.tokens) << c.line;
    }
}

TEST_F(ScriptFileTest, LongLinesAreReadInPiecesOf255Characters) {
    // "LET _L " is 7 characters, so 293 more make 300. The tail of 45 becomes statement 1, a
    // statement of its own without a command, which puts the exact line at index 2 and END at
    // index 3.
    const std::string long300 = "LET _L " + std::string(293, 'x');
    const std::string exact = "LET _E " + std::string(248, 'y'); // 255 characters
    const std::string path = Write("t.scr", long300 + "\n" + exact + "\nEND");
    CScriptFile file(path.c_str());
    // 300 = 255 + 45; the exact line leaves its line feed for a following empty line.
    EXPECT_EQ(file.GetLineCount(), 4);
    EXPECT_EQ(file.GetRemCount(), 1);
    EXPECT_EQ(TokensOf(file.GetLine(1)), std::vector<std::string>{std::string(45, 'x')});
    EXPECT_EQ(TokensOf(file.GetLine(3)), std::vector<std::string>{"END"});
    EXPECT_EQ(file.GetLine(4), nullptr);
    EXPECT_EQ(file.GetLine(-1), nullptr);
}

TEST_F(ScriptFileTest, ATrailingEndOfFileMarkIsIgnored) {
    const std::string path = Write("t.scr", "END\r\n:Last\x1a");
    CScriptFile file(path.c_str());
    EXPECT_EQ(file.GetLineCount(), 1);
    EXPECT_EQ(file.GetLabelName(0), "LAST");
}

TEST_F(ScriptFileTest, AMissingFileGivesAnEmptyScript) {
    const std::string path = dir_ / "none.scr";
    CScriptFile file(path.c_str());
    EXPECT_EQ(file.GetLineCount(), 0);
    EXPECT_EQ(file.GetLabelCount(), 0);
    EXPECT_TRUE(Logged(log_.Messages(), path));
}

TEST(ScriptToken, KindsComeFromTheFirstCharacter) {
    const struct {
        const char* token;
        TokenKind kind;
        uint8_t arg;
    } cases[] = {
        {"plain", TokenKind::kPlain, 0},   {"%_X", TokenKind::kVariable, 0},
        {"@NAME", TokenKind::kField, 0},   {"$TERM:ID", TokenKind::kConfig, 0},
        {"$$", TokenKind::kArgCount, 0},   {"$7", TokenKind::kArg, 7},
        {"$r", TokenKind::kReturn, 0},     {"$R", TokenKind::kReturn, 0},
        {"$x", TokenKind::kUnknownArg, 0}, {"$", TokenKind::kUnknownArg, 0},
        {"a%b", TokenKind::kPlain, 0},     {"$$:x", TokenKind::kConfig, 0},
    };
    for (const auto& c : cases) {
        // Reset for each case, so an argument number left by "$7" cannot show up in the kinds that
        // carry none.
        uint8_t arg = 0;
        EXPECT_EQ(ClassifyToken(c.token, arg), c.kind) << c.token;
        EXPECT_EQ(arg, c.arg) << c.token;
    }
}

TEST_F(ScriptFileTest, TheCacheReloadsAChangedFileAndDropsADeletedOne) {
    const std::string path = Write("c.scr", "END\n");
    CScriptFile* first = GetScript(path.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetUseCount(), 1);
    ReleaseScript(first);
    CScriptFile* again = GetScript(path.c_str());
    // The same pointer shows that the second lookup was served from the cache, although nobody
    // held the file in between.
    EXPECT_EQ(again, first);
    ReleaseScript(again);
    EXPECT_TRUE(Logged(log_.Messages(), "New script " + path));

    // Same size and same second: not noticed.
    const auto stamp = fs::last_write_time(path);
    // Both texts are 4 bytes and the time is put back, so size and time match the cached copy.
    // Tokens keep their case, so the letter N tells the old text from the new.
    scripttest::WriteText(path, "EnD\n");
    fs::last_write_time(path, stamp);
    CScriptFile* same = GetScript(path.c_str());
    EXPECT_EQ(same->GetLine(0)->Tokens().Get(0), std::string("END"));
    ReleaseScript(same);

    // A new size is noticed at the next lookup.
    scripttest::WriteText(path, "LET _A 1\nEND\n");
    CScriptFile* changed = GetScript(path.c_str());
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->GetLineCount(), 2);
    ReleaseScript(changed);
    EXPECT_TRUE(Logged(log_.Messages(), "Script Changed " + path));

    fs::remove(path);
    EXPECT_EQ(GetScript(path.c_str()), nullptr);
    EXPECT_TRUE(Logged(log_.Messages(), "Script Deleted " + path));
    ReleaseScript(nullptr);
}

TEST_F(ScriptFileTest, AFileInUseIsNotReplaced) {
    const std::string path = Write("c.scr", "END\n");
    CScriptFile* running = GetScript(path.c_str());
    scripttest::WriteText(path, "LET _A 1\nEND\n");
    CScriptFile* second = GetScript(path.c_str());
    EXPECT_EQ(second, running);
    // The new text has two statements; the count of 1 shows that the lookup handed out the old
    // copy. Both users must release it before the next lookup reads the file again.
    EXPECT_EQ(second->GetLineCount(), 1);
    EXPECT_EQ(running->GetUseCount(), 2);
    ReleaseScript(second);
    ReleaseScript(running);
    CScriptFile* fresh = GetScript(path.c_str());
    EXPECT_EQ(fresh->GetLineCount(), 2);
    ReleaseScript(fresh);
}

TEST_F(ScriptFileTest, NamesAreMatchedExactly) {
    const std::string path = Write("case.scr", "END\n");
    std::string upper = path;
    // "case.scr" is 8 characters long, so this changes the 4 before the extension and leaves the
    // folder as it is.
    upper.replace(upper.size() - 8, 4, "CASE");
    EXPECT_EQ(GetScript(upper.c_str()), nullptr);
    CScriptFile* file = GetScript(path.c_str());
    EXPECT_NE(file, nullptr);
    ReleaseScript(file);
}

} // namespace
