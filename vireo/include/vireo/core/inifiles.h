// CIniFile: reads one value of an INI file, or rewrites the file to change values. It keeps
// nothing in memory; a rewrite replaces the file whole, so a crash leaves the old or the new.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vireo/core/base.h"
#include "vireo/core/safefile.h"

class CIniFile : public CBase {
public:
    // Temporary file of every rewrite, in the directory of the INI file.
    static constexpr const char* kTempName = "inifiles.tmp";

    struct Edit {
        std::string section;
        std::string key;
        std::string value;
    };

    explicit CIniFile(const char* fileName);
    void Dump() override;

    // The (unquoted) value, or def when the file, the section or the key is missing; at most
    // size - 1 characters and a zero. The length copied.
    int GetString(const char* section, const char* key, const char* def, char* dest, size_t size);
    int GetInt(const char* section, const char* key, int def);
    // True when the key is in the file; value then holds it, unquoted.
    bool Lookup(const char* section, const char* key, std::string* value);

    // The length of value on success, 0 on failure.
    int WriteString(const char* section, const char* key, const char* value);
    int WriteInt(const char* section, const char* key, int value);
    // Applies the edits in order in one rewrite: 0 on success, 1 on failure (the file is then
    // unchanged). Values with a line break, and section or key names that would read back as
    // something else, are refused.
    int Write(const std::vector<Edit>& edits);

    const char* GetFileName() const { return fileName_.c_str(); }

private:
    // 0 read (a missing file reads as empty), 1 failed.
    int ReadLines(std::vector<std::string>* lines, bool reportMissing);
    bool Acceptable(const Edit& edit) const;

    std::string fileName_;
};

// The text rules of the file, apart from the file itself (tests and the fuzzer use them).
namespace ini {
// Lines ended by LF, CR or both; empty lines are dropped. Long lines stay whole.
std::vector<std::string> SplitLines(std::string_view text);
// The section name when line is a header ("[name]" after optional blanks).
bool SectionOf(std::string_view line, std::string_view* name);
// The key of a key line (everything before the first '='); false for comments and headers.
bool KeyOf(std::string_view line, std::string_view* key);
// The text between a leading quote (after blanks) and the last same quote; else the value.
std::string Unquote(std::string_view value);
// A value written so that Unquote gives it back unchanged.
std::string Quote(std::string_view value);
// Finds the key in the first section of that name.
bool Find(const std::vector<std::string>& lines, std::string_view section, std::string_view key,
          std::string* value);
// Drops every line of the key in the first section of that name and writes the new line at
// the end of the section; a missing section is appended with the key.
void Set(std::vector<std::string>& lines, std::string_view section, std::string_view key,
         std::string_view value);
// Leading decimal number after blanks and a sign, held to the int range; 0 when none.
int TextToInt(std::string_view text);
} // namespace ini
