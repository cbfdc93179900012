/*
 * Checks the text side of sending and reading SMS over AT commands: picking fields out of a
 * modem's answers, refusing numbers and texts that would break a command, forming the commands and
 * judging the answer to a send. A second group feeds raw bytes to the line assembler and reads the
 * operator name and signal figure from finished lines. Nearly all of it is table driven and needs
 * no port, as the functions work on strings alone. The line assembler is the one piece that keeps
 * state between calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gsm/smsat.h"
#include "host/modem.h"

namespace {

TEST(SmsAt, ListIndexReadsTheFirstMessageOfAListing) {
    const struct {
        const char* line;
        long index;
    } cases[] = {
        {"+CMGL: 3,\"REC UNREAD\",\"+39333\",,\"06/03/03,09:05:07+04\"", 3},
        {"+CMGL:12,\"REC READ\"", 12},
        {"+CMGL:   0,", 0},
        {"+CMGL: 99999", 99999},
        {"+CMGL: 100000", -1}, // beyond any storage: not an index
        {"+CMGL: ,3", -1},
        {"+CMGL:", -1},
        {"OK", -1},
        {"+CMGR: 3", -1},
        {" +CMGL: 3", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(smsat::ListIndex(c.line), c.index) << c.line;
}

TEST(SmsAt, HeaderFieldsAreCutAtCommasAndSpacesAfterTheAnswerWord) {
    const struct {
        const char* line;
        std::vector<std::string> fields;
    } cases[] = {
        {"+CMGR: \"REC UNREAD\",\"+393331234567\",,\"06/03/03,09:05:07+04\"",
         {"\"REC", "UNREAD\"", "\"+393331234567\"", "\"06/03/03", "09:05:07+04\""}},
        {"+CMGR:", {}},
        {"+CMGR", {}},
        {"", {}},
        {"+CMGR:a,,b  c,", {"a", "b", "c"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(smsat::HeaderFields(c.line), c.fields) << c.line;
}

TEST(SmsAt, NumbersAndTextsThatWouldBreakTheCommandAreRefused) {
    // A carriage return would end the command early, 0x1A would send the message at once, 0x1B
    // would cancel it and a quote would close the quoted number. A phone value is also limited to
    // 32 characters, but need not be digits. The literal with 0x1A is split because the 'A' after
    // it would be read as part of the hex escape.
    const struct {
        std::string value;
        bool phone, text;
    } cases[] = {
        {"+393331234567", true, true},
        {"Arrivo alle 9, grazie", true, true},
        {"", false, false},
        {std::string("123\r"), false, false},
        {std::string("123\nAT+CMGD=1"), false, false},
        {std::string("ciao\x1A"
                     "AT"),
         false, false},
        {std::string("ciao\x1B"), false, false},
        {"12\"3", false, false},
        {"\"", false, false},
        {std::string(33, '1'), false, true},
        {std::string(32, '1'), true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(smsat::IsTextAllowed(c.value), c.text) << c.value;
        EXPECT_EQ(smsat::IsPhoneAllowed(c.value), c.phone) << c.value;
    }
}

TEST(SmsAt, CommandsAreFormedAsTheModemExpectsThem) {
    // The start of a send brings its own line end and the body ends in 0x1A, while the read and
    // delete commands come without any terminator.
    EXPECT_EQ(smsat::SendStart("+39333"), "AT+CMGS=\"+39333\"\r\n");
    EXPECT_EQ(smsat::SendBody("Ciao"), "Ciao\x1A");
    EXPECT_EQ(smsat::ReadCommand(3), "AT+CMGR=3");
    EXPECT_EQ(smsat::DeleteCommand(17), "AT+CMGD=17");
}

TEST(SmsAt, OnlyOkConfirmsASend) {
    const struct {
        const char* line;
        smsat::SendAnswer answer;
    } cases[] = {
        {"OK", smsat::SendAnswer::kSent},       {"+CMGS: 12", smsat::SendAnswer::kMore},
        {"ERROR", smsat::SendAnswer::kRefused}, {"+CMS ERROR: 500", smsat::SendAnswer::kRefused},
        {"> ", smsat::SendAnswer::kMore},       {"NO CARRIER", smsat::SendAnswer::kMore},
    };
    for (const auto& c : cases)
        EXPECT_EQ(smsat::ClassifySendAnswer(c.line), c.answer) << c.line;
}

// Feeds bytes and returns what came out: each line, "#" for an overflow.
std::vector<std::string> Lines(const std::string& bytes) {
    // One assembler per call, so no half-finished line passes from one case to the next.
    modemat::LineAssembler assembler;
    std::vector<std::string> out;
    for (char c : bytes) {
        switch (assembler.Feed(static_cast<uint8_t>(c))) {
        case modemat::LineAssembler::kLine:
            out.push_back(assembler.Line());
            break;
        case modemat::LineAssembler::kOverflow:
            out.push_back("#");
            break;
        case modemat::LineAssembler::kMore:
            break;
        }
    }
    return out;
}

TEST(ModemLines, AnswersAreCutAtCarriageReturnAndLineFeed) {
    const struct {
        std::string bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {"\r\nOK\r\n", {"OK"}},
        {"\r\n\r\n+CSQ: 17,99\r\n\r\nOK\r\n", {"+CSQ: 17,99", "OK"}},
        {"\x01\x02OK\r\n", {"OK"}}, // control bytes before a line skipped
        {"OK", {}},                 // no line end yet
        {"OK\n", {}},               // a line feed alone does not end it
        {"A\rB\r\n", {"AB"}},       // a lone CR is dropped
        {"> ", {}},                 // the prompt is no line
        {std::string(256, 'x') + "\r\n", {std::string(256, 'x')}},
        {std::string(257, 'x') + "\r\nOK\r\n", {"#", "OK"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Lines(c.bytes), c.lines) << c.bytes;
}

TEST(ModemLines, OperatorAndSignalAreReadFromTheirAnswers) {
    std::string name;
    EXPECT_TRUE(modemat::OperatorName("+COPS: 0,0,\"I TIM\"", name));
    EXPECT_EQ(name, "I TIM");
    // A single quote opens an empty name, which counts as found; without any quote the answer is
    // false.
    EXPECT_TRUE(modemat::OperatorName("\"", name));
    EXPECT_EQ(name, "");
    EXPECT_FALSE(modemat::OperatorName("+COPS: 0", name));
    int figure = -1;
    EXPECT_TRUE(modemat::SignalFigure("+CSQ: 17,99", figure));
    EXPECT_EQ(figure, 17);
    // A figure too long for an int is held at 999 instead of overflowing.
    EXPECT_TRUE(modemat::SignalFigure("+CSQ:99999999999999", figure));
    EXPECT_EQ(figure, 999);
    EXPECT_FALSE(modemat::SignalFigure("OK", figure));
}

} // namespace
