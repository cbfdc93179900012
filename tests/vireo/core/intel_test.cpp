/*
 * Exercises the Intel HEX record code in both directions and in both its text and binary forms.
 * Make builds a record, and Parse decodes one into a result code, a Record and a copy of the data
 * bytes. A result of zero or more is the record type, while the refusals tested here have codes of
 * their own. The tests compare fixed records, send data through both helpers, and then check
 * malformed input and buffers that are too small.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vireo/core/intel.h"

using namespace intelhex;

namespace {

struct Parsed {
    int result;
    Record record;
    std::vector<uint8_t> data;
};

// atRecord says that the text begins just after the start mark; with false the parser has to find
// the mark first. The buffer has one byte beyond kMaxData because a parsed name gets a terminating
// NUL.
Parsed Parse(const std::string& text, bool atRecord = true, bool binary = false) {
    Parsed p;
    uint8_t data[kMaxData + 1];
    p.result =
        ParseHexRecord(text.data(), text.size(), data, sizeof data, p.record, atRecord, binary);
    // The record's length is read only after a successful parse, so a refused record leaves data
    // empty.
    if (p.result >= 0) p.data.assign(data, data + p.record.length);
    return p;
}

std::string Make(int type, unsigned address, const std::vector<uint8_t>& data, bool binary) {
    char out[kMaxText];
    const int n = MakeHexRecord(type, address, static_cast<int>(data.size()), data.data(), out,
                                sizeof out, binary);
    // The failure is reported without ending the test, so the return below must still cope with a
    // negative n.
    EXPECT_GT(n, 0);
    return std::string(out, n > 0 ? static_cast<size_t>(n) : 0);
}

} // namespace

TEST(IntelHex, KnownRecords) {
    EXPECT_EQ(Make(kEndOfFile, 0, {}, false), ":00000001FF");
    EXPECT_EQ(Make(kSegment, 0, {0x10, 0x00}, false), ":020000021000EC");
    // The checksum brings the byte sum to zero modulo 256: 02+00+00+02+10+00 is 14 hex, and 14+EC
    // is 100 hex.
    const Parsed segment = Parse("020000021000EC");
    EXPECT_EQ(segment.result, kSegment);
    EXPECT_EQ(segment.data, (std::vector<uint8_t>{0x10, 0x00}));
    // A line as srec_cat writes it: lower or upper case, with its line end.
    const Parsed line = Parse(":10010000214601360121470136007EFE09D2190140\r\n", false);
    EXPECT_EQ(line.result, kData);
    EXPECT_EQ(line.record.address, 0x0100u);
    EXPECT_EQ(line.record.length, 16);
    EXPECT_EQ(Parse("10010000214601360121470136007efe09d2190140").result, kData);
}

TEST(IntelHex, RoundTripBothForms) {
    std::vector<uint8_t> data;
    // 0 and 255 are the extremes of the one-byte length field.
    for (int length : {0, 1, 16, 128, 255}) {
        data.resize(static_cast<size_t>(length));
        for (int i = 0; i < length; ++i)
            data[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 37 + length);
        for (bool binary : {false, true}) {
            const std::string record = Make(kData, 0xBEEF, data, binary);
            // Text takes a colon, 8 header digits and 2 checksum digits around two digits per
            // byte: 16 bytes give 43 characters. Binary takes a start byte, a length, two address
            // bytes, a type and a checksum: 16 bytes give 22.
            EXPECT_EQ(record.size(), binary ? data.size() + 6 : 2 * data.size() + 11);
            const Parsed p = Parse(record, false, binary);
            ASSERT_EQ(p.result, kData) << length << " " << binary;
            EXPECT_EQ(p.record.address, 0xBEEFu);
            EXPECT_EQ(p.data, data);
        }
    }
}

TEST(IntelHex, Refusals) {
    // Only the first case makes the parser search for a start mark; the others start at the length
    // field, so the error comes from the record itself.
    const struct {
        std::string text;
        bool atRecord;
        int expected;
    } cases[] = {
        {"no start here", false, kNoStart},
        {"00000001FG", true, kBadDigit},
        {"00000001FE", true, kBadChecksum},
        {"0000000", true, kBadLength},      // cut inside the checksum
        {"0400000001", true, kBadLength},   // announces 4 data bytes, carries none
        {"00000001FF00", true, kBadLength}, // more than the record holds
        {"", true, kBadLength},
        {"00000001FF\rX", true, kBadDigit},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Parse(c.text, c.atRecord).result, c.expected) << c.text;
    // The binary twin: a length byte that claims more than the bytes there.
    const std::string cut("\x05\x00\x00\x00\x01", 5);
    EXPECT_EQ(Parse(cut, true, true).result, kBadLength);
}

TEST(IntelHex, NameIsTerminatedAndRoomIsChecked) {
    const std::string record = Make(kReceive, 0, {'a', '.', 'h', 'x'}, false);
    // The buffer is not cleared, so the string comparison below relies on the parser writing the
    // NUL.
    uint8_t data[8];
    Record r;
    ASSERT_EQ(
        ParseHexRecord(record.data() + 1, record.size() - 1, data, sizeof data, r, true, false),
        kReceive);
    EXPECT_STREQ(reinterpret_cast<char*>(data), "a.hx");
    // Four data bytes and the NUL need five.
    EXPECT_EQ(ParseHexRecord(record.data() + 1, record.size() - 1, data, 4, r, true, false),
              kBadLength);
    // Four data bytes need 19 characters as text, so eight are refused with -1.
    char small[8];
    EXPECT_EQ(MakeHexRecord(kData, 0, 4, data, small, sizeof small, false), -1);
}
