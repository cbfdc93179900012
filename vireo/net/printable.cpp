/*
 * Keeps bytes 0x20 to 0x7E as they are and writes each other byte as four characters, so a tab
 * becomes \x09.
 */
#include "vireo/net/printable.h"

#include <cstdio>

std::string PrintableText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F) {
            out.push_back(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        }
    }
    return out;
}
