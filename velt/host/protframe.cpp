// Frames of the host byte protocol. Every function works in caller-given buffers and checks
// each length before it copies: frames come from the network and serial lines.
#include "host/protframe.h"

#include <cstdio>
#include <cstring>
#include <random>

#include "vireo/core/checksum.h"

namespace protframe {

namespace {

// Short local names for the report levels; FormatCheck returns one of them with each report it
// writes.
constexpr int kWarning = kReportWarning;
constexpr int kNotice = kReportNotice;
constexpr int kDebug = kReportDebug;

// WrapBlock puts a DLE before each byte that passes this test and UnwrapBlock refuses a DLE before
// one that does not, so both directions have to share it.
bool NeedsEscape(uint8_t byte) {
    return byte == kStx || byte == kEtx || byte == kDle;
}

// Stores the reason and returns 0, the length that means "not built", so a builder can refuse in
// one statement. out may be null when the caller does not want the reason.
size_t Refused(BuildFault* out, BuildFault fault) {
    if (out) *out = fault;
    return 0;
}

// Writes two characters and no terminator, high nibble first: 0x3C becomes '3', then 'C'.
// VerifyAscii compares the characters themselves, so lower-case digits would not match.
void WriteHexByte(uint8_t value, uint8_t* out) {
    static const char kHex[] = "0123456789ABCDEF";
    out[0] = static_cast<uint8_t>(kHex[value >> 4]);
    out[1] = static_cast<uint8_t>(kHex[value & 0x0F]);
}

// Null when the byte is absent, also for an empty range, which VerifyAscii passes when the "$" is
// the last byte read.
const uint8_t* Find(const uint8_t* from, const uint8_t* end, uint8_t byte) {
    const void* hit = std::memchr(from, byte, static_cast<size_t>(end - from));
    return static_cast<const uint8_t*>(hit);
}

// Also starts a good verdict, with kNone, because read must be filled in either way.
Check Refuse(Fault fault, size_t read) {
    Check check;
    check.fault = fault;
    check.read = static_cast<int>(read);
    return check;
}

// The copy keeps the numbers gathered so far, such as the STX offset and both CRCs, so the report
// can still show them.
Check With(Check check, Fault fault) {
    check.fault = fault;
    return check;
}

} // namespace

// Only formats: the text is cut to size and the level goes back to the caller, who does the
// logging.
int FormatCheck(const Check& c, char* out, size_t size) {
    switch (c.fault) {
    case Fault::kNone:
        snprintf(out, size, "good frame");
        return kDebug;
    case Fault::kShortBuffer:
        snprintf(out, size, "lenPacket < 6");
        return kWarning;
    case Fault::kNoDollar:
        snprintf(out, size, "no stx len = %d", c.read);
        return kWarning;
    case Fault::kNoReturn:
        snprintf(out, size, "no etx");
        return kWarning;
    case Fault::kShortAscii:
        snprintf(out, size, "len ETX-STX < 4");
        return kWarning;
    case Fault::kNoCheckRoom:
        snprintf(out, size, "len ETX-STX < 5");
        return kWarning;
    case Fault::kBadLuhn:
        snprintf(out, size, "Bad mod10 chksum");
        return kDebug;
    case Fault::kBadFolded:
        snprintf(out, size, "Bad crcbcd chksum");
        return kDebug;
    case Fault::kNoStx:
        snprintf(out, size, "STX not found");
        return kNotice;
    case Fault::kNoEtx:
        snprintf(out, size, "ETX not found STX %d, len %d", c.offset, c.read);
        return kNotice;
    case Fault::kBadCrc32:
        // %lx takes an unsigned long, which need not be the type behind uint32_t, hence the casts.
        // The length shown is still the stuffed one, since the CRC is checked before unstuffing.
        snprintf(out, size, "Calvar: Incorrect CRC %lx ,calc %lx, lenp %d, lend %d",
                 static_cast<unsigned long>(c.received), static_cast<unsigned long>(c.computed),
                 c.read, c.length);
        return kWarning;
    case Fault::kBadEscape:
        snprintf(out, size, "Calvar: Error DLE %x", c.escaped);
        return kNotice;
    case Fault::kShortBlock:
        snprintf(out, size, "Calvar: short block %d", c.length);
        return kNotice;
    case Fault::kLongBlock:
        // This too is the stuffed length: UnwrapBlock stores the unstuffed count only once the
        // whole block has fitted.
        snprintf(out, size, "Calvar: block too long %d", c.length);
        return kNotice;
    case Fault::kLostSync:
        snprintf(out, size, "Crypt lost syncro");
        return kNotice;
    case Fault::kNoVersion:
        snprintf(out, size, "No frame format for this protocol version");
        return kWarning;
    }
    // Reached only by a value that is no enumerator. With no default in the switch, a compiler can
    // warn when a new Fault has no case.
    snprintf(out, size, "Unknown frame fault");
    return kWarning;
}

const char* BuildFaultText(BuildFault fault) {
    switch (fault) {
    case BuildFault::kNone:
        return "built";
    case BuildFault::kTooLong:
        return "frame too long";
    case BuildFault::kBadId:
        return "terminal id out of range";
    case BuildFault::kReturnInText:
        return "carriage return in payload";
    case BuildFault::kNoVersion:
        return "no frame format for this version";
    }
    return "unknown";
}

// Adds the high and low bytes and drops the carry: a CRC of 0x12F0 gives 0x12 + 0xF0 = 0x102, kept
// as 0x02.
uint8_t FoldedCrc(const void* data, size_t length) {
    const uint16_t crc = Crc16(data, length);
    return static_cast<uint8_t>((crc >> 8) + (crc & 0xFF));
}

size_t BuildAscii(int version, uint8_t command, int id, const void* payload, size_t length,
                  uint8_t* out, size_t size, BuildFault* fault) {
    // Only two formats exist here; CProtFrame::Build turns versions 2 and 3 into 1 before it
    // calls.
    if (version != 0 && version != 1) return Refused(fault, BuildFault::kNoVersion);
    if (id < 0 || id > 99) return Refused(fault, BuildFault::kBadId);
    const size_t checkLength = version == 0 ? 1 : 2;
    // "$", command, two id digits, payload, check, carriage return.
    const size_t total = 4 + length + checkLength + 1;
    // length is tested on its own because a huge one would wrap total round to a small number.
    // Three payload bytes make a total of 9 in version 0 and 10 in version 1.
    if (length > size || total > size) return Refused(fault, BuildFault::kTooLong);
    if (length > 0 && std::memchr(payload, kCarriageReturn, length))
        return Refused(fault, BuildFault::kReturnInText);
    // The payload may already lie in out (an echo), so it moves before the header is written.
    if (length) std::memmove(out + 4, payload, length);
    out[0] = kDollar;
    out[1] = command;
    out[2] = static_cast<uint8_t>('0' + id / 10);
    out[3] = static_cast<uint8_t>('0' + id % 10);
    uint8_t* check = out + 4 + length;
    if (version == 0) {
        // The Luhn character covers the id digits and the payload but not the command; the folded
        // CRC below takes in the command too. Both read what was just written to out, so header
        // and payload must already be in place.
        check[0] =
            static_cast<uint8_t>(LuhnDigit(reinterpret_cast<const char*>(out + 2), 2 + length));
    } else {
        WriteHexByte(FoldedCrc(out + 1, 3 + length), check);
    }
    out[total - 1] = kCarriageReturn;
    if (fault) *fault = BuildFault::kNone;
    return total;
}

// Takes the first "$" and the first carriage return after it; bytes outside that pair are ignored.
// frame is filled before the check characters are compared, so its contents count only when the
// verdict is good.
Check VerifyAscii(int version, const uint8_t* buffer, size_t length, Frame& frame) {
    if (version < 0 || version > 3) return Refuse(Fault::kNoVersion, length);
    if (length < 6) return Refuse(Fault::kShortBuffer, length);
    const uint8_t* end = buffer + length;
    const uint8_t* dollar = Find(buffer, end, kDollar);
    if (dollar == nullptr) return Refuse(Fault::kNoDollar, length);
    const uint8_t* cr = Find(dollar + 1, end, kCarriageReturn);
    if (cr == nullptr) return Refuse(Fault::kNoReturn, length);
    // Counts the bytes strictly between the two marks. In version 1, "$A01hi", two check
    // characters and the return give 7: three for command and id, two of payload, two of check.
    const size_t inside = static_cast<size_t>(cr - dollar - 1);
    Check check = Refuse(Fault::kNone, length);
    check.length = static_cast<int>(inside);
    // Command and two id digits, then one check character (version 0) or two.
    if (inside < 4) return With(check, Fault::kShortAscii);
    if (version > 0 && inside < 5) return With(check, Fault::kNoCheckRoom);
    frame.command = dollar[1];
    frame.id = (dollar[2] - '0') * 10 + (dollar[3] - '0');
    frame.payload = dollar + 4;
    if (version == 0) {
        frame.length = inside - 4;
        // inside - 2 leaves out the command and the check character, the same span BuildAscii
        // used.
        const char luhn = LuhnDigit(reinterpret_cast<const char*>(dollar + 2), inside - 2);
        if (static_cast<uint8_t>(luhn) != cr[-1]) check.fault = Fault::kBadLuhn;
    } else {
        frame.length = inside - 5;
        uint8_t expected[2];
        // Here inside - 2 leaves out the two check characters, so the CRC runs from the command to
        // the end of the payload.
        WriteHexByte(FoldedCrc(dollar + 1, inside - 2), expected);
        if (expected[0] != cr[-2] || expected[1] != cr[-1]) check.fault = Fault::kBadFolded;
    }
    return check;
}

// The block 41 02 becomes 02 41 10 02 03 plus four CRC bytes: m ends at 3 and the result is 9.
// block must not overlap out, because the stuffed bytes would overwrite input not yet read. After
// a refusal out may hold part of the block.
size_t WrapBlock(const uint8_t* block, size_t length, uint8_t* out, size_t size) {
    // STX, ETX and the CRC take 6 bytes; the stuffed block goes between them.
    if (size < 6) return 0;
    const size_t room = size - 6;
    size_t m = 0;
    for (size_t i = 0; i < length; ++i) {
        const bool escape = NeedsEscape(block[i]);
        // An escaped byte needs two places, so the room for both is tested before either is
        // written.
        if (m + (escape ? 2 : 1) > room) return 0;
        if (escape) out[1 + m++] = kDle;
        out[1 + m++] = block[i];
    }
    out[0] = kStx;
    out[1 + m] = kEtx;
    // Covers the stuffed bytes without STX and ETX, which lets UnwrapBlock check them before it
    // removes any escape.
    const uint32_t crc = Crc32(out + 1, m);
    for (int k = 0; k < 4; ++k)
        out[2 + m + k] = static_cast<uint8_t>(crc >> (8 * k));
    return m + 6;
}

Check UnwrapBlock(const uint8_t* buffer, size_t length, uint8_t* work, size_t size) {
    const uint8_t* stx = Find(buffer, buffer + length, kStx);
    if (stx == nullptr) return Refuse(Fault::kNoStx, length);
    Check check = Refuse(Fault::kNone, length);
    check.offset = static_cast<int>(stx - buffer);
    // The first 0x03 that no DLE escapes ends the block; the CRC bytes after it are not
    // stuffed and may hold any value.
    size_t at = static_cast<size_t>(stx - buffer) + 1;
    // A DLE is skipped together with the byte after it. In 02 10 03 41 03 the scan goes from index
    // 1 to 3 to 4, so the escaped 03 at index 2 does not end the block.
    while (at < length && buffer[at] != kEtx)
        at += buffer[at] == kDle ? 2 : 1;
    // A DLE as the last byte can carry at past length, so that is tested first; otherwise the
    // unsigned subtraction would wrap. The 5 bytes are the ETX and its CRC.
    if (at >= length || length - at < 5) return With(check, Fault::kNoEtx);
    const uint8_t* etx = buffer + at;
    const size_t stuffed = static_cast<size_t>(etx - stx - 1);
    check.length = static_cast<int>(stuffed);
    // Each byte is widened before the shift: as a plain int, a top byte of 0x80 or more would run
    // into the sign bit.
    check.received = static_cast<uint32_t>(etx[1]) | static_cast<uint32_t>(etx[2]) << 8 |
                     static_cast<uint32_t>(etx[3]) << 16 | static_cast<uint32_t>(etx[4]) << 24;
    check.computed = Crc32(stx + 1, stuffed);
    if (check.received != check.computed) return With(check, Fault::kBadCrc32);
    size_t n = 0;
    for (const uint8_t* p = stx + 1; p < etx; ++p) {
        if (*p == kDle) {
            ++p; // the scan above never lets a DLE be the last byte before the ETX
            if (!NeedsEscape(*p)) {
                check.escaped = *p;
                return With(check, Fault::kBadEscape);
            }
        }
        // Tested before the store, so a block of exactly size bytes still fits.
        if (n == size) return With(check, Fault::kLongBlock);
        work[n++] = *p;
    }
    // Replaces the stuffed length; VerifyBinary relies on it as the number of bytes now in work.
    check.length = static_cast<int>(n);
    return check;
}

} // namespace protframe

