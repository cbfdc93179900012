// The interpreter runs a statement in three steps: copy its tokens, expand the ones that need
// it (decided when the file was loaded), and call the command bound to it. The command table,
// the run counters and the forked scripts are shared by the whole process.
#include "script/script.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/thgroup.h"
#include "script/scrfile.h"
#include "script/scrplan.h"
#include "core/vars.h"
#include "vireo/core/array.h"
#include "vireo/core/datetime.h"
#include "vireo/core/debug.h"
#include "vireo/platform/pltime.h"
#include "vireo/core/sem.h"
#include "vireo/core/thread.h"

namespace {

constexpr const char* kRevision = "VUDI script.cpp 12.1";
constexpr const char* kUnknownArg = "* unkown *";
constexpr const char* kUnknownConfig = "* unknown config *";
constexpr size_t kMaxConfigText = 255;

std::atomic<unsigned long> runCount{0};
std::atomic<unsigned long> statementCount{0};

// Nested SCRIPT runs on one thread, held to the depth of the call stack so that a script
// that runs itself ends with an error instead of exhausting the thread's stack.
thread_local int scriptNesting = 0;

char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

void FoldInPlace(std::string& s) {
    for (char& c : s)
        c = Upper(c);
}

bool SameNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Upper(a[i]) != Upper(b[i])) return false;
    return true;
}

// ---- the command table ----

// Orders commands by name compared as bytes.
class CCommandTable : public CSortedArray {
public:
    CCommandTable() : CSortedArray(128, 16) { SetClass("CScriptCommands"); }
    int Compare(const void* element, const void* key) const override {
        return std::strcmp(static_cast<const CScriptCommand*>(element)->name,
                           static_cast<const CScriptCommand*>(key)->name);
    }
};

struct CommandSet {
    const CScriptCommand* commands;
    size_t count;
};

struct CommandRegistry {
    std::mutex lock;
    std::vector<CommandSet> sets;
    bool built = false;
    CCommandTable table;
    std::once_flag once;
};

CommandRegistry& Registry() {
    static auto* registry = new CommandRegistry(); // lives as long as the process
    return *registry;
}

const CScriptCommand* FindIn(const CCommandTable& table, const char* name) {
    const CScriptCommand key{name, nullptr};
    return static_cast<const CScriptCommand*>(table.Find(&key));
}

void BuildTable();

CCommandTable& Table() {
    CommandRegistry& r = Registry();
    std::call_once(r.once, BuildTable);
    return r.table;
}

// Marks a statement whose first token, as written, names no command.
const CScriptCommand kNoCommand{"", nullptr};

// The command a plain token names, looked up once and kept in the token (the table never
// changes once built); null when it names none. The lookup is not counted here.
const CScriptCommand* NamedCommand(const CScriptToken& info) {
    const CScriptCommand* command = info.command.load(std::memory_order_acquire);
    if (command == nullptr) {
        command = FindIn(Table(), info.upper.c_str());
        if (command == nullptr) command = &kNoCommand;
        info.command.store(command, std::memory_order_release);
    }
    return command == &kNoCommand ? nullptr : command;
}

// ---- the terminal's services ----

CScriptHost defaultHost;
CScriptClock terminalClock;

constexpr const char* kDayNames[7] = {" Domenica  ", "  Lunedi'  ", "  Martedi' ", " Mercoledi'",
                                      "  Giovedi' ", "  Venerdi' ", "  Sabato   "};
constexpr const char* kMonthNames[12] = {" Gennaio ", " Febbraio", "  Marzo  ", " Aprile  ",
                                         " Maggio  ", " Giugno  ", " Luglio  ", " Agosto  ",
                                         "Settembre", " Ottobre ", "Novembre ", "Dicembre "};

CVars& Vars() {
    return *gVars; // made with the command table, before the first script
}

} // namespace

// ---- forked scripts ----

// A thread that runs one forked script and ends.
class CForkThread : public CThread {
public:
    CForkThread(const std::string& target, CScriptHost* host, const std::atomic<bool>* stop)
        : CThread(0), target_(target), host_(host), stop_(stop) {
        SetClass("CForkThread");
        SetName(("Fork " + target).c_str());
    }
    ~CForkThread() override { Unlist(); }

protected:
    void Main() override {
        LogInfo("%s %s", kRevision, target_.c_str());
        CScript script(target_, host_);
        script.stop_ = stop_;
        script.Run(target_);
    }

private:
    std::string target_;
    CScriptHost* host_;
    const std::atomic<bool>* stop_;
};

