// CConfigFileTerm: the terminal's settings store over config.ini, with every key the terminal
// knows, the settings it caches for the badge path, and passwords kept only in encoded forms.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "vireo/core/config.h"

class CConfigFileTerm : public CConfigFile {
public:
    static constexpr int kLayoutVersion = 8;
    // Field sizes of a badge record: longer lengths are cut to these.
    static constexpr int kMaxCodeLen = 41;
    static constexpr int kMaxPlantLen = 16;

    explicit CConfigFileTerm(const char* fileName);

    // Password keys are stored encoded; see cfgterm.cpp.
    int SetString(const char* section, const char* key, const char* value) override;

    // Reads the cached settings again from the store (construction does it once).
    void LoadCache();

    int GetTermId() const { return termId_; }
    std::string GetTermName() const;
    int GetCodeLen() const { return codeLen_; }
    int GetCodeStart() const { return codeStart_; }
    int GetListLen() const { return listLen_; }
    int GetPlantStart() const { return plantStart_; }
    int GetPlantLen() const { return plantLen_; }
    int GetVersionPos() const { return versionPos_; }
    std::string GetBadgeFormat() const;
    char GetEntryChar() const { return entryChar_; }
    char GetExitChar() const { return exitChar_; }
    std::string GetTermMode() const;
    std::string GetPlantCode() const;
    char GetPunchEntryChar() const { return punchEntry_; }
    char GetPunchExitChar() const { return punchExit_; }
    int GetPunchType() const { return punchType_; }

private:
    // True when key names files and value is one of the terminal's state files while the key
    // is not that store's own (USER:FILE, TIMB:FILE): a log, an export or a script written
    // there would damage the store.
    bool NamesStateFile(const char* section, const char* key, std::string_view value);
    void RegisterKeys();
    void ApplyTime();
    void ReadDirections();
    void SetScriptVariables();
    void EncodePasswords();

    std::string dir_;      // the folder of the settings file
    std::string fileLeaf_; // its name there
    int termId_ = 1;
    std::string termName_;
    int codeLen_ = 0;
    int codeStart_ = 0;
    int listLen_ = 0;
    int plantStart_ = 0;
    int plantLen_ = 0;
    int versionPos_ = -1;
    std::string format_;
    char entryChar_ = '>';
    char exitChar_ = '<';
    std::string termMode_;
    std::string plantCode_;
    char punchEntry_ = 'E';
    char punchExit_ = 'U';
    int punchType_ = 1;
};

// The password digest: MD5 over the text in upper case and its terminating zero, as 32
// upper-case hexadecimal digits. Passwords therefore compare without regard to case.
std::string PasswordDigest(std::string_view text);
// What an RFB 3.3 viewer answers to the remote-control server's challenge with this password
// (its first 8 characters), as 32 upper-case hexadecimal digits.
std::string RemoteControlForm(std::string_view password);
// The remote-control server's fixed challenge (the bytes 0 to 15).
const uint8_t* RemoteControlChallenge();
// True for exactly 32 hexadecimal digits: a value already in one of the encoded forms.
bool IsEncodedPassword(std::string_view value);
