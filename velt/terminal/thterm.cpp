/*
 * Takes the badges that reader threads hand over, judges them and answers the reader, and looks
 * after the idle screen, the clock and the keys in between. Deliver leaves the text, posts
 * badgeSem_ and blocks on ackSem_; on the terminal thread BadgeWait picks it up and has it
 * checked, ProcessBadge shows the outcome and BadgeAck releases the reader. pending_ guards that
 * order: it is set once a badge is judged and cleared by the acknowledgement, and a step out of
 * turn is refused or fatal. Event scripts can replace the built-in screens.
 */
#include "terminal/thterm.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "core/cfgterm.h"
#include "core/vars.h"
#include "script/scrhost.h"
#include "vireo/app/app.h"
#include "vireo/core/config.h"
#include "vireo/core/datetime.h"
#include "vireo/core/debug.h"
#include "vireo/core/filegate.h"
#include "vireo/core/socket.h"
#include "vireo/display/graph.h"
#include "vireo/platform/plfile.h"
#include "vireo/platform/pltime.h"
#include "vireo/platform/pltone.h"

namespace {

constexpr int kKeyUp = 0x4800;
constexpr int kKeyDown = 0x5000;
// Typed in this order, these keys run the SETUP event. Only the two arrows can appear here,
// because SetupStep starts again at any other key.
constexpr int kSetupSequence[] = {kKeyUp, kKeyUp, kKeyDown, kKeyUp};
constexpr int kSetupLength = static_cast<int>(std::size(kSetupSequence));
constexpr int kEventNameMax = 63;
constexpr int kFilterMax = 31;
constexpr int kModeMax = 31;
// Longest time a blocked reader goes without looking for a shutdown or a pause.
constexpr int kBadgeStepMs = 1000;
// Also sets the pace of Loop: with no badge, keys and the clock are looked at about ten times a
// second.
constexpr int kIdleBadgeWaitMs = 100;
// The reader stays blocked for this long too, since the outcome is shown before the
// acknowledgement.
constexpr int kMessageDelayMs = 1000;
constexpr int kClockTop = 50;

// Monotonic, so setting the terminal's clock does not distort the badge spans.
uint64_t Micros() {
    return vireo::platform::MonotonicMicros();
}

// One flag per thread: it is true only on a thread that marked itself.
thread_local bool onTermThread = false;

// Without a variable store the three helpers do nothing or return empty text, so callers need no
// test of their own.
void SetVar(const char* name, const std::string& text) {
    if (gVars != nullptr) gVars->Set(name, text);
}

void SetVarInt(const char* name, int value) {
    if (gVars != nullptr) gVars->SetInt(name, value);
}

std::string GetVar(const char* name) {
    std::string value;
    if (gVars != nullptr) gVars->Get(name, value);
    return value;
}

// A text setting cut to the length the thread keeps of it.
std::string ConfigText(CConfigFile& config, const char* section, const char* key, size_t max) {
    std::string text = config.GetString(section, key);
    if (text.size() > max) text.resize(max);
    return text;
}

// Case counts, and an empty string holds no letter, so an empty MODE or FILTER switches on
// nothing.
bool Has(const std::string& letters, char c) {
    return letters.find(c) != std::string::npos;
}

// The code of a decoded badge as a punch and the messages show it (without the padding).
std::string CodeText(const BadgeRecord& badge) {
    return std::string(badge.code, strnlen(badge.code, sizeof badge.code));
}

// 0 gives P, 2 gives I, and every other value, 1 included, gives A.
char PunchTypeLetter(int timbType) {
    switch (timbType) {
    case 0:
        return 'P';
    case 2:
        return 'I';
    default:
        return 'A';
    }
}

} // namespace

CThreadTerm::CThreadTerm(const TermContext& context)
    : CThreadTermGroup(0, kDefaultStack), ctx_(context) {
    SetClass("CThreadTerm");
    SetName("CThreadTerm");
    CTimb::EmptyRecord(punch_);
}

// The thread still runs this object's code until it has ended.
CThreadTerm::~CThreadTerm() {
    WaitEnd();
}

// 0 means that a script dealt with the event; on any other result the callers fall back on their
// built-in screen or message.
int CThreadTerm::RunEvent(const char* key) {
    return RunEventScript(ctx_.config, ctx_.scripts, key);
}

bool CThreadTerm::IsTermThread() {
    return onTermThread;
}

