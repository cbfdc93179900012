// INI text comes from config.ini, which users edit and hosts download: any bytes must read
// and rewrite without fault, a value set must read back as set, and a rewritten file must
// split into the same lines again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vireo/core/inifiles.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines = ini::SplitLines(input);
    for (const std::string& line : lines)
        Require(!line.empty() && line.find_first_of("\r\n") == std::string::npos);

    // Section, key and value taken from the input's first line, when they can be written.
    std::string section = "S", key = "K", value = lines.empty() ? "" : lines[0];
    std::string found;
    ini::Find(lines, section, key, &found);
    if (!lines.empty()) {
        std::string_view name;
        if (ini::SectionOf(lines[0], &name) && !name.empty() &&
            name.find(']') == std::string_view::npos)
            section = std::string(name);
    }

    ini::Set(lines, section, key, value);
    std::string got;
    Require(ini::Find(lines, section, key, &got) && got == value);
    Require(ini::Unquote(ini::Quote(value)) == value);

    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    Require(ini::SplitLines(text) == lines);
    (void)ini::TextToInt(input);
    return 0;
}
