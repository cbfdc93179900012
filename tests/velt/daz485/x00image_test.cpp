/*
 * Builds firmware images in memory, turns them into Intel HEX text and checks which result code
 * the loader and the checker give for them. ImageBytes makes an image whose header and CRC agree,
 * Hex cuts it into records through Record, and CheckText runs Load and then Check on the text.
 * Most refusal cases start from a good image and spoil one thing, so that the expected code can be
 * traced to that one change. The remaining tests cover the loader's own area, a file that does not
 * exist and the name of an application file.
 */
#include "daz485/x00image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vireo/core/checksum.h"
#include "vireo/core/intel.h"

namespace {

// An image as a device file holds it: header N, family, type, version at start+128, the
// CRC-16/XMODEM of bytes 0..N-1 after them.
std::vector<uint8_t> ImageBytes(unsigned n, uint8_t family, uint8_t type, uint8_t version) {
    // Two bytes more than n, for the CRC. n must be at least 134, or the CRC would overwrite the
    // header fields that end at offset 133.
    std::vector<uint8_t> b(n + 2);
    for (unsigned i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + 1);
    // High byte first: 600 is 0x0258, so 0x02 goes to offset 128 and 0x58 to 129.
    b[128] = static_cast<uint8_t>(n >> 8);
    b[129] = static_cast<uint8_t>(n);
    b[131] = family;
    b[132] = type;
    b[133] = version;
    // Computed after the header is in place, because the header lies inside the bytes it covers.
    const uint16_t crc = Crc16Xmodem(b.data(), n);
    b[n] = static_cast<uint8_t>(crc >> 8);
    b[n + 1] = static_cast<uint8_t>(crc);
    return b;
}

std::string Record(int type, unsigned address, const uint8_t* data, int length) {
    char text[intelhex::kMaxText];
    intelhex::MakeHexRecord(type, address, length, data, text, sizeof text, false);
    return std::string(text) + "\r\n";
}

std::string Hex(const std::vector<uint8_t>& bytes, unsigned start, bool end = true) {
    std::string text;
    // Sixteen bytes to a record: the 602 bytes of a 600-byte image give 37 full records and a last
    // one of 10.
    for (size_t i = 0; i < bytes.size(); i += 16) {
        const int n = static_cast<int>(std::min<size_t>(16, bytes.size() - i));
        text += Record(intelhex::kData, start + static_cast<unsigned>(i), bytes.data() + i, n);
    }
    // Without the end record the text counts as cut off, which one refusal case uses.
    if (end) text += Record(intelhex::kEndOfFile, 0, nullptr, 0);
    return text;
}

int CheckText(const std::string& text, unsigned start = x00image::kAppStart,
              unsigned limit = x00image::kAppLimit) {
    x00image::Image image;
    const int loaded = x00image::Load(text.data(), text.size(), image);
    // Check is meaningful just for an image that loaded, so a load error is returned as it is.
    if (loaded != 0) return loaded;
    return x00image::Check(image, start, limit, 6, 1, 3);
}

TEST(Daz485Image, GoodImagePassesWithItsCrcAndLength) {
    const std::vector<uint8_t> bytes = ImageBytes(600, 6, 1, 3);
    const std::string text = Hex(bytes, x00image::kAppStart);
    x00image::Image image;
    ASSERT_EQ(x00image::Load(text.data(), text.size(), image), 0);
    ASSERT_EQ(x00image::Check(image, x00image::kAppStart, x00image::kAppLimit, 6, 1, 3), 0);
    // The length is N from the header, without the two CRC bytes that follow the image.
    EXPECT_EQ(image.length, 600u);
    EXPECT_EQ(image.crc, bytes[600] << 8 | bytes[601]);
}

TEST(Daz485Image, CorruptImagesAreRefused) {
    const unsigned s = x00image::kAppStart;
    const std::vector<uint8_t> good = ImageBytes(600, 6, 1, 3);
    std::string badSum = Hex(good, s);
    // Characters 0 to 8 of a record are the colon, length, address and type, so 9 is the first
    // data digit. Swapping in another valid digit leaves the record's checksum as the sole error.
    badSum[9] = badSum[9] == '0' ? '1' : '0'; // a data digit of the first record
    std::vector<uint8_t> changed = good;
    // Hex computes the record checksums afresh from the changed bytes, so the text loads and the
    // image CRC has to catch this one.
    changed[300] ^= 0x40;
    std::vector<uint8_t> shortN = good;
    // 0x58 becomes 0x57, so the header says 599 while 602 bytes are present. The CRC would not fit
    // either; the expected kBadLength shows that the length is judged first.
    shortN[129] = static_cast<uint8_t>(shortN[129] - 1);
    const uint8_t high[] = {0x00, 0x01};
    const uint8_t some[4] = {1, 2, 3, 4};
    struct Case {
        const char* what;
        std::string text;
        int result;
    };
    // The image of 0x11FD bytes occupies 0x11FF with its CRC, which is what brings it to the
    // limit. The 100 zero bytes end before offset 128, so there is no length field to read. The
    // family, type and version images carry a correct CRC of their own and so get as far as those
    // comparisons.
    const Case cases[] = {
        {"record checksum", badSum, x00image::kUnreadable},
        {"no end record", Hex(good, s, false), x00image::kUnreadable},
        {"not a record", "garbage\r\n" + Hex(good, s), x00image::kUnreadable},
        {"record past the buffer", Record(intelhex::kData, 0x1FFE, some, 4) + Hex(good, s),
         x00image::kUnreadable},
        {"extended address", Record(intelhex::kLinear, 0, high, 2) + Hex(good, s),
         x00image::kUnreadable},
        {"empty", Record(intelhex::kEndOfFile, 0, nullptr, 0), x00image::kUnreadable},
        {"other start", Hex(good, s + 1), x00image::kBadRange},
        {"stray byte below", Record(intelhex::kData, s - 4, some, 4) + Hex(good, s),
         x00image::kBadRange},
        {"reaches the limit", Hex(ImageBytes(0x11FD, 6, 1, 3), s), x00image::kBadRange},
        {"length field", Hex(shortN, s), x00image::kBadLength},
        {"header outside", Hex(std::vector<uint8_t>(100, 0), s), x00image::kBadLength},
        {"changed byte", Hex(changed, s), x00image::kBadCrc},
        {"family", Hex(ImageBytes(600, 7, 1, 3), s), x00image::kBadFamily},
        {"type", Hex(ImageBytes(600, 6, 2, 3), s), x00image::kBadType},
        {"version", Hex(ImageBytes(600, 6, 1, 4), s), x00image::kBadVersion},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CheckText(c.text), c.result) << c.what;
}

TEST(Daz485Image, LoaderAreaAndMissingFile) {
    const std::string loader = Hex(ImageBytes(1000, 0, 0, 0), x00image::kLoaderStart);
    x00image::Image image;
    ASSERT_EQ(x00image::Load(loader.data(), loader.size(), image), 0);
    // The same checker serves the loader's area; start, limit and the expected numbers are all
    // arguments.
    EXPECT_EQ(x00image::Check(image, x00image::kLoaderStart, x00image::kLoaderLimit, 0, 0, 0), 0);
    EXPECT_EQ(x00image::CheckFile("no-such-image.hex", x00image::kLoaderStart,
                                  x00image::kLoaderLimit, 0, 0, 0, image),
              x00image::kUnreadable);
    // Family, type and version each become two lower-case hex digits.
    EXPECT_EQ(x00image::AppFileName(0x0a, 1, 0x2f), "x0a012f.hex");
}

} // namespace
