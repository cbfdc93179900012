/*
 * Keeps a table of registered keys, each with a type, default and flags, in front of an ini file.
 * A registered value is read from the file on first use and then served from its entry, and the
 * setters update that entry and write through Store. Unregistered keys go straight to the file.
 * Public methods hold one lock and call each other while holding it, so it must allow the same
 * thread to enter again.
 */
#include "vireo/core/config.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "vireo/core/sem.h"

namespace {

// Index key: both names folded to upper case, joined by a character no name holds.
std::string IndexKey(const char* section, const char* key) {
    // The separator keeps "AB" with "C" apart from "A" with "BC". A null name counts as empty.
    std::string k = std::string(section ? section : "") + '\n' + (key ? key : "");
    std::transform(k.begin(), k.end(), k.begin(), [](char c) {
        return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    });
    return k;
}

// Cuts to size - 1 bytes and terminates: "abcdefg" into 5 bytes gives "abcd" and returns 4. With
// size 0 nothing is written.
int CopyOut(const std::string& value, char* dest, size_t size) {
    if (size == 0) return 0;
    size_t n = std::min(value.size(), size - 1);
    memcpy(dest, value.data(), n);
    dest[n] = 0;
    return static_cast<int>(strlen(dest));
}

std::string IntText(int value) {
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    return text;
}

} // namespace

CConfigFile::CConfigFile(const char* fileName)
    : iniFile_(std::make_unique<CIniFile>(fileName)), lock_(std::make_unique<CCriticalSection>()) {
    SetClass("CConfigFile");
}

CConfigFile::~CConfigFile() = default;

void CConfigFile::Dump() {
    CBase::Dump();
    DumpField("FileName", iniFile_->GetFileName());
    DumpField("Version", version_);
    DumpField("Keys", static_cast<int>(entries_.size()));
}

void CConfigFile::Register(KeyInfo info) {
    CLock guard(*lock_);
    auto entry = std::make_unique<Entry>();
    entry->info = std::move(info);
    // The index points at the heap entry, whose address stays the same when entries_ grows.
    index_.emplace(IndexKey(entry->info.section.c_str(), entry->info.key.c_str()), entry.get());
    entries_.push_back(std::move(entry));
}

void CConfigFile::AddString(const char* section, const char* key, const char* def, unsigned flags) {
    Register(KeyInfo{section, key, false, 0, def ? def : "", flags});
}

void CConfigFile::AddInt(const char* section, const char* key, int def, unsigned flags,
                         int minValue, int maxValue) {
    Register(KeyInfo{section, key, true, def, "", flags, minValue, maxValue});
}

// Takes one optional sign and then digits alone, with no blanks. On failure value is left
// untouched.
bool CConfigFile::ParseDecimal(const char* text, int& value) {
    if (text == nullptr) return false;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    if (*text == '\0') return false;
    long long v = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') return false;
        v = v * 10 + (*text - '0');
        // Stops before v can overflow, yet lets 2147483648 through because it is valid after a
        // minus sign. Without the sign, the INT_MAX test below refuses it.
        if (v > 2147483648LL) return false;
    }
    v = negative ? -v : v;
    if (v > INT_MAX) return false;
    value = static_cast<int>(v);
    return true;
}

// Tests a text without storing it. A null text is not a number, but passes for a text key, path
// keys included.
CConfigFile::ValueFault CConfigFile::CheckValue(const KeyInfo& info, const char* text) {
    if (info.numeric) {
        int value = 0;
        if (!ParseDecimal(text, value)) return ValueFault::kNotNumber;
        if (value < info.minValue || value > info.maxValue) return ValueFault::kOutOfRange;
        return ValueFault::kNone;
    }
    if ((info.flags & kPath) != 0 && !IsLocalFileName(text)) return ValueFault::kNotLocalFile;
    return ValueFault::kNone;
}

// The caller must hold the lock. Upper and lower case match, and an unregistered key gives null.
CConfigFile::Entry* CConfigFile::Find(const char* section, const char* key) const {
    auto it = index_.find(IndexKey(section, key));
    return it != index_.end() ? it->second : nullptr;
}

const CConfigFile::KeyInfo* CConfigFile::FindKey(const char* section, const char* key) const {
    CLock guard(*lock_);
    Entry* e = Find(section, key);
    return e != nullptr ? &e->info : nullptr;
}

// Visits in order of registration with the lock held. The visitor must not register keys, as that
// would change the list being walked.
void CConfigFile::ForEachKey(const std::function<void(const KeyInfo&)>& visit) const {
    CLock guard(*lock_);
    for (const auto& e : entries_)
        visit(e->info);
}

std::string CConfigFile::GetString(const char* section, const char* key) {
    CLock guard(*lock_);
    Entry* e = Find(section, key);
    if (e == nullptr) {
        std::string value;
        return iniFile_->Lookup(section, key, &value) ? value : std::string();
    }
    // Later changes made to the file by others are not seen once the entry is cached.
    if (!e->cached) {
        if (e->info.numeric) {
            e->intValue =
                iniFile_->GetInt(e->info.section.c_str(), e->info.key.c_str(), e->info.intDefault);
        } else if (!iniFile_->Lookup(e->info.section.c_str(), e->info.key.c_str(), &e->textValue)) {
            e->textValue = e->info.textDefault;
        }
        e->cached = true;
    }
    return e->info.numeric ? IntText(e->intValue) : e->textValue;
}

int CConfigFile::GetString(const char* section, const char* key, char* dest, size_t size) {
    return CopyOut(GetString(section, key), dest, size);
}

