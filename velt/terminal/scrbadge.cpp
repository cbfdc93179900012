#include "terminal/scrbadge.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>

#include "core/cfgterm.h"
#include "core/termcontext.h"
#include "core/timb.h"
#include "readers/cardreader.h"
#include "script/scrcmdint.h"
#include "script/script.h"
#include "terminal/thterm.h"
#include "core/vars.h"
#include "vireo/core/config.h"
#include "vireo/core/debug.h"
#include "vireo/core/sem.h"
#include "vireo/core/thread.h"

namespace {

constexpr int kDefaultReadMs = 1000;
constexpr int kMaxEmulReader = 10;
constexpr int kEmulStepMs = 1000;
// Emulated badges waiting for their reader: a script in a loop fails instead of growing the
// queue without end.
constexpr size_t kMaxEmulQueue = 16;

// CBadgeEmulator: hands emulated badges to their reader's hand-over on a thread of its own,
// since the hand-over blocks until the badge is acknowledged and the script asking for it
// may be the terminal thread itself.
class CBadgeEmulator : public CThread {
public:
    CBadgeEmulator() : CThread(kDefaultStack) {
        SetClass("CBadgeEmulator");
        SetName("CBadgeEmulator");
    }

    // False when the queue is full.
    bool Push(CardReader* reader, std::string text) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (queue_.size() >= kMaxEmulQueue) return false;
            queue_.emplace_back(reader, std::move(text));
        }
        ready_.Post();
        return true;
    }

protected:
    // Lives as long as the process (its object is never destroyed, so its thread never
    // ends); during a shutdown the badges asked for are dropped.
    void Main() override {
        for (;;) {
            if (ready_.Wait(kEmulStepMs) != 0) continue;
            std::pair<CardReader*, std::string> item;
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (queue_.empty()) continue;
                item = std::move(queue_.front());
                queue_.pop_front();
            }
            if (!IsShutdownRequested()) item.first->Deliver(item.second.c_str());
        }
    }

private:
    std::mutex lock_;
    std::deque<std::pair<CardReader*, std::string>> queue_;
    CSemaphore ready_{0};
};

CBadgeEmulator& Emulator() {
    static CBadgeEmulator* emulator = [] {
        auto* e = new CBadgeEmulator();
        e->Resume();
        return e;
    }();
    return *emulator;
}

std::string Upper(const char* text) {
    std::string s(text);
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// A badge as a reader of this terminal would read one: a random direction and START + LEN
// random digits.
std::string RandomBadge(const TermContext* context) {
    int digits = 5;
    if (context != nullptr)
        digits = context->config.GetInt("BADGE", "START") + context->config.GetInt("BADGE", "LEN");
    digits = std::max(1, std::min(digits, CardReader::kMaxBadgeLen - 2));
    std::string text(1, std::rand() % 2 != 0 ? '>' : '<');
    for (int i = 0; i < digits; ++i)
        text += static_cast<char>('0' + std::rand() % 10);
    return text;
}

} // namespace

bool EmulateBadge(CardReader* reader, std::string text) {
    return Emulator().Push(reader, std::move(text));
}

