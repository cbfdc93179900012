/*
 * Runs a serial line as its single master: one thread walks the device records and does at most
 * one job per device and pass. Online devices get a queued command, a head poll or a status poll,
 * in that order of preference; offline ones get a presence request at growing intervals. All of
 * these go through Exchange, which frames, sends, receives, checks and repeats. Other threads
 * reach the line through Transact, which leaves a request in the device record and sleeps on its
 * semaphore until the line thread posts the result. A failed exchange with an online device takes
 * it offline, which also fails a command still waiting.
 */
#include "daz485/daz485.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "vireo/app/app.h"
#include "vireo/net/serial.h"

// ---------------------------------------------------------------------------------------------
// Poll head.

CPollHead::CPollHead(const uint8_t* request, size_t length, Judge judge, uint8_t family,
                     uint8_t type, uint8_t version)
    : judge_(judge), family_(family), type_(type), version_(version) {
    // Leaves room for the length byte in front, so at most 63 payload bytes are kept.
    length = std::min(length, kBuffer - 1);
    request_[0] = static_cast<uint8_t>(length);
    std::memcpy(request_ + 1, request, length);
    period_.Start();
}

// Called under the head's lock. An answer of length 0 or 1 carries no data after the echoed
// command, so it is stored but neither judged nor kept as the previous one. The judge must run
// before previous_ is overwritten, since it compares the two. News is only ever set here; the
// function that reads it clears it.
void CPollHead::HandOver(const uint8_t* answer) {
    const size_t m = answer[0];
    std::memcpy(answer_, answer, m + 1);
    if (m < 2) return;
    const bool news = judge_(answer, previous_);
    std::memcpy(previous_, answer, m + 1);
    if (news) news_ = true;
}

// ---------------------------------------------------------------------------------------------
// Device record.

CX00Device::CX00Device(uint8_t number) : number_(number) {
    poll_.Start();
    recheck.Start();
}

CPollHead* CX00Device::Attach(std::unique_ptr<CPollHead> head) {
    CLock lock(headLock_);
    if (head_.load() != nullptr) return nullptr;
    // Ownership is settled before the pointer is published, because Head() reads it without the
    // lock. A head that comes second is destroyed with the argument.
    ownedHead_ = std::move(head);
    head_ = ownedHead_.get();
    return head_.load();
}

// ---------------------------------------------------------------------------------------------
// Line.

CX00LINE::CX00LINE(int portNumber, int index) : CThread(0), portNumber_(portNumber) {
    SetClass("CX00LINE");
    char name[kThreadNameSize];
    std::snprintf(name, sizeof name, "Port %d CX00LINE 1.0", index);
    SetName(name);
    SetPriority(1);
    // Without a port the line still works as an object: nothing is written, and each attempt ends
    // unanswered after the usual time.
    port_ = CSerial::GetSerial(portNumber);
    if (port_ != nullptr) {
        port_->SetParams(kBaud, 'N', 8, 1);
        port_->SetRts(0);
        portName_ = port_->GetPortName();
    } else {
        portName_ = "COM" + std::to_string(portNumber + 1);
        LogWarning("Serial port %d not installed", portNumber);
    }
}

CX00LINE::~CX00LINE() {
    Stop();
}

// The thread must have ended before the queues are swept, so that no command is still running.
// stopped_ makes later Transact calls return at once, and the sweep wakes callers whose command
// was not taken.
void CX00LINE::Stop() {
    stop_ = true;
    WaitEnd();
    stopped_ = true;
    for (auto& slot : devices_)
        if (CX00Device* device = slot.load()) FailQueued(*device);
}

CX00Device* CX00LINE::FindDevice(int number) const {
    return daz485::IsDeviceNumber(number) ? devices_[number].load() : nullptr;
}

CX00Device* CX00LINE::GetDevice(int number) {
    if (!daz485::IsDeviceNumber(number)) return nullptr;
    if (CX00Device* device = devices_[number].load()) return device;
    CLock lock(devicesLock_);
    // Looked up again under the lock, as another thread may have created the record since the
    // first look. The record is stored in owned_ before its pointer appears in devices_, which is
    // read without the lock.
    if (CX00Device* device = devices_[number].load()) return device;
    LogNotice("Adding device ID%02X on %s", number, portName_.c_str());
    owned_[number] = std::make_unique<CX00Device>(static_cast<uint8_t>(number));
    devices_[number] = owned_[number].get();
    ++count_;
    return owned_[number].get();
}

CX00LINE::Figures CX00LINE::GetFigures() const {
    return {polls_.load(), sent_.load(), received_.load(), retries_.load()};
}

