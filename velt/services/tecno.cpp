/*
 * Builds request frames and checks answers for a serial device without touching a port. Six header
 * bytes, the count last, come before the data and two check bytes, so data starts at index 6 and a
 * whole frame is count + 8 bytes.
 */
#include "services/tecno.h"

#include "vireo/core/checksum.h"

namespace tecno {

Address MakeAddress(uint32_t unit) {
    // Unit 12345 becomes 123450, split from the right into 50, 34 and 12, which gives the bytes
    // 0x21, 0x43, 0x05.
    uint64_t value = unit < 100000 ? static_cast<uint64_t>(unit) * 10 : unit;
    Address address{};
    for (int i = 2; i >= 0; --i) {
        const unsigned pair = static_cast<unsigned>(value % 100);
        address[static_cast<size_t>(i)] = static_cast<uint8_t>((pair / 10) | ((pair % 10) << 4));
        value /= 100;
    }
    return address;
}

uint16_t Check(const uint8_t* frame, int count) {
    // With a count of 0 the sum ends at the command byte and leaves the count out.
    return Crc16(frame, static_cast<size_t>(count) + 5);
}

std::vector<uint8_t> Request(const Address& address, uint8_t command,
                             const std::vector<uint8_t>& data) {
    std::vector<uint8_t> frame{kStx, address[0], address[1], address[2], command,
                               static_cast<uint8_t>(data.size())};
    frame.insert(frame.end(), data.begin(), data.end());
    const uint16_t check = Check(frame.data(), static_cast<int>(data.size()));
    frame.push_back(static_cast<uint8_t>(check & 0xFF));
    frame.push_back(static_cast<uint8_t>(check >> 8));
    return frame;
}

// The frame is never cleared, so each answer needs a new reader.
int AnswerReader::Add(uint8_t byte) {
    if (frame_.empty() && byte != kStx) return kMore;
    frame_.push_back(byte);
    if (frame_.size() < 6) return kMore;
    const int count = frame_[5];
    if (frame_.size() < static_cast<size_t>(count) + 8) return kMore;
    // Tested before the check value, so a refusal is reported as such even if its check is wrong
    // too.
    if (frame_[4] != kAck) return kNotAcknowledged;
    const uint16_t check = Check(frame_.data(), count);
    badHalf_ = frame_[static_cast<size_t>(count) + 6] != (check & 0xFF) ? 1
               : frame_[static_cast<size_t>(count) + 7] != (check >> 8) ? 2
                                                                         : 0;
    if (badHalf_ != 0) return kBadCheck;
    data_.assign(frame_.begin() + 6, frame_.begin() + 6 + count);
    return count;
}

} // namespace tecno