void CThreadTerm::MarkTermThread(bool on) {
    onTermThread = on;
}

// Loop sees the code at its next pass and goes out of service. In this class 1 is a punch that
// could not be stored, 2 an acknowledgement without a badge, 3 a wait while a badge is still
// pending.
void CThreadTerm::SetFatal(int code) {
    fatal_ = code;
    // The status indicator blinks the code from now on.
    if (code != 0) ctx_.outputs->SetFaultDisplay(code);
}

// ---------------------------------------------------------------------------------------------
// The reader side.

int CThreadTerm::WaitPaused() {
    if (CThreadTermGroup* group = CThreadTermGroup::Current()) return group->Wait(0);
    // Not a group thread (a test's own thread): it only waits for the pause to end.
    while (IsPaused() && !IsShutdownRequested())
        CSys::Sleep(100);
    return IsShutdownRequested() ? 1 : 0;
}

// Called on the reader's thread, which stays here until the badge is acknowledged. 1 means the
// program is stopping; 0 also covers a null or overlong text that was never handed over.
int CThreadTerm::Deliver(CardReader* reader, const char* text) {
    if (text == nullptr) return 0;
    const size_t n = strnlen(text, kMaxBadgeLen);
    if (n >= static_cast<size_t>(kMaxBadgeLen)) {
        // The hand-over refuses these; the terminal never blocks a reader for one.
        LogWarning("Badge text longer than %d characters refused", kMaxBadgeLen - 1);
        return 0;
    }
    const uint64_t handed = Micros();
    // The text, the reader and the time must all be in place before the post below, because the
    // terminal thread reads them as soon as it wakes.
    memcpy(badgeText_, text, n + 1);
    ctx_.outputs->Wake();
    delivered_ = reader;
    SetCurrentReader(reader);
    handedAt_ = handed;
    badgeSem_.Post();
    for (;;) {
        if (ackSem_.Wait(kBadgeStepMs) == 0) {
            const uint64_t now = Micros();
            times_.Add(CHandOverTimes::kHandOver, now - handed);
            const uint64_t acked = ackedAt_;
            // TakeBadgeNow acknowledges without setting ackedAt_. The time found here is then
            // older than this hand-over, and no release span is counted.
            if (acked >= handed) times_.Add(CHandOverTimes::kRelease, now - acked);
            return 0;
        }
        if (IsShutdownRequested()) return 1;
        // A reader waiting here must still take part in a pause.
        if (IsPaused() && WaitPaused() != 0) return 1;
    }
}

// ---------------------------------------------------------------------------------------------
// The terminal side.

int CThreadTerm::BadgeWait(int timeout) {
    // The previous badge was never acknowledged, and its reader may still be blocked. A new badge
    // would overwrite punch_ and badge_, so the terminal stops instead.
    if (pending_ != 0) {
        SetFatal(3);
        return 1;
    }
    // From here 0 is returned only for a judged badge that still needs ProcessBadge and BadgeAck;
    // a timeout or a discarded badge gives 1.
    if (badgeSem_.Wait(timeout) != 0) return 1;
    takenAt_ = Micros();
    times_.Add(CHandOverTimes::kPickUp, takenAt_ - handedAt_);
    LogInfo("BadgeWait()");
    CardReader* reader = delivered_;
    SetVarInt("ISTANZA", reader != nullptr ? reader->GetIstanza() : 0);
    // Reset for each badge, so that a refusal, discard or PIN set by the script for the last
    // person does not carry over to the next.
    SetVarInt("_RIFIUTO", 0);
    SetVarInt("_TIMBDISCARD", 0);
    SetVar("_PIN", "0000");
    SetVar("_TIMB", badgeText_);

    // Runs before decoding, so the script can replace the text, discard the badge, or set the PIN
    // and the refusal that CheckModes reads later.
    RunEvent("TIMB");
    // The TIMB script may rewrite the badge.
    std::string text = GetVar("_TIMB");
    // Leaves room for the terminator, which the copy below takes along as the extra byte.
    text.resize(std::min(text.size(), static_cast<size_t>(kMaxBadgeLen - 1)));
    memcpy(badgeText_, text.c_str(), text.size() + 1);

    if (gVars != nullptr && gVars->GetInt("_TIMBDISCARD") != 0) {
        LogNotice("Discard (TIMBDISCARD) %s", badgeText_);
        // Set just so that BadgeAck accepts the call; otherwise it would raise fatal code 2. The
        // reader hears of the discard before it is released.
        pending_ = 1;
        if (reader != nullptr) reader->BadgeIgnored();
        BadgeAck();
        return 1;
    }
    return CheckBadge();
}