namespace {

int Emulate(CScript& script) {
    // A badge given to a reader while the terminal is paused would only wait: it is dropped.
    if (IsPaused()) return 0;
    const int n = script.GetIntArg(2, 0);
    if (n < 0 || n > kMaxEmulReader) return script.Error("badge emul %d Not valid", n);
    const TermContext* context = script.GetHost().Context();
    CardReader* reader = context != nullptr ? context->readers->Get(n) : nullptr;
    if (reader == nullptr) return script.Error("badge emul %d not enabled", n);
    std::string text = script.GetNumToken() > 3 ? script.TokenText(3) : RandomBadge(context);
    if (text.size() >= static_cast<size_t>(CardReader::kMaxBadgeLen))
        return script.Error("badge emul %d: badge longer than %d characters", n,
                            CardReader::kMaxBadgeLen - 1);
    if (gDebug != nullptr) gDebug->Print(kLevelInfo, "EmulateBadge Reader %d %s", n, text.c_str());
    if (!Emulator().Push(reader, std::move(text)))
        return script.Error("badge emul %d: %zu badges already waiting", n, kMaxEmulQueue);
    return 0;
}

// The terminal thread, when the caller is it: the badge steps change its pending badge and
// punch, which only its own thread may touch.
CThreadTerm* TermFor(CScript& script, const std::string& word) {
    const TermContext* context = script.GetHost().Context();
    auto* term =
        context != nullptr ? dynamic_cast<CThreadTerm*>(context->badgeTarget) : nullptr;
    if (term == nullptr) {
        script.Error("%s without terminal thread", word.c_str());
        return nullptr;
    }
    if (!CThreadTerm::IsTermThread()) {
        script.Error("%s refused outside the terminal thread", word.c_str());
        return nullptr;
    }
    return term;
}

int BadgeCommand(CScript& script) {
    if (script.CheckArgs(2) != 0) return 1;
    const std::string word = Upper(script.GetToken(1));
    if (word == "EMUL") return Emulate(script);
    if (word != "READ" && word != "ACK" && word != "SCRIPT") return 1;
    CThreadTerm* term = TermFor(script, "BADGE " + word);
    if (term == nullptr) return 1;
    if (word == "READ") {
        const int result = term->BadgeWait(script.GetIntArg(2, kDefaultReadMs));
        if (script.GetNumToken() > 3 && gVars != nullptr)
            gVars->SetInt(script.TokenText(3), result);
        return 0;
    }
    if (word == "ACK") return term->BadgeAck();
    term->ProcessBadge();
    return 0;
}

bool HasControl(const char* data, size_t length) {
    return std::any_of(data, data + length, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

int TimbWrite(CScript& script) {
    CThreadTerm* term = TermFor(script, "TIMB WRITE");
    if (term == nullptr) return 1;
    std::string info;
    for (int i = 2; i < script.GetNumToken(); ++i)
        info += script.TokenText(i);
    // A stored control character reaches the host's frames and the export lines; a script that
    // would store one is told so instead of leaving the mending to every reader of the store.
    const TimbRecord& punch = term->GetPunch();
    if (term->GetPending() != 0 &&
        (HasControl(punch.code, sizeof punch.code) || HasControl(&punch.version, 1)))
        return script.Error("TIMB WRITE: control character in the badge code");
    if (HasControl(info.data(), info.size()))
        return script.Error("TIMB WRITE: control character in the information");
    return term->WriteTimb(info.c_str());
}

CTimb* Punches(CScript& script) {
    const TermContext* context = script.GetHost().Context();
    CTimb* punches = context != nullptr ? context->punches : nullptr;
    if (punches == nullptr) script.Error("TIMB %s without punch store", script.GetToken(1));
    return punches;
}

int TimbExport(CScript& script) {
    CTimb* punches = Punches(script);
    if (punches == nullptr) return 1;
    // A file that could not be written is a failure: the punches stay waiting.
    return punches->Export() == 0 ? 0 : script.Error("TIMB EXPORT failed");
}

int TimbArchive(CScript& script) {
    CTimb* punches = Punches(script);
    if (punches == nullptr) return 1;
    return punches->Archive();
}

// A restart time: 1 to 14 digits of "yyyymmddHHMMSS", the rest taken as zeros.
bool IsRestartTime(const std::string& text) {
    return !text.empty() && text.size() <= 14 &&
           text.find_first_not_of("0123456789") == std::string::npos;
}

int TimbRestart(CScript& script) {
    CTimb* punches = Punches(script);
    if (punches == nullptr) return 1;
    const std::string& time = script.TokenText(2);
    if (!IsRestartTime(time)) return script.Error("TIMB RESTART %s refused", time.c_str());
    if (punches->RequestRestart(time.c_str()) != 0)
        return script.Error("TIMB RESTART: a restart is already pending");
    return 0;
}

int TimbQueryCommand(CScript& script) {
    CTimb* punches = Punches(script);
    if (punches == nullptr) return 1;
    TimbQuery query;
    // Token i, or the query's own default when the statement stops before it.
    const auto arg = [&script](int i, std::string& field) {
        if (script.GetNumToken() > i) field = script.TokenText(i);
    };
    arg(3, query.output);
    arg(4, query.format);
    query.max = script.GetIntArg(5, 0);
    arg(6, query.code);
    arg(7, query.modes);
    arg(8, query.info);
    arg(9, query.upper);
    arg(10, query.lower);
    if (query.modes.empty()) query.modes = "*";
    if (query.output != "*") {
        std::string path;
        if (scrcmd::FileArg(script, 3, path, FileOp::kWrite)) return 1;
        query.output = path;
    }
    const int result = punches->Query(query);
    gVars->Set("QUERY_FIRST", query.first);
    gVars->Set("QUERY_LAST", query.last);
    if (script.GetNumToken() > 2) gVars->SetInt(script.TokenText(2), result);
    return result < 0 ? 1 : 0;
}

int TimbCommand(CScript& script) {
    if (script.CheckArgs(2) != 0) return 1;
    static const struct {
        const char* word;
        int (*run)(CScript&);
    } operations[] = {
        {"WRITE", &TimbWrite},     {"EXPORT", &TimbExport}, {"ARCHIVE", &TimbArchive},
        {"RESTART", &TimbRestart}, {"QUERY", &TimbQueryCommand},
    };
    const std::string word = Upper(script.GetToken(1));
    for (const auto& op : operations)
        if (word == op.word) return op.run(script);
    return 1;
}

// An alarm is a punch of its own type whose code is the alarm's number, with no direction: it
// goes to the host like any punch, from whichever thread's script raises it.
int AlarmCommand(CScript& script) {
    if (script.CheckArgs(2) != 0) return 1;
    const TermContext* context = script.GetHost().Context();
    CTimb* punches = context != nullptr ? context->punches : nullptr;
    if (punches == nullptr) return script.Error("ALARM without punch store");
    TimbBadge alarm;
    alarm.code = std::to_string(script.GetIntArg(1, 1));
    alarm.type = ' ';
    TimbRecord punch;
    punches->MakePunch(punch, alarm);
    punch.punchType = 'A';
    if (punches->Add(punch) != 0) return script.Error("ALARM %s not stored", alarm.code.c_str());
    return 0;
}

CScriptCommand badgeCommands[] = {
    {"BADGE", &BadgeCommand},
    {"TIMB", &TimbCommand},
    {"ALARM", &AlarmCommand},
};

} // namespace

void RegisterBadgeCommands() {
    CScript::AddCommands(badgeCommands, std::size(badgeCommands));
}