std::string CX00LINE::Describe(const CX00Device& d) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "ID%02X %02x.%02X.%02X S/N %08lX(%d) T %10ld R %10ld E %10ld D %4ld", d.Number(),
                  d.family.load(), d.type.load(), d.version.load(),
                  static_cast<unsigned long>(d.serial.load()), d.protocol.load(),
                  static_cast<long>(d.tx.load()), static_cast<long>(d.rx.load()),
                  static_cast<long>(d.errors.load()), static_cast<long>(d.slowest.load()));
    return text;
}

int CX00LINE::Transact(int number, const uint8_t* request, size_t length, uint8_t* reply,
                       size_t replySize) {
    if (!daz485::IsDeviceNumber(number)) return kBadNumber;
    CX00Device* device = FindDevice(number);
    if (device == nullptr) return kNoRecord;
    if (!device->Has(CX00Device::kOnline)) return kOffline;
    if (request == nullptr || length == 0 || length > daz485::kMaxPayload || reply == nullptr ||
        replySize < 2 || stopped_)
        return kNoAnswer;
    // The record has a single request buffer, reply pointer and semaphore, so callers for the same
    // device queue up here; other devices are not held up.
    CLock call(device->callLock_);
    {
        CLock lock(device->queueLock_);
        // A zero length marks "no answer" until the line thread copies one in.
        reply[0] = 0;
        device->request_[0] = static_cast<uint8_t>(length);
        std::memcpy(device->request_ + 1, request, length);
        device->reply_ = reply;
        device->replySize_ = replySize;
        device->queue_ = CX00Device::Queue::kQueued;
        // Going offline fails what is queued; a command queued after that sees the flag.
        if (!device->Has(CX00Device::kOnline)) {
            device->queue_ = CX00Device::Queue::kIdle;
            device->reply_ = nullptr;
            return kOffline;
        }
    }
    // The line takes the command within one pass; once taken it ends within its exchange's
    // bounded attempts. One not taken in time is withdrawn, so no caller waits for ever.
    if (device->done_.Wait(kTransactWaitMs) != 0) {
        bool withdrawn = false;
        {
            CLock lock(device->queueLock_);
            if (device->queue_ == CX00Device::Queue::kQueued) {
                device->queue_ = CX00Device::Queue::kIdle;
                withdrawn = true;
            }
        }
        // The line has already taken the command, so it may still write to the caller's buffer,
        // and its post is due or already made. Waiting for it keeps the buffer valid and leaves
        // the semaphore at zero for the next command.
        if (!withdrawn) device->done_.Wait(-1);
    }
    {
        CLock lock(device->queueLock_);
        device->queue_ = CX00Device::Queue::kIdle;
        device->reply_ = nullptr;
    }
    if (reply[0] == 0) return kNoAnswer;
    if (reply[1] != request[0]) return kOtherCommand;
    return kDone;
}

// Touches only a command not yet taken; a running one is completed by ServeQueued, so each command
// gets a single post.
void CX00LINE::FailQueued(CX00Device& device) {
    CLock lock(device.queueLock_);
    if (device.queue_ != CX00Device::Queue::kQueued) return;
    device.reply_[0] = 0;
    device.queue_ = CX00Device::Queue::kDone;
    device.done_.Post();
}

void CX00LINE::Main() {
    while (!stop_) {
        if (count_.load() == 0) {
            CSys::Sleep(kIdleNoDevicesMs);
            continue;
        }
        // A pass that sent nothing, for example with all poll timers still running, is followed by
        // a short sleep so the loop does not spin.
        const uint32_t before = sent_.load();
        Pass();
        if (sent_.load() == before) CSys::Sleep(kIdlePassMs);
    }
    if (port_ != nullptr) port_->Close();
}

void CX00LINE::Pass() {
    for (int n = 1; n < daz485::kDevices && !stop_; ++n)
        if (CX00Device* device = devices_[n].load()) Service(*device);
}

void CX00LINE::Service(CX00Device& device) {
    // The request is consumed even when the device is already offline, so it cannot hit the device
    // after it returns.
    if (device.offlineAsked_.exchange(false) && device.Has(CX00Device::kOnline)) {
        GoOffline(device);
        return;
    }
    if (device.Has(CX00Device::kOnline))
        ServeOnline(device);
    else
        ServeOffline(device);
}