namespace {

// The forked threads still to be joined. A finished thread is joined and destroyed by the
// next FORK or by the shutdown's wait, so they never pile up.
struct ForkList {
    CCriticalSection lock;
    std::vector<CForkThread*> threads;
    std::atomic<bool> stop{false};
};

ForkList& Forks() {
    static auto* forks = new ForkList(); // lives as long as the process
    return *forks;
}

// Destroys the finished threads; the number still running. Called under the lock.
int Reap(ForkList& forks) {
    std::erase_if(forks.threads, [](CForkThread* t) {
        if (t->IsRunning()) return false;
        delete t; // joins a thread that has already returned
        return true;
    });
    return static_cast<int>(forks.threads.size());
}

// 0 when the thread was started, 1 when the limit is reached or the terminal stops.
int StartFork(const std::string& target, CScriptHost* host) {
    ForkList& forks = Forks();
    CLock guard(forks.lock);
    if (Reap(forks) >= CScript::kMaxForks || forks.stop) return 1;
    auto* thread = new CForkThread(target, host, &forks.stop);
    forks.threads.push_back(thread);
    thread->Resume();
    return 0;
}

} // namespace

// ---- the core commands ----

struct CScriptCore {
    static int Let(CScript& s) { return s.Let(); }
    static int If(CScript& s) { return s.If(); }
    static int Goto(CScript& s) { return s.Goto(); }
    static int Gosub(CScript& s) { return s.Gosub(); }
    static int Return(CScript& s) { return s.Return(); }
    static int End(CScript& s) { return s.End(); }
    static int Abort(CScript& s) { return s.Abort(); }
    static int Ignore(CScript& s) { return s.Ignore(); }
    static int Script(CScript& s) { return s.Script(); }
    static int Fork(CScript& s) { return s.Fork(); }
    static int VarSet(CScript& s) { return s.VarSet(); }
};

namespace {

CScriptCommand coreCommands[] = {
    {"LET", &CScriptCore::Let},       {"IF", &CScriptCore::If},
    {"GOTO", &CScriptCore::Goto},     {"GOSUB", &CScriptCore::Gosub},
    {"RETURN", &CScriptCore::Return}, {"END", &CScriptCore::End},
    {"ABORT", &CScriptCore::Abort},   {"IGNORE", &CScriptCore::Ignore},
    {"SCRIPT", &CScriptCore::Script}, {"FORK", &CScriptCore::Fork},
    {"VARSET", &CScriptCore::VarSet},
};

void AddSet(CCommandTable& table, const CommandSet& set) {
    for (size_t i = 0; i < set.count; ++i) {
        const CScriptCommand* command = &set.commands[i];
        if (command->name == nullptr || command->handler == nullptr) continue;
        table.Delete(command); // a later set replaces an earlier entry of that name
        table.Insert(const_cast<CScriptCommand*>(command));
    }
}

void BuildTable() {
    CommandRegistry& r = Registry();
    std::lock_guard<std::mutex> guard(r.lock);
    if (gVars == nullptr) gVars = new CVars(); // start-up normally makes it first
    AddSet(r.table, {coreCommands, std::size(coreCommands)});
    for (const CommandSet& set : r.sets)
        AddSet(r.table, set);
    r.built = true;
}

} // namespace

// ---- CScriptHost defaults ----

CScriptHost::Config CScriptHost::GetConfig(std::string_view, std::string_view, std::string&) {
    return Config::kUnknown;
}

bool CScriptHost::GetBadgeField(char, std::string_view, std::string_view, std::string&) {
    return false;
}

int64_t CScriptHost::Now() {
    return ::Now();
}

void CScriptHost::LocalTime(int64_t seconds, ScriptTime& time) {
    BrokenTime tm;
    ToLocal(seconds, &tm);
    time.year = tm.tm_year + 1900;
    time.month = tm.tm_mon + 1;
    time.day = tm.tm_mday;
    time.hour = tm.tm_hour;
    time.minute = tm.tm_min;
    time.second = tm.tm_sec;
    time.weekday = tm.tm_wday;
}

const char* CScriptHost::DayName(int weekday) {
    return weekday >= 0 && weekday < 7 ? kDayNames[weekday] : "";
}

const char* CScriptHost::MonthName(int month) {
    return month >= 1 && month <= 12 ? kMonthNames[month - 1] : "";
}

bool CScriptHost::IsOnline() {
    return false;
}

bool CScriptHost::GetBattery(int&) {
    return false;
}

// ---- CScript: process-wide parts ----

int CScript::AddCommands(const CScriptCommand* commands, size_t count) {
    CommandRegistry& r = Registry();
    std::lock_guard<std::mutex> guard(r.lock);
    if (r.built) return 1;
    r.sets.push_back({commands, count});
    return 0;
}

int CScript::GetCommandCount() {
    return Table().GetNumUsed();
}

