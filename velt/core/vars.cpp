// The table is searched in the order the system has always used (name length, then bytes),
// and every entry also gets a slot in creation order so that remembered refs skip the search.
// Scripts read and write their variables several times per statement, so a remembered
// variable is reached without the table's lock: entries never move or go, and each value has
// a lock of its own held only while its text is copied.
#include "core/vars.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

#include "vireo/core/array.h"
#include "vireo/core/sem.h"
#include "vireo/core/string.h"
#include "vireo/platform/pltime.h"

CVars* gVars = nullptr;

namespace {

// Tells tables apart, so a ref kept from a destroyed table is never honoured by a new one.
std::atomic<uint32_t> nextSerial{1};

char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

} // namespace

// Held for the copy of one value, never while another lock is taken: waiting for it is rare
// and short, so it spins rather than paying for a sleeping lock on every read. A holder that
// lost its processor is given the chance to run again.
class CVars::ValueLock {
public:
    void Lock() {
        while (held_.exchange(true, std::memory_order_acquire))
            WaitFree();
    }
    void Unlock() { held_.store(false, std::memory_order_release); }

private:
    static constexpr int kSpins = 1000;
    void WaitFree() const {
        for (int spins = 0; held_.load(std::memory_order_relaxed); ++spins)
            if (spins >= kSpins) vireo::platform::SleepMs(0);
    }
    std::atomic<bool> held_{false};
};

struct CVarKey {
    std::string_view name;
};

namespace {

void SetDecimal(std::string& text, int32_t value) {
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    text.assign(digits, result.ptr);
}

} // namespace

// The text is only touched under the entry's lock. The number word is written without it by
// a number written as such (the word then says the text is stale), so a loop that counts in
// a variable takes no lock at all; whoever reads the text under the lock makes it first,
// and a text written under the lock clears the word.
struct CVars::Entry : CVarKey {
    std::string storage;
    size_t slot = 0;
    mutable ValueLock lock;
    mutable std::string value; // under lock; stale while the word has kNumberOnly
    Word* cell = nullptr;      // its number word, set when the entry is made

    // Under lock: makes the text current and gives the word it reflects. A number written
    // meanwhile is seen by the exchange and made into text in turn.
    uint64_t CurrentText() const {
        uint64_t word = cell->load(std::memory_order_acquire);
        while ((word & kNumberOnly) != 0) {
            SetDecimal(value, NumberIn(word));
            if (cell->compare_exchange_weak(word, word & ~kNumberOnly, std::memory_order_acq_rel,
                                            std::memory_order_acquire))
                return word & ~kNumberOnly;
        }
        return word;
    }
    bool Read(std::string& out) const {
        lock.Lock();
        CurrentText();
        const bool found = !value.empty();
        if (found) out.assign(value);
        lock.Unlock();
        return found;
    }
    void Write(std::string_view text) {
        lock.Lock();
        value.assign(text);
        cell->store(0, std::memory_order_release);
        lock.Unlock();
    }
    // The text is parsed once and the number kept beside it, unless a number written
    // meanwhile has taken its place.
    int32_t ReadNumber() const {
        uint64_t word = cell->load(std::memory_order_acquire);
        if ((word & kHasNumber) != 0) return NumberIn(word);
        lock.Lock();
        word = cell->load(std::memory_order_acquire);
        while ((word & kHasNumber) == 0) {
            const uint64_t parsed = NumberWord(TextToInt(value.c_str()), kHasNumber);
            if (cell->compare_exchange_weak(word, parsed, std::memory_order_acq_rel,
                                            std::memory_order_acquire))
                word = parsed;
        }
        lock.Unlock();
        return NumberIn(word);
    }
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
      chunks_(std::make_unique<std::atomic<Entry*>[]>(kChunks)),
      words_(std::make_unique<std::atomic<Word*>[]>(kChunks)), serial_(nextSerial.fetch_add(1)) {
    SetClass("CVars");
    static_assert((kFirstChunk & (kFirstChunk - 1)) == 0, "a power of two");
    static_assert(kFirstChunk * ((size_t{1} << kChunks) - 1) < 0xffffffffu,
                  "every slot fits a ref");
}

CVars::~CVars() {
    for (int c = 0; c < kChunks; ++c) {
        delete[] chunks_[c].load();
        delete[] words_[c].load();
    }
}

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
    const size_t slot = count_.load(std::memory_order_relaxed);
    const SlotPlace place = PlaceOf(slot);
    if (place.chunk >= kChunks) {
        LogError("Too many variables for %s", std::string(upperName).c_str());
        return nullptr;
    }
    Entry* chunk = chunks_[place.chunk].load(std::memory_order_relaxed);
    if (chunk == nullptr) {
        const size_t size = kFirstChunk << place.chunk;
        chunk = new Entry[size];
        words_[place.chunk].store(new Word[size](), std::memory_order_release);
        chunks_[place.chunk].store(chunk, std::memory_order_release);
    }
    Entry* entry = &chunk[place.offset];
    entry->cell = &words_[place.chunk].load(std::memory_order_relaxed)[place.offset];
    entry->storage.assign(upperName);
    entry->name = entry->storage;
    entry->slot = slot;
    if (index_->Insert(static_cast<CVarKey*>(entry)) != 0) return nullptr;
    count_.store(slot + 1, std::memory_order_release);
    LogInfo("New var #%d = %s", index_->GetNumUsed(), entry->storage.c_str());
    return entry;
}

