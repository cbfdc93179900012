// CRS485Line: the terminal's side of the half-duplex RS485 bus on one serial port: a thread
// that reads every frame on the wire and dispatches it to its station's record, the frame
// writer every thread sends through, the station records and the line's statistics.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bus/rs485dev.h"
#include "bus/rs485pkt.h"
#include "vireo/core/sem.h"
#include "vireo/core/socket.h"
#include "vireo/core/thread.h"

class CSerial;

class CRS485Line : public CThread, public CRS485Sender {
public:
    static constexpr uint32_t kDefaultTimeout = 50;
    // How long a sender waits for a busy bus before it drops its frame.
    static constexpr uint32_t kCollisionMs = 1500;
    // Bytes inside a frame must follow within this.
    static constexpr int kFrameByteMs = 100;
    // Between frames the thread looks for a stop this often.
    static constexpr int kIdleStepMs = 100;
    static constexpr int kWriteMs = 10000;

    struct Figures {
        uint32_t sent, sentRetry, collisions, collisionDrops, received, receivedRetry, discarded;
        uint32_t defaultTimeout;
        // Of the last snapshot.
        uint32_t period, sentBytes, receivedBytes;
    };

    // Takes port number port from the serial registry at baud, 8N1, RTS low. timeout 0 gives
    // the default answer time-out. The copies go to logServer:logPort when the name has two
    // characters or more and resolves. The thread runs from Resume.
    CRS485Line(int id, int port, unsigned baud, uint32_t timeout, const std::string& logServer,
               int logPort);
    ~CRS485Line() override;

    // Ends the thread (the process's end, and tests): within one read step.
    void Stop();

    CRS485Device* FindDevice(int address) const;
    // A new record for a station that has none (callers look first): null for the terminal's
    // own address, one outside 0..31 and 128..159, or one already taken (all logged).
    CRS485Device* AddDevice(int address);
    // FindDevice, else AddDevice.
    CRS485Device* Device(int address);
    void SetBaud(unsigned baud);
    uint32_t GetDefaultTimeout() const { return timeout_; }
    bool HasLogServer() const { return logSocket_ != nullptr; }

    // Takes the byte counts of the period that ends now.
    void UpdateStatistics();
    Figures GetFigures() const;

    // CRS485Sender: under the send lock, waiting out a busy bus up to kCollisionMs.
    void SendPacket(CRS485Packet& packet) override;
    uint8_t GetStationId() const override { return id_; }

    // The line thread's steps, public for the tests that drive them: the next packet for this
    // terminal (null after a time-out, a dropped frame or one for another address), and its
    // dispatch to the station's record.
    std::unique_ptr<CRS485Packet> ReceivePacket();
    void Dispatch(std::unique_ptr<CRS485Packet> packet);
    bool IsBusy() const { return busy_; }
    // How long a byte inside a frame may keep the next one waiting (tests that hold a frame
    // open lengthen it).
    void SetFrameByteMs(int ms) { frameByteMs_ = ms; }

protected:
    void Main() override;

private:
    // 0 and a byte, or 1 after timeout ms (a missing port waits it out too).
    int ReadByte(uint8_t& byte, int timeout);
    void CopyToLogServer(const CRS485Packet& packet);
    void Acknowledge(uint8_t destination, uint8_t source, uint8_t flags);

    const uint32_t timeout_;
    const int portNumber_;
    CSerial* port_ = nullptr;
    const uint8_t id_;
    std::atomic<bool> stop_{false};
    // Written by the line thread alone, read by senders without a lock.
    std::atomic<bool> busy_{false};
    std::atomic<int> frameByteMs_{kFrameByteMs};
    rs485::CFrameReceiver receiver_;

    CCriticalSection sendLock_;
    CTimer collision_{kCollisionMs};
    CRS485Packet ack_;

    mutable CCriticalSection devicesLock_;
    std::atomic<CRS485Device*> slots_[rs485::kSlots] = {};
    std::vector<std::unique_ptr<CRS485Device>> devices_;

    CCriticalSection logLock_;
    std::unique_ptr<CSocket> logSocket_;
    SocketAddress logAddress_{};
    bool copied_ = false;
    uint32_t lastCopy_ = 0;

    std::atomic<uint32_t> sent_{0}, sentRetry_{0}, collisions_{0}, collisionDrops_{0};
    std::atomic<uint32_t> received_{0}, receivedRetry_{0}, discarded_{0};
    std::atomic<uint32_t> rxAccum_{0}, txAccum_{0};
    mutable CCriticalSection statsLock_;
    uint32_t period_ = 0, sentBytes_ = 0, receivedBytes_ = 0;
    CTimer stats_;
};
