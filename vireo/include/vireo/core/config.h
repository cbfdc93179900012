// CConfigFile: the settings store over one INI file. A registry of known keys with their type,
// built-in default and marks; values cached after the first read; one lock over everything.
#pragma once
#include <climits>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "vireo/core/base.h"
#include "vireo/core/inifiles.h"

class CCriticalSection;

class CConfigFile : public CBase {
public:
    struct KeyInfo;
    // Marks of a registered key. kPreserve: "config default" leaves it alone. kSecret: its
    // value is never shown or logged in clear. kPath: it names a file in the terminal's
    // directory. kPrivileged: it decides who may do what.
    enum KeyFlags : unsigned { kPreserve = 1, kSecret = 2, kPath = 4, kPrivileged = 8 };

    // What a key's marks say about who may read and change it: every interface that shows or
    // changes settings (monitor, host protocol, scripts) asks this one function.
    enum class Access { kOpen, kPrivileged, kSecret };
    static Access KeyAccess(const KeyInfo& info);

    struct KeyInfo {
        std::string section; // as registered
        std::string key;
        bool numeric = false;
        int intDefault = 0;
        std::string textDefault;
        unsigned flags = 0;
        // The values a number key may take (the whole int range unless registered narrower).
        int minValue = INT_MIN;
        int maxValue = INT_MAX;
    };

    // Why a text may not become a key's value; kNone when it may.
    enum class ValueFault { kNone, kNotNumber, kOutOfRange, kNotLocalFile };
    // One answer for every interface that changes settings from outside (monitor, host): a
    // number key takes a decimal number within its range, a file name key a local name.
    static ValueFault CheckValue(const KeyInfo& info, const char* text);
    // A decimal number in int range, with an optional sign and nothing else around it: a
    // lenient reading would store some other number (TextToInt reads "12abc" as 12, "x" as 0).
    static bool ParseDecimal(const char* text, int& value);

    explicit CConfigFile(const char* fileName);
    ~CConfigFile() override;
    void Dump() override;

    // Registration: names are matched without regard to case and written to the file as
    // registered here. A second registration of the same key is kept but never found.
    void AddString(const char* section, const char* key, const char* def, unsigned flags = 0);
    void AddInt(const char* section, const char* key, int def, unsigned flags = 0,
                int minValue = INT_MIN, int maxValue = INT_MAX);

    // The cached value of a registered key (read from the file with its default the first
    // time); an unregistered key is read from the file with an empty default. The length.
    int GetString(const char* section, const char* key, char* dest, size_t size);
    std::string GetString(const char* section, const char* key);
    int GetInt(const char* section, const char* key);
    // Update the cache and rewrite the file: the value's length (the number's text length) on
    // success, 0 on failure. A value of the other type is refused, and so is a file name
    // (kPath) that IsLocalFileName refuses.
    virtual int SetString(const char* section, const char* key, const char* value);
    virtual int SetInt(const char* section, const char* key, int value);

    // The file itself, past the cache.
    int GetStringFromFile(const char* section, const char* key, const char* def, char* dest,
                          size_t size);
    int GetIntFromFile(const char* section, const char* key, int def);
    int IsEnabled(const char* section);

    // By the key's type: 0 done, 1 not registered, -1 the file could not be rewritten.
    int SetFromText(const char* section, const char* key, const char* text);
    // The file's value (with the registered default) as text: 0, or 1 when not registered.
    int GetAsText(const char* section, const char* key, char* dest, size_t size);

    // Every key that is not preserved back to its default, and CONFIG:VERSION, in one
    // rewrite of the file. 0 on success, 1 when the file could not be rewritten.
    int WriteDefaults();
    void SetVersion(int n) { version_ = n; }
    int GetVersion() const { return version_; }

    // True for a name inside the terminal's directory: not absolute (no leading / or \\, no
    // drive letter) and without "..".
    static bool IsLocalFileName(const char* name);

    // The registered key (first registration), or null.
    const KeyInfo* FindKey(const char* section, const char* key) const;
    // Every registration in order.
    void ForEachKey(const std::function<void(const KeyInfo&)>& visit) const;
    // True when the last set under this lock could not be written to the file.
    bool LastWriteFailed() const { return lastWriteFailed_; }

    CCriticalSection& GetLock() { return *lock_; }
    CIniFile& GetIniFile() { return *iniFile_; }

private:
    struct Entry {
        KeyInfo info;
        bool cached = false;
        int intValue = 0;
        std::string textValue;
    };
    void Register(KeyInfo info);
    Entry* Find(const char* section, const char* key) const;
    // Writes one value now, or records it while the defaults are being written.
    int Store(const char* section, const char* key, const std::string& text);

    std::unique_ptr<CIniFile> iniFile_;
    int version_ = 0;
    std::unique_ptr<CCriticalSection> lock_;
    std::vector<std::unique_ptr<Entry>> entries_;
    std::unordered_map<std::string, Entry*> index_;
    bool batching_ = false;
    std::vector<CIniFile::Edit> batch_;
    bool lastWriteFailed_ = false;
};
