// CProtByte: the frame layer of the host byte protocol engine: sends frames of the current
// version through a transport that derived classes supply, and receives this terminal's commands.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "host/protcmd.h"
#include "host/protframe.h"
#include "core/timb.h"
#include "vireo/core/base.h"
#include "vireo/core/datetime.h"
#include "vireo/core/sem.h"
#include "vireo/core/socket.h"

class CProtByte : public CBase {
public:
    static constexpr int kReceiveTimeout = 10000;
    static constexpr int kReceiveReads = 3;
    static constexpr int kFrameSize = static_cast<int>(CProtFrame::kFrameSize);

    // key is PROTBYTE:CRYPT, the key of version 5; version PROTBYTE:VERSION.
    CProtByte(int id, int version, const char* key = CProtFrame::kDefaultKey);
    ~CProtByte() override;
    void Dump() override;

    // The transport. Read returns the bytes read, 0 or less when nothing usable arrived; Write
    // returns 0 when the whole frame went out.
    virtual int Read(void* buffer, int size, int timeoutMs) = 0;
    virtual int Write(const void* buffer, int length) = 0;

    // Build the frame in the current version and write it; 0 when it was written. A frame that
    // cannot be built (too long, id out of range) is reported and not written.
    int SendFrame(int command, const void* data, int length);
    int SendText(int command, const char* text);
    int SendCode(int command);
    // The first character is the command, the rest the payload.
    int SendLine(const char* text);

    // Reads up to 3 frames until one addressed to this terminal arrives; returns its command
    // letter with its payload, NUL-terminated, in payload (size bytes of room) and its length
    // in length; 0 when none came. A payload that does not fit is refused like a bad frame.
    int ReceiveCommand(char* payload, int size, int* length);

    // The host's "P": current version = version (versions 0 to 5; others are refused).
    void SwitchProtocol(int version);
    // Back to the configured version, with fresh key streams in version 5.
    void ResetProtocol();

    int GetVersion() const { return codec_.GetVersion(); }
    int GetConfiguredVersion() const { return codec_.GetConfiguredVersion(); }
    int GetId() const { return codec_.GetId(); }
    void SetReceiveTimeout(int ms) { receiveTimeout_ = ms; }

    // Told of every good frame for this terminal: the protocol thread's on-line tracking.
    void SetOnlineHook(std::function<void()> hook) { onlineHook_ = std::move(hook); }
    // Process-wide: keeps the script variable CRYPT (1 in version 5, else 0) once scripts exist.
    using CryptHook = void (*)(int crypt);
    static void SetCryptHook(CryptHook hook);

    // ---- The host's commands ----------------------------------------------------------
    static constexpr int kCommandRoom = 300;
    static constexpr int kRecoveryGuardMs = 600000;
    static constexpr int kTunnelWaitMs = 20000;
    // Tunnel bytes per "*TD" answer: the hexadecimal text fits a 512-byte host buffer.
    static constexpr int kTunnelChunk = 200;

    void Configure(const ProtSettings& settings);
    void SetTargets(ProtTargets targets);

    // One host command: 1 when none came, else the handler's result (0 in general). A tunnel
    // key byte is left in tunnelByte (else -1).
    int Dispatch(bool paused, int& tunnelByte);

    // Terminal thread: the host's verdict on punch: -1 none (or punches still waiting), 0
    // accepted, 1 refused; the punch is marked as the verdict says.
    int OnlineCheck(TimbRecord& punch);
    // Script thread: a request of type (see the command "?") answered by the host: the
    // result (-1 none, 0 negative, 1 message, 2 record list in "online.txt") and the message.
    int OnlineRequest(int type, const char* text, std::string& message);

    // Monitor tunnel: open or close; the monitor's output (copied) waits for the next poll,
    // up to 20 s: 0 when the host took it, -1 when not.
    void SetTunnel(bool on);
    bool IsTunnelOpen() const { return tunnelOpen_; }
    int TunnelWrite(const void* buffer, int length);

