/*
 * Checks the ARRAY and MSG script commands through whole statements, reading results back from
 * script variables and refusals from the log. MSG loads a message file into the same store that
 * ARRAY uses, and what is stored there outlives the statement. The parser behind the message files
 * is also called directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "script/scrarray.h"
#include "scrcmdfixture.h"

namespace {

class ArrayTest : public scrcmdtest::CommandTest {
protected:
    // The arrays sit in one shared instance, so they are emptied before and after each test;
    // otherwise a table already loaded would answer in place of the next test's file.
    ArrayTest() { CScriptArrays::Instance().Clear(); }
    ~ArrayTest() override { CScriptArrays::Instance().Clear(); }
};

TEST_F(ArrayTest, DimPutGetLenAndTheirRefusals) {
    // The steps run in order on one array. Size 3 allows indices 0 to 2, names ignore case, and
    // the index is checked before the operation: sort with 7 reports the index, with 1 the
    // operation.
    const struct {
        const char* line;
        int result;
        const char* logged; // null: nothing expected
    } steps[] = {
        {"ARRAY dim A 3", 0, "Created array A size 3"},
        {"ARRAY put A 3 x", 1, "Index 3 of array out of bound"},
        {"ARRAY put a -1 x", 1, "Index -1 of array out of bound"},
        {"ARRAY put A 2 hello", 0, nullptr},
        {"ARRAY len A 2 _L", 0, nullptr},
        {"ARRAY get A 0 _V", 0, nullptr},
        {"ARRAY get B 0 _V", 1, "The array B don't exist"},
        {"ARRAY sort A 1", 1, "Operation sort on array A unknown"},
        {"ARRAY sort A 7", 1, "Index 7 of array out of bound"},
        {"ARRAY dim A 70000", 1, "Size 70000 of array A refused"},
        {"ARRAY dim A -1", 1, "Size -1 of array A refused"},
        {"ARRAY", 1, "require 2 arguments"},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(Line(step.line), step.result) << step.line;
        if (step.logged != nullptr) {
            EXPECT_TRUE(LoggedNow(step.logged)) << step.line;
        }
    }
    EXPECT_EQ(Var("_L"), "5");
    EXPECT_EQ(Var("_V"), "<absent>"); // an empty text reads as no value
    // The two refused dims left the array as it was, so the text put earlier is still there.
    EXPECT_EQ(Line("ARRAY GET a 2 _V"), 0);
    EXPECT_EQ(Var("_V"), "hello");
}

TEST_F(ArrayTest, ASecondDimGivesAFreshArrayUnderTheSameName) {
    ASSERT_EQ(Line("ARRAY dim A 3"), 0);
    ASSERT_EQ(Line("ARRAY put A 1 old"), 0);
    ASSERT_EQ(Line("ARRAY dim A 5"), 0);
    EXPECT_EQ(Line("ARRAY get A 1 _V"), 0);
    EXPECT_EQ(Var("_V"), "<absent>");
    EXPECT_EQ(Line("ARRAY put A 4 new"), 0);
}

TEST_F(ArrayTest, MessageTableFromTheFirstCountryFileThatOpens) {
    // The leading digits are the index and the rest, space included, is the text; a CR is dropped
    // and a line with no number is skipped.
    scripttest::WriteText("bestmsg.039", "3 Buongiorno\n1Ciao\r\nnot a message\n");
    EXPECT_EQ(Line("MSG _M 3"), 0);
    EXPECT_TRUE(LoggedNow("Load array bestmsg as bestmsg.039"));
    EXPECT_EQ(Var("_M"), " Buongiorno");
    EXPECT_EQ(Line("MSG _M 1"), 0);
    EXPECT_EQ(Var("_M"), "Ciao");
    // The highest number is 3, giving indices 0 to 3: the gaps 2 and 0 fail without an
    // out-of-bound message, 4 with one.
    EXPECT_EQ(Line("MSG _M 2"), 1);
    EXPECT_EQ(Line("MSG _M 0"), 1);
    EXPECT_FALSE(LoggedNow("out of bound"));
    EXPECT_EQ(Line("MSG _M 4"), 1);
    EXPECT_TRUE(LoggedNow("Msg 4 of bestmsg out of bound"));
    // The table is read once: a changed file is not seen.
    scripttest::WriteText("bestmsg.039", "1Salve\n");
    EXPECT_EQ(Line("MSG _M 1"), 0);
    EXPECT_EQ(Var("_M"), "Ciao");
    // ARRAY reads the table too.
    EXPECT_EQ(Line("ARRAY get msg_bestmsg 3 _V"), 0);
    EXPECT_EQ(Var("_V"), " Buongiorno");
}

TEST_F(ArrayTest, MessageTablesFallBackByCountry) {
    // Country 44 tries .044 first, then .039, then .001, so the table other gives Salve although
    // its .001 file exists too.
    host_.config["CONFIG:COUNTRY"] = "44";
    scripttest::WriteText("menu.044", "1Hello\n");
    scripttest::WriteText("menu.039", "1Ciao\n");
    scripttest::WriteText("other.001", "1Hi\n");
    scripttest::WriteText("other.039", "1Salve\n");
    scripttest::WriteText("last.001", "1Hi\n");
    const struct {
        const char* table;
        const char* message;
    } cases[] = {{"menu", "Hello"}, {"other", "Salve"}, {"last", "Hi"}};
    for (const auto& c : cases) {
        EXPECT_EQ(Line(std::string("MSG _M 1 ") + c.table), 0) << c.table;
        EXPECT_EQ(Var("_M"), c.message) << c.table;
    }
    EXPECT_EQ(Line("MSG _M 0 none"), 1);
    const auto messages = log_.Messages();
    EXPECT_TRUE(Logged(messages, "Array none not found, creating empty"));
    EXPECT_TRUE(Logged(messages, "Msg 0 of none out of bound"));
    EXPECT_EQ(Line("MSG _M 1 ../etc/x"), 1);
    EXPECT_TRUE(LoggedNow("refused"));
}

TEST(MessageParse, NumbersAboveTheCapAreSkipped) {
    // Numbers go up to 9999, so the list has 10000 places; 10000 and the number too big for 32
    // bits add nothing.
    const auto elements = scrarray::ParseMessages("99999999999 huge\n2two\n10000x\n9999 last");
    ASSERT_EQ(elements.size(), 10000u);
    EXPECT_EQ(elements[2].value_or("-"), "two");
    EXPECT_EQ(elements[9999].value_or("-"), " last");
}

} // namespace