CVars::Ref CVars::MakeRef(const Entry* entry) const {
    return entry == nullptr ? 0 : (static_cast<Ref>(serial_) << 32) | (entry->slot + 1);
}

inline CVars::Entry* CVars::Remembered(Ref ref) const {
    size_t slot;
    if (!RememberedSlot(ref, slot)) return nullptr;
    const SlotPlace place = PlaceOf(slot);
    return &chunks_[place.chunk].load(std::memory_order_acquire)[place.offset];
}

CVars::Entry* CVars::Search(Ref& ref, std::string_view upperName) const {
    CLock guard(*lock_);
    Entry* entry = Find(upperName);
    ref = MakeRef(entry);
    return entry;
}

void CVars::Set(std::string_view name, std::string_view text) {
    Ref ref = 0;
    Set(ref, Fold(name), text);
}

CVars::Entry* CVars::Place(Ref& ref, std::string_view upperName) {
    if (Entry* entry = Remembered(ref)) return entry;
    return Make(ref, upperName);
}

CVars::Entry* CVars::Make(Ref& ref, std::string_view upperName) {
    upperName = upperName.substr(0, kMaxName);
    CLock guard(*lock_);
    Entry* entry = Find(upperName);
    if (entry == nullptr) entry = Create(upperName);
    ref = MakeRef(entry);
    return entry; // null: reported by the index
}

void CVars::Set(Ref& ref, std::string_view upperName, std::string_view text) {
    if (Entry* entry = Place(ref, upperName)) entry->Write(text);
}

void CVars::StoreNumber(Ref& ref, std::string_view upperName, int32_t value) {
    if (Entry* entry = Place(ref, upperName))
        entry->cell->store(NumberWord(value, kHasNumber | kNumberOnly), std::memory_order_release);
}

int32_t CVars::ParseNumber(Ref& ref, std::string_view upperName) const {
    const Entry* entry = Remembered(ref);
    if (entry == nullptr) entry = Search(ref, upperName.substr(0, kMaxName));
    return entry != nullptr ? entry->ReadNumber() : 0;
}

void CVars::SetInt(std::string_view name, int32_t value) {
    Ref ref = 0;
    SetNumber(ref, Fold(name), value);
}

bool CVars::Get(std::string_view name, std::string& value) const {
    Ref ref = 0;
    return Get(ref, Fold(name), value);
}

bool CVars::Get(Ref& ref, std::string_view upperName, std::string& value) const {
    const Entry* entry = Remembered(ref);
    if (entry == nullptr) entry = Search(ref, upperName.substr(0, kMaxName));
    return entry != nullptr && entry->Read(value);
}

int32_t CVars::GetInt(std::string_view name) const {
    Ref ref = 0;
    return GetNumber(ref, Fold(name));
}

int CVars::GetCount() const {
    CLock guard(*lock_);
    return index_->GetNumUsed();
}

int CVars::GetChar(std::string_view name, size_t pos, char& c) const {
    Ref ref = 0;
    const Entry* entry = Search(ref, Fold(name));
    if (entry == nullptr) return 1;
    entry->lock.Lock();
    entry->CurrentText();
    const bool inside = pos < entry->value.size();
    if (inside) c = entry->value[pos];
    entry->lock.Unlock();
    return inside ? 0 : 1;
}

int CVars::SetChar(std::string_view name, size_t pos, char c) {
    Ref ref = 0;
    Entry* entry = Search(ref, Fold(name));
    if (entry == nullptr) return 1;
    entry->lock.Lock();
    bool inside;
    // The edit is made on the current text; a number written while it was made is made into
    // text and edited in turn, so the edit never undoes a later write.
    uint64_t word;
    do {
        word = entry->CurrentText();
        inside = pos < entry->value.size();
        // A zero ends the text there, as it would in the terminal's character buffers.
        if (inside && c == '\0') {
            entry->value.resize(pos);
        } else if (inside) {
            entry->value[pos] = c;
        }
    } while (!entry->cell->compare_exchange_strong(word, 0, std::memory_order_acq_rel));
    entry->lock.Unlock();
    return inside ? 0 : 1;
}
