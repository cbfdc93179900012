// CUsers: answers "is this name and password valid, and at what level?" for the maintenance
// logins, from the built-in logins of the settings, a per-minute service code and "user.dat".
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "vireo/core/filedata.h"

class CConfigFile;
struct BrokenTime;

// One user, the same 70 bytes on disk and in memory.
struct UserRecord {
    static constexpr size_t kNameMax = 32;     // characters, without the terminator
    static constexpr size_t kPasswordMax = 31; // of a password in an import line

    char name[33];
    char password[33];      // the password digest: 32 hexadecimal digits
    unsigned char level[4]; // signed 32-bit, little-endian

    int GetLevel() const;
    void SetLevel(int value);
};
static_assert(sizeof(UserRecord) == 70, "the user record is 70 bytes on disk");

class CUsers : public CFileDataArray {
public:
    static constexpr int kRecordSize = sizeof(UserRecord);
    static constexpr int kSystemLevel = 99;
    static constexpr int kAdminLevel = 100;
    static constexpr size_t kDigestSize = 33; // 32 digits and the terminator

    // The list in USER:FILE, inside dir (the terminal's directory by default), created readable
    // by its owner only since it holds password digests. Load runs separately.
    explicit CUsers(CConfigFile& config, const std::string& dir = ".");
    ~CUsers() override;

    // The level (0 or more) of a valid name and password, else -1. The service login "admin"
    // is refused while USER:ADMINSECRET is empty.
    int Login(const char* name, const char* password);

    // The password digest of text into out: 0, or 1 when size is below kDigestSize.
    static int Digest(const char* text, char* out, size_t size);

    // The service code of the admin login for a local time to the minute: a decimal number of
    // at most five digits, folded from the digest of the name, the minute and the site secret.
    static std::string AdminCode(const char* name, const BrokenTime& local,
                                 const std::string& secret);
    // True for one of the four built-in names, in any case.
    static bool IsReserved(const char* name);

    // Called with the running count while the list loads (the start-up screen shows it).
    void SetLoadProgress(std::function<void(int)> progress) { progress_ = std::move(progress); }

    int Compare(const void* a, const void* b) const override;
    void FreeObject(void* obj) override;
    void* NewObject() override;
    void DiskToMem(const void* disk, void* obj) override;
    void MemToDisk(const void* obj, void* disk) override;
    int TokenToMem(const CTokenString& tokens, void* obj) override;
    int OnLoad(int n) override;
    // An import line for the log: the command and the name, never the password.
    std::string ImportLineForLog(const CTokenString& tokens) const override;

private:
    // An existing file readable by others is made the owner's alone (0600).
    void NarrowToOwner();
    // The stored digest and level for a name: 0 found, 1 not.
    int Expected(const char* name, std::string& digest, int& level);

    CConfigFile& config_;
    std::function<void(int)> progress_;
};
