// Import files come from the host and from scripts: any bytes must cut into the same lines
// whatever the read sizes, no line handed out may pass the limit, and an over-long line must
// never come back as a shorter line that could read as a command of its own.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "vireo/core/filedata.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

using Lines = std::vector<std::pair<int, std::string>>;

// The lines of text, read step bytes at a time.
Lines ReadLines(std::string_view text, size_t step) {
    size_t pos = 0;
    CLineReader reader(
        [&](char* buffer, size_t size) -> long {
            const size_t n = std::min({step, size, text.size() - pos});
            std::memcpy(buffer, text.data() + pos, n);
            pos += n;
            return static_cast<long>(n);
        },
        kImportLineMax + 1); // as the import reads: room for a carriage return
    Lines lines;
    std::string line;
    for (CLineReader::Result r; (r = reader.Next(line)) != CLineReader::kEnd;) {
        Require(r == CLineReader::kLine || r == CLineReader::kTooLong);
        lines.emplace_back(r, line);
    }
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the read size, so that lines cross read boundaries everywhere.
    const size_t step = 1 + data[0] % 97;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    const Lines lines = ReadLines(text, step);
    Require(lines == ReadLines(text, 64 * 1024));

    // The lines and their line feeds account for every byte of the text.
    size_t bytes = 0;
    for (const auto& [result, line] : lines) {
        Require(line.find('\n') == std::string::npos);
        if (result == CLineReader::kTooLong) {
            Require(line.empty());
            const size_t end = text.find('\n', bytes);
            const size_t length = (end == std::string::npos ? text.size() : end) - bytes;
            Require(length > kImportLineMax + 1);
            bytes += length + 1;
            continue;
        }
        Require(line.size() <= kImportLineMax + 1);
        Require(text.substr(bytes, line.size()) == line);
        bytes += line.size() + 1;

        CTokenString tokens;
        char command = 0;
        const ImportLine kind = ParseImportLine(line, tokens, command);
        const bool cr = !line.empty() && line.back() == '\r';
        Require((kind == ImportLine::kTooLong) == (line.size() - cr > kImportLineMax));
        if (kind == ImportLine::kTooLong) continue;
        if (kind == ImportLine::kEnd) {
            Require(tokens.GetNumToken() == 0);
            continue;
        }
        Require(tokens.GetNumToken() > 0);
        Require(static_cast<unsigned char>(command) ==
                std::toupper(static_cast<unsigned char>(tokens.Get(0)[0])));
        Require(!std::islower(static_cast<unsigned char>(command)));
    }
    Require(bytes >= text.size() && bytes <= text.size() + 1);
    return 0;
}
