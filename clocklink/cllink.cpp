/*
 * Exchanges framed commands with terminals over datagram sockets, one table entry per open handle.
 * Transact builds a frame, drains the socket, sends and waits; AwaitAnswer receives and TakeAnswer
 * decides whether a datagram is the answer. All handles share one frame buffer, used for sending
 * and receiving, and one answer buffer, so an answer must be read before the next exchange.
 * Nothing here takes the lock: callers hold Lock() from the call until they have read the answer.
 * Each entry also records doubt about late datagrams and the punches confirmed lately, by which
 * callers recognise copies.
 */
#include "cllink.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "clocklink.h"
#include "clsocket.h"
#include "host/protframe.h"

namespace {

constexpr int kProtocolVersion = 1;

// The answer wait can be shortened (never lengthened) for tests and fast links.
int AnswerWaitFromEnvironment(int standard) {
    // Only a whole decimal number from 10 to the standard wait counts: with 5000 as standard,
    // "250" gives 250, while "250ms", "5" and "6000" all leave 5000.
    const char* text = std::getenv("CLOCKLINK_ANSWER_MS");
    if (text == nullptr) return standard;
    char* end = nullptr;
    const long ms = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || ms < 10 || ms > standard) return standard;
    return static_cast<int>(ms);
}

} // namespace

CLink& CLink::Get() {
    static CLink link;
    return link;
}

CLink::CLink() : answerWaitMs_(AnswerWaitFromEnvironment(kAnswerWaitMs)) {}

int CLink::Open(const char* address, int port, int id) {
    if (id < 0 || id > 99) return CLOCKLINK_EARGUMENT;
    Entry* entry = nullptr;
    int handle = 0;
    // The handle is the index of the lowest free entry, so a closed handle's number is given out
    // again.
    for (; handle < kHandles; ++handle) {
        if (table_[handle].fd == clsocket::kNone) {
            entry = &table_[handle];
            break;
        }
    }
    if (entry == nullptr) return CLOCKLINK_ENOSLOT;
    const int fd = clsocket::Open();
    if (fd == clsocket::kNone) return CLOCKLINK_ESOCKET;
    const clsocket::ConnectResult result = clsocket::Connect(fd, address, port);
    if (result != clsocket::ConnectResult::kDone) {
        // The entry is never taken by a failed open.
        clsocket::Close(fd);
        return result == clsocket::ConnectResult::kBadAddress ? CLOCKLINK_EADDRESS
                                                              : CLOCKLINK_ESOCKET;
    }
    entry->fd = fd;
    entry->id = id;
    // Whether the socket took the wait is kept, because AwaitAnswer may leave the timing to the
    // socket only then.
    entry->timedReceive = clsocket::SetReceiveWait(fd, answerWaitMs_);
    debug_.Line("TermOpen : %s:%d id %d handle %d", address, port, id, handle);
    return handle;
}

int CLink::Close(int handle) {
    const int check = CheckHandle(handle, false);
    if (check != 0) return check;
    clsocket::Close(table_[handle].fd);
    // A fresh entry also drops the remembered and taken punches and the doubt, so the next
    // terminal opened on this handle does not inherit them.
    table_[handle] = Entry();
    return 0;
}

int CLink::CheckHandle(int handle, bool report) {
    if (handle < 0 || handle >= kHandles) {
        if (report) debug_.Line("Invalid handle %d", handle);
        return CLOCKLINK_EHANDLE;
    }
    return table_[handle].fd == clsocket::kNone ? CLOCKLINK_ENOTOPEN : 0;
}

// The first character travels as the frame's command letter and the rest as its payload: "*X"
// becomes letter '*' with payload "X".
size_t CLink::BuildCommand(const Entry& entry, const char* command) {
    const size_t length = std::strlen(command);
    if (length == 0) return 0;
    protframe::BuildFault fault = protframe::BuildFault::kNone;
    const size_t frame =
        protframe::BuildAscii(kProtocolVersion, static_cast<uint8_t>(command[0]), entry.id,
                              command + 1, length - 1, frame_, sizeof frame_, &fault);
    if (frame == 0)
        debug_.Line("Command refused (%s): %s", protframe::BuildFaultText(fault),
                    CLinkDebug::MaskedCommand(command).c_str());
    return frame;
}

