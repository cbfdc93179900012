// The DAZ485 line's wire rules: the terminal's request frame, the device's answer with its
// CRC, and the checks an answer must pass. Pure code on caller buffers, no port and no log,
// so the line thread, the unit tests and the fuzz target run the same rules.
#pragma once
#include <cstddef>
#include <cstdint>

namespace daz485 {

constexpr uint8_t kIdle = 0x7F;
constexpr uint8_t kStart = '$';
// Flags of a request and of an answer.
constexpr uint8_t kSequence = 0x01;
constexpr uint8_t kRepeated = 0x02;
constexpr uint8_t kAnswer = 0x04;
// The payload length travels in one byte; a payload is never empty.
constexpr size_t kMaxPayload = 255;
// A request frame is its payload and eight bytes; an answer its payload and six.
constexpr size_t kRequestOverhead = 8;
constexpr size_t kAnswerOverhead = 6;
constexpr size_t kMaxFrame = kMaxPayload + kRequestOverhead;
constexpr size_t kMaxAnswer = kMaxPayload + kAnswerOverhead;

// Device numbers on one line: 1..31 (0 is none).
constexpr int kDevices = 32;
bool IsDeviceNumber(int number);

// CRC-16/CCITT-FALSE of the frame's number, flags, length and payload.
uint16_t FrameCrc(const uint8_t* data, size_t size);

// Builds the request frame for payload (command byte and arguments, 1..kMaxPayload bytes) in
// out. The frame's size, or 0 when the payload is empty or too long or out has no room.
size_t BuildRequest(uint8_t number, uint8_t flags, const uint8_t* payload, size_t length,
                    uint8_t* out, size_t outSize);

// Builds a device's answer (for simulators and tests): same rules, answer layout.
size_t BuildAnswer(uint8_t number, uint8_t flags, const uint8_t* payload, size_t length,
                   uint8_t* out, size_t outSize);

// Collects one answer from the bytes of the line: bytes before a "$" are dropped; the answer
// is complete when its length byte's payload and the CRC have come.
class CAnswerReceiver {
public:
    enum class Step { kIdle, kMore, kComplete };
    void Reset() {
        size_ = 0;
        complete_ = false;
    }
    Step Feed(uint8_t byte);
    // The complete answer, "$" first.
    const uint8_t* Data() const { return bytes_; }
    size_t Size() const { return size_; }

private:
    uint8_t bytes_[kMaxAnswer] = {};
    size_t size_ = 0;
    bool complete_ = false;
};

// What is wrong with an answer, in the order the checks run.
enum class Verdict {
    kOk,
    kBadCrc,
    kWrongDevice,
    kNotAnswer,
    kBadSequence,
    kTooShort,
    kBadCommand,
};

// Checks a complete answer against the request it should answer.
Verdict CheckAnswer(const uint8_t* answer, size_t size, uint8_t number, uint8_t sequence,
                    uint8_t command);

// Offsets inside a complete answer.
constexpr size_t kAnswerNumber = 1;
constexpr size_t kAnswerFlags = 2;
constexpr size_t kAnswerLength = 3;

} // namespace daz485
