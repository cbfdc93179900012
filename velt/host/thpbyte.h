// CThreadProt, CThreadProtByte: the host protocol's thread, which follows the group's pauses,
// watches the host's silence and lets the engine answer one command after another.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/termcontext.h"
#include "core/thgroup.h"
#include "host/protbyte.h"
#include "vireo/core/socket.h"

class CConfigFile;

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
    // The monitor's console for the host's tunnel (not owned; null: none), which may be set
    // while the engine runs.
    void SetTunnelConsole(TunnelConsole* console);

    // Null until the thread has built it.
    CProtByte* GetEngine() { return engine_.load(); }

protected:
    int Setup() override;
    int Loop() override;
    void Cleanup() override;

private:
    std::unique_ptr<CProtByte> MakeEngine();
    void FollowPause(bool& paused);

    // A round of dispatching lasts this long before PROTBYTE:ENABLE is looked at again.
    static constexpr uint32_t kRoundMs = 10000;
    CTimer round_{kRoundMs};
    bool paused_ = false;

    CConfigFile& config_;
    std::unique_ptr<ProtAccess> access_;
    ProtTargets targets_;
    std::unique_ptr<CProtByte> owned_;
    std::atomic<CProtByte*> engine_{nullptr};

    // What the engine calls: the console set now, if any, under the lock.
    class ConsoleRelay : public TunnelConsole {
    public:
        void Set(TunnelConsole* console);
        std::string TunnelOpen(uint64_t session) override;
        std::string TunnelLine(uint64_t session, const std::string& line) override;

    private:
        CCriticalSection lock_;
        TunnelConsole* console_ = nullptr;
    };
    ConsoleRelay consoleRelay_;
};

// The thread's configuration read into the engine's settings (keys of sections PROTBYTE,
// TIME, BADGE).
ProtSettings ProtSettingsFromConfig(CConfigFile& config);

// The port of the registry that PROTBYTE:COMPORT names: the setting counts ports from 1, as
// their names do ("com2" is COMPORT 2, registry port 1); -1 for a number that names none.
int ProtSerialIndex(int comPort);

// The terminal's protocol thread (null when PROTBYTE:ENABLE is off); set by start-up.
extern CThreadProtByte* gProtByte;
