// vireo_digest ALGO [HEXKEY]: reads data from standard input and prints the framework's
// checksum (or RC4 ciphertext) in lower-case hexadecimal, so that independent
// implementations can be compared with it from a script.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vireo/core/checksum.h"
#include "vireo/core/des.h"
#include "vireo/core/md5.h"
#include "vireo/core/rc4.h"
#include "vireo/core/string.h"

namespace {

// Reads standard input to its end, then picks the algorithm from the first argument and prints the
// result as text. Because the data is read first, an unknown name is reported only after the input
// closes. ParseKey decodes the hexadecimal keys and also the lines of md5lines. Wrong arguments
// end through Usage with status 2, a key refused by the RC4 object with status 1.
std::vector<uint8_t> ReadAll(std::FILE* in) {
    std::vector<uint8_t> data;
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0)
        data.insert(data.end(), buffer, buffer + n);
    return data;
}

// Appends to key without clearing it, so callers pass an empty vector; after a failure it may hold
// the bytes decoded so far. "0aff" gives 10 and 255, "0af" is refused for its odd length, and an
// empty text succeeds with no bytes.
bool ParseKey(const char* hex, std::vector<uint8_t>& key) {
    const size_t length = std::strlen(hex);
    if (length % 2 != 0) return false;
    for (size_t i = 0; i < length; i += 2) {
        const int64_t byte = ParseHex(std::string_view(hex + i, 2));
        if (byte < 0) return false;
        key.push_back(static_cast<uint8_t>(byte));
    }
    return true;
}

int Usage() {
    std::fprintf(stderr, "usage: vireo_digest crc32|crc16modbus|crc16ccitt|crc16xmodem|luhn|"
                         "rc4 HEXKEY|md5|md5lines|des HEXKEY|desrfb HEXKEY < data\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string algo = argv[1];
    const std::vector<uint8_t> data = ReadAll(stdin);
    if (algo == "crc32") {
        std::printf("%08x\n", Crc32(data.data(), data.size()));
    } else if (algo == "crc16modbus") {
        std::printf("%04x\n", Crc16(data.data(), data.size()));
    } else if (algo == "crc16ccitt") {
        std::printf("%04x\n", Crc16Ccitt(data.data(), data.size()));
    } else if (algo == "crc16xmodem") {
        std::printf("%04x\n", Crc16Xmodem(data.data(), data.size()));
    } else if (algo == "luhn") {
        std::printf("%c\n", LuhnDigit(reinterpret_cast<const char*>(data.data()), data.size()));
    } else if (algo == "md5") {
        std::printf("%s\n", Md5Hex(data.data(), data.size()).c_str());
    } else if (algo == "md5lines") {
        // One digest per input line of hexadecimal data: many inputs in one run.
        std::string line;
        // The newline triggers the digest, so every line must end in one. An empty line yields the
        // digest of zero bytes.
        for (uint8_t c : data) {
            if (c != '\n') {
                line += static_cast<char>(c);
                continue;
            }
            std::vector<uint8_t> bytes;
            if (!ParseKey(line.c_str(), bytes)) return Usage();
            std::printf("%s\n", Md5Hex(bytes.data(), bytes.size()).c_str());
            line.clear();
        }
    } else if (algo == "des" || algo == "desrfb") {
        // Enciphers whole 8-byte blocks; the RFB form takes the key's bits low first.
        std::vector<uint8_t> key;
        // argc is tested first, as argv[2] may be absent. The key must be 16 hexadecimal digits,
        // and no padding is added: 16 bytes of data pass, 15 are refused.
        if (argc < 3 || !ParseKey(argv[2], key) || key.size() != 8 || data.size() % 8 != 0)
            return Usage();
        CDes des;
        des.SetKey(key.data(), CDes::kEncrypt,
                   algo == "des" ? CDes::kStandard : CDes::kLowBitFirst);
        for (size_t i = 0; i < data.size(); i += 8) {
            uint8_t out[8];
            des.Block(data.data() + i, out);
            for (uint8_t b : out)
                std::printf("%02x", b);
        }
        std::printf("\n");
    } else if (algo == "rc4") {
        std::vector<uint8_t> key;
        if (argc < 3 || !ParseKey(argv[2], key)) return Usage();
        CRc4 rc4;
        // An empty key argument gets through ParseKey, so it is SetKey that turns it down.
        if (rc4.SetKey(key.data(), key.size()) != 0) {
            std::fprintf(stderr, "vireo_digest: empty key refused\n");
            return 1;
        }
        // Crypt works in place, and data is const.
        std::vector<uint8_t> out = data;
        rc4.Crypt(out.data(), out.size());
        std::string hex;
        hex.reserve(out.size() * 2);
        for (uint8_t b : out) {
            // For 0x3f the shift gives 3; the second call passes the whole byte and relies on
            // HexChar using only its low four bits.
            hex += static_cast<char>(std::tolower(HexChar(b >> 4)));
            hex += static_cast<char>(std::tolower(HexChar(b)));
        }
        std::printf("%s\n", hex.c_str());
    } else {
        return Usage();
    }
    return 0;
}
