// CMd5: the MD5 message digest (RFC 1321), fed in pieces. The password digests of the
// configuration and of the user list are built on it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

class CMd5 {
public:
    static constexpr size_t kSize = 16;

    CMd5() { Reset(); }
    void Reset();
    void Update(const void* data, size_t length);
    // Pads, writes the 16-byte digest and starts over.
    void Final(uint8_t digest[kSize]);

private:
    void Transform(const uint8_t block[64]);

    uint32_t state_[4];
    uint64_t bits_ = 0;
    uint8_t buffer_[64];
    size_t used_ = 0;
};

// The digest of data as 32 upper-case hexadecimal digits.
std::string Md5Hex(const void* data, size_t length);