    // Host silence: the on-line flag goes up with every good frame and down after
    // TIMERONLINE ms without one, measured from the frame, whoever looks.
    bool IsOnline();
    // Clears the flag once the silence has lasted, cancelling a pending request; the flag.
    bool CheckSilence();

    // For tests: the last recovery text and the pending slot's generation.
    const char* GetLastRecovery() const { return lastRecovery_; }
    uint32_t GetRequestGeneration();

protected:
    CProtFrame& Codec() { return codec_; }
    // Sleeps ms (the empty-answer delay); tests may shorten it.
    virtual void Pause(int ms);

private:
    void Report(const protframe::Check& check) const;
    void ReportCommand(int command, const char* payload, int length) const;

    // Command table and handlers (protcmd.cpp).
    struct Command;
    static const Command* FindCommand(int letter);
    int Handle(int letter, char* payload, int length);
    int AnswerPoll();
    int SendTimb(const TimbRecord& punch, int realtime);
    int SendOnline(int type, const std::string& text, std::string& message);
    int ReadRecordList(const char* first, int length, std::string& message);
    int CmdPoll(char* p, int n);
    int CmdTime(char* p, int n);
    int CmdRecovery(char* p, int n);
    int CmdProtocol(char* p, int n);
    int CmdName(char* p, int n);
    int CmdJ(char* p, int n);
    int CmdNothing(char* p, int n);
    int CmdStar(char* p, int n);
    int CmdList(char* p, int n);
    int CmdPurgeList(char* p, int n);
    int CmdVisitor(char* p, int n);
    int CmdPurgeVisitors(char* p, int n);
    int CmdTable(char* p, int n);
    int CmdClearTable(char* p, int n);
    int CmdInit(char* p, int n);
    int CmdNotInit(char* p, int n);
    int CmdUnsupported(char* p, int n);
    int StarRead(const char* rest);
    int StarWrite(const char* rest);
    int StarTunnel(const char* rest, int& tunnelByte);
    void TunnelKey(int byte);
    int SendTunnelOutput();
    bool AccessMode() const { return targets_.access != nullptr; }
    void Answer(int letter, const std::string& payload = std::string());
    void RestartSilence();

    CProtFrame codec_;
    int receiveTimeout_ = kReceiveTimeout;
    bool wrongIdReported_ = false;
    std::function<void()> onlineHook_;

    ProtSettings settings_;
    ProtTargets targets_;
    CTimeZone serverZone_;
    char lastRecovery_[11] = "0000000000";
    CTimer recoveryGuard_{kRecoveryGuardMs};
    CTimer emptyDelay_{100};
    int* tunnelByteOut_ = nullptr;
    int command_ = 0; // the letter being handled

    // The tunnel: output copied from the writer, consumed by the polls.
    std::atomic<bool> tunnelOpen_{false};
    CCriticalSection tunnelLock_;
    std::string tunnelOut_;
    uint64_t tunnelQueued_ = 0; // bytes ever queued
    uint64_t tunnelSent_ = 0;   // bytes ever sent
    CSemaphore tunnelSem_{0};
    std::string tunnelLine_; // keys of the line being typed (console mode)

    // Host silence: tick of the last good frame.
    std::atomic<uint32_t> lastGood_{0};
    std::atomic<bool> online_{false};

    // The pending on-line slot. Each request carries a generation; a completion is taken
    // only by the request of the same generation, so a late one never answers a later one.
    struct Slot {
        bool pending = false; // waits for the next poll
        bool busy = false;    // taken by the protocol thread
        uint32_t generation = 0;
        uint32_t completed = 0; // generation of the last finished request
        int type = 0;
        std::string text;
        TimbRecord punch{};
        int result = -1;
        std::string message;
    };
    uint32_t Begin(int type, const char* text, const TimbRecord* punch);
    bool Await(uint32_t generation, int timeoutMs, int& result, std::string& message);
    void Complete(uint32_t generation, int result, const std::string& message);
    CCriticalSection slotLock_;
    CSemaphore slotDone_{0};
    Slot slot_;
    uint32_t nextGeneration_ = 0;
};
