#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "host/protframe.h"
#include "vireo/core/checksum.h"

using namespace protframe;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

std::string Hex(const uint8_t* p, size_t n) {
    std::string out;
    char two[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(two, sizeof two, "%02X ", p[i]);
        out += two;
    }
    return out;
}
std::string Hex(const Bytes& b) {
    return Hex(b.data(), b.size());
}

// STX, the stuffed bytes as given, ETX and their CRC-32: frames whose check is right but whose
// contents are not.
Bytes Wrapped(const Bytes& stuffed) {
    Bytes out{kStx};
    out.insert(out.end(), stuffed.begin(), stuffed.end());
    out.push_back(kEtx);
    const uint32_t crc = Crc32(stuffed.data(), stuffed.size());
    for (int k = 0; k < 4; ++k)
        out.push_back(static_cast<uint8_t>(crc >> (8 * k)));
    return out;
}

struct Golden {
    int version;
    char command;
    int id;
    std::string payload;
    Bytes frame;
};

// Frames worked out from the wire description by an independent implementation
// (tests/oracle/hostwire.py). Version-5 rows follow one another in one key stream (key
// "TWERL", random byte 0).
const std::vector<Golden> kGolden = {
    {0, '9', 1, "", {0x24, 0x39, 0x30, 0x31, 0x38, 0x0D}},
    {0, '2', 7, "061231235959", B("$2070612312359596\r")},
    {0, 'L', 42, "ABC 123", B("$L42ABC 1230\r")},
    {1, '9', 1, "", {0x24, 0x39, 0x30, 0x31, 0x38, 0x44, 0x0D}},
    {1, '2', 7, "061231235959", B("$20706123123595947\r")},
    {1, 'R', 99, "VELT 12.1", B("$R99VELT 12.1B2\r")},
    {1, '*', 0, "RPROTBYTE:VERSION", B("$*00RPROTBYTE:VERSION99\r")},
    {4, '9', 1, "", {0x02, 0x01, 0x39, 0x03, 0xB6, 0xAB, 0xC7, 0x07}},
    // DLE, STX and ETX in the payload are escaped, and the CRC covers the escaped form.
    {4,
     '5',
     1,
     "\x10\x02\x03"
     "A",
     {0x02, 0x01, 0x35, 0x10, 0x10, 0x10, 0x02, 0x10, 0x03, 0x41, 0x03, 0x1D, 0x1D, 0x6E, 0xA4}},
    // The id byte is escaped like any other block byte.
    {4, '9', 3, "", {0x02, 0x10, 0x03, 0x39, 0x03, 0xA9, 0xA1, 0x4F, 0x97}},
    {4, '9', 16, "", {0x02, 0x10, 0x10, 0x39, 0x03, 0x3B, 0xE0, 0xA0, 0xF6}},
    // A CRC that ends in 0x03 does not confuse the search for the ETX.
    {4, '5', 1, "P104", {0x02, 0x01, 0x35, 0x50, 0x31, 0x30, 0x34, 0x03, 0xB3, 0x07, 0x09, 0x03}},
    {5, '9', 1, "", {0x02, 0x01, 0xE3, 0x3A, 0x75, 0x61, 0x03, 0x40, 0x8C, 0x89, 0x7E}},
    {5, '2', 1, "061231235959", {0x02, 0xC1, 0x52, 0x80, 0x78, 0x57, 0x54, 0xB5,
                                 0xFB, 0xED, 0x4F, 0x9F, 0x20, 0x79, 0xD3, 0x70,
                                 0xF9, 0xEC, 0x03, 0xF8, 0x6C, 0xC7, 0x21}},
    {5,
     '5',
     1,
     "\x02\x03\x10",
     {0x02, 0x8F, 0x16, 0xB4, 0x6D, 0xD2, 0xA5, 0xC9, 0x92, 0x03, 0x82, 0x73, 0x19, 0x5C}},
};

