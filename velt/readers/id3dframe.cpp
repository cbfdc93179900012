/*
 * Builds the frames sent to the reader and takes its answers apart, keeping no state but a CRC
 * table made on first use. Both outgoing kinds go through Assemble and differ only in their length
 * bytes. Incoming bytes go through ReadFrame, which fills a Frame and checks its CRC;
 * RecordsWaiting and ParseRecord then interpret that frame without looking at the CRC, so the
 * caller must check the result first.
 */
#include "readers/id3dframe.h"

#include <algorithm>
#include <array>

#include "vireo/core/datetime.h"
#include "vireo/core/socket.h"

namespace id3d {

namespace {

// Frame bytes 13 to 17 hold the code, 18 to 22 the reader's information.
constexpr size_t kCodeAt = 13;
constexpr size_t kInfoAt = 18;
constexpr size_t kFieldBytes = 5;
// 18 + 5 - 5 = 18 data bytes, enough to reach frame byte 22.
constexpr size_t kRecordLength = kInfoAt + kFieldBytes - kHeader;

// Entry i is the CRC of the single byte i, so Crc can take a whole byte per lookup instead of
// eight shifts. A local static is initialised once even when several threads arrive together.
const std::array<uint16_t, 256>& Table() {
    static const std::array<uint16_t, 256> table = [] {
        std::array<uint16_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) {
            uint16_t crc = static_cast<uint16_t>(i << 8);
            for (int bit = 0; bit < 8; ++bit)
                crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
            t[i] = crc;
        }
        return t;
    }();
    return table;
}

std::vector<uint8_t> Assemble(uint8_t command, const uint8_t* length, size_t lengthBytes,
                              const uint8_t* data, size_t size) {
    std::vector<uint8_t> frame = {kStart, kSecond, 0, command};
    frame.insert(frame.end(), length, length + lengthBytes);
    frame.insert(frame.end(), data, data + size);
    // The CRC runs from the address byte to the last data byte; the two start bytes and the
    // closing kEnd stay outside it.
    const uint16_t crc = Crc(frame.data() + 2, frame.size() - 2);
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    frame.push_back(kEnd);
    return frame;
}

// Bytes are not checked for being decimal: 0x3A gives "3:".
std::string Digits(const uint8_t* bytes) {
    std::string text;
    for (size_t i = 0; i < kFieldBytes; ++i) {
        text += cardframe::NibbleChar(bytes[i] >> 4);
        text += cardframe::NibbleChar(bytes[i] & 15);
    }
    return text;
}

std::string Line(const std::string& text) {
    std::string line = text.substr(0, kLineText);
    line.resize(kLineText, ' ');
    return line;
}

// One byte within what is left of the timer.
int Get(CardByteSource& source, const CTimer& timer, uint8_t& byte) {
    // The timer may run out between this test and the call, hence the minimum wait of 1 ms.
    if (timer.Expired()) return 1;
    return source.Get(byte, static_cast<int>(std::max<uint32_t>(timer.Remaining(), 1)));
}

} // namespace

