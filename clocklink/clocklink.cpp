// The exported functions: each takes the call lock, formats its command and hands the answer
// back within the sizes of clocklink.h.
#include "clocklink.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "cllink.h"

namespace {

constexpr char kDone[] = "5";
// Answers to a poll: nothing to send ("2"), tunnel output ("*") or a punch.
constexpr char kPollAnswers[] = "2*3489ATR";
constexpr char kNormalPunches[] = "3489";
constexpr char kAccessPunches[] = "ATR";
// YYMMDDhhmm at the head of a normal punch; access-control punches carry status (or "1")
// and type digits before YYMMDDhhmmss.
constexpr size_t kNormalHead = 10;
constexpr size_t kAccessHead = 14;
constexpr size_t kCommandRoom = CLink::kFrameSize;

using Guard = std::lock_guard<std::mutex>;

CLink& Link() {
    return CLink::Get();
}

// Copies text into out of size bytes, cut and terminated; the length copied.
int CopyOut(char* out, size_t size, const char* text, size_t length) {
    const size_t n = length < size ? length : size - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
    return static_cast<int>(n);
}

// Formats a command into out; false when it does not fit a frame (nothing is sent then).
bool Format(char* out, const char* format, ...) VIREO_PRINTF(2, 3);
bool Format(char* out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(out, kCommandRoom, format, args);
    va_end(args);
    return written >= 0 && static_cast<size_t>(written) < kCommandRoom;
}

bool ValidTable(int32_t table) {
    return table >= 0 && table <= 65535;
}

// A "5"-answered command: the answer's payload length + 1.
int32_t ExpectDone(int32_t handle, const char* command) {
    return Link().Transact(handle, command, kDone);
}

int32_t FormatAndExpectDone(int32_t handle, const char* format, ...) VIREO_PRINTF(2, 3);
int32_t FormatAndExpectDone(int32_t handle, const char* format, ...) {
    char command[kCommandRoom];
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(command, sizeof command, format, args);
    va_end(args);
    if (written < 0 || static_cast<size_t>(written) >= sizeof command) return CLOCKLINK_EARGUMENT;
    return ExpectDone(handle, command);
}

// The punch text handed to the caller; CLOCKLINK_EANSWER when the payload is too short for
// the format its letter announces.
int FormatPunch(char letter, const char* payload, size_t length, std::string& out) {
    if (std::strchr(kNormalPunches, letter)) {
        if (length < kNormalHead) return CLOCKLINK_EANSWER;
        out = "T20";
        out.append(payload, kNormalHead);
        out += "00";
        out.append(payload + kNormalHead, length - kNormalHead);
        return 0;
    }
    if (length < kAccessHead) return CLOCKLINK_EANSWER;
    out = "C";
    out += letter;
    out.append(payload, length);
    return 0;
}

// What becomes of a punch once it is whole in hand.
enum class Verdict { kConfirm, kHold };

// The answer to a poll in the answer buffer: nothing, an initialisation request, tunnel output
// or a punch, which is written to out once it is whole in hand and then confirmed, or held for
// the caller's TermConfirmTimb.
int TakePollAnswer(CLink& link, int handle, char* out, Verdict verdict) {
    const char letter = link.Answer()[0];
    const char* payload = link.Answer() + 1;
    if (letter == '2') {
        if (payload[0] != 'i') return 0;
        const int init = link.Transact(handle, "i", "");
        return init < 0 ? init : 0;
    }
    // Tunnel output that nobody reads here: the terminal expects no verdict for it.
    if (letter == '*') return 0;
    std::string text;
    const int format = FormatPunch(letter, payload, link.AnswerLength(), text);
    if (format < 0) {
        link.Debug().Line("Punch %c too short: not confirmed", letter);
        return format;
    }
    if (verdict == Verdict::kHold) {
        link.HoldTaken(handle);
    } else {
        // A lost confirmation makes the terminal send the same punch again: never lost.
        const int sent = link.SendOnly(handle, "4");
        if (sent < 0) return sent;
        link.RememberPunch(handle);
    }
    return CopyOut(out, CLOCKLINK_PUNCH_SIZE, text.data(), text.size());
}

// On a settled line no copy of an earlier answer is on its way but the one in hand may be:
// refused with "8", a terminal waiting for its verdict acknowledges with "5" and sends the
// punch it holds again to the next poll, whose answer is in hand then (an idle terminal
// ignores the refusal; one answer wait covers that). 0, or an error.
int RefuseAndPollAgain(CLink& link, int handle) {
    link.Debug().Line("Punch already confirmed: refused, polling again");
    const int refused = link.SendOnce(handle, "8", "5");
    if (refused < 0) return refused;
    const int again = link.Transact(handle, "9", kPollAnswers);
    return again < 0 ? again : 0;
}

// On a line that lately lost or delayed a datagram, further copies may be on their way, and
// one polled again for could answer that poll: a new punch following the copy within an
// answer wait is the real answer (more copies are passed over), or, when none follows, a
// terminal waiting for its verdict takes the next poll as a refusal and sends the punch it
// holds, whatever it reads like, to the one after. 0, or an error.
int WaitPastCopy(CLink& link, int handle) {
    link.Debug().Line("Punch already confirmed: waiting for another answer");
    const int another = link.ReceiveAnother(handle, "9", kPollAnswers, true);
    if (another != 0) return another < 0 ? another : 0;
    const int again = link.Transact(handle, "9", kPollAnswers);
    return again < 0 ? again : 0;
}

// A punch still held for its verdict is refused first: the terminal would take the poll for
// its verdict and leave it unanswered. Refused, it acknowledges and sends the punch again.
int ReleaseTaken(CLink& link, int handle) {
    if (link.Taken(handle).empty()) return 0;
    link.Debug().Line("Punch taken and not confirmed: refused");
    link.DropTaken(handle);
    const int refused = link.SendOnce(handle, "8", "5");
    return refused < 0 ? refused : 0;
}

// One poll for a punch: its text in punch, confirmed or held as verdict says.
int PollPunch(CLink& link, int handle, char* punch, Verdict verdict) {
    const int check = link.CheckHandle(handle, false);
    if (check != 0) return check;
    if (punch == nullptr) return CLOCKLINK_EARGUMENT;
    punch[0] = '\0';
    const int released = ReleaseTaken(link, handle);
    if (released < 0) return released;
    const int result = link.Transact(handle, "9", kPollAnswers);
    if (result < 0) return result;
    // A punch that reads like one confirmed lately is a new punch with the same badge, minute
    // and direction, the terminal sending it again (its confirmation went astray), or a copy
    // delayed on the way while the terminal holds another punch, which a "4" would confirm
    // unseen. Only the terminal knows which punch it holds.
    if (link.IsRecentPunch(handle) && link.LineSettled(handle)) {
        const int asked = RefuseAndPollAgain(link, handle);
        if (asked < 0) return asked;
    }
    if (link.IsRecentPunch(handle) && !link.LineSettled(handle)) {
        const int waited = WaitPastCopy(link, handle);
        if (waited < 0) return waited;
    }
    return TakePollAnswer(link, handle, punch, verdict);
}

} // namespace