struct Ends {
    Ends(int version, int id) : builder(version, id), parser(version, id) {
        builder.SetRandomByte(0);
    }
    CProtFrame builder;
    CProtFrame parser;
};

TEST(ProtFrame, GoldenFramesBuildAndParseBothWays) {
    std::map<int, std::unique_ptr<Ends>> ends;
    for (const Golden& g : kGolden) {
        SCOPED_TRACE("version " + std::to_string(g.version) + " command " + g.command);
        auto& end = ends[g.version];
        if (!end) end = std::make_unique<Ends>(g.version, g.id);
        end->builder.SetId(g.id);

        BuildFault fault = BuildFault::kTooLong;
        const size_t n = end->builder.Build(static_cast<uint8_t>(g.command), g.payload.data(),
                                            g.payload.size(), &fault);
        EXPECT_EQ(fault, BuildFault::kNone);
        EXPECT_EQ(Hex(end->builder.FrameBuffer(), n), Hex(g.frame));

        Frame frame;
        const Check check = end->parser.Verify(g.frame.data(), g.frame.size(), frame);
        ASSERT_TRUE(check.Good()) << static_cast<int>(check.fault);
        EXPECT_EQ(frame.id, g.id);
        EXPECT_EQ(frame.command, static_cast<uint8_t>(g.command));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame.payload), frame.length),
                  g.payload);
    }
}

TEST(ProtFrame, AsciiFrameLengthsAreNPlus6AndNPlus7) {
    uint8_t out[kFrameSize];
    for (size_t n : {0, 1, 50}) {
        const std::string payload(n, 'x');
        EXPECT_EQ(BuildAscii(0, 'A', 5, payload.data(), n, out, sizeof out), n + 6);
        EXPECT_EQ(BuildAscii(1, 'A', 5, payload.data(), n, out, sizeof out), n + 7);
    }
}

TEST(ProtFrame, GarbageBeforeTheStartIsSkipped) {
    Frame frame;
    const Bytes ascii = B("\x7F\x7Fzz$9018D\r");
    ASSERT_TRUE(VerifyAscii(1, ascii.data(), ascii.size(), frame).Good());
    EXPECT_EQ(frame.command, '9');
    EXPECT_EQ(frame.id, 1);

    CProtFrame codec(4, 1);
    const Bytes binary = {0x7F, 0x03, 0x10, 0x02, 0x01, 0x39, 0x03, 0xB6, 0xAB, 0xC7, 0x07};
    const Check check = codec.Verify(binary.data(), binary.size(), frame);
    ASSERT_TRUE(check.Good());
    EXPECT_EQ(check.offset, 3);
    EXPECT_EQ(frame.command, '9');
}

TEST(ProtFrame, NonDigitIdGivesAMeaninglessIdNotARejection) {
    Frame frame;
    const Bytes raw = B("$9AB");
    Bytes full = raw;
    const uint8_t fold = FoldedCrc(raw.data() + 1, 3);
    char check[3];
    snprintf(check, sizeof check, "%02X", fold);
    full.insert(full.end(), {static_cast<uint8_t>(check[0]), static_cast<uint8_t>(check[1]), 0x0D});
    ASSERT_TRUE(VerifyAscii(1, full.data(), full.size(), frame).Good());
    EXPECT_EQ(frame.id, ('A' - '0') * 10 + ('B' - '0'));
}

struct Reject {
    const char* name;
    int version;
    Bytes buffer;
    Fault fault;
    const char* report;
};

