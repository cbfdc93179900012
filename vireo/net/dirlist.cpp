/*
 * Turns directory entries into the text of a listing: MakeListing filters them with WildMatch,
 * formats one line for each match and adds up the counts and bytes that Summary prints with
 * grouped digits.
 */
#include "vireo/net/dirlist.h"

#include <cctype>
#include <cstdio>

#include "vireo/core/datetime.h"

bool WildMatch(const char* pattern, const char* name) {
    for (; *pattern != 0; ++pattern, ++name) {
        // The rest of the pattern is tried at each tail of name, the empty one included: "a*c" on
        // "abc" tries "bc", then "c", which matches.
        if (*pattern == '*') {
            for (const char* rest = name;; ++rest) {
                if (WildMatch(pattern + 1, rest)) return true;
                if (*rest == 0) return false;
            }
        }
        if (*name == 0) return false;
        if (*pattern != '?' && std::tolower(static_cast<unsigned char>(*pattern)) !=
                                   std::tolower(static_cast<unsigned char>(*name)))
            return false;
    }
    return *name == 0;
}

std::string GroupedDigits(int64_t value) {
    const std::string digits = std::to_string(value);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        const size_t left = digits.size() - i;
        // A dot goes in where the digits left are a multiple of three: 1234567 gives "1.234.567".
        // The sign test keeps -123 from becoming "-.123".
        if (i > 0 && left % 3 == 0 && digits[i - 1] != '-') out.push_back('.');
        out.push_back(digits[i]);
    }
    return out;
}

std::string DirListing::Summary() const {
    char text[128];
    std::snprintf(text, sizeof text, "%s Byte(s) in %d file(s) and %d directorie(s)",
                  GroupedDigits(bytes).c_str(), files, dirs);
    return text;
}

DirListing MakeListing(const std::vector<vireo::platform::DirEntry>& entries, const char* pattern) {
    DirListing out;
    for (const auto& e : entries) {
        if (!WildMatch(pattern, e.name.c_str())) continue;
        BrokenTime tm;
        ToLocal(e.modified, &tm);
        char when[32];
        FormatTime(when, sizeof when, "%d/%m/%Y %H:%M:%S", tm);
        char size[48] = "";
        if (!e.directory)
            std::snprintf(size, sizeof size, "%20s Byte", GroupedDigits(e.size).c_str());
        char line[400];
        // The name is cut to 15 characters for display only; the pattern was matched against the
        // whole name.
        std::snprintf(line, sizeof line, "%s %-15.15s %s", when, e.name.c_str(), size);
        out.lines.emplace_back(line);
        if (e.directory) {
            ++out.dirs;
        } else {
            ++out.files;
            out.bytes += e.size;
        }
    }
    return out;
}
