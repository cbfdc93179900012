// ASCII frames come from the network and serial lines: any bytes must verify without fault,
// a good frame's payload must lie inside the buffer, and rebuilding it must verify the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host/protframe.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace protframe;
    for (int version = 0; version <= 3; ++version) {
        Frame frame;
        const Check check = VerifyAscii(version, data, size, frame);
        char text[128];
        FormatCheck(check, text, sizeof text);
        if (!check.Good()) continue;
        Require(frame.payload >= data && frame.payload + frame.length <= data + size);
        Require(size >= frame.length + (version == 0 ? 6 : 7));
        if (frame.id < 0 || frame.id > 99 ||
            std::memchr(frame.payload, kCarriageReturn, frame.length))
            continue;
        uint8_t again[kFrameSize];
        const int format = version == 0 ? 0 : 1;
        const size_t n = BuildAscii(format, frame.command, frame.id, frame.payload, frame.length,
                                    again, sizeof again);
        if (n == 0) continue; // only a payload too long for one frame
        Frame second;
        Require(VerifyAscii(version, again, n, second).Good());
        Require(second.id == frame.id && second.command == frame.command);
        Require(second.length == frame.length &&
                std::memcmp(second.payload, frame.payload, frame.length) == 0);
    }
    return 0;
}