CLink::Verdict CLink::TakeAnswer(const Entry& entry, const char* command, const char* accept,
                                 long length) {
    protframe::Frame frame;
    const protframe::Check check =
        protframe::VerifyAscii(kProtocolVersion, frame_, static_cast<size_t>(length), frame);
    if (!check.Good()) {
        char report[160];
        protframe::FormatCheck(check, report, sizeof report);
        debug_.Line("Bad answer: %s", report);
        return Verdict::kForeign;
    }
    const std::string data =
        CLinkDebug::AnswerIsSecret(command) && frame.length > 0
            ? std::string("***")
            : CLinkDebug::Printable(reinterpret_cast<const char*>(frame.payload), frame.length);
    debug_.Line("Rcvd id %d cmd %c data %s\n", frame.id,
                frame.command >= 0x20 && frame.command < 0x7F ? frame.command : '.', data.c_str());
    // Checked after the debug line, so frames from other terminals still show up in the debug
    // file.
    if (frame.id != entry.id) return Verdict::kForeign;
    // strchr also finds the terminating NUL, so a zero letter has to be ruled out by itself.
    if (accept[0] != '\0' && (frame.command == 0 || !std::strchr(accept, frame.command)))
        return Verdict::kRefused;
    // A payload fits: a frame of kFrameSize bytes carries at most kFrameSize - 7 bytes.
    answer_[0] = static_cast<char>(frame.command);
    std::memcpy(answer_ + 1, frame.payload, frame.length);
    answer_[1 + frame.length] = '\0';
    answerLength_ = frame.length;
    return Verdict::kTaken;
}

// kForeign from here means that no answer came in time, or that receiving failed; only error tells
// the two apart.
CLink::Verdict CLink::AwaitAnswer(const Entry& entry, const char* command, const char* accept,
                                  int ms, int& error) {
    const uint32_t start = clsocket::TickMs();
    error = 0;
    // A whole answer wait is the socket's own: one call waits and takes the answer. What is
    // left of it after a foreign datagram or a signal is waited apart.
    bool whole = entry.timedReceive && ms == answerWaitMs_;
    for (;;) {
        // Garbage and other terminals' frames do not end the wait: the answer may follow.
        const int left = ms - static_cast<int>(clsocket::TickMs() - start);
        if (left <= 0) return Verdict::kForeign;
        long got;
        if (whole) {
            whole = false;
            got = clsocket::ReceiveWithin(entry.fd, frame_, sizeof frame_);
            // Back to the top, where the time left decides between giving up and waiting for the
            // remainder.
            if (got == clsocket::kNothing) continue;
        } else {
            if (clsocket::WaitReadable(entry.fd, left) == 0) return Verdict::kForeign;
            got = clsocket::Receive(entry.fd, frame_, sizeof frame_);
        }
        if (got < 0) {
            error = CLOCKLINK_ERECEIVE;
            return Verdict::kForeign;
        }
        const Verdict verdict = TakeAnswer(entry, command, accept, got);
        if (verdict != Verdict::kForeign) return verdict;
    }
}

// Success is at least 1 even for an empty payload, so it never reads as an error or as zero. With
// the standard wait, ten silent attempts take about 50 seconds.
int CLink::Transact(int handle, const char* command, const char* accept) {
    const int check = CheckHandle(handle, true);
    if (check != 0) return check;
    Entry& entry = table_[handle];
    // Emptied first, so a failed exchange does not leave the previous answer to be read as its
    // own.
    answer_[0] = '\0';
    answerLength_ = 0;
    const uint32_t start = clsocket::TickMs();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Rebuilt on each attempt because received datagrams overwrite the same buffer.
        const size_t length = BuildCommand(entry, command);
        if (length == 0) return CLOCKLINK_EARGUMENT;
        // Whatever waits now is late or stray: never the answer to this command.
        if (clsocket::Drain(entry.fd) > 0) {
            debug_.Line("Dropped stale datagrams");
            Doubt(entry);
        }
        debug_.Line("Send id %d cmd %s", entry.id, CLinkDebug::MaskedCommand(command).c_str());
        if (!clsocket::Send(entry.fd, frame_, length, kSendWaitMs)) return CLOCKLINK_ESEND;
        int error = 0;
        const Verdict verdict = AwaitAnswer(entry, command, accept, answerWaitMs_, error);
        if (error < 0) return error;
        // Counts from the first attempt, so repeats are included; an exchange without any answer
        // keeps the earlier value.
        if (verdict != Verdict::kForeign) elapsed_ = clsocket::TickMs() - start;
        // A refused letter is sent again at once; silence after the whole wait.
        if (verdict == Verdict::kTaken) return static_cast<int>(answerLength_) + 1;
        // The answer to this attempt may still come, after the drain of the next one.
        Doubt(entry);
    }
    return CLOCKLINK_ENOANSWER;
}

