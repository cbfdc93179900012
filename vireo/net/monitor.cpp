/*
 * Runs an operator's command line over a console, a telnet connection or a text-in, text-out call,
 * and supplies a set of built-in commands. Run draws the prompt, takes keys from NextKey and gives
 * them to HandleKey, which edits line_ until Enter finds a command whose words match and executes
 * it. The command calls back into the monitor: Token and Rest give its arguments, while Print and
 * Printf carry its output through the pager and a buffer to the virtual Write. The telnet and
 * tunnel monitors replace Write, KbHit and GetCh and leave editing and matching to the base. Log
 * lines may arrive from other threads, so they wait in echo_ until NextKey prints them between
 * keys. The file commands ask the gate through AllowFile and then work on the path in its verdict.
 */
#include "vireo/net/monitor.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "vireo/app/app.h"
#include "vireo/core/config.h"
#include "vireo/core/datetime.h"
#include "vireo/core/debug.h"
#include "vireo/core/safefile.h"
#include "vireo/core/socket.h"
#include "vireo/core/thread.h"
#include "vireo/net/dirlist.h"
#include "vireo/net/serial.h"
#include "vireo/net/telnet.h"
#include "vireo/platform/plconsole.h"
#include "vireo/platform/pldir.h"
#include "vireo/platform/plfile.h"
#include "vireo/platform/plprocess.h"
#include "vireo/platform/pltime.h"

namespace pl = vireo::platform;