extern "C" {

int32_t TermOpen(const char* address, int32_t port, int32_t id) {
    Guard guard(Link().Lock());
    return Link().Open(address, port, id);
}

int32_t TermClose(int32_t handle) {
    Guard guard(Link().Lock());
    return Link().Close(handle);
}

int32_t TermSendCmd(int32_t handle, const char* command, char* answer, const char* expected) {
    Guard guard(Link().Lock());
    if (command == nullptr || answer == nullptr) return CLOCKLINK_EARGUMENT;
    const char accept[2] = {expected ? expected[0] : '\0', '\0'};
    if (command[0] == '3' && Link().CheckHandle(handle, false) == 0) Link().ForgetPunches(handle);
    const int result = Link().Transact(handle, command, accept);
    if (result < 0) return result;
    CopyOut(answer, CLOCKLINK_ANSWER_SIZE, Link().Answer(), Link().AnswerLength() + 1);
    return result;
}

int32_t TermGetTimb(int32_t handle, char* punch) {
    Guard guard(Link().Lock());
    return PollPunch(Link(), handle, punch, Verdict::kConfirm);
}

int32_t TermTakeTimb(int32_t handle, char* punch) {
    Guard guard(Link().Lock());
    return PollPunch(Link(), handle, punch, Verdict::kHold);
}

int32_t TermConfirmTimb(int32_t handle) {
    Guard guard(Link().Lock());
    CLink& link = Link();
    const int check = link.CheckHandle(handle, true);
    if (check != 0) return check;
    if (link.Taken(handle).empty()) return CLOCKLINK_ENOTAKEN;
    // No answer comes to a first verdict; a lost one makes the terminal send the punch again.
    const int sent = link.SendOnly(handle, "4");
    if (sent < 0) return sent;
    link.ConfirmTaken(handle);
    return 0;
}

int32_t TermRecovery(int32_t handle, const char* yymmddhhmm) {
    Guard guard(Link().Lock());
    if (yymmddhhmm == nullptr) return CLOCKLINK_EARGUMENT;
    // The terminal sends those punches again: they are new to this collection.
    if (Link().CheckHandle(handle, false) == 0) Link().ForgetPunches(handle);
    return FormatAndExpectDone(handle, "3%s", yymmddhhmm);
}

int32_t TermAddList(int32_t handle, const char* record) {
    Guard guard(Link().Lock());
    if (record == nullptr) return CLOCKLINK_EARGUMENT;
    return FormatAndExpectDone(handle, "L%s", record);
}

int32_t TermDeleteList(int32_t handle) {
    Guard guard(Link().Lock());
    return ExpectDone(handle, "K");
}

int32_t TermSendTime(int32_t handle, const char* yymmddhhmmss) {
    Guard guard(Link().Lock());
    if (yymmddhhmmss == nullptr) return CLOCKLINK_EARGUMENT;
    return FormatAndExpectDone(handle, "2%s", yymmddhhmmss);
}

int32_t TermSetConfig(int32_t handle, const char* section, const char* key, const char* value) {
    Guard guard(Link().Lock());
    if (section == nullptr || key == nullptr || value == nullptr) return CLOCKLINK_EARGUMENT;
    return FormatAndExpectDone(handle, "*W%s:%s:%s", section, key, value);
}

int32_t TermGetConfig(int32_t handle, const char* section, const char* key, char* value) {
    Guard guard(Link().Lock());
    if (section == nullptr || key == nullptr || value == nullptr) return CLOCKLINK_EARGUMENT;
    value[0] = '\0';
    char command[kCommandRoom];
    if (!Format(command, "*R%s:%s", section, key)) return CLOCKLINK_EARGUMENT;
    const int result = ExpectDone(handle, command);
    if (result < 0) return result;
    return CopyOut(value, CLOCKLINK_CONFIG_SIZE, Link().Answer() + 1, Link().AnswerLength());
}

int32_t TermXdataClear(int32_t handle, int32_t table) {
    Guard guard(Link().Lock());
    if (!ValidTable(table)) return CLOCKLINK_EARGUMENT;
    return FormatAndExpectDone(handle, "AA%05d", table);
}

int32_t TermXdataDelete(int32_t handle, int32_t table, const char* key) {
    Guard guard(Link().Lock());
    if (!ValidTable(table) || key == nullptr) return CLOCKLINK_EARGUMENT;
    return FormatAndExpectDone(handle, "AC%05d%-32.32s", table, key);
}

int32_t TermXdataInsert(int32_t handle, int32_t table, const char* key, const char* value) {
    Guard guard(Link().Lock());
    if (!ValidTable(table) || key == nullptr || value == nullptr) return CLOCKLINK_EARGUMENT;
    return FormatAndExpectDone(handle, "AI%05d%-32.32s%-128.128s", table, key, value);
}

int32_t TermXdataSearch(int32_t handle, int32_t table, const char* key, char* value) {
    Guard guard(Link().Lock());
    if (!ValidTable(table) || key == nullptr || value == nullptr) return CLOCKLINK_EARGUMENT;
    value[0] = '\0';
    char command[kCommandRoom];
    if (!Format(command, "AR%05d%-32.32s", table, key)) return CLOCKLINK_EARGUMENT;
    const int result = ExpectDone(handle, command);
    if (result < 0) return result;
    return CopyOut(value, CLOCKLINK_XDATA_SIZE, Link().Answer() + 1, Link().AnswerLength());
}

int32_t TermReload(int32_t handle) {
    Guard guard(Link().Lock());
    return ExpectDone(handle, "*X");
}

int32_t TermStatus(int32_t handle) {
    Guard guard(Link().Lock());
    const int result = Link().Transact(handle, "R", "");
    if (result < 0) return result;
    return Link().Answer()[0] == 'R' ? 0 : 1;
}

int32_t TermGetSoftwareVersion(int32_t handle, char* answer) {
    Guard guard(Link().Lock());
    if (answer == nullptr) return CLOCKLINK_EARGUMENT;
    const int result = Link().Transact(handle, "R", "R");
    if (result < 0) return result;
    CopyOut(answer, CLOCKLINK_ANSWER_SIZE, Link().Answer(), Link().AnswerLength() + 1);
    return result;
}

int32_t ClocklinkVersion(void) {
    return CLOCKLINK_VERSION;
}

int32_t TermElapsed(void) {
    Guard guard(Link().Lock());
    return static_cast<int32_t>(Link().Elapsed());
}

int32_t TermStartDebug(const char* path) {
    Guard guard(Link().Lock());
    Link().Debug().Start(path);
    return 0;
}

int32_t TermStopDebug(void) {
    Guard guard(Link().Lock());
    Link().Debug().Stop();
    return 0;
}

} // extern "C"
