// CScript: the interpreter of the terminal's script language. A caller creates one with its
// argument list, runs a file or a file's label on its own thread, and destroys it.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vireo/core/base.h"
#include "vireo/core/datetime.h"
#include "vireo/core/filegate.h"
#include "vireo/core/string.h"

class CConfigFile;
class CScript;
struct TermContext;
class CScriptField;
class CScriptFile;
class CScriptLine;
class CScriptPlan;
struct CScriptToken;
enum class TokenKind : uint8_t;

// A command handler: reads the current tokens of its script, returns 0 or 1.
using ScriptHandler = int (*)(CScript& script);

// One command of the process-wide table, with the count of lookups that found it.
struct CScriptCommand {
    const char* name; // upper case
    ScriptHandler handler;
    mutable std::atomic<unsigned long> uses{0};
};

// Broken-down local time, as the built-in date variables need it.
struct ScriptTime {
    int year, month, day, hour, minute, second, weekday; // month 1-12, weekday 0 = Sunday
};

// CScriptClock: the clock that TIME reads and sets. The terminal's own clock (its offset
// from the machine's, never the machine's clock itself) unless a host gives another.
class CScriptClock {
public:
    virtual ~CScriptClock() = default;
    virtual void LocalNow(BrokenTime& tm);
    // Sets the clock from a local time, logged with the origin "SCRIPT"; 0 on success.
    virtual int SetLocal(const BrokenTime& tm);
};

// CScriptHost: what the interpreter asks of the rest of the terminal (configuration values,
// badge fields, the clock, the host link and the battery). Whoever creates a script hands it
// the terminal's host; the defaults answer as a terminal with none of these would.
class CScriptHost {
public:
    enum class Config { kFound, kUnknown, kSecret };
    virtual ~CScriptHost() = default;
    // A configuration value as text; a secret key is never handed to a script.
    virtual Config GetConfig(std::string_view section, std::string_view key, std::string& value);
    // Field of the badge with code badge in the list whose letter is list; false when none.
    virtual bool GetBadgeField(char list, std::string_view badge, std::string_view field,
                               std::string& value);
    virtual int64_t Now();
    virtual void LocalTime(int64_t seconds, ScriptTime& time);
    virtual const char* DayName(int weekday);
    virtual const char* MonthName(int month);
    virtual bool IsOnline();
    // False when there is no battery monitor.
    virtual bool GetBattery(int& state);
    // The settings that CONFIG changes; null when there are none.
    virtual CConfigFile* Settings() { return nullptr; }
    // The clock TIME reads and sets.
    virtual CScriptClock& Clock();
    // The terminal's objects, for the commands of the terminal thread; null without them.
    virtual const TermContext* Context() { return nullptr; }
    // Who may do what to the files a script names or runs: by default the name rule of the
    // current directory alone.
    virtual const CFileGate& Files();
};

class CScript : public CBase {
public:
    static constexpr int kMaxDepth = 32;
    // Longest "file:label" target a FORK keeps.
    static constexpr size_t kForkSpecSize = 128;
    // Forked scripts that may run at the same time.
    static constexpr int kMaxForks = 16;

    // The argument list is the tokens of text (what $0 ... $9 read at the top level). The
    // host (not owned; null: the defaults) answers the script's questions to the terminal,
    // for this script and those it runs or forks.
    explicit CScript(std::string_view argumentText, CScriptHost* host = nullptr);
    // The argument list is tokens from index first on.
    CScript(const CTokenString& tokens, int first, CScriptHost* host = nullptr);
    ~CScript() override;

    // Longest text LET builds: a script that doubles a text in a loop fails the statement
    // instead of exhausting the memory.
    static constexpr size_t kMaxLetText = 65536;

    // Runs "file" or "file:label"; 0 for success.
    int Run(std::string_view target);
    // Ends later runs (nested ones included) after count statements in all, as END would;
    // a negative count (the default) sets no limit.
    void SetStatementLimit(long count) { budget_ = count; }
    // Executes text as one statement with no file; 0 for an empty text.
    int ExecuteLine(std::string_view text);

    // For command handlers: the current statement's tokens after expansion (token 0 is the
    // command name; a token it does not have reads as empty text).
    int GetNumToken() const { return count_; }
    const char* GetToken(int i) const;
    const std::string& TokenText(int i) const;
    // Token i read as a decimal integer, def when the statement has no token i.
    int GetIntArg(int i, int def) const;
    // Tokens from index from on, separated by single spaces.
    void JoinTokens(std::string& out, int from) const;
    // 1 (after a warning) when the statement has fewer than n tokens, command included.
    int CheckArgs(int n);
    // Logs the message as a warning and returns 1.
    int Error(const char* format, ...) VIREO_PRINTF(2, 3);

    bool IsAbortMode() const { return abort_; }
    bool IsEnded() const { return end_; }
    const std::string& GetReturnValue() const { return return_; }
    int GetDepth() const { return depth_; }
    CScriptFile* GetFile() const { return file_; }
    CScriptHost& GetHost() const { return *host_; }
    // The input fields declared for the next GETFIELD, in declaration order.
    std::vector<std::shared_ptr<CScriptField>>& Fields() { return fields_; }

