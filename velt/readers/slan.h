// CSlan: the ID3D reader's serial line, which either the reader thread or a program on the
// network uses at a time; CThreadSlanID3d is the bridge that lends it to one TCP client.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vireo/core/sem.h"
#include "vireo/core/socket.h"
#include "vireo/core/thread.h"

class CConfigFile;
class CSerial;

struct SlanSettings {
    int tcpPort = 3001;
    // The address the bridge listens on; empty: loopback only, since anyone who reaches the
    // bridge drives the reader and it asks for no login.
    std::string address;
    // A client that moves no byte either way for this long is dropped.
    int idleMs = 300000;
};
SlanSettings SlanSettingsFromConfig(CConfigFile& config);

class CSlan : public CBase {
public:
    static constexpr size_t kNetToSerial = 8192;
    static constexpr size_t kSerialToNet = 1024;
    static constexpr int kSerialByteMs = 10;
    static constexpr int kReceiveMs = 100;
    static constexpr int kSendMs = 1000;

    // The line of port number port (set to 9600,N,8,1), or serial when given (tests).
    CSlan(int port, SlanSettings settings, CSerial* serial = nullptr);
    ~CSlan() override;

    // Takes the line within timeoutMs: 0 when now held; 1 on time-out or a stop.
    int Acquire(int timeoutMs);
    void Release();
    // Waits up to timeoutMs for a client and then for the line: 0 when a client holds it.
    int Accept(int timeoutMs);
    // Copies bytes both ways for up to timeoutMs: 0 when the time ran out, 1 when the
    // connection failed or stayed idle too long.
    int Process(int timeoutMs);
    // Drops the client and the listener and gives the line back.
    void Disconnect();
    bool IsConnected() const { return connected_.load(); }
    CSerial* GetSerial() const { return serial_; }
    void SetTcpPort(int port) { settings_.tcpPort = port; }
    int GetPort() const { return port_; }
    // Ends every wait at once, for good (the bridge stops).
    void Stop() { stop_ = true; }
    bool IsStopped() const { return stop_.load(); }

private:
    int Listen();
    // Sends what the serial side collected: 0, or 1 when the client is gone.
    int SendToClient();

    int port_;
    SlanSettings settings_;
    CSerial* serial_;
    CSemaphore line_{1};
    std::atomic<bool> connected_{false};
    std::atomic<bool> stop_{false};
    bool bindReported_ = false;
    std::unique_ptr<CSocket> listener_;
    std::unique_ptr<CSocket> client_;
    std::vector<uint8_t> fromNet_;
    std::vector<uint8_t> toNet_;
    size_t toNetFill_ = 0;
    // A serial byte equal to it (0: none) or this fill (0: none) sends at once; neither is
    // used by this terminal.
    uint8_t endChar_ = 0;
    size_t threshold_ = 0;
    CTimer session_;
    CTimer idle_;
};

class CThreadSlanID3d : public CThread {
public:
    static constexpr int kRoundMs = 30000;

    explicit CThreadSlanID3d(CSlan& slan);
    ~CThreadSlanID3d() override;
    // Ends the thread after its current step and waits for it.
    void Stop();

protected:
    void Main() override;

private:
    CSlan& slan_;
};
