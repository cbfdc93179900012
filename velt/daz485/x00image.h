// Firmware images of the DAZ485 devices: an Intel HEX file loaded at its absolute addresses
// into the line's 8192-byte image buffer, and the checks an image must pass before any
// byte of it goes to a device (range, length, CRC, family, type and version).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace x00image {

constexpr unsigned kBufferSize = 8192;
// The image header sits this far after the image's start.
constexpr unsigned kHeader = 128;
// Files larger than this are no image of a device with 8 KiB of program memory.
constexpr size_t kMaxFileSize = 256 * 1024;

enum Result : int {
    kOk = 0,
    kUnreadable = -1, // missing, unreadable, or not a sound Intel HEX file
    kBadRange = -2,
    kBadLength = -3,
    kBadCrc = -4,
    kBadFamily = -5,
    kBadType = -6,
    kBadVersion = -7,
};

// Program areas and the files that fill them.
constexpr unsigned kLoaderStart = 0x100;
constexpr unsigned kLoaderLimit = 0xBFF;
constexpr unsigned kAppStart = 0xC00;
constexpr unsigned kAppLimit = 0x1DFF;
constexpr const char* kLoaderFile = "x000load.hex";
constexpr const char* kUpdaterFile = "x000xldr.hex";

struct Image {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kBufferSize, 0);
    unsigned low = 0;    // lowest address loaded
    unsigned span = 0;   // from low to one past the highest
    unsigned length = 0; // N of the header, once checked
    uint16_t crc = 0;    // the image's stored CRC, once checked
};

// Loads HEX text: data records at their addresses, up to the end-of-file record, which must
// come. A record with a wrong checksum or bad digits, one that reaches past the buffer, an
// extended address other than 0, and a file without data are refused: kUnreadable.
int Load(const char* text, size_t size, Image& image);

// The checks of a loaded image, in their order; kOk fills length and crc.
int Check(Image& image, unsigned start, unsigned limit, uint8_t family, uint8_t type,
          uint8_t version);

// Reads path, loads and checks it.
int CheckFile(const char* path, unsigned start, unsigned limit, uint8_t family, uint8_t type,
              uint8_t version, Image& image);

// "x%02x%02x%02x.hex": the application for a device model.
std::string AppFileName(uint8_t family, uint8_t type, uint8_t version);

} // namespace x00image
