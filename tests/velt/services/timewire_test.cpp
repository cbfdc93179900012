/*
 * Checks the time conversions and packet handling on plain byte buffers, without a socket or a
 * clock. Seconds counted from 1900 are converted to and from seconds counted from 1970, an NTP
 * request is built, and replies are judged against the request they answer. The shorter four-byte
 * time reply is read separately.
 */
#include "services/timewire.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using timewire::NtpVerdict;

TEST(TimeWire, ServerSecondsConvertBothWaysAcrossTheNtpEra) {
    struct Case {
        uint32_t seconds1900;
        int64_t seconds1970;
    };
    // The two epochs lie 0x83AA7E80 = 2208988800 seconds apart. A count of 0 is taken as 2^32, and
    // 4294967296 - 2208988800 = 2085978496.
    const Case cases[] = {
        {0x83AA7E80u, 0},          {3913056000u, 1704067200}, // 2024-01-01
        {0xFFFFFFFFu, 2085978495}, // the last second of era 0 (2036-02-07)
        {0u, 2085978496},          // era 1 starts from 0 again
        {100u, 2085978596},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(timewire::FromServerSeconds(c.seconds1900), c.seconds1970) << c.seconds1900;
        EXPECT_EQ(timewire::ToServerSeconds(c.seconds1970), c.seconds1900) << c.seconds1970;
    }
}

TEST(TimeWire, RequestCarriesTheClientStampTwice) {
    uint8_t packet[timewire::kNtpSize];
    timewire::BuildNtpRequest(packet, 0x01020304u, 0xA1B2C3D4u);
    const uint8_t stamp[8] = {1, 2, 3, 4, 0xA1, 0xB2, 0xC3, 0xD4};
    // 0xCB is 11 001 011 in binary: leap 3 (not synchronised), version 1, mode 3 (client).
    EXPECT_EQ(packet[0], 0xCB);
    EXPECT_EQ(std::memcmp(packet + 24, stamp, 8), 0);
    EXPECT_EQ(std::memcmp(packet + 40, stamp, 8), 0);
    for (size_t i : {1u, 8u, 16u, 23u, 32u, 39u})
        EXPECT_EQ(packet[i], 0) << i;
}

TEST(TimeWire, ReplyChecksInTheirOrder) {
    uint8_t sent[timewire::kNtpSize];
    timewire::BuildNtpRequest(sent, 3913056000u, 0x5EED5EEDu);
    uint8_t good[timewire::kNtpSize] = {};
    good[0] = 0x24; // leap 0, version 4, server
    // A server returns the request's transmit stamp (bytes 40 to 47) as the originate stamp (bytes
    // 24 to 31), which ties the reply to this request.
    std::memcpy(good + 24, sent + 40, 8);
    // One nonzero byte is enough for a transmit time; the "no time" case clears it again.
    good[40] = 0xE9;
    struct Case {
        const char* name;
        void (*damage)(uint8_t*);
        size_t length;
        bool fromServer;
        NtpVerdict verdict;
    };
    // Each case damages one thing, except the last. A full-length packet from another sender gets
    // the same verdict as a short one, and one flipped bit in either half of the originate stamp
    // is enough for refusal.
    const Case cases[] = {
        {"good", [](uint8_t*) {}, 48, true, NtpVerdict::kGood},
        {"longer is fine", [](uint8_t*) {}, 68, true, NtpVerdict::kGood},
        {"short", [](uint8_t*) {}, 47, true, NtpVerdict::kShort},
        {"stranger", [](uint8_t*) {}, 48, false, NtpVerdict::kShort},
        {"leap 3", [](uint8_t* p) { p[0] |= 0xC0; }, 48, true, NtpVerdict::kUnsynchronised},
        {"leap 1", [](uint8_t* p) { p[0] |= 0x40; }, 48, true, NtpVerdict::kUnsynchronised},
        {"no time", [](uint8_t* p) { p[40] = 0; }, 48, true, NtpVerdict::kNoTime},
        {"fraction", [](uint8_t* p) { p[31] ^= 1; }, 48, true, NtpVerdict::kBadOriginate},
        {"seconds", [](uint8_t* p) { p[24] ^= 1; }, 48, true, NtpVerdict::kBadOriginate},
        // the leap check comes before the originate check
        {"both",
         [](uint8_t* p) {
             p[0] |= 0xC0;
             p[31] ^= 1;
         },
         48, true, NtpVerdict::kUnsynchronised},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case keeps one case's damage out of the next.
        uint8_t reply[timewire::kNtpReadSize] = {};
        std::memcpy(reply, good, sizeof good);
        c.damage(reply);
        EXPECT_EQ(timewire::CheckNtpReply(reply, c.length, c.fromServer, sent), c.verdict)
            << c.name;
    }
    EXPECT_EQ(timewire::NtpTransmitSeconds(good), 0xE9000000u);
    EXPECT_STREQ(timewire::VerdictText(NtpVerdict::kBadOriginate), "Risposta fasulla (originate)");
}

TEST(TimeWire, TimeReplyMustBeFourBytes) {
    // The bytes are in network order, highest first; the fifth only serves the overlong case.
    const uint8_t reply[5] = {0xE9, 0x3C, 0x0E, 0x00, 0x7F};
    uint32_t seconds = 0;
    EXPECT_TRUE(timewire::ReadTimeReply(reply, 4, &seconds));
    EXPECT_EQ(seconds, 0xE93C0E00u);
    EXPECT_FALSE(timewire::ReadTimeReply(reply, 5, &seconds));
    EXPECT_FALSE(timewire::ReadTimeReply(reply, 3, &seconds));
}

} // namespace