void CX00LINE::ServeOnline(CX00Device& device) {
    ++polls_;
    bool queued;
    {
        CLock lock(device.queueLock_);
        queued = device.queue_ == CX00Device::Queue::kQueued;
    }
    if (queued) {
        ServeQueued(device);
        return;
    }
    CPollHead* head = device.Head();
    // While news is unread the head is left alone and the status poll below keeps checking the
    // device. A head that is not yet due sends nothing in this pass.
    if (head != nullptr && device.Has(CX00Device::kOperational) && !head->HasNews()) {
        if (head->Due() && !ServeHead(device, *head)) GoOffline(device);
        return;
    }
    static const uint8_t kStatus[] = {2};
    if (Exchange(device, kStatus, sizeof kStatus, statusReply_, sizeof statusReply_, kTries) != 0)
        GoOffline(device);
}

void CX00LINE::ServeQueued(CX00Device& device) {
    uint8_t request[daz485::kMaxPayload + 1];
    {
        CLock lock(device.queueLock_);
        if (device.queue_ != CX00Device::Queue::kQueued) return;
        // From here the caller can no longer withdraw. The request is copied so that the exchange
        // runs without queueLock_, which a caller whose wait ran out needs to look at the state.
        device.queue_ = CX00Device::Queue::kRunning;
        std::memcpy(request, device.request_, device.request_[0] + 1u);
    }
    uint8_t answer[daz485::kMaxPayload + 1];
    const int result = Exchange(device, request + 1, request[0], answer, sizeof answer, kTries);
    {
        CLock lock(device.queueLock_);
        // The answer needs its length byte as well: with answer[0] = 7 the caller must have given
        // 8 bytes, otherwise the command fails.
        if (result == 0 && static_cast<size_t>(answer[0]) + 1 <= device.replySize_)
            std::memcpy(device.reply_, answer, answer[0] + 1u);
        else
            device.reply_[0] = 0;
        device.queue_ = CX00Device::Queue::kDone;
        device.done_.Post();
    }
    constexpr uint8_t kReset = 1;
    if (result != 0) {
        GoOffline(device);
    } else if (request[1] == kReset) {
        GoOffline(device);
        CSys::Sleep(kResetMs);
    }
}

bool CX00LINE::ServeHead(CX00Device& device, CPollHead& head) {
    uint8_t request[CPollHead::kBuffer];
    {
        // MutableRequest lets the function change the request, so it is copied under the lock and
        // the lock is released during the exchange.
        CLock lock(head.Lock());
        std::memcpy(request, head.Request(), head.Request()[0] + 1u);
    }
    uint8_t answer[CPollHead::kBuffer];
    const int result = Exchange(device, request + 1, request[0], answer, sizeof answer, kTries);
    if (result == 0) {
        CLock lock(head.Lock());
        head.HandOver(answer);
    }
    // Restarted after a failure too; the period counts from the end of the exchange.
    head.Restart();
    return result == 0;
}

void CX00LINE::ServeOffline(CX00Device& device) {
    if (!device.poll_.Expired()) return;
    static const uint8_t kPresence[] = {0};
    uint8_t reply[8];
    CTimer window(kOnlineWindowMs);
    window.Start();
    if (Exchange(device, kPresence, sizeof kPresence, reply, sizeof reply, 1) != 0) {
        // Each silent try doubles the interval: 1000, 2000, 4000, 8000, 16000, then 32000 ms,
        // where it stays because 32000 is no longer below kMaxPollMs. Only one attempt is made, so
        // an absent device costs the line a single answer time.
        if (device.poll_.GetTimeout() < kMaxPollMs)
            device.poll_.SetTimeout(device.poll_.GetTimeout() * 2);
        device.poll_.Start();
        return;
    }
    device.Set(CX00Device::kOnline);
    LogNotice("ID%02X online", device.Number());
    // Waits out the rest of the window begun before the request: an answer after 40 ms leaves
    // about 210 ms, during which the whole line is quiet.
    CSys::Sleep(window.Remaining());
}

void CX00LINE::GoOffline(CX00Device& device) {
    if (device.Has(CX00Device::kOnline)) LogNotice("ID%02X offline", device.Number());
    device.poll_.SetTimeout(CX00Device::kFirstPollMs);
    device.poll_.Start();
    // Only kScriptRan survives, so the device has to become operational anew. kDoNotCount lets the
    // first later retry pass without counting as an error. The online flag must fall before
    // FailQueued runs: a command queued after the sweep then sees it and gives up.
    device.flags_ = static_cast<uint8_t>((device.flags_.load() & CX00Device::kScriptRan) |
                                         CX00Device::kDoNotCount);
    FailQueued(device);
}

