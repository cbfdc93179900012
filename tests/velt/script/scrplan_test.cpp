#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scriptfixture.h"
#include "script/scrplan.h"

namespace {

using scripttest::Hook;
using scripttest::ScriptTest;

// What a statement left behind: its result, the variable _R, and the errors it reported.
struct Outcome {
    int result;
    std::string value;
    std::vector<std::string> errors;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    out << "result " << o.result << ", _R '" << o.value << "', errors:";
    for (const std::string& e : o.errors)
        out << " [" << e << "]";
    return out;
}

// Runs a statement with a plan and the same statement by the general path, which it takes
// when its command is named through a variable or when it is executed as a line.
class PlanTest : public ScriptTest {
protected:
    // The variable _A as a test case sets it before each run.
    struct Start {
        const char* text; // null: _A holds the number below, written as a number
        int32_t number = 0;
    };

    void Prepare(const Start& a) {
        if (a.text != nullptr) {
            gVars->Set("_A", a.text);
        } else {
            gVars->SetInt("_A", a.number);
        }
        gVars->Set("_R", "unchanged");
        log_.Take();
    }
    Outcome Collect(int result) {
        Outcome o{result, Var("_R"), {}};
        for (const std::string& m : log_.Messages())
            for (const char* word : {"Division", "Bad expression", "Unknown operator",
                                     "Conditional operator", "Illegal variable", "not found"})
                if (m.find(word) != std::string::npos) o.errors.push_back(m);
        return o;
    }
    const CScriptPlan* PlanOf(const std::string& path) {
        CScriptFile* file = GetScript(path.c_str());
        const CScriptPlan* plan = file != nullptr ? file->GetLine(0)->Plan() : nullptr;
        ReleaseScript(file);
        return plan;
    }
    // A file name of its own for every run: the cache tells a file rewritten within the same
    // second only by its size.
    std::string Fresh(const char* kind) { return kind + std::to_string(++files_) + ".scr"; }

    // The statement (command first) followed by the rest of the file.
    Outcome Planned(const Start& a, const std::string& statement, const std::string& rest = "",
                    bool hasPlan = true) {
        const std::string path = Write(Fresh("planned"), statement + "\n" + rest);
        EXPECT_EQ(PlanOf(path) != nullptr, hasPlan) << statement;
        Prepare(a);
        CScript script(path, &host_);
        return Collect(script.Run(path));
    }
    Outcome General(const Start& a, const std::string& statement, const std::string& rest = "") {
        const size_t space = statement.find(' ');
        gVars->Set("_CMD", statement.substr(0, space));
        const std::string path =
            Write(Fresh("general"), "%_CMD" + statement.substr(space) + "\n" + rest);
        EXPECT_EQ(PlanOf(path), nullptr) << statement;
        Prepare(a);
        CScript script(path, &host_);
        return Collect(script.Run(path));
    }
    Outcome AsLine(const Start& a, const std::string& statement) {
        Prepare(a);
        CScript script("line", &host_);
        return Collect(script.ExecuteLine(statement));
    }

