// The readers' frame parsers on bytes in memory: every rule of each device's frames, and the
// frames that must be refused before a field is read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readers/cardser.h"
#include "logcapture.h"
#include "readers/thcardkz.h"
#include "readers/thcardkza.h"
#include "readers/thcardsm.h"
#include "readers/thcardtr.h"
#include "readers/thpr525.h"

namespace {

// Bytes in memory for a parser: the source points at the copy the input keeps.
struct Input {
    // data is declared before source and so is already filled when Ptr() and size() are read. An
    // Input should not be copied or moved, since the new source would still point into the old
    // string.
    explicit Input(std::string d) : data(std::move(d)), source(Ptr(), data.size()) {}
    const uint8_t* Ptr() const { return reinterpret_cast<const uint8_t*>(data.data()); }
    std::string data;
    CardBufferSource source;
};

bool HasLine(const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& line : lines)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

// Builds a frame as the head sends it: the text in round brackets, two checksum letters, then a
// carriage return. The checksum covers the brackets too.
std::string HeadFrame(const std::string& text, bool goodSum = true) {
    std::string frame = "(" + text + ")";
    char a, b;
    CTermHead::Checksum(frame, a, b);
    // Swaps the first letter for one that is sure to differ, so the sum is wrong while the frame
    // keeps its shape.
    if (!goodSum) a = a == 'A' ? 'B' : 'A';
    return frame + a + b + "\r";
}

TEST(HeadFrame, ChecksumIsTheXorOfTheFrameInTwoLetters) {
    // '(' ^ '1' ^ ')' = 0x28 ^ 0x31 ^ 0x29 = 0x30: 'A' + 0, 'A' + 3.
    char a, b;
    CTermHead::Checksum("(1)", a, b);
    // The first letter carries the low four bits and the second the high four, so 0x30 gives 'A'
    // and then 'D', not the other way round.
    EXPECT_EQ(a, 'A');
    EXPECT_EQ(b, 'D');
}

TEST(HeadFrame, FramesAreReadCheckedOrRefused) {
    LogCapture log(kLevelVerbose);
    // Bytes before the opening bracket are skipped. If no bracket comes, there is no frame, which
    // is not an error; once one has come, a missing end or a wrong sum makes the frame bad.
    // Without checksums the two letters may be wrong or absent. The last two rows stand on either
    // side of the limit: kMaxFrame characters pass and one more is refused.
    const struct {
        std::string bytes;
        bool checksums;
        CTermHead::FrameResult result;
        const char* text;
    } cases[] = {
        {HeadFrame(">0012345"), true, CTermHead::kFrameOk, ">0012345"},
        {"noise" + HeadFrame("<99"), true, CTermHead::kFrameOk, "<99"},
        {HeadFrame(">1", false), true, CTermHead::kFrameBad, ""},
        {HeadFrame(">1", false), false, CTermHead::kFrameOk, ">1"},
        {"(>1)", false, CTermHead::kFrameOk, ">1"},
        {"(>12", true, CTermHead::kFrameBad, ""},
        {"", true, CTermHead::kFrameNone, ""},
        {"12345", true, CTermHead::kFrameNone, ""},
        {HeadFrame(std::string(CTermHead::kMaxFrame, '1')), true, CTermHead::kFrameOk, nullptr},
        {HeadFrame(std::string(CTermHead::kMaxFrame + 1, '1')), true, CTermHead::kFrameBad, ""},
    };
    for (const auto& c : cases) {
        Input in(c.bytes);
        std::string text;
        EXPECT_EQ(CTermHead::ReadFrame(in.source, c.checksums, 50, text), c.result) << c.bytes;
        // A null text leaves the content unchecked. The rows with "" require that a refused frame
        // hands over no part of itself.
        if (c.text != nullptr) {
            EXPECT_EQ(text, c.text);
        }
    }
    // The log is read once after the loop, so this shows that the wrong sum was reported, not
    // which row did it.
    EXPECT_TRUE(HasLine(log.Take(), "==> Chksum errata"));
}

TEST(HeadFrame, VersionNeedsItsDigitsAtTheirPlaces) {
    int hw = -1, sw = -1;
    // Returns 0 for a version it could read and 1 otherwise. Each pair of numbers is packed as the
    // first times 256 plus the second, so "H02.01" gives 513 and "S01.04" gives 260, and later
    // versions compare as larger.
    EXPECT_EQ(CTermHead::ParseVersion("H00.01S00.13", hw, sw), 0);
    EXPECT_EQ(hw, 1);
    EXPECT_EQ(sw, 13);
    EXPECT_EQ(CTermHead::ParseVersion("H02.01S01.04", hw, sw), 0);
    EXPECT_EQ(hw, 2 * 256 + 1);
    EXPECT_EQ(sw, 256 + 4);
    // One digit is missing at the end. The places are fixed, so a shorter text is refused and not
    // read as version 0.1.
    EXPECT_EQ(CTermHead::ParseVersion("H00.01S00.1", hw, sw), 1);
    EXPECT_EQ(CTermHead::ParseVersion("H0x.01S00.13", hw, sw), 1);
    EXPECT_EQ(CTermHead::ParseVersion("", hw, sw), 1);
}

TEST(DoubleHead, FramesAreSortedToTheirReader) {
    // A character in front of the arrow decides the reader and is removed: '1' means reader 1, and
    // '0' or 'X' reader 0. When the arrow comes first it decides by itself, '<' for reader 1 and
    // '>' for reader 0. So "1>55" goes to reader 1 although its arrow alone would mean reader 0.
    const struct {
        const char* in;
        int reader;
        const char* out;
    } cases[] = {{"<123", 1, "<123"}, {">123", 0, ">123"}, {"1>55", 1, ">55"},
                 {"0<55", 0, "<55"},  {"X>77", 0, ">77"},  {"", 0, ""}};
    for (const auto& c : cases) {
        std::string text = c.in;
        EXPECT_EQ(CardReaderKZA::SortFrame(text), c.reader) << c.in;
        EXPECT_EQ(text, c.out);
    }
}

TEST(ProximityFrame, EntryFrameGivesItsBytesAsDigits) {
    // The two bytes after 0x02 give the length of what follows, with the XOR byte counted: 0x84,
    // five data bytes and the XOR make 7. The XOR covers the nine bytes before it.
    std::string frame = {0x02, 0x00, 0x07, static_cast<char>(0x84), 0x0A, 0x1B, 0x2C, 0x3D, 0x4E};
    frame += static_cast<char>(cardframe::Xor(reinterpret_cast<const uint8_t*>(frame.data()), 9));
    Input in(frame);
    std::string read;
    ASSERT_EQ(CardTRInOut::ReadFrame(in.source, read), 0);
    // Each half of a data byte becomes '0' plus its value, so 0x0A gives "0:" and 0x4E gives "4>".
    // The fourth byte of the frame sets the direction: 0x84 gives '>' and 'D' gives '<'.
    EXPECT_EQ(CardTRInOut::FrameToBadge(read), ">0:1;2<3=4>");
    char text[CardReader::kMaxBadgeLen] = ">0:1;2<3=4>";
    CardReader::CleanBadge(text);
    // Only the characters after the direction are mapped to hex letters. The first '>' stays,
    // while the last one, which stands for 14, becomes 'E'.
    EXPECT_STREQ(text, ">0A1B2C3D4E");

    std::string exit = frame;
    exit[3] = 'D';
    // The changed fourth byte is part of the XOR, so it has to be worked out again.
    exit[9] = static_cast<char>(cardframe::Xor(reinterpret_cast<const uint8_t*>(exit.data()), 9));
    EXPECT_EQ(CardTRInOut::FrameToBadge(exit), "<0:1;2<3=4>");
    std::string other = exit;
    other[3] = 'Q';
    EXPECT_EQ(CardTRInOut::FrameToBadge(other), "");
}

TEST(ProximityFrame, WrongXorShortOrOtherSizedFramesGiveNoBadge) {
    LogCapture log(kLevelVerbose);
    // The XOR of the first five bytes is 0x94, and the frame carries 0x55. The length of 3 is
    // right, so only the check can fail.
    std::string bad = {0x02, 0x00, 0x03, static_cast<char>(0x84), 0x11, 0x55};
    Input in(bad);
    std::string read;
    EXPECT_EQ(CardTRInOut::ReadFrame(in.source, read), 1);
    EXPECT_TRUE(HasLine(log.Take(), "CRC Errata : 55 Calc"));
    // A length of 2 leaves room for the fourth byte and the XOR only. The frame is correct and is
    // read, but it has no data to make a badge from.
    std::string small = {0x02, 0x00, 0x02, static_cast<char>(0x84)};
    small += static_cast<char>(0x02 ^ 0x02 ^ 0x84);
    Input in2(small);
    ASSERT_EQ(CardTRInOut::ReadFrame(in2.source, read), 0);
    EXPECT_EQ(CardTRInOut::FrameToBadge(read), "");
    // The length promises seven bytes and one arrives. The braces build the string from single
    // bytes; a plain text literal would stop at the zero.
    Input cut(std::string{0x02, 0x00, 0x07, 0x44});
    EXPECT_EQ(CardTRInOut::ReadFrame(cut.source, read), 1);
    // A length of zero has no room even for the XOR byte and must be refused before anything is
    // looked up in the frame.
    Input zero(std::string{0x02, 0x00, 0x00});
    EXPECT_EQ(CardTRInOut::ReadFrame(zero.source, read), 1);
}

TEST(SerialFrame, EscapesOfTheEndText) {
    // A backslash with three digits is a decimal code, not an octal one: "\013" is 13, the
    // carriage return. Codes above 255 keep their low eight bits, so 300 becomes 44, which is
    // 0x2C. Anything that is not a complete escape, such as two digits, an unknown letter or a
    // lone backslash, stays as it was written.
    const struct {
        const char* in;
        std::string out;
    } cases[] = {{"\\r", "\r"},       {"\\n\\r", "\n\r"}, {"\\\\", "\\"}, {"\\013", "\r"},
                 {"\\003x", "\x03x"}, {"\\01", "\\01"},   {"ab", "ab"},   {"\\", "\\"},
                 {"\\q", "\\q"},      {"\\300", "\x2C"}};
    for (const auto& c : cases)
        EXPECT_EQ(CardReaderSerial::ExpandEscapes(c.in), c.out) << c.in;
}

TEST(SerialFrame, FramesEndWithTheWholeEndText) {
    LogCapture log(kLevelVerbose);
    // Once the first end character has arrived, the rest of the end text must follow. In "12\rX"
    // the X, 0x58, stands at place 1 where '\n' belongs, and the message names both. The timeout
    // message tells whether the data or the end text was cut short. 126 characters and the end
    // still fit; with 127 the frame is refused.
    const struct {
        std::string bytes;
        std::string end;
        CardReaderSerial::FrameResult result;
        const char* text;
        const char* message;
    } cases[] = {
        {"12345\r", "\r", CardReaderSerial::kFrameOk, "12345", nullptr},
        {"12\r\n", "\r\n", CardReaderSerial::kFrameOk, "12", nullptr},
        {"12\rX", "\r\n", CardReaderSerial::kFrameBad, nullptr, "Endframe 58 (1) errato"},
        {"12\r", "\r\n", CardReaderSerial::kFrameBad, nullptr, "Timeout endFrame"},
        {"12", "\r", CardReaderSerial::kFrameBad, nullptr, "Timeout ricezione"},
        {"", "\r", CardReaderSerial::kFrameNone, nullptr, nullptr},
        {std::string(127, '7') + "\r", "\r", CardReaderSerial::kFrameBad, nullptr, "No end frame"},
        {std::string(126, '7') + "\r", "\r", CardReaderSerial::kFrameOk, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        Input in(c.bytes);
        std::string text;
        EXPECT_EQ(CardReaderSerial::ReadFrame(in.source, c.end, text), c.result) << c.bytes;
        if (c.text != nullptr) {
            EXPECT_EQ(text, c.text);
        }
        if (c.message != nullptr) {
            EXPECT_TRUE(HasLine(log.Take(), c.message)) << c.message;
        }
    }
}

TEST(Pr525Frame, RequestCarriesTheNegatedSum) {
    // The sum covers the address character and the command, not the framing bytes around them.
    const std::string frame = CardPR525::BuildRequest('0', "R1");
    // '0' + 'R' + '1' = 0x30 + 0x52 + 0x31 = 0xB3; 0x100 - 0xB3 = 0x4D.
    EXPECT_EQ(frame, std::string("\x10\x02"
                                 "0R1\x10\x03\x4D"));
    // The sum stops at the byte 0x10, so the '1' behind it does not count: 0x30 + 0x52 = 0x82. A
    // zero byte stops it as well, and there the length of 4 is passed because the literal would
    // otherwise end at the zero.
    EXPECT_EQ(CardPR525::Check(std::string("0R\x10"
                                           "1")),
              0x100 - 0x82);
    EXPECT_EQ(CardPR525::Check(std::string("0R\0"
                                           "1",
                                           4)),
              0x100 - 0x82);
}

TEST(Pr525Frame, AnswersAreReceivedAndChecked) {
    LogCapture log(kLevelVerbose);
    std::string frame;
    // The two bytes of noise are skipped up to the start pair. The frame handed over has lost the
    // start pair and the check byte but keeps 0x10 0x03 at its end, which is the form ParsePoll is
    // given below.
    Input good("xx" + CardPR525::BuildRequest('1', "r<"));
    ASSERT_EQ(CardPR525::ReceiveFrame(good.source, frame), 0);
    EXPECT_EQ(frame, std::string("1r<\x10\x03"));

    std::string corrupt = CardPR525::BuildRequest('1', "r<");
    // Changing just the last byte keeps the framing whole, so the check is the only thing that can
    // refuse it.
    corrupt.back() = static_cast<char>(corrupt.back() + 1);
    Input bad(corrupt);
    EXPECT_EQ(CardPR525::ReceiveFrame(bad.source, frame), 1);
    EXPECT_TRUE(HasLine(log.Take(), "BCC Error"));

    // 200 characters without an end pair: reception has to stop at its own limit and not run on
    // until the line falls silent.
    Input overrun(std::string("\x10\x02") + std::string(200, 'a'));
    EXPECT_EQ(CardPR525::ReceiveFrame(overrun.source, frame), 1);
    EXPECT_TRUE(HasLine(log.Take(), "Recv overrun"));
    // Here the start byte is followed by something other than 0x02. The string is put together
    // from two parts because 'a', 'b' and 'c' would be read as further digits of the escape.
    Input noStx(std::string("\x10") + "abc");
    EXPECT_EQ(CardPR525::ReceiveFrame(noStx.source, frame), 1);
    EXPECT_TRUE(HasLine(log.Take(), "Recv Timeout STX"));
    Input noBcc(std::string("\x10\x02"
                            "1r<\x10\x03"));
    EXPECT_EQ(CardPR525::ReceiveFrame(noBcc.source, frame), 1);
    EXPECT_TRUE(HasLine(log.Take(), "Recv timeout BCC"));
    Input nothing("");
    EXPECT_EQ(CardPR525::ReceiveFrame(nothing.source, frame), 1);
    // A line with no bytes on it gives the same return value as a broken frame but no message. The
    // earlier calls of Take emptied the log, so a line found here would come from this last call.
    EXPECT_TRUE(log.Take().empty());
}

TEST(Pr525Frame, PollAnswersAreLengthCheckedBeforeTheirFields) {
    LogCapture log(kLevelVerbose);
    // Gives the text the form ReceiveFrame returns, with the leading character and the end pair,
    // so that ParsePoll can be tested without a source.
    auto wrap = [](const std::string& text) { return "1" + text + "\x10\x03"; };
    // 'r', a status character, 20 code characters, the direction, 14 more characters.
    const std::string code = "00000000000000012345";
    const std::string answer = "r0" + code + "1" + "ABCDEFGHIJKLMN";
    CardPR525::PollAnswer poll;
    ASSERT_EQ(CardPR525::ParsePoll(wrap(answer), poll), 0);
    EXPECT_TRUE(poll.badge);
    EXPECT_EQ(poll.text, ">" + code);
    EXPECT_EQ(poll.extra, "ABCDEFGHIJKLMN");
    std::string exit = answer;
    // Places 0 and 1 hold the 'r' and the status, 2 to 21 the code, so the direction is at 22.
    // There '1' gives '>' and '0' gives '<'.
    exit[22] = '0';
    ASSERT_EQ(CardPR525::ParsePoll(wrap(exit), poll), 0);
    EXPECT_EQ(poll.text, "<" + code);

    // An 'r' answer of two characters is valid and means that no badge was read. The return value
    // says whether the answer was understood, and poll.badge whether it holds a badge.
    ASSERT_EQ(CardPR525::ParsePoll(wrap("r<"), poll), 0);
    EXPECT_FALSE(poll.badge);
    // Longer than the short answer but less than the full 37 characters: it is refused as a whole,
    // not read as far as it goes.
    EXPECT_EQ(CardPR525::ParsePoll(wrap(answer.substr(0, 30)), poll), 1);
    EXPECT_FALSE(poll.badge);
    EXPECT_EQ(CardPR525::ParsePoll(wrap("x0"), poll), 1);
    EXPECT_TRUE(HasLine(log.Take(), "Rcvd 'x' as answer to R1"));
    EXPECT_EQ(CardPR525::ParsePoll("1", poll), 1);
}

// Each byte travels as two hex digits. The builder puts 60 and the number of data bytes in front,
// so one data byte gives 01. The end byte is sent raw and cannot be confused with data, since 0x03
// is not a hex digit.
TEST(CouplerFrame, RequestsAreHexWithTheirXor) {
    // 60 01 4D, XOR 0x2C, then the raw end byte.
    EXPECT_EQ(CHeadSmart::BuildRequest({0x4D}), std::string("60014D2C\x03"));
}

TEST(CouplerFrame, AnswersNeedStartLengthAndEnd) {
    LogCapture log(kLevelVerbose);
    CHeadSmart::Bytes answer;
    // The check is the XOR of the logical bytes: 60 ^ 03 ^ 00 ^ 41 ^ 42 = 60.
    Input good("zz60030041"
               "4260"
               "\x03");
    // The caller gets the data bytes alone; start, length and check are removed, and so is the
    // noise in front.
    ASSERT_EQ(CHeadSmart::ReadAnswer(good.source, answer), 0);
    EXPECT_EQ(answer, (CHeadSmart::Bytes{0x00, 0x41, 0x42}));
    // Small hex letters are accepted as well. The check is 60 ^ 02 ^ FB ^ 01 = 98.
    Input lower("6002fb0198\x03");
    ASSERT_EQ(CHeadSmart::ReadAnswer(lower.source, answer), 0);
    EXPECT_EQ(answer, (CHeadSmart::Bytes{0xFB, 0x01}));
    Input badCheck("6003004142"
                   "61"
                   "\x03");
    EXPECT_EQ(CHeadSmart::ReadAnswer(badCheck.source, answer), 1);
    EXPECT_TRUE(HasLine(log.Take(), "Coupler answer check 61, 60 expected"));
    Input empty("600000\x03");
    EXPECT_EQ(CHeadSmart::ReadAnswer(empty.source, answer), 1);
    Input badEnd("60010000X");
    EXPECT_EQ(CHeadSmart::ReadAnswer(badEnd.source, answer), 1);
    // The length announces three data bytes and only one comes, so the answer ends too early and
    // is refused.
    Input cut("600300");
    EXPECT_EQ(CHeadSmart::ReadAnswer(cut.source, answer), 1);
    Input none("");
    EXPECT_EQ(CHeadSmart::ReadAnswer(none.source, answer), 1);
    EXPECT_TRUE(HasLine(log.Take(), "Timedout"));
}

TEST(CouplerFrame, CardKindAndCodes) {
    // Byte 6 tells the kind: 0x11 is kind 1, 0x18 is kind 2 and others give 0. The two-byte answer
    // has no byte 6 and must give 0 without a read past its end.
    EXPECT_EQ(CHeadSmart::KindOf({0, 0x3B, 0, 0, 0, 0, 0x11}), 1);
    EXPECT_EQ(CHeadSmart::KindOf({0, 0x3B, 0, 0, 0, 0, 0x18}), 2);
    EXPECT_EQ(CHeadSmart::KindOf({0, 0x3B, 0, 0, 0, 0, 0x99}), 0);
    EXPECT_EQ(CHeadSmart::KindOf({0, 0x3B}), 0);
    CHeadSmart::Area area{};
    // The first byte of the area is the length of the code. Each byte after it gives one character
    // from its low four bits, so 0xF3 becomes '3' and 0x0A becomes ':'.
    area[0] = 5;
    const uint8_t digits[] = {0x31, 0x32, 0xF3, 0x0A, 0x4F};
    std::copy(std::begin(digits), std::end(digits), area.begin() + 1);
    EXPECT_EQ(CHeadSmart::Kind1Code(area), ">123:?");
    // A length of 255 is cut down: the result is the direction and 127 characters.
    area[0] = 255;
    EXPECT_EQ(CHeadSmart::Kind1Code(area).size(), 128u);
    // The code starts at the second byte and ends at the first zero, so the nines behind it are
    // left out. Without a zero it takes eight characters and stops before the last two bytes.
    EXPECT_EQ(CHeadSmart::Kind2Code({0, '1', '2', '3', 0, '9', '9', '9', '9', 0x90, 0}), ">123");
    EXPECT_EQ(CHeadSmart::Kind2Code({0, '1', '2', '3', '4', '5', '6', '7', '8', 0x90, 0}),
              ">12345678");
}

TEST(CouplerFrame, VerifyCodesFromSettings) {
    CHeadSmart::ReadCode code{};
    EXPECT_EQ(CardSmart::ParseReadCode("0102030405060a0B", code), 0);
    EXPECT_EQ(code, (CHeadSmart::ReadCode{1, 2, 3, 4, 5, 6, 10, 11}));
    EXPECT_EQ(CardSmart::ParseReadCode("0102", code), 1);
    // Only the last digit is wrong. The next check shows that code still holds the earlier result,
    // so a refused text does not leave half of its bytes behind.
    EXPECT_EQ(CardSmart::ParseReadCode("010203040506070G", code), 1);
    EXPECT_EQ(code, (CHeadSmart::ReadCode{1, 2, 3, 4, 5, 6, 10, 11}));
    // A write code is eight decimal digits. The 'A' is refused here although a read code, which is
    // sixteen hex digits, would take it.
    EXPECT_TRUE(CardSmart::IsWriteCode("00112233"));
    EXPECT_FALSE(CardSmart::IsWriteCode("0011223"));
    EXPECT_FALSE(CardSmart::IsWriteCode("0011223A"));
}

TEST(SmartCardArea, PunchesGoToTheirDayAndTheFileListsThem) {
    CHeadSmart::Area area{};
    CardSmart::AddPunch(area, 3, 9, 2024, 8, 5, false);
    CardSmart::AddPunch(area, 2, 9, 2024, 17, 59, true);
    CardSmart::AddPunch(area, 3, 9, 2024, 12, 30, true);
    // The date takes two bytes: the years since 1999, the month in four bits and the day in five.
    // Month 9 is 1 * 8 + 1, so its top bit goes into the first byte, 25 * 2 + 1 = 51, and its low
    // three bits into the second, 1 * 32 + 3 = 35.
    EXPECT_EQ(area[16], (2024 - 1999) * 2 + 1);
    EXPECT_EQ(area[17], 1 * 32 + 3);
    EXPECT_EQ(area[18], 0x12);
    // The list goes by date and not by the order of adding: 2 September was added second and comes
    // first. The third punch joined the day that already had one.
    EXPECT_EQ(CardSmart::AreaLines(area), "02/09/2024  17:59 Uscita\n"
                                          "03/09/2024  08:05 Entrata\n"
                                          "03/09/2024  12:30 Uscita\n");
}

TEST(SmartCardArea, FullDayDropsItsOldestAndAFullAreaItsOldestDay) {
    CHeadSmart::Area area{};
    // Seven punches from 08:00 to 08:06, where the odd minutes are exits. The seventh pushes out
    // 08:00, and 08:06 is an entry because 6 is even.
    for (int m = 0; m < 7; ++m)
        CardSmart::AddPunch(area, 1, 3, 2024, 8, m, m % 2 == 1);
    std::string lines = CardSmart::AreaLines(area);
    EXPECT_EQ(lines.find("08:00"), std::string::npos);
    EXPECT_NE(lines.find("01/03/2024  08:06 Entrata"), std::string::npos);
    // With 1 March these six make seven days, which fills the area; the eighth day then has to
    // take a place.
    for (int d = 2; d <= 7; ++d)
        CardSmart::AddPunch(area, d, 3, 2024, 9, 0, false);
    CardSmart::AddPunch(area, 8, 3, 2024, 10, 0, false); // replaces 1 March
    lines = CardSmart::AreaLines(area);
    EXPECT_EQ(lines.find("01/03/2024"), std::string::npos);
    // Exactly one line without its line end. That 2 March now comes first shows that only the
    // oldest day was given up.
    EXPECT_EQ(lines.substr(0, 25), "02/03/2024  09:00 Entrata");
    EXPECT_NE(lines.find("08/03/2024  10:00 Entrata"), std::string::npos);
}

} // namespace
