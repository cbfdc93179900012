// CScriptArrays: the named text arrays every script shares (ARRAY), and the message tables of
// MSG, which are arrays named "msg_<table>" filled from a language file on first use.
#pragma once
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "script/script.h"

class CScriptArrays {
public:
    // Elements one array may have, and arrays the list may hold: a script that asks for more
    // fails the statement instead of exhausting the memory.
    static constexpr int kMaxSize = 65536;
    static constexpr size_t kMaxArrays = 1024;
    // Elements of all arrays together.
    static constexpr size_t kMaxElements = size_t{1} << 20;

    // One array: a fixed number of elements, each empty or a text.
    class Array {
    public:
        explicit Array(int size) : elements_(static_cast<size_t>(size)) {}
        int Size() const { return static_cast<int>(elements_.size()); }
        // The element (empty text for an empty one); false for an index out of range.
        bool Get(int index, std::string& value) const;
        bool Put(int index, std::string_view text);
        // Length of the element, -1 for an index out of range.
        int Length(int index) const;
        // Element index, or nullopt when it is empty or out of range.
        std::optional<std::string> Element(int index) const;

    private:
        friend class CScriptArrays;
        mutable std::mutex lock_;
        std::vector<std::optional<std::string>> elements_;
    };

    static CScriptArrays& Instance();

    // A new array under name, hiding any older one of that name (which, unreachable from
    // then on, is dropped once no command uses it). Null when the list, or the elements of all
    // arrays together, would pass their limits.
    std::shared_ptr<Array> Create(std::string_view name, int size);
    // The same with its elements given (a message table).
    std::shared_ptr<Array> Create(std::string_view name,
                                  std::vector<std::optional<std::string>> elements);
    // The array of that name, case aside; null when there is none.
    std::shared_ptr<Array> Find(std::string_view name) const;
    // Forgets every array (tests).
    void Clear();

private:
    static std::string Fold(std::string_view name);
    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<Array>> arrays_;
    size_t elements_ = 0;
};

namespace scrarray {

// Highest message number a table file may give; a line with a higher one is skipped.
constexpr int kMaxMessage = 9999;

// A message table file read into its elements: each line that begins with a decimal number N
// gives element N the text right after the digits (a later line with the same N wins).
// Lines that do not begin with a digit, and those above kMaxMessage, are skipped.
std::vector<std::optional<std::string>> ParseMessages(std::string_view text);

int Array(CScript& s);
int Msg(CScript& s);

} // namespace scrarray
