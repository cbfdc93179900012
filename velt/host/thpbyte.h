// CThreadProt, CThreadProtByte: the host protocol's thread, which follows the group's pauses,
// watches the host's silence and lets the engine answer one command after another.
// CProtByteUdp, CProtByteSerial, CModem: the engine's transports (datagrams; a serial line,
// perhaps with a dial-in modem, beside the datagram socket).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/protbyte.h"
#include "core/thgroup.h"
#include "vireo/core/socket.h"

class CConfigFile;
class CSerial;

// The engine over one datagram socket: answers go to whoever sent the last good command.
class CProtByteUdp : public CProtByte {
public:
    // server: PROTBYTE:SERVER; when it is not "0.0.0.0", datagrams from any other address
    // are dropped and counted.
    CProtByteUdp(int id, int version, const char* key, int port, const char* server,
                 int serverPort);
    ~CProtByteUdp() override;

    int Read(void* buffer, int size, int timeoutMs) override;
    int Write(const void* buffer, int length) override;

    bool IsBound() const { return bound_; }
    int GetLocalPort();
    int GetDropped() const { return dropped_; }
    const SocketAddress& GetPeer() const { return peer_; }

protected:
    // One datagram from the host (others dropped) within timeoutMs, NUL-terminated inside
    // size; 0 when none came.
    int ReadDatagram(void* buffer, int size, int timeoutMs);
    int WriteDatagram(const void* buffer, int length);

private:
    CSocket socket_{"UDP"};
    SocketAddress peer_;
    SocketAddress server_;
    bool filter_ = false;
    bool bound_ = false;
    int dropped_ = 0;
    uint8_t scratch_[CProtFrame::kFrameSize];
};

// The dial-in modem on the serial line: identification and the signal poll.
class CModem : public CBase {
public:
    // quietMs: how long the modem must stay silent before a command (its leftovers dropped).
    explicit CModem(CSerial* port, int quietMs = kQuietMs);
    // The line that answered, or -1 (time-out, overflow).
    int SendCommand(const char* text);
    int ReadResponse(std::string& line);
    void PollSignal();
    bool IsGsm() const { return gsm_; }

    static constexpr int kResponseMs = 10000;
    static constexpr int kQuietMs = 1000;

private:
    void Identify();

    CSerial* port_;
    int quietMs_;
    bool gsm_ = false;
    CTimer signal_{5000};
};

// The engine over a serial line (ASCII or binary framing by version), keeping the datagram
// socket: a frame is answered where it came from.
class CProtByteSerial : public CProtByteUdp {
public:
    struct Line {
        int mode = 1; // PROTBYTE:SERIAL: 0 detect, 1 direct, 2 modem
        unsigned baud = 9600;
        char parity = 'N';
        int data = 8;
        int stop = 1;
        int flow = 2;
        std::string modemInit = "ATZ\rATE0\rATS0=1\r";
        int modemQuietMs = CModem::kQuietMs;
    };
    CProtByteSerial(int id, int version, const char* key, int port, const char* server,
                    int serverPort, CSerial* serial, const Line& line);
    ~CProtByteSerial() override;

    int Read(void* buffer, int size, int timeoutMs) override;
    int Write(const void* buffer, int length) override;

    int GetMode() const { return mode_; }
    int GetModemState() const { return modemState_; }

    static constexpr uint8_t kPreamble = 0x7F;

protected:
    // Sleeps ms; tests may shorten it.
    virtual void Nap(int ms);

private:
    // One modem step: 1 when it acted (the read delivers nothing), 0 connected, -1 not
    // connected.
    int ModemStep();
    // One byte into the frame being collected; the frame's length when it is complete.
    int Collect(uint8_t byte, uint8_t* buffer, int size);

    CSerial* serial_;
    Line line_;
    std::unique_ptr<CModem> modem_;
    int mode_ = 1;
    int modemState_ = 0;
    bool isModem_ = false;
    bool fromSerial_ = false;
    bool flow_ = false;
    // Collection state of the framer.
    int collected_ = 0;
    bool started_ = false;
    bool escaped_ = false;
    int afterEtx_ = -1;
};

// What the rest of the system may ask of any protocol thread.
class CThreadProt : public CThreadTermGroup {
public:
    static constexpr int kRingSize = 128;

    explicit CThreadProt(int timerOnline);
    ~CThreadProt() override;

    bool IsOnline() const { return online_; }
    // Key bytes from the host for the monitor: dropped when the ring is full.
    void RingPut(int byte);
    int RingGet();

    virtual void SetTunnel(bool on);
    virtual int IsTunnelOpen();
    virtual int TunnelWrite(const void* buffer, int length);

protected:
    std::atomic<bool> online_{false};
    int timerOnline_;

private:
    uint8_t ring_[kRingSize] = {};
    std::atomic<int> head_{0};
    std::atomic<int> tail_{0};
};

class CThreadProtByte : public CThreadProt {
public:
    // access: the access-control tables as the commands change them (owned); null outside
    // access-control mode.
    CThreadProtByte(CConfigFile& config, ProtTargets targets,
                    std::unique_ptr<ProtAccess> access = nullptr);
    ~CThreadProtByte() override;

    // For the terminal thread: the host is talking, and the real-time check of a punch.
    bool IsConnected();
    int OnlineCheck(TimbRecord& punch);
    int OnlineRequest(int type, const char* text, std::string& message);

    void SetTunnel(bool on) override;
    int IsTunnelOpen() override;
    int TunnelWrite(const void* buffer, int length) override;
    // The monitor's console for the host's tunnel: one command line in, its output back.
    void SetTunnelConsole(std::function<std::string(const std::string&)> console);

    // Null until the thread has built it.
    CProtByte* GetEngine() { return engine_.load(); }

protected:
    void Main() override;

private:
    std::unique_ptr<CProtByte> MakeEngine();
    void FollowPause(bool& paused);

    CConfigFile& config_;
    std::unique_ptr<ProtAccess> access_;
    ProtTargets targets_;
    std::unique_ptr<CProtByte> owned_;
    std::atomic<CProtByte*> engine_{nullptr};
    CCriticalSection consoleLock_;
};

// The thread's configuration read into the engine's settings (keys of sections PROTBYTE,
// TIME, BADGE).
ProtSettings ProtSettingsFromConfig(CConfigFile& config);

// The terminal's protocol thread (null when PROTBYTE:ENABLE is off); set by start-up.
extern CThreadProtByte* gProtByte;