int CThreadTerm::CheckBadge() {
    LogInfo("Badge dopo _TIMB %s", badgeText_);
    const int bad = ctx_.badges->Decode(badgeText_, badge_);
    TimbBadge source;
    source.code = CodeText(badge_);
    source.version = badge_.version;
    source.type = badge_.type;
    // Built for an undecodable badge too, so that mode E has a punch that can be stored. The
    // verdict is written into it afterwards.
    ctx_.punches->MakePunch(punch_, source);
    const std::string mode = ConfigText(ctx_.config, "TERM", "MODE", kModeMax);
    if (bad != 0) {
        punch_.mode = 'E';
        punch_.reason = 1;
    } else {
        punch_.mode = 'V';
        punch_.reason = 0;
        CheckModes(mode);
    }
    RunOnline(mode);
    PublishOutcome(mode);
    // Until this point WriteTimb and BadgeAck refuse to run, so a TIMB script cannot store a punch
    // that has no verdict yet.
    pending_ = 1;
    // Counted from the pick-up, so the time the TIMB script takes is part of this span.
    times_.Add(CHandOverTimes::kChecks, Micros() - takenAt_);
    return 0;
}

// Starts from V, and each list test runs only while the mode is still V, so the first refusal
// stands. With MODE "WB", a badge missing from list W ends as W and list B is not searched.
void CThreadTerm::CheckModes(const std::string& mode) {
    const BadgeSettings& settings = ctx_.badges->GetSettings();
    // Only the first ilen characters count: with ilen 3, plant 12345 matches plant code 12399. An
    // ilen of 0 turns the test off.
    if (Has(mode, 'I') && settings.ilen > 0 &&
        strncmp(badge_.plant, settings.plantCode.c_str(), static_cast<size_t>(settings.ilen)) !=
            0) {
        punch_.mode = 'I';
        punch_.reason = 2;
    }
    BadgeRecord record;
    if (punch_.mode == 'V' && Has(mode, 'W')) {
        // A result of 0 means the record was found. List W refuses badges it lacks, while list B
        // below refuses those it holds.
        if (ctx_.badges->CopyRecord('W', badge_.code, record) != 0) {
            punch_.mode = 'W';
        } else {
            SetVar("LIST", "W");
            // A versione of -1 accepts any version of a listed badge.
            if (settings.versione != -1 && punch_.version != record.version) punch_.mode = 'W';
        }
    }
    if (punch_.mode == 'V' && Has(mode, 'B') &&
        ctx_.badges->CopyRecord('B', badge_.code, record) == 0) {
        SetVar("LIST", "B");
        punch_.mode = 'B';
    }
    // Without an access check V is final, and a refusal set by the script in _RIFIUTO is not
    // looked at.
    if (punch_.mode != 'V' || ctx_.accessCheck == nullptr) return;
    punch_.punchType = PunchTypeLetter(ctx_.config.GetInt("TIMB", "TIMBTYPE"));
    // Accepted unless something below says otherwise; with X in MODE no validation runs and T
    // stays, apart from a manual refusal.
    punch_.mode = 'T';
    if (!Has(mode, 'X')) {
        const std::string pin = GetVar("_PIN");
        const uint32_t start = CTimer::Now();
        ctx_.accessCheck->Validate(badge_, punch_, pin.c_str());
        LogNotice("TCA %s %c %d (%lu ms)", badge_.code, punch_.mode, punch_.reason,
                  static_cast<unsigned long>(CTimer::Now() - start));
        // The inversion belongs to the check: with X there is no outcome to invert.
        if (Has(mode, 'Z')) {
            // A refusal becomes T with reason 0, and any other outcome becomes R with reason 3.
            if (punch_.mode == 'R') {
                punch_.mode = 'T';
                punch_.reason = 0;
            } else {
                punch_.mode = 'R';
                punch_.reason = 3;
            }
        }
    }
    // Comes after the inversion, so Z cannot undo a manual refusal. Any nonzero value refuses, but
    // only its low byte is kept as the reason: 258 gives reason 2.
    const int refusal = gVars != nullptr ? gVars->GetInt("_RIFIUTO") : 0;
    if (punch_.mode == 'T' && refusal != 0) {
        punch_.reason = static_cast<unsigned char>(refusal & 0xFF);
        punch_.mode = 'R';
        LogNotice("TCA %s rifiuto manuale %d", badge_.code, punch_.reason);
    }
}