TEST(ProtFrame, RejectTable) {
    Bytes badCrc = kGolden[7].frame;
    badCrc.back() ^= 0x01;
    const std::vector<Reject> rejects = {
        {"five bytes", 1, B("$9018"), Fault::kShortBuffer, "lenPacket < 6"},
        {"no dollar", 1, B("xx9018D\r"), Fault::kNoDollar, "no stx len = 8"},
        {"no carriage return", 1, B("$9018D  "), Fault::kNoReturn, "no etx"},
        {"dollar, command, return", 1, B("abcd$9\r"), Fault::kShortAscii, "len ETX-STX < 4"},
        {"id digit eaten by the check", 1, B("$9106\r"), Fault::kNoCheckRoom, "len ETX-STX < 5"},
        {"version 0 bad Luhn", 0, B("$9017\r"), Fault::kBadLuhn, "Bad mod10 chksum"},
        {"version 0 four inside, bad Luhn", 0, B("$9106\r"), Fault::kBadLuhn, "Bad mod10 chksum"},
        {"version 1 bad CRC", 1, B("$9018E\r"), Fault::kBadFolded, "Bad crcbcd chksum"},
        {"version 1 lower-case check", 1, B("$9018d\r"), Fault::kBadFolded, "Bad crcbcd chksum"},
        {"version 3 bad CRC", 3, B("$9018E\r"), Fault::kBadFolded, "Bad crcbcd chksum"},
        {"version 1 frame read as version 0", 0, B("$9018D\r"), Fault::kBadLuhn,
         "Bad mod10 chksum"},
        {"no STX", 4, {0x01, 0x39, 0x03, 0x11, 0x22, 0x33, 0x44}, Fault::kNoStx, "STX not found"},
        {"no ETX",
         4,
         {0x55, 0x02, 0x01, 0x39, 0x44, 1, 2, 3, 4},
         Fault::kNoEtx,
         "ETX not found STX 1, len 9"},
        {"three bytes after ETX",
         4,
         {0x02, 0x01, 0x39, 0x03, 0xB6, 0xAB, 0xC7},
         Fault::kNoEtx,
         "ETX not found STX 0, len 7"},
        {"only an escaped ETX",
         4,
         {0x02, 0x01, 0x10, 0x03, 0x39, 1, 2, 3, 4},
         Fault::kNoEtx,
         "ETX not found STX 0, len 9"},
        {"DLE at the end",
         4,
         {0x02, 0x01, 0x39, 0x10},
         Fault::kNoEtx,
         "ETX not found STX 0, len 4"},
        {"bad CRC-32", 4, badCrc, Fault::kBadCrc32,
         "Calvar: Incorrect CRC 6c7abb6 ,calc 7c7abb6, lenp 8, lend 2"},
        {"DLE before 0x41", 4, Wrapped({0x01, 0x39, 0x10, 0x41}), Fault::kBadEscape,
         "Calvar: Error DLE 41"},
        {"empty block", 4, Wrapped({}), Fault::kShortBlock, "Calvar: short block 0"},
        {"id without command", 4, Wrapped({0x01}), Fault::kShortBlock, "Calvar: short block 1"},
        {"version 5 block without id", 5, Wrapped({0x11, 0x22, 0x33, 0x44}), Fault::kShortBlock,
         "Calvar: short block 4"},
        {"version 5 under another key", 5,
         [] {
             CProtFrame other(5, 1, "another");
             return Bytes(other.FrameBuffer(), other.FrameBuffer() + other.Build('9', "", 0));
         }(),
         Fault::kLostSync, "Crypt lost syncro"},
    };
    for (const Reject& r : rejects) {
        SCOPED_TRACE(r.name);
        CProtFrame codec(r.version, 1);
        Frame frame;
        const Check check = codec.Verify(r.buffer.data(), r.buffer.size(), frame);
        EXPECT_EQ(check.fault, r.fault);
        char text[128];
        FormatCheck(check, text, sizeof text);
        EXPECT_STREQ(text, r.report);
    }
}

TEST(ProtFrame, ReportLevelsFollowTheirWeight) {
    char text[128];
    Check check;
    check.fault = Fault::kShortBuffer;
    EXPECT_EQ(FormatCheck(check, text, sizeof text), 4);
    check.fault = Fault::kBadFolded;
    EXPECT_EQ(FormatCheck(check, text, sizeof text), 7);
    check.fault = Fault::kBadEscape;
    EXPECT_EQ(FormatCheck(check, text, sizeof text), 5);
    check.fault = Fault::kBadCrc32;
    EXPECT_EQ(FormatCheck(check, text, sizeof text), 4);
}

