// CX00LINE: one DAZ485 line, the thread that is the only master on its serial port. It polls
// every device record (presence of the offline ones, status or function polls of the online
// ones), runs the commands other threads queue through Transact, and keeps the figures.
// CX00Device is a device record; CPollHead the repeated request of a function (Part of the
// network's functions: reader heads, input/output modules, serial adapters).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "daz485/dazframe.h"
#include "vireo/core/sem.h"
#include "vireo/core/socket.h"
#include "vireo/core/thread.h"

class CSerial;

// The request a function repeats every period, its last answer and the copy handed over.
class CPollHead {
public:
    static constexpr size_t kBuffer = 64;
    static constexpr uint32_t kPeriodMs = 100;
    // Says whether an answer (length byte first) is news for the function.
    using Judge = bool (*)(const uint8_t* answer, const uint8_t* previous);

    // request: payload bytes (command first), at most kBuffer - 1.
    CPollHead(const uint8_t* request, size_t length, Judge judge, uint8_t family = 0,
              uint8_t type = 0, uint8_t version = 0);

    CCriticalSection& Lock() { return lock_; }
    // Line thread: whether the period has run out, and the restart after a poll.
    bool Due() const { return period_.Expired() != 0; }
    void Restart() { period_.Start(); }
    // Under Lock: the request (length byte first) and the answer's hand-over.
    const uint8_t* Request() const { return request_; }
    uint8_t* MutableRequest() { return request_; }
    const uint8_t* Answer() const { return answer_; }
    const uint8_t* Previous() const { return previous_; }
    void HandOver(const uint8_t* answer);

    bool HasNews() const { return news_.load(); }
    void ClearNews() { news_ = false; }

    uint8_t Family() const { return family_; }
    uint8_t Type() const { return type_; }
    uint8_t Version() const { return version_; }

    // The judges of the three functions.
    static bool Always(const uint8_t*, const uint8_t*) { return true; }
    static bool Never(const uint8_t*, const uint8_t*) { return false; }

private:
    CCriticalSection lock_;
    CTimer period_{kPeriodMs};
    uint8_t request_[kBuffer] = {};
    uint8_t answer_[kBuffer] = {};
    uint8_t previous_[kBuffer] = {};
    Judge judge_;
    std::atomic<bool> news_{false};
    const uint8_t family_, type_, version_;
};

class CX00Device {
public:
    enum Flag : uint8_t {
        kOnline = 0x01,
        kOperational = 0x02,
        kError = 0x04,
        kIncorrectReported = 0x08,
        kDoNotCount = 0x10,
        kScriptRan = 0x20,
    };
    static constexpr uint32_t kFirstPollMs = 1000;
    static constexpr uint32_t kRecheckMs = 60000;
    static constexpr uint32_t kFastestStart = 100000;

    explicit CX00Device(uint8_t number);

    uint8_t Number() const { return number_; }
    uint8_t Flags() const { return flags_.load(); }
    bool Has(uint8_t flag) const { return (flags_.load() & flag) != 0; }
    void Set(uint8_t flag) { flags_.fetch_or(flag); }
    void Clear(uint8_t flag) { flags_.fetch_and(static_cast<uint8_t>(~flag)); }
    // Any thread: asks the line to take the device offline at its next pass.
    void RequestOffline() { offlineAsked_ = true; }

    // Identity read by the manager.
    std::atomic<uint8_t> family{0}, type{0}, version{0}, protocol{0};
    std::atomic<uint32_t> serial{0};
    // Figures written by the line thread.
    std::atomic<uint32_t> tx{0}, rx{0}, errors{0}, slowest{0}, fastest{kFastestStart};
    // The manager's recheck of a device in error.
    CTimer recheck{kRecheckMs};

    // The attached function's head: set once, kept for the device's life. Null when another
    // was attached first.
    CPollHead* Attach(std::unique_ptr<CPollHead> head);
    CPollHead* Head() const { return head_.load(); }

private:
    friend class CX00LINE;
    enum class Queue { kIdle, kQueued, kRunning, kDone };

    const uint8_t number_;
    std::atomic<uint8_t> flags_{0};
    std::atomic<bool> offlineAsked_{false};
    // Line thread only.
    uint8_t sequence_ = 0;
    CTimer poll_{kFirstPollMs};

    // One caller at a time; the queue state under queueLock_.
    CCriticalSection callLock_;
    CCriticalSection queueLock_;
    CSemaphore done_{0};
    Queue queue_ = Queue::kIdle;
    uint8_t request_[daz485::kMaxPayload + 1] = {};
    uint8_t* reply_ = nullptr;
    size_t replySize_ = 0;

