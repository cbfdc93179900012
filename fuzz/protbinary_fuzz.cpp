// Binary frames (versions 4 and 5) come from the network and serial lines: any bytes must
// verify without fault, the payload must lie in the work buffer, a version-4 frame must come
// out of a rebuild the same, and a refused version-5 frame must not move the key stream
// unless it got as far as deciphering.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/protframe.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace protframe;
    if (size > kFrameSize) size = kFrameSize;

    CProtFrame plain(4, 0);
    Frame frame;
    Check check = plain.Verify(data, size, frame);
    char text[128];
    FormatCheck(check, text, sizeof text);
    if (check.Good()) {
        Require(frame.payload >= plain.WorkBuffer() &&
                frame.payload + frame.length <= plain.WorkBuffer() + kFrameSize);
        const std::vector<uint8_t> payload(frame.payload, frame.payload + frame.length);
        plain.SetId(frame.id);
        const size_t n = plain.Build(frame.command, payload.data(), payload.size());
        if (n) {
            CProtFrame reader(4, 0);
            Frame second;
            Require(reader.Verify(plain.FrameBuffer(), n, second).Good());
            Require(second.id == frame.id && second.command == frame.command);
            Require(second.length == payload.size() &&
                    std::memcmp(second.payload, payload.data(), payload.size()) == 0);
        }
    }

    // Version 5: after the input, a host frame built from the start of the key stream is
    // understood only when the input did not reach the cipher.
    CProtFrame term(5, 1);
    check = term.Verify(data, size, frame);
    const bool deciphered = check.Good() || check.fault == Fault::kLostSync;
    CProtFrame host(5, 1);
    const size_t n = host.Build('9', "probe", 5);
    Frame probe;
    const Check after = term.Verify(host.FrameBuffer(), n, probe);
    if (!deciphered) Require(after.Good() && probe.length == 5);
    return 0;
}
