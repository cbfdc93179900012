#include "readers/thcardkza.h"

#include <atomic>
#include <map>
#include <mutex>

#include "vireo/app/app.h"
#include "vireo/core/debug.h"

struct CardReaderKZA::SharedHead {
    explicit SharedHead(CSerial* serial) : head(serial) {}
    CTermHead head;
    // Under head.Lock(): one waiting text per reader, and whether the head was set up.
    std::string slot[2];
    bool initialised = false;
    // The slots a reader of this build collects from (a frame for a slot nobody reads waits
    // for no one).
    std::atomic<bool> used[2] = {false, false};
};

namespace {

constexpr int kSliceMs = 100;
// How long a reader leaves the head to the other one while that one has a frame to collect.
constexpr int kHandOverMs = 10;

// The heads of the process, one per port; they live as long as the readers that use them.
std::mutex headsLock;
std::map<int, std::unique_ptr<CardReaderKZA::SharedHead>> heads;

// Holds a head's lock for a scope. The other reader may hold it through a whole start-up, so
// a group thread waiting for it still pauses, and the wait ends at a stop (Held() is false).
class HeadGuard {
public:
    explicit HeadGuard(CSemaphore& lock) : lock_(lock) {
        while (lock_.Wait(kSliceMs) != 0) {
            PauseCurrentThread();
            if (IsShutdownRequested()) return;
        }
        held_ = true;
    }
    ~HeadGuard() {
        if (held_) lock_.Post();
    }
    bool Held() const { return held_; }
    HeadGuard(const HeadGuard&) = delete;
    HeadGuard& operator=(const HeadGuard&) = delete;

private:
    CSemaphore& lock_;
    bool held_ = false;
};

} // namespace

CardReaderKZA::SharedHead& CardReaderKZA::HeadFor(int port, CSerial* serial) {
    std::lock_guard<std::mutex> guard(headsLock);
    auto& head = heads[port];
    if (!head) head = std::make_unique<SharedHead>(serial);
    return *head;
}

int CardReaderKZA::SortFrame(std::string& text) {
    if (text.empty()) return 0;
    switch (text[0]) {
    case '<':
        return 1;
    case '>':
        return 0;
    case '0':
    case '1': {
        const int reader = text[0] - '0';
        text.erase(0, 1);
        return reader;
    }
    default:
        text.erase(0, 1);
        return 0;
    }
}

CardReaderKZA::CardReaderKZA(int number, const TermContext& context) : CardReader(number, context) {
    SetClass("CardReaderKZA");
}

CardReaderKZA::~CardReaderKZA() {
    WaitEnd();
}

int CardReaderKZA::HeadCommand(char letter) {
    if (head_ == nullptr) return 1;
    HeadGuard guard(head_->head.Lock());
    if (!guard.Held()) return 1;
    return head_->head.Command(letter);
}

void CardReaderKZA::InitHead() {
    HeadGuard guard(head_->head.Lock());
    if (!guard.Held() || head_->initialised) return;
    head_->initialised = true;
    CTermHead& head = head_->head;
    // Without a head the start-up takes many seconds: this reader follows a pause between its
    // attempts (the other one waits for the lock, pausing too); later commands, which other
    // threads send as well, see only the stop.
    head.SetStepCheck([this] { return cardframe::PausePoint(*this); });
    int hardware = 0, software = 0;
    head.SetChecksums(false);
    const bool known = head.GetVersion(hardware, software) == 0;
    if (known && hardware == kChecksumHardware && software >= kChecksumSoftware) {
        head.SetChecksums(true);
    } else {
        LogNotice("Sw testina da aggiornare");
    }
    if (head.Command('A') != 0) LogError("Errore startup testina");
    for (char letter : {'P', 'T', 'S', 'W'})
        head.Command(letter);
    head.SetStepCheck({});
}

int CardReaderKZA::TakeBadge(std::string& text, int wait) {
    const uint32_t start = CSys::GetTickCount();
    do {
        bool otherWaits = false;
        {
            HeadGuard guard(head_->head.Lock());
            if (!guard.Held()) return 1;
            std::string& mine = head_->slot[Slot()];
            if (!mine.empty()) {
                text = std::move(mine);
                mine.clear();
                return 0;
            }
            otherWaits = head_->used[1 - Slot()] && !head_->slot[1 - Slot()].empty();
        }
        // The lock is not fair: a reader that took it again at once could keep the other one
        // from ever collecting the frame it was handed. Reading waits until it has.
        if (otherWaits) {
            CSys::Sleep(kHandOverMs);
            continue;
        }
        HeadGuard guard(head_->head.Lock());
        if (!guard.Held()) return 1;
        std::string frame;
        if (head_->head.ReadBadge(frame, kSliceMs) == 0) {
            LogInfo("Recvd '%s'", cardframe::Printable(frame).c_str());
            const int reader = SortFrame(frame);
            if (head_->slot[reader].empty())
                head_->slot[reader] = frame;
            else
                LogNotice("Reader %d busy: '%s' dropped", reader,
                          cardframe::Printable(frame).c_str());
        }
    } while (static_cast<int>(CSys::GetTickCount() - start) < wait && !Stopping());
    return 1;
}

int CardReaderKZA::Setup() {
    NameThread("CardReaderKZA");
    OpenPort();
    head_ = &HeadFor(port_, serial_);
    head_->used[Slot()] = true;
    return 0;
}

void CardReaderKZA::Begin() {
    InitHead();
    SetOnline(true);
}

int CardReaderKZA::Loop() {
    CheckPause();
    std::string text;
    if (TakeBadge(text, kReadWaitMs) != 0) return 0;
    HeadCommand('X');
    if (Deliver(text.c_str()) != 0) return 1;
    HeadCommand('A');
    return 0;
}

void CardReaderKZA::BadgeRed(int value) {
    const bool first = Slot() == 0;
    HeadCommand(value ? (first ? 'R' : 'V') : (first ? 'S' : 'W'));
}

void CardReaderKZA::BadgeYellow(int value) {
    HeadCommand(value ? 'R' : 'S');
    HeadCommand(value ? 'V' : 'W');
}

void CardReaderKZA::BadgeGreen(int value) {
    const bool first = Slot() == 0;
    HeadCommand(value ? (first ? 'Q' : 'U') : (first ? 'P' : 'T'));
}
