// CScriptToken: what one token of a loaded statement needs at run time, worked out once when
// its file is loaded: how it expands, its text, and what the interpreter remembers for it.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

struct CScriptCommand;

// How a token is expanded before its statement runs, decided by its first character.
enum class TokenKind : uint8_t {
    kPlain,      // left as written
    kVariable,   // %NAME
    kField,      // @FIELD of the current badge
    kConfig,     // $SECTION:KEY
    kArgCount,   // $$
    kArg,        // $0 ... $9
    kReturn,     // $R
    kUnknownArg, // any other $
};

// What a statement's token needs at run time, worked out once when the file is loaded.
struct CScriptToken {
    TokenKind kind = TokenKind::kPlain;
    uint8_t arg = 0;
    // The token as written, and folded to upper case: the name of a variable it reads
    // ("%NAME") or, for a plain token, the name of a variable a command may write.
    std::string text;
    std::string upper;
    // The variable remembered by the variable table (CVars::Ref) for that name. A renewed
    // ref is stored only when it changed: threads running the same statement then share the
    // token's memory without writing it at every run.
    mutable std::atomic<uint64_t> ref{0};
    uint64_t LoadRef() const { return ref.load(std::memory_order_acquire); }
    void KeepRef(uint64_t was, uint64_t now) const {
        if (now != was) ref.store(now, std::memory_order_release);
    }
    // A plain token read as a command name (kNoCommand when it names none) and as a label of
    // its file (kLabelUnknown until looked up): found once, as the file never changes.
    static constexpr int kLabelUnknown = -2;
    mutable std::atomic<const CScriptCommand*> command{nullptr};
    mutable std::atomic<int> label{kLabelUnknown};
};