const CScriptCommand* CScript::GetCommand(int i) {
    CCommandTable& table = Table();
    if (i < 0 || i >= table.GetNumUsed()) return nullptr;
    return static_cast<const CScriptCommand*>(table.At(i));
}

const CScriptCommand* CScript::FindCommand(std::string& name) {
    FoldInPlace(name);
    const CScriptCommand* command = FindIn(Table(), name.c_str());
    if (command != nullptr) command->uses.fetch_add(1, std::memory_order_relaxed);
    return command;
}

unsigned long CScript::GetRunCount() {
    return runCount.load();
}

unsigned long CScript::GetStatementCount() {
    return statementCount.load();
}

CScriptClock& CScriptHost::Clock() {
    return terminalClock;
}

const CFileGate& CScriptHost::Files() {
    static const CLocalNameGate currentDirectory(".");
    return currentDirectory;
}

void CScriptClock::LocalNow(BrokenTime& tm) {
    GetLocalNow(&tm);
}

int CScriptClock::SetLocal(const BrokenTime& tm) {
    const int result = SetLocalTime(tm);
    LogSetTime("SCRIPT");
    return result;
}

int CScript::GetForkCount() {
    ForkList& forks = Forks();
    CLock guard(forks.lock);
    return Reap(forks);
}

int CScript::WaitForks(int timeoutMs) {
    const uint64_t start = vireo::platform::MonotonicMillis();
    int running;
    while ((running = GetForkCount()) > 0 &&
           vireo::platform::MonotonicMillis() - start < static_cast<uint64_t>(timeoutMs))
        vireo::platform::SleepMs(2);
    return running;
}

int CScript::StopForks(int timeoutMs) {
    ForkList& forks = Forks();
    forks.stop = true;
    const int running = WaitForks(timeoutMs);
    // Forks may start again once every one of them has ended.
    if (running == 0) forks.stop = false;
    return running;
}

void CScript::SetBuiltins(CScriptHost& h) {
    Table(); // makes the variables if start-up has not
    const int64_t now = h.Now();
    ScriptTime t{};
    h.LocalTime(now, t);
    CVars& vars = Vars();
    char text[128];
    snprintf(text, sizeof text, "%lld", static_cast<long long>(now));
    vars.Set("TIME", text);
    const auto two = [&](const char* name, int value) {
        snprintf(text, sizeof text, "%02d", value);
        vars.Set(name, text);
    };
    two("DATA_ORA", t.hour);
    two("DATA_MINUTI", t.minute);
    two("DATA_SECONDI", t.second);
    two("DATA_GIORNO", t.day);
    snprintf(text, sizeof text, "%02d/%02d/%04d", t.day, t.month, t.year);
    vars.Set("DATA_DATASTD", text);
    snprintf(text, sizeof text, "%02d-%02d-%04d", t.day, t.month, t.year);
    vars.Set("DATA_DATANONSTD", text);
    snprintf(text, sizeof text, "%02d:%02d:%02d", t.hour, t.minute, t.second);
    vars.Set("DATA_ORASTD", text);
    vars.Set("DATA_NOMEGIORNO", h.DayName(t.weekday));
    vars.Set("DATA_NOMEMESE", h.MonthName(t.month));
    vars.SetInt("ONLINE", h.IsOnline() ? 1 : 0);
    int battery;
    if (h.GetBattery(battery)) vars.SetInt("BATTERY", battery != 0 ? 1 : 0);
}

// ---- CScript: the object ----

CScript::CScript(std::string_view argumentText, CScriptHost* host)
    : host_(host != nullptr ? host : &defaultHost) {
    SetClass("CScript");
    Table();
    const CTokenString args(argumentText);
    for (int i = 0; i < args.GetNumToken(); ++i)
        creationArgs_.emplace_back(args.Get(i));
    ResetStack();
}

CScript::CScript(const CTokenString& tokens, int first, CScriptHost* host)
    : host_(host != nullptr ? host : &defaultHost) {
    SetClass("CScript");
    Table();
    for (int i = std::max(first, 0); i < tokens.GetNumToken(); ++i)
        creationArgs_.emplace_back(tokens.Get(i));
    ResetStack();
}

CScript::~CScript() = default;

void CScript::ResetStack() {
    depth_ = 0;
    Level& level = PushLevel(static_cast<int>(creationArgs_.size()), -1);
    for (int i = 0; i < level.count; ++i)
        level.args[i].assign(creationArgs_[i]);
}

CScript::Level& CScript::PushLevel(int count, int returnIndex) {
    if (static_cast<int>(stack_.size()) <= depth_) stack_.resize(depth_ + 1);
    Level& level = stack_[depth_++];
    if (static_cast<int>(level.args.size()) < count) level.args.resize(count);
    level.count = count;
    level.returnIndex = returnIndex;
    return level;
}

