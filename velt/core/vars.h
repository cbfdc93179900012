// CVars: the process-wide table of named text variables through which the terminal's threads
// and its scripts talk. Every operation is atomic and a read hands back a copy of the value.
// A value written as a number stays a number until someone reads it as text, so that a
// script counting in a loop neither formats nor parses text.
#pragma once
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vireo/core/base.h"

class CCriticalSection;

class CVars : public CBase {
public:
    // A remembered variable, for callers that read or write the same name again and again
    // (the interpreter's statements): it skips the search and the table's lock. A ref issued
    // by another table, or 0, is simply searched again, so a stale ref can never reach a
    // wrong variable.
    using Ref = uint64_t;
    // Names are kept as their length in 8 bits.
    static constexpr size_t kMaxName = 254;

    CVars();
    ~CVars() override;

    // Names are case-insensitive: they are folded to upper case before use.
    void Set(std::string_view name, std::string_view text);
    void SetInt(std::string_view name, int32_t value);
    // True with a copy of the value when the variable exists and is not empty.
    bool Get(std::string_view name, std::string& value) const;
    // The value read as a decimal integer; 0 when absent or not a number.
    int32_t GetInt(std::string_view name) const;
    int GetCount() const;
    // One character of the value, for the field editors; 1 when pos is outside the value.
    int GetChar(std::string_view name, size_t pos, char& c) const;
    int SetChar(std::string_view name, size_t pos, char c);

    // The same with a remembered ref; upperName must already be folded to upper case.
    bool Get(Ref& ref, std::string_view upperName, std::string& value) const;
    void Set(Ref& ref, std::string_view upperName, std::string_view text);
    // The value read as a decimal integer, as GetInt reads it (0 when absent). Through a
    // remembered ref it is one load, once the variable has been read or written as a number.
    int32_t GetNumber(Ref& ref, std::string_view upperName) const {
        if (const Word* word = RememberedWord(ref)) {
            const uint64_t w = word->load(std::memory_order_acquire);
            if ((w & kHasNumber) != 0) return NumberIn(w);
        }
        return ParseNumber(ref, upperName);
    }
    // Stores a number, through a remembered ref with one store; its text (the signed
    // decimal) is made at the first read as text.
    void SetNumber(Ref& ref, std::string_view upperName, int32_t value) {
        if (Word* word = RememberedWord(ref)) {
            word->store(NumberWord(value, kHasNumber | kNumberOnly), std::memory_order_release);
        } else {
            StoreNumber(ref, upperName, value);
        }
    }

    // Upper-case copy of a name (only ASCII letters change).
    static std::string Fold(std::string_view name);
    // Signed decimal text of value.
    static std::string IntText(int32_t value);

private:
    struct Entry;
    class Index;
    class ValueLock;

    // Entries never move once made: chunk c holds kFirstChunk << c of them, so a slot turns
    // into its entry with no lock. Together they hold every slot a ref can name.
    static constexpr size_t kFirstChunk = 64;
    static constexpr int kChunks = 26;

    // The number word of a variable, kept apart from its entry in chunks of the same shape
    // so that the number paths above are short enough to be inline. The low 32 bits are a
    // number; kHasNumber: it is the value read as a decimal integer; kNumberOnly: the number
    // alone holds the value and the entry's text is stale until made from it. The word is
    // written without the entry's lock only by SetNumber.
    using Word = std::atomic<uint64_t>;
    static constexpr uint64_t kHasNumber = uint64_t{1} << 32;
    static constexpr uint64_t kNumberOnly = uint64_t{1} << 33;
    static constexpr uint64_t NumberWord(int32_t number, uint64_t flags) {
        return static_cast<uint32_t>(number) | flags;
    }
    static constexpr int32_t NumberIn(uint64_t word) {
        return static_cast<int32_t>(static_cast<uint32_t>(word));
    }

    // Chunk and position in it of a slot; chunk c starts at slot kFirstChunk * (2^c - 1).
    struct SlotPlace {
        int chunk;
        size_t offset;
    };
    static SlotPlace PlaceOf(size_t slot) {
        const size_t shifted = slot + kFirstChunk;
        const int chunk = std::bit_width(shifted) - std::bit_width(kFirstChunk);
        return {chunk, shifted - (kFirstChunk << chunk)};
    }
    // With no lock: the slot a ref of this table names; false for any other ref.
    bool RememberedSlot(Ref ref, size_t& slot) const {
        if (ref >> 32 != serial_) return false;
        slot = static_cast<size_t>(ref & 0xffffffffu) - 1;
        return slot < count_.load(std::memory_order_acquire); // 0 included
    }
    Word* RememberedWord(Ref ref) const {
        size_t slot;
        if (!RememberedSlot(ref, slot)) return nullptr;
        const SlotPlace place = PlaceOf(slot);
        return &words_[place.chunk].load(std::memory_order_acquire)[place.offset];
    }
    // The slow paths of GetNumber and SetNumber: a text to parse, or a search.
    int32_t ParseNumber(Ref& ref, std::string_view upperName) const;
    void StoreNumber(Ref& ref, std::string_view upperName, int32_t value);

    // Under lock_.
    Entry* Find(std::string_view upperName) const;
    Entry* Create(std::string_view upperName);
    Ref MakeRef(const Entry* entry) const;
    // With no lock: the entry a ref of this table names, or null.
    Entry* Remembered(Ref ref) const;
    // The entry named, searched under lock_, with ref renewed; null when there is none.
    Entry* Search(Ref& ref, std::string_view upperName) const;
    // The entry to be written, made when there is none; null only when the table is full.
    Entry* Place(Ref& ref, std::string_view upperName);
    // The same searched under lock_, made when there is none.
    Entry* Make(Ref& ref, std::string_view upperName);

    std::unique_ptr<CCriticalSection> lock_;
    std::unique_ptr<Index> index_;
    std::unique_ptr<std::atomic<Entry*>[]> chunks_;
    std::unique_ptr<std::atomic<Word*>[]> words_;
    // Entries made; written under lock_ after the entry is complete, read without it.
    std::atomic<size_t> count_{0};
    uint32_t serial_;
};

// The one table of the process, created at start-up before any thread uses it.
extern CVars* gVars;
