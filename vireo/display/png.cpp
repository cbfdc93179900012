/*
 * Turns an 8-bit palette image into the bytes of a PNG and writes them to a file. EncodePng puts
 * down the signature and then, through PutChunk, the header, palette, pixel and end chunks in the
 * order the format demands. The pixel rows travel in a zlib stream of stored blocks, so no
 * compressor is needed and the output is slightly larger than the raw pixels. WritePng encodes in
 * memory first and hands over the finished bytes in one piece.
 */
#include "vireo/display/png.h"

#include <algorithm>
#include <string>

#include "vireo/core/checksum.h"
#include "vireo/core/safefile.h"
#include "vireo/display/graph.h"

namespace {

// A stored deflate block holds at most this many bytes.
constexpr size_t kStoredBlock = 65535;

void PutBe32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

// The length counts the data alone, while the checksum covers type and data but not the length,
// hence start is taken after the length. An empty chunk comes to 12 bytes: 4 of length, 4 of type,
// 4 of checksum.
void PutChunk(std::vector<uint8_t>& out, const char type[4], const std::vector<uint8_t>& data) {
    PutBe32(out, static_cast<uint32_t>(data.size()));
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    PutBe32(out, Crc32(out.data() + start, out.size() - start));
}

uint32_t Adler32(const std::vector<uint8_t>& data) {
    uint32_t a = 1, b = 0;
    for (uint8_t byte : data) {
        // Reducing at each byte keeps both sums within 16 bits. The bytes 1, 2 give a = 4 and b =
        // 6, so the result is 0x00060004.
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    return b << 16 | a;
}

// A zlib stream of stored (uncompressed) blocks.
std::vector<uint8_t> ZlibStored(const std::vector<uint8_t>& raw) {
    std::vector<uint8_t> out = {0x78, 0x01};
    size_t pos = 0;
    // The body runs once even for empty input, as the stream needs a final block. 70000 bytes
    // become blocks of 65535 and 4465, the second marked last.
    do {
        const size_t n = std::min(kStoredBlock, raw.size() - pos);
        const bool last = pos + n == raw.size();
        out.push_back(last ? 1 : 0);
        out.push_back(static_cast<uint8_t>(n));
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(~n));
        out.push_back(static_cast<uint8_t>(~n >> 8));
        out.insert(out.end(), raw.begin() + static_cast<long>(pos),
                   raw.begin() + static_cast<long>(pos + n));
        pos += n;
    } while (pos < raw.size());
    PutBe32(out, Adler32(raw));
    return out;
}

} // namespace

std::vector<uint8_t> EncodePng(const CPageImage& image) {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<uint8_t> out(kSignature, kSignature + 8);

    std::vector<uint8_t> header;
    PutBe32(header, static_cast<uint32_t>(image.width));
    PutBe32(header, static_cast<uint32_t>(image.height));
    header.insert(header.end(),
                  {8, 3, 0, 0, 0}); // 8 bits, palette, deflate, filter 0, no interlace
    PutChunk(out, "IHDR", header);

    std::vector<uint8_t> palette(&image.palette[0][0], &image.palette[0][0] + 256 * 3);
    PutChunk(out, "PLTE", palette);

    std::vector<uint8_t> raw;
    raw.reserve(static_cast<size_t>(image.width + 1) * image.height);
    for (int y = 0; y < image.height; ++y) {
        raw.push_back(0); // filter: none
        const auto row = image.pixels.begin() + static_cast<long>(y) * image.width;
        raw.insert(raw.end(), row, row + image.width);
    }
    PutChunk(out, "IDAT", ZlibStored(raw));
    PutChunk(out, "IEND", {});
    return out;
}

int WritePng(const char* path, const CPageImage& image) {
    const std::vector<uint8_t> bytes = EncodePng(image);
    // A viewer or a test reading the screenshot while the next one is written sees a whole image.
    const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return ReplaceFile(path, data) == CSafeFile::kFailed ? 1 : 0;
}