using namespace protframe;

// An unknown version falls back to 1. configured_ copies the corrected value, which works only
// while version_ is declared before it, since members are initialised in declaration order.
CProtFrame::CProtFrame(int configuredVersion, int id, const char* key)
    : version_(IsKnownVersion(configuredVersion) ? configuredVersion : 1), configured_(version_),
      id_(id), key_(key && *key ? key : kDefaultKey) {
    if (key_.size() > CRc4::kMaxKey) key_.resize(CRc4::kMaxKey);
    std::random_device device;
    random_ = device() | 1; // xorshift never leaves zero
    RestartCiphers();
}

// Both directions start from the same key but then advance separately, each by the bytes it
// ciphers. The host has to restart at the same point or deciphering goes wrong.
void CProtFrame::RestartCiphers() {
    receive_.SetKey(key_.data(), key_.size());
    send_.SetKey(key_.data(), key_.size());
}

int CProtFrame::Switch(int version) {
    if (!IsKnownVersion(version)) return 1;
    version_ = version;
    // Also runs when the version already was 5, so a repeated switch puts both streams back to
    // their start. The configured version is not touched.
    if (version == 5) RestartCiphers();
    return 0;
}

uint8_t CProtFrame::NextRandom() {
    // A fixed byte leaves the generator's state as it was.
    if (fixedRandom_ >= 0) return static_cast<uint8_t>(fixedRandom_);
    // xorshift32: any byte value serves, the cipher hides it; it only varies the first byte.
    random_ ^= random_ << 13;
    random_ ^= random_ >> 17;
    random_ ^= random_ << 5;
    return static_cast<uint8_t>(random_ >> 24);
}

