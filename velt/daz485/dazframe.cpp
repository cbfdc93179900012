/*
 * Wraps payloads into frames for the line and judges the frames that come back. Both builders
 * share one routine, so a request differs from an answer only by the idle byte at each end. A
 * receiver gathers an answer byte by byte until its own length field is satisfied, and a separate
 * check then holds it against the number, sequence and command of the request.
 */
#include "daz485/dazframe.h"

#include <cstring>

#include "vireo/core/checksum.h"

namespace daz485 {

namespace {

// The common shape of both directions: the header, the payload and the CRC over them.
size_t Build(bool request, uint8_t number, uint8_t flags, const uint8_t* payload, size_t length,
             uint8_t* out, size_t outSize) {
    const size_t overhead = request ? kRequestOverhead : kAnswerOverhead;
    if (payload == nullptr || length == 0 || length > kMaxPayload || out == nullptr ||
        outSize < length + overhead)
        return 0;
    size_t n = 0;
    // A one-byte payload gives nine bytes: idle, start, number, flags, length, payload, two CRC
    // bytes, idle.
    if (request) out[n++] = kIdle;
    out[n++] = kStart;
    const size_t header = n;
    out[n++] = number;
    out[n++] = flags;
    out[n++] = static_cast<uint8_t>(length);
    std::memcpy(out + n, payload, length);
    n += length;
    // The CRC skips the start byte but covers number, flags and length, hence the 3. It goes out
    // high byte first.
    const uint16_t crc = FrameCrc(out + header, length + 3);
    out[n++] = static_cast<uint8_t>(crc >> 8);
    out[n++] = static_cast<uint8_t>(crc);
    if (request) out[n++] = kIdle;
    return n;
}

} // namespace

bool IsDeviceNumber(int number) {
    return number >= 1 && number < kDevices;
}

uint16_t FrameCrc(const uint8_t* data, size_t size) {
    return Crc16Ccitt(data, size);
}

size_t BuildRequest(uint8_t number, uint8_t flags, const uint8_t* payload, size_t length,
                    uint8_t* out, size_t outSize) {
    return Build(true, number, flags, payload, length, out, outSize);
}

size_t BuildAnswer(uint8_t number, uint8_t flags, const uint8_t* payload, size_t length,
                   uint8_t* out, size_t outSize) {
    return Build(false, number, flags, payload, length, out, outSize);
}

CAnswerReceiver::Step CAnswerReceiver::Feed(uint8_t byte) {
    // After a complete answer the next byte starts looking for the next one.
    if (complete_) Reset();
    // Once collecting has begun, a further "$" is stored as data.
    if (size_ == 0 && byte != kStart) return Step::kIdle;
    bytes_[size_++] = byte;
    if (size_ <= kAnswerLength) return Step::kMore;
    // The length byte is at most 255, so size_ stops at 261, the size of bytes_.
    if (size_ < bytes_[kAnswerLength] + kAnswerOverhead) return Step::kMore;
    complete_ = true;
    return Step::kComplete;
}

Verdict CheckAnswer(const uint8_t* answer, size_t size, uint8_t number, uint8_t sequence,
                    uint8_t command) {
    if (size < kAnswerOverhead || answer[0] != kStart) return Verdict::kBadCrc;
    const size_t m = answer[kAnswerLength];
    if (size != m + kAnswerOverhead) return Verdict::kBadCrc;
    const uint16_t crc = FrameCrc(answer + 1, m + 3);
    if ((static_cast<uint16_t>(answer[4 + m] << 8) | answer[5 + m]) != crc) return Verdict::kBadCrc;
    if (answer[kAnswerNumber] != number) return Verdict::kWrongDevice;
    const uint8_t flags = answer[kAnswerFlags];
    if ((flags & kAnswer) == 0) return Verdict::kNotAnswer;
    // Only the lowest bit is compared; other bits in sequence are ignored.
    if ((flags & kSequence) != (sequence & kSequence)) return Verdict::kBadSequence;
    if (m == 0) return Verdict::kTooShort;
    if (answer[4] != command) return Verdict::kBadCommand;
    return Verdict::kOk;
}

} // namespace daz485
