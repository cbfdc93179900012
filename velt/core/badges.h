// CBadges: turns the text a card reader delivers into a badge record (direction, code, plant,
// version) by the terminal's badge format, and keeps the badge list "badge.dat" of typed records.
#pragma once
#include <cstddef>
#include <functional>
#include <string>

#include "vireo/core/filedata.h"

class CConfigFile;

// One badge: a decoded badge or a list record, in the 317 bytes every caller shares.
struct BadgeRecord {
    static constexpr size_t kCodeMax = 41;    // characters, without the terminator
    static constexpr size_t kPlantMax = 16;   //
    static constexpr size_t kFieldsMax = 255; //

    char type; // decoded: 'E' entry, 'U' exit, 'X' error; list: 'W', 'B', ...
    char code[kCodeMax + 1];
    char plant[kPlantMax + 1];
    char version;                // '0'..'9'; '0' when the badge carries none
    char fields[kFieldsMax + 1]; // label TAB value TAB ...
};
static_assert(sizeof(BadgeRecord) == 317, "the badge record is 317 bytes on disk and in memory");

// The badge rules of the configuration (section BADGE), as the decoder and the list use them.
struct BadgeSettings {
    static constexpr size_t kFormatMax = 64;
    static constexpr size_t kPlantCodeMax = 63;

    int start = 0;     // code position, 0 = first character after the direction
    int len = 5;       // code length
    int istart = 0;    // plant code position
    int ilen = 0;      // plant code length; 0 = the badge carries none
    int versione = -1; // version digit position (the direction counts as 0); -1 = none
    int listLen = 0;   // code length of the host's white-list records; 0 or less = len
    std::string format;
    char entry = '>';
    char exit = '<';
    std::string plantCode = "XXXXX"; // the terminal's own plant
    std::string file = "badge.dat";
};

// A FORMAT replaces the code length, the plant length and the version position by what its
// letters say (A, M, N count into the code, I into the plant, the last P is the version).
void ApplyBadgeFormat(BadgeSettings& settings);
// The section BADGE of a configuration whose keys are registered, with the format applied.
BadgeSettings BadgeSettingsFromConfig(CConfigFile& config);

class CBadges : public CFileDataArray {
public:
    static constexpr int kRecordSize = sizeof(BadgeRecord);

    // Settings outside the record's field sizes are cut to them here, with a warning; a list
    // code length other than the code length is reported, since host records would then
    // not match decoded badges.
    explicit CBadges(const BadgeSettings& settings);
    ~CBadges() override;

    const BadgeSettings& GetSettings() const { return settings_; }

    // 0 when the badge is good (type 'E' or 'U'), 1 when not (type 'X'). Keeps no state.
    int Decode(const char* text, BadgeRecord& record) const;
    // Readers send the hexadecimal digits A to F as the six characters after '9' (':' to
    // '?'); this maps them back, leaving the direction character alone.
    static void MapHexDigits(char* text);

    // The list record of type 'W' or 'B' with this code, or null. It stays valid until that
    // key is changed or the list purged, and stays in memory until then: callers racing with
    // changes, and the badge path, use CopyRecord.
    const BadgeRecord* FindWhite(const char* code);
    const BadgeRecord* FindBlack(const char* code);
    // A copy of the record (type, code) as the list's file holds it, read under the list's
    // lock: 0 found, 1 not.
    int CopyRecord(char type, const char* code, BadgeRecord& out);
    // The value of field label of the record (type in any case, code): 0, or 1 when the
    // record or the field is missing.
    int GetField(char type, const char* code, const char* label, std::string& value);

    // Called with the running count while the list loads (the start-up screen shows it).
    void SetLoadProgress(std::function<void(int)> progress) { progress_ = std::move(progress); }

    int Compare(const void* a, const void* b) const override;
    void FreeObject(void* obj) override;
    void* NewObject() override;
    void DiskToMem(const void* disk, void* obj) override;
    void MemToDisk(const void* obj, void* disk) override;
    int TokenToMem(const CTokenString& tokens, void* obj) override;
    int OnLoad(int n) override;
    void DiskKey(const void* disk, unsigned char* key) const override;

private:
    // A key record for a lookup: zero beyond the code.
    static BadgeRecord MakeKey(char type, const char* code);
    void CheckSettings();
    int Refuse(BadgeRecord& record) const;
    int DecodeFixed(const char* text, size_t n, BadgeRecord& record) const;
    int DecodeFormat(const char* text, size_t n, BadgeRecord& record) const;
    int FindField(const BadgeRecord& record, const char* label, std::string& value) const;
    void AppendFields(const CTokenString& tokens, BadgeRecord& record) const;

    BadgeSettings settings_;
    std::function<void(int)> progress_;
};
