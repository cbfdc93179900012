// protframe_tool: runs one frame codec from commands on standard input, one per line, and
// prints one line per command, so a script can hold the codec against another implementation.
// Built from the wire-rule sources alone, as the host library builds them.
//   new VERSION ID KEYHEX   a fresh codec ("-" for the default key)
//   random BYTE             fixes the first byte of version-5 blocks
//   switch VERSION          prints 0, or 1 when refused
//   restart                 restarts both key streams
//   build CMDHEX DATAHEX    prints "frame HEX" or "refused FAULT" ("-" for no data)
//   verify HEX              prints "ok ID CMDHEX DATAHEX" or "fault" and the report
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/protframe.h"

namespace {

bool FromHex(const std::string& text, std::vector<uint8_t>& out) {
    out.clear();
    if (text == "-") return true;
    if (text.size() % 2) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned value;
        if (std::sscanf(text.c_str() + i, "%2x", &value) != 1) return false;
        out.push_back(static_cast<uint8_t>(value));
    }
    return true;
}

std::string ToHex(const uint8_t* p, size_t n) {
    if (n == 0) return "-";
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", p[i]);
        out += two;
    }
    return out;
}

} // namespace

int main() {
    std::unique_ptr<CProtFrame> codec;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string op, a, b;
        in >> op >> a >> b;
        std::vector<uint8_t> x, y;
        if (op == "new") {
            std::string key;
            in >> key;
            FromHex(key, x);
            const std::string text(x.begin(), x.end());
            codec = std::make_unique<CProtFrame>(
                std::stoi(a), std::stoi(b), key == "-" ? CProtFrame::kDefaultKey : text.c_str());
            std::cout << "0\n";
        } else if (!codec) {
            std::cout << "error no codec\n";
        } else if (op == "random") {
            codec->SetRandomByte(std::stoi(a));
            std::cout << "0\n";
        } else if (op == "switch") {
            std::cout << codec->Switch(std::stoi(a)) << "\n";
        } else if (op == "restart") {
            codec->RestartCiphers();
            std::cout << "0\n";
        } else if (op == "build" && FromHex(a, x) && x.size() == 1 && FromHex(b, y)) {
            protframe::BuildFault fault;
            const size_t n = codec->Build(x[0], y.data(), y.size(), &fault);
            if (n) {
                std::cout << "frame " << ToHex(codec->FrameBuffer(), n) << "\n";
            } else {
                std::cout << "refused " << static_cast<int>(fault) << "\n";
            }
        } else if (op == "verify" && FromHex(a, x)) {
            protframe::Frame frame;
            const protframe::Check check = codec->Verify(x.data(), x.size(), frame);
            if (check.Good()) {
                std::cout << "ok " << frame.id << " " << ToHex(&frame.command, 1) << " "
                          << ToHex(frame.payload, frame.length) << "\n";
            } else {
                char text[128];
                protframe::FormatCheck(check, text, sizeof text);
                std::cout << "fault " << text << "\n";
            }
        } else {
            std::cout << "error " << line << "\n";
        }
    }
    return 0;
}
