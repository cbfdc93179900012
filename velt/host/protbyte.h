// CProtByte: the host protocol engine: frames through a transport that derived classes supply,
// the host's silence, and the command table, tunnel and pending request it owns.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "host/protcmd.h"
#include "host/protframe.h"
#include "host/protlink.h"
#include "host/protrequest.h"
#include "host/prottargets.h"
#include "host/prottunnel.h"
#include "vireo/core/base.h"
#include "vireo/core/refusal.h"
#include "vireo/core/sem.h"

class CProtByte : public CBase, public ProtLink {
public:
    static constexpr int kReceiveTimeout = 10000;
    static constexpr int kReceiveReads = 3;
    // The time the host has for an answer inside an exchange: 3 reads of 10 s.
    static constexpr int kAnswerMs = kReceiveReads * kReceiveTimeout;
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
    int SendFrame(int command, const void* data, int length) override;
    int SendText(int command, const char* text);
    int SendCode(int command);
    // The first character is the command, the rest the payload.
    int SendLine(const char* text);

    // Reads up to 3 frames until one addressed to this terminal arrives; returns its command
    // letter with its payload, NUL-terminated, in payload (size bytes of room) and its length
    // in length; 0 when none came. A payload that does not fit is refused like a bad frame.
    int ReceiveCommand(char* payload, int size, int* length) override;
    // Reads in slices of the receive time-out until kAnswerMs have passed in reads, asking the
    // interrupt before each slice.
    int ReceiveAnswer(char* payload, int size, int* length) override;
    // Asked between the slices of an answer wait: true ends the wait (the thread's pause or
    // shutdown), so an exchange never holds the thread for long.
    void SetInterrupt(std::function<bool()> interrupt) { interrupt_ = std::move(interrupt); }

    // The host's "P": current version = version (versions 0 to 5; others are refused).
    void SwitchProtocol(int version) override;
    // Back to the configured version, with fresh key streams in version 5.
    void ResetProtocol();

    int GetVersion() const override { return codec_.GetVersion(); }
    int GetConfiguredVersion() const { return codec_.GetConfiguredVersion(); }
    int GetId() const { return codec_.GetId(); }
    void SetReceiveTimeout(int ms) { receiveTimeout_ = ms; }

    // Told of every good frame for this terminal: the protocol thread's on-line tracking.
    void SetOnlineHook(std::function<void()> hook) { onlineHook_ = std::move(hook); }

    // ---- The host's commands ----------------------------------------------------------
    static constexpr int kCommandRoom = 300;
    static constexpr int kTunnelChunk = static_cast<int>(CProtTunnel::kChunk);

    // The commands' settings and the silence limit (TIMERONLINE).
    void Configure(const ProtSettings& settings);
    // The commands' targets; a crypt callback learns the current state at once.
    void SetTargets(ProtTargets targets);

    // Reads one host command and runs its handler: 1 when none came, else the handler's
    // result (0 in general); while paused every command is answered "6". A tunnel key byte is
    // left in tunnelByte (else -1).
    int Dispatch(bool paused, int& tunnelByte);

    // Terminal and script threads: see CProtCmd.
    int OnlineCheck(TimbRecord& punch) { return commands_.OnlineCheck(punch); }
    int OnlineRequest(int type, const char* text, std::string& message) {
        return commands_.OnlineRequest(type, text, message);
    }

    // Monitor tunnel: open or close; the monitor's output (copied) waits for the next poll,
    // up to 20 s: 0 when the host took it, -1 when not.
    void SetTunnel(bool on) { tunnel_.SetOpen(on); }
    bool IsTunnelOpen() const { return tunnel_.IsOpen(); }
    int TunnelWrite(const void* buffer, int length) { return tunnel_.Write(buffer, length); }

    // Host silence: the on-line flag goes up with every good frame and down after
    // TIMERONLINE ms without one, measured from the frame, whoever looks.
    bool IsOnline() { return CheckSilence(); }
    // Clears the flag once the silence has lasted, cancelling a pending request; the flag.
    bool CheckSilence() override;
    void RestartSilence() override;

    CProtCmd& Commands() { return commands_; }
    CProtTunnel& Tunnel() { return tunnel_; }
    CProtRequest& Request() { return request_; }

protected:
    CProtFrame& Codec() { return codec_; }
    // Sleeps ms (the empty-answer delay); tests may shorten it.
    void Pause(int ms) override;

private:
    // Up to reads frames until one for this terminal: its letter, 0 when none.
    int ReceiveFrames(char* payload, int size, int* length, int reads);
    void Report(const protframe::Check& check) const;
    void ReportCommand(int command, const char* payload, int length) const;

    CProtFrame codec_;
    int receiveTimeout_ = kReceiveTimeout;
    bool wrongIdReported_ = false;
    // Frames refused by the frame rules: the first logged, the rest summarised.
    mutable CRefusalSummary badFrames_{*this, "Frames refused"};
    std::function<void()> onlineHook_;
    std::function<bool()> interrupt_;
    std::function<void(int)> crypt_;

    // Host silence: tick of the last good frame and the flag, changed together under the lock
    // so that a frame that arrives while another thread finds the silence over is never lost.
    CCriticalSection silenceLock_;
    std::atomic<uint32_t> lastGood_{0};
    std::atomic<bool> online_{false};
    std::atomic<int> timerOnline_{ProtSettings{}.timerOnline};

    // Declared before the commands, which hold references to them.
    CProtTunnel tunnel_;
    CProtRequest request_;
    CProtCmd commands_;
};
