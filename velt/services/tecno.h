// The serial device protocol of TECNOINIT and TECNOSEND as pure rules: the device address, the
// request frame and the reading of an answer, byte by byte.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

namespace tecno {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kAck = 0x06;
using Address = std::array<uint8_t, 3>;

// The three address bytes of a unit number: below 100000 it is multiplied by 10; each pair of
// decimal digits, from the units up, makes a byte (tens low, units high), stored last first.
Address MakeAddress(uint32_t unit);
// The check value of a frame: CRC-16/MODBUS over its first count + 5 bytes (the device leaves
// the last data byte out).
uint16_t Check(const uint8_t* frame, int count);
// STX, address, command, count, data, check value low byte first.
std::vector<uint8_t> Request(const Address& address, uint8_t command,
                             const std::vector<uint8_t>& data);

// Reads an answer a byte at a time.
class AnswerReader {
public:
    enum Result { kMore = 0, kTimeout = -1, kNotAcknowledged = -2, kBadCheck = -3 };
    // kMore while the answer is not complete; then the number of data bytes, or kNotAcknowledged
    // or kBadCheck. Bytes before the first STX are skipped.
    int Add(uint8_t byte);
    const std::vector<uint8_t>& Data() const { return data_; }
    // The byte where the acknowledgement belongs, and which half of the check was wrong
    // (1 low, 2 high), for the log.
    uint8_t Status() const { return frame_.size() > 4 ? frame_[4] : 0; }
    int BadHalf() const { return badHalf_; }

private:
    std::vector<uint8_t> frame_;
    std::vector<uint8_t> data_;
    int badHalf_ = 0;
};

} // namespace tecno
