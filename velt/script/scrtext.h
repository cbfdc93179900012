// CTextFile: a text file read into a list of lines, chosen by a key and cut by options, for
// the item fields and DISPFILE.
#pragma once
#include <string>
#include <string_view>
#include <vector>

class CTextFile {
public:
    // Longest line taken; reading stops at a longer one.
    static constexpr size_t kMaxLine = 1023;
    // Lines kept at most: a list never grows past what a display could page through.
    static constexpr size_t kMaxLines = 65536;

    // Reads path: lines up to the first empty one, or the first not ended by a line feed
    // (a last line without a line end is not taken). With a key, a line is taken only when it
    // begins with it (option 'n': when its leading integer equals the key's); option 's' keeps
    // the text after the line's first space. 1 when the file cannot be read (the list is then
    // empty).
    int Load(const std::string& path, std::string_view key = {}, std::string_view options = {});
    // The same over text in memory.
    void Parse(std::string_view text, std::string_view key = {}, std::string_view options = {});

    const std::vector<std::string>& Lines() const { return lines_; }

private:
    std::vector<std::string> lines_;
};