// The host is asked only about badges accepted so far. TIMBONLINE is -1 when no request was made,
// be it for the mode, a missing R or a link that is down.
void CThreadTerm::RunOnline(const std::string& mode) {
    int result = -1;
    if ((punch_.mode == 'V' || punch_.mode == 'T') && Has(mode, 'R')) {
        if (ctx_.host->IsConnected()) result = ctx_.host->OnlineCheck(punch_);
    }
    SetVarInt("TIMBONLINE", result);
}

void CThreadTerm::PublishOutcome(const std::string&) {
    SetVar("MODO", std::string(1, punch_.mode));
    // An undecodable badge sets MODO alone; BADGE and VERSO keep their earlier values.
    if (punch_.mode == 'E') return;
    SetVar("BADGE", CodeText(badge_));
    SetVar("VERSO", badge_.type == 'E' ? "Entrata" : "Uscita");
}

// Shows the outcome but stores nothing itself. Storing is WriteTimb's work, possible while these
// events run because the badge is still pending.
int CThreadTerm::ProcessBadge() {
    const uint64_t start = Micros();
    const std::string code = CodeText(badge_);
    const char* verso = badge_.type == 'E' ? "Entrata" : "Uscita";
    switch (punch_.mode) {
    case 'E':
        if (RunEvent("BADGEERROR") != 0)
            Message3("Ripetere", "introduzione", "Badge", kMessageDelayMs);
        LogInfo("ProcessBadge %c %s non valido", badge_.type, code.c_str());
        break;
    case 'V':
    case 'T':
        if (RunEvent("BADGEVALID") != 0) Message3(verso, "", code.c_str(), kMessageDelayMs);
        LogInfo("Accept %s %s", verso, code.c_str());
        break;
    // The refusals I, W, B and R all end here.
    default:
        if (RunEvent("BADGENOTVALID") != 0)
            Message3(code.c_str(), "", "Non Valido (01)", kMessageDelayMs);
        LogInfo("Discard %s %s (%c)", verso, code.c_str(), punch_.mode);
        break;
    }
    times_.Add(CHandOverTimes::kOutcome, Micros() - start);
    return 0;
}

// Must run once for each judged badge; a second call finds pending_ at 0 and puts the terminal out
// of service.
int CThreadTerm::BadgeAck() {
    if (pending_ == 0) {
        SetFatal(2);
        return 1;
    }
    LogInfo("BadgeAck()");
    pending_ = 0;
    // Everything is cleared before the post. Once released, the reader's side can deliver the next
    // badge, and clearing later would wipe the reader just set for it.
    delivered_ = nullptr;
    SetCurrentReader(nullptr);
    ackedAt_ = Micros();
    ackSem_.Post();
    return 0;
}

int CThreadTerm::WriteTimb(const char* info) {
    if (info == nullptr) info = "";
    // The longest text accepted is kMaxInfo - 1 characters; a longer one is refused, not cut.
    if (strnlen(info, kMaxInfo) >= static_cast<size_t>(kMaxInfo)) {
        LogError("Troppe informazioni addizionali");
        return 1;
    }
    if (pending_ == 0) {
        LogError("WriteTimb Without Process");
        return 1;
    }
    // Lists the modes that are not stored: with FILTER "EB", punches of mode E or B are skipped
    // and the caller still gets 0.
    const std::string filter = ConfigText(ctx_.config, "TIMB", "FILTER", kFilterMax);
    if (!filter.empty() && Has(filter, punch_.mode)) {
        LogInfo("Timbratura filtrata");
        return 0;
    }
    // punch_ is a member that lives on from badge to badge, so the whole field is cleared before a
    // shorter text goes in.
    memset(punch_.info, 0, sizeof punch_.info);
    memcpy(punch_.info, info, strlen(info));
    const uint64_t start = Micros();
    const int refused = ctx_.punches->Add(punch_);
    times_.Add(CHandOverTimes::kStore, Micros() - start);
    if (refused != 0) {
        SetFatal(1);
        return 1;
    }
    // What the reader is given back is printable, whatever the badge carried.
    bool changed = false;
    // Runs after Add, which was given the original bytes. 0x0A and 0xE8 both become '9', while
    // bytes from 0x20 to 0x7F stay.
    auto clean = [&changed](char& c) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7F) {
            c = '9';
            changed = true;
        }
    };
    for (char& c : punch_.code)
        clean(c);
    clean(punch_.version);
    if (changed) LogWarning("Timb '%*.*s (%c)' errata", 41, 41, punch_.code, punch_.version);
    if (CardReader* reader = GetCurrentReader()) reader->TimbWritten(punch_);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The display.

