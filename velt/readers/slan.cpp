/*
 * Lends one serial line to one holder at a time through the semaphore line_, and carries bytes
 * between that line and a TCP client. The bridge thread calls Accept until a client is connected
 * and the line is held, then Process in rounds, and Disconnect as soon as a round returns 1.
 * connected_ means that the bridge holds the line: Accept sets it after Acquire, and Disconnect
 * clears it and releases the line. Other users of the line must pair Acquire with Release
 * themselves.
 */
#include "readers/slan.h"

#include <algorithm>
#include <cstdio>

#include "core/thgroup.h"
#include "vireo/app/app.h"
#include "vireo/core/config.h"
#include "vireo/net/serial.h"

namespace {

constexpr int kStepMs = 100;
constexpr const char* kLoopback = "127.0.0.1";

} // namespace

SlanSettings SlanSettingsFromConfig(CConfigFile& config) {
    SlanSettings s;
    s.tcpPort = config.GetInt("SLAN", "PORT");
    s.address = config.GetString("SLAN", "ADDRESS");
    // IDLE is in seconds; zero or a negative value counts as 1 second.
    s.idleMs = std::max(1, config.GetInt("SLAN", "IDLE")) * 1000;
    return s;
}

// The serial port is kept as a plain pointer and not deleted here; it may be null, in which case
// Process returns 1 at once.
CSlan::CSlan(int port, SlanSettings settings, CSerial* serial)
    : port_(port), settings_(std::move(settings)),
      serial_(serial != nullptr ? serial : CSerial::GetSerial(port)) {
    SetClass("CSlan");
    if (serial_ != nullptr) serial_->SetParams(9600, 'N', 8, 1);
    fromNet_.resize(kNetToSerial);
    LogNotice("RxBuffer %d", static_cast<int>(kNetToSerial));
    toNet_.resize(kSerialToNet);
    LogNotice("Txbuffer %d", static_cast<int>(kSerialToNet));
}

CSlan::~CSlan() = default;

int CSlan::Acquire(int timeoutMs) {
    // In steps, so that a stop ends the wait.
    for (int left = std::max(timeoutMs, 1); left > 0; left -= kStepMs) {
        if (stop_ || IsShutdownRequested()) return 1;
        if (line_.Wait(std::min(left, kStepMs)) == 0) return 0;
    }
    return 1;
}

void CSlan::Release() {
    line_.Post();
}

int CSlan::Listen() {
    if (listener_) return 0;
    SocketAddress address;
    const std::string host = settings_.address.empty() ? kLoopback : settings_.address;
    auto listener = std::make_unique<CSocket>("TCP");
    // The new socket becomes listener_ only after all three steps succeed, so a failed attempt
    // leaves nothing behind and the next call starts afresh. bindReported_ limits the error to one
    // per run of failures.
    if (MakeAddress(host.c_str(), settings_.tcpPort, &address) != 0 ||
        listener->Bind(address, bindReported_) != 0 || listener->Listen(1) != 0) {
        if (!bindReported_)
            LogError("Bridge: cannot listen on %s:%d", host.c_str(), settings_.tcpPort);
        bindReported_ = true;
        return 1;
    }
    bindReported_ = false;
    listener_ = std::move(listener);
    return 0;
}

int CSlan::Accept(int timeoutMs) {
    CTimer limit(static_cast<uint32_t>(std::max(timeoutMs, 1)));
    limit.Start();
    while (!stop_ && !limit.Expired()) {
        if (Listen() != 0) {
            // Without this pause a port that cannot be bound would be retried in a tight loop.
            CSys::Sleep(kStepMs);
            continue;
        }
        SocketAddress peer;
        std::unique_ptr<CSocket> client(listener_->Accept(&peer, kStepMs));
        if (!client) continue;
        client->SetNonBlocking(1);
        LogNotice("Connesso con %s:%d", AddressToText(peer).c_str(), peer.port);
        // The client is already connected while the line is awaited, with a full timeoutMs of its
        // own, so Accept can last about twice that. If the line stays taken, the client is dropped
        // on return.
        if (Acquire(timeoutMs) != 0) {
            LogNotice("Msx Busy");
            return 1;
        }
        // What the reader's own dialogue left on the line is not the client's.
        if (serial_ != nullptr) serial_->FlushInput();
        client_ = std::move(client);
        toNetFill_ = 0;
        connected_ = true;
        idle_.SetTimeout(static_cast<uint32_t>(settings_.idleMs));
        idle_.Start();
        return 0;
    }
    return 1;
}

