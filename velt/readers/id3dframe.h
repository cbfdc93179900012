// The ID3D reader's serial frames as pure rules (no port, no log of their own): CRC-16/XMODEM,
// the frames the terminal sends, the reading of an answer with its length and CRC checked,
// and what a poll answer and a log record hold.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "readers/cardreader.h"

struct BrokenTime;

namespace id3d {

constexpr uint8_t kStart = 0xFF;
constexpr uint8_t kSecond = 0x0A;
constexpr uint8_t kEnd = 0xFF;
// Commands the terminal sends.
constexpr uint8_t kPoll = 0x44;    // 'D'
constexpr uint8_t kLog = 0x4D;     // 'M'
constexpr uint8_t kTime = 0x41;    // 'A'
constexpr uint8_t kMessage = 0x50; // 'P'
constexpr uint8_t kMenu = 0xE4;    // two-byte length
// The answer to 'M' that holds a badge reading.
constexpr uint8_t kRecord = 0x38; // '8'

// Start, second byte, address, command, length (a second length byte in a menu frame); the
// data; two CRC bytes.
constexpr size_t kHeader = 5;
constexpr size_t kMaxData = 255;
constexpr size_t kMaxFrame = kHeader + 1 + kMaxData + 2;
constexpr int kFrameMs = 500;
constexpr size_t kMenuSize = 4096;
// Characters of a message on the reader's display (two lines of 16).
constexpr size_t kMessageText = 32;
constexpr size_t kLineText = 16;

// CRC-16/XMODEM (polynomial 0x1021, initial 0, not reflected), carried on from crc.
uint16_t Crc(const uint8_t* data, size_t size, uint16_t crc = 0);

// FF 0A 00 command L data CRC(low, high) FF; at most kMaxData bytes of data (more are cut).
std::vector<uint8_t> BuildFrame(uint8_t command, const uint8_t* data, size_t size);
// The menu frame: FF 0A 00 E4, the length in two bytes (low first), the data, CRC, FF.
std::vector<uint8_t> BuildMenuFrame(const uint8_t* data, size_t size);
// The six bytes of a clock frame: second, minute, hour, day, month (1..12), year % 100.
std::vector<uint8_t> TimeData(const BrokenTime& tm);
// The 37 bytes of a message frame: FF, the time in units of 500 ms (at most 255), three
// zeros, then s1 and s2 each cut or padded with spaces to one line of 16 characters.
std::vector<uint8_t> MessageData(int ms, const std::string& s1, const std::string& s2);

// A frame received from the reader, its bytes counted from the start byte.
struct Frame {
    uint8_t bytes[kMaxFrame] = {};
    size_t size = 0;
    // Bytes before the data: 5, or 6 for the menu command's two-byte length.
    size_t header = kHeader;
    size_t length = 0;
    uint8_t Command() const { return bytes[3]; }
    size_t Length() const { return length; }
    const uint8_t* Data() const { return bytes + header; }
};

enum class ReadResult { kOk, kNone, kBadCrc, kTooLong };
// One answer from source: the start byte looked for within frameMs, then 0x0A and the rest of
// the frame within another frameMs. kNone when it did not come whole in time; kBadCrc (the
// frame kept) when its CRC differs from the one computed; kTooLong when a menu frame's
// two-byte length says more than kMaxData (its data is left unread).
ReadResult ReadFrame(CardByteSource& source, Frame& frame, int frameMs = kFrameMs);

// A poll answer: true when its second data byte has bit 4 set (records are waiting); an
// answer too short to have that byte has none.
bool RecordsWaiting(const Frame& frame);
// A log record holding a badge reading (command '8', data byte 7 equal to 7, long enough for
// frame bytes 13 to 22): the ten code and ten information characters, two per byte, '0' plus
// each half (10..15 give ':'..'?'). False for any other answer.
bool ParseRecord(const Frame& frame, std::string& code, std::string& info);

} // namespace id3d