int CScript::Run(std::string_view target) {
    // Every run starts afresh: a reused object runs its next script from the top.
    next_ = 0;
    end_ = false;
    if (!nested_) stopAtShutdown_ = IsShutdownRequested() == 0;
    ResetStack();
    SetBuiltins(*host_);
    runCount.fetch_add(1, std::memory_order_relaxed);

    std::string name(target);
    std::string label;
    const size_t colon = name.find(':');
    if (colon != std::string::npos) {
        label = name.substr(colon + 1);
        name.resize(colon);
    }
    // Whoever names it (SCRIPT, FORK, an event key), a script file is a file from outside.
    const FileVerdict allowed = host_->Files().Check({FileCaller::kTerminal}, FileOp::kRead, name);
    if (!allowed.Allowed()) {
        LogWarning("Script %s refused: %s", name.c_str(), allowed.Reason());
        return 1;
    }
    CScriptFile* file = GetScript(name.c_str());
    if (file == nullptr) return 1;
    const int result = RunFile(file, colon != std::string::npos, label);
    ReleaseScript(file);
    FlushCount();
    return result;
}

int CScript::RunFile(CScriptFile* file, bool hasLabel, const std::string& label) {
    file_ = file;
    int result = 0;
    bool entry = hasLabel;
    while (true) {
        int r;
        if (entry) {
            entry = false;
            r = ExecuteLine("goto " + label);
        } else {
            const CScriptLine* line = file->GetLine(next_);
            if (line == nullptr || budget_ == 0) break;
            if (budget_ > 0) --budget_;
            ++next_;
            r = ExecuteStatement(*line);
        }
        if (r != 0 && abort_) {
            LogWarning("Error in '%s' - %s interrupted", label.c_str(), file->GetFileName());
            result = r;
            break;
        }
        if (end_) break;
        if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) break;
        // A script that was running when the shutdown came ends between two statements, so
        // a loop in an event script cannot hold the stop up; those the shutdown itself runs
        // (SHUTDOWN, RELOAD) go on.
        if (stopAtShutdown_ && IsShutdownRequested()) {
            LogNotice("%s stopped by the shutdown", file->GetFileName());
            break;
        }
        // Likewise a pause must not wait for the script's end: its thread parks here.
        PauseCurrentThread();
    }
    file_ = nullptr;
    count_ = 0; // the tokens may point into the file, which may go now
    return result;
}

int CScript::ExecuteLine(std::string_view text) {
    if (text.empty()) return 0;
    const CTokenString tokens(text);
    SetCount(tokens.GetNumToken());
    for (int i = 0; i < count_; ++i)
        Out(i).assign(tokens.Get(i));
    line_ = nullptr;
    const int result = ExecuteCurrent();
    FlushCount();
    return result;
}

void CScript::FlushCount() {
    statementCount.fetch_add(pending_, std::memory_order_relaxed);
    pending_ = 0;
}

const CScriptToken* CScript::PlainInfo(int i) const {
    if (line_ == nullptr || i + lineOffset_ >= line_->GetNumToken()) return nullptr;
    const CScriptToken& info = line_->Info(i + lineOffset_);
    return info.kind == TokenKind::kPlain ? &info : nullptr;
}

void CScript::SetCount(int n) {
    if (n > slots_) {
        buf_.resize(n);
        tok_.resize(n);
        slots_ = n;
    }
    count_ = n;
}

std::string& CScript::Out(int i) {
    tok_[i] = &buf_[i];
    return buf_[i];
}

std::string& CScript::Own(int i) {
    if (tok_[i] != &buf_[i]) {
        buf_[i].assign(*tok_[i]);
        tok_[i] = &buf_[i];
    }
    return buf_[i];
}

int CScript::ExecuteStatement(const CScriptLine& line) {
    // Counted here and added to the shared count at the end of the run, so that threads do
    // not contend for it at every statement.
    if (++pending_ >= 4096) FlushCount();
    const int n = line.GetNumToken();
    if (n == 0) return 0;
    const CScriptCommand* command = line.GetBinding();
    if (command == nullptr) {
        std::string name = line.Info(0).text;
        command = FindCommand(name);
        if (command == nullptr) command = &kNoCommand;
        line.SetBinding(command);
    }
    if (const CScriptPlan* plan = line.Plan()) return RunPlan(line, *plan, command);
    return RunTokens(line, command);
}

int CScript::RunTokens(const CScriptLine& line, const CScriptCommand* command) {
    const bool bound = command != &kNoCommand;
    LoadTokens(line, bound, 0);
    line_ = &line;
    lineOffset_ = 0;
    const int result = bound ? command->handler(*this) : Dispatch();
    line_ = nullptr;
    return result;
}

