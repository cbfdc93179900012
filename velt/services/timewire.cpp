/*
 * Encodes and decodes the time packets without touching a socket or a clock: callers pass in the
 * times and the bytes. The request from BuildNtpRequest has to be kept until its reply comes,
 * because CheckNtpReply compares the two. After kGood, NtpTransmitSeconds reads the server's time
 * and FromServerSeconds converts it.
 */
#include "services/timewire.h"

#include <cstring>
#include <initializer_list>

namespace timewire {

namespace {

uint32_t ReadBig32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void WriteBig32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

constexpr size_t kOriginate = 24;
constexpr size_t kTransmit = 40;
// In binary 11 001 011, that is 3 << 6 | 1 << 3 | 3.
constexpr uint8_t kClientHeader = 0xCB; // leap 3, version 1, mode 3

} // namespace

int64_t FromServerSeconds(uint32_t seconds1900) {
    // The subtraction stays in 32 bits before widening, so it wraps instead of going negative: a
    // count of 0, at the 2036 rollover, gives 2085978496.
    return static_cast<uint32_t>(seconds1900 - kEpochDelta);
}

uint32_t ToServerSeconds(int64_t seconds1970) {
    return static_cast<uint32_t>(seconds1970) + kEpochDelta;
}

void BuildNtpRequest(uint8_t (&packet)[kNtpSize], uint32_t seconds1900, uint32_t fraction) {
    std::memset(packet, 0, sizeof packet);
    packet[0] = kClientHeader;
    for (size_t at : {kOriginate, kTransmit}) {
        WriteBig32(packet + at, seconds1900);
        WriteBig32(packet + at + 4, fraction);
    }
}

NtpVerdict CheckNtpReply(const uint8_t* reply, size_t length, bool fromServer,
                         const uint8_t (&sent)[kNtpSize]) {
    // The length test comes first because the later checks read up to byte 47 of the reply.
    if (!fromServer || length < kNtpSize) return NtpVerdict::kShort;
    if ((reply[0] >> 6) != 0) return NtpVerdict::kUnsynchronised;
    if (ReadBig32(reply + kTransmit) == 0) return NtpVerdict::kNoTime;
    // Eight bytes cover both seconds and fraction, so the fraction must match too.
    if (std::memcmp(reply + kOriginate, sent + kTransmit, 8) != 0) return NtpVerdict::kBadOriginate;
    return NtpVerdict::kGood;
}

const char* VerdictText(NtpVerdict verdict) {
    switch (verdict) {
    case NtpVerdict::kShort:
        return "Lunghezza pacchetto errata";
    case NtpVerdict::kUnsynchronised:
        return "Server non sincronizzato";
    case NtpVerdict::kNoTime:
        return "Ora non valida";
    case NtpVerdict::kBadOriginate:
        return "Risposta fasulla (originate)";
    case NtpVerdict::kGood:
        break;
    }
    return "";
}

uint32_t NtpTransmitSeconds(const uint8_t* reply) {
    return ReadBig32(reply + kTransmit);
}

bool ReadTimeReply(const uint8_t* reply, size_t length, uint32_t* seconds1900) {
    // On a wrong length the caller's value stays untouched.
    if (length != kTimeSize) return false;
    *seconds1900 = ReadBig32(reply);
    return true;
}

} // namespace timewire