    int files_ = 0;
};

TEST_F(PlanTest, ArithmeticGivesWhatTheGeneralPathGives) {
    // A "%" operator token reads the variable of the empty name, so it has no plan: its
    // statements are compared all the same.
    const struct {
        Start a;
        const char* expression;
        bool hasPlan = true;
    } cases[] = {
        {{"41"}, "%_A + 1"},
        {{nullptr, 41}, "%_A + 1"},
        {{"2147483647"}, "%_A + 1"},            // wraps to the smallest
        {{nullptr, INT32_MIN}, "%_A - 1"},      // and back
        {{"65536"}, "%_A * 65536 + 7"},         // 2^32 wraps to 0
        {{"  007"}, "%_A + 0"},                 // blanks and zeros before the digits
        {{"+5"}, "%_A * 2"},
        {{"-0012x"}, "%_A + 0"},                // stops at the first non-digit
        {{"abc"}, "%_A + 3"},                   // text reads as 0
        {{"99999999999"}, "%_A + 0"},           // held to the 32-bit range
        {{"-99999999999"}, "%_A - 0"},
        {{""}, "%_A + 5"},                      // empty reads as absent, 0
        {{"7"}, "%_NEVER_SET + %_A"},           // unset reads as 0
        {{"-7"}, "%_A % 3", false},             // sign of the dividend
        {{"-7"}, "%_A / 2"},                    // truncated toward zero
        {{"12"}, "%_A & 10 | 1 ^ 3 ~ 2"},
        {{"7"}, "%_A - 10 * 2"},                // left to right
        {{"7"}, "%_A / 0"},                     // fails, _R unchanged
        {{nullptr, 7}, "%_A % 0", false},
        {{"-2147483648"}, "%_A / -1"},          // the one quotient that overflows
        {{"3"}, "%_A + %_A * %_A"},
    };
    for (const auto& c : cases) {
        const std::string statement = std::string("LET _R ") + c.expression;
        const std::string what = std::string(c.a.text ? c.a.text : "(number)") + ": " + statement;
        const Outcome planned = Planned(c.a, statement, "", c.hasPlan);
        EXPECT_EQ(planned, General(c.a, statement)) << what;
        EXPECT_EQ(planned, AsLine(c.a, statement)) << what;
    }
}

TEST_F(PlanTest, ConditionsGiveWhatTheGeneralPathGives) {
    const char* values[] = {"4", "5", "6", " 5x", "", "-6", "2147483647"};
    const char* operators[] = {">", "<", "=", "!=", ">=", "<=", "=="};
    for (const char* value : values) {
        for (const char* op : operators) {
            const std::string condition = std::string("IF %_A ") + op + " 5";
            const Start a{value, 0};
            const std::string what = std::string("'") + value + "' " + condition;
            // A statement after the condition, and a jump after it.
            const std::string let = condition + " LET _R yes";
            const Outcome planned = Planned(a, let);
            EXPECT_EQ(planned, General(a, let)) << what;
            EXPECT_EQ(planned, AsLine(a, let)) << what;
            const std::string jump = condition + " GOTO YES";
            const std::string rest = "LET _R no\nEND\n:YES\nLET _R yes\n";
            EXPECT_EQ(Planned(a, jump, rest), General(a, jump, rest)) << what;
        }
    }
}

TEST_F(PlanTest, ANumberWrittenIsReadBackAsItsDecimalText) {
    const std::string path = Write("text.scr", "LET _R %_A * -3\nLET _T %_R . !\nTESTECHO %_R\n");
    Prepare({"14"});
    CScript script(path, &host_);
    ASSERT_EQ(script.Run(path), 0);
    EXPECT_EQ(Var("_R"), "-42");
    EXPECT_EQ(Var("_T"), "-42!");
    EXPECT_EQ(scripttest::EchoLog().Take(), std::vector<std::string>{"-42"});
    EXPECT_EQ(gVars->GetInt("_R"), -42);
    char c = 0;
    EXPECT_EQ(gVars->GetChar("_R", 0, c), 0);
    EXPECT_EQ(c, '-');
}

// Between two numeric reads the variable is set as text, as another thread or the monitor's
// SET does it: the second read sees the new text read as a number.
TEST_F(PlanTest, TextSetBetweenTwoReadsIsReadAgain) {
    const std::string path = Write("between.scr", "LET _X %_A + 0\nTESTHOOK\nLET _Y %_A + 0\n"
                                                  "TESTHOOK\nLET _Z %_A + 1\n");
    int calls = 0;
    Hook() = [&](CScript&) {
        gVars->Set("_a", ++calls == 1 ? " 12abc" : "");
        return 0;
    };
    Prepare({nullptr, 5});
    CScript script(path, &host_);
    ASSERT_EQ(script.Run(path), 0);
    EXPECT_EQ(Var("_X"), "5");
    EXPECT_EQ(Var("_Y"), "12");
    EXPECT_EQ(Var("_Z"), "1"); // empty: absent, 0
}

TEST_F(PlanTest, SubroutinesAndTheirFailuresGoAsTheGeneralPathGoes) {
    // The same calls with GOSUB and RETURN named directly (a plan) and through variables.
    const auto calls = [](const std::string& gosub, const std::string& ret) {
        return gosub + " SUB a1\n" + gosub + " SUB\nLET _R %_R . $R\n" + ret +
               "\n:SUB\nLET _R %_R . $0 . $1 . $$\n" + ret + " got\n";
    };
    gVars->Set("_GO", "GOSUB");
    gVars->Set("_RET", "RETURN");
    const std::string planned = Write("calls.scr", calls("GOSUB", "RETURN"));
    EXPECT_NE(PlanOf(planned), nullptr);
    Prepare({"0"});
    CScript first(planned, &host_);
    EXPECT_EQ(first.Run(planned), 0);
    EXPECT_EQ(Var("_R"), "unchangedSUBa12SUB* unkown *1got");
    const std::string general = Write("callsv.scr", calls("%_GO", "%_RET"));
    EXPECT_EQ(PlanOf(general), nullptr);
    Prepare({"0"});
    CScript second(general, &host_);
    EXPECT_EQ(second.Run(general), 0);
    EXPECT_EQ(Var("_R"), "unchangedSUBa12SUB* unkown *1got");

    // A missing label fails the same way: with the message in abort mode, silently after
    // IGNORE, where the run goes on.
    const std::string missing = Write("missing.scr", "IF 1 < 2 GOTO NOPE\nLET _R after\n");
    Prepare({"0"});
    CScript aborting(missing, &host_);
    EXPECT_EQ(aborting.Run(missing), 1);
    EXPECT_TRUE(Logged(log_.Messages(), "Label NOPE not found in goto"));
    EXPECT_EQ(Var("_R"), "unchanged");
    Prepare({"0"});
    CScript ignoring(missing, &host_);
    ASSERT_EQ(ignoring.ExecuteLine("IGNORE"), 0);
    EXPECT_EQ(ignoring.Run(missing), 0);
    EXPECT_FALSE(Logged(log_.Messages(), "not found"));
    EXPECT_EQ(Var("_R"), "after");
    const std::string nosub = Write("nosub.scr", "GOSUB NOPE\nLET _R after\n");
    CScript failing(nosub, &host_);
    EXPECT_EQ(failing.Run(nosub), 1);
    EXPECT_TRUE(Logged(log_.Messages(), "Label NOPE not found gosub"));
}

TEST_F(PlanTest, StatementsAndJumpsAreCountedAsBefore) {
    const std::string planned = Write("count.scr", "LET _I 0\n:L\nLET _I %_I + 1\n"
                                                   "IF %_I < 10 GOTO L\n");
    const std::string general = Write("countv.scr", "LET _I 0\n:L\n%_LET _I %_I + 1\n"
                                                    "%_IF %_I < 10 GOTO L\n");
    gVars->Set("_LET", "LET");
    gVars->Set("_IF", "IF");
    const auto statements = [&](const std::string& path) {
        const unsigned long before = CScript::GetStatementCount();
        CScript script(path, &host_);
        EXPECT_EQ(script.Run(path), 0);
        EXPECT_EQ(Var("_I"), "10");
        return CScript::GetStatementCount() - before;
    };
    // 1 + 10 LET + 10 IF + 9 GOTO after a true condition.
    EXPECT_EQ(statements(planned), 30u);
    EXPECT_EQ(statements(general), 30u);
}

TEST_F(PlanTest, ALineEditedOnDiskRunsAsItNowReads) {
    const std::string path = Write("edit.scr", "LET _R %_A + 1\n");
    Prepare({"20"});
    CScript script(path, &host_);
    ASSERT_EQ(script.Run(path), 0);
    EXPECT_EQ(Var("_R"), "21");
    scripttest::WriteText(path, "LET _R %_A * 3 - 1\n");
    ASSERT_EQ(script.Run(path), 0);
    EXPECT_EQ(Var("_R"), "59");
    scripttest::WriteText(path, "LET _R %_A . -texts\n"); // no plan any more
    ASSERT_EQ(script.Run(path), 0);
    EXPECT_EQ(Var("_R"), "20-texts");
}

TEST(ScriptPlan, OnlyStatementsAPlanExpressesExactlyGetOne) {
    using Kind = CScriptPlan::Kind;
    const struct {
        const char* statement;
        bool planned;
        Kind kind = Kind::kLet;
        bool gotoTail = false;
    } cases[] = {
        {"LET _X %_A + 1", true, Kind::kLet, false},
        {"let _x %_a - 1 * 2", true, Kind::kLet, false},
        {"LET _X 5", false},           // a value of one token is text
        {"LET _X %_A . b", false},     // concatenation
        {"LET _X 1 +", false},         // an incomplete pair fails
        {"LET X 1 + 1", false},        // an illegal name fails
        {"LET _X 5 ! 3", false},       // an unknown operator is reported
        {"LET _X $1 + 1", false},      // arguments are expanded
        {"LET _X @NAME + 1", false},   // badge fields ask the terminal
        {"LET _X %_A %_OP 1", false},  // an operator from a variable
        {"LET _X %_A % 3", false},     // "%" reads the variable of the empty name
        {"LET %_N 1 + 1", false},      // a name from a variable
        {"IF %_A < 5 GOTO L", true, Kind::kIf, true},
        {"IF %_A != 5 goto L", true, Kind::kIf, true},
        {"IF %_A < 5 LET _X 1", true, Kind::kIf, false},
        {"IF %_A < 5 GOTO %_L", true, Kind::kIf, false},
        {"IF %_A < 5 GOTO L x", true, Kind::kIf, false},
        {"IF %_A eq 5 GOTO L", false}, // text comparison
        {"IF %_A EQ 5 GOTO L", false}, // an unknown operator
        {"IF $1 < 5 GOTO L", false},
        {"IF %_A < 5", false},         // too few tokens
        {"GOSUB ADD 1 2", true, Kind::kGosub, false},
        {"GOSUB %_L", false},
        {"GOSUB ADD %_X", false},
        {"GOSUB", false},
        {"RETURN", true, Kind::kReturn, false},
        {"RETURN 5", true, Kind::kReturn, false},
        {"RETURN %_X", false},
        {"GOTO L", false},
        {"%_CMD _X 1 + 1", false},
    };
    for (const auto& c : cases) {
        const CScriptLine line(c.statement);
        const CScriptPlan* plan = line.Plan();
        ASSERT_EQ(plan != nullptr, c.planned) << c.statement;
        if (plan == nullptr) continue;
        EXPECT_EQ(plan->GetKind(), c.kind) << c.statement;
        if (c.kind == Kind::kIf) {
            EXPECT_EQ(plan->IsGotoTail(), c.gotoTail) << c.statement;
        }
    }
}

} // namespace