// The result goes into frame_, so it overwrites a received frame held there and any ASCII payload
// pointer into it. A refusal sets the stored frame length to 0.
size_t CProtFrame::Build(uint8_t command, const void* payload, size_t length, BuildFault* fault) {
    BuildFault why = BuildFault::kNone;
    size_t built;
    if (IsBinaryVersion(version_)) {
        built = BuildBinary(command, payload, length, why);
    } else {
        // Versions 2 and 3 are read as version 1 frames; their answers take the same form.
        const int format = version_ == 0 ? 0 : 1;
        built =
            BuildAscii(format, command, id_, payload, length, frame_.data(), frame_.size(), &why);
    }
    if (fault) *fault = why;
    frameLength_ = built;
    return built;
}

size_t CProtFrame::BuildBinary(uint8_t command, const void* payload, size_t length,
                               BuildFault& fault) {
    if (id_ < 0 || id_ > 255) return Refused(&fault, BuildFault::kBadId);
    const size_t header = version_ == 5 ? kCryptHeader : 0;
    const size_t block = header + 2 + length;
    // Of 600 bytes 594 remain for the block: at most 592 of payload in version 4 and 589 in
    // version 5. Stuffing comes later, so WrapBlock can still refuse a block that passes here.
    if (length > work_.size() || block > work_.size() - 6)
        return Refused(&fault, BuildFault::kTooLong);
    // The payload may lie in work_ itself, where VerifyBinary leaves it, so it moves before the
    // header bytes are written over it.
    if (length) std::memmove(work_.data() + header + 2, payload, length);
    if (header) {
        work_[0] = NextRandom();
        work_[1] = kSync[0];
        work_[2] = kSync[1];
    }
    work_[header] = static_cast<uint8_t>(id_);
    work_[header + 1] = command;
    // The key stream moves on only when the frame is really built, so a refused frame leaves
    // both ends in step.
    CRc4 cipher = send_;
    // Enciphering comes before stuffing because the cipher can produce framing bytes; in the other
    // order a bare ETX could end the frame early.
    if (header) cipher.Crypt(work_.data(), block);
    const size_t built = WrapBlock(work_.data(), block, frame_.data(), frame_.size());
    if (built == 0) return Refused(&fault, BuildFault::kTooLong);
    send_ = cipher;
    return built;
}

