// CProtByte: the frame layer of the host byte protocol engine: sends frames of the current
// version through a transport that derived classes supply, and receives this terminal's commands.
#pragma once
#include <functional>

#include "protframe.h"
#include "vireo/base.h"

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

protected:
    CProtFrame& Codec() { return codec_; }

private:
    void Report(const protframe::Check& check) const;
    void ReportCommand(int command, const char* payload, int length) const;

    CProtFrame codec_;
    int receiveTimeout_ = kReceiveTimeout;
    bool wrongIdReported_ = false;
    std::function<void()> onlineHook_;
};