void CThreadTerm::Message3(const char* line1, const char* line2, const char* line3, int delay) {
    // Without a display nothing is drawn, but the delay below still applies.
    if (gr != nullptr) {
        CLock guard(gr->DisplayLock());
        gr->Clear();
        const int rows = gr->GetRows();
        // Centres the text and cuts it to the row: 5 characters in 20 columns start at column 7,
        // and a text of 30 is cut to 20 and starts at 0.
        auto put = [](int row, const char* text, int columns) {
            const std::string cut(text, strnlen(text, static_cast<size_t>(std::max(columns, 0))));
            const int column = std::max(0, (columns - static_cast<int>(cut.size())) / 2);
            gr->PrintAt(row, column, cut.c_str());
        };
        // Double size needs its own row count, read after the font change: 8 big rows put the
        // three lines at 2, 3 and 4. The saved state brings the old font back.
        if (rows >= 5) {
            gr->PushState();
            const CTextState state = gr->GetState();
            gr->SelectFont(state.font, 2, 2);
            const int bigRows = gr->GetRows();
            const int columns = gr->GetColumns();
            const int top = std::max(0, (bigRows - 3) / 2);
            put(top, line1, columns);
            put(top + 1, line2, columns);
            put(top + 2, line3, columns);
            gr->PopState();
        } else if (rows == 4) {
            const int columns = gr->GetColumns();
            put(0, line1, columns);
            put(1, line2, columns);
            put(2, line3, columns);
        } else if (rows == 2) {
            // Two rows have no room for the middle line, so it is left out.
            const int columns = gr->GetColumns();
            put(0, line1, columns);
            put(1, line3, columns);
        }
    }
    // The display lock is already released here, so other threads can draw during the delay. Zero
    // and negative values do not wait.
    if (delay != -1 && delay > 0) Wait(delay);
}

void CThreadTerm::DrawMain() {
    if (RunEvent("TERMMAIN") == 0 || gr == nullptr) return;
    const std::string name = ConfigText(ctx_.config, "CONFIG", "NAME", 31);
    const int major = gApp != nullptr ? gApp->GetMajor() : 0;
    const int minor = gApp != nullptr ? gApp->GetMinor() : 0;
    const int revision = gApp != nullptr ? gApp->GetRevision() : 1;
    CLock guard(gr->DisplayLock());
    gr->Clear();
    // Revision 1 prints as a and 3 as c; values outside 1 to 26 are clamped, so 40 prints as z.
    gr->PrintAtFormat(0, 0, " %s Ver. %d.%d%c", name.c_str(), major, minor,
                      static_cast<char>('a' + std::clamp(revision, 1, 26) - 1));
    gr->PrintAtFormat(1, 0, "Term. %d ", ctx_.config.GetInt("TERM", "ID"));
    // A frame under the two lines and around the screen.
    const int w = gr->GetWidth();
    const int h = gr->GetHeight();
    const int y = 2 * gr->GetCharHeight() + 2;
    gr->Rectangle(0, 0, w, h);
    gr->HLine(0, y, w);
    gr->HLine(0, h - 4, w);
}

void CThreadTerm::DrawClock() {
    if (RunEvent("TERMUPD") == 0 || gr == nullptr) return;
    BrokenTime now;
    GetLocalNow(&now);
    char date[32], time[32];
    FormatTime(date, sizeof date, "%d/%m/%Y", now);
    FormatTime(time, sizeof time, "%H:%M:%S", now);
    CLock guard(gr->DisplayLock());
    gr->PushState();
    const int font = gr->GetState().font;
    const int x = gr->GetWidth() / 2;
    int y = kClockTop;
    const struct {
        const char* text;
        int size;
    } lines[] = {{GetDayName(now.tm_wday), 2}, {date, 3}, {time, 3}};
    // Each line moves y by the height of the font just selected: with heights of 16, 24 and 24 the
    // lines start at 50, 66 and 90.
    for (const auto& line : lines) {
        gr->SelectFont(font, line.size, line.size);
        gr->TextAligned(x, y, 0, -1, line.text);
        y += gr->GetCharHeight();
    }
    gr->PopState();
}

