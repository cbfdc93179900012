/*
 * Checks the CVars table of named text variables, first with one thread (name folding, number
 * parsing, character edits, refs) and then with several threads on one table. A ref starts at 0,
 * is filled in by a Get or Set that finds or makes the name, and from then on leads to the
 * variable itself. The tests therefore pass refs back in and check both the value reached and what
 * the ref became. The threaded tests gather failures in an atomic flag, which is checked once the
 * threads are joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "logcapture.h"
#include "core/vars.h"
#include "vireo/core/string.h"

namespace {

// Get returns false for a missing name and for an empty value alike, so "<absent>" covers both;
// GetCount is what tells them apart.
std::string Read(const CVars& vars, const char* name) {
    std::string value;
    return vars.Get(name, value) ? value : "<absent>";
}

TEST(Vars, NamesAreFoldedToUpperCaseAndCompareByLengthAndBytes) {
    CVars vars;
    vars.Set("abc", "1");
    EXPECT_EQ(Read(vars, "ABC"), "1");
    EXPECT_EQ(vars.GetCount(), 1);
    vars.Set("AB", "x");
    vars.Set("B", "y");
    // "ab" folds to "AB" and replaces "x", so the three variables are ABC, AB and B. B must not
    // match the tail of AB.
    vars.Set("ab", "z");
    EXPECT_EQ(vars.GetCount(), 3);
    EXPECT_EQ(Read(vars, "AB"), "z");
    EXPECT_EQ(Read(vars, "b"), "y");
    // The trailing space counts as a fourth byte of the name, so this is not "ABC".
    EXPECT_EQ(Read(vars, "ABC "), "<absent>");
}

TEST(Vars, EmptyOrUnsetReadsAsAbsentAndZero) {
    CVars vars;
    vars.Set("_X", "");
    EXPECT_EQ(Read(vars, "_X"), "<absent>");
    EXPECT_EQ(vars.GetInt("_X"), 0);
    EXPECT_EQ(vars.GetInt("_NEVER"), 0);
    EXPECT_EQ(vars.GetCount(), 1); // the empty one exists all the same
}

TEST(Vars, IntegersAreStoredAsDecimalTextAndReadUpToTheFirstNonDigit) {
    CVars vars;
    vars.SetInt("_N", -42);
    EXPECT_EQ(Read(vars, "_N"), "-42");
    // INT32_MIN has no positive counterpart in 32 bits, so a conversion that negates first would
    // overflow here.
    vars.SetInt("_N", INT32_MIN);
    EXPECT_EQ(Read(vars, "_N"), "-2147483648");
    // Leading blanks and one sign are accepted, and text without digits gives 0. Values out of
    // range are clamped: wrapping 99999999999 to 32 bits would give 1215752191 instead of
    // INT32_MAX.
    const struct {
        const char* text;
        int32_t value;
    } cases[] = {{"  12abc", 12},
                 {"+5", 5},
                 {"-7x", -7},
                 {"abc", 0},
                 {"99999999999", INT32_MAX},
                 {"-99999999999", INT32_MIN},
                 {"\t3", 3}};
    for (const auto& c : cases) {
        vars.Set("_T", c.text);
        EXPECT_EQ(vars.GetInt("_t"), c.value) << c.text;
    }
}

TEST(Vars, LongAndShortValuesReplaceEachOther) {
    CVars vars;
    const std::string longText(300, 'L');
    vars.Set("_V", longText);
    EXPECT_EQ(Read(vars, "_V"), longText);
    vars.Set("_V", "abc");
    EXPECT_EQ(Read(vars, "_V"), "abc");
    // A different letter from the first long text, so bytes left over from it would show.
    const std::string other(300, 'M');
    vars.Set("_V", other);
    EXPECT_EQ(Read(vars, "_V"), other);
}

TEST(Vars, LogsTheFirstSetOfANameOnly) {
    LogCapture log(kLevelInfo);
    log.Log().SetNamePrefix(0);
    CVars vars;
    vars.Set("abc", "1");
    // Folds to the name already made, so it replaces the value and logs nothing. The one message
    // carries the folded name.
    vars.Set("ABC", "2");
    const auto messages = log.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "CVars: New var #1 = ABC");
}

TEST(Vars, CharacterEditsStayInsideTheValue) {
    CVars vars;
    vars.Set("_F", "0000");
    char c = '?';
    EXPECT_EQ(vars.GetChar("_f", 1, c), 0);
    EXPECT_EQ(c, '0');
    EXPECT_EQ(vars.SetChar("_F", 2, '7'), 0);
    EXPECT_EQ(Read(vars, "_F"), "0070");
    // Index 4 equals the length of "0070": an edit can't extend the value, and 1 reports the
    // refusal, as it does for a missing name.
    EXPECT_EQ(vars.SetChar("_F", 4, '1'), 1);
    EXPECT_EQ(vars.GetChar("_F", 4, c), 1);
    EXPECT_EQ(vars.GetChar("_NONE", 0, c), 1);
    // Writing a zero byte ends the text there, so "0070" becomes "0".
    EXPECT_EQ(vars.SetChar("_F", 1, '\0'), 0);
    EXPECT_EQ(Read(vars, "_F"), "0");
}

TEST(Vars, ARefFromAnotherTableIsSearchedAgain) {
    CVars first;
    CVars second;
    // Making _A first puts _B in different positions in the two tables, so a ref's slot carried
    // over unchecked would miss.
    first.Set("_A", "one");
    first.Set("_B", "first-b");
    second.Set("_B", "second-b");
    CVars::Ref ref = 0;
    std::string value;
    ASSERT_TRUE(first.Get(ref, "_B", value));
    EXPECT_NE(ref, 0u);
    // The same ref on the other table must find _B by name, not the slot _B has in first.
    ASSERT_TRUE(second.Get(ref, "_B", value));
    EXPECT_EQ(value, "second-b");
    ref = 0;
    // A failed Get makes nothing and leaves the ref at 0; the Set below makes the variable.
    EXPECT_FALSE(second.Get(ref, "_A", value));
    EXPECT_EQ(ref, 0u);
    second.Set(ref, "_A", "made");
    EXPECT_EQ(Read(second, "_A"), "made");
}

TEST(Vars, RefsKeepReachingTheirVariablesWhileTheTableGrows) {
    CVars vars;
    // Enough names that the table grows several times after the first refs were taken.
    constexpr int kNames = 1000;
    std::vector<CVars::Ref> refs(kNames, 0);
    for (int i = 0; i < kNames; ++i)
        vars.Set(refs[i], "_V" + std::to_string(i), "first" + std::to_string(i));
    for (int i = 0; i < kNames; ++i) {
        const CVars::Ref kept = refs[i];
        // The ref is already filled in, so the name is not consulted. A fallback to searching
        // would make _IGNORED and raise the count to 1001.
        vars.Set(refs[i], "_IGNORED", "second" + std::to_string(i));
        EXPECT_EQ(refs[i], kept) << i;
        EXPECT_EQ(Read(vars, ("_V" + std::to_string(i)).c_str()), "second" + std::to_string(i));
    }
    EXPECT_EQ(vars.GetCount(), kNames);
    EXPECT_EQ(Read(vars, "_IGNORED"), "<absent>");
}

TEST(Vars, ARefToASlotNotYetMadeIsSearchedAgain) {
    CVars vars;
    CVars::Ref ref = 0;
    vars.Set(ref, "_A", "a");
    // Same table, a slot past the last variable: the name decides.
    CVars::Ref ahead = ref + 5;
    std::string value;
    EXPECT_FALSE(vars.Get(ahead, "_B", value));
    EXPECT_EQ(ahead, 0u);
    // The failed Get reset the ref to 0, so the slot past the end has to be set up again for Set.
    ahead = ref + 5;
    vars.Set(ahead, "_B", "b");
    EXPECT_EQ(Read(vars, "_B"), "b");
    EXPECT_EQ(Read(vars, "_A"), "a");
}

TEST(VarsConcurrency, RefsStayValidWhileOtherThreadsAddVariables) {
    CVars vars;
    CVars::Ref shared = 0;
    vars.Set(shared, "_SHARED", "0");
    std::atomic<bool> bad{false};
    std::thread maker([&] {
        for (int i = 0; i < 600; ++i)
            vars.SetInt("_NEW" + std::to_string(i), i);
    });
    std::thread user([&] {
        // Each thread works on its own copy, since calls may write to the ref they are given.
        CVars::Ref ref = shared;
        std::string value;
        for (int i = 0; i < 2000; ++i) {
            vars.Set(ref, "_SHARED", std::to_string(i));
            // No other thread writes _SHARED, so the value read must be exactly the one just set,
            // even while the table grows.
            if (!vars.Get(ref, "_SHARED", value) || value != std::to_string(i)) bad = true;
        }
    });
    maker.join();
    user.join();
    EXPECT_FALSE(bad);
    EXPECT_EQ(vars.GetCount(), 601);
    EXPECT_EQ(vars.GetInt("_NEW599"), 599);
}

TEST(VarsConcurrency, ReadersSeeWholeValuesWhileWritersReplaceThem) {
    CVars vars;
    // The two values differ in both length and letter, so a mixture of them equals neither.
    const std::string a(200, 'a');
    const std::string b(20, 'b');
    vars.Set("_SHARED", a);
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            // The writers start on opposite values: at i = 0, thread 0 writes b and thread 1
            // writes a.
            for (int i = 0; i < 2000; ++i)
                vars.Set("_SHARED", (i + t) % 2 ? a : b);
        });
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            CVars::Ref ref = 0;
            std::string value;
            for (int i = 0; i < 2000; ++i) {
                vars.Get(ref, "_SHARED", value);
                if (value != a && value != b) bad = true;
                // Gives each reader a variable of its own, so new names are added while _SHARED is
                // being replaced.
                vars.SetInt("_OWN" + std::to_string(t), i);
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_FALSE(bad);
    EXPECT_EQ(vars.GetInt("_OWN0"), 1999);
    EXPECT_EQ(vars.GetCount(), 3);
}

TEST(Vars, ANumberReadsAsItsDecimalTextAndATextAsItsNumber) {
    CVars vars;
    CVars::Ref ref = 0;
    vars.SetNumber(ref, "_N", -42);
    EXPECT_EQ(Read(vars, "_N"), "-42");
    EXPECT_EQ(vars.GetNumber(ref, "_N"), -42);
    vars.Set(ref, "_N", " 0012abc");
    EXPECT_EQ(vars.GetNumber(ref, "_N"), 12);
    EXPECT_EQ(Read(vars, "_N"), " 0012abc"); // the text stays as written
    vars.SetNumber(ref, "_N", 7);
    // The 7 was stored as a number, so the edit must work on its decimal text "7", and the next
    // numeric read must see the edited "9".
    EXPECT_EQ(vars.SetChar("_N", 0, '9'), 0);
    EXPECT_EQ(vars.GetNumber(ref, "_N"), 9);
    EXPECT_EQ(vars.SetChar("_N", 1, 'x'), 1); // outside "9"
    CVars::Ref none = 0;
    // Reading an unset number gives 0 without making the variable or filling in the ref.
    EXPECT_EQ(vars.GetNumber(none, "_NEVER"), 0);
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(vars.GetCount(), 1);
    vars.SetNumber(none, "_MADE", INT32_MIN);
    EXPECT_EQ(Read(vars, "_MADE"), "-2147483648");
}

// Numbers written with no lock, texts and character edits under it: once the writers stop,
// every read agrees with the last write, whichever way it is read.
TEST(VarsConcurrency, NumbersAndTextsWrittenByOtherThreadsStayOneValue) {
    CVars vars;
    CVars::Ref shared = 0;
    vars.SetNumber(shared, "_SHARED", 0);
    std::atomic<bool> bad{false};
    std::thread numbers([&] {
        CVars::Ref ref = shared;
        for (int i = 0; i < 5000; ++i)
            vars.SetNumber(ref, "_SHARED", 1000 + i);
    });
    std::thread texts([&] {
        for (int i = 0; i < 2000; ++i) {
            // The edit below turns " 77" into "477" and "-5x" into "45x", which reads as 45. If a
            // number such as 1234 lands between the two calls, it becomes 4234, still under the
            // reader's limit of 6000.
            vars.Set("_SHARED", i % 2 ? " 77" : "-5x");
            vars.SetChar("_SHARED", 0, '4');
        }
    });
    std::thread reader([&] {
        CVars::Ref ref = shared;
        std::string text;
        for (int i = 0; i < 5000; ++i) {
            const int32_t n = vars.GetNumber(ref, "_SHARED");
            // A number written, a text written or one of them with its first digit edited.
            const bool known = (n >= 0 && n < 6000) || n == 77 || n == -5 || n == 477;
            if (!known) bad = true;
            if (!vars.Get(ref, "_SHARED", text) || text.empty()) bad = true;
        }
    });
    numbers.join();
    texts.join();
    reader.join();
    EXPECT_FALSE(bad);
    std::string text;
    ASSERT_TRUE(vars.Get(shared, "_SHARED", text));
    // Which write came last depends on timing, so the two ways of reading are compared with each
    // other instead of with a constant.
    EXPECT_EQ(vars.GetNumber(shared, "_SHARED"), TextToInt(text.c_str())) << text;
}

} // namespace
