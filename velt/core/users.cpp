/*
 * Answers a login with the level of the account, or -1, and keeps the site's own accounts as
 * fixed-size records in a file. Login gets the digest and level for a name from Expected, then
 * compares the digest of the typed password with it. Built-in names are resolved first, from the
 * configuration or a code that changes with the clock; other names are looked up in the record
 * array. TokenToMem turns an import line into a record, while the conversion, comparison and
 * allocation methods serve that array. Passwords reach a record only as digests.
 */
#include "core/users.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cfgterm.h"
#include "vireo/core/config.h"
#include "vireo/core/datetime.h"
#include "vireo/core/md5.h"
#include "vireo/core/string.h"
#include "vireo/platform/plfile.h"

namespace {

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Orders like strcmp with ASCII letters folded. Bytes compare as unsigned, so accented characters
// sort the same whether char is signed or not. A shorter string differs at its terminator, so
// neither is read past its end.
int CompareNoCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        const int d = static_cast<unsigned char>(Lower(*a)) - static_cast<unsigned char>(Lower(*b));
        if (d != 0 || *a == '\0') return d;
    }
}

std::string LowerText(const char* text) {
    std::string s(text);
    for (char& c : s)
        c = Lower(c);
    return s;
}

// Compares two digests in a time that does not depend on where they differ.
bool SameDigest(const std::string& a, const std::string& b) {
    // The loop indexes both strings by the length of a, so unequal lengths must leave here.
    if (a.size() != b.size()) return false;
    unsigned diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(Lower(a[i]) ^ Lower(b[i]));
    return diff == 0;
}

// Longer text is cut to size - 1 bytes, which keeps the last byte zero as terminator. Size must be
// at least 1.
void CopyField(char* dest, size_t size, const char* text) {
    std::memset(dest, 0, size);
    std::strncpy(dest, text, size - 1);
}

// Names that Expected resolves before it looks at the records; TokenToMem refuses them, since such
// a record could not be reached by a login.
constexpr const char* kReserved[] = {"system", "user", "guest", "admin"};

} // namespace

// The level is stored low byte first whatever the processor's byte order: bytes 44, 1, 0, 0 give
// 44 + 256 = 300. A negative value survives the round trip through SetLevel.
int UserRecord::GetLevel() const {
    const uint32_t v = static_cast<uint32_t>(level[0]) | static_cast<uint32_t>(level[1]) << 8 |
                       static_cast<uint32_t>(level[2]) << 16 |
                       static_cast<uint32_t>(level[3]) << 24;
    return static_cast<int32_t>(v);
}

void UserRecord::SetLevel(int value) {
    const uint32_t v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        level[i] = static_cast<unsigned char>(v >> (8 * i));
}

namespace {

// USER:FILE inside the terminal's directory; a name written into config.ini by hand that
// leads elsewhere gives the default.
std::string UserFile(CConfigFile& config, const std::string& dir) {
    std::string name = config.GetString("USER", "FILE");
    if (name.empty() || !CConfigFile::IsLocalFileName(name.c_str())) name = "user.dat";
    return dir.empty() ? name : dir + "/" + name;
}

} // namespace

CUsers::CUsers(CConfigFile& config, const std::string& dir)
    : CFileDataArray(UserFile(config, dir).c_str(), kRecordSize), config_(config) {
    SetClass("CUsers");
    SetPrivate(true);
    NarrowToOwner();
    // Said once, so whoever reads the log knows the service login is there at all.
    if (!config_.GetString("USER", "ADMINSECRET").empty()) LogNotice("Admin login enabled");
}

void CUsers::NarrowToOwner() {
    // A list written by an older build, or copied in by hand, may be readable by others.
    unsigned mode = 0;
    // Only group and other bits matter: 0644 & 077 leaves 044 and is narrowed, 0600 leaves 0. If
    // the mode cannot be read, nothing is changed.
    if (vireo::platform::FileMode(GetFileName(), mode) != 0 || (mode & 077) == 0) return;
    if (vireo::platform::SetFileMode(GetFileName(), 0600) != 0) {
        SysError(GetFileName());
        return;
    }
    LogNotice("%s: permissions %03o narrowed to 600", GetFileName(), mode);
}