void CScript::LoadTokens(const CScriptLine& line, bool bound, int from) {
    const int n = line.GetNumToken();
    SetCount(n);
    for (int i = 0; i < n; ++i) {
        const CScriptToken& info = line.Info(i);
        if (i == 0 && bound) {
            tok_[0] = &info.upper; // a bound command's name, in upper case
        } else if (info.kind == TokenKind::kPlain || i < from) {
            tok_[i] = &info.text;
        } else {
            Expand(Out(i), info.text, info);
        }
    }
}

int CScript::ExecuteCurrent() {
    ++pending_;
    if (count_ == 0) return 0;
    for (int i = 0; i < count_; ++i)
        if (PlainInfo(i) == nullptr) ExpandDynamic(i);
    return Dispatch();
}

int CScript::Dispatch() {
    const CScriptCommand* command = nullptr;
    if (const CScriptToken* info = PlainInfo(0)) {
        // The same name as last time: the same command, and the lookup counts as one.
        command = NamedCommand(*info);
        if (command != nullptr) {
            command->uses.fetch_add(1, std::memory_order_relaxed);
            tok_[0] = &info->upper;
        }
    }
    if (command == nullptr) {
        command = FindCommand(Own(0));
        if (command == nullptr) {
            LogWarning("Unknown VUDI command : '%s'", buf_[0].c_str());
            return 1;
        }
    }
    return command->handler(*this);
}

// ---- expansion ----

void CScript::Expand(std::string& out, const std::string& raw, const CScriptToken& info) {
    switch (info.kind) {
    case TokenKind::kPlain:
        out.assign(raw);
        break;
    case TokenKind::kVariable: {
        const uint64_t was = info.LoadRef();
        uint64_t ref = was;
        ExpandVariable(out, info.upper, ref);
        info.KeepRef(was, ref);
        break;
    }
    case TokenKind::kField:
        ExpandField(out, raw);
        break;
    case TokenKind::kConfig:
        ExpandConfig(out, raw);
        break;
    default:
        ExpandArg(out, info.kind, info.arg);
        break;
    }
}

void CScript::ExpandDynamic(int i) {
    CScriptToken info;
    info.kind = ClassifyToken(*tok_[i], info.arg);
    if (info.kind == TokenKind::kPlain) return;
    // The expansion is written to slot i, so the text it is made from moves out of it.
    const std::string* raw = tok_[i];
    if (raw == &buf_[i]) {
        std::swap(scratch_, buf_[i]);
        raw = &scratch_;
    }
    if (info.kind == TokenKind::kVariable) {
        upper_.assign(*raw);
        FoldInPlace(upper_);
        uint64_t ref = 0;
        ExpandVariable(Out(i), upper_, ref);
    } else {
        Expand(Out(i), *raw, info);
    }
}

void CScript::ExpandVariable(std::string& out, const std::string& upper, uint64_t& ref) {
    // An unset variable leaves the token as it is, its name in upper case.
    if (!Vars().Get(ref, std::string_view(upper).substr(1), out)) out.assign(upper);
}

void CScript::ExpandField(std::string& out, const std::string& raw) {
    CVars& vars = Vars();
    std::string badge;
    std::string list;
    out.assign(raw);
    if (!vars.Get("BADGE", badge) || !vars.Get("LIST", list)) return;
    const std::string_view field = std::string_view(raw).substr(1);
    std::string value;
    if (host_->GetBadgeField(list[0], badge, field, value)) {
        out.assign(value);
    } else {
        LogWarning("Field %s not found %s%s", raw.c_str() + 1, list.c_str(), badge.c_str());
    }
}

void CScript::ExpandConfig(std::string& out, const std::string& raw) {
    const size_t colon = raw.find(':');
    const std::string_view text(raw);
    std::string value;
    switch (host_->GetConfig(text.substr(1, colon - 1), text.substr(colon + 1), value)) {
    case CScriptHost::Config::kFound:
        out.assign(value, 0, kMaxConfigText);
        break;
    case CScriptHost::Config::kSecret: // a secret never reaches a script
        out.clear();
        break;
    default:
        out.assign(kUnknownConfig);
        break;
    }
}

void CScript::ExpandArg(std::string& out, TokenKind kind, uint8_t arg) {
    const Level* level = depth_ > 0 ? &stack_[depth_ - 1] : nullptr;
    const int count = level != nullptr ? level->count : 0;
    switch (kind) {
    case TokenKind::kArgCount:
        out.assign(CVars::IntText(count));
        break;
    case TokenKind::kArg:
        if (arg < count) {
            out.assign(level->args[arg]);
        } else {
            out.assign(kUnknownArg);
        }
        break;
    case TokenKind::kReturn:
        out.assign(return_);
        break;
    default:
        out.assign(kUnknownArg);
        break;
    }
}

