/*
 * Turns the answers of a polled DAZ485 head into badges for the terminal. Each Loop cycle runs
 * Serve, which waits for the device to be operational, obtains a poll head once, then watches the
 * news flag that the line thread sets. A pending answer is copied, split into entry and text, and
 * delivered under a lock shared by the readers of this class.
 */
#include "daz485/cardx485.h"

#include <cstdio>
#include <memory>

#include "core/vars.h"
#include "daz485/daz485.h"

namespace {

// Badges of every DAZ485 head are handed over one at a time, so that DAZ485HEAD belongs to
// the badge delivered with it.
CCriticalSection& HandOverLock() {
    static CCriticalSection lock;
    return lock;
}

} // namespace

CThreadCardx485::CThreadCardx485(int number, const TermContext& context, CX00Network& manager)
    : CardReader(number, context), manager_(manager), address_(port_ & 0xFF) {
    SetClass("CThreadCardx485");
    HandOverLock();
    char name[32];
    std::snprintf(name, sizeof name, "CThreadCardx485 %02X", address_);
    SetName(name);
}

CThreadCardx485::~CThreadCardx485() {
    WaitEnd();
}

std::string CThreadCardx485::BadgeOf(const uint8_t* answer, int& entry) {
    // The length byte counts the echoed command too, so the text is m - 1 bytes from answer + 2.
    // For 5, 'P', '1', '2', '3', '4' it is "1234"; the leading '1' gives entry 2 and leaves "234".
    const size_t m = answer[0];
    std::string text(m >= 1 ? reinterpret_cast<const char*>(answer + 2) : "", m >= 1 ? m - 1 : 0);
    // A NUL from the device ends the text, as it would end it for the hand-over.
    text.resize(std::string(text.c_str()).size());
    entry = 0;
    if (!text.empty() && (text[0] == '0' || text[0] == '1')) {
        entry = text[0] - '0' + 1;
        text.erase(0, 1);
    }
    return text;
}

int CThreadCardx485::Loop() {
    Serve();
    return Wait(kCycleMs);
}

void CThreadCardx485::Serve() {
    CX00Device* device = manager_.Device(address_);
    if (device == nullptr || !device->Has(CX00Device::kOperational)) {
        SetOnline(false);
        return;
    }
    if (head_ == nullptr) {
        if (device->family.load() != kFamily) {
            manager_.MarkIncorrect(address_);
            return;
        }
        static const uint8_t kPoll[] = {'P'};
        head_ = manager_.AttachHead(
            address_, std::make_unique<CPollHead>(kPoll, sizeof kPoll, CPollHead::Always));
        // A refused attach means the device already has a head, so that one is used.
        if (head_ == nullptr) head_ = manager_.GetHead(address_);
        if (head_ == nullptr) return;
    }
    SetOnline(true);
    if (!head_->HasNews()) return;
    // On failure the news flag stays set, so the next cycle tries the same badge again.
    if (EnterPausable(HandOverLock()) != 0) return;
    int entry = 0;
    std::string text;
    {
        CLock lock(head_->Lock());
        text = BadgeOf(head_->Previous(), entry);
    }
    if (gVars != nullptr) gVars->SetInt("DAZ485HEAD", entry);
    Deliver(text.c_str());
    HandOverLock().Leave();
    // Cleared last: while news is pending the line sends status polls instead of polling the head,
    // so this answer is not overwritten.
    head_->ClearNews();
}

void CThreadCardx485::Indicator(int value, char command) {
    if (value == 0) return;
    const uint8_t request[] = {static_cast<uint8_t>(command)};
    uint8_t reply[8];
    manager_.Transact(address_, request, sizeof request, reply, sizeof reply);
}

void CThreadCardx485::BadgeRed(int value) {
    Indicator(value, 'R');
}

void CThreadCardx485::BadgeYellow(int value) {
    Indicator(value, 'Q');
}

void CThreadCardx485::BadgeGreen(int value) {
    Indicator(value, 'S');
}

void CThreadCardx485::BadgeCustom(int value) {
    Indicator(value, 'T');
}
