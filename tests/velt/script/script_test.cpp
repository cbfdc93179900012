/*
 * Feeds single statements to CScript::ExecuteLine and checks what they leave behind: variables in
 * gVars, lines in the log, the echo of TESTECHO and the state of the script object. A statement is
 * expanded token by token before its command runs, with settings, badge fields and the clock taken
 * from the fixture's host_, which each test fills first. The last test is the one that runs a
 * whole file, because its counters depend on statements being executed more than once. Return
 * value 0 means the statement succeeded and 1 that it failed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scriptfixture.h"

namespace {

using scripttest::EchoLog;
using scripttest::Hook;
using scripttest::ScriptTest;

// Runs each line as one statement on a fresh object and gives the echo it made.
class InterpreterTest : public ScriptTest {
protected:
    std::string Echo(const std::string& tokens) {
        // The text after the script name becomes the arguments: $0 is args.scr, $1 first, $2
        // second, and $$ counts all three.
        CScript script("args.scr first second", &host_);
        EXPECT_EQ(script.ExecuteLine("TESTECHO " + tokens), 0) << tokens;
        const auto echoes = EchoLog().Take();
        return echoes.size() == 1 ? echoes[0] : "<no echo>";
    }
    int Line(const std::string& text) {
        CScript script("line", &host_);
        return script.ExecuteLine(text);
    }
};

TEST_F(InterpreterTest, LetEvaluatesFromLeftToRightWithWrapAround) {
    // There is no precedence: 7 - 10 * 2 is (7 - 10) * 2 = -6, and 12 . 3 + 1 joins to 123 before
    // adding 1. Operands are clamped to 32 bits when read, while results wrap: 2147483648 - 1
    // starts from 2147483647 and gives 2147483646, but 2147483647 + 1 turns negative. Text counts
    // as its leading number, or 0 without one. Division truncates toward zero, and the remainder
    // takes the sign of the left operand.
    const struct {
        const char* expression;
        const char* value;
    } cases[] = {
        {"7 - 10 * 2", "-6"},
        {"2 + 3 * 4", "20"},
        {"ab . cd", "abcd"},
        {"12 . 3 + 1", "124"},
        {"1 + 1 . x", "2x"},
        {"7 / 2", "3"},
        {"-7 / 2", "-3"},
        {"-7 % 3", "-1"},
        {"12 & 10", "8"},
        {"12 | 3", "15"},
        {"12 ^ 10", "6"},
        {"15 ~ 5", "10"},
        {"2147483647 + 1", "-2147483648"},
        {"-2147483648 - 1", "2147483647"},
        {"2147483648 - 1", "2147483646"},
        {"9999999999 + 0", "2147483647"},
        {"-9999999999 + 0", "-2147483648"},
        {"12345678901 + 0", "2147483647"},
        {"65536 * 65536", "0"},
        {"abc + 2", "2"},
        {"5x * 2", "10"},
        {"hello", "hello"},
        {"5 ! 3", "5"},
        {"x ! 3 . y", "0y"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(Line(std::string("LET _R ") + c.expression), 0) << c.expression;
        EXPECT_EQ(Var("_R"), c.value) << c.expression;
    }
    // An unknown operator is logged but does not fail the statement. The left side stays, already
    // turned into a number, which is why x ! 3 . y ends as 0y.
    EXPECT_TRUE(Logged(log_.Messages(), "Syntax error Unknown operator '!'"));
}

TEST_F(InterpreterTest, AFailedLetLeavesTheVariableAlone) {
    // The two overflow cases are refused because 2147483648, the quotient of -2147483648 by -1,
    // does not fit in 32 bits. The required count in the last message includes the command name
    // itself.
    const struct {
        const char* statement;
        const char* message;
    } cases[] = {
        {"LET _K 1 +", "Bad expression (arg)"},
        {"LET _K 1 / 0", "Division by zero"},
        {"LET _K 1 % 0", "Division by zero"},
        {"LET _K -2147483648 / -1", "Division overflow"},
        {"LET _K -2147483648 % -1", "Division overflow"},
        {"LET K 1", "Illegal variable name K"},
        {"LET", "The command 'LET' require 2 arguments"},
    };
    for (const auto& c : cases) {
        gVars->Set("_K", "kept");
        EXPECT_EQ(Line(c.statement), 1) << c.statement;
        EXPECT_EQ(Var("_K"), "kept") << c.statement;
        EXPECT_TRUE(Logged(log_.Messages(), c.message)) << c.statement;
    }
    // A LET with a name and no value succeeds and removes the variable, unlike the failures above,
    // which keep it.
    ASSERT_EQ(Line("LET _K"), 0);
    EXPECT_EQ(Var("_K"), "<absent>");
}

TEST_F(InterpreterTest, ConditionsCompareNumbersOrTextsIgnoringCase) {
    // The table fixes >= and <= as strict: 5 >= 5 and 5 <= 5 are both false. The symbols compare
    // numbers, so 5 equals 05 and x equals 0, while eq and ne compare texts.
    const struct {
        const char* condition;
        bool truth;
    } cases[] = {
        {"6 >= 5", true},     {"5 >= 5", false},     {"4 <= 5", true},    {"5 <= 5", false},
        {"5 == 5", true},     {"5 = 05", true},      {"5 != 5", false},   {"4 != 5", true},
        {"abc eq ABC", true}, {"abc ne ABC", false}, {"ab ne abc", true}, {"x = 0", true},
        {"-1 < 0", true},     {"10 > 9", true},
    };
    for (const auto& c : cases) {
        gVars->Set("_T", "no");
        ASSERT_EQ(Line(std::string("IF ") + c.condition + " LET _T yes"), 0) << c.condition;
        EXPECT_EQ(Var("_T"), c.truth ? "yes" : "no") << c.condition;
    }
    // Ignoring case applies to the operands, not to the operator: eq is known and EQ is not, and
    // the statement then fails instead of counting as false.
    EXPECT_EQ(Line("IF abc EQ abc END"), 1);
    EXPECT_TRUE(Logged(log_.Messages(), "Conditional operator EQ unknown"));
    EXPECT_EQ(Line("IF 1 = 1"), 1);
    EXPECT_TRUE(Logged(log_.Messages(), "The command 'IF' require 5 arguments"));
    CScript script("x", &host_);
    EXPECT_EQ(script.ExecuteLine("IF abc eq abc END"), 0);
    EXPECT_TRUE(script.IsEnded());
}

TEST_F(InterpreterTest, TokensExpandByTheirFirstCharacter) {
    gVars->Set("_NAME", "Mario Rossi");
    gVars->Set("_INDIRECT", "%_NAME");
    host_.config["TERM:ID"] = "12";
    host_.config["TERM:LONG"] = std::string(300, 'v');
    host_.secret["PROTBYTE:CRYPT"] = "key";
    // A token that cannot be resolved does not fail the statement. An unset variable leaves its
    // own name in capitals, an unknown setting or argument leaves a marker text, and a secret
    // expands to nothing, so only the joining space is left before x. A setting is cut at 255
    // characters. A % inside a token is plain text.
    const struct {
        const char* tokens;
        std::string echo;
    } cases[] = {
        {"%_name", "Mario Rossi"},
        {"%_unset", "%_UNSET"},
        {"%_indirect", "%_NAME"}, // an expansion is not expanded again
        {"a%_name", "a%_name"},
        {"$TERM:ID", "12"},
        {"$TERM:NONE", "* unknown config *"},
        {"$TERM:LONG", std::string(255, 'v')},
        {"$PROTBYTE:CRYPT x", " x"},
        {"$0 $1 $2 $3", "args.scr first second * unkown *"},
        {"$$", "3"},
        {"$9 $x $", "* unkown * * unkown * * unkown *"},
        {"$R", "navl"},
        {"@NAME", "@NAME"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Echo(c.tokens), c.echo) << c.tokens;
}

TEST_F(InterpreterTest, BadgeFieldsNeedBothBadgeAndList) {
    host_.fields["W/0042/NAME"] = "Anna";
    gVars->Set("BADGE", "");
    gVars->Set("LIST", "");
    EXPECT_EQ(Echo("@NAME"), "@NAME");
    gVars->Set("BADGE", "0042");
    // The list name White finds the field stored under W, while the log line for a missing field
    // shows the whole name.
    gVars->Set("LIST", "White");
    EXPECT_EQ(Echo("@NAME"), "Anna");
    EXPECT_EQ(Echo("@SURNAME"), "@SURNAME");
    EXPECT_TRUE(Logged(log_.Messages(), "Field SURNAME not found White0042"));
    gVars->Set("BADGE", "");
    gVars->Set("LIST", "");
}

TEST_F(InterpreterTest, ACommandNameMayComeFromAVariable) {
    // The stored name is in lower case, so this also checks that a command is looked up without
    // regard to case after the expansion.
    gVars->Set("_CMD", "testecho");
    EXPECT_EQ(Line("%_CMD 0 0 hello"), 0);
    EXPECT_EQ(EchoLog().Take(), std::vector<std::string>{"0 0 hello"});
    EXPECT_EQ(Line("nosuch 1 2"), 1);
    EXPECT_TRUE(Logged(log_.Messages(), "Unknown VUDI command : 'NOSUCH'"));
    EXPECT_EQ(Line(""), 0);
    EXPECT_EQ(Line("   "), 0);
}

TEST_F(InterpreterTest, JumpsWithoutAFileFailCleanly) {
    EXPECT_EQ(Line("GOTO somewhere"), 1);
    EXPECT_TRUE(Logged(log_.Messages(), "Label SOMEWHERE not found in goto"));
    EXPECT_EQ(Line("GOSUB somewhere"), 1);
    EXPECT_TRUE(Logged(log_.Messages(), "Label SOMEWHERE not found gosub"));
    EXPECT_EQ(Line("GOTO"), 1);
    EXPECT_TRUE(Logged(log_.Messages(), "The command 'GOTO' require 2 arguments"));
    CScript script("top", &host_);
    // A new object starts with level 0 on its stack. This RETURN pops it and sets the value; the
    // next one finds no level left and fails.
    EXPECT_EQ(script.ExecuteLine("RETURN 3"), 0); // level 0 ends the script
    EXPECT_TRUE(script.IsEnded());
    EXPECT_EQ(script.GetReturnValue(), "3");
    EXPECT_EQ(script.ExecuteLine("RETURN"), 1);
    EXPECT_TRUE(Logged(log_.Messages(), "Return without gosub"));
}

TEST_F(InterpreterTest, ModesAreLoggedAndKept) {
    CScript script("m", &host_);
    EXPECT_TRUE(script.IsAbortMode());
    EXPECT_EQ(script.ExecuteLine("ignore"), 0);
    EXPECT_FALSE(script.IsAbortMode());
    EXPECT_EQ(script.ExecuteLine("ABORT"), 0);
    EXPECT_TRUE(script.IsAbortMode());
    const auto messages = log_.Messages();
    EXPECT_TRUE(Logged(messages, "Set ignore mode"));
    EXPECT_TRUE(Logged(messages, "Set abort mode"));
}

TEST_F(InterpreterTest, BuiltInVariablesComeFromTheHostClock) {
    // Thursday 1 January 2026, 13:05:09 UTC: 14:05:09 in the terminal's default zone (UTC+1).
    host_.now = 1767225600 + 13 * 3600 + 5 * 60 + 9;
    host_.online = true;
    host_.hasBattery = true;
    host_.battery = 1;
    ASSERT_EQ(Line("VARSET"), 0);
    // TIME is the host's clock unchanged, in seconds since 1970 UTC; the DATA_ variables are in
    // local time, one hour ahead here.
    EXPECT_EQ(Var("TIME"), std::to_string(host_.now));
    EXPECT_EQ(Var("DATA_ORA"), "14");
    EXPECT_EQ(Var("DATA_MINUTI"), "05");
    EXPECT_EQ(Var("DATA_SECONDI"), "09");
    EXPECT_EQ(Var("DATA_DATASTD"), "01/01/2026");
    EXPECT_EQ(Var("DATA_DATANONSTD"), "01-01-2026");
    EXPECT_EQ(Var("DATA_ORASTD"), "14:05:09");
    EXPECT_EQ(Var("DATA_GIORNO"), "01");
    // The blanks around the day and month names are part of the values.
    EXPECT_EQ(Var("DATA_NOMEGIORNO"), "  Giovedi' ");
    EXPECT_EQ(Var("DATA_NOMEMESE"), " Gennaio ");
    EXPECT_EQ(Var("ONLINE"), "1");
    EXPECT_EQ(Var("BATTERY"), "1");
}

TEST_F(InterpreterTest, CountersCountLookupsNotExecutions) {
    const std::string path = Write("count.scr", "LET _I 0\n:L\nLET _I %_I + 1\n"
                                                "IF %_I < 10 GOTO L\n");
    const CScriptCommand* let = nullptr;
    const CScriptCommand* go = nullptr;
    for (int i = 0; i < CScript::GetCommandCount(); ++i) {
        const CScriptCommand* c = CScript::GetCommand(i);
        if (std::string(c->name) == "LET") let = c;
        if (std::string(c->name) == "GOTO") go = c;
        if (i > 0) {
            // Strictly ascending names also rule out two commands with the same name.
            EXPECT_LT(strcmp(CScript::GetCommand(i - 1)->name, c->name), 0);
        }
    }
    CScriptCommand late[] = {{"LATE", &scripttest::TestEcho}};
    EXPECT_EQ(CScript::AddCommands(late, 1), 1); // the table is built: no more changes
    ASSERT_NE(let, nullptr);
    ASSERT_NE(go, nullptr);
    // The counters belong to the command table and the class, not to one script object, so earlier
    // tests have already moved them. Only the differences can be checked.
    const unsigned long lets = let->uses;
    const unsigned long gotos = go->uses;
    const unsigned long runs = CScript::GetRunCount();
    CScript script(path, &host_);
    ASSERT_EQ(script.Run(path), 0);
    EXPECT_EQ(Var("_I"), "10");
    EXPECT_EQ(let->uses - lets, 2u); // two LET statements, bound once each
    // _I goes from 1 to 10 and the condition holds for 1 to 9, which makes nine jumps; the tenth
    // pass falls through.
    EXPECT_EQ(go->uses - gotos, 9u); // after IF, looked up at every jump
    EXPECT_EQ(CScript::GetRunCount() - runs, 1u);
}

} // namespace