    CCriticalSection headLock_;
    std::atomic<CPollHead*> head_{nullptr};
    std::unique_ptr<CPollHead> ownedHead_;
};

class CX00LINE : public CThread {
public:
    static constexpr unsigned kBaud = 57600;
    static constexpr int kAnswerMs = 250;
    static constexpr int kWriteMs = 10000;
    static constexpr int kTries = 5;
    static constexpr uint32_t kMaxPollMs = 30000;
    static constexpr uint32_t kResetMs = 100;
    static constexpr uint32_t kOnlineWindowMs = 250;
    static constexpr uint32_t kIdleNoDevicesMs = 1000;
    static constexpr uint32_t kIdlePassMs = 10;
    // How long a caller waits for the line to take its command before it withdraws it: the
    // line reaches every device within one pass, which a dead line keeps well below this.
    static constexpr int kTransactWaitMs = 30000;

    // Results of Transact.
    enum Result : int {
        kDone = 0,
        kBadNumber = 1,
        kNoRecord = 2,
        kOffline = 3,
        kNoAnswer = 4,
        kOtherCommand = 5,
    };

    struct Figures {
        uint32_t polls, sent, received, retries;
    };

    // Takes port portNumber of the serial registry at 57600,N,8,1. The thread runs from Resume.
    CX00LINE(int portNumber, int index);
    ~CX00LINE() override;

    // Ends the thread and fails every command still queued.
    void Stop();

    // The record of device number 1..31, created on first use; null for any other number.
    CX00Device* GetDevice(int number);
    CX00Device* FindDevice(int number) const;
    int DeviceCount() const { return count_.load(); }

    // Queues request (payload: command byte first, 1..255 bytes) for device number and waits
    // for it. reply receives the answer's length byte M, the echoed command and the data (M+1
    // bytes, never more than replySize: a longer answer fails).
    int Transact(int number, const uint8_t* request, size_t length, uint8_t* reply,
                 size_t replySize);

    Figures GetFigures() const;
    const std::string& PortName() const { return portName_; }
    // "ID%02X %02x.%02X.%02X S/N %08lX(%d) T %10ld R %10ld E %10ld D %4ld".
    static std::string Describe(const CX00Device& device);

protected:
    void Main() override;

private:
    // One pass over the devices.
    void Pass();
    void Service(CX00Device& device);
    void ServeOnline(CX00Device& device);
    void ServeQueued(CX00Device& device);
    bool ServeHead(CX00Device& device, CPollHead& head);
    void ServeOffline(CX00Device& device);
    void GoOffline(CX00Device& device);
    // Completes a queued command with a failure (the device went away, the line stops).
    void FailQueued(CX00Device& device);
    // One exchange with tries attempts: 0 and the answer (M+1 bytes) in reply, or 1.
    int Exchange(CX00Device& device, const uint8_t* request, size_t length, uint8_t* reply,
                 size_t replySize, int tries);
    // The answer within kAnswerMs into receiver_: its size, or 0.
    size_t Receive();
    void Report(CX00Device& device, daz485::Verdict verdict, const uint8_t* answer,
                uint8_t command);

    const int portNumber_;
    CSerial* port_ = nullptr;
    std::string portName_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> stopped_{false};

    mutable CCriticalSection devicesLock_;
    std::atomic<CX00Device*> devices_[daz485::kDevices] = {};
    std::unique_ptr<CX00Device> owned_[daz485::kDevices];
    std::atomic<int> count_{0};

    daz485::CAnswerReceiver receiver_;
    uint8_t statusReply_[daz485::kMaxPayload + 1] = {};
    std::atomic<uint32_t> polls_{0}, sent_{0}, received_{0}, retries_{0};
};

// The devices of the network as its functions (reader heads, routing, serial adapters) reach
// them, by address (line in bits 7..6, number in bits 4..0); the manager answers.
class CX00Network {
public:
    virtual ~CX00Network() = default;
    // The record, created on first use; null when the address has no place.
    virtual CX00Device* Device(int address) = 0;
    virtual int Transact(int address, const uint8_t* request, size_t length, uint8_t* reply,
                         size_t replySize) = 0;
    // Reports "incorrect family/type" once and puts the device in error.
    virtual void MarkIncorrect(int address) = 0;
    // The head attached now, or null when the device already has one.
    virtual CPollHead* AttachHead(int address, std::unique_ptr<CPollHead> head) = 0;
    virtual CPollHead* GetHead(int address) const = 0;
};