CUsers::~CUsers() {
    // Virtual calls still reach this class here; by the time the base destructor runs, they no
    // longer would.
    ReleaseAll();
}

int CUsers::Digest(const char* text, char* out, size_t size) {
    // The size must cover the digest and its terminator, which the copy below includes. On refusal
    // the buffer is left untouched.
    if (out == nullptr || size < kDigestSize) return 1;
    const std::string digest = PasswordDigest(text != nullptr ? text : "");
    std::memcpy(out, digest.c_str(), digest.size() + 1);
    return 0;
}

std::string CUsers::AdminCode(const char* name, const BrokenTime& local,
                              const std::string& secret) {
    // The name in one case, so every spelling of it gets one code.
    char minute[32];
    // 5 March 2024 at 09:07 gives 050320240907, so the code changes every minute.
    std::snprintf(minute, sizeof minute, "%02d%02d%04d%02d%02d", local.tm_mday, local.tm_mon + 1,
                  local.tm_year + 1900, local.tm_hour, local.tm_min);
    const std::string text = LowerText(name != nullptr ? name : "") + minute + secret;
    CMd5 md5;
    md5.Update(text.data(), text.size());
    uint8_t digest[CMd5::kSize];
    md5.Final(digest);
    // The first four digest bytes, high byte first, are reduced to at most five digits. Leading
    // zeros are not kept: bytes 0, 1, 134, 167 make 100007, and the code is "7".
    const uint32_t folded = static_cast<uint32_t>(digest[0]) << 24 |
                            static_cast<uint32_t>(digest[1]) << 16 |
                            static_cast<uint32_t>(digest[2]) << 8 | digest[3];
    return std::to_string(folded % 100000u);
}

bool CUsers::IsReserved(const char* name) {
    for (const char* r : kReserved)
        if (CompareNoCase(name, r) == 0) return true;
    return false;
}

// Returns 0 with digest and level filled in, or 1 with both untouched. The name must not be null;
// Login checks that beforehand.
int CUsers::Expected(const char* name, std::string& digest, int& level) {
    static const struct {
        const char* name;
        const char* section;
        const char* password;
        const char* level; // null: the fixed level
        int fixed;
    } kBuiltIn[] = {{"system", "CONFIG", "PASSWORD", nullptr, kSystemLevel},
                    {"user", "USER", "USERPASSWORD", "USERLEVEL", 0},
                    {"guest", "USER", "GUESTPASSWORD", "GUESTLEVEL", 0}};
    for (const auto& b : kBuiltIn) {
        if (CompareNoCase(name, b.name) != 0) continue;
        // The store keeps the digest; a value still in clear is digested here.
        const std::string stored = config_.GetString(b.section, b.password);
        digest = IsEncodedPassword(stored) ? stored : PasswordDigest(stored);
        level = b.level != nullptr ? config_.GetInt(b.section, b.level) : b.fixed;
        return 0;
    }
    if (CompareNoCase(name, "admin") == 0) {
        // Without a site secret anyone who knows the code's recipe could log in: off.
        const std::string secret = config_.GetString("USER", "ADMINSECRET");
        if (secret.empty()) {
            LogInfo("Login admin refused: no admin secret set");
            return 1;
        }
        // The code is worked out afresh at each login, so it has to be typed within the local
        // minute it was made for.
        BrokenTime now;
        GetLocalNow(&now);
        digest = PasswordDigest(AdminCode(name, now, secret));
        level = kAdminLevel;
        return 0;
    }
    UserRecord key{};
    CopyField(key.name, sizeof key.name, name);
    // The record found still belongs to the array, so the lock is held until its digest and level
    // are copied out.
    CLock lock(GetLock());
    const UserRecord* found = static_cast<const UserRecord*>(Find(&key));
    if (found == nullptr) {
        LogInfo("Utente %s non trovato", name);
        return 1;
    }
    digest.assign(found->password, strnlen(found->password, sizeof found->password));
    level = found->GetLevel();
    return 0;
}

