/*
 * Checks the id3d framing both ways: the bytes built for sending, and how received bytes become a
 * Frame whose fields are then parsed. Reading cases make their input with Answer or
 * BuildMenuFrame, pass it through Read, and then question the Frame. Since that input comes from
 * the code under test, the byte-by-byte checks in FramesTheTerminalSends are what tie both
 * directions to the wire format.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "readers/id3dframe.h"
#include "vireo/core/datetime.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An answer frame as the reader sends it, with the CRC it would carry (or one off).
Bytes Answer(uint8_t command, const Bytes& data, bool goodCrc = true) {
    Bytes frame = id3d::BuildFrame(command, data.data(), data.size());
    frame.pop_back(); // the reader's end byte is not looked for
    // With the end byte gone, the last two bytes are the CRC, low byte first, so this flips one
    // bit of its low byte and leaves command, length and data intact.
    if (!goodCrc) frame[frame.size() - 2] ^= 1;
    return frame;
}

id3d::ReadResult Read(const Bytes& bytes, id3d::Frame& frame) {
    CardBufferSource source(bytes.data(), bytes.size());
    return id3d::ReadFrame(source, frame);
}

TEST(Id3dFrame, CrcIsXmodem) {
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(id3d::Crc(check, sizeof check), 0x31C3);
    EXPECT_EQ(id3d::Crc(nullptr, 0), 0);
    const uint8_t poll[] = {0x00, 0x44, 0x00};
    // Carried on: the CRC of a whole equals the CRC of its parts in turn.
    EXPECT_EQ(id3d::Crc(poll + 1, 2, id3d::Crc(poll, 1)), id3d::Crc(poll, 3));
}

TEST(Id3dFrame, FramesTheTerminalSends) {
    const uint8_t poll[] = {0x00, 0x44, 0x00};
    const uint16_t crc = id3d::Crc(poll, 3);
    // The CRC covers 00, command and length but not the FF 0A in front.
    EXPECT_EQ(id3d::BuildFrame(id3d::kPoll, nullptr, 0),
              (Bytes{0xFF, 0x0A, 0x00, 0x44, 0x00, static_cast<uint8_t>(crc & 0xFF),
                     static_cast<uint8_t>(crc >> 8), 0xFF}));

    BrokenTime tm;
    tm.tm_hour = 9, tm.tm_min = 5, tm.tm_sec = 7, tm.tm_mday = 3, tm.tm_mon = 2, tm.tm_year = 106;
    // Seconds come first, and the calendar fields are shifted from the C convention: month 2
    // becomes 3, and year 106, counted from 1900, becomes 06.
    EXPECT_EQ(id3d::TimeData(tm), (Bytes{0x07, 0x05, 0x09, 0x03, 0x03, 0x06}));

    const Bytes menu(4096, 0x5A);
    const Bytes frame = id3d::BuildMenuFrame(menu.data(), menu.size());
    // Six header bytes, the data, two CRC bytes and the end byte. A menu has two length bytes, low
    // byte first, so 4096 = 0x1000 goes out as 00 10.
    ASSERT_EQ(frame.size(), 4096u + 9);
    EXPECT_EQ((Bytes(frame.begin(), frame.begin() + 6)), (Bytes{0xFF, 0x0A, 0, 0xE4, 0x00, 0x10}));
    const uint16_t menuCrc = id3d::Crc(frame.data() + 2, 4 + 4096);
    EXPECT_EQ(frame[4096 + 6], menuCrc & 0xFF);
    EXPECT_EQ(frame[4096 + 7], menuCrc >> 8);
    EXPECT_EQ(frame.back(), 0xFF);
}

TEST(Id3dFrame, MessagesAreTwoLinesOfSixteen) {
    const struct {
        // Sent in half seconds within one byte: 3000 ms gives 6, 200000 ms would give 400 and is
        // held at 255, and a negative time becomes 0.
        int ms;
        const char* s1;
        const char* s2;
        uint8_t units;
        const char* text;
    } cases[] = {
        {3000, "Buongiorno", "Mario", 6, "Buongiorno      Mario           "},
        {0, "", "", 0, "                                "},
        {200000, "0123456789abcdefXYZ", "0123456789abcdefXYZ", 255,
         "0123456789abcdef0123456789abcdef"},
        {-500, "a", "b", 0, "a               b               "},
    };
    for (const auto& c : cases) {
        const Bytes data = id3d::MessageData(c.ms, c.s1, c.s2);
        ASSERT_EQ(data.size(), 37u);
        EXPECT_EQ((Bytes(data.begin(), data.begin() + 5)), (Bytes{0xFF, c.units, 0, 0, 0}));
        EXPECT_EQ(std::string(data.begin() + 5, data.end()), c.text) << c.s1;
    }
}

TEST(Id3dFrame, AnswersAreReadWithTheirLengthAndCrcChecked) {
    const Bytes record = {0,    0,    0,    0,    0,    0,    0,    7,    0x00,
                          0x98, 0x76, 0x54, 0x32, 0x12, 0x34, 0x56, 0x78, 0xAB};
    const struct {
        const char* name;
        Bytes bytes;
        id3d::ReadResult result;
        uint8_t command;
        size_t length;
    } cases[] = {
        {"poll answer", Answer(0x44, {0x00, 0x10}), id3d::ReadResult::kOk, 0x44, 2},
        {"noise first",
         [] {
             // The 0A before any FF is passed over, and after the FF the 55 is skipped until 0A
             // arrives. The answer's own FF is left out below, so the two start bytes need not be
             // adjacent.
             Bytes b = {0x01, 0x0A, 0x33, 0xFF, 0x55};
             const Bytes a = Answer(0x44, {0x00, 0x00});
             b.insert(b.end(), a.begin() + 1, a.end());
             return b;
         }(),
         id3d::ReadResult::kOk, 0x44, 2},
        {"record", Answer(0x38, record), id3d::ReadResult::kOk, 0x38, 18},
        {"longest", Answer(0x38, Bytes(255, 0xEE)), id3d::ReadResult::kOk, 0x38, 255},
        {"wrong crc", Answer(0x44, {0x00, 0x10}, false), id3d::ReadResult::kBadCrc, 0x44, 2},
        {"cut short",
         [] {
             Bytes b = Answer(0x38, Bytes(40, 1));
             b.resize(20);
             return b;
         }(),
         id3d::ReadResult::kNone, 0, 0},
        {"no start", Bytes{0x0A, 0x00, 0x44}, id3d::ReadResult::kNone, 0, 0},
        {"nothing", Bytes{}, id3d::ReadResult::kNone, 0, 0},
    };
    for (const auto& c : cases) {
        id3d::Frame frame;
        EXPECT_EQ(Read(c.bytes, frame), c.result) << c.name;
        // Without a frame there is nothing to compare. A bad CRC goes on, since command and length
        // are filled in even then.
        if (c.result == id3d::ReadResult::kNone) continue;
        EXPECT_EQ(frame.Command(), c.command) << c.name;
        EXPECT_EQ(frame.Length(), c.length) << c.name;
        EXPECT_EQ(frame.size, id3d::kHeader + c.length + 2) << c.name;
    }
}

TEST(Id3dFrame, AMenuAnswerHasTwoLengthBytesAndIsRefusedWhenItWouldNotFit) {
    const auto menu = [](size_t size) {
        const Bytes data(size, 0x11);
        Bytes frame = id3d::BuildMenuFrame(data.data(), data.size());
        frame.pop_back();
        return frame;
    };
    id3d::Frame frame;
    ASSERT_EQ(Read(menu(1), frame), id3d::ReadResult::kOk);
    EXPECT_EQ(frame.header, 6u);
    EXPECT_EQ(frame.Length(), 1u);
    EXPECT_EQ(frame.Data()[0], 0x11);
    ASSERT_EQ(Read(menu(255), frame), id3d::ReadResult::kOk);
    EXPECT_EQ(frame.size, 6u + 255 + 2);
    // A Frame takes at most 255 data bytes; 256 is refused although two length bytes can express
    // it.
    EXPECT_EQ(Read(menu(256), frame), id3d::ReadResult::kTooLong);
    EXPECT_EQ(Read(menu(4096), frame), id3d::ReadResult::kTooLong);
    std::string code, info;
    EXPECT_FALSE(id3d::ParseRecord(frame, code, info));
}

TEST(Id3dFrame, PollAnswersAndLogRecordsAreReadOnlyWhereTheyHoldTheirFields) {
    id3d::Frame frame;
    ASSERT_EQ(Read(Answer(0x44, {0x00, 0x10}), frame), id3d::ReadResult::kOk);
    // Bit 0x10 of the second data byte decides: 00 10 has it set, while 10 EF has it in the first
    // byte and all the other bits in the second.
    EXPECT_TRUE(id3d::RecordsWaiting(frame));
    ASSERT_EQ(Read(Answer(0x44, {0x10, 0xEF}), frame), id3d::ReadResult::kOk);
    EXPECT_FALSE(id3d::RecordsWaiting(frame));
    ASSERT_EQ(Read(Answer(0x44, {0xFF}), frame), id3d::ReadResult::kOk);
    EXPECT_FALSE(id3d::RecordsWaiting(frame)) << "too short to say";

    const Bytes record = {0,    0,    0,    0,    0,    0,    0,    7,    0x00,
                          0x98, 0x76, 0x54, 0x32, 0x12, 0x34, 0x56, 0x78, 0xAB};
    std::string code, info;
    ASSERT_EQ(Read(Answer(0x38, record), frame), id3d::ReadResult::kOk);
    ASSERT_TRUE(id3d::ParseRecord(frame, code, info));
    EXPECT_EQ(code, "0098765432");
    // Each half byte is added to '0', so A and B come out as ':' and ';' and not as letters.
    EXPECT_EQ(info, "12345678:;");

    Bytes other = record;
    other[7] = 6; // not a badge reading
    ASSERT_EQ(Read(Answer(0x38, other), frame), id3d::ReadResult::kOk);
    EXPECT_FALSE(id3d::ParseRecord(frame, code, info));
    ASSERT_EQ(Read(Answer(0x39, record), frame), id3d::ReadResult::kOk);
    EXPECT_FALSE(id3d::ParseRecord(frame, code, info));
    // A record that stops before its information field is refused, not read past its end.
    ASSERT_EQ(Read(Answer(0x38, Bytes(record.begin(), record.end() - 1)), frame),
              id3d::ReadResult::kOk);
    // All 18 data bytes are needed: the code takes offsets 8 to 12 and the information field 13 to
    // 17.
    EXPECT_FALSE(id3d::ParseRecord(frame, code, info));
}

} // namespace
