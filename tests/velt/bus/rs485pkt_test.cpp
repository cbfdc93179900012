/*
 * Tests the frame format by itself, with no port or line: BuildFrame turns a packet into bytes,
 * and CFrameReceiver turns bytes back into a packet one Feed at a time. Frame builds test input
 * separately from BuildFrame, so it can also make bodies BuildFrame would refuse, and FeedAll
 * reduces a run of bytes to the last step that matters. The remaining tests cover station slots
 * and the masked text for the log server.
 */
#include "bus/rs485pkt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Step = rs485::CFrameReceiver::Step;

// A frame around body (header and data) with its right checksum, as a station sends it.
std::string Frame(const std::string& body) {
    std::string frame = "\x7F\x7F\x7F(" + body + ")";
    uint8_t x = 0;
    // The checksum is the XOR from the opening to the closing bracket, both included. Starting at
    // index 3 leaves out the three leading 0x7F bytes.
    for (size_t i = 3; i < frame.size(); ++i)
        x ^= static_cast<uint8_t>(frame[i]);
    char check[2];
    rs485::ChecksumChars(x, check);
    return frame + check[0] + check[1] + "\x7F";
}

// Feeds bytes and returns the last step that was not kIdle/kMore (kMore if none).
Step FeedAll(rs485::CFrameReceiver& rx, const std::string& bytes) {
    Step last = Step::kMore;
    for (char c : bytes) {
        const Step s = rx.Feed(static_cast<uint8_t>(c));
        // The 0x7F after the checksum still produces a step; without this test it would hide the
        // result of the frame.
        if (s != Step::kIdle && s != Step::kMore) last = s;
    }
    return last;
}