Check CProtFrame::Verify(size_t length, Frame& frame) {
    return Verify(frame_.data(), length, frame);
}

Check CProtFrame::Verify(const uint8_t* buffer, size_t length, Frame& frame) {
    // Bytes beyond the largest frame are not looked at.
    if (length > kFrameSize) length = kFrameSize;
    if (IsBinaryVersion(version_)) return VerifyBinary(buffer, length, frame);
    return VerifyAscii(version_, buffer, length, frame);
}

Check CProtFrame::VerifyBinary(const uint8_t* buffer, size_t length, Frame& frame) {
    Check check = UnwrapBlock(buffer, length, work_.data(), work_.size());
    if (!check.Good()) return check;
    const size_t header = version_ == 5 ? kCryptHeader : 0;
    size_t n = static_cast<size_t>(check.length);
    // Refused before deciphering: no host builds such a block, and the key streams stay put.
    if (n < header + 2) return With(check, Fault::kShortBlock);
    if (header) {
        // The random byte and the marker are deciphered with the rest. The stream has moved by n
        // bytes even when the marker then differs.
        receive_.Crypt(work_.data(), n);
        if (work_[1] != kSync[0] || work_[2] != kSync[1]) return With(check, Fault::kLostSync);
    }
    const uint8_t* block = work_.data() + header;
    // A version 5 block of 8 bytes leaves 5 here: id, command and 3 of payload.
    n -= header;
    frame.id = block[0];
    frame.command = block[1];
    frame.payload = block + 2;
    frame.length = n - 2;
    return check;
}
