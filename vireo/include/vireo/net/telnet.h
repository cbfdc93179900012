// CTelnet: the TELNET protocol over one connected stream socket: decodes the peer's bytes,
// negotiates options, collects subnegotiations and encodes the owner's output.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "vireo/core/base.h"

class CSocket;
class CTelnet;

namespace telnet {
// Commands.
constexpr uint8_t kIac = 255;
constexpr uint8_t kDont = 254;
constexpr uint8_t kDo = 253;
constexpr uint8_t kWont = 252;
constexpr uint8_t kWill = 251;
constexpr uint8_t kSb = 250;
constexpr uint8_t kNop = 241;
constexpr uint8_t kSe = 240;
// Options.
constexpr uint8_t kBinary = 0;
constexpr uint8_t kEcho = 1;
constexpr uint8_t kSga = 3;
constexpr uint8_t kTtype = 24;
constexpr uint8_t kNaws = 31;
// Terminal type subnegotiation codes.
constexpr uint8_t kIs = 0;
constexpr uint8_t kSend = 1;
} // namespace telnet

// What an option does when either side switches it, or when the peer sends its
// subnegotiation; the engine calls it only when a flag really changes.
class CTelnetHandler {
public:
    virtual ~CTelnetHandler() = default;
    virtual void TerminalSideChanged(CTelnet* telnet, int option, bool enabled);
    virtual void PeerSideChanged(CTelnet* telnet, int option, bool enabled);
    virtual void SubOption(CTelnet* telnet, int option, int length, const uint8_t* data);
};

class CTelnet : public virtual CBase {
public:
    static constexpr int kBufferSize = 1024;
    static constexpr int kSendTimeout = 500;

    CTelnet();
    ~CTelnet() override;

    virtual void RegisterOptions();
    virtual void Negotiate();

    void Open(CSocket* socket);
    void Will(int option, bool on);
    void Do(int option, bool on);
    void SendSubOption(int option, int code);
    // IAC SB option data IAC SE, with every 0xFF of the data doubled, then a flush; 0 when
    // it all went out.
    int SendSubNegotiation(int option, const uint8_t* data, int length);
    void SetRawMode(bool on);
    void SetCrLf(bool on) { crLf_ = on; }
    bool IsConnected() const { return socket_ != nullptr && connected_; }

    // -1 when the connection failed, 1 when at least one byte was processed, else 0.
    int Poll(int timeout);
    // The next data byte, or -1 when none came in time (or the connection failed).
    int GetChar(int timeout);
    // The number of data bytes moved (up to max), or -1 when the connection failed.
    int Read(void* buffer, int max);
    // 0, or -1 when the byte could not be queued.
    int PutChar(uint8_t byte);
    // length, or -1 at the first byte that cannot be queued.
    int Write(const void* buffer, int length);
    // 0 when the whole output went out, else 1 (the output is then dropped).
    int Flush();

    bool IsTerminalEnabled(int option) const;
    bool IsPeerEnabled(int option) const;
    // Data bytes waiting for the owner.
    int Waiting() const { return ring_ ? ring_->Count() : 0; }

protected:
    // Gives an option an entry with this handler (not owned; the default handler when null).
    void RegisterOption(int option, CTelnetHandler* handler = nullptr);

private:
    enum Receive {
        kData,
        kAfterCr,
        kCommand,
        kGotWill,
        kGotWont,
        kGotDo,
        kGotDont,
        kSbOption,
        kSbData,
        kSbIac
    };
    enum class Side { kTerminal, kPeer };

    struct Option {
        CTelnetHandler* handler = nullptr;
        bool terminalRequested = false;
        bool peerRequested = false;
        bool terminalEnabled = false;
        bool peerEnabled = false;
        bool wontSent = false;
        bool dontSent = false;
    };

    // Decoded data bytes: 1024 slots, one always free.
    class Ring {
    public:
        bool Put(uint8_t byte);
        int Get();
        int Count() const { return (head_ + kBufferSize - tail_) % kBufferSize; }
        bool Full() const { return Count() == kBufferSize - 1; }
        void Clear() { head_ = tail_ = 0; }

    private:
        std::array<uint8_t, kBufferSize> slots_{};
        int head_ = 0;
        int tail_ = 0;
    };

    void Receive(uint8_t byte);
    void ReceiveCommand(uint8_t byte);
    void ReceiveSubData(uint8_t byte);
    void EndSubOption();
    void Deliver(uint8_t byte);
    void Negotiation(uint8_t command, uint8_t option);
    void SetSide(Option& entry, int option, Side side, bool enabled);
    void SendCommand(uint8_t command, uint8_t option);
    int Queue(uint8_t byte);
    int Encode(uint8_t byte);

    CSocket* socket_ = nullptr;
    bool connected_ = false;
    bool crLf_ = false;
    bool raw_ = false;
    int receiveState_ = kData;
    bool sendAfterCr_ = false;
    uint8_t received_[kBufferSize];
    int receivedIndex_ = 0;
    int receivedCount_ = 0;
    uint8_t output_[kBufferSize];
    int outputCount_ = 0;
    uint8_t subOption_ = 0;
    int subLength_ = 0;
    bool subOverflow_ = false;
    uint8_t subData_[kBufferSize];
    std::unique_ptr<Ring> ring_;
    std::array<std::unique_ptr<Option>, 256> options_;
    std::unique_ptr<CTelnetHandler> defaultHandler_;
};

// An engine for a remote terminal: besides the default options it asks for the terminal type
// and the window size, and keeps what the peer reports.
class CTelnetTerminal : public CTelnet, public CTelnetHandler {
public:
    static constexpr int kTypeSize = 128;
    static constexpr int kTypeWait = 1000;

    CTelnetTerminal();

    void RegisterOptions() override;
    void Negotiate() override;
    void SubOption(CTelnet* telnet, int option, int length, const uint8_t* data) override;

    // Asks the peer for its type once when it agreed to tell it; empty when none came.
    const std::string& GetTerminalType();
    // The window size the peer reported, 0 until it did.
    int GetWidth() const { return width_; }
    int GetHeight() const { return height_; }

private:
    void TakeType(int length, const uint8_t* data);
    void TakeWindowSize(int length, const uint8_t* data);

    bool typeReceived_ = false;
    std::string type_;
    int width_ = 0;
    int height_ = 0;
};
