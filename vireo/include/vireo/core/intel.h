// Intel HEX records: the one codec of the system for them, as text (":" LL AAAA TT data CC) or
// in their binary twin (";" and the same fields as bytes). Pure functions on caller buffers,
// free of any transport, so a file loader and the host protocol read records alike.
#pragma once
#include <cstddef>
#include <cstdint>

namespace intelhex {

enum RecordType : int {
    kData = 0x00,
    kEndOfFile = 0x01,
    kSegment = 0x02,      // extended segment address: 2 bytes, high first
    kStartSegment = 0x03, // start address records of the standard: no file data
    kLinear = 0x04,       // extended linear address: the upper 16 bits of the address
    kStartLinear = 0x05,
    kReceive = 0x45, // 'E': start receiving a file (data: its name)
    kSend = 0x46,    // 'F': start sending a file (data: its name)
    kGetNext = 0x47, // 'G': the next record of the file being sent
};

// Refusals of ParseHexRecord.
enum Error : int {
    kNoStart = -1,  // no ":" (";") found where the record may start
    kBadDigit = -2, // a character that is not a hexadecimal digit
    kBadChecksum = -3,
    kBadLength = -4, // not as long as its length field says, or data longer than the caller's room
};

constexpr size_t kMaxData = 255;
// Room for the longest record: text ":" + 2 * (4 + 255 + 1) characters and a NUL.
constexpr size_t kMaxText = 1 + 2 * (4 + kMaxData + 1) + 1;

// The checksum byte of a record: (256 - sum of every byte before it) mod 256.
uint8_t Checksum(int length, unsigned address, int type, const uint8_t* data);

// Builds one record in out: text with upper-case digits and a terminating NUL (binary:
// bytes, no NUL). The record's length (without the NUL), or -1 when length is outside 0..255
// or out is too small.
int MakeHexRecord(int type, unsigned address, int length, const uint8_t* data, char* out,
                  size_t outSize, bool binary);

// What a record holds.
struct Record {
    int type = -1;
    unsigned address = 0;
    int length = 0;
};

// Reads one record from size bytes at text. atRecord: the bytes start with the length field
// (the ":" is elsewhere, as in the host protocol, where it is the command letter); otherwise
// the record starts after the first ":" (";" when binary). Hex digits are read in either case;
// the text form may be followed by CR and LF only. The data goes to data (room bytes) with a
// NUL after it, so a name reads as text. The type, or an Error.
int ParseHexRecord(const char* text, size_t size, uint8_t* data, size_t room, Record& record,
                   bool atRecord, bool binary);

} // namespace intelhex
