// The table is searched in the order the system has always used (name length, then bytes),
// and every entry also gets a slot in creation order so that remembered refs skip the search.
#include "core/vars.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>

#include "vireo/core/array.h"
#include "vireo/core/sem.h"
#include "vireo/core/string.h"

CVars* gVars = nullptr;

namespace {

// Tells tables apart, so a ref kept from a destroyed table is never honoured by a new one.
std::atomic<uint32_t> nextSerial{1};

char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

} // namespace

struct CVarKey {
    std::string_view name;
};

struct CVars::Entry : CVarKey {
    std::string storage;
    std::string value;
    size_t slot = 0;
};

// Orders names by length first and then by their bytes taken as unsigned values.
class CVars::Index : public CSortedArray {
public:
    Index() : CSortedArray(100, 10) { SetClass("CVars"); }
    int Compare(const void* element, const void* key) const override {
        const std::string_view a = static_cast<const CVarKey*>(element)->name;
        const std::string_view b = static_cast<const CVarKey*>(key)->name;
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a.empty() ? 0 : std::memcmp(a.data(), b.data(), a.size());
    }
};

CVars::CVars()
    : lock_(std::make_unique<CCriticalSection>()), index_(std::make_unique<Index>()),
      serial_(nextSerial.fetch_add(1)) {
    SetClass("CVars");
}

CVars::~CVars() = default;

std::string CVars::Fold(std::string_view name) {
    std::string folded(name);
    for (char& c : folded)
        c = Upper(c);
    return folded;
}

std::string CVars::IntText(int32_t value) {
    char text[16];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

CVars::Entry* CVars::Find(std::string_view upperName) const {
    const CVarKey key{upperName};
    return static_cast<Entry*>(static_cast<CVarKey*>(index_->Find(&key)));
}

CVars::Entry* CVars::Create(std::string_view upperName) {
    auto entry = std::make_unique<Entry>();
    entry->storage.assign(upperName);
    entry->name = entry->storage;
    entry->slot = entries_.size();
    if (index_->Insert(static_cast<CVarKey*>(entry.get())) != 0) return nullptr;
    entries_.push_back(std::move(entry));
    LogInfo("New var #%d = %s", index_->GetNumUsed(), entries_.back()->storage.c_str());
    return entries_.back().get();
}

CVars::Ref CVars::MakeRef(const Entry* entry) const {
    return entry == nullptr ? 0 : (static_cast<Ref>(serial_) << 32) | (entry->slot + 1);
}

CVars::Entry* CVars::Resolve(Ref& ref, std::string_view upperName) const {
    if (ref >> 32 == serial_) {
        const size_t slot = static_cast<size_t>(ref & 0xffffffffu) - 1;
        if (slot < entries_.size()) return entries_[slot].get();
    }
    Entry* entry = Find(upperName);
    ref = MakeRef(entry);
    return entry;
}

void CVars::Set(std::string_view name, std::string_view text) {
    Ref ref = 0;
    Set(ref, Fold(name), text);
}

void CVars::Set(Ref& ref, std::string_view upperName, std::string_view text) {
    upperName = upperName.substr(0, kMaxName);
    CLock guard(*lock_);
    Entry* entry = Resolve(ref, upperName);
    if (entry == nullptr) {
        entry = Create(upperName);
        if (entry == nullptr) return; // reported by the index
        ref = MakeRef(entry);
    }
    entry->value.assign(text);
}

void CVars::SetInt(std::string_view name, int32_t value) {
    Set(name, IntText(value));
}

bool CVars::Get(std::string_view name, std::string& value) const {
    Ref ref = 0;
    return Get(ref, Fold(name), value);
}

bool CVars::Get(Ref& ref, std::string_view upperName, std::string& value) const {
    upperName = upperName.substr(0, kMaxName);
    CLock guard(*lock_);
    const Entry* entry = Resolve(ref, upperName);
    if (entry == nullptr || entry->value.empty()) return false;
    value.assign(entry->value);
    return true;
}

int32_t CVars::GetInt(std::string_view name) const {
    std::string value;
    return Get(name, value) ? TextToInt(value.c_str()) : 0;
}

int CVars::GetCount() const {
    CLock guard(*lock_);
    return index_->GetNumUsed();
}

int CVars::GetChar(std::string_view name, size_t pos, char& c) const {
    const std::string upper = Fold(name);
    CLock guard(*lock_);
    const Entry* entry = Find(upper);
    if (entry == nullptr || pos >= entry->value.size()) return 1;
    c = entry->value[pos];
    return 0;
}

int CVars::SetChar(std::string_view name, size_t pos, char c) {
    const std::string upper = Fold(name);
    CLock guard(*lock_);
    Entry* entry = Find(upper);
    if (entry == nullptr || pos >= entry->value.size()) return 1;
    // A zero ends the text there, as it would in the terminal's character buffers.
    if (c == '\0') {
        entry->value.resize(pos);
    } else {
        entry->value[pos] = c;
    }
    return 0;
}
