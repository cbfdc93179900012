// RC4: key schedule and key stream.
#include "vireo/core/rc4.h"

#include <cstring>
#include <utility>

CRc4::CRc4() {
    SetKey(kDefaultKey);
}

int CRc4::SetKey(const char* text) {
    return SetKey(text, text ? std::strlen(text) : 0);
}

int CRc4::SetKey(const void* bytes, size_t length) {
    // The schedule takes the key modulo its length: an empty one has nothing to take.
    if (bytes == nullptr || length == 0) return 1;
    if (length > kMaxKey) length = kMaxKey;
    const uint8_t* key = static_cast<const uint8_t*>(bytes);
    for (int k = 0; k < 256; ++k)
        s_[k] = static_cast<uint8_t>(k);
    uint8_t j = 0;
    for (size_t k = 0; k < 256; ++k) {
        j = static_cast<uint8_t>(j + s_[k] + key[k % length]);
        std::swap(s_[k], s_[j]);
    }
    i_ = 0;
    j_ = 0;
    return 0;
}

void CRc4::Crypt(void* buffer, size_t length) {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    uint8_t i = i_;
    uint8_t j = j_;
    for (size_t k = 0; k < length; ++k) {
        ++i;
        j = static_cast<uint8_t>(j + s_[i]);
        std::swap(s_[i], s_[j]);
        p[k] ^= s_[static_cast<uint8_t>(s_[i] + s_[j])];
    }
    i_ = i;
    j_ = j;
}
