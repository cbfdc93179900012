// TFTP packets: any datagram is refused or parsed within its bounds, and a parsed packet built
// again reads back the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vireo/net/tftp.h"

namespace {

// Takes each input through a round trip: parse it, rebuild it with the builder for the opcode
// found, parse the result and compare the fields. A failed check aborts, which the fuzzer records
// as a crash.
void Require(bool condition) {
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > tftp::kPacketMax) return 0;
    tftp::Packet p;
    if (!tftp::Parse(data, size, p)) return 0;
    uint8_t out[tftp::kPacketMax];
    size_t n = 0;
    switch (p.opcode) {
    case tftp::kRrq:
    case tftp::kWrq:
        n = tftp::BuildRequest(out, static_cast<tftp::Opcode>(p.opcode), p.name, p.mode);
        break;
    case tftp::kData:
        // The payload has to end exactly where the datagram ends, and p.data points into the input
        // itself, not at a copy.
        Require(p.size <= tftp::kBlockSize && p.data + p.size == data + size);
        n = tftp::BuildData(out, p.number, p.data, p.size);
        break;
    case tftp::kAck:
        n = tftp::BuildAck(out, p.number);
        break;
    case tftp::kError:
        n = tftp::BuildError(out, p.number, p.name);
        break;
    default:
        Require(false);
    }
    Require(n > 0 && n <= tftp::kPacketMax);
    tftp::Packet again;
    Require(tftp::Parse(out, n, again));
    Require(again.opcode == p.opcode && again.number == p.number && again.name == p.name &&
            again.mode == p.mode && again.size == p.size);
    // Sizes were matched above, so one length serves both sides.
    if (p.size > 0) Require(std::memcmp(again.data, p.data, p.size) == 0);
    return 0;
}
