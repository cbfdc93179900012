// CMonitor: the maintenance shell. A line editor that checks the syntax while the user types,
// completes, keeps a history, shows a help index filtered by access level and pages its output.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vireo/core/base.h"
#include "vireo/core/filegate.h"
#include "vireo/core/refusal.h"
#include "vireo/core/socket.h"
#include "vireo/core/string.h"
#include "vireo/net/telnet.h"

class CMonitor;
class CSocket;

// ASCII comparison without regard to case, as the monitor matches keywords.
bool EqualNoCase(std::string_view a, std::string_view b);

// One command of the monitor: a pattern of keywords, "$s" (any word) and "$i" (a number), the
// lowest access level that sees it and its help text. Execute does the work.
class CMonCmd : public CBase {
public:
    using Action = std::function<void(CMonitor& monitor)>;

    CMonCmd(const char* pattern, int level, const char* help = nullptr, Action action = {});
    ~CMonCmd() override;
    void Dump() override;

    virtual void Execute(CMonitor& monitor);
    virtual const char* Help() const;

    const std::string& GetPattern() const { return pattern_; }
    int GetLevel() const { return level_; }
    const CTokenString& Words() const { return words_; }

private:
    std::string pattern_;
    CTokenString words_;
    int level_;
    std::string help_;
    Action action_;
};

// Decides whether a typed word fits one kind of pattern word.
class CMonParser : public CBase {
public:
    CMonParser();
    // 0 when this parser handles the pattern word.
    virtual int Accepts(const char* patternWord) const = 0;
    // 0 complete, 1 an incomplete prefix, -1 no match.
    virtual int Match(const char* typed, const char* patternWord) const = 0;
};

class CMonitor : public CBase {
public:
    static constexpr int kLineSize = 128; // the line holds at most kLineSize - 1 characters
    static constexpr int kHistory = 8;
    static constexpr int kOutputSize = 1024;
    static constexpr int kPageLines = 21;
    static constexpr int kEchoLines = 256;
    static constexpr int kEsc = 27;
    static constexpr int kBell = 7;
    // NextKey's answer when nothing was typed (the loop redisplays what changed meanwhile).
    static constexpr int kNoKey = -1;

    CMonitor();
    ~CMonitor() override;
    void Dump() override;

    // The user's side. The base writes to standard output and reads the process's console.
    virtual int Write(const char* buffer, int length);
    // True when a key is waiting; waits up to timeout ms for one.
    virtual bool KbHit(int timeout);
    // The next key (waits for it); ESC when the user is gone.
    virtual int GetCh();
    // The command loop until quit.
    virtual int Run();

    // A clean state for a new user: line, history position and flags cleared, level 99.
    void Reset();
    void AddCommand(std::unique_ptr<CMonCmd> command);
    void AddCommand(const char* pattern, int level, const char* help, CMonCmd::Action action);
    void AddParser(std::unique_ptr<CMonParser> parser);
    // The framework's own commands (version, help, files, time, ...).
    void AddBuiltinCommands();

    // Formats any length and writes it through the pager; 1 once the output was aborted.
    int Printf(const char* format, ...) VIREO_PRINTF(2, 3);
    int Print(std::string_view text);
    void PrintError(const char* text);
    // " * title * " in reverse video after two tabs, then a blank line.
    void Title(const char* title);
    // "\t%-40.40s := " and the value in bold.
    void Field(const char* label, int value);
    void Bold();
    void Reverse();
    void Normal();
    void Bell() { Put(static_cast<char>(kBell)); }
    // Sends what waits in the output buffer.
    void Flush();

    // Word i of the line being executed (0 the first keyword); empty when missing.
    const char* Token(int i) const;
    int TokenCount() const { return tokens_.GetNumToken(); }
    // The executed line from word i on, as typed.
    std::string Rest(int i) const;
    int SetLevel(int level);
    int GetLevel() const { return level_; }
    void SetAnsi(bool on) { ansi_ = on; }
    void SetPrompt(const char* prompt) { prompt_ = prompt; }
    // The port "telnet $s" connects to (23; tests serve elsewhere).
    void SetRelayPort(int port) { relayPort_ = port; }
    int GetRelayPort() const { return relayPort_; }
    void Quit() { quit_ = true; }
    bool IsQuit() const { return quit_; }
    void SetPaging(bool on);
    bool IsAborted() const { return aborted_; }
    // Pages only when the user can answer "--More--" (not a console that collects output).
    void SetPager(bool enabled) { pagerEnabled_ = enabled; }
    // Who may do what to the files commands name: the terminal's rule, or (when none was set)
    // the name rule of the current directory alone. The gate must outlive the monitor.
    void SetFileGate(const CFileGate* gate) { fileGate_ = gate; }
    const CFileGate& Files() const;
    // Asks the gate for op on name at the user's level: the verdict, its refusal printed.
    FileVerdict AllowFile(FileOp op, const char* name);
    // A session with no key for ms ends (0: never); the clock gives monotonic milliseconds
    // (tests give their own). The time counts from Reset and from every key.
    void SetIdleLimit(uint32_t ms) { idleLimitMs_ = ms; }
    void SetClock(std::function<uint32_t()> clock) { clock_ = std::move(clock); }
    // Polled while waiting for keys: true ends the session (shutdown, lost peer).
    void SetStopCheck(std::function<bool()> check) { stopCheck_ = std::move(check); }