int CSlan::SendToClient() {
    if (toNetFill_ == 0) return 0;
    const int count = static_cast<int>(toNetFill_);
    // Emptied before sending: a block that fails or goes out only in part is not sent again.
    toNetFill_ = 0;
    if (!client_ || client_->Send(toNet_.data(), count, kSendMs) != count) {
        LogNotice("TxError %d", count);
        return 1;
    }
    LogInfo("Send lan %d", count);
    idle_.Start();
    return 0;
}

int CSlan::Process(int timeoutMs) {
    if (!client_ || serial_ == nullptr) return 1;
    session_.SetTimeout(static_cast<uint32_t>(std::max(timeoutMs, 1)));
    session_.Start();
    while (!session_.Expired()) {
        if (stop_) return 1;
        uint8_t byte = 0;
        // Gathers serial bytes until a gap of kSerialByteMs, so they leave in blocks. A full
        // buffer is sent at once, which resets the fill and keeps the next index within toNet_.
        while (!session_.Expired() && serial_->ReadByte(byte, kSerialByteMs) == 0) {
            toNet_[toNetFill_++] = byte;
            const bool atEnd = endChar_ != 0 && byte == endChar_;
            const bool atThreshold = threshold_ != 0 && toNetFill_ >= threshold_;
            if ((atEnd || atThreshold || toNetFill_ == toNet_.size()) && SendToClient() != 0)
                return 1;
        }
        if (SendToClient() != 0) return 1;
        const int received =
            client_->Recv(fromNet_.data(), static_cast<int>(fromNet_.size()), kReceiveMs);
        // A negative result ends the connection; 0 only means that nothing came within kReceiveMs.
        if (received < 0) return 1;
        if (received > 0) {
            serial_->Write(fromNet_.data(), received, kSendMs);
            LogInfo("Send serial %d", received);
            idle_.Start();
        } else if (idle_.Expired()) {
            LogNotice("Client idle for %d s: disconnected", settings_.idleMs / 1000);
            return 1;
        }
    }
    // The client stays connected and idle_ keeps running, so the idle limit can span several
    // rounds.
    return 0;
}

void CSlan::Disconnect() {
    if (client_) {
        LogNotice("Disconnesso");
        client_.reset();
    }
    // The listener goes too; the next Accept opens it again with the settings then in force.
    listener_.reset();
    // The exchange makes a repeated call harmless: the semaphore is posted once for each
    // successful Accept.
    if (connected_.exchange(false)) Release();
}

// ---------------------------------------------------------------------------------------------

CThreadSlanID3d::CThreadSlanID3d(CSlan& slan) : CThread(0), slan_(slan) {
    SetClass("CThreadSlanID3d");
    CBase::SetName("CThreadSlanID3d");
    char name[kThreadNameSize];
    std::snprintf(name, sizeof name, "CThreadSlanID3d port COM%d", slan.GetPort() + 1);
    SetName(name);
}

CThreadSlanID3d::~CThreadSlanID3d() {
    // The thread must have ended before this object goes, since Main runs on it. slan_ is a
    // reference and has to outlive the thread.
    Stop();
}

void CThreadSlanID3d::Stop() {
    slan_.Stop();
    WaitEnd();
}

void CThreadSlanID3d::Main() {
    while (!slan_.IsStopped() && !IsShutdownRequested()) {
        if (!slan_.IsConnected()) {
            LogInfo("Closed");
            slan_.Accept(kRoundMs);
        } else {
            LogInfo("Open");
            if (slan_.Process(kRoundMs) == 1) slan_.Disconnect();
        }
    }
    // Gives the line back when the stop came while a client was connected.
    slan_.Disconnect();
}
