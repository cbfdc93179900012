// CScriptFile: one script file read into memory as statements and labels, kept in the
// process-wide cache until the file on disk changes; beside it the statement object.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vireo/core/base.h"
#include "vireo/core/queue.h"
#include "vireo/core/string.h"
#include "script/scrtoken.h"

class CScriptPlan;

// Kind of token; arg receives the index of a kArg token.
TokenKind ClassifyToken(std::string_view token, uint8_t& arg);

// A statement: its tokens as written, how each one expands, its plan (scrplan.h) when it has
// one, and the command its first token names once that has been looked up.
class CScriptLine {
public:
    explicit CScriptLine(std::string_view text);
    ~CScriptLine();

    const CTokenString& Tokens() const { return tokens_; }
    int GetNumToken() const { return tokens_.GetNumToken(); }
    const CScriptToken& Info(int i) const { return info_[i]; }
    // Null when the statement runs from its tokens alone.
    const CScriptPlan* Plan() const { return plan_.get(); }

    // The cached binding: null until looked up. Several threads may run one statement, so
    // it is published atomically.
    const CScriptCommand* GetBinding() const { return binding_.load(std::memory_order_acquire); }
    void SetBinding(const CScriptCommand* command) const {
        binding_.store(command, std::memory_order_release);
    }

private:
    CTokenString tokens_;
    std::unique_ptr<CScriptToken[]> info_;
    std::unique_ptr<const CScriptPlan> plan_;
    mutable std::atomic<const CScriptCommand*> binding_{nullptr};
};

class CScriptFile : public CBase, public CQueueNode {
public:
    // Longest line read at once; a longer line is read as several lines.
    static constexpr size_t kMaxLine = 255;

    // Loads the file; a file that cannot be opened gives a script with nothing in it.
    explicit CScriptFile(const char* name);
    ~CScriptFile() override;

    const char* GetFileName() const { return name_.c_str(); }
    // Null when index lies outside the statements.
    const CScriptLine* GetLine(int index) const {
        return index >= 0 && index < GetLineCount() ? lines_[static_cast<size_t>(index)].get()
                                                    : nullptr;
    }
    int GetLineCount() const { return static_cast<int>(lines_.size()); }
    int GetLabelCount() const { return static_cast<int>(labelNames_.size()); }
    int GetRemCount() const { return rems_; }
    const std::string& GetLabelName(int i) const { return labelNames_[i]; }
    int GetLabelTarget(int i) const { return labelTargets_[i]; }
    // Folds name to upper case in place and returns the statement index of the first label
    // with exactly that name, or -1.
    int FindLabel(std::string& name) const;

    int64_t GetSize() const { return size_; }
    int64_t GetModified() const { return modified_; }
    int GetUseCount() const { return uses_.load(); }
    void AddUse() { ++uses_; }
    void RemoveUse() { --uses_; }

private:
    void Parse(std::string_view text);
    void AddLabel(std::string_view line);

    std::string name_;
    std::atomic<int> uses_{0};
    int64_t modified_ = 0;
    int64_t size_ = 0;
    int rems_ = 0;
    std::vector<std::unique_ptr<CScriptLine>> lines_;
    std::vector<std::string> labelNames_;
    std::vector<int> labelTargets_;
    std::unordered_map<std::string, int> labelIndex_;
};

// The process-wide cache. GetScript gives a current copy of the file with one more use, or
// null when the file does not exist; a file in use is never replaced. ReleaseScript gives the
// use back (null is ignored).
CScriptFile* GetScript(const char* name);
void ReleaseScript(CScriptFile* file);
// Destroys the cached files nobody uses (shutdown and tests); the number left in use.
int FlushScriptCache();
