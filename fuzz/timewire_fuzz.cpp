// Time server replies: any datagram is refused or read within its bounds, and a reply found
// good echoes the request's time-stamp and carries a time.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "services/timewire.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t request[timewire::kNtpSize];
    // The request's stamp comes from the input when it is long enough, so good replies occur.
    uint32_t seconds = 0;
    uint32_t fraction = 0;
    if (size >= 32) {
        std::memcpy(&seconds, data + 24, 4);
        std::memcpy(&fraction, data + 28, 4);
    }
    timewire::BuildNtpRequest(request, seconds, fraction);
    const timewire::NtpVerdict verdict = timewire::CheckNtpReply(data, size, true, request);
    if (verdict == timewire::NtpVerdict::kGood) {
        Require(size >= timewire::kNtpSize);
        Require(std::memcmp(data + 24, request + 40, 8) == 0);
        Require(timewire::NtpTransmitSeconds(data) != 0);
        Require(timewire::FromServerSeconds(timewire::NtpTransmitSeconds(data)) >= 0);
    }
    Require(*timewire::VerdictText(verdict) != 0 || verdict == timewire::NtpVerdict::kGood);
    uint32_t time = 0;
    Require(timewire::ReadTimeReply(data, size, &time) == (size == timewire::kTimeSize));
    return 0;
}
