/*
 * Turns a file or a text in memory into a list of lines through one shared loop. Load and Parse
 * differ only in the read callback they hand to CLineReader; ReadLines then stops, filters and
 * cuts the same way for both. Each call replaces the list of the call before.
 */
#include "script/scrtext.h"

#include <algorithm>
#include <string>

#include "vireo/core/linereader.h"
#include "vireo/core/string.h"
#include "vireo/platform/plfile.h"

namespace pl = vireo::platform;

namespace {

void ReadLines(std::vector<std::string>& out, CLineReader& reader, std::string_view key,
               std::string_view options) {
    const bool numeric = options.find('n') != std::string_view::npos;
    const bool afterSpace = options.find('s') != std::string_view::npos;
    const std::string keyText(key);
    const int keyNumber = TextToInt(keyText.c_str());
    out.clear();
    std::string line;
    // kMaxLines limits the lines kept, so lines the key skips do not count towards it.
    while (out.size() < CTextFile::kMaxLines && reader.Next(line) == CLineReader::kLine &&
           reader.EndedByLineFeed() && !line.empty()) {
        if (!key.empty()) {
            // With key "7", option 'n' takes "7 A" but not "70 B"; the comparison by prefix takes
            // both.
            const bool taken = numeric ? TextToInt(line.c_str()) == keyNumber
                                       : line.compare(0, key.size(), key) == 0;
            if (!taken) continue;
        }
        if (afterSpace) {
            // "12 Main door" is kept as "Main door"; a line without a space still adds an entry,
            // an empty one.
            const size_t space = line.find(' ');
            out.push_back(space == std::string::npos ? std::string() : line.substr(space + 1));
        } else {
            out.push_back(line);
        }
    }
}

} // namespace

int CTextFile::Load(const std::string& path, std::string_view key, std::string_view options) {
    lines_.clear();
    pl::OsFile file;
    if (file.Open(path.c_str(), pl::OsFile::kRead) != 0) return 1;
    CLineReader reader([&file](char* buffer, size_t size) { return file.Read(buffer, size); },
                       kMaxLine, CLineReader::kSplitLong);
    ReadLines(lines_, reader, key, options);
    return 0;
}

void CTextFile::Parse(std::string_view text, std::string_view key, std::string_view options) {
    size_t pos = 0;
    CLineReader reader(
        [&text, &pos](char* buffer, size_t size) {
            // pos never passes text.size(), so the subtraction cannot wrap; at the end the
            // callback returns 0.
            const size_t n = std::min(size, text.size() - pos);
            text.copy(buffer, n, pos);
            pos += n;
            return static_cast<long>(n);
        },
        kMaxLine, CLineReader::kSplitLong);
    ReadLines(lines_, reader, key, options);
}