    // The command table. Sets are added before the first CScript is created (start-up);
    // an entry replaces an earlier one of the same name. 1 once the table is built.
    static int AddCommands(const CScriptCommand* commands, size_t count);
    static int GetCommandCount();
    static const CScriptCommand* GetCommand(int i);
    // The command of that name (folded to upper case in place), counting the lookup.
    static const CScriptCommand* FindCommand(std::string& name);

    static unsigned long GetRunCount();
    // Statements of a run are added when it ends (and every 4096 statements on the way), so
    // that threads do not contend for the count at each statement.
    static unsigned long GetStatementCount();

    // Forked scripts: the number running; shutdown asks them to end at their next statement,
    // waits up to timeoutMs and returns how many are still running.
    static int GetForkCount();
    static int StopForks(int timeoutMs);
    // Waits up to timeoutMs for running forks to end by themselves.
    static int WaitForks(int timeoutMs);

    // The date and status variables, set before every run and by VARSET.
    static void SetBuiltins(CScriptHost& host);

private:
    struct Level {
        std::vector<std::string> args;
        int count = 0;
        int returnIndex = -1;
    };
    friend struct CScriptCore;
    friend class CForkThread;

    int RunFile(CScriptFile* file, bool hasLabel, const std::string& label);
    int ExecuteStatement(const CScriptLine& line);
    // Makes the statement's tokens the current ones: tokens before from as written, the
    // others expanded; a bound command's name in upper case.
    void LoadTokens(const CScriptLine& line, bool bound, int from);
    // Runs the statement from its current tokens, with the command bound to it.
    int RunTokens(const CScriptLine& line, const CScriptCommand* command);
    // Statements with a plan (scrplan.h); those that only take the usual way with the
    // current tokens are given the command.
    int RunPlan(const CScriptLine& line, const CScriptPlan& plan, const CScriptCommand* command);
    int RunLet(const CScriptPlan& plan);
    int RunIf(const CScriptLine& line, const CScriptPlan& plan);
    int RunGosub(const CScriptLine& line, const CScriptPlan& plan, const CScriptCommand* command);
    // Pushes a call level with count arguments, argument i being arg(i), and jumps to target.
    template <class Arg>
    void Call(int target, int count, Arg arg);
    // Pops a call level, leaving value as the return value.
    int ReturnWith(std::string_view value);
    // Runs current tokens 4 on (after an IF's condition) as a statement of their own.
    int RunTail();
    // Expands and dispatches the current tokens as a statement with no statement object.
    int ExecuteCurrent();
    // Looks the command up by token 0 and calls it.
    int Dispatch();
    // Writes the expansion of raw into out (never the same string).
    void Expand(std::string& out, const std::string& raw, const CScriptToken& info);
    void ExpandDynamic(int i);
    void ExpandVariable(std::string& out, const std::string& upper, uint64_t& ref);
    void ExpandField(std::string& out, const std::string& raw);
    void ExpandConfig(std::string& out, const std::string& raw);
    void ExpandArg(std::string& out, TokenKind kind, uint8_t arg);
    void SetCount(int n);
    // Slot i to be written: token i becomes its own copy (Own keeps the text).
    std::string& Out(int i);
    std::string& Own(int i);
    void ResetStack();
    // A new call level with count empty arguments.
    Level& PushLevel(int count, int returnIndex);
    // Where the label in token i of a GOTO or GOSUB leads (the token is folded in place); -1
    // when the run has no file or the file no such label.
    int FindTarget(int i);
    // The target of a label written in the statement, looked up once; -1 without a file or
    // when the file has no such label.
    int KnownLabel(const CScriptToken& info);
    // What the statement object knows of current token i: set while the token is still the
    // plain token of the statement it came from, else null.
    const CScriptToken* PlainInfo(int i) const;
    void FlushCount();

    // The core commands.
    int Let();
    int If();
    int Goto();
    int Gosub();
    int Return();
    int End();
    int Abort();
    int Ignore();
    int Script();
    int Fork();
    int VarSet();

    CScriptHost* host_;
    CScriptFile* file_ = nullptr;
    int next_ = 0;
    // The current tokens: tok_[i] is the text of token i, either a plain token of the
    // statement object itself (no copy) or buf_[i], which holds what expansion made of it.
    // The slots grow only when a statement begins, before any token points into them.
    std::vector<const std::string*> tok_;
    std::vector<std::string> buf_;
    int slots_ = 0;
    int count_ = 0;
    std::string scratch_;
    std::string upper_;
    // The statement being executed: current token i is its token i + lineOffset_ (an IF
    // moves the tokens after its condition to the front).
    const CScriptLine* line_ = nullptr;
    int lineOffset_ = 0;
    // Statements executed and not yet added to the process-wide count.
    unsigned long pending_ = 0;
    bool abort_ = true;
    bool end_ = false;
    std::vector<Level> stack_;
    int depth_ = 0;
    std::vector<std::string> creationArgs_;
    std::string return_ = "navl";
    // Set for forked scripts: the shutdown's request to end.
    const std::atomic<bool>* stop_ = nullptr;
    // Statements still allowed, or negative for no limit.
    long budget_ = -1;
    // Set when the run began before a shutdown was requested: it then ends at the request.
    // A SCRIPT child takes its parent's (nested).
    bool stopAtShutdown_ = false;
    bool nested_ = false;
    std::vector<std::shared_ptr<CScriptField>> fields_;
};
