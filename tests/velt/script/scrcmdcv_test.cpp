/*
 * Checks the text, number and tag conversion commands by running one statement per case and
 * reading the variable it names. Good input covers defaults, clamping and integer limits; bad
 * input must return 1 and, where the table gives one, log a message. The tag conversion is also
 * called directly to show that no two single bits share a result.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "scrcmdfixture.h"
#include "script/scrcmdint.h"

namespace {

using scrcmdtest::CommandTest;
namespace fs = std::filesystem;

// SSUBSTR clamps its offset: from -5 it starts at 0 and keeps its count of 2, and two values of
// 2147483647 must give an empty text although their sum overflows an int. ASC gives the signed
// byte, so E9 is 233 - 256 = -23.
TEST_F(CommandTest, TextAndNumberCommandsWriteTheirVariable) {
    const struct {
        // In TAG2OTHER's second argument each pair of digits names the output bit for one tag bit,
        // lowest first: with 0500, tag 3 sends bit 0 to 5 and bit 1 to 0, 32 + 1 = 33. The pairs
        // x1 and -1 drop their bits.
        const char* line;
        const char* var;
        // KEY2NUMBER counts steps of 256 from 15104: (15616 - 15104) / 256 + 1 = 3. A code off
        // those steps, such as 15105, is passed through.
        const char* value;
    } cases[] = {
        {"SLEN _L abcdef", "_L", "6"},
        {"SLEN _L", "_L", "0"},
        {"SLEFT _S abc 5", "_S", "abc"},
        {"SLEFT _S abcdef 2", "_S", "ab"},
        {"SLEFT _S abc -3", "_S", "<absent>"},
        {"SRIGHT _S abc 2", "_S", "bc"},
        {"SRIGHT _S abc 9", "_S", "abc"},
        {"SRIGHT _S abc -2147483648", "_S", "<absent>"},
        {"SSUBSTR _S abcdef 4 10", "_S", "ef"},
        {"SSUBSTR _S abcdef 1 2", "_S", "bc"},
        {"SSUBSTR _S abcdef 2", "_S", "cdef"},
        {"SSUBSTR _S abcdef 99 2", "_S", "<absent>"},
        {"SSUBSTR _S abcdef -5 2", "_S", "ab"},
        {"SSUBSTR _S abcdef 2147483647 2147483647", "_S", "<absent>"},
        {"STRCHR _P abc z", "_P", "-1"},
        {"STRCHR _P abcabc c", "_P", "2"},
        {"STRCHR _P abc", "_P", "-1"},
        {"CHR _C 65", "_C", "A"},
        {"CHR _C", "_C", " "},
        {"ASC _A A", "_A", "65"},
        {"ASC _A \xe9t\xe9", "_A", "-23"},
        {"HEXBYTE _H 12Ab34 2", "_H", "171"},
        {"HEXBYTE _H ff", "_H", "255"},
        {"HEXBIT _B 0F00 0 0", "_B", "4"},
        {"HEXBIT _B 0F00 0 1", "_B", "7"},
        {"HEXBIT _B 0F00 3 6", "_B", "0"},
        {"HEXBIT _B 0F00 5 6", "_B", "1"},
        {"HEXBIT _B 0F00 16 6", "_B", "-1"},
        {"HEXBIT _B 0F00 -1 6", "_B", "-1"},
        {"HEXBIT _B 0F00 5 2", "_B", "6"},
        {"HEXBIT _B 0F00 7 2", "_B", "-1"},
        {"HEXBIT _B 0F00 7 4", "_B", "4"},
        {"HEXBIT _B 0F00 5 3", "_B", "4"},
        {"HEXBIT _B 0F00 4 3", "_B", "-1"},
        {"HEXBIT _B 0F00 4 5", "_B", "7"},
        {"HEXBIT _B 0F00 2147483647 3", "_B", "7"},
        {"HEXBIT _B 0000 0 0", "_B", "-1"},
        {"HEXBIT _B x8 0 0", "_B", "4"},
        {"CRC8 _R 123456789", "_R", "A1"},
        {"CRC8 _R", "_R", "00"},
        {"MOD10 _C 7992739871", "_C", "3"},
        {"MOD10 _C 7992-739871", "_C", "7"},
        {"TAG2FAAC 0102030405 _F", "_F", "10010060020240"},
        {"FAAC2TAG 10010060020240 _T", "_T", "0102030405"},
        {"TAG2OTHER 0000000001 01 _O", "_O", "2"},
        {"TAG2OTHER 0000000003 0500 _O", "_O", "33"},
        {"TAG2OTHER 8000000000 99 _O", "_O", "0"},
        {"TAG2OTHER 000000000F 00x1-1 _O", "_O", "1"},
        {"HID 17 _D", "_D", "15"},
        {"HID 0000000000000017 _D", "_D", "7"},
        {"HID 7777777777777777777777777 _D", "_D", "18446744073709551615"},
        {"KEY2NUMBER _K 15616", "_K", "3"},
        {"KEY2NUMBER _K 15104", "_K", "1"},
        {"KEY2NUMBER _K 17152", "_K", "9"},
        {"KEY2NUMBER _K 15105", "_K", "15105"},
        {"KEY2NUMBER _K 55", "_K", "7"},
        {"KEY2NUMBER _K 13", "_K", "13"},
        {"KEY2NUMBER _K", "_K", "0"},
        // Any name is a destination, a system variable's too.
        {"SLEN FONTX abc", "FONTX", "3"},
    };
    for (const auto& c : cases) {
        gVars->Set(c.var, "");
        EXPECT_EQ(Line(c.line), 0) << c.line;
        // The dash in MOD10 counts as a zero digit that shifts the doubling: 7992-739871 sums to
        // 63 and gives 7, without the dash 67 and 3.
        EXPECT_EQ(Var(c.var), c.value) << c.line;
    }
    const auto messages = log_.Messages();
    // HEXBIT numbers bits from the left, so 0F00 has 4 to 7 set. Mode 0 finds the first set bit, 1
    // the last, 2 the next and 3 the previous; 4 and 5 do the same as 2 and 3 but wrap round, and
    // 6 reads the bit itself.
    EXPECT_TRUE(Logged(messages, "hexbit 0F00 0 0 = 4"));
    // Each tag byte is mirrored bit by bit, 01 becoming 80 hex, and the 40 bits are written in
    // octal: 14 digits hold 42 bits, the top two zero.
    EXPECT_TRUE(Logged(messages, "Tag2Faac : 0102030405 ==> 10010060020240"));
    EXPECT_TRUE(Logged(messages, "Faac2Tag : 10010060020240 ==> 0102030405"));
    // Octal 17 is 8 + 7 = 15; a number past 64 bits stops at the largest value.
    EXPECT_TRUE(Logged(messages, "HID From '17' to '15'"));
}

TEST_F(CommandTest, TagConversionsAreInverses) {
    for (const char* tag : {"0102030405", "abcdef0123", "FFFFFFFFFF", "0000000000", "8421842184"}) {
        ASSERT_EQ(Line(std::string("TAG2FAAC ") + tag + " _F"), 0) << tag;
        const std::string faac = Var("_F");
        EXPECT_EQ(faac.size(), 14u);
        EXPECT_EQ(faac.find_first_not_of("01234567"), std::string::npos) << faac;
        ASSERT_EQ(Line("FAAC2TAG " + faac + " _T"), 0) << faac;
        std::string upper = tag;
        for (char& c : upper)
            c = static_cast<char>(toupper(c));
        EXPECT_EQ(Var("_T"), upper);
    }
    // Every bit of the tag lands in its own place: single bits give distinct FAAC forms.
    std::set<std::string> seen;
    for (int digit = 0; digit < 10; ++digit) {
        for (int bit = 0; bit < 4; ++bit) {
            std::string tag(10, '0');
            tag[static_cast<size_t>(digit)] = "1248"[bit];
            std::string faac;
            ASSERT_TRUE(scrcmd::TagToFaac(tag, faac));
            EXPECT_TRUE(seen.insert(faac).second) << tag;
        }
    }
}

TEST_F(CommandTest, ConversionErrorsFailTheStatement) {
    // HEXBYTE needs two digits from its offset on, so offset 2 in abc is already outside.
    const struct {
        const char* line;
        const char* message; // null: fails without a message
    } cases[] = {
        {"TAG2FAAC 01020304 _F", nullptr},
        {"TAG2FAAC 010203040506 _F", nullptr},
        {"TAG2FAAC 01020304zz _F", nullptr},
        {"FAAC2TAG 0020060140240 _T", nullptr},
        {"TAG2OTHER 123 01 _O", "tag2other: tag 123 not valid"},
        {"HEXBIT _B 0F00 0 7", "Unknow HexBit mode 7"},
        {"HEXBIT _B 0F00 0 -1", "Unknow HexBit mode -1"},
        {"HEXBYTE _H abc 2", "HEXBYTE offset 2 outside abc"},
        {"HEXBYTE _H abc -1", "HEXBYTE offset -1 outside abc"},
        {"HEXBYTE _H abc 2147483647", "HEXBYTE offset 2147483647 outside abc"},
        {"HEXBYTE _H zz", "no hexadecimal digits"},
        {"CHR _C 256", "CHR code 256 out of range"},
        {"CHR _C -1", "CHR code -1 out of range"},
        {"HID 17", "The command 'HID' require 3 arguments"},
        {"SLEN", "The command 'SLEN' require 2 arguments"},
        {"SSUBSTR _S abc", "The command 'SSUBSTR' require 4 arguments"},
        {"TAG2OTHER 0102030405 01", "The command 'TAG2OTHER' require 4 arguments"},
        {"HEXBIT _B 0F", "The command 'HEXBIT' require 4 arguments"},
    };
    // Starts empty and must stay so: a refused tag may not leave a partial result.
    gVars->Set("_F", "");
    log_.Messages();
    for (const auto& c : cases) {
        EXPECT_EQ(Line(c.line), 1) << c.line;
        const auto messages = log_.Messages();
        if (c.message == nullptr) {
            EXPECT_TRUE(messages.empty()) << c.line;
        } else {
            EXPECT_TRUE(Logged(messages, c.message)) << c.line;
        }
    }
    EXPECT_EQ(Var("_F"), "<absent>");
}

} // namespace