// ---- handler helpers ----

const std::string& CScript::TokenText(int i) const {
    static const std::string empty;
    return i >= 0 && i < count_ ? *tok_[i] : empty;
}

const char* CScript::GetToken(int i) const {
    return TokenText(i).c_str();
}

int CScript::GetIntArg(int i, int def) const {
    return i >= 0 && i < count_ ? TextToInt(tok_[i]->c_str()) : def;
}

void CScript::JoinTokens(std::string& out, int from) const {
    out.clear();
    const int first = std::max(from, 0);
    for (int i = first; i < count_; ++i) {
        if (i > first) out += ' ';
        out += *tok_[i];
    }
}

int CScript::CheckArgs(int n) {
    if (count_ >= n) return 0;
    LogWarning("The command '%s' require %d arguments", GetToken(0), n);
    return 1;
}

int CScript::Error(const char* format, ...) {
    char message[CDebug::kMessageSize];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    LogWarning("%s", message);
    return 1;
}

// ---- LET ----

namespace {

enum class Eval { kOk, kDivideByZero, kOverflow };

// One arithmetic step on 32-bit values; wraps around as the terminal's processor does.
Eval Arith(char op, int32_t a, int32_t b, int32_t& result) {
    const uint32_t ua = static_cast<uint32_t>(a);
    const uint32_t ub = static_cast<uint32_t>(b);
    switch (op) {
    case '+':
        result = static_cast<int32_t>(ua + ub);
        return Eval::kOk;
    case '-':
        result = static_cast<int32_t>(ua - ub);
        return Eval::kOk;
    case '*':
        result = static_cast<int32_t>(ua * ub);
        return Eval::kOk;
    case '&':
        result = static_cast<int32_t>(ua & ub);
        return Eval::kOk;
    case '|':
        result = static_cast<int32_t>(ua | ub);
        return Eval::kOk;
    case '^':
        result = static_cast<int32_t>(ua ^ ub);
        return Eval::kOk;
    case '~':
        result = static_cast<int32_t>(ua & ~ub);
        return Eval::kOk;
    default: // '/' and '%'
        if (b == 0) return Eval::kDivideByZero;
        if (a == INT32_MIN && b == -1) return Eval::kOverflow;
        result = op == '/' ? a / b : a % b;
        return Eval::kOk;
    }
}

// The statement's error text for a step that failed; null when it did not.
const char* EvalFault(Eval eval) {
    switch (eval) {
    case Eval::kDivideByZero:
        return "Division by zero";
    case Eval::kOverflow:
        return "Division overflow";
    case Eval::kOk:
        break;
    }
    return nullptr;
}

// TextToInt with a shortcut for the common plain number of up to ten digits (any 32-bit
// value), held to the 32-bit range as TextToInt holds it.
int32_t ToInt(const std::string& text) {
    const char* p = text.data();
    const size_t size = text.size();
    const size_t first = size > 0 && p[0] == '-' ? 1 : 0;
    if (size == first || size - first > 10) return TextToInt(text.c_str());
    int64_t value = 0;
    for (size_t i = first; i < size; ++i) {
        const unsigned digit = static_cast<unsigned char>(p[i]) - unsigned{'0'};
        if (digit > 9) return TextToInt(text.c_str());
        value = value * 10 + digit;
    }
    return static_cast<int32_t>(std::clamp<int64_t>(first ? -value : value, INT32_MIN, INT32_MAX));
}

// Writes the decimal text of value into text.
void SetIntText(std::string& text, int32_t value) {
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    text.assign(digits, result.ptr);
}

} // namespace

int CScript::Let() {
    if (CheckArgs(2)) return 1;
    const std::string& name = *tok_[1];
    if (name[0] != '_') return Error("Illegal variable name %s", name.c_str());

    // The accumulator is a number once an arithmetic operator has made it one; before that
    // it is the text of token 2 (first, not yet copied) or text.
    static const std::string empty;
    std::string& text = scratch_;
    const std::string* first = count_ > 2 ? tok_[2] : &empty;
    int32_t number = 0;
    bool isNumber = false;
    for (int i = 3; i < count_; i += 2) {
        if (i + 1 >= count_) return Error("Bad expression (arg)");
        const char op = (*tok_[i])[0];
        const std::string& operand = *tok_[i + 1];
        if (op == '.') {
            if (isNumber) SetIntText(text, number);
            if (first != nullptr) text.assign(*first);
            first = nullptr;
            isNumber = false;
            if (text.size() + operand.size() > kMaxLetText) return Error("Expression too long");
            text += operand;
            continue;
        }
        const int32_t a = isNumber ? number : ToInt(first != nullptr ? *first : text);
        first = nullptr;
        isNumber = true;
        number = a;
        if (!IsArithmetic(op)) {
            Error("Syntax error Unknown operator '%c'", op);
            continue;
        }
        if (const char* fault = EvalFault(Arith(op, a, ToInt(operand), number)))
            return Error("%s", fault);
    }
    if (!isNumber && first != nullptr) text.assign(*first);

    // A plain name written in the statement keeps its variable between runs; a number is
    // stored as one.
    CVars& vars = Vars();
    if (const CScriptToken* info = PlainInfo(1)) {
        const uint64_t was = info->LoadRef();
        uint64_t ref = was;
        if (isNumber) {
            vars.SetNumber(ref, info->upper, number);
        } else {
            vars.Set(ref, info->upper, text);
        }
        info->KeepRef(was, ref);
    } else if (isNumber) {
        vars.SetInt(name, number);
    } else {
        vars.Set(name, text);
    }
    return 0;
}