// Level 0 is a successful login, so callers must test for -1 and not for zero. An unknown name and
// a wrong password give the same result; only the log tells them apart.
int CUsers::Login(const char* name, const char* password) {
    if (name == nullptr) return -1;
    LogInfo("Login %s", name);
    std::string stored;
    int level = -1;
    if (Expected(name, stored, level) != 0) return -1;
    if (!SameDigest(PasswordDigest(password != nullptr ? password : ""), stored)) {
        LogInfo("Password errata per %s", name);
        return -1;
    }
    LogInfo("Login on %s level %d", name, level);
    return level;
}

// The name alone is the key, which is why Expected can search with an otherwise zeroed record.
// "Shift1" and "SHIFT1" are the same user.
int CUsers::Compare(const void* a, const void* b) const {
    return CompareNoCase(static_cast<const UserRecord*>(a)->name,
                         static_cast<const UserRecord*>(b)->name);
}

void CUsers::FreeObject(void* obj) {
    delete static_cast<UserRecord*>(obj);
}

void* CUsers::NewObject() {
    return new UserRecord{};
}

void CUsers::DiskToMem(const void* disk, void* obj) {
    UserRecord* r = static_cast<UserRecord*>(obj);
    std::memcpy(r, disk, sizeof *r);
    // A damaged slot must not make a name or digest run past its field.
    r->name[sizeof r->name - 1] = '\0';
    r->password[sizeof r->password - 1] = '\0';
}

void CUsers::MemToDisk(const void* obj, void* disk) {
    // The memory layout is the file format, so changing a field's size or order makes existing
    // files unreadable.
    std::memcpy(disk, obj, sizeof(UserRecord));
}

// Tokens are command, name, clear password and optional level, 0 when left out. A return of 1
// means refused, and obj may then be partly filled.
int CUsers::TokenToMem(const CTokenString& tokens, void* obj) {
    UserRecord* r = static_cast<UserRecord*>(obj);
    std::memset(r, 0, sizeof *r);
    const int count = tokens.GetNumToken();
    const char* name = count > 1 ? tokens.Get(1) : "";
    // Too long a name is refused, not cut, or two long names could end up as one user.
    if (name[0] == '\0' || std::strlen(name) > UserRecord::kNameMax) {
        LogWarning("Nome utente non valido (%zu caratteri, max %zu)", std::strlen(name),
                   UserRecord::kNameMax);
        return 1;
    }
    if (IsReserved(name)) {
        LogWarning("Tentativo creazione utente %s", name);
        return 1;
    }
    CopyField(r->name, sizeof r->name, name);
    // A delete names only the user.
    const char command = count > 0 ? tokens.Get(0)[0] : '\0';
    if (command == 'D' || command == 'd') return 0;

    const char* password = count > 2 ? tokens.Get(2) : "";
    const size_t length = std::strlen(password);
    if (length == 0 || length > UserRecord::kPasswordMax) {
        LogWarning("Password utente %s mancante o oltre %zu caratteri", name,
                   UserRecord::kPasswordMax);
        return 1;
    }
    Digest(password, r->password, sizeof r->password);
    int level = 0;
    if (count > 3) {
        const char* text = tokens.Get(3);
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        // Above the system login's level only the service login reaches.
        if (text[0] == '\0' || *end != '\0' || value < 0 || value > kSystemLevel) {
            LogWarning("Livello utente %s non valido: %s", name, text);
            return 1;
        }
        level = static_cast<int>(value);
    }
    r->SetLevel(level);
    LogInfo("TokenToMem: %s (********) %d", r->name, level);
    return 0;
}

int CUsers::OnLoad(int n) {
    if (progress_) progress_(n);
    return 0;
}

// Shows only command and name, so the clear password in the third token stays out of the log.
std::string CUsers::ImportLineForLog(const CTokenString& tokens) const {
    std::string shown = tokens.GetNumToken() > 0 ? tokens.Get(0) : "";
    if (tokens.GetNumToken() > 1) shown += std::string(" ") + tokens.Get(1);
    return shown;
}
