/*
 * Reads and rewrites text files of sections, keys and values. SplitLines turns the text into a
 * vector of lines, SectionOf and KeyOf classify a line, and Find and Set use them to read or
 * change an entry in the first section with a matching name. Nothing is cached: each getter reads
 * the whole file again through Lookup. Writers hand their edits to Write, which under a
 * process-wide lock reads the current lines, applies the edits and replaces the file through a
 * temporary beside it. Names match without regard to case, but blanks in them count.
 */
#include "vireo/core/inifiles.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "vireo/platform/plfile.h"

namespace pl = vireo::platform;

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// tolower is undefined for negative values, which bytes above 127 give where char is signed, hence
// the casts. The size test comes first so that equal cannot run past the end of b.
bool SameNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

size_t FirstNonBlank(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && IsBlank(s[i]))
        ++i;
    return i;
}

// Index of the first header named section, or lines.size().
size_t FindSection(const std::vector<std::string>& lines, std::string_view section) {
    std::string_view name;
    for (size_t i = 0; i < lines.size(); ++i)
        if (ini::SectionOf(lines[i], &name) && SameNoCase(name, section)) return i;
    return lines.size();
}

// Index of the header after the section that starts at begin, or lines.size().
size_t SectionEnd(const std::vector<std::string>& lines, size_t begin) {
    std::string_view name;
    for (size_t i = begin + 1; i < lines.size(); ++i)
        if (ini::SectionOf(lines[i], &name)) return i;
    return lines.size();
}

bool IsKeyLine(std::string_view line, std::string_view key) {
    std::string_view k;
    return ini::KeyOf(line, &k) && SameNoCase(k, key);
}

// One rewrite at a time in the process: every rewrite uses the same temporary name.
std::mutex rewriteMutex;

} // namespace

namespace ini {

// CR and LF each end a line and empty pieces are dropped, so CRLF needs no special case. Blank
// lines are therefore gone once Write puts the lines back.
std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // Running one step past the last character flushes a final line that has no line break.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
            if (i > start) lines.emplace_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return lines;
}

// The name is a view into line and lives only as long as its text. Blanks may come before the
// bracket and anything after the closing one: " [net] x" names net.
bool SectionOf(std::string_view line, std::string_view* name) {
    size_t open = FirstNonBlank(line);
    if (open >= line.size() || line[open] != '[') return false;
    size_t close = line.find(']', open + 1);
    if (close == std::string_view::npos) return false;
    *name = line.substr(open + 1, close - open - 1);
    return true;
}

// The key is the exact text before the first '=', blanks included, so "port =1" does not match a
// search for "port". Comment marks count only in the first column.
bool KeyOf(std::string_view line, std::string_view* key) {
    std::string_view name;
    if (line.empty() || line[0] == ';' || line[0] == '#' || SectionOf(line, &name)) return false;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    *key = line.substr(0, eq);
    return true;
}

// The closing quote is the last one of the same kind, so inner quotes survive and text after it is
// dropped: 'a'b' x becomes a'b. Without a second quote the value comes back whole, leading blanks
// included.
std::string Unquote(std::string_view value) {
    size_t first = FirstNonBlank(value);
    if (first < value.size() && (value[first] == '"' || value[first] == '\'')) {
        size_t last = value.rfind(value[first]);
        if (last > first) return std::string(value.substr(first + 1, last - first - 1));
    }
    return std::string(value);
}

// A value that opens with a quote is wrapped once more, or Unquote could strip its own quotes on
// reading. 'x' is stored as ''x'' and comes back as 'x'.
std::string Quote(std::string_view value) {
    size_t first = FirstNonBlank(value);
    if (first < value.size() && (value[first] == '"' || value[first] == '\''))
        return value[first] + std::string(value) + value[first];
    return std::string(value);
}

// The first matching key wins. Skipping key.size() + 1 characters lands just after the '=',
// because IsKeyLine accepts only a key of exactly that length.
bool Find(const std::vector<std::string>& lines, std::string_view section, std::string_view key,
          std::string* value) {
    size_t begin = FindSection(lines, section);
    if (begin == lines.size()) return false;
    size_t end = SectionEnd(lines, begin);
    for (size_t i = begin + 1; i < end; ++i)
        if (IsKeyLine(lines[i], key)) {
            *value = Unquote(std::string_view(lines[i]).substr(key.size() + 1));
            return true;
        }
    return false;
}

// Removes the key's old lines from the section and adds the new one at the section's end, so
// duplicates collapse: [A] x=1 y=2 x=3 [B] with x set to 4 becomes [A] y=2 x=4 [B].
void Set(std::vector<std::string>& lines, std::string_view section, std::string_view key,
         std::string_view value) {
    std::string line = std::string(key) + "=" + Quote(value);
    size_t begin = FindSection(lines, section);
    if (begin == lines.size()) {
        lines.push_back("[" + std::string(section) + "]");
        lines.push_back(std::move(line));
        return;
    }
    size_t end = SectionEnd(lines, begin);
    auto first = lines.begin() + static_cast<long>(begin) + 1;
    auto last = lines.begin() + static_cast<long>(end);
    auto kept =
        std::remove_if(first, last, [&](const std::string& l) { return IsKeyLine(l, key); });
    // The result of erase is the place of the next header or the end of the lines; the old
    // iterators are no longer valid.
    kept = lines.erase(kept, last);
    lines.insert(kept, std::move(line));
}