int CConfigFile::GetInt(const char* section, const char* key) {
    CLock guard(*lock_);
    Entry* e = Find(section, key);
    if (e == nullptr) return iniFile_->GetInt(section, key, 0);
    const std::string text = GetString(section, key); // fills the cache
    // A number key uses the value GetString has just ensured; a text key is converted on each
    // call.
    return e->info.numeric ? e->intValue : ini::TextToInt(text);
}

// The caller holds the lock. Returns the text's length, or 0 on a failed write; an empty text also
// gives 0, so lastWriteFailed_ tells the two apart. In a batch the edit is just queued.
int CConfigFile::Store(const char* section, const char* key, const std::string& text) {
    if (batching_) {
        batch_.push_back({section, key, text});
        return static_cast<int>(text.size());
    }
    lastWriteFailed_ = iniFile_->Write({CIniFile::Edit{section, key, text}}) != 0;
    return lastWriteFailed_ ? 0 : static_cast<int>(text.size());
}

int CConfigFile::SetString(const char* section, const char* key, const char* value) {
    CLock guard(*lock_);
    const std::string text = value != nullptr ? value : "";
    Entry* e = Find(section, key);
    if (e == nullptr) return Store(section, key, text);
    // A refused value changes neither the entry nor the file.
    if (e->info.numeric) {
        LogError("SetString %s:%s: number key", section, key);
        lastWriteFailed_ = true;
        return 0;
    }
    if ((e->info.flags & kPath) != 0 && !IsLocalFileName(text.c_str())) {
        LogError("SetString %s:%s: file name refused", section, key);
        lastWriteFailed_ = true;
        return 0;
    }
    e->textValue = text;
    e->cached = true;
    // Written under the registered spelling of the names, not the caller's.
    return Store(e->info.section.c_str(), e->info.key.c_str(), text);
}

bool CConfigFile::IsLocalFileName(const char* name) {
    if (name == nullptr) return true;
    // Both separators count, and a drive letter makes a name absolute as well.
    if (name[0] == '/' || name[0] == '\\') return false;
    if (std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') return false;
    // Two dots are refused anywhere, so "a..b" fails as well as "../a". An empty name passes.
    return std::strstr(name, "..") == nullptr;
}

int CConfigFile::SetInt(const char* section, const char* key, int value) {
    CLock guard(*lock_);
    Entry* e = Find(section, key);
    if (e == nullptr) return Store(section, key, IntText(value));
    if (!e->info.numeric) {
        LogError("SetInt %s:%s: text key", section, key);
        lastWriteFailed_ = true;
        return 0;
    }
    e->intValue = value;
    e->cached = true;
    return Store(e->info.section.c_str(), e->info.key.c_str(), IntText(value));
}

// Reads the file past the cache, with the caller's default in place of the registered one.
int CConfigFile::GetStringFromFile(const char* section, const char* key, const char* def,
                                   char* dest, size_t size) {
    CLock guard(*lock_);
    return iniFile_->GetString(section, key, def, dest, size);
}

int CConfigFile::GetIntFromFile(const char* section, const char* key, int def) {
    CLock guard(*lock_);
    return iniFile_->GetInt(section, key, def);
}

int CConfigFile::IsEnabled(const char* section) {
    return GetInt(section, "ENABLE");
}

// Returns 0 when stored, 1 for an unregistered key and -1 when the value was refused or the write
// failed.
int CConfigFile::SetFromText(const char* section, const char* key, const char* text) {
    CLock guard(*lock_);
    Entry* e = Find(section, key);
    if (e == nullptr) return 1;
    // Cleared so that an earlier failure is not reported as this call's.
    lastWriteFailed_ = false;
    // Through the virtual slots, so a derived store's encoding applies.
    if (e->info.numeric)
        SetInt(section, key, ini::TextToInt(text != nullptr ? text : ""));
    else
        SetString(section, key, text);
    return lastWriteFailed_ ? -1 : 0;
}

// Reads the file rather than the cache, falling back to the registered default. An unregistered
// key returns 1 and leaves dest untouched.
int CConfigFile::GetAsText(const char* section, const char* key, char* dest, size_t size) {
    CLock guard(*lock_);
    Entry* e = Find(section, key);
    if (e == nullptr) return 1;
    const char* s = e->info.section.c_str();
    const char* k = e->info.key.c_str();
    if (e->info.numeric)
        CopyOut(IntText(iniFile_->GetInt(s, k, e->info.intDefault)), dest, size);
    else
        iniFile_->GetString(s, k, e->info.textDefault.c_str(), dest, size);
    return 0;
}

int CConfigFile::WriteDefaults() {
    LogInfo("Configurazione di default");
    CLock guard(*lock_);
    // From here Store queues edits instead of writing. The lock is held throughout, so no other
    // thread's change lands in the batch.
    batching_ = true;
    batch_.clear();
    for (const auto& e : entries_) {
        const KeyInfo& k = e->info;
        // Preserved keys keep both their stored and their cached values.
        if (k.flags & kPreserve) continue;
        if (k.numeric)
            SetInt(k.section.c_str(), k.key.c_str(), k.intDefault);
        else
            SetString(k.section.c_str(), k.key.c_str(), k.textDefault.c_str());
    }
    batch_.push_back({"CONFIG", "VERSION", IntText(version_)});
    // Must be reset before returning, or later setters would queue their edits and never reach the
    // file.
    batching_ = false;
    // Every change in one rewrite: the file holds all the defaults or none of them.
    lastWriteFailed_ = iniFile_->Write(batch_) != 0;
    batch_.clear();
    return lastWriteFailed_ ? 1 : 0;
}

CConfigFile::Access CConfigFile::KeyAccess(const KeyInfo& info) {
    // Tested first, so a key flagged both secret and privileged counts as secret.
    if (info.flags & kSecret) return Access::kSecret;
    if (info.flags & kPrivileged) return Access::kPrivileged;
    return Access::kOpen;
}