size_t CX00LINE::Receive() {
    receiver_.Reset();
    CTimer budget(kAnswerMs);
    budget.Start();
    while (!stop_) {
        // The budget covers the whole answer, not each byte: if the first byte takes 100 ms, the
        // rest have 150 ms.
        const uint32_t left = budget.Remaining();
        if (left == 0) return 0;
        uint8_t byte = 0;
        if (port_ == nullptr) {
            // Sleeping out the budget keeps the timing of a silent line instead of racing through
            // the attempts.
            CSys::Sleep(left);
            return 0;
        }
        if (port_->ReadByte(byte, static_cast<int>(left)) != 0) continue;
        if (receiver_.Feed(byte) == daz485::CAnswerReceiver::Step::kComplete)
            return receiver_.Size();
    }
    return 0;
}

// Only logs; Exchange decides whether to repeat.
void CX00LINE::Report(CX00Device& device, daz485::Verdict verdict, const uint8_t* answer,
                      uint8_t command) {
    using daz485::Verdict;
    const int id = device.Number();
    switch (verdict) {
    case Verdict::kOk:
        break;
    case Verdict::kBadCrc:
        LogNotice("ID%02X Bad CRC", id);
        break;
    case Verdict::kWrongDevice:
        LogNotice("ID%02X received id %d", id, answer[daz485::kAnswerNumber]);
        break;
    case Verdict::kNotAnswer:
        LogNotice("ID%02X not a reply", id);
        break;
    case Verdict::kBadSequence:
        LogNotice("ID%02X Bad id response on %x", id, answer[daz485::kAnswerFlags]);
        break;
    case Verdict::kTooShort:
        LogNotice("ID%02X too short", id);
        break;
    case Verdict::kBadCommand:
        LogNotice("ID%02X bad response (Sent %02x, revd %02x)", id, command, answer[4]);
        break;
    }
}

int CX00LINE::Exchange(CX00Device& device, const uint8_t* request, size_t length, uint8_t* reply,
                       size_t replySize, int tries) {
    uint8_t frame[daz485::kMaxFrame];
    const uint8_t command = request[0];
    for (int a = 0; a < tries && !stop_; ++a) {
        // All attempts of one exchange carry the same sequence bit, and those after the first add
        // the repeated flag.
        const uint8_t flags = static_cast<uint8_t>((device.sequence_ & daz485::kSequence) |
                                                   (a > 0 ? daz485::kRepeated : 0));
        const size_t n =
            daz485::BuildRequest(device.Number(), flags, request, length, frame, sizeof frame);
        if (n == 0) return 1;
        ++sent_;
        ++device.tx;
        if (a > 0) {
            if (device.Has(CX00Device::kDoNotCount)) {
                device.Clear(CX00Device::kDoNotCount);
            } else {
                ++retries_;
                ++device.errors;
                LogNotice("ID%02X Retry device  %d/%d CMD %02X", device.Number(), a, tries,
                          command);
            }
        }
        CTimer clock;
        clock.Start();
        if (port_ != nullptr) {
            // Drops late bytes of an earlier answer, which would otherwise be read as the start of
            // this one.
            port_->FlushInput();
            port_->WriteRts(frame, static_cast<int>(n), kWriteMs);
        }
        const size_t size = Receive();
        if (size == 0) continue;
        const uint8_t* answer = receiver_.Data();
        using daz485::Verdict;
        Verdict verdict =
            daz485::CheckAnswer(answer, size, device.Number(), device.sequence_, command);
        // Refused answers are timed as well, except those with a bad CRC. fastest starts at
        // 100000, so the first timed answer below that sets it; a time of 0 ms is ignored.
        if (verdict != Verdict::kBadCrc) {
            const uint32_t t = clock.Elapsed();
            if (t > device.slowest.load()) {
                LogNotice("ID%02X Max response %ld ms", device.Number(), static_cast<long>(t));
                device.slowest = t;
            }
            if (t != 0 && t < device.fastest.load()) {
                LogNotice("ID%02X min response %ld ms", device.Number(), static_cast<long>(t));
                device.fastest = t;
            }
        }
        Report(device, verdict, answer, command);
        if (verdict != Verdict::kOk) continue;
        const size_t m = answer[daz485::kAnswerLength];
        // An answer longer than its caller's buffer is refused like a damaged one.
        if (m + 1 > replySize) {
            LogNotice("ID%02X answer too long (%d)", device.Number(), static_cast<int>(m));
            continue;
        }
        ++received_;
        ++device.rx;
        // Copies from the length byte on: for M = 3 the caller gets 4 bytes, the 3 followed by the
        // command and two data bytes.
        std::memcpy(reply, answer + daz485::kAnswerLength, m + 1);
        // The bit flips only after an accepted answer, so a failed exchange leaves it unchanged
        // for the next request.
        device.sequence_ ^= daz485::kSequence;
        return 0;
    }
    return 1;
}