// Reads an optional sign and the digits after it, up to the first other character: "12ab" gives
// 12, "x" gives 0.
int TextToInt(std::string_view text) {
    size_t i = FirstNonBlank(text);
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    long long value = 0;
    // Capping at 2^32 keeps the product from overflowing however many digits follow, yet lies
    // outside the int range, so the clamp still ends at INT_MAX or INT_MIN.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min<long long>(value * 10 + (text[i] - '0'), 1LL << 32);
    value = negative ? -value : value;
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

} // namespace ini

CIniFile::CIniFile(const char* fileName) : fileName_(fileName) {
    SetClass("CIniFile");
    VASSERT(strlen(fileName) < 256);
}

void CIniFile::Dump() {
    CBase::Dump();
    DumpField("FileName", fileName_.c_str());
}

// Returns 0 on success and 1 on failure. For a missing file *lines is left as it was, so callers
// pass an empty vector.
int CIniFile::ReadLines(std::vector<std::string>* lines, bool reportMissing) {
    pl::OsFile in;
    if (in.Open(fileName_.c_str(), pl::OsFile::kRead) != 0) {
        if (reportMissing) SysError(fileName_.c_str());
        // A missing file reads as an empty one; any other failure must not be taken for it.
        return pl::FileExists(fileName_.c_str()) ? 1 : 0;
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        long n = in.Read(buffer, sizeof buffer);
        if (n < 0) {
            if (reportMissing) SysError(fileName_.c_str());
            return 1;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    *lines = ini::SplitLines(text);
    return 0;
}

// An unreadable file and an absent key both give false, so the getters fall back to their default
// in either case.
bool CIniFile::Lookup(const char* section, const char* key, std::string* value) {
    std::vector<std::string> lines;
    return ReadLines(&lines, false) == 0 && ini::Find(lines, section, key, value);
}

// Cuts the value to size - 1 characters and ends it with a NUL: "hello" with size 4 stores "hel"
// and returns 3.
int CIniFile::GetString(const char* section, const char* key, const char* def, char* dest,
                        size_t size) {
    if (size == 0) return 0;
    std::string value;
    if (!Lookup(section, key, &value)) value = def != nullptr ? def : "";
    size_t n = std::min(value.size(), size - 1);
    memcpy(dest, value.data(), n);
    dest[n] = 0;
    return static_cast<int>(strlen(dest));
}

// The default takes the same text route as a stored value. A key that is present but not numeric
// gives 0, not def.
int CIniFile::GetInt(const char* section, const char* key, int def) {
    char text[16];
    snprintf(text, sizeof text, "%d", def);
    std::string value;
    if (!Lookup(section, key, &value)) value = text;
    return ini::TextToInt(value);
}

// Returns the length of the value, so 0 means either a failure or an empty value.
int CIniFile::WriteString(const char* section, const char* key, const char* value) {
    if (Write({Edit{section, key, value}}) != 0) return 0;
    return static_cast<int>(strlen(value));
}

int CIniFile::WriteInt(const char* section, const char* key, int value) {
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    return WriteString(section, key, text);
}

// Refuses text that would read back as something else: a line break starts a new line, ']' ends a
// section name early, '=' ends a key, and a leading ';' or '#' makes a comment. A key opening with
// '[' could become a header, as even a ']' in the value would close it.
bool CIniFile::Acceptable(const Edit& e) const {
    auto has = [](const std::string& s, const char* chars) {
        return s.find_first_of(chars, 0, strlen(chars) + 1) != std::string::npos; // NUL too
    };
    const size_t keyStart = FirstNonBlank(e.key);
    const bool badValue = has(e.value, "\r\n");
    const bool badSection = e.section.empty() || has(e.section, "\r\n]");
    const bool badKey = e.key.empty() || has(e.key, "\r\n=") || e.key[0] == ';' ||
                        e.key[0] == '#' || (keyStart < e.key.size() && e.key[keyStart] == '[');
    if (!badValue && !badSection && !badKey) return true;
    LogWarning("%s: refused %s:%s (line break or reserved character)", fileName_.c_str(),
               e.section.c_str(), e.key.c_str());
    return false;
}

int CIniFile::Write(const std::vector<Edit>& edits) {
    // All edits are checked before the file is touched, so one bad edit rejects the whole batch.
    for (const Edit& e : edits)
        if (!Acceptable(e)) return 1;
    // Held from the read to the commit, so two writers in this process cannot overwrite each
    // other's edits.
    std::lock_guard<std::mutex> guard(rewriteMutex);
    std::vector<std::string> lines;
    if (ReadLines(&lines, true) != 0) return 1;
    for (const Edit& e : edits)
        ini::Set(lines, e.section, e.key, e.value);
    for (std::string& line : lines)
        line += '\n';
    const std::string temp = PathBeside(fileName_.c_str(), kTempName);
    // The file may hold password digests: readable by its owner only.
    CSafeFile out;
    int rc = out.Open(fileName_.c_str(), CSafeFile::kOwnerOnly, temp.c_str());
    for (const std::string& line : lines)
        if (rc == 0) rc = out.Write(line);
    if (rc == 0) rc = out.Commit();
    // Returning here lets the destructor of out remove the temporary; the old file is still in
    // place.
    if (rc == CSafeFile::kFailed) {
        SysError(out.FailedPath());
        return 1;
    }
    // The new file is in place; a directory that cannot be synced is only logged.
    if (rc == CSafeFile::kNotDurable) SysError(out.FailedPath());
    return 0;
}