// Leaves the answer buffer alone: a caller can confirm a punch with this and then still pass it to
// RememberPunch.
int CLink::SendOnly(int handle, const char* command) {
    const int check = CheckHandle(handle, true);
    if (check != 0) return check;
    const Entry& entry = table_[handle];
    const size_t length = BuildCommand(entry, command);
    if (length == 0) return CLOCKLINK_EARGUMENT;
    debug_.Line("Send id %d cmd %s", entry.id, CLinkDebug::MaskedCommand(command).c_str());
    return clsocket::Send(entry.fd, frame_, length, kSendWaitMs) ? 0 : CLOCKLINK_ESEND;
}

int CLink::SendOnce(int handle, const char* command, const char* accept) {
    const int check = CheckHandle(handle, true);
    if (check != 0) return check;
    // The handle must be checked before this, since it indexes the table.
    if (clsocket::Drain(table_[handle].fd) > 0) {
        debug_.Line("Dropped stale datagrams");
        Doubt(table_[handle]);
    }
    const int sent = SendOnly(handle, command);
    return sent < 0 ? sent : ReceiveAnother(handle, command, accept);
}

// Expects a handle already checked. One deadline covers all rounds: a refused letter after 1200 ms
// of 5000 leaves 3800 for the next. A copy passed over stays in the answer buffer, even when 0 is
// returned.
int CLink::ReceiveAnother(int handle, const char* command, const char* accept, bool newPunchOnly) {
    Entry& entry = table_[handle];
    const uint32_t start = clsocket::TickMs();
    for (;;) {
        const int left = answerWaitMs_ - static_cast<int>(clsocket::TickMs() - start);
        if (left <= 0) break;
        int error = 0;
        const Verdict verdict = AwaitAnswer(entry, command, accept, left, error);
        if (error < 0) return error;
        if (verdict == Verdict::kTaken && !(newPunchOnly && IsRecentPunch(handle)))
            return static_cast<int>(answerLength_) + 1;
        // AwaitAnswer passes over foreign datagrams itself, so this means the time is up.
        if (verdict == Verdict::kForeign) break;
        // A refused letter (or another copy) is not the answer either: keep waiting for the
        // rest of the wait.
        Doubt(entry);
    }
    // The answer may still come, after the drain of the next send.
    Doubt(entry);
    return 0;
}

// Each new doubt starts the settling time again.
void CLink::Doubt(Entry& entry) {
    entry.doubt = true;
    entry.doubtTick = clsocket::TickMs();
}

bool CLink::LineSettled(int handle) const {
    const Entry& entry = table_[handle];
    // With the standard wait a doubt lasts 2 * 5000 ms: noted at tick 20000, it keeps the line
    // unsettled until 30000.
    return !entry.doubt ||
           static_cast<int>(clsocket::TickMs() - entry.doubtTick) >= kSettleWaits * answerWaitMs_;
}

bool CLink::IsRecentPunch(int handle) const {
    // Letter and payload are compared together, by length rather than up to a NUL.
    const std::string answer(answer_, answerLength_ + 1);
    for (const std::string& punch : table_[handle].recent)
        if (punch == answer) return true;
    return false;
}

namespace {

void Remember(std::deque<std::string>& recent, std::string punch) {
    // At 64 punches the oldest makes room, so a copy older than that is no longer recognised.
    if (recent.size() == CLink::kRecentPunches) recent.pop_front();
    recent.push_back(std::move(punch));
}

} // namespace

// Reads the answer buffer, so it must run before another exchange replaces the punch there.
void CLink::RememberPunch(int handle) {
    Remember(table_[handle].recent, std::string(answer_, answerLength_ + 1));
}

void CLink::ConfirmTaken(int handle) {
    Entry& entry = table_[handle];
    // Uses the held text, not the answer buffer, which other commands may have overwritten since
    // the punch was taken.
    Remember(entry.recent, std::move(entry.taken));
    // A moved-from string has no guaranteed content, and an empty one is what says that no punch
    // is held.
    entry.taken.clear();
}