TEST(Rs485Frame, BodyLengthsDecideWhatIsKept) {
    struct Case {
        size_t body;
        Step step;
    };
    // The body is three header bytes plus the data, so 4 to 132 means 1 to 129 characters. Longer
    // bodies are still measured up to 511 and reported as malformed; at 512 the receiver gives up.
    const Case cases[] = {
        {3, Step::kMalformed},   {4, Step::kPacket},      {132, Step::kPacket},
        {133, Step::kMalformed}, {511, Step::kMalformed}, {512, Step::kTooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        std::string body = std::string("\x00\x81\x01", 3);
        body.resize(c.body, 'a');
        rs485::CFrameReceiver rx;
        EXPECT_EQ(FeedAll(rx, Frame(body)), c.step);
        if (c.step == Step::kMalformed) {
            EXPECT_EQ(rx.BodyLength(), c.body);
        }
        if (c.step == Step::kPacket) {
            EXPECT_EQ(rx.Packet().length, c.body - 3);
            EXPECT_EQ(rx.Packet().source, 0x81);
        }
        EXPECT_FALSE(rx.InFrame());
    }
}

TEST(Rs485Frame, TooLargeIsDroppedBeforeTheBracketArrives) {
    rs485::CFrameReceiver rx;
    rx.Feed('(');
    for (int i = 0; i < 511; ++i)
        ASSERT_EQ(rx.Feed('a'), Step::kMore);
    EXPECT_EQ(rx.Feed('a'), Step::kTooLarge);
    EXPECT_FALSE(rx.InFrame());
}

TEST(Rs485Frame, AcknowledgementOfStation81IsTheseBytes) {
    CRS485Packet ack;
    ack.destination = 0x00;
    ack.source = 0x81;
    ack.flags = 0x01;
    ack.SetData("Y");
    uint8_t frame[rs485::kMaxFrame];
    const size_t n = rs485::BuildFrame(ack, frame);
    // The XOR of 0x28, 0x00, 0x81, 0x01, 0x59 and 0x29 is 0xD8. Each half is sent as a letter
    // counted from 'A': 13 is 'N' and 8 is 'I'.
    const std::vector<uint8_t> expected = {0x7F, 0x7F, 0x7F, '(', 0x00, 0x81,
                                           0x01, 'Y',  ')',  'N', 'I',  0x7F};
    EXPECT_EQ(std::vector<uint8_t>(frame, frame + n), expected);
}

TEST(Rs485Frame, WhatIsBuiltIsReadBack) {
    CRS485Packet p;
    p.destination = 0x85;
    p.source = 0x00;
    p.flags = rs485::kSequence | rs485::kRetry;
    p.SetData("K8210    Attendere   ");
    uint8_t frame[rs485::kMaxFrame];
    const size_t n = rs485::BuildFrame(p, frame);
    rs485::CFrameReceiver rx;
    EXPECT_EQ(FeedAll(rx, std::string(reinterpret_cast<char*>(frame), n)), Step::kPacket);
    EXPECT_EQ(rx.Packet().destination, 0x85);
    EXPECT_EQ(rx.Packet().flags, 3);
    EXPECT_EQ(rx.Packet().Data(), "K8210    Attendere   ");
}

TEST(Rs485Frame, OnlySendableTextsMakeFrames) {
    struct Case {
        std::string text;
        bool sendable;
    };
    const Case cases[] = {{"", false},
                          {"Q", true},
                          {std::string(129, 'x'), true},
                          {std::string(130, 'x'), false},
                          {"K8200 (a)", false}};
    for (const Case& c : cases) {
        CRS485Packet p;
        p.SetData(c.text);
        uint8_t frame[rs485::kMaxFrame + 400];
        // BuildFrame returns 0 for a text it refuses, so callers can tell from the length that
        // there is nothing to send.
        EXPECT_EQ(rs485::BuildFrame(p, frame) != 0, c.sendable) << c.text.size();
    }
}

TEST(Rs485Frame, WrongChecksumIsReportedWithBothValues) {
    std::string frame = Frame(std::string("\x00\x81\x01Y", 4));
    // Turns 'I' into 'H', so the received value is 0xD7 while the computed one stays 0xD8.
    frame[frame.size() - 2] ^= 1; // low nibble character
    rs485::CFrameReceiver rx;
    EXPECT_EQ(FeedAll(rx, frame), Step::kChecksum);
    EXPECT_EQ(rx.Computed(), 0xD8);
    EXPECT_EQ(rx.Received(), 0xD7);
}

TEST(Rs485Frame, ACutFrameLeavesTheNextWhole) {
    rs485::CFrameReceiver rx;
    FeedAll(rx, "(\x00\x81");
    EXPECT_TRUE(rx.InFrame());
    rx.Cut();
    EXPECT_FALSE(rx.InFrame());
    EXPECT_EQ(FeedAll(rx, Frame(std::string("\x00\x81\x00>123", 7))), Step::kPacket);
    EXPECT_EQ(rx.Packet().Data(), ">123");
}

TEST(Rs485Frame, StationSlots) {
    // The two address ranges share one table of 64 places: 0 to 31 keep their number, and 128 to
    // 159 move down by 96 to 32 to 63. Any other address gives -1, which must not be used as an
    // index.
    const std::pair<int, int> cases[] = {{0, 0},    {31, 31},  {32, -1},  {127, -1},
                                         {128, 32}, {159, 63}, {160, -1}, {-1, -1}};
    for (auto [address, slot] : cases) {
        EXPECT_EQ(rs485::SlotOf(address), slot) << address;
        if (slot >= 0) {
            EXPECT_EQ(rs485::AddressOf(slot), address);
        }
    }
}

TEST(Rs485Frame, LogCopyMasksKeysOnly) {
    CRS485Packet p;
    p.destination = 0;
    p.source = 0x81;
    p.flags = rs485::kSequence | rs485::kBusy;
    p.SetData("P1234");
    // Flags 05 are sequence plus busy, shown again as "1 - B". A text starting with P keeps that
    // letter and gets one star for each further character, so the length can still be read.
    EXPECT_EQ(rs485::LogCopyText(250, p), "<13>  250 81 00 05 05 1 - B P****");
    p.SetData(">0012345");
    p.flags = rs485::kRetry;
    // Numbers too large for the five places are shown as 99999, which keeps the columns aligned.
    // Badge data is copied unmasked.
    EXPECT_EQ(rs485::LogCopyText(200000, p), "<13>99999 81 00 02 08 0 R - >0012345");
}

} // namespace