// ---- IF ----

int CScript::If() {
    if (CheckArgs(5)) return 1;
    const std::string& left = *tok_[1];
    const std::string& op = *tok_[2];
    const std::string& right = *tok_[3];
    bool truth;
    if (op[0] == '>' || op[0] == '<' || op[0] == '=') {
        const int a = ToInt(left);
        const int b = ToInt(right);
        truth = op[0] == '>' ? a > b : op[0] == '<' ? a < b : a == b;
    } else if (op == "!=") {
        truth = ToInt(left) != ToInt(right);
    } else if (op == "eq" || op == "ne") {
        truth = SameNoCase(left, right) == (op == "eq");
    } else {
        return Error("Conditional operator %s unknown", op.c_str());
    }
    if (!truth) return 0;
    return RunTail();
}

int CScript::RunTail() {
    // The command after the condition becomes a statement of its own.
    for (int i = 4; i < count_; ++i) {
        if (tok_[i] == &buf_[i]) {
            std::swap(buf_[i - 4], buf_[i]);
            tok_[i - 4] = &buf_[i - 4];
        } else {
            tok_[i - 4] = tok_[i];
        }
    }
    count_ -= 4;
    lineOffset_ += 4;
    return ExecuteCurrent();
}

// ---- calls ----
template <class Arg>
void CScript::Call(int target, int count, Arg arg) {
    Level& level = PushLevel(count, next_);
    for (int i = 0; i < count; ++i)
        level.args[i].assign(arg(i));
    next_ = target;
}

// ---- statements with a plan ----

namespace {

int32_t Number(const CPlanOperand& operand) {
    if (operand.variable == nullptr) return operand.constant;
    const CScriptToken& info = *operand.variable;
    const uint64_t was = info.LoadRef();
    uint64_t ref = was;
    const int32_t value = Vars().GetNumber(ref, operand.name);
    info.KeepRef(was, ref);
    return value;
}

bool Holds(const CScriptPlan& plan) {
    const int32_t a = Number(plan.Left());
    const int32_t b = Number(plan.Right());
    switch (plan.Compare()) {
    case PlanCompare::kGreater:
        return a > b;
    case PlanCompare::kLess:
        return a < b;
    case PlanCompare::kEqual:
        return a == b;
    case PlanCompare::kNotEqual:
        return a != b;
    }
    return false;
}

} // namespace

// A plan is followed while the statement's command is the core one it was made for.
int CScript::RunPlan(const CScriptLine& line, const CScriptPlan& plan,
                     const CScriptCommand* command) {
    const ScriptHandler handler = command->handler;
    switch (plan.GetKind()) {
    case CScriptPlan::Kind::kLet:
        if (handler == &CScriptCore::Let) return RunLet(plan);
        break;
    case CScriptPlan::Kind::kIf:
        if (handler == &CScriptCore::If) return RunIf(line, plan);
        break;
    case CScriptPlan::Kind::kGosub:
        if (handler == &CScriptCore::Gosub) return RunGosub(line, plan, command);
        break;
    case CScriptPlan::Kind::kReturn:
        if (handler == &CScriptCore::Return) {
            if (depth_ == 0) return Error("Return without gosub");
            return ReturnWith(line.GetNumToken() > 1 ? std::string_view(line.Info(1).text)
                                                     : std::string_view("NAVL"));
        }
        break;
    }
    return RunTokens(line, command);
}

int CScript::RunLet(const CScriptPlan& plan) {
    int32_t number = Number(plan.First());
    for (const CPlanStep& step : plan.Steps()) {
        if (const char* fault = EvalFault(Arith(step.op, number, Number(step.operand), number)))
            return Error("%s", fault);
    }
    const CScriptToken& target = plan.Target();
    const uint64_t was = target.LoadRef();
    uint64_t ref = was;
    Vars().SetNumber(ref, target.upper, number);
    target.KeepRef(was, ref);
    return 0;
}

