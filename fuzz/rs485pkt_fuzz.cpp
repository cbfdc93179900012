// Bytes on the RS485 bus come from any station: whatever arrives, the receiver keeps only
// packets a frame can carry, and each one built again reads back the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bus/rs485pkt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using Step = rs485::CFrameReceiver::Step;
    rs485::CFrameReceiver rx;
    for (size_t i = 0; i < size; ++i) {
        const Step step = rx.Feed(data[i]);
        if (step == Step::kMalformed && rx.BodyLength() >= rs485::kMinBody &&
            rx.BodyLength() <= rs485::kMaxBody)
            std::abort();
        if (step != Step::kPacket) continue;
        const CRS485Packet packet = rx.Packet();
        if (packet.length == 0 || packet.length > rs485::kMaxData) std::abort();
        uint8_t frame[rs485::kMaxFrame];
        const size_t n = rs485::BuildFrame(packet, frame);
        if (n == 0) std::abort();
        rs485::CFrameReceiver again;
        Step last = Step::kIdle;
        for (size_t j = 0; j < n; ++j)
            last = again.Feed(frame[j]) == Step::kPacket ? Step::kPacket : last;
        const CRS485Packet& copy = again.Packet();
        if (last != Step::kPacket || copy.destination != packet.destination ||
            copy.source != packet.source || copy.flags != packet.flags ||
            copy.Data() != packet.Data())
            std::abort();
        if (rs485::LogCopyText(0, packet).empty()) std::abort();
    }
    return 0;
}
