// The engine's receive loop over a transport that hands out the input in up to three reads:
// any bytes, in any version, must give either no command or one whose payload is terminated
// inside the caller's buffer.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host/protbyte.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

class Link : public CProtByte {
public:
    Link(int version, const uint8_t* data, size_t size)
        : CProtByte(1, version), data_(data), size_(size) {}
    int Read(void* buffer, int size, int) override {
        if (size_ == 0) return 0;
        // The first byte of each piece says how long the piece is.
        const size_t want = std::min<size_t>(
            {size_ - 1, static_cast<size_t>(size), static_cast<size_t>(data_[0]) * 3});
        std::memcpy(buffer, data_ + 1, want);
        data_ += want + 1;
        size_ -= want + 1;
        return static_cast<int>(want);
    }
    int Write(const void*, int) override { return 0; }

private:
    const uint8_t* data_;
    size_t size_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Link link(data[0] % 6, data + 1, size - 1);
    char payload[129];
    payload[128] = 0x5A;
    int length = -1;
    const int command = link.ReceiveCommand(payload, 128, &length);
    Require(payload[128] == 0x5A);
    if (command != 0) {
        Require(length >= 0 && length < 128 && payload[length] == '\0');
        link.SendFrame(command, payload, length);
    }
    return 0;
}
