// CRS485Packet and the frame rules of the RS485 bus: a packet as the stations send it, the
// bytes of its frame, and the receiver that cuts frames out of the bytes on the wire. Pure:
// no port, no log, errors as values, so the line, the tests and the fuzz target share them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rs485 {

constexpr uint8_t kPreamble = 0x7F;
constexpr uint8_t kOpen = '(';
constexpr uint8_t kClose = ')';
// Flag bits.
constexpr uint8_t kSequence = 1;
constexpr uint8_t kRetry = 2;
constexpr uint8_t kBusy = 4;
// Body (header and data, between the brackets) of a valid frame.
constexpr size_t kHeader = 3;
constexpr size_t kMinBody = 4;
constexpr size_t kMaxBody = 132;
constexpr size_t kMaxData = kMaxBody - kHeader;
// A body that grows to this size is dropped before its end arrives.
constexpr size_t kBodyLimit = 512;
// Preamble, bracket, header, data, bracket, two checksum characters, trailer.
constexpr size_t kMaxFrame = 3 + 1 + kMaxBody + 1 + 2 + 1;

// Addresses that have a station slot: 0..31 and 128..159; -1 for any other.
int SlotOf(int address);
constexpr int kSlots = 64;
// The address of slot n (0..63).
int AddressOf(int slot);

// A text a packet may carry: 1 to 129 characters, none of them ')'.
bool IsSendable(std::string_view text);

} // namespace rs485

struct CRS485Packet {
    static constexpr size_t kRoom = 384;

    uint8_t destination = 0;
    uint8_t source = 0;
    uint8_t flags = 0;
    uint16_t length = 0;
    char data[kRoom + 1] = {};

    // Copies up to kRoom characters of text.
    void SetData(std::string_view text);
    std::string_view Data() const { return {data, length}; }
    // The first data character (the packet's kind), 0 for an empty packet.
    char Kind() const { return length > 0 ? data[0] : '\0'; }
    bool IsAck() const { return length == 1 && (data[0] == 'Y' || data[0] == 'W'); }
};

namespace rs485 {

// The checksum characters of x: 'A' + high nibble, then 'A' + low nibble.
void ChecksumChars(uint8_t x, char out[2]);
// The frame of packet into out (at least kMaxFrame bytes): its length, or 0 when its data is
// not sendable (empty, longer than kMaxData, holding ')').
size_t BuildFrame(const CRS485Packet& packet, uint8_t* out);

// The text of one copy to the log server: d (ms since the previous copy) and the packet.
// Keys typed at a station ('P' packets) are masked: the copy leaves the terminal in clear.
std::string LogCopyText(uint32_t d, const CRS485Packet& packet);

// Cuts frames out of the bytes read from the wire, one byte at a time.
class CFrameReceiver {
public:
    enum class Step {
        kIdle,      // outside a frame: the byte was not '('
        kMore,      // inside a frame
        kPacket,    // a valid frame ended: Packet() holds it
        kTooLarge,  // the body reached kBodyLimit: dropped
        kMalformed, // the body length is outside kMinBody..kMaxBody: dropped (BodyLength())
        kChecksum,  // the checksum differs: dropped (Received(), Computed())
    };

    Step Feed(uint8_t byte);
    // A read inside a frame timed out: the frame is dropped without a word.
    void Cut() { state_ = State::kIdle; }
    // From '(' to the end of the frame.
    bool InFrame() const { return state_ != State::kIdle; }

    const CRS485Packet& Packet() const { return packet_; }
    size_t BodyLength() const { return body_.size(); }
    uint8_t Received() const { return received_; }
    uint8_t Computed() const { return x_; }

private:
    enum class State { kIdle, kBody, kCheck1, kCheck2 };
    Step End();

    State state_ = State::kIdle;
    std::string body_;
    uint8_t x_ = 0;
    uint8_t first_ = 0;
    uint8_t received_ = 0;
    CRS485Packet packet_;
};

} // namespace rs485