int CScript::RunIf(const CScriptLine& line, const CScriptPlan& plan) {
    if (plan.IsGotoTail()) {
        if (!Holds(plan)) return 0;
        // The jump needs no tokens when the command is the core GOTO and the label is in the
        // file; the statement after the condition still counts as a statement and a lookup.
        const CScriptCommand* go = NamedCommand(plan.GotoCommand());
        const int target =
            go != nullptr && go->handler == &CScriptCore::Goto ? KnownLabel(plan.Label()) : -1;
        if (target >= 0) {
            ++pending_;
            go->uses.fetch_add(1, std::memory_order_relaxed);
            next_ = target;
            return 0;
        }
        LoadTokens(line, true, 4);
    } else {
        // The tokens after the condition are expanded before it is read, as they always are.
        LoadTokens(line, true, 4);
        if (!Holds(plan)) return 0;
    }
    line_ = &line;
    lineOffset_ = 0;
    const int result = RunTail();
    line_ = nullptr;
    return result;
}

int CScript::RunGosub(const CScriptLine& line, const CScriptPlan& plan,
                      const CScriptCommand* command) {
    const int target = KnownLabel(plan.Label());
    // A missing label or a full stack fails as the command itself reports it.
    if (target < 0 || depth_ >= kMaxDepth) return RunTokens(line, command);
    Call(target, line.GetNumToken() - 1,
         [&line](int i) -> const std::string& { return line.Info(i + 1).text; });
    return 0;
}

// ---- jumps ----

int CScript::KnownLabel(const CScriptToken& info) {
    if (file_ == nullptr) return -1;
    int target = info.label.load(std::memory_order_relaxed);
    if (target == CScriptToken::kLabelUnknown) {
        std::string name = info.text;
        target = file_->FindLabel(name);
        info.label.store(target, std::memory_order_relaxed);
    }
    return target;
}

int CScript::FindTarget(int i) {
    if (file_ == nullptr) {
        FoldInPlace(Own(i));
        return -1;
    }
    const CScriptToken* info = PlainInfo(i);
    if (info == nullptr) return file_->FindLabel(Own(i));
    const int target = KnownLabel(*info);
    if (target < 0) FoldInPlace(Own(i)); // as the failed search leaves it
    return target;
}

int CScript::Goto() {
    if (count_ < 2) return CheckArgs(2);
    const int target = FindTarget(1);
    if (target < 0) return abort_ ? Error("Label %s not found in goto", GetToken(1)) : 1;
    next_ = target;
    return 0;
}

int CScript::Gosub() {
    if (count_ < 2) return CheckArgs(2);
    if (depth_ >= kMaxDepth) return Error("Stack overflow");
    const int target = FindTarget(1);
    if (target < 0) return Error("Label %s not found gosub", GetToken(1));
    Call(target, count_ - 1, [this](int i) -> const std::string& { return *tok_[i + 1]; });
    return 0;
}


int CScript::Return() {
    if (depth_ == 0) return Error("Return without gosub");
    return ReturnWith(count_ > 1 ? std::string_view(*tok_[1]) : std::string_view("NAVL"));
}

int CScript::ReturnWith(std::string_view value) {
    return_.assign(value);
    const Level& level = stack_[--depth_];
    if (level.returnIndex == -1) {
        end_ = true;
    } else {
        next_ = level.returnIndex;
    }
    return 0;
}

int CScript::End() {
    end_ = true;
    return 0;
}

int CScript::Abort() {
    abort_ = true;
    LogInfo("Set abort mode");
    return 0;
}

int CScript::Ignore() {
    abort_ = false;
    LogInfo("Set ignore mode");
    return 0;
}

// ---- nested runs ----

int CScript::Script() {
    if (CheckArgs(2)) return 1;
    if (scriptNesting >= kMaxDepth) return Error("Stack overflow");
    CScript child(std::string_view{}, host_);
    child.nested_ = true;
    child.stopAtShutdown_ = stopAtShutdown_;
    for (int i = 1; i < count_; ++i)
        child.creationArgs_.push_back(*tok_[i]);
    child.stop_ = stop_;
    child.budget_ = budget_;
    const std::string target = *tok_[1];
    ++scriptNesting;
    const int result = child.Run(target);
    --scriptNesting;
    budget_ = child.budget_;
    return_ = child.return_;
    return result;
}

int CScript::Fork() {
    if (CheckArgs(2)) return 1;
    const std::string target = tok_[1]->substr(0, kForkSpecSize - 1);
    if (StartFork(target, host_) != 0) return Error("Cannot fork %s", target.c_str());
    return 0;
}

int CScript::VarSet() {
    SetBuiltins(*host_);
    return 0;
}
