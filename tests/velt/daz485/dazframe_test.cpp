/*
 * Checks the daz485 frame functions on byte arrays in memory, without a port: the checksum,
 * building requests, finding an answer in a stream and judging it. An answer is '$', device
 * number, flags, payload length, payload and a CRC with its high byte first; a request has a 0x7F
 * before and after that. Answer builds the well-formed frames that the receiver and verdict tests
 * then feed in or damage.
 */
#include "daz485/dazframe.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using daz485::Verdict;

std::vector<uint8_t> Answer(uint8_t number, uint8_t flags, std::vector<uint8_t> payload) {
    uint8_t out[daz485::kMaxAnswer];
    const size_t n =
        daz485::BuildAnswer(number, flags, payload.data(), payload.size(), out, sizeof out);
    // Pointers can't convert to bytes, so these braces pick the vector's range constructor and
    // copy just the n bytes built.
    return {out, out + n};
}

TEST(Daz485Frame, CrcIsTheCatalogueValue) {
    // A plain array without a terminating zero, so sizeof covers the nine digits alone.
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(daz485::FrameCrc(check, sizeof check), 0x29B1);
}

TEST(Daz485Frame, RequestLayout) {
    const uint8_t payload[] = {7, 0x0C, 0x80};
    uint8_t out[32];
    const size_t n = daz485::BuildRequest(0x12, daz485::kSequence | daz485::kRepeated, payload,
                                          sizeof payload, out, sizeof out);
    // The eight extra bytes are two of 0x7F, the '$', number, flags, length and two of CRC: 3 + 8
    // = 11.
    ASSERT_EQ(n, sizeof payload + 8);
    // The CRC runs from the device number to the end of the payload; the '$' and the 0x7F bytes
    // stay outside it.
    const uint8_t header[] = {0x12, 3, 3, 7, 0x0C, 0x80};
    const uint16_t crc = daz485::FrameCrc(header, sizeof header);
    const std::vector<uint8_t> expected = {0x7F,
                                           '$',
                                           0x12,
                                           3,
                                           3,
                                           7,
                                           0x0C,
                                           0x80,
                                           static_cast<uint8_t>(crc >> 8),
                                           static_cast<uint8_t>(crc),
                                           0x7F};
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), expected);
}

TEST(Daz485Frame, RequestsThatCannotBeSent) {
    uint8_t payload[256] = {};
    uint8_t out[300];
    // A result of 0 means nothing was built. The length field is one byte, so 256 can't be
    // expressed, and a payload of 5 needs 5 + 8 = 13 bytes of room: 12 is refused, 13 fits
    // exactly.
    EXPECT_EQ(daz485::BuildRequest(1, 0, payload, 0, out, sizeof out), 0u);
    EXPECT_EQ(daz485::BuildRequest(1, 0, payload, 256, out, sizeof out), 0u);
    EXPECT_EQ(daz485::BuildRequest(1, 0, payload, 5, out, 12), 0u);
    EXPECT_EQ(daz485::BuildRequest(1, 0, payload, 5, out, 13), 13u);
}

TEST(Daz485Frame, ReceiverSkipsNoiseAndStopsAtTheAnswersEnd) {
    // None of these three bytes is '$', so the receiver must not start a frame on them.
    std::vector<uint8_t> bytes = {0x7F, 0x00, 0x24 ^ 0xFF};
    const std::vector<uint8_t> answer = Answer(3, daz485::kAnswer, {2, 1});
    bytes.insert(bytes.end(), answer.begin(), answer.end());
    bytes.push_back('$'); // the start of something after it
    daz485::CAnswerReceiver rx;
    size_t completeAt = 0;
    for (size_t i = 0; i < bytes.size(); ++i)
        if (rx.Feed(bytes[i]) == daz485::CAnswerReceiver::Step::kComplete) completeAt = i;
    // Three noise bytes and an answer of 8 put the end at index 10. A second completion would
    // overwrite completeAt and fail here.
    EXPECT_EQ(completeAt, 3 + answer.size() - 1);
    EXPECT_EQ(rx.Size(), 1u); // the trailing "$" began the next answer
}

TEST(Daz485Frame, AnswerChecksInTheirOrder) {
    const uint8_t A = daz485::kAnswer;
    struct Case {
        const char* what;
        std::vector<uint8_t> answer;
        Verdict verdict;
    };
    std::vector<uint8_t> damaged = Answer(3, A | 1, {9, 0x45});
    // Index 5 is the second payload byte, 0x45, changed after the CRC was computed.
    damaged[5] ^= 1;
    // Each answer is judged against device 3, sequence bit 1 and command 9. Those after "crc"
    // carry a correct CRC and differ from the good one in a single field, so each verdict has one
    // cause.
    const Case cases[] = {
        {"good", Answer(3, A | 1, {9, 0x45}), Verdict::kOk},
        {"crc", damaged, Verdict::kBadCrc},
        {"other device", Answer(4, A | 1, {9, 0x45}), Verdict::kWrongDevice},
        {"no answer bit", Answer(3, 1, {9, 0x45}), Verdict::kNotAnswer},
        {"other sequence", Answer(3, A, {9, 0x45}), Verdict::kBadSequence},
        {"other command", Answer(3, A | 1, {8, 0x45}), Verdict::kBadCommand},
    };
    for (const Case& c : cases)
        EXPECT_EQ(daz485::CheckAnswer(c.answer.data(), c.answer.size(), 3, 1, 9), c.verdict)
            << c.what;
    // An empty payload is "too short" even with its right CRC.
    const uint8_t body[] = {3, A | 1, 0};
    const uint16_t crc = daz485::FrameCrc(body, sizeof body);
    const uint8_t empty[] = {
        '$', 3, A | 1, 0, static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
    EXPECT_EQ(daz485::CheckAnswer(empty, sizeof empty, 3, 1, 9), Verdict::kTooShort);
    // A size that disagrees with the length byte is never read past.
    const std::vector<uint8_t> good = Answer(3, A | 1, {9, 0x45});
    // The length byte 2 calls for 8 bytes but only 7 are given, which is reported as a bad CRC.
    EXPECT_EQ(daz485::CheckAnswer(good.data(), good.size() - 1, 3, 1, 9), Verdict::kBadCrc);
}

} // namespace
