// The two time protocols' packets as pure rules: the SNTP request and the checks of its reply,
// the Time protocol's 4-byte answer, and the conversion between the servers' seconds since
// 1900 and the terminal's seconds since 1970.
#pragma once
#include <cstddef>
#include <cstdint>

namespace timewire {

constexpr int kTimePort = 37;
constexpr int kNtpPort = 123;
constexpr size_t kNtpSize = 48;
// What a client reads of a reply (the packet and room for an extension).
constexpr size_t kNtpReadSize = 68;
constexpr size_t kTimeSize = 4;
// Seconds from 1900 to 1970.
constexpr uint32_t kEpochDelta = 0x83AA7E80u;

// A server's seconds since 1900 as seconds since 1970; modulo 2^32, so the next NTP era
// (from 2036) still reads right.
int64_t FromServerSeconds(uint32_t seconds1900);
uint32_t ToServerSeconds(int64_t seconds1970);

// The request: leap 3, version 1, mode 3; the client's time-stamp (seconds since 1900 and a
// fraction) as originate and transmit time-stamp. The fraction carries random bits, so that
// a reply echoing it can only come from someone who saw the request.
void BuildNtpRequest(uint8_t (&packet)[kNtpSize], uint32_t seconds1900, uint32_t fraction);

enum class NtpVerdict { kGood, kShort, kUnsynchronised, kNoTime, kBadOriginate };
// The reply's checks in their order; fromServer: it came from the server's address.
// sent is the request as sent (its transmit time-stamp is what the originate must echo).
NtpVerdict CheckNtpReply(const uint8_t* reply, size_t length, bool fromServer,
                         const uint8_t (&sent)[kNtpSize]);
// The failure text of a verdict (empty for kGood).
const char* VerdictText(NtpVerdict verdict);
// The transmit time-stamp's seconds of a reply already found good.
uint32_t NtpTransmitSeconds(const uint8_t* reply);

// The Time protocol: the answer's seconds since 1900, big-endian; false unless exactly 4 bytes.
bool ReadTimeReply(const uint8_t* reply, size_t length, uint32_t* seconds1900);

} // namespace timewire
