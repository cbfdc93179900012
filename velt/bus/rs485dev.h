// CRS485Device: one station on the RS485 bus as the terminal talks to it: requests with their
// acknowledgement and back-off, the queue of the data packets it sends, its clock and its
// firmware download. The line thread hands it what arrives from the station.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bus/rs485pkt.h"
#include "vireo/core/base.h"
#include "vireo/core/sem.h"

// What a station record needs of its line: the frame writer and the terminal's own address.
class CRS485Sender {
public:
    virtual ~CRS485Sender() = default;
    // Writes the packet's frame (its busy bit is worked out on the way).
    virtual void SendPacket(CRS485Packet& packet) = 0;
    virtual uint8_t GetStationId() const = 0;
};

class CRS485Device : public CBase {
public:
    static constexpr int kRetries = 10;
    static constexpr uint32_t kFirstTimeout = 50;
    // The back-off doubles the wait of each attempt up to this.
    static constexpr uint32_t kMaxTimeout = 1000;
    // A firmware line is read up to this many characters; one that does not fit a request
    // after "K91" refuses the download.
    static constexpr size_t kFileLine = 252;
    // How long one firmware line may take (all its attempts included).
    static constexpr uint32_t kLineMs = 1000;
    // The pause after "K90" and after the last line, for the station to get ready.
    static constexpr int kSettleMs = 1000;

    // What the line thread made of a packet from this station.
    enum class Ack { kCompleted, kNotWaiting, kBadSequence };
    enum class Data { kDuplicate, kQueued, kTaken };

    struct Figures {
        uint32_t sent, received, txTimeouts, txRetries, rxRetries;
        int waiting;
        uint32_t timeout;
    };

    CRS485Device(CRS485Sender& line, uint8_t address, uint32_t timeout);
    ~CRS485Device() override;

    uint8_t GetAddress() const { return address_; }

    // Sends text and waits for its acknowledgement: 0 'Y', 1 'W', -1 none after every attempt
    // (or a text no frame can carry). One request at a time per station.
    int Transact(std::string_view text);
    // 1 when the station acknowledged "Q" with 'Y'.
    int Ping();
    void SetTimeout(uint32_t ms) { timeout_ = ms; }
    uint32_t GetTimeout() const { return timeout_; }
    void SetRetries(int n) { retries_ = n > 0 ? n : 1; }
    void SetQueueing(bool on) { queueing_ = on; }

    // The oldest queued data packet's text, waiting up to timeout ms: 0, or 1 when none came.
    int GetPacket(int timeout, std::string& text);
    void FlushPackets();
    int PacketCount() const;

    // "K79" and the local time's hour, minute and second in hexadecimal: 0 when accepted.
    int SendTime();
    // Sends a firmware file line by line: 0 on success, 1 on failure (logged).
    int Download(const char* file);
    // The pause after "K90" and after the last line (tests shorten it).
    void SetSettleMs(int ms) { settleMs_ = ms; }

    // Line thread: counts a packet from the station.
    void CountReceived(const CRS485Packet& packet);
    // Line thread: an acknowledgement; kCompleted when it ended the waiting request.
    Ack TakeAck(const CRS485Packet& packet);
    // Line thread: a data packet (acknowledged by the line in every case). kQueued takes the
    // packet out of holder.
    Data TakeData(std::unique_ptr<CRS485Packet>& holder);

    Figures GetFigures() const;

private:
    // Drops a post left by an acknowledgement that came as a request gave up. Under state_.
    void DrainDone();
    // 0 after the line's acknowledgement, within the line's time limit.
    int SendLine(const std::string& request);

    CRS485Sender& line_;
    const uint8_t address_;
    std::atomic<int> retries_{kRetries};
    std::atomic<uint32_t> timeout_;
    CCriticalSection transaction_;
    CRS485Packet request_;
    // Guards what the line thread and the requester share: the waiting flag, the result, the
    // request's sequence bit, the done semaphore's drain, the last flags and the queue.
    mutable CCriticalSection state_;
    int result_ = -1;
    CSemaphore done_{0};
    uint8_t sequence_ = 0;
    uint8_t lastFlags_ = 0;
    std::atomic<bool> queueing_{false};
    std::atomic<int> waiting_{0};
    std::deque<std::unique_ptr<CRS485Packet>> packets_;
    CSemaphore queued_{0};
    int settleMs_ = kSettleMs;

    std::atomic<uint32_t> sent_{0};
    std::atomic<uint32_t> received_{0};
    std::atomic<uint32_t> rxRetries_{0};
    std::atomic<uint32_t> txRetries_{0};
    std::atomic<uint32_t> txTimeouts_{0};
};