// ---------------------------------------------------------------------------------------------
// The main loop.

void CThreadTerm::SetupStep(int key) {
    if (setup_.empty()) return;
    // A wrong arrow goes back to 0 and does not count as a new start: after up, up, up the whole
    // sequence has to be typed again.
    if (key == kKeyUp || key == kKeyDown)
        setupIndex_ = key == kSetupSequence[setupIndex_] ? setupIndex_ + 1 : 0;
    else
        setupIndex_ = 0;
    if (setupIndex_ == kSetupLength) {
        setupIndex_ = 0;
        redraw_ = true;
        RunEvent("SETUP");
    }
}

void CThreadTerm::HandleKey(int key) {
    SetVarInt("KEY", key);
    SetupStep(key);
    const bool arrow = key == kKeyUp || key == kKeyDown;
    // With a SETUP event configured, the arrows are kept for its key sequence and do not reach
    // KEYPRESSED; without one they do.
    if (!keyPressed_.empty() && !(arrow && !setup_.empty())) RunEvent("KEYPRESSED");
}

void CThreadTerm::FatalLoop() {
    const int code = fatal_;
    LogError("Errore fatale codice %d", code);
    const std::string third = "Errore " + std::to_string(code);
    Message3("Terminale", "Fuori Servizio", third.c_str(), -1);
    SetVarInt("FATAL", code);
    // Only an orderly stop of the program leaves this state (the desktop has no power switch).
    do {
        // The code can be counted by ear: code 3 sounds three tones, then a silence, over and
        // over. The wait in that silence is where the loop can end.
        for (int i = 0; i < code && !IsShutdownRequested(); ++i) {
            vireo::platform::Buzzer().Tone(kFatalBeepHz, kFatalBeepMs);
            vireo::platform::Buzzer().Tone(0, kFatalGapMs);
        }
    } while (Wait(kFatalSilenceMs) == 0);
}

void CThreadTerm::RunRestart() {
    if (RunEvent("RESTART") != 0) Message3("Restart", "in", "corso", -1);
    // Restart runs with the group paused. The pause has to be lifted again here, or Loop would go
    // straight into its own pause screen.
    SetPause(1);
    ctx_.punches->Restart();
    SetPause(0);
    redraw_ = true;
}

// Has to run on the terminal thread itself, because the mark is per thread. The two event names
// are kept from here on, so later changes to them do not alter how keys are treated.
int CThreadTerm::Setup() {
    MarkTermThread(true);
    pending_ = 0;
    keyPressed_ = ConfigText(ctx_.config, "EVENT", "KEYPRESSED", kEventNameMax);
    setup_ = ConfigText(ctx_.config, "EVENT", "SETUP", kEventNameMax);
    return 0;
}

// Stands in for BadgeWait and BadgeAck in the remote-display mode: no scripts, no decoding, no
// punch. The text is copied before the post, since the next delivery reuses the buffer.
bool CThreadTerm::TakeBadgeNow(std::string& text) {
    if (badgeSem_.Wait(0) != 0) return false;
    text = badgeText_;
    delivered_ = nullptr;
    SetCurrentReader(nullptr);
    ackSem_.Post();
    return true;
}

