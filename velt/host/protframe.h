// The wire rules of the host byte protocol: frames of versions 0 to 5, their checks, byte
// stuffing and the cipher layer of version 5. Free of the framework's objects and of the log,
// so the host library compiles the same source and speaks exactly the terminal's frames.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "vireo/core/rc4.h"

namespace protframe {

constexpr size_t kFrameSize = 600;
constexpr uint8_t kDollar = 0x24;
constexpr uint8_t kCarriageReturn = 0x0D;
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kDle = 0x10;
// First two block bytes after the random one in version 5; the host uses the same pair.
constexpr uint8_t kSync[2] = {0xA5, 0x5A};
// Bytes ahead of the id in a block: the random byte and the sync marker (version 5 only).
constexpr size_t kCryptHeader = 3;

// Why a received buffer was refused; each has its own report (FormatCheck).
enum class Fault : uint8_t {
    kNone,
    kShortBuffer, // fewer than 6 bytes read
    kNoDollar,    // no "$" in the buffer
    kNoReturn,    // no carriage return after the "$"
    kShortAscii,  // fewer than 4 bytes between "$" and carriage return
    kNoCheckRoom, // 4 bytes: no room for both characters of the folded CRC
    kBadLuhn,     // version 0 check character differs
    kBadFolded,   // versions 1 to 3 check characters differ
    kNoStx,       // no STX in the buffer
    kNoEtx,       // no unescaped ETX followed by the 4 CRC bytes
    kBadCrc32,    // CRC-32 of the stuffed block differs
    kBadEscape,   // DLE before a byte that needs no escape
    kShortBlock,  // block too short for the id and the command
    kLongBlock,   // unstuffed block longer than the work buffer
    kLostSync,    // deciphered sync marker differs
    kNoVersion,   // the version has no frame format
};

// The verdict on a received buffer, with the numbers its report shows.
struct Check {
    Fault fault = Fault::kNone;
    int read = 0;          // bytes in the buffer
    int offset = 0;        // offset of the STX
    int length = 0;        // ETX-STX distance, stuffed or unstuffed block length
    uint32_t received = 0; // CRC-32 carried by the frame
    uint32_t computed = 0; // CRC-32 of the stuffed block
    int escaped = 0;       // the byte after a bad DLE
    bool Good() const { return fault == Fault::kNone; }
};

// A verified frame. The payload points into the buffer that was verified (ASCII) or into the
// codec's work buffer (binary) and is not terminated; it stays valid until the next call.
struct Frame {
    int id = 0;
    uint8_t command = 0;
    const uint8_t* payload = nullptr;
    size_t length = 0;
};

// Why a frame was not built.
enum class BuildFault : uint8_t {
    kNone,
    kTooLong,      // the frame would not fit in the buffer
    kBadId,        // id outside 00..99 (ASCII) or 0..255 (binary)
    kReturnInText, // carriage return in an ASCII payload would end the frame early
    kNoVersion,    // the version has no frame format
};

// Levels of the reports: the numbers of the framework's log levels, without its header.
constexpr int kReportWarning = 4;
constexpr int kReportNotice = 5;
constexpr int kReportDebug = 7;

// Writes the report of a refused buffer into out and returns its level.
int FormatCheck(const Check& check, char* out, size_t size);
const char* BuildFaultText(BuildFault fault);

// The version-1 check: the two bytes of the CRC-16/MODBUS of the data added modulo 256.
uint8_t FoldedCrc(const void* data, size_t length);

// Frame of version 0 (Luhn character) or 1 (folded CRC) into out; its length, or 0 with the
// reason in fault when it does not fit or cannot be built.
size_t BuildAscii(int version, uint8_t command, int id, const void* payload, size_t length,
                  uint8_t* out, size_t size, BuildFault* fault = nullptr);
// Verifies an ASCII buffer as version 0 (Luhn) or 1 to 3 (folded CRC).
Check VerifyAscii(int version, const uint8_t* buffer, size_t length, Frame& frame);

// Byte-stuffs block into STX, block, ETX and the CRC-32 least significant byte first; the
// frame length, or 0 when it would not fit in size bytes.
size_t WrapBlock(const uint8_t* block, size_t length, uint8_t* out, size_t size);
// Finds STX..ETX in buffer, checks the CRC-32 and unstuffs the block into work; on success
// check.length is the unstuffed length. Nothing is deciphered here.
Check UnwrapBlock(const uint8_t* buffer, size_t length, uint8_t* work, size_t size);

} // namespace protframe

// CProtFrame: the frame codec of one protocol engine: current and configured version, the two
// version-5 key streams and the two fixed frame and work buffers; builds and verifies frames.
class CProtFrame {
public:
    static constexpr const char* kDefaultKey = "TWERL";
    static constexpr size_t kFrameSize = protframe::kFrameSize;

    // Starts in the configured version; key is the text of the version-5 key (an empty one
    // stands for the default key, since the cipher cannot be keyed with nothing).
    CProtFrame(int configuredVersion, int id, const char* key = kDefaultKey);

    static bool IsKnownVersion(int version) { return version >= 0 && version <= 5; }
    static bool IsBinaryVersion(int version) { return version == 4 || version == 5; }

    // Current version = version, the key streams restart when it is 5. 1 (nothing changed)
    // for a version without frames.
    int Switch(int version);
    void RestartCiphers();

    int GetVersion() const { return version_; }
    int GetConfiguredVersion() const { return configured_; }
    int GetId() const { return id_; }
    void SetId(int id) { id_ = id; }
    // Fixes the first byte of version-5 blocks, for replays and golden frames; -1 draws it
    // from the generator again.
    void SetRandomByte(int byte) { fixedRandom_ = byte; }

    // Builds the frame of the current version in the frame buffer: its length, or 0 with the
    // reason in fault. Versions 2 and 3 answer in the version-1 format they are read in.
    size_t Build(uint8_t command, const void* payload, size_t length,
                 protframe::BuildFault* fault = nullptr);
    // Verifies the first length bytes of the frame buffer, or of another buffer, in the current
    // version. Version 5 advances the receive key stream once the CRC and stuffing are good.
    protframe::Check Verify(size_t length, protframe::Frame& frame);
    protframe::Check Verify(const uint8_t* buffer, size_t length, protframe::Frame& frame);

    uint8_t* FrameBuffer() { return frame_.data(); }
    const uint8_t* FrameBuffer() const { return frame_.data(); }
    size_t GetFrameLength() const { return frameLength_; }
    uint8_t* WorkBuffer() { return work_.data(); }

private:
    size_t BuildBinary(uint8_t command, const void* payload, size_t length,
                       protframe::BuildFault& fault);
    protframe::Check VerifyBinary(const uint8_t* buffer, size_t length, protframe::Frame& frame);
    uint8_t NextRandom();

    int version_;
    int configured_;
    int id_;
    std::string key_;
    CRc4 receive_;
    CRc4 send_;
    uint32_t random_;
    int fixedRandom_ = -1;
    size_t frameLength_ = 0;
    std::array<uint8_t, kFrameSize> frame_{};
    std::array<uint8_t, kFrameSize> work_{};
};