TEST(ProtFrame, ARejectedBlockLeavesTheKeyStreamInStep) {
    CProtFrame term(5, 1);
    Frame frame;
    // A block with a good CRC but too short, and a frame with a bad CRC: neither may move the
    // terminal's receive stream, so a host whose stream is at its start is still understood.
    const Bytes shortBlock = Wrapped({0x11, 0x22, 0x33, 0x44});
    EXPECT_EQ(term.Verify(shortBlock.data(), shortBlock.size(), frame).fault, Fault::kShortBlock);
    CProtFrame stranger(5, 1);
    size_t n = stranger.Build('9', "", 0);
    Bytes damaged(stranger.FrameBuffer(), stranger.FrameBuffer() + n);
    damaged[2] ^= 0x40;
    EXPECT_EQ(term.Verify(damaged.data(), damaged.size(), frame).fault, Fault::kBadCrc32);

    CProtFrame host(5, 1);
    n = host.Build('9', "ab", 2);
    ASSERT_TRUE(term.Verify(host.FrameBuffer(), n, frame).Good());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame.payload), frame.length), "ab");
}

TEST(ProtFrame, KeyStreamsRunOnAcrossFramesAndRestartOnSwitchToFive) {
    CProtFrame term(5, 1);
    term.SetRandomByte(0x42);
    const size_t n1 = term.Build('A', "same", 4);
    const Bytes first(term.FrameBuffer(), term.FrameBuffer() + n1);
    const size_t n2 = term.Build('A', "same", 4);
    const Bytes second(term.FrameBuffer(), term.FrameBuffer() + n2);
    EXPECT_NE(first, second) << "the stream must not restart per frame";

    // 5 -> 4 -> 5: the stream starts again, so the first frame comes out again.
    EXPECT_EQ(term.Switch(4), 0);
    EXPECT_EQ(term.Switch(5), 0);
    const size_t n3 = term.Build('A', "same", 4);
    EXPECT_EQ(Bytes(term.FrameBuffer(), term.FrameBuffer() + n3), first);
    // So does the receive stream: a host that restarted too is understood.
    CProtFrame host(5, 1);
    host.Switch(5);
    Frame frame;
    term.Switch(5);
    const size_t h = host.Build('9', "x", 1);
    EXPECT_TRUE(term.Verify(host.FrameBuffer(), h, frame).Good());
}

TEST(ProtFrame, VersionsWithoutFramesAreRefused) {
    CProtFrame codec(9, 1);
    EXPECT_EQ(codec.GetVersion(), 1);
    EXPECT_EQ(codec.GetConfiguredVersion(), 1);
    EXPECT_EQ(codec.Switch(6), 1);
    EXPECT_EQ(codec.Switch(-1), 1);
    EXPECT_EQ(codec.GetVersion(), 1);
    uint8_t out[16];
    BuildFault fault = BuildFault::kNone;
    EXPECT_EQ(BuildAscii(4, '9', 1, "", 0, out, sizeof out, &fault), 0u);
    EXPECT_EQ(fault, BuildFault::kNoVersion);
}

TEST(ProtFrame, VersionsTwoAndThreeReadAndAnswerInTheVersionOneForm) {
    for (int version : {2, 3}) {
        CProtFrame codec(version, 1);
        const size_t n = codec.Build('9', "", 0);
        EXPECT_EQ(Hex(codec.FrameBuffer(), n), Hex(kGolden[3].frame));
        Frame frame;
        EXPECT_TRUE(codec.Verify(kGolden[3].frame.data(), kGolden[3].frame.size(), frame).Good());
    }
}

struct Refusal {
    const char* name;
    int version;
    int id;
    std::string payload;
    BuildFault fault;
};

