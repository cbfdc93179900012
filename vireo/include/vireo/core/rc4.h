// CRc4: the RC4 stream cipher of the host protocol. Crypt enciphers and deciphers alike and
// continues one key stream across calls until the key is set again.
#pragma once
#include <cstddef>
#include <cstdint>

class CRc4 {
public:
    // The built-in key that the protocol uses until the host sets another.
    static constexpr const char* kDefaultKey = "GrentoVask";
    static constexpr size_t kMaxKey = 128;

    CRc4();

    // 0 when keyed; 1 for an empty key, which leaves the cipher as it was. Only the first
    // kMaxKey bytes of a longer key count.
    int SetKey(const char* text);
    int SetKey(const void* bytes, size_t length);

    void Crypt(void* buffer, size_t length);

private:
    uint8_t s_[256];
    uint8_t i_ = 0;
    uint8_t j_ = 0;
};