void CThreadTerm::Begin() {
    if (ctx_.config.GetInt("VOV", "MODE") == 1) {
        if (vovServer_ != nullptr) {
            // A remote display for a host application: no scripts, no punches here.
            vovMode_ = true;
            return;
        }
        LogWarning("VOV server not available: the terminal runs its normal loop");
    }

    // The one-shot set-up script goes once it has run, unless its key names a file nobody
    // may delete from outside (one of the terminal's own).
    const std::string config = ConfigText(ctx_.config, "EVENT", "CONFIG", 127);
    if (!config.empty() && vireo::platform::FileExists(config.c_str())) {
        RunEvent("CONFIG");
        // The deletion is put to the file gate in the terminal's own name, and the path removed is
        // the one in its verdict, not the configured text.
        const FileVerdict v = FilesOf(ctx_).Check({FileCaller::kTerminal}, FileOp::kDelete, config);
        if (!v.Allowed())
            LogWarning("EVENT:CONFIG %s not deleted: %s", config.c_str(), v.Reason());
        else if (vireo::platform::RemoveFile(v.path.c_str()) != 0)
            SysError(config.c_str());
    }
    RunEvent("AUTOEXEC");
    if (readyHook_) readyHook_();

    // A negative setting is raised to 0, because the unsigned cast would turn it into a wait of
    // weeks.
    keyTimer_.SetTimeout(
        static_cast<uint32_t>(std::max(0, ctx_.config.GetInt("BADGE", "TIMKEY"))));
    updTime_ = ctx_.config.GetInt("TERM", "UPDTIME");
    clockTimer_.SetTimeout(static_cast<uint32_t>(std::max(0, updTime_)));
    LogNotice("%s Ready (%s)", GetThreadName().c_str(), gApp != nullptr ? gApp->GetVersion() : "");
    kbdEnable_ = ctx_.config.GetInt("TERM", "KBDENABLE");
    shown_ = -1;
    redraw_ = true;
}

namespace {
// Today's local date as yyyymmdd, from the terminal's clock and zone.
int LocalDay() {
    BrokenTime now;
    GetLocalNow(&now);
    // tm_mon counts from 0 and tm_year from 1900: month 4 and day 7 add 507 to the year's part.
    return (now.tm_year + 1900) * 10000 + (now.tm_mon + 1) * 100 + now.tm_mday;
}
} // namespace

int CThreadTerm::Loop() {
    if (vovMode_) {
        vovServer_->Serve([this](std::string& text) { return TakeBadgeNow(text); });
        return 1;
    }
    // Looked at on each pass, so a fault raised during the last badge takes effect before another
    // is picked up.
    if (fatal_ != 0) {
        FatalLoop();
        return 1;
    }
    if (ctx_.punches->IsRestartPending()) RunRestart();
    // A shutdown also ends this loop, so a paused terminal can still be stopped.
    while (IsPaused() && !IsShutdownRequested()) {
        if (RunEvent("PAUSE") != 0) Message3("Aggiornamento", "in", "corso", -1);
        Wait(0);
        redraw_ = true;
    }
    // A new date, however it came (midnight, a clock set, another zone), shows a new weekday:
    // the whole idle screen is drawn again.
    const int today = LocalDay();
    if (today != shownDay_) redraw_ = true;
    if (redraw_) {
        shownDay_ = today;
        SetVarInt("KEY", 0);
        keyTimer_.Start();
        DrawMain();
        DrawClock();
        shown_ = Now();
        redraw_ = false;
        clockTimer_.Start();
    }
    // An update time of 0 follows the clock and draws whenever Now() has changed; any other value
    // draws when the timer runs out.
    if (updTime_ == 0 ? Now() != shown_ : clockTimer_.Expired() != 0) {
        DrawClock();
        shown_ = Now();
        clockTimer_.Start();
    }
    const int key = gr != nullptr && kbdEnable_ != 0 ? gr->TakeKey() : 0;
    if (key != 0) {
        keyTimer_.Start();
        ctx_.outputs->Wake();
        HandleKey(key);
    } else if (keyTimer_.Expired() != 0) {
        // After the key time-out a half-typed setup sequence is forgotten and scripts see KEY as
        // 0.
        SetVarInt("KEY", 0);
        setupIndex_ = 0;
    }
    // Only a result of 0 leaves a badge to acknowledge. BadgeWait has already released a discarded
    // one, and a second BadgeAck would be fatal.
    if (BadgeWait(kIdleBadgeWaitMs) == 0) {
        ProcessBadge();
        BadgeAck();
        redraw_ = true;
    }
    return 0;
}

void CThreadTerm::Cleanup() {
    if (RunEvent("SHUTDOWN") != 0) Message3("Shutdown", "in", "corso", -1);
    // One line per span, so that a user (or a benchmark) sees what badges waited here.
    for (int span = 0; span < CHandOverTimes::kSpans; ++span) {
        const std::string line = times_.Line(static_cast<CHandOverTimes::Span>(span));
        // Spans whose line comes back empty are left out of the log.
        if (!line.empty()) LogNotice("Badge times, %s", line.c_str());
    }
}