TEST(ProtFrame, BuildRefusalTable) {
    const std::vector<Refusal> refusals = {
        {"carriage return in text", 1, 1, "a\rb", BuildFault::kReturnInText},
        {"carriage return in version 0", 0, 1, "\r", BuildFault::kReturnInText},
        {"ASCII id 100", 1, 100, "", BuildFault::kBadId},
        {"negative id", 0, -1, "", BuildFault::kBadId},
        {"binary id 256", 4, 256, "", BuildFault::kBadId},
        {"version 1, 601 bytes", 1, 1, std::string(594, 'x'), BuildFault::kTooLong},
        {"version 0, 601 bytes", 0, 1, std::string(595, 'x'), BuildFault::kTooLong},
        {"version 4, block of 596", 4, 1, std::string(594, 'x'), BuildFault::kTooLong},
        {"version 4, stuffing overflows", 4, 1, std::string(300, '\x10'), BuildFault::kTooLong},
        // 594 block bytes fit only if no ciphered byte needs an escape.
        {"version 5, stuffing overflows", 5, 1, std::string(589, 'x'), BuildFault::kTooLong},
        {"payload longer than a buffer", 4, 1, std::string(700, 'x'), BuildFault::kTooLong},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        CProtFrame codec(r.version, r.id);
        BuildFault fault = BuildFault::kNone;
        EXPECT_EQ(codec.Build('5', r.payload.data(), r.payload.size(), &fault), 0u);
        EXPECT_EQ(fault, r.fault);
        EXPECT_EQ(codec.GetFrameLength(), 0u);
    }
}

TEST(ProtFrame, LargestFramesFillTheBufferExactly) {
    for (auto [version, n] : {std::pair{1, 593}, {0, 594}, {4, 592}}) {
        SCOPED_TRACE(version);
        CProtFrame codec(version, 1);
        CProtFrame peer(version, 1);
        const std::string payload(n, 'y');
        ASSERT_EQ(codec.Build('5', payload.data(), payload.size()), kFrameSize);
        Frame frame;
        ASSERT_TRUE(peer.Verify(codec.FrameBuffer(), kFrameSize, frame).Good());
        EXPECT_EQ(frame.length, payload.size());
    }
}

TEST(ProtFrame, ARefusedVersionFiveFrameDoesNotMoveTheSendStream) {
    CProtFrame term(5, 1);
    CProtFrame host(5, 1);
    const std::string tooBig(589, 'x');
    EXPECT_EQ(term.Build('5', tooBig.data(), tooBig.size()), 0u);
    const size_t n = term.Build('5', "ok", 2);
    Frame frame;
    ASSERT_TRUE(host.Verify(term.FrameBuffer(), n, frame).Good());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame.payload), frame.length), "ok");
}

TEST(ProtFrame, EchoOfAReceivedPayloadFromTheCodecsOwnBuffers) {
    for (int version : {1, 4, 5}) {
        SCOPED_TRACE(version);
        CProtFrame host(version, 7);
        CProtFrame term(version, 7);
        const std::string text = "0123456789ABCDEF";
        size_t n = host.Build('E', text.data(), text.size());
        std::copy(host.FrameBuffer(), host.FrameBuffer() + n, term.FrameBuffer());
        Frame frame;
        ASSERT_TRUE(term.Verify(n, frame).Good());
        // The payload lies in the terminal's own frame or work buffer.
        n = term.Build('E', frame.payload, frame.length);
        ASSERT_TRUE(host.Verify(term.FrameBuffer(), n, frame).Good());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame.payload), frame.length), text);
    }
}

TEST(ProtFrame, EmptyKeyStandsForTheDefaultKey) {
    CProtFrame empty(5, 1, "");
    CProtFrame standard(5, 1);
    empty.SetRandomByte(1);
    standard.SetRandomByte(1);
    const size_t a = empty.Build('9', "", 0);
    const Bytes first(empty.FrameBuffer(), empty.FrameBuffer() + a);
    const size_t b = standard.Build('9', "", 0);
    EXPECT_EQ(first, Bytes(standard.FrameBuffer(), standard.FrameBuffer() + b));
}

} // namespace