    // The line editor, key by key (Run's body; tests and the fuzz target drive it directly).
    void HandleKey(int key);
    const std::string& GetLine() const { return line_; }
    int GetHistoryIndex() const { return historyIndex_; }
    void Redisplay();
    int ShowHelp(bool filtered);
    // 0 done, 1 failed (none or several candidates).
    int Complete();
    // Runs the first visible command whose pattern matches line exactly; 1 when none does.
    int ExecuteLine(const std::string& line);
    // 0, 1 (incomplete) or -1 for line against the command's pattern.
    int MatchCommand(const CMonCmd& command, std::string_view line) const;
    const std::vector<std::unique_ptr<CMonCmd>>& Commands() const { return commands_; }
    bool IsVisible(const CMonCmd& command) const { return command.GetLevel() <= level_; }

    // The log echo ("console monitor"): every log line is queued for the current monitor and
    // written by the monitor's own thread between two keys.
    static CMonitor* Current();
    static void SetLogEcho(bool on);
    // Writes the queued log lines; true when there were any.
    bool DrainEcho();

protected:
    // Waits for the next key, writing queued log lines meanwhile; kNoKey when lines were
    // written (the line is then shown again), ESC once the stop check asks to end.
    int NextKey();
    // The clock of the idle limit.
    uint32_t Ticks() const;
    void Put(char c);
    void EraseLast();

    // The last key was CR: an LF right after it belongs to the same Enter.
    bool afterCr_ = false;

private:
    static void EchoHook(const char* line);
    void PutRaw(char c);
    void More();
    void AddChar(char c);
    void Enter();
    CMonCmd* FindCommand(std::string_view line) const;
    void Unknown();
    void Execute(CMonCmd& command, const std::string& line);
    void Recall();
    bool AnyVisibleMatch(std::string_view line) const;
    void PrintHelpText(const CMonCmd& command);
    const CMonParser* ParserFor(const char* word) const;

    std::vector<std::unique_ptr<CMonCmd>> commands_;
    std::vector<std::unique_ptr<CMonParser>> parsers_;
    std::string prompt_ = "== >";
    std::string line_;
    std::string executed_;
    CTokenString tokens_;
    std::string history_[kHistory];
    int historyIndex_ = 0;
    int level_ = 99;
    int relayPort_ = 23;
    bool ansi_ = false;
    bool promptPending_ = true;
    bool redisplay_ = false;
    bool quit_ = false;
    bool paging_ = false;
    bool aborted_ = false;
    bool pagerEnabled_ = true;
    int lines_ = 0;
    char output_[kOutputSize];
    int outputCount_ = 0;
    std::function<bool()> stopCheck_;
    const CFileGate* fileGate_ = nullptr;
    uint32_t idleLimitMs_ = 0;
    std::function<uint32_t()> clock_;
    uint32_t lastKeyAt_ = 0;
    std::mutex echoLock_;
    std::deque<std::string> echo_;
};

// A monitor for one telnet client at a time on a TCP port.
class CMonitorTelnet : public CMonitor {
public:
    static constexpr int kLoginTimeout = 10000;

    explicit CMonitorTelnet(int port);
    ~CMonitorTelnet() override;

    // Listens on first use, then waits up to timeout ms for a client: 0 when one connected.
    // A port that is taken is tried again after a back-off that doubles up to a minute; the
    // failure is logged at the first try and then at most once a minute.
    int Accept(int timeout);
    // Back-off of the bind retries: the first and the longest.
    static constexpr uint32_t kBindRetryFirstMs = 1000;
    static constexpr uint32_t kBindRetryMaxMs = 60000;
    void Disconnect();
    // Closes the listening socket too: clients are refused from now on.
    void StopListening();
    bool IsConnected() const;
    const std::string& GetPeer() const { return peer_; }

    int Write(const char* buffer, int length) override;
    bool KbHit(int timeout) override;
    int GetCh() override;
    int Run() override;

    // A login line: at most max characters, echoed (as "*" when star is set), finished with
    // CR or LF within kLoginTimeout. 0 with the line, -1 on ESC, time-out or a lost client.
    int ReadLine(std::string& out, int max, bool star);

    // Clients that arrive while a session is on get this line and are closed at once.
    static constexpr const char* kBusyLine = "Monitor occupato: riprovare piu' tardi\r\n";
    // Clients the listener holds until they are served or told the monitor is busy.
    static constexpr int kBacklog = 16;

private:
    // Tells every client waiting on the listener that the monitor is busy, and closes it.
    void RefuseWaiting();

    int port_;
    std::unique_ptr<CSocket> listener_;
    std::unique_ptr<CSocket> client_;
    CTelnetTerminal telnet_;
    std::string peer_;
    // Bind retries: when the next may be tried, the current back-off, failures not yet
    // reported and when the last report was made.
    CTimer bindRetry_;
    uint32_t bindBackoff_ = 0;
    int bindFailures_ = 0;
    CTimer bindReport_{kBindRetryMaxMs};
    std::unique_ptr<CRefusalSummary> busy_;
};

// The tunnel console: a monitor with nobody typing, which runs one command line at a given
// access level and hands back everything the command printed (no paging, no keys).
class CMonitorConsole : public CMonitor {
public:
    // Output beyond this is cut, with a note, so one command cannot exhaust the memory.
    static constexpr size_t kMaxOutput = 65536;

    CMonitorConsole();
    // Safe from any thread: one line runs at a time.
    std::string RunLine(const std::string& line, int level);

    int Write(const char* buffer, int length) override;
    bool KbHit(int timeout) override;
    int GetCh() override;

private:
    std::mutex runLock_;
    std::string output_;
    bool cut_ = false;
};
