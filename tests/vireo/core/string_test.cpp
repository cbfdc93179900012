/*
 * Fixes the exact results of the growing string, the tokenizer and the free text routines, mostly
 * by short literal inputs and tables run through one loop. Each test builds its own objects, so
 * they can run in any order. The token tests follow a line from splitting, through the typed
 * getters, to editing and joining. Many calls return 0 when the value came from the input and 1
 * when a default was used or the input refused, so the tests check the status as well as the
 * value.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "logcapture.h"
#include "vireo/core/string.h"

namespace {

// Copies the tokens out, so the result stays valid after the token string is edited and can be
// compared in one step.
std::vector<std::string> Tokens(const CTokenString& t) {
    std::vector<std::string> out;
    for (int i = 0; i < t.GetNumToken(); ++i)
        out.emplace_back(t.Get(i));
    return out;
}

using Words = std::vector<std::string>;

TEST(DynString, EmptyStringsShareOneText) {
    CDynString a, b;
    // Pointers are compared here, not characters. Since empty strings share the text, writing
    // through GetText of one would show in the others.
    EXPECT_EQ(a.GetText(), b.GetText());
    EXPECT_STREQ(a.GetText(), "");
    EXPECT_EQ(a.GetLength(), 0u);
    CDynString c(b);
    EXPECT_EQ(c.GetText(), a.GetText());
}

TEST(DynString, AssignsAndAppendsEveryForm) {
    CDynString s("abc");
    // The copy is taken before s grows and must keep its own text: it is still "abc" at the end.
    CDynString t(s);
    s += 'd';
    s += "ef";
    s += t;
    // The length argument stops the append after two characters, giving 3+1+2+3+2 = 11 in total.
    s.Append("xyz", 2);
    EXPECT_STREQ(s.GetText(), "abcdefabcxy");
    EXPECT_EQ(s.GetLength(), 11u);
    EXPECT_STREQ(t.GetText(), "abc");

    s = 'q';
    EXPECT_STREQ(s.GetText(), "q");
    s.Set("hello world", 5);
    EXPECT_STREQ(s.GetText(), "hello");
    s = t;
    EXPECT_STREQ(s.GetText(), "abc");
    s = "";
    EXPECT_EQ(s.GetLength(), 0u);
    EXPECT_STREQ(s.GetText(), "");
}

TEST(DynString, SelfReferenceSurvivesGrowth) {
    // In these calls the source lies inside the string's own buffer. If growth released the old
    // buffer before copying, or formatting wrote over its own argument, the text would be lost.
    CDynString s("abcd");
    s += s;
    EXPECT_STREQ(s.GetText(), "abcdabcd");
    s.Append(s.GetText() + 4, 4);
    EXPECT_STREQ(s.GetText(), "abcdabcdabcd");
    s.Format("[%s]", s.GetText());
    EXPECT_STREQ(s.GetText(), "[abcdabcdabcd]");
    // Source and destination overlap, shifted by one character, so a plain forward memcpy would be
    // undefined here.
    s.Set(s.GetText() + 1, 4);
    EXPECT_STREQ(s.GetText(), "abcd");
}

TEST(DynString, FormatsToAnyLength) {
    CDynString s;
    s.Format("%d-%s", 42, "x");
    EXPECT_STREQ(s.GetText(), "42-x");
    const std::string big(1000, 'z');
    s.AppendFormat("/%s/", big.c_str());
    // The 4 is "42-x" and the 1002 is the thousand letters with a slash on either side.
    EXPECT_EQ(s.GetLength(), 4u + 1002u);
    EXPECT_EQ(std::string(s.GetText()), "42-x/" + big + "/");
}

TEST(DynString, ReserveGrowsToExactlyWhatIsAsked) {
    CDynString s("ab");
    s.Reserve(100);
    EXPECT_EQ(s.GetCapacity(), 100u);
    EXPECT_STREQ(s.GetText(), "ab");
    // A smaller request does not shrink the buffer.
    s.Reserve(10);
    EXPECT_EQ(s.GetCapacity(), 100u);
}

TEST(DynString, LongerThan16BitsDoesNotWrap) {
    CDynString s;
    const std::string piece(1000, 'a');
    // 70 pieces of 1000 characters pass 65535; a 16-bit length would have wrapped to 70000 - 65536
    // = 4464.
    for (int i = 0; i < 70; ++i)
        s += piece.c_str();
    EXPECT_EQ(s.GetLength(), 70000u);
    EXPECT_EQ(std::strlen(s.GetText()), 70000u);
}

TEST(DynString, Equals) {
    CDynString s("abc");
    EXPECT_TRUE(s.Equals("abc", 3));
    EXPECT_FALSE(s.Equals("abcd", 4));
    EXPECT_FALSE(s.Equals("abd", 3));
    // A string that was never assigned compares equal to empty text.
    EXPECT_TRUE(CDynString().Equals("", 0));
}

TEST(TokenString, TokenizesPerTheQuotingRules) {
    struct Case {
        const char* line;
        Words tokens;
    };
    // A quote opens a quoted token just at a token's start; inside a word it is an ordinary
    // character. A closing quote ends the token even without a separator, so "ab"cd gives two.
    // Empty quotes give no token, so in a "" b the b moves up to index 1.
    const Case cases[] = {
        {"a  \"b c\"  d", {"a", "b c", "d"}},
        {"\"\"", {}},
        {"", {}},
        {"   ", {}},
        {"a\tb c", {"a\tb", "c"}},                   // a tab is not a separator
        {"x \"open quote  ", {"x", "open quote  "}}, // unterminated: up to the end
        {"\"ab\"cd", {"ab", "cd"}},
        {"mid\"quote\" x", {"mid\"quote\"", "x"}},
        {"one\r\ntwo\n", {"one", "two"}},
        {"\"keep\r\n", {"keep"}}, // trailing CR/LF go before a quote can take them
        {"a \"\" b", {"a", "b"}},
    };
    for (const Case& c : cases) {
        CTokenString t{std::string_view(c.line)};
        EXPECT_EQ(Tokens(t), c.tokens) << "line [" << c.line << "]";
        // The char* form may cut the line end off its argument, so it gets a writable copy and not
        // the literal. Both forms must yield the same tokens.
        std::string copy = c.line;
        CTokenString inPlace(copy.data());
        EXPECT_EQ(Tokens(inPlace), c.tokens) << "line [" << c.line << "]";
    }
}

TEST(TokenString, CharFormStripsTheCallersLineEnd) {
    // An array, not a pointer to a literal, because Tokenize writes into it. Both CR/LF pairs go,
    // not just the last.
    char line[] = "a b\r\n\r\n";
    CTokenString t;
    EXPECT_STREQ(t.GetClass(), "CTokenString");
    t.Tokenize(line);
    EXPECT_STREQ(line, "a b");
    EXPECT_EQ(Tokens(t), (Words{"a", "b"}));
}

TEST(TokenString, TokensAreCutAt255Characters) {
    const std::string longWord(300, 'w');
    // The 45 characters beyond the limit are dropped and do not become a token of their own, so
    // "z" stays at index 1, with quotes or without.
    for (const std::string& line : {longWord + " z", "\"" + longWord + "\" z"}) {
        CTokenString t(line);
        ASSERT_EQ(t.GetNumToken(), 2);
        EXPECT_EQ(std::string(t.Get(0)), std::string(255, 'w'));
        EXPECT_STREQ(t.Get(1), "z");
    }
}

TEST(TokenString, CustomSeparators) {
    CTokenString t;
    // The set replaces the default, so the space in "c d" no longer separates. Two separators in a
    // row give no empty token, and quotes still protect a comma.
    t.SetSeparators(",;");
    t.Tokenize(std::string_view("a,b;;c d,\"e,f\""));
    EXPECT_EQ(Tokens(t), (Words{"a", "b", "c d", "e,f"}));
}

TEST(TokenString, LineEndsAtAZeroByte) {
    // The explicit length 7 keeps the zero byte and what follows inside the view; without it the
    // view would already end at the zero.
    CTokenString t(std::string_view("a b\0c d", 7));
    EXPECT_EQ(Tokens(t), (Words{"a", "b"}));
}

TEST(TokenString, GettersYieldTheDefaultForMissingTokens) {
    CTokenString t(std::string_view("x 42 -17 +8 abc 12abc 99999999999 -99999999999"));
    char c = 0;
    EXPECT_EQ(t.GetChar(0, '?', c), 0);
    EXPECT_EQ(c, 'x');
    EXPECT_EQ(t.GetChar(8, '?', c), 1);
    EXPECT_EQ(c, '?');
    // A negative index is treated as a missing token and yields the default.
    EXPECT_EQ(t.GetChar(-1, '!', c), 1);

    struct IntCase {
        int n;
        int value;
        int result;
    };
    // The default is for a missing token, not for a bad number: "abc" gives 0 and "12abc" gives
    // 12, both with result 0. Numbers too large for an int stop at its limits.
    const IntCase ints[] = {{1, 42, 0},
                            {2, -17, 0},
                            {3, 8, 0},
                            {4, 0, 0},
                            {5, 12, 0},
                            {6, 2147483647, 0},
                            {7, -2147483647 - 1, 0},
                            {8, -5, 1}};
    for (const IntCase& ic : ints) {
        // The odd start value shows that the output is written in the missing case too.
        int out = 1234;
        EXPECT_EQ(t.GetInt(ic.n, -5, out), ic.result) << "token " << ic.n;
        EXPECT_EQ(out, ic.value) << "token " << ic.n;
        EXPECT_EQ(t.GetInt(ic.n, -5), ic.value) << "token " << ic.n;
    }
}

TEST(TokenString, GetStringFollowsStrncpyRules) {
    CTokenString t(std::string_view("abc abcdef"));
    char buf[7];
    // The call may touch six bytes; the seventh must still be '#' afterwards. A token that fills
    // the six exactly leaves no room for a zero, so the caller has to know the width.
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(t.GetString(0, "dflt", buf, 6), 0);
    EXPECT_EQ(std::string(buf, 7), std::string("abc\0\0\0#", 7)); // padded with zeros
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(t.GetString(1, "dflt", buf, 6), 0);
    EXPECT_EQ(std::string(buf, 7), "abcdef#"); // no terminating zero
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(t.GetString(2, "dflt", buf, 6), 1);
    EXPECT_EQ(std::string(buf, 7), std::string("dflt\0\0#", 7));
}

TEST(TokenString, EditsJoinsAndCopies) {
    CTokenString t(std::string_view("zero one two three"));
    t.Set(1, "ONE");
    t.Add("four");
    t.Add("fivesix", 4);
    // Four tokens from the line, two added and these twenty make 26.
    for (int i = 0; i < 20; ++i)
        t.Add("x"); // grows its table as needed
    EXPECT_EQ(t.GetNumToken(), 26);
    // Keep takes a start and an end that is not included: (0, 6) leaves indices 0 to 5, and (1, 3)
    // further down leaves 1 and 2. An end before the start leaves nothing.
    t.Keep(0, 6);
    EXPECT_EQ(Tokens(t), (Words{"zero", "ONE", "two", "three", "four", "five"}));

    std::string joined;
    t.Join(joined, 2);
    EXPECT_EQ(joined, "two three four five");
    // Starting at the count is allowed and empties the output, so text from an earlier join does
    // not linger.
    t.Join(joined, 6);
    EXPECT_EQ(joined, "");

    CTokenString tail(t, 4);
    EXPECT_EQ(Tokens(tail), (Words{"four", "five"}));
    CTokenString whole(t);
    EXPECT_EQ(Tokens(whole), Tokens(t));

    // Replaces the former tokens of the target. The source is not affected by the Keep that
    // follows.
    tail.CopyFrom(t);
    tail.Keep(1, 3);
    EXPECT_EQ(Tokens(tail), (Words{"ONE", "two"}));
    tail.Keep(2, 1);
    EXPECT_EQ(tail.GetNumToken(), 0);
}

TEST(TokenString, DumpListsEveryToken) {
    LogCapture cap(kLevelDebug);
    CTokenString t(std::string_view("a \"b c\""));
    t.Dump();
    const Words messages = cap.Messages();
    // Two tokens give four messages: the count is in the second and the last token in the fourth.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_NE(messages[1].find("CTokenString::Num          = 2"), std::string::npos) << messages[1];
    EXPECT_NE(messages[3].find("CTokenString::Str          = b c"), std::string::npos)
        << messages[3];
}

TEST(TokenStringDeathTest, GetBeyondTheCountIsAProgrammingError) {
    CTokenString t(std::string_view("a"));
    // The index equal to the count is the first invalid one. Unlike the getters with a default,
    // Get and Set stop the process. The parentheses are escaped because the expected text is a
    // regular expression.
    EXPECT_DEATH(t.Get(1), "n < GetNumToken\\(\\)");
    EXPECT_DEATH(t.Set(1, "x"), "n < GetNumToken\\(\\)");
}

TEST(TextRoutines, StripAndPad) {
    char crlf[] = "line\r\n\n\r";
    EXPECT_STREQ(StripCrLf(crlf), "line");
    char spaces[] = "  word   ";
    // Leading spaces stay; just the end is trimmed.
    EXPECT_STREQ(StripSpaces(spaces), "  word");
    std::string s = "ab\n";
    StripCrLf(s);
    EXPECT_EQ(s, "ab");
    s = "ab  ";
    StripSpaces(s);
    EXPECT_EQ(s, "ab");

    PadRight(s, 5);
    EXPECT_EQ(s, "ab   ");
    PadRight(s, 7, '.');
    EXPECT_EQ(s, "ab   ..");
    // A width below the current length leaves the text whole; padding does not cut.
    PadRight(s, 3, '.');
    EXPECT_EQ(s, "ab   ..");

    s = "42";
    ZeroPadLeft(s, 5);
    EXPECT_EQ(s, "00042");
    ZeroPadLeft(s, 3);
    EXPECT_EQ(s, "00042");

    char dest[8];
    std::memset(dest, '#', sizeof dest);
    // The width does not include the terminating zero: six characters and the zero take seven
    // bytes, so the buffer must be one larger than the width. With width 0 the zero alone is
    // written.
    CopyPadded(dest, 6, "abc");
    EXPECT_EQ(std::string(dest, 7), std::string("abc   \0", 7));
    CopyPadded(dest, 6, "abcdefghij");
    EXPECT_STREQ(dest, "abcdef");
    CopyPadded(dest, 0, "abc");
    EXPECT_STREQ(dest, "");
}

TEST(TextRoutines, ParseDecimal) {
    struct Case {
        const char* s;
        size_t offset, count;
        int result;
        int32_t value;
    };
    // The arguments are an offset and an exact digit count: from "987654", offset 2 and count 3
    // read 765. A letter, too few digits or an overflow refuse the number as a whole.
    const Case cases[] = {
        {"12a4", 0, 4, 1, 0},
        {"5678", 5, 2, 1, 0},
        {"987654", 2, 3, 0, 765},
        {"987654", 0, 6, 0, 987654},
        {"12", 1, 2, 1, 0}, // the end is met before count digits
        {"12", 2, 0, 0, 0}, // offset at the end, nothing to read
        {"2147483647", 0, 10, 0, 2147483647},
        {"2147483648", 0, 10, 1, 0},
    };
    for (const Case& c : cases) {
        int32_t v = 0;
        EXPECT_EQ(ParseDecimal(c.s, c.offset, c.count, v), c.result) << c.s << " @" << c.offset;
        if (c.result == 0) {
            EXPECT_EQ(v, c.value) << c.s;
        }
    }
    // The limit follows the type of the output: 32768 is refused here although the 32-bit form
    // would take it.
    int16_t v16 = 0;
    EXPECT_EQ(ParseDecimal("x32767", 1, 5, v16), 0);
    EXPECT_EQ(v16, 32767);
    EXPECT_EQ(ParseDecimal("32768", 0, 5, v16), 1);
}

TEST(TextRoutines, Hex) {
    EXPECT_EQ(HexValue('0'), 0);
    EXPECT_EQ(HexValue('9'), 9);
    EXPECT_EQ(HexValue('a'), 10);
    EXPECT_EQ(HexValue('F'), 15);
    // 'g' and '/' are the neighbours just outside the valid ranges.
    EXPECT_EQ(HexValue('g'), -1);
    EXPECT_EQ(HexValue('/'), -1);
    EXPECT_EQ(HexChar(0), '0');
    EXPECT_EQ(HexChar(10), 'A');
    // The low four bits alone count: 0x1F gives the digit for 15.
    EXPECT_EQ(HexChar(0x1F), 'F');

    struct Case {
        const char* s;
        size_t count;
        int64_t value;
    };
    // The 64-bit result keeps FFFFFFFF apart from the failure value -1, which a 32-bit int could
    // not do. Nine digits are too many, and a count of zero gives 0.
    const Case cases[] = {
        {"1aF9zz", 4, 0x1AF9},       {"1aF9zz", 5, -1},    {"12", 3, -1}, {"", 0, 0},
        {"FFFFFFFF", 8, 0xFFFFFFFF}, {"100000000", 9, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseHex(c.s, c.count), c.value) << c.s << " " << c.count;
    EXPECT_EQ(ParseHex("c0FFee"), 0xC0FFEE);
    EXPECT_EQ(ParseHex("c0 ffee"), -1);
}

TEST(TextRoutines, Unescape) {
    struct Case {
        // These are std::string because an unescaped result may contain a zero byte, which a plain
        // C string would end at.
        std::string in, out;
    };
    // The three digits are decimal, not octal as in C: \065 is 65, the letter A. The highest code
    // is 255. Too few digits, an unknown letter or a lone backslash at the end stay as written.
    const Case cases[] = {
        {"plain", "plain"},         {"a\\\\b", "a\\b"},
        {"l1\\nl2\\r", "l1\nl2\r"}, {"\\065\\066C", "ABC"},
        {"\\255", "\xff"},          {"\\256", "\\256"}, // not a character code: kept as written
        {"\\12", "\\12"},           {"\\t", "\\t"},
        {"end\\", "end\\"},         {"\\000x", std::string("\0x", 2)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Unescape(c.in), c.out) << c.in;
    const std::string longText(1000, 'q');
    EXPECT_EQ(Unescape(longText + "\\n"), longText + "\n");
}

} // namespace
