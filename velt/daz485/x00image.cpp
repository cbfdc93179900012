/*
 * Turns an Intel HEX file into a checked firmware image in memory. The file is read whole under a
 * size limit, its records are copied to their absolute addresses, and the extent they cover is
 * then compared with the program area and with the header inside the image. The first failure ends
 * the work with its own result code. Length and CRC are filled in only after the last check has
 * passed.
 */
#include "daz485/x00image.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "vireo/core/checksum.h"
#include "vireo/core/intel.h"
#include "vireo/platform/plfile.h"

namespace pl = vireo::platform;

namespace x00image {

namespace {

// One line of the file, without its line end and surrounding blanks; empty lines are none.
bool NextLine(const char* text, size_t size, size_t& pos, const char*& line, size_t& length) {
    // The returned line points into the text and has no terminator, so its length must be used. A
    // last line without a newline still counts.
    while (pos < size) {
        size_t end = pos;
        while (end < size && text[end] != '\n')
            ++end;
        size_t a = pos, b = end;
        pos = end < size ? end + 1 : end;
        while (a < b && (text[a] == ' ' || text[a] == '\t' || text[a] == '\r'))
            ++a;
        while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t' || text[b - 1] == '\r'))
            --b;
        if (a == b) continue;
        line = text + a;
        length = b - a;
        return true;
    }
    return false;
}

} // namespace

int Load(const char* text, size_t size, Image& image) {
    // Gaps between records read as 0 and enter the CRC that way. A refusal can leave the image
    // partly filled, so it is usable only after kOk.
    std::fill(image.bytes.begin(), image.bytes.end(), 0);
    image.low = kBufferSize;
    unsigned high = 0;
    size_t pos = 0;
    const char* line = nullptr;
    size_t length = 0;
    bool ended = false;
    while (!ended && NextLine(text, size, pos, line, length)) {
        if (line[0] != ':') return kUnreadable;
        uint8_t data[intelhex::kMaxData + 1];
        intelhex::Record record;
        const int type =
            intelhex::ParseHexRecord(line, length, data, sizeof data, record, false, false);
        if (type < 0) return kUnreadable;
        switch (type) {
        case intelhex::kData: {
            const unsigned end = record.address + static_cast<unsigned>(record.length);
            if (end > kBufferSize) return kUnreadable;
            std::copy(data, data + record.length, image.bytes.begin() + record.address);
            // Empty data records must not widen the extent. Sixteen bytes at 0xC00 and sixteen at
            // 0xC10 give low 0xC00, high 0xC20 and span 0x20.
            if (record.length > 0) {
                image.low = std::min(image.low, record.address);
                high = std::max(high, end);
            }
            break;
        }
        case intelhex::kEndOfFile:
            ended = true;
            break;
        case intelhex::kSegment:
        case intelhex::kLinear:
            // The addresses of a device image are absolute below 8 KiB: a base other than 0
            // would put the data somewhere else than where it is copied.
            if (record.length != 2 || data[0] != 0 || data[1] != 0) return kUnreadable;
            break;
        default:
            break;
        }
    }
    // Without the end record the file may be cut short; high is still 0 when no data byte was
    // loaded.
    if (!ended || high == 0) return kUnreadable;
    image.span = high - image.low;
    return kOk;
}

int Check(Image& image, unsigned start, unsigned limit, uint8_t family, uint8_t type,
          uint8_t version) {
    // The limit itself is excluded: an application at 0xC00 with limit 0x1DFF may span at most
    // 0x11FE bytes.
    if (image.low != start || start + image.span >= limit || start + image.span > kBufferSize)
        return kBadRange;
    // The header must lie inside the image, before its CRC.
    if (image.span < kHeader + 6 + 2) return kBadLength;
    const uint8_t* b = image.bytes.data() + start;
    // The header stores N with its high byte first. N counts the bytes before the two CRC bytes,
    // so a span of 0x402 needs N = 0x400, with the CRC at offsets 0x400 and 0x401.
    const unsigned n = static_cast<unsigned>(b[kHeader]) << 8 | b[kHeader + 1];
    if (n + 2 != image.span) return kBadLength;
    const uint16_t crc = Crc16Xmodem(b, n);
    const uint16_t stored = static_cast<uint16_t>(b[n] << 8 | b[n + 1]);
    if (crc != stored) return kBadCrc;
    if (b[kHeader + 3] != family) return kBadFamily;
    if (b[kHeader + 4] != type) return kBadType;
    if (b[kHeader + 5] != version) return kBadVersion;
    image.length = n;
    image.crc = stored;
    return kOk;
}

int CheckFile(const char* path, unsigned start, unsigned limit, uint8_t family, uint8_t type,
              uint8_t version, Image& image) {
    pl::OsFile file;
    if (path == nullptr || file.Open(path, pl::OsFile::kRead) != 0) return kUnreadable;
    std::string text;
    char buffer[4096];
    long n;
    while ((n = file.Read(buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
        // Tested after each block, so an oversized file is given up at most one buffer past the
        // limit.
        if (text.size() > kMaxFileSize) return kUnreadable;
    }
    // A read error also ends the loop; only 0 means the whole file was read.
    if (n < 0) return kUnreadable;
    const int loaded = Load(text.data(), text.size(), image);
    if (loaded != kOk) return loaded;
    return Check(image, start, limit, family, type, version);
}

// Family 6, type 1, version 0x12 gives "x060112.hex". The hex digits are lower case, which matters
// where file names are case-sensitive.
std::string AppFileName(uint8_t family, uint8_t type, uint8_t version) {
    char name[16];
    std::snprintf(name, sizeof name, "x%02x%02x%02x.hex", family, type, version);
    return name;
}

} // namespace x00image
