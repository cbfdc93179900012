// CVars: the process-wide table of named text variables through which the terminal's threads
// and its scripts talk. Every operation is atomic and a read hands back a copy of the value.
#pragma once
#include <atomic>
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

    // Under lock_.
    Entry* Find(std::string_view upperName) const;
    Entry* Create(std::string_view upperName);
    Ref MakeRef(const Entry* entry) const;
    // With no lock: the entry a ref of this table names, or null.
    Entry* Remembered(Ref ref) const;
    // The entry named, searched under lock_, with ref renewed; null when there is none.
    Entry* Search(Ref& ref, std::string_view upperName) const;

    std::unique_ptr<CCriticalSection> lock_;
    std::unique_ptr<Index> index_;
    std::unique_ptr<std::atomic<Entry*>[]> chunks_;
    // Entries made; written under lock_ after the entry is complete, read without it.
    std::atomic<size_t> count_{0};
    uint32_t serial_;
};

// The one table of the process, created at start-up before any thread uses it.
extern CVars* gVars;
