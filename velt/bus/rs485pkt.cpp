/*
 * Turns packets into bus frames and cuts frames back out of a byte stream. BuildFrame writes
 * brackets, header, data and an XOR checksum; CFrameReceiver::Feed reverses this as a state
 * machine, one byte per call, and End decides whether the collected body becomes the packet. Both
 * sides take the XOR from '(' through ')', so the span must change in both or frames fail their
 * checksum.
 */
#include "bus/rs485pkt.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace rs485 {

int SlotOf(int address) {
    if (address >= 0 && address < 32) return address;
    // Folds the upper range onto slots 32..63: address 130 gives slot 34, and AddressOf(34) gives
    // 130 back.
    if (address >= 128 && address < 160) return address - 96;
    return -1;
}

int AddressOf(int slot) {
    return slot < 32 ? slot : slot + 96;
}

bool IsSendable(std::string_view text) {
    return !text.empty() && text.size() <= kMaxData && text.find(')') == std::string_view::npos;
}

void ChecksumChars(uint8_t x, char out[2]) {
    out[0] = static_cast<char>('A' + (x >> 4));
    out[1] = static_cast<char>('A' + (x & 15));
}

size_t BuildFrame(const CRS485Packet& packet, uint8_t* out) {
    if (!IsSendable(packet.Data())) return 0;
    size_t n = 0;
    for (int i = 0; i < 3; ++i)
        out[n++] = kPreamble;
    const size_t open = n;
    out[n++] = kOpen;
    out[n++] = packet.destination;
    out[n++] = packet.source;
    out[n++] = packet.flags;
    std::memcpy(out + n, packet.data, packet.length);
    n += packet.length;
    out[n++] = kClose;
    uint8_t x = 0;
    for (size_t i = open; i < n; ++i)
        x ^= out[i];
    char check[2];
    ChecksumChars(x, check);
    out[n++] = static_cast<uint8_t>(check[0]);
    out[n++] = static_cast<uint8_t>(check[1]);
    out[n++] = kPreamble;
    return n;
}

std::string LogCopyText(uint32_t d, const CRS485Packet& packet) {
    std::string data(packet.Data());
    // Kind() is 'P' only when length is at least 1, so begin() + 1 stays within the string; "P123"
    // is copied as "P***".
    if (packet.Kind() == 'P') std::fill(data.begin() + 1, data.end(), '*');
    char head[64];
    std::snprintf(head, sizeof head, "<13>%5lu %02x %02x %02x %02x %c %c %c ",
                  static_cast<unsigned long>(std::min<uint32_t>(d, 99999)), packet.source,
                  packet.destination, packet.flags, packet.length,
                  (packet.flags & kSequence) ? '1' : '0', (packet.flags & kRetry) ? 'R' : '-',
                  (packet.flags & kBusy) ? 'B' : '-');
    return head + data;
}

CFrameReceiver::Step CFrameReceiver::Feed(uint8_t byte) {
    switch (state_) {
    case State::kIdle:
        if (byte != kOpen) return Step::kIdle;
        state_ = State::kBody;
        body_.clear();
        // The opening bracket is consumed here but belongs to the checksum, so the XOR starts from
        // it.
        x_ = kOpen;
        return Step::kMore;
    case State::kBody:
        // Done before the test for ')', because the closing bracket counts in the checksum though
        // it is not stored in the body.
        x_ ^= byte;
        if (byte == kClose) {
            state_ = State::kCheck1;
            return Step::kMore;
        }
        body_ += static_cast<char>(byte);
        if (body_.size() >= kBodyLimit) {
            state_ = State::kIdle;
            return Step::kTooLarge;
        }
        return Step::kMore;
    case State::kCheck1:
        first_ = byte;
        state_ = State::kCheck2;
        return Step::kMore;
    case State::kCheck2:
        // Undoes ChecksumChars: 'C' then 'F' gives 2 * 16 + 5 = 0x25.
        received_ = static_cast<uint8_t>((first_ - 'A') * 16 + (byte - 'A'));
        state_ = State::kIdle;
        return End();
    }
    return Step::kIdle;
}

CFrameReceiver::Step CFrameReceiver::End() {
    // The length check comes first because the header bytes are indexed below. packet_ is written
    // after both checks, so a dropped frame leaves the previous packet in place.
    if (body_.size() < kMinBody || body_.size() > kMaxBody) return Step::kMalformed;
    if (received_ != x_) return Step::kChecksum;
    packet_.destination = static_cast<uint8_t>(body_[0]);
    packet_.source = static_cast<uint8_t>(body_[1]);
    packet_.flags = static_cast<uint8_t>(body_[2]);
    packet_.SetData(std::string_view(body_).substr(kHeader));
    return Step::kPacket;
}

} // namespace rs485

void CRS485Packet::SetData(std::string_view text) {
    // data has kRoom + 1 bytes, so a text cut to kRoom still leaves a place for the terminator.
    length = static_cast<uint16_t>(std::min(text.size(), kRoom));
    std::memcpy(data, text.data(), length);
    data[length] = '\0';
}