uint16_t Crc(const uint8_t* data, size_t size, uint16_t crc) {
    const auto& table = Table();
    for (size_t i = 0; i < size; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ table[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

std::vector<uint8_t> BuildFrame(uint8_t command, const uint8_t* data, size_t size) {
    // The cut keeps the size within the single length byte; 256 would otherwise be sent as 0.
    size = std::min(size, kMaxData);
    const uint8_t length = static_cast<uint8_t>(size);
    return Assemble(command, &length, 1, data, size);
}

std::vector<uint8_t> BuildMenuFrame(const uint8_t* data, size_t size) {
    size = std::min<size_t>(size, 0xFFFF);
    const uint8_t length[2] = {static_cast<uint8_t>(size & 0xFF), static_cast<uint8_t>(size >> 8)};
    return Assemble(kMenu, length, 2, data, size);
}

std::vector<uint8_t> TimeData(const BrokenTime& tm) {
    return {static_cast<uint8_t>(tm.tm_sec),     static_cast<uint8_t>(tm.tm_min),
            static_cast<uint8_t>(tm.tm_hour),    static_cast<uint8_t>(tm.tm_mday),
            static_cast<uint8_t>(tm.tm_mon + 1), static_cast<uint8_t>(tm.tm_year % 100)};
}

std::vector<uint8_t> MessageData(int ms, const std::string& s1, const std::string& s2) {
    // 3000 ms gives 6 units, anything under 500 ms gives 0, and 127500 ms or more gives 255.
    const int units = std::clamp(ms / 500, 0, 255);
    std::vector<uint8_t> data = {0xFF, static_cast<uint8_t>(units), 0, 0, 0};
    const std::string text = Line(s1) + Line(s2);
    data.insert(data.end(), text.begin(), text.end());
    return data;
}

ReadResult ReadFrame(CardByteSource& source, Frame& frame, int frameMs) {
    frame.size = 0;
    CTimer timer(static_cast<uint32_t>(frameMs));
    timer.Start();
    uint8_t byte = 0;
    do {
        if (Get(source, timer, byte) != 0) return ReadResult::kNone;
    } while (byte != kStart);
    // The rest gets a full frameMs however late the start byte came, so a call can last about
    // twice frameMs.
    timer.Start();
    // Bytes before 0x0A are skipped, so a doubled start byte (FF FF 0A) still leads into the
    // frame.
    do {
        if (Get(source, timer, byte) != 0) return ReadResult::kNone;
    } while (byte != kSecond);
    frame.bytes[0] = kStart;
    frame.bytes[1] = kSecond;
    // Address, command and length (two bytes for a menu frame), then as many data bytes as
    // the length says, never more than the frame holds, and the CRC.
    size_t at = 2;
    for (; at < kHeader; ++at)
        if (Get(source, timer, frame.bytes[at]) != 0) return ReadResult::kNone;
    frame.header = kHeader;
    frame.length = frame.bytes[4];
    if (frame.Command() == kMenu) {
        if (Get(source, timer, frame.bytes[at++]) != 0) return ReadResult::kNone;
        frame.header = kHeader + 1;
        frame.length |= static_cast<size_t>(frame.bytes[5]) << 8;
        if (frame.length > kMaxData) return ReadResult::kTooLong;
    }
    // At most 6 + 255 = 261, and with the CRC 263, which is exactly kMaxFrame: the one-byte length
    // cannot exceed 255 and the menu length was checked above. The closing byte is not read here.
    const size_t body = frame.header + frame.length;
    for (; at < body + 2; ++at)
        if (Get(source, timer, frame.bytes[at]) != 0) return ReadResult::kNone;
    // Set before the CRC is compared, so a kBadCrc frame keeps its size; after kNone or kTooLong
    // it stays 0.
    frame.size = body + 2;
    const uint16_t computed = Crc(frame.bytes + 2, body - 2);
    const uint16_t received =
        static_cast<uint16_t>(frame.bytes[body] | (frame.bytes[body + 1] << 8));
    return computed == received ? ReadResult::kOk : ReadResult::kBadCrc;
}

bool RecordsWaiting(const Frame& frame) {
    return frame.Length() >= 2 && (frame.Data()[1] & 0x10) != 0;
}

bool ParseRecord(const Frame& frame, std::string& code, std::string& info) {
    // The field positions count from the start byte and hold only behind a 5-byte header. The
    // length test must come before data byte 7 is read. On false, code and info are left as they
    // were.
    if (frame.Command() != kRecord || frame.header != kHeader || frame.Length() < kRecordLength ||
        frame.Data()[7] != 7)
        return false;
    code = Digits(frame.bytes + kCodeAt);
    info = Digits(frame.bytes + kInfoAt);
    return true;
}

} // namespace id3d