namespace {

// Terminals differ in what their erase key sends, 8 or 127, so HandleKey treats both alike.
constexpr char kBs = 8;
constexpr char kDel = 127;
constexpr char kTab = 9;
constexpr char kCtrlE = 5;
constexpr char kCr = 13;
constexpr char kLf = 10;
// How long one wait for a key lasts before the echo queue and the stop check are looked at.
constexpr int kKeyPoll = 100;
// How often a monitor whose port is taken tries to listen again.

int CompareNoCase(const std::string& a, const std::string& b) {
    // Three-way order without regard to case. When one text is the start of the other the shorter
    // sorts first, so "log" comes before "log $i".
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const int x = std::tolower(static_cast<unsigned char>(a[i]));
        const int y = std::tolower(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Takes the place of "$s" in a pattern: whatever word was typed there is a full match.
class CTextParser : public CMonParser {
public:
    int Accepts(const char* word) const override { return std::strcmp(word, "$s") == 0 ? 0 : 1; }
    int Match(const char*, const char*) const override { return 0; }
};

// Takes the place of "$i" in a pattern. Digits alone match, so "-5" is refused at its sign.
class CNumberParser : public CMonParser {
public:
    int Accepts(const char* word) const override { return std::strcmp(word, "$i") == 0 ? 0 : 1; }
    int Match(const char* typed, const char*) const override {
        // The cast keeps a byte above 127 from reaching isdigit as a negative number, which that
        // function does not allow.
        for (const char* p = typed; *p != 0; ++p)
            if (!std::isdigit(static_cast<unsigned char>(*p))) return -1;
        return 0;
    }
};

// Compares a fixed word of the pattern. Accepts takes any word, placeholders included, so this
// parser has to stay last in the list or "$s" and "$i" would be compared as plain text.
class CKeywordParser : public CMonParser {
public:
    int Accepts(const char*) const override { return 0; }
    int Match(const char* typed, const char* word) const override {
        const std::string_view t(typed);
        const std::string_view w(word);
        // 0 is a full match, 1 a beginning that may still grow into the word, -1 a mismatch.
        // Against "help", "HELP" gives 0, "he" gives 1 and "helpx" gives -1.
        if (EqualNoCase(t, w)) return 0;
        if (t.size() < w.size() && EqualNoCase(t, w.substr(0, t.size()))) return 1;
        return -1;
    }
};

// The monitor that receives the log echo, and whether the echo is on.
std::mutex currentLock;
// Guarded by currentLock. The first monitor to run Reset takes the place and keeps it until it is
// destroyed.
CMonitor* current = nullptr;
// Atomic so that EchoHook can turn back before it takes a lock while the echo is off.
std::atomic<bool> echoOn{false};

} // namespace

// ---------------------------------------------------------------------------------------------

bool EqualNoCase(std::string_view a, std::string_view b) {
    // The sizes are compared first, because std::equal walks b for the length of a and would run
    // past a shorter b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A null pattern or help becomes an empty text before anything reads it. The words are split from
// pattern_, not from the argument, so pattern_ must be initialised before words_.
CMonCmd::CMonCmd(const char* pattern, int level, const char* help, Action action)
    : pattern_(pattern != nullptr ? pattern : ""), words_(std::string_view(pattern_)),
      level_(level), help_(help != nullptr ? help : ""), action_(std::move(action)) {
    SetClass("CMonCmd");
    VASSERT(pattern != 0);
}

CMonCmd::~CMonCmd() = default;

void CMonCmd::Dump() {
    CBase::Dump();
    DumpField("pattern", pattern_.c_str());
    DumpField("level", level_);
}

void CMonCmd::Execute(CMonitor& monitor) {
    if (action_)
        action_(monitor);
    else
        monitor.Printf("Comando non implementato\n");
}

// The fallback text holds "$0", which PrintHelpText replaces with the command's pattern.
const char* CMonCmd::Help() const {
    return help_.empty() ? "Il comando $0 non prevede aiuti aggiuntivi" : help_.c_str();
}

CMonParser::CMonParser() {
    SetClass("CMonParser");
}

// ---------------------------------------------------------------------------------------------

CMonitor::CMonitor() {
    SetClass("CMonitor");
    // Added at the head: tried text, number, keyword.
    AddParser(std::make_unique<CKeywordParser>());
    // The keyword parser goes in first because each insertion pushes the earlier ones back, and
    // the one that accepts everything has to end up behind the two placeholders.
    AddParser(std::make_unique<CNumberParser>());
    AddParser(std::make_unique<CTextParser>());
    Reset();
}

// Waiting for currentLock lets an EchoHook that is queueing a line into this monitor finish first.
// Afterwards no monitor receives the echo until some monitor runs Reset.
CMonitor::~CMonitor() {
    std::lock_guard<std::mutex> guard(currentLock);
    if (current == this) current = nullptr;
}

void CMonitor::Dump() {
    CBase::Dump();
    DumpField("commands", static_cast<int>(commands_.size()));
    DumpField("level", level_);
    DumpField("line", line_.c_str());
}

// Brings the session state back to its start, for a new monitor, a new telnet client or a new
// tunnel line.
void CMonitor::Reset() {
    quit_ = redisplay_ = paging_ = aborted_ = afterCr_ = false;
    outputCount_ = 0;
    lines_ = 0;
    line_.clear();
    prompt_ = "== >";
    // A caller that wants another level must set it after Reset, as RunLine does; set before, it
    // would be overwritten here.
    level_ = 99;
    promptPending_ = true;
    // The idle limit counts from here, so a new session does not inherit the silence of the one
    // before.
    lastKeyAt_ = Ticks();
    {
        std::lock_guard<std::mutex> guard(echoLock_);
        echo_.clear();
    }
    // echoLock_ has been released by the end of the block above. EchoHook takes currentLock first
    // and echoLock_ inside it, so holding them here in the opposite order could deadlock with a
    // thread that is logging.
    std::lock_guard<std::mutex> guard(currentLock);
    if (current == nullptr) current = this;
}

// Keeps commands_ sorted by pattern without regard to case, which is the order ShowHelp prints.
// Among the built-ins "Ident $s" lands between "help" and "log $i". A pattern equal to an existing
// one goes in behind it, so FindCommand meets the older command first.
void CMonitor::AddCommand(std::unique_ptr<CMonCmd> command) {
    auto at = std::find_if(commands_.begin(), commands_.end(), [&](const auto& c) {
        return CompareNoCase(c->GetPattern(), command->GetPattern()) > 0;
    });
    commands_.insert(at, std::move(command));
}

void CMonitor::AddCommand(const char* pattern, int level, const char* help,
                          CMonCmd::Action action) {
    AddCommand(std::make_unique<CMonCmd>(pattern, level, help, std::move(action)));
}

// A parser added later is asked before those already present. That lets a new placeholder be
// recognised before the keyword parser, which would accept it as an ordinary word.
void CMonitor::AddParser(std::unique_ptr<CMonParser> parser) {
    parsers_.insert(parsers_.begin(), std::move(parser));
}

// Without a gate of its own the monitor uses one made for the current directory. It is a function
// static, built once at first use, so the returned reference stays good after the call.
const CFileGate& CMonitor::Files() const {
    static const CLocalNameGate kCurrentDirectory(".");
    return fileGate_ != nullptr ? *fileGate_ : kCurrentDirectory;
}

// Prints the refusal itself, so a caller has nothing to add and just returns. When the verdict
// allows the name, callers open the verdict's path and keep the typed name for their messages. A
// null name is checked as an empty one.
FileVerdict CMonitor::AllowFile(FileOp op, const char* name) {
    FileVerdict v = Files().Check({level_}, op, name != nullptr ? name : "");
    if (!v.Allowed()) Printf("Nome file non ammesso: %s (%s)\n", name, v.Reason());
    return v;
}

// Returns the level it replaces so that a caller can put it back.
int CMonitor::SetLevel(int level) {
    const int old = level_;
    level_ = level;
    return old;
}

// ---------------------------------------------------------------------------------------------
// The user's side (console).

int CMonitor::Write(const char* buffer, int length) {
    // The length comes back whatever happened on the console, so Flush does not see a lost user
    // here.
    pl::ConsoleWrite(buffer, static_cast<size_t>(length));
    return length;
}

// Looks at the keyboard every 10 ms. With a timeout of 100 that is eleven looks and ten sleeps;
// with 0 it is one look and no sleep.
bool CMonitor::KbHit(int timeout) {
    for (int waited = 0;; waited += 10) {
        if (pl::ConsoleKeyWaiting()) return true;
        if (waited >= timeout) return false;
        pl::SleepMs(10);
    }
}

// Blocks until a key comes. The flush first makes sure that a prompt still in the buffer is
// visible while it waits, and a failed read is answered as ESC.
int CMonitor::GetCh() {
    Flush();
    while (!KbHit(kKeyPoll)) {
    }
    const int key = pl::ConsoleReadKey();
    return key < 0 ? kEsc : key;
}

// ---------------------------------------------------------------------------------------------
// Output and paging.

void CMonitor::PutRaw(char c) {
    // Goes past the abort test and the line count of Put, which More needs to write its own
    // prompt. The buffer is emptied as soon as it is full, so there is room for the next character
    // on return.
    output_[outputCount_++] = c;
    if (outputCount_ == kOutputSize) Flush();
}

void CMonitor::Flush() {
    if (outputCount_ == 0) return;
    const int count = outputCount_;
    // Cleared before Write, so that a Flush reached again from inside Write would find nothing and
    // not send the same bytes twice.
    outputCount_ = 0;
    // A user who is gone reads nothing more: the command's output stops like an aborted page.
    if (Write(output_, count) < 0) aborted_ = true;
}

// The one way command output reaches the buffer. Once aborted_ is set everything is dropped until
// SetPaging(false) clears it.
void CMonitor::Put(char c) {
    if (aborted_) return;
    PutRaw(c);
    if (c != kLf) return;
    // Sent at each line feed, so that finished lines show while a slow command is still working.
    Flush();
    // Lines are counted only while paging is on; the last line of a full page stops in More before
    // any further text goes out.
    if (paging_ && pagerEnabled_ && ++lines_ >= kPageLines) More();
}

// Stops the output until a key is pressed. ESC or q aborts the rest of the command's output, any
// other key starts a new page. A session that ends meanwhile also counts as ESC, since that is
// what NextKey then returns.
void CMonitor::More() {
    Reverse();
    for (char c : std::string_view("--More--"))
        PutRaw(c);
    Normal();
    Flush();
    // NextKey returns kNoKey when it has printed log lines instead of reading a key; that must not
    // count as an answer to the prompt.
    int key = kNoKey;
    while (key == kNoKey)
        key = NextKey();
    // Eight blanks cover the eight characters of "--More--", and the last carriage return lets the
    // next line start in the first column.
    for (char c : std::string_view("\r\b\b\b\b\b\b\b\b        \r"))
        PutRaw(c);
    Flush();
    lines_ = 0;
    if (key == kEsc || key == 'q' || key == 'Q') aborted_ = true;
}

// Turning paging off also ends an abort. Without that, the prompt after an aborted listing would
// be dropped like the rest of the listing.
void CMonitor::SetPaging(bool on) {
    paging_ = on;
    lines_ = 0;
    if (!on) aborted_ = false;
}

// Returns 1 once the output is aborted. Commands that print in a loop test this to stop working
// for a reader who has had enough.
int CMonitor::Print(std::string_view text) {
    for (char c : text) {
        if (aborted_) break;
        Put(c);
    }
    return aborted_ ? 1 : 0;
}

int CMonitor::Printf(const char* format, ...) {
    // Any length: a long line goes out in pieces through the output buffer.
    va_list args;
    va_start(args, format);
    char small[512];
    // vsnprintf uses up the list it is given, so the first try runs on a copy and args is still
    // whole for the second.
    va_list copy;
    va_copy(copy, args);
    const int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    int result = 0;
    if (n < 0) {
        result = aborted_ ? 1 : 0;
    } else if (static_cast<size_t>(n) < sizeof small) {
        // n leaves out the terminating zero, hence the strict comparison: 511 characters fit in
        // the small buffer, 512 need the big one.
        result = Print(std::string_view(small, static_cast<size_t>(n)));
    } else {
        // One place more than the text, for the zero that vsnprintf writes; resize then takes it
        // off again.
        std::string big(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(big.data(), big.size(), format, args);
        big.resize(static_cast<size_t>(n));
        result = Print(big);
    }
    va_end(args);
    return result;
}

void CMonitor::PrintError(const char* text) {
    // Read before any output, because writing could itself change the system's last error. Callers
    // should come here directly after the call that failed.
    const int error = pl::LastError();
    Printf("Errno %d - %s (%s)\n", error, pl::ErrorText(error), text);
}

void CMonitor::Bold() {
    // Here and in Reverse and Normal nothing is sent when ansi_ is off, so the text returned by
    // RunLine holds no escape sequences from them.
    if (ansi_) Print("\033[1m");
}

void CMonitor::Reverse() {
    if (ansi_) Print("\033[7m");
}

void CMonitor::Normal() {
    if (ansi_) Print("\033[0m");
}

void CMonitor::Title(const char* title) {
    Print("\n\t\t");
    Reverse();
    Printf(" * %s * ", title);
    Normal();
    Print("\n\n");
}

void CMonitor::Field(const char* label, int value) {
    // The label is padded or cut to 40 columns so that the values of successive fields line up.
    Printf("\t%-40.40s := ", label);
    Bold();
    Printf("%d", value);
    Normal();
    Print("\n");
}

// ---------------------------------------------------------------------------------------------
// Matching.

const CMonParser* CMonitor::ParserFor(const char* word) const {
    // The first parser that accepts the word decides, so the order made by AddParser is the order
    // of precedence.
    for (const auto& p : parsers_)
        if (p->Accepts(word) == 0) return p.get();
    return nullptr;
}

// Compares a typed line with a pattern word by word: 0 is a complete command, 1 a line that may
// still become one, -1 a line that cannot. For "show memory", the line "show memory" gives 0,
// "show" and "show mem" give 1, and "show x" gives -1.
int CMonitor::MatchCommand(const CMonCmd& command, std::string_view line) const {
    const CTokenString typed(line);
    const CTokenString& words = command.Words();
    const int n = std::min(typed.GetNumToken(), words.GetNumToken());
    for (int i = 0; i < n; ++i) {
        const CMonParser* parser = ParserFor(words.Get(i));
        if (parser == nullptr) {
            LogWarning("Parser non trovato per token '%s'", words.Get(i));
            return -1;
        }
        const int r = parser->Match(typed.Get(i), words.Get(i));
        // The first word that is not a full match settles the result; the words after it are not
        // looked at.
        if (r != 0) return r;
    }
    // Fewer words than the pattern means unfinished: "type" alone gives 1 for "type $s". Words
    // beyond the pattern are ignored, so "quit now" still matches "quit".
    return typed.GetNumToken() < words.GetNumToken() ? 1 : 0;
}

// An unfinished line counts as well as a complete one, which is what AddChar needs to judge a line
// while it is being typed.
bool CMonitor::AnyVisibleMatch(std::string_view line) const {
    return std::any_of(commands_.begin(), commands_.end(), [&](const auto& c) {
        return IsVisible(*c) && MatchCommand(*c, line) != -1;
    });
}

// Word 0 is the command itself: in "global debug 3" the number is Token(2). An index outside the
// line gives an empty text, so a command need not count its words first. The pointer leads into
// tokens_, which the next Execute fills again, so it should not be kept.
const char* CMonitor::Token(int i) const {
    return i >= 0 && i < tokens_.GetNumToken() ? tokens_.Get(i) : "";
}

// The line as typed from word i on, with the blanks inside it kept, where the tokens would lose
// them. For "log  5  x", Rest(1) is "5  x". An index past the last word gives an empty text.
std::string CMonitor::Rest(int i) const {
    size_t pos = 0;
    auto skipBlanks = [&] {
        while (pos < executed_.size() && executed_[pos] == ' ')
            ++pos;
    };
    skipBlanks();
    for (int w = 0; w < i && pos < executed_.size(); ++w) {
        while (pos < executed_.size() && executed_[pos] != ' ')
            ++pos;
        skipBlanks();
    }
    return executed_.substr(pos);
}

// ---------------------------------------------------------------------------------------------
// The line editor.

uint32_t CMonitor::Ticks() const {
    // A clock set on the monitor takes the place of the system timer, and the idle limit then
    // follows it.
    return clock_ ? clock_() : CTimer::Now();
}

// Waits for one key while looking after the rest of the session: quit, log echo, the stop check
// and the idle limit. ESC is returned both for the key and for a session that ends, so a caller
// that must tell them apart looks at quit_ as Run does. kNoKey means that log lines were printed
// over the input line.
int CMonitor::NextKey() {
    Flush();
    for (;;) {
        if (quit_) return kEsc;
        if (DrainEcho()) return kNoKey;
        // Looked at between waits of at most kKeyPoll, so a stop request is noticed without any
        // key being pressed.
        if (stopCheck_ && stopCheck_()) {
            quit_ = true;
            return kEsc;
        }
        // A limit of 0 turns the idle check off.
        if (idleLimitMs_ != 0 && Ticks() - lastKeyAt_ >= idleLimitMs_) {
            // One idle user must not hold the only session for ever.
            LogNotice("Sessione chiusa: nessun tasto da %u s", idleLimitMs_ / 1000);
            Print("\nSessione chiusa per inattivita'\n");
            Flush();
            quit_ = true;
            return kEsc;
        }
        if (!KbHit(kKeyPoll)) continue;
        const int key = GetCh();
        lastKeyAt_ = Ticks();
        // CR followed by LF is one key.
        const bool lfAfterCr = afterCr_ && key == kLf;
        // Updated at every key, so only an LF directly behind a CR is swallowed: CR LF gives one
        // key, CR CR LF gives two, and LF alone counts as a key.
        afterCr_ = key == kCr;
        if (!lfAfterCr) return key;
    }
}

void CMonitor::Redisplay() {
    redisplay_ = false;
    // Also clears an abort, which would otherwise swallow the prompt printed on the next line.
    SetPaging(false);
    // The letter shows the history slot the next command will be stored in: A for slot 0, B for
    // slot 1.
    Printf("%c)%s%s", 'A' + historyIndex_, prompt_.c_str(), line_.c_str());
    Flush();
}

void CMonitor::EraseLast() {
    if (line_.empty()) {
        Bell();
        return;
    }
    line_.pop_back();
    // Step back, blank the character, step back again: a backspace alone moves the cursor but
    // leaves the character on the screen.
    Print("\b \b");
}

void CMonitor::AddChar(char c) {
    // The line is bounded: a key beyond its room only rings.
    if (static_cast<int>(line_.size()) >= kLineSize - 1) {
        Bell();
        return;
    }
    // Added first and then tested, because the test needs the whole line. If no visible command
    // can still match, the character is taken off again below. With just the built-in commands an
    // "x" at the start is refused at once.
    line_.push_back(c);
    if (AnyVisibleMatch(line_)) {
        Put(c);
        return;
    }
    Bell();
    Put(c);
    Bold();
    Printf(" ^ Carattere '%c' errato\n", c);
    Normal();
    line_.pop_back();
    // The error text has ended the screen line, so the prompt and the part typed before are drawn
    // again.
    redisplay_ = true;
}

// Accepts complete matches only, so an abbreviation such as "ver" does not run until Tab or
// further typing has completed it. Commands that IsVisible hides are treated as unknown.
CMonCmd* CMonitor::FindCommand(std::string_view line) const {
    for (const auto& c : commands_)
        if (IsVisible(*c) && MatchCommand(*c, line) == 0) return c.get();
    return nullptr;
}

// line_ is left as it is, so after Enter the user gets the same text back to correct.
void CMonitor::Unknown() {
    Bold();
    Print(" ^ Comando sconosciuto\n");
    Normal();
    Bell();
    redisplay_ = true;
}

// Stores the line and its words where Token and Rest find them before the command runs. Paging is
// switched off afterwards, so commands may turn it on and return from any point, aborted or not.
void CMonitor::Execute(CMonCmd& command, const std::string& line) {
    executed_ = line;
    tokens_.Tokenize(std::string_view(line));
    command.Execute(*this);
    SetPaging(false);
    Flush();
}

void CMonitor::Enter() {
    CMonCmd* command = FindCommand(line_);
    if (command == nullptr) {
        Unknown();
        return;
    }
    // Stored only after the command was found, so mistyped lines do not use up slots. The slots
    // form a ring: after the last one the index returns to 0 and the oldest line is overwritten.
    history_[historyIndex_] = line_;
    historyIndex_ = (historyIndex_ + 1) % kHistory;
    // The command gets a copy, so it does not depend on line_ staying unchanged while it runs.
    const std::string line = line_;
    Print("\n");
    Execute(*command, line);
    promptPending_ = true;
}

// Runs a line that was not typed into the editor: history, line_ and the pending prompt are left
// alone. The result 0 says that a command was found and run, not that it succeeded.
int CMonitor::ExecuteLine(const std::string& line) {
    CMonCmd* command = FindCommand(line);
    if (command == nullptr) {
        Unknown();
        return 1;
    }
    Execute(*command, line);
    return 0;
}

void CMonitor::Recall() {
    // Adding kHistory - 1 steps one slot back without going negative: slot 0 leads to the last
    // slot. Repeated Ctrl-E walks further back, and a command entered then is stored in the slot
    // that was reached.
    historyIndex_ = (historyIndex_ + kHistory - 1) % kHistory;
    line_ = history_[historyIndex_];
    Print("\n");
    redisplay_ = true;
}

// Acts on one key from NextKey. The branches mostly change line_ or set redisplay_ and leave the
// drawing of the prompt to the next round of Run.
void CMonitor::HandleKey(int key) {
    if (key == kNoKey) {
        // Log lines were printed over the input line, so it has to be drawn again with what was
        // typed so far.
        redisplay_ = true;
        return;
    }
    if (key >= 0x20 && key <= 0x7E) {
        // The question mark is taken as a request for help before it can reach the line, so it
        // cannot be typed as part of an argument.
        if (key == '?')
            ShowHelp(true);
        else
            AddChar(static_cast<char>(key));
    } else if (key == kBs || key == kDel) {
        EraseLast();
    } else if (key == kTab) {
        if (Complete() != 0) Bell();
    } else if (key == kCr || key == kLf) {
        if (line_.empty())
            redisplay_ = true, Print("\n");
        else
            Enter();
    } else if (key == kEsc) {
        Print("\n");
        line_.clear();
        redisplay_ = true;
    } else if (key == kCtrlE) {
        Recall();
    } else {
        Bell();
    }
}

// The session loop. promptPending_ asks for a new, empty line; redisplay_ asks for the same line
// to be drawn again. The first implies the second, and both are settled before the wait for a key.
int CMonitor::Run() {
    quit_ = false;
    promptPending_ = true;
    while (!quit_) {
        if (promptPending_) {
            promptPending_ = false;
            redisplay_ = true;
            line_.clear();
        }
        if (redisplay_) Redisplay();
        const int key = NextKey();
        // Tested before the key is used, because the ESC that reports the end of a session is not
        // a key to act on.
        if (quit_) break;
        HandleKey(key);
    }
    Flush();
    LogNotice("Disconnesso");
    return 0;
}

// Completes the line when exactly one visible command can match it. None or several return 1 with
// the line unchanged, and HandleKey then rings. Among the built-ins "ver" becomes "version", while
// "sh" stays because several commands begin with "show".
int CMonitor::Complete() {
    const CMonCmd* only = nullptr;
    for (const auto& c : commands_) {
        if (!IsVisible(*c) || MatchCommand(*c, line_) == -1) continue;
        if (only != nullptr) return 1;
        only = c.get();
    }
    if (only == nullptr) return 1;
    CTokenString typed{std::string_view(line_)};
    const CTokenString& words = only->Words();
    // Stops at the first placeholder, since only the user can supply that word. With the built-ins
    // "g" becomes "global debug"; in "g d 5" the first two words are completed and the 5 is kept.
    for (int i = 0; i < words.GetNumToken() && words.Get(i)[0] != '$'; ++i) {
        if (i >= typed.GetNumToken())
            typed.Add(words.Get(i));
        else if (ParserFor(words.Get(i))->Match(typed.Get(i), words.Get(i)) == 1)
            typed.Set(i, words.Get(i));
    }
    std::string rebuilt;
    typed.Join(rebuilt);
    // Holds the same bound as AddChar, so completion cannot make the line longer than typing
    // could.
    if (rebuilt.size() > static_cast<size_t>(kLineSize - 1)) rebuilt.resize(kLineSize - 1);
    line_ = rebuilt;
    Print("\r");
    Redisplay();
    return 0;
}

// Copies the help text and puts the command's pattern, in reverse, where "$0" stands. A "$" with
// any other character prints nothing, and one at the end of the text ends the output.
void CMonitor::PrintHelpText(const CMonCmd& command) {
    const char* help = command.Help();
    for (const char* p = help; *p != 0; ++p) {
        if (*p != '$') {
            Put(*p);
            continue;
        }
        if (p[1] == 0) break;
        ++p;
        if (*p == '0') {
            Reverse();
            Print(command.GetPattern());
            Normal();
        }
    }
}

// Lists the visible commands: all of them for "help", or with filtered set those that the typed
// line can still become, for "?".
int CMonitor::ShowHelp(bool filtered) {
    SetPaging(true);
    if (filtered) {
        Print("\n");
    } else {
        Print("\n\t\t");
        Reverse();
        Print("** Indice dei comandi supportati **");
        Normal();
        Print("\n\n");
    }
    for (const auto& c : commands_) {
        if (aborted_) break;
        if (!IsVisible(*c) || (filtered && MatchCommand(*c, line_) == -1)) continue;
        Bold();
        // The pattern is cut or padded to 20 columns and the level has two digits, so the help
        // texts start in one column.
        Printf("%-20.20s(%02d) ==>", c->GetPattern().c_str(), c->GetLevel());
        Normal();
        Print(" ");
        PrintHelpText(*c);
        Print("\n");
    }
    SetPaging(false);
    // The list was printed below the half-typed line, which must now appear again under it.
    if (filtered) redisplay_ = true;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Log echo.

CMonitor* CMonitor::Current() {
    // The lock covers reading the pointer, not its later use: the caller must be sure that the
    // monitor outlives what it does with it.
    std::lock_guard<std::mutex> guard(currentLock);
    return current;
}

void CMonitor::EchoHook(const char* line) {
    // Called under the log's lock from any thread: only queued here.
    if (!echoOn) return;
    // Held until the line is queued, so the destructor cannot take the monitor away in between.
    std::lock_guard<std::mutex> guard(currentLock);
    if (current == nullptr) return;
    std::lock_guard<std::mutex> echoGuard(current->echoLock_);
    // With the queue full the oldest line goes, so a monitor that is not reading keys cannot make
    // it grow without limit.
    if (current->echo_.size() >= kEchoLines) current->echo_.pop_front();
    current->echo_.emplace_back(line);
}

void CMonitor::SetLogEcho(bool on) {
    echoOn = on;
    // Without a log object only the flag changes, and no hook is installed.
    if (gDebug != nullptr) gDebug->SetHook(on ? &CMonitor::EchoHook : nullptr);
}

// Prints the waiting log lines and returns true if there were some, which tells NextKey that the
// input line needs drawing again.
bool CMonitor::DrainEcho() {
    std::deque<std::string> lines;
    {
        std::lock_guard<std::mutex> guard(echoLock_);
        // The lines are taken out under the lock and printed after it is released. Printing can
        // reach code that logs, and EchoHook would then need the same lock; other threads also
        // need not wait for a slow terminal.
        lines.swap(echo_);
    }
    if (lines.empty()) return false;
    const bool wasPaging = paging_;
    // Paging is off while the lines go out: this may run inside More, and a full page of log lines
    // would open a second prompt within the first.
    paging_ = false;
    Print("\r\n");
    for (const auto& l : lines)
        Print(l);
    paging_ = wasPaging;
    Flush();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Telnet.

CMonitorTelnet::CMonitorTelnet(int port) : port_(port) {
    SetClass("CMonitorTelnet");
}

CMonitorTelnet::~CMonitorTelnet() {
    Disconnect();
}

// Waits up to timeout for a client and returns 0 when a session is ready, 1 otherwise. The port is
// opened on the first call and again after StopListening, so the caller can simply call this in a
// loop.
int CMonitorTelnet::Accept(int timeout) {
    if (!listener_) {
        if (bindBackoff_ != 0 && !bindRetry_.Expired()) {
            // Not yet time to try again: the caller's loop keeps seeing pauses and stops.
            pl::SleepMs(static_cast<uint32_t>(std::max(timeout, 1)));
            return 1;
        }
        listener_ = std::make_unique<CSocket>("TCP");
        if (listener_->Bind(port_, true) != 0 || listener_->Listen(kBacklog) != 0) {
            // Dropped whole after a failure, so that the next try starts from a new socket.
            listener_.reset();
            ++bindFailures_;
            // The first failure is logged at once. Later ones are only counted until the report
            // timer has run out, and then logged as one line with the count, so a port that stays
            // taken does not fill the log.
            if (bindBackoff_ == 0 || bindReport_.Expired()) {
                if (bindFailures_ > 1)
                    LogError("Porta telnet %d non disponibile (%d tentativi)", port_,
                             bindFailures_);
                else
                    LogError("Porta telnet %d non disponibile", port_);
                bindFailures_ = 0;
                bindReport_.Start();
            }
            // The wait doubles from its first value up to the maximum. If the first were 1 s and
            // the maximum 5 s, the waits would be 1, 2, 4, 5 and 5 s.
            bindBackoff_ =
                bindBackoff_ == 0 ? kBindRetryFirstMs : std::min(bindBackoff_ * 2, kBindRetryMaxMs);
            bindRetry_.SetTimeout(bindBackoff_);
            bindRetry_.Start();
            return 1;
        }
        // Back to zero, so a later failure counts as a first one again: logged at once and
        // followed by the short wait.
        bindBackoff_ = 0;
        bindFailures_ = 0;
    }
    SocketAddress address;
    CSocket* client = listener_->Accept(&address, timeout);
    if (client == nullptr) return 1;
    // client_ owns the accepted socket from here on; telnet_ works on the same socket through a
    // plain pointer.
    client_.reset(client);
    telnet_.Open(client_.get());
    telnet_.SetCrLf(true);
    int peerPort = 0;
    char text[32];
    AddressToText(address, text, sizeof text, &peerPort);
    peer_ = text;
    LogNotice("Connesso con %s:%d", text, peerPort);
    // Clears what the previous client left behind, such as quit_, an unfinished line or queued log
    // lines.
    Reset();
    SetAnsi(true);
    LogNotice("Fine init");
    return 0;
}

// What telnet_ still holds is sent before the socket closes. Further calls find client_ empty and
// do nothing, so the error paths and the destructor can all call this.
void CMonitorTelnet::Disconnect() {
    if (client_) {
        telnet_.Flush();
        client_->Close();
        client_.reset();
    }
}

// Closes the current session as well as the port; the next Accept opens the port again.
void CMonitorTelnet::StopListening() {
    Disconnect();
    listener_.reset();
}

bool CMonitorTelnet::IsConnected() const {
    // client_ is tested first, because Disconnect frees the socket without telling telnet_.
    return client_ != nullptr && telnet_.IsConnected();
}

int CMonitorTelnet::Write(const char* buffer, int length) {
    if (!IsConnected()) {
        Disconnect();
        return -1;
    }
    // A failed write ends the session: the socket is freed, Quit stops Run, and the negative
    // result makes Flush abort the running command's output.
    if (telnet_.Write(buffer, length) < 0) {
        Disconnect();
        Quit();
        return -1;
    }
    return length;
}

// The monitor serves one client at a time. While it waits for that client's keys it empties the
// queue of others, telling each that the monitor is busy.
void CMonitorTelnet::RefuseWaiting() {
    if (!listener_) return;
    if (!busy_) busy_ = std::make_unique<CRefusalSummary>(*this, "Monitor occupato");
    SocketAddress address;
    // With a timeout of 0 Accept does not wait, so the loop ends as soon as nobody is left in the
    // queue.
    while (CSocket* waiting = listener_->Accept(&address, 0)) {
        std::unique_ptr<CSocket> client(waiting);
        // Also sent without waiting, so a refused client that does not read cannot hold up the
        // session in progress.
        client->Send(kBusyLine, static_cast<int>(std::strlen(kBusyLine)), 0);
        client->Close();
        busy_->Refuse("client " + AddressToText(address) + " refused");
    }
    busy_->Tick();
}

// True means that GetCh has something to answer, and a failed connection counts as that. Returning
// false there would keep NextKey polling a session that is gone.
bool CMonitorTelnet::KbHit(int timeout) {
    RefuseWaiting();
    Flush();
    if (!IsConnected()) return true; // GetCh answers ESC at once
    if (telnet_.Flush() != 0) return true;
    if (telnet_.Waiting() > 0) return true;
    if (telnet_.Poll(timeout) < 0) return true;
    // Asked again, because a Poll that ends without an error need not have brought a key.
    return telnet_.Waiting() > 0;
}

int CMonitorTelnet::GetCh() {
    Flush();
    for (;;) {
        if (!IsConnected()) {
            Disconnect();
            Quit();
            return kEsc;
        }
        // Waits in short slices, so the connection is checked between them and a lost one ends the
        // wait with ESC.
        const int c = telnet_.GetChar(kKeyPoll);
        if (c >= 0) return c;
    }
}

int CMonitorTelnet::Run() {
    if (EqualNoCase(telnet_.GetTerminalType(), "xterm")) {
        // The xterm sequence for setting the window title: ESC ] 0 ; then the text, ended by BEL.
        Printf("\033]0;%s (%s)%c", gApp != nullptr ? gApp->GetFullName() : "", CSys::GetOSName(),
               kBell);
    }
    return CMonitor::Run();
}

// Reads one line outside the command editor, with no matching or history. Returns 0 when Enter
// ends it and -1 on ESC, a lost connection or the time limit; out may then hold part of a line. At
// most max characters are taken, and star shows each as an asterisk.
int CMonitorTelnet::ReadLine(std::string& out, int max, bool star) {
    out.clear();
    // One limit for the whole line: a key does not start it again.
    CTimer timer(kLoginTimeout);
    Flush();
    while (!timer.Expired()) {
        if (!IsConnected()) return -1;
        RefuseWaiting();
        // The last slice is shortened to the time that remains, so the wait does not run past the
        // limit.
        const int c =
            telnet_.GetChar(static_cast<int>(std::min<uint32_t>(kKeyPoll, timer.Remaining())));
        if (c < 0) continue;
        const bool lfAfterCr = afterCr_ && c == kLf;
        // The same flag as in NextKey: when this line ends with CR and its LF arrives later,
        // whichever of the two reads next drops it.
        afterCr_ = c == kCr;
        if (lfAfterCr) continue;
        if (c == kCr || c == kLf) {
            Print("\n");
            Flush();
            return 0;
        }
        if (c == kEsc) return -1;
        if (c == kBs || c == kDel) {
            if (!out.empty()) {
                out.pop_back();
                Print("\b \b");
            } else {
                Bell();
            }
        } else if (c >= 0x20 && c < 0x7F) {
            if (static_cast<int>(out.size()) >= max) {
                Bell();
            } else {
                out.push_back(static_cast<char>(c));
                Put(star ? '*' : static_cast<char>(c));
            }
        }
        Flush();
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Tunnel console.

CMonitorConsole::CMonitorConsole() {
    SetClass("CMonitorConsole");
    // Nobody is there to press a key at "--More--"; with the pager on, a long listing would be cut
    // off at its first page.
    SetPager(false);
}

// Runs one line and returns what it printed. The lock lets one caller at a time through, since the
// output, the level and the command's words are members shared by all calls.
std::string CMonitorConsole::RunLine(const std::string& line, int level) {
    std::lock_guard<std::mutex> guard(runLock_);
    Reset();
    SetAnsi(false);
    // After Reset, which would put the level back to 99.
    SetLevel(level);
    output_.clear();
    cut_ = false;
    std::string trimmed = line;
    StripCrLf(trimmed);
    // The bound that AddChar keeps for typed lines, applied here because this text does not pass
    // through the editor.
    if (trimmed.size() > static_cast<size_t>(kLineSize - 1)) {
        output_ = " ^ Linea troppo lunga\n";
        return output_;
    }
    ExecuteLine(trimmed);
    // Collects what is still in the base class's buffer: Unknown, unlike Execute, returns without
    // a flush.
    Flush();
    std::string result;
    result.swap(output_);
    return result;
}

// Collects the output up to kMaxOutput bytes. If 10 bytes fit and 25 arrive, the first 10 are
// kept, the notice is added once and later output is dropped. The full length is returned even
// then, since a negative result would mean a lost user.
int CMonitorConsole::Write(const char* buffer, int length) {
    if (cut_) return length;
    // min keeps the unsigned subtraction from wrapping to a huge number if the text is already
    // longer than the limit.
    const size_t room = kMaxOutput - std::min(kMaxOutput, output_.size());
    if (static_cast<size_t>(length) > room) {
        output_.append(buffer, room);
        output_ += "\n... output troncato\n";
        cut_ = true;
        return length;
    }
    output_.append(buffer, static_cast<size_t>(length));
    return length;
}

// Answers at once, so a command that waits for a key goes straight to GetCh and is ended there.
bool CMonitorConsole::KbHit(int) {
    return true;
}

int CMonitorConsole::GetCh() {
    // Nobody types here: a command that waits for keys is ended.
    Quit();
    return kEsc;
}

// ---------------------------------------------------------------------------------------------
// The framework's own commands.

namespace {

constexpr const char* kModuleText = "$Id: monitor.cpp 2.3 vireo $";
// Ctrl keeps the low five bits of a character: "]" is 0x5D, which leaves 0x1D.
constexpr char kCtrlBracket = 0x1D;

// A file the user named, opened for a paged listing: its bytes, or for a file the gate
// shows masked only (config.ini at the top level), its masked text.
class Listing {
public:
    // False (with the reason printed) when the gate refuses the name or it cannot be read.
    bool Open(CMonitor& m, const char* name) {
        const FileVerdict v = m.AllowFile(FileOp::kRead, name);
        if (!v.Allowed()) return false;
        if (file_.Open(v.path.c_str(), pl::OsFile::kRead) != 0) {
            m.PrintError(name);
            return false;
        }
        if (v.masked) {
            masked_ = true;
            std::string raw;
            // The masked form is made from the complete text, so such a file is read whole, while
            // others are read piece by piece.
            if (!ReadAll(raw)) {
                m.PrintError(name);
                return false;
            }
            text_ = m.Files().MaskedText(raw);
        }
        // Only after everything has succeeded, so the error messages above are printed without the
        // pager. Execute turns paging off when the command returns.
        m.SetPaging(true);
        return true;
    }
    // Bytes moved, 0 at the end, -1 on a read error.
    long Read(char* buffer, size_t size) {
        if (!masked_) return file_.Read(buffer, size);
        // at_ grows by what was copied, so it stops at the end of the text; copy then returns 0,
        // which reads as end of file.
        const size_t n = text_.copy(buffer, size, at_);
        at_ += n;
        return static_cast<long>(n);
    }

private:
    bool ReadAll(std::string& raw) {
        char buffer[4096];
        long n;
        while ((n = file_.Read(buffer, sizeof buffer)) > 0)
            raw.append(buffer, static_cast<size_t>(n));
        // Tells a clean end of file from a read error, which also ends the loop.
        return n == 0;
    }
    pl::OsFile file_;
    bool masked_ = false;
    std::string text_;
    size_t at_ = 0;
};

void Version(CMonitor& m) {
    m.Printf("%s\n", kModuleText);
    m.Print(" Debug\n");
    m.Printf("Applicazione : %s (%s)\n", gApp != nullptr ? gApp->GetFullName() : "",
             CSys::GetOSName());
}

void ChangeLogLevel(CMonitor& m) {
    const int level = TextToInt(m.Token(1));
    const int old = gDebug != nullptr ? gDebug->SetLevel(level) : 0;
    m.Title("Cambio livello di log");
    m.Field("Vecchio valore", old);
    m.Field("Nuovo valore", level);
}

void ShowDebug(CMonitor& m) {
    m.Title("Configurazione debug");
    m.Field("Livello di debug globale attuale", CBase::GetGlobalDebug());
    m.Field("Livello di debug di default attuale", CBase::GetDefaultDebug());
    m.Field("Livello di log attuale", gDebug != nullptr ? gDebug->GetLevel() : 0);
}

void GlobalDebug(CMonitor& m) {
    // The pattern has two fixed words, so the number is word 2, not word 1.
    const int level = TextToInt(m.Token(2));
    const int old = CBase::SetGlobalDebug(level);
    m.Title("Cambio livello di debug");
    m.Field("Vecchio valore", old);
    m.Field("Nuovo valore", level);
}

void Stop(CMonitor& m) {
    m.LogNotice("Stop");
    // The process ends on the next statement, and text still in the buffer would be lost with it.
    m.Flush();
    // Ends at once, as an operator's emergency stop: no orderly shutdown.
    pl::QuickExit(1);
}

void ShowMemory(CMonitor& m) {
    unsigned long total = 0;
    unsigned long free = 0;
    CSys::GetMemory(total, free);
    m.Printf("Memoria: Installata %lu kb,  Libera %lu Kb, Usata %lu Kb\n", total / 1024,
             free / 1024, (total - free) / 1024);
}

void ShowThreads(CMonitor& m) {
    // At least 1, because it is the divisor of the percentages below.
    const uint32_t elapsed = std::max<uint32_t>(ProfileSample(), 1);
    m.SetPaging(true);
    m.Print("\nID Nome del thread\n");
    for (int i = 0; i < ThreadCount(); ++i) {
        const CThread* t = ThreadAt(i);
        if (t == nullptr) break;
        // Held to the elapsed time, so that no thread shows more than 100%.
        const uint32_t used = std::min(CpuUsed(t), elapsed);
        // Multiplied in 64 bits, because used * 100 no longer fits in 32 bits once used passes
        // 42,949,672. With 2,500 used of 10,000 elapsed the result is 25.
        const long percent = static_cast<long>(uint64_t{used} * 100 / elapsed);
        // A result other than 0 means that the user ended the listing at a page break.
        if (m.Printf("%2d %-54.54s %8lX %03ld%%(%5ld)\n", i, t->GetThreadName().c_str(),
                     static_cast<unsigned long>(t->GetThreadId()), percent,
                     static_cast<long>(used / 1000)) != 0)
            break;
    }
}

void ShowSerials(CMonitor& m) {
    for (int n = 0; n < CSerial::GetCount(); ++n)
        m.Printf("%s\n", CSerial::Describe(n).c_str());
}

void ProfileShow(CMonitor& m) {
    const uint32_t elapsed = std::max<uint32_t>(ProfileSample(), 1);
    m.SetPaging(true);
    m.Printf("Elapsed %lu\n", static_cast<unsigned long>(elapsed));
    for (int i = 0; i < ThreadCount(); ++i) {
        const CThread* t = ThreadAt(i);
        if (t == nullptr) break;
        const uint32_t used = std::min(CpuUsed(t), elapsed);
        if (m.Printf("%02d %-59.59s %10lu %03lu%%\n", i, t->GetThreadName().c_str(),
                     static_cast<unsigned long>(used),
                     static_cast<unsigned long>(uint64_t{used} * 100 / elapsed)) != 0)
            break;
    }
}

// Each "$Keyword: text $" string of the file: letters, a colon, printable text, a dollar.
void Ident(CMonitor& m) {
    const char* name = m.Token(1);
    Listing file;
    if (!file.Open(m, name)) return;
    m.Printf("Analisi del file %s - Attendere prego\n", name);
    // The word and its two flags live outside the read loop, so a string that lies across two
    // blocks is still found whole.
    std::string word;
    bool inWord = false;
    bool colon = false;
    char buffer[4096];
    long n;
    while ((n = file.Read(buffer, sizeof buffer)) > 0) {
        for (long i = 0; i < n; ++i) {
            const unsigned char c = static_cast<unsigned char>(buffer[i]);
            // This dollar closes the string and does not open another. A dollar before any colon
            // falls to the next test and starts afresh: in "$ab$Id: x $" the string found is "$Id:
            // x $".
            if (c == '$' && inWord && colon) {
                word.push_back('$');
                if (m.Printf("%s\n", word.c_str()) != 0) return;
                inWord = false;
                continue;
            }
            if (c == '$') {
                word = "$";
                inWord = true;
                colon = false;
                continue;
            }
            if (!inWord) continue;
            const bool ok = colon ? (c >= 0x20 && c < 0x7F) : (std::isalpha(c) || c == ':');
            // Gives up on a character that does not belong, on a string that grows too long, and
            // on a colon directly after the dollar, which would leave the keyword empty.
            if (!ok || word.size() >= 126 || (!colon && c == ':' && word.size() == 1)) {
                inWord = false;
                continue;
            }
            if (c == ':') colon = true;
            word.push_back(static_cast<char>(c));
        }
    }
}

void Type(CMonitor& m) {
    const char* name = m.Token(1);
    Listing file;
    if (!file.Open(m, name)) return;
    char buffer[512];
    long n;
    while ((n = file.Read(buffer, sizeof buffer)) > 0)
        if (m.Print(std::string_view(buffer, static_cast<size_t>(n))) != 0) return;
    // The loop ends both at the end of the file and on a read error; only the error is reported.
    if (n < 0) m.PrintError(name);
}

void Delete(CMonitor& m) {
    const char* name = m.Token(1);
    const FileVerdict v = m.AllowFile(FileOp::kDelete, name);
    // A refused name was already reported by AllowFile, and the && then keeps RemoveFile from
    // being called.
    if (v.Allowed() && pl::RemoveFile(v.path.c_str()) != 0) m.PrintError(name);
}

void Rename(CMonitor& m) {
    // Both names must be allowed before anything is renamed; a refused first name ends the command
    // before the second is checked.
    const FileVerdict from = m.AllowFile(FileOp::kRename, m.Token(1));
    if (!from.Allowed()) return;
    const FileVerdict to = m.AllowFile(FileOp::kRename, m.Token(2));
    if (!to.Allowed()) return;
    if (pl::RenameFile(from.path.c_str(), to.path.c_str()) != 0) m.PrintError("rename()");
}

void Copy(CMonitor& m) {
    const FileVerdict source = m.AllowFile(FileOp::kRead, m.Token(1));
    if (!source.Allowed()) return;
    // A masked file is for reading on the screen only: its copy would be a second config.ini.
    const FileVerdict target = m.AllowFile(FileOp::kWrite, m.Token(2));
    if (!target.Allowed()) return;
    if (source.masked) {
        m.Printf("Nome file non ammesso: %s (%s)\n", m.Token(1),
                 FileVerdict::ReasonText(FileVerdict::kStateFile));
        return;
    }
    const char* from = source.path.c_str();
    const char* to = target.path.c_str();
    pl::OsFile in;
    if (in.Open(from, pl::OsFile::kRead) != 0) {
        m.PrintError(m.Token(1));
        return;
    }
    // The copy is written beside the target and renamed over it: "copy a a" reads its source
    // whole before it is replaced, and a failed copy leaves the target as it was. The
    // temporary never takes the source's own name.
    std::string temp = std::string(to) + ".tmp";
    // Matters when the source already has the temporary's name: "copy a.tmp a" would write to
    // a.tmp while reading it, so the temporary becomes a.tmp~.
    while (temp == from)
        temp += '~';
    CSafeFile out;
    if (out.Open(to, 0, temp.c_str()) != 0) {
        m.PrintError(out.FailedPath());
        return;
    }
    char buffer[4096];
    long n;
    while ((n = in.Read(buffer, sizeof buffer)) > 0) {
        if (out.Write(buffer, static_cast<size_t>(n)) != 0) {
            m.PrintError(out.FailedPath());
            return;
        }
    }
    // Returning before Commit keeps a copy that was only partly read from replacing the target.
    if (n < 0) {
        m.PrintError(m.Token(1));
        return;
    }
    if (out.Commit() != CSafeFile::kDone) m.PrintError(out.FailedPath());
}

void Dir(CMonitor& m) {
    const char* pattern = m.Token(1);
    std::vector<pl::DirEntry> entries;
    if (pl::ListDirectory(".", entries) != 0) {
        m.Print("File not found *.*\n");
        return;
    }
    // After the directory has been read, so that a failure is reported without the pager.
    m.SetPaging(true);
    m.Printf("Directory of %s file %s\n\n", ".", pattern);
    const DirListing listing = MakeListing(entries, pattern);
    for (const std::string& line : listing.lines)
        if (m.Printf("%s\n", line.c_str()) != 0) return;
    m.Printf("\n%s\n", listing.Summary().c_str());
}

// hhmmssGGMMAAAA, as many fields as given; the rest of the clock stays.
bool ApplyTimeDigits(const std::string& digits, BrokenTime& tm) {
    // Digits taken, where they go, the inclusive range as typed, and what is added to reach the
    // form tm uses: months count from 0 and years from 1900, so month 12 is stored as 11 and year
    // 2024 as 124.
    struct FieldSpec {
        size_t width;
        int* field;
        int low, high, add;
    };
    FieldSpec fields[] = {{2, &tm.tm_hour, 0, 23, 0}, {2, &tm.tm_min, 0, 59, 0},
                          {2, &tm.tm_sec, 0, 59, 0},  {2, &tm.tm_mday, 1, 31, 0},
                          {2, &tm.tm_mon, 1, 12, -1}, {4, &tm.tm_year, 1970, 2099, -1900}};
    size_t pos = 0;
    for (const auto& f : fields) {
        // Stops when the digits left do not fill the next field: "1530" sets 15:30 and keeps
        // seconds and date, and "153" sets the hour alone.
        if (pos + f.width > digits.size()) break;
        int32_t v = 0;
        if (ParseDecimal(digits, pos, f.width, v) != 0 || v < f.low || v > f.high) return false;
        *f.field = v + f.add;
        pos += f.width;
    }
    // The day can be judged only now, because month and year come after it: 31 passes its own
    // range but is refused with month 02. tm may already be changed when false is returned, so the
    // caller must not use it then.
    return tm.tm_mday <= DaysInMonth(tm.tm_mon + 1, tm.tm_year + 1900);
}

// A word made of digits sets the clock; any other, such as "show", goes straight to the display at
// the end.
void Time(CMonitor& m) {
    const std::string word = m.Token(1);
    const bool digits = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
    });
    if (digits) {
        BrokenTime tm;
        // Starts from the present time, so fields that were not typed keep their current values.
        GetLocalNow(&tm);
        if (!ApplyTimeDigits(word, tm)) {
            m.Print("Data non valida\n");
        } else if (SetLocalTime(tm) == 0) {
            LogSetTime("MONITOR");
        } else {
            m.PrintError("settime");
        }
    }
    char now[32];
    // Printed in every case, so after a change or a refusal the user sees the time that now holds.
    FormatNow(now, sizeof now, "%d/%m/%Y %H:%M:%S");
    m.Printf("%s\n", now);
}

// Adds one "number word" part, with a comma if something stands before it. The last letter gives
// singular or plural: 1 with "Or" becomes "1 Ora", 2 becomes "2 Ore". A zero is left out unless
// always is set.
void AppendUnit(std::string& out, int value, const char* word, char one, char many, bool always) {
    if (value == 0 && !always) return;
    if (!out.empty()) out += ", ";
    char text[32];
    std::snprintf(text, sizeof text, "%d %s%c", value, word, value == 1 ? one : many);
    out += text;
}

void PrintStamp(CMonitor& m, const char* label, const BrokenTime& tm, const std::string& zone) {
    m.Printf("%s%s %02d/%02d/%04d %02d:%02d:%02d %s\n", label, GetDayName(tm.tm_wday), tm.tm_mday,
             tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, zone.c_str());
}

// The zone's name at t: the daylight name only while daylight saving is in force at that
// time, so that each line's label follows its own time, not the machine's date.
std::string ZoneLabel(const CTimeZone& zone, int64_t t) {
    return zone.InDaylight(t) ? zone.GetDaylightName() : zone.GetZoneName();
}

void PrintLocal(CMonitor& m, const char* label, const CTimeZone& zone, int64_t t) {
    BrokenTime tm;
    zone.ToLocal(t, &tm);
    PrintStamp(m, label, tm, ZoneLabel(zone, t));
}

void TimeZoneReport(CMonitor& m) {
    const uint32_t up = gSys != nullptr ? gSys->GetUptime() : 0;
    std::string text;
    // For 93,784 seconds this gives 1 day, 26 % 24 = 2 hours, 1563 % 60 = 3 minutes and 4 seconds.
    // The seconds appear even when 0, so the text is not empty just after the start.
    AppendUnit(text, static_cast<int>(up / 86400), "Giorn", 'o', 'i', false);
    AppendUnit(text, static_cast<int>(up / 3600 % 24), "Or", 'a', 'e', false);
    AppendUnit(text, static_cast<int>(up / 60 % 60), "Minut", 'o', 'i', false);
    AppendUnit(text, static_cast<int>(up % 60), "Second", 'o', 'i', true);
    m.Printf("Sistema attivo da      :  %s\n", text.c_str());
    const int64_t now = Now();
    // Now() already includes the clock offset; taking it off gives the machine's own time.
    const int64_t machine = now - GetClockOffset();
    m.Printf("Ora Cmos - Ora sistema :  %ld secondo(i)\n", static_cast<long>(machine - now));
    const CTimeZone& zone = TermZone();
    PrintLocal(m, "Ora del Cmos           : ", zone, machine);
    PrintLocal(m, "Ora sistema            : ", zone, now);
    BrokenTime tm;
    UtcFields(now, &tm);
    PrintStamp(m, "Ora UTC                : ", tm, "UTC");
    PrintLocal(m, "Ora locale             : ", zone, now);
    m.Printf("Sorgente ora           :  %s\n", GetRealClock() ? "CMOS" : "Sistema");
    // A zone without a daylight shift has no changes to show.
    if (zone.GetDelta() != 0) {
        // The changes of the year the terminal's clock is in, which the operator may have
        // moved away from the machine's.
        zone.ToLocal(now, &tm);
        int64_t start = 0, end = 0;
        zone.RuleTimesIn(tm.tm_year + 1900, &start, &end);
        UtcFields(start, &tm);
        // Each change is labelled with the name in force just before it: the standard name for the
        // start, the daylight name for the end.
        PrintStamp(m, "Inizio ora legale      : ", tm, zone.GetZoneName());
        UtcFields(end, &tm);
        PrintStamp(m, "Fine ora legale        : ", tm, zone.GetDaylightName());
        m.Printf("Offset ora legale      : %d\n", zone.GetDelta());
    }
}

void PingHost(CMonitor& m) {
    const char* host = m.Token(1);
    m.Printf("Ping %s", host);
    // Ping may take a while; the flush shows the host's name before the wait and not after it.
    m.Flush();
    const int ms = Ping(host);
    if (ms < 0)
        m.Print(" Failed\n");
    else
        m.Printf(" %lu ms\n", static_cast<unsigned long>(ms));
}

// The relay's side of the telnet exchange: it asks for nothing and refuses the options it
// does not know, so a server that waits for the answers to its requests goes on.
class CRelayTelnet : public CTelnet {
public:
    void Negotiate() override {}
};

// Relays keys to a telnet server and its data back until it closes (or Ctrl-] is typed).
void TelnetRelay(CMonitor& m) {
    const char* host = m.Token(1);
    const int port = m.GetRelayPort();
    m.Printf("Connessione a  %s:%d ", host, port);
    // Connect may block, so the user should see beforehand what is being tried.
    m.Flush();
    CSocket socket("TCP");
    if (socket.Connect(host, port) != 0) {
        m.Print("impossibile\n");
        return;
    }
    m.Print("\n");
    m.Flush();
    // Declared after the socket, so it is destroyed first and does not outlive the socket it
    // points to.
    CRelayTelnet engine;
    engine.Open(&socket);
    // Enter's LF leaves as the network's end of line, CR LF.
    engine.SetCrLf(true);
    char buffer[128];
    // The Enter that ran this command may still have its LF waiting.
    bool afterCr = true;
    for (;;) {
        const int n = engine.Read(buffer, sizeof buffer);
        // A read that fails may still leave what came before the close waiting.
        if (n < 0 && engine.Waiting() == 0) break;
        // The buffer has no terminating zero; the precision n keeps Printf within the bytes just
        // read.
        if (n > 0) m.Printf("%*.*s", n, n, buffer);
        // The connection has failed but bytes are still waiting: keep reading them out and send no
        // more keys.
        if (n < 0) continue;
        m.Flush();
        if (m.IsQuit()) break;
        // The server's data goes first: a key is looked for only when nothing more is waiting, and
        // for at most 100 ms, so that new data does not wait long for the user.
        if (engine.Waiting() > 0 || !m.KbHit(100)) continue;
        int key = m.GetCh();
        // m.IsQuit() is asked again because GetCh also returns when the user's own connection is
        // lost.
        if (key == kCtrlBracket || m.IsQuit()) break;
        // The user's Enter is CR LF, one key: it goes out once, as LF.
        const bool lfOfEnter = afterCr && key == '\n';
        afterCr = key == '\r';
        if (lfOfEnter) continue;
        if (key == '\r') key = '\n';
        if (engine.PutChar(static_cast<uint8_t>(key)) != 0 || engine.Flush() != 0) break;
    }
    m.Print("\n");
}

} // namespace

// The constructor does not call this: a monitor has these commands only once its owner has asked
// for them, and a second call would add each of them again.
void CMonitor::AddBuiltinCommands() {
    struct Builtin {
        const char* pattern;
        int level;
        const char* help;
        void (*action)(CMonitor&);
    };
    // The order here does not matter, since AddCommand sorts. The place of "$i" or "$s" in a
    // pattern fixes the index its action passes to Token, so the two must be changed together.
    static const Builtin kBuiltins[] = {
        {"version", 0, "Visualizza la versione", Version},
        {"help", 0, "Visualizza l'elenco dei comandi", [](CMonitor& m) { m.ShowHelp(false); }},
        {"quit", 0, "Termina l'applicazione", [](CMonitor& m) { m.Quit(); }},
        {"exit", 0, "Termina l'applicazione", [](CMonitor& m) { m.Quit(); }},
        {"log $i", 10, "Imposta a $2 il livello di log", ChangeLogLevel},
        {"show debug", 10, "Visualizza il livelo attuale di debug", ShowDebug},
        {"global debug $i", 10, "Imposta a $2 il livello globale di debug", GlobalDebug},
        {"console monitor $i", 10, "Abilita/Disabilita console monitor",
         [](CMonitor& m) { SetLogEcho(TextToInt(m.Token(2)) != 0); }},
        {"stop", 99, "Ferma il programma corrente", Stop},
        {"telnet $s", 1, "Connessione semplice a server telnet", TelnetRelay},
        {"show memory", 10, "Visualizza Memoria utilizzata", ShowMemory},
        {"show threads", 10, "Visualizza thread correnti", ShowThreads},
        {"show serials", 1, "Visualizza seriali", ShowSerials},
        {"profile show", 10, "Visualizza profile", ProfileShow},
        {"profile on", 10, "Abilita profile", [](CMonitor&) { ProfileStart(); }},
        {"profile off", 10, "Disabilita profile", [](CMonitor&) { ProfileStop(); }},
        {"Ident $s", 0, "Visualizza stringhe RCS di un file", Ident},
        {"type $s", 5, "Visualizza un file", Type},
        {"delete $s", 5, "Cancella un file", Delete},
        {"rename $s $s", 5, "Rinomina un file", Rename},
        {"copy $s $s", 5, "Copia un file", Copy},
        {"dir $s", 0, "Visualizza directory", Dir},
        {"time $s", 10, "time show/hhmmssGGMMAAAA Visualizza/imposta data", Time},
        {"tz", 10, "Visualizza informazioni time zone", TimeZoneReport},
        {"ping $s", 0, "Ping host", PingHost},
    };
    for (const auto& b : kBuiltins)
        AddCommand(b.pattern, b.level, b.help, b.action);
}
