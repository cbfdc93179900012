/*
 * Builds and parses Intel HEX records, either as text after ':' or as raw bytes after ';'. Both
 * forms carry the same bytes: length, two address bytes with the high one first, type, data and
 * checksum. MakeHexRecord fills that byte array and then encodes it; ParseHexRecord finds the
 * start mark, has ReadBytes decode the rest and hands out data only once length and checksum
 * agree.
 */
#include "vireo/core/intel.h"

#include <cstring>

namespace intelhex {

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

int Nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads the record's bytes (length field first, checksum last) from either form into a
// scratch array; the count, or an Error.
int ReadBytes(const char* p, size_t size, bool binary, uint8_t* bytes, size_t room) {
    if (binary) {
        if (size > room) return kBadLength;
        std::memcpy(bytes, p, size);
        return static_cast<int>(size);
    }
    // CR and LF may end a line of a file; anything else must be a digit pair.
    while (size > 0 && (p[size - 1] == '\r' || p[size - 1] == '\n'))
        --size;
    size_t n = 0;
    // Two digits make one byte, so this bound keeps the loop below inside bytes.
    if (size > 2 * room) return kBadLength;
    for (size_t i = 0; i + 1 < size; i += 2) {
        const int high = Nibble(p[i]), low = Nibble(p[i + 1]);
        if (high < 0 || low < 0) return kBadDigit;
        bytes[n++] = static_cast<uint8_t>(high << 4 | low);
    }
    // With an odd count the last character stands alone: "12G" is a bad digit, "123" a bad length.
    if (size % 2 != 0) return Nibble(p[size - 1]) < 0 ? kBadDigit : kBadLength;
    return static_cast<int>(n);
}

} // namespace

// The checksum brings the sum of all record bytes to 0 modulo 256. Length 0, address 0 and type 1
// sum to 1, which gives FF.
uint8_t Checksum(int length, unsigned address, int type, const uint8_t* data) {
    unsigned sum = static_cast<unsigned>(length) + (address >> 8 & 0xFF) + (address & 0xFF) +
                   static_cast<unsigned>(type);
    for (int i = 0; i < length; ++i)
        sum += data[i];
    return static_cast<uint8_t>(256 - (sum & 0xFF));
}

// Returns the characters written, without the closing NUL of the text form, or -1. A record
// without data has 5 bytes: 11 characters and a 12-byte buffer as text, 6 bytes and no NUL as
// binary. Address bits above the low 16 are dropped.
int MakeHexRecord(int type, unsigned address, int length, const uint8_t* data, char* out,
                  size_t outSize, bool binary) {
    if (length < 0 || length > static_cast<int>(kMaxData) || (length > 0 && data == nullptr))
        return -1;
    uint8_t bytes[4 + kMaxData + 1];
    bytes[0] = static_cast<uint8_t>(length);
    bytes[1] = static_cast<uint8_t>(address >> 8);
    bytes[2] = static_cast<uint8_t>(address);
    bytes[3] = static_cast<uint8_t>(type);
    if (length > 0) std::memcpy(bytes + 4, data, static_cast<size_t>(length));
    bytes[4 + length] = Checksum(length, address & 0xFFFF, type & 0xFF, data);
    const size_t count = 5 + static_cast<size_t>(length);
    if (binary) {
        if (outSize < count + 1) return -1;
        out[0] = ';';
        std::memcpy(out + 1, bytes, count);
        return static_cast<int>(count + 1);
    }
    if (outSize < 2 * count + 2) return -1;
    out[0] = ':';
    for (size_t i = 0; i < count; ++i) {
        out[1 + 2 * i] = kDigits[bytes[i] >> 4];
        out[2 + 2 * i] = kDigits[bytes[i] & 15];
    }
    out[1 + 2 * count] = '\0';
    return static_cast<int>(2 * count + 1);
}

// Returns the record type, or an Error, which callers tell apart by its sign. atRecord says that
// text already points past the start mark. On failure record is reset and data is untouched.
int ParseHexRecord(const char* text, size_t size, uint8_t* data, size_t room, Record& record,
                   bool atRecord, bool binary) {
    record = Record{};
    if (text == nullptr) return kNoStart;
    const char* p = text;
    if (!atRecord) {
        const char start = binary ? ';' : ':';
        const void* found = std::memchr(text, start, size);
        if (found == nullptr) return kNoStart;
        p = static_cast<const char*>(found) + 1;
        size -= static_cast<size_t>(p - text);
    }
    uint8_t bytes[4 + kMaxData + 1];
    const int n = ReadBytes(p, size, binary, bytes, sizeof bytes);
    if (n < 0) return n;
    // A record is its four header bytes, the data its length field announces and the
    // checksum: neither fewer bytes nor more.
    if (n < 5 || n != 5 + bytes[0]) return kBadLength;
    const int length = bytes[0];
    const unsigned address = static_cast<unsigned>(bytes[1]) << 8 | bytes[2];
    const int type = bytes[3];
    if (Checksum(length, address, type, bytes + 4) != bytes[4 + length]) return kBadChecksum;
    // One byte more than the data is needed for the zero written after it.
    if (room < static_cast<size_t>(length) + 1) return kBadLength;
    std::memcpy(data, bytes + 4, static_cast<size_t>(length));
    data[length] = 0;
    record.type = type;
    record.address = address;
    record.length = length;
    return type;
}

} // namespace intelhex
