/*
 * Moves frames between one serial port and the records of the stations. The line thread loops in
 * Main: ReceivePacket builds a frame byte by byte, then Dispatch looks up the record by source
 * address, completes its waiting request or hands it data, and acknowledges the data. Other
 * threads come in through SendPacket, where sendLock_ lets one frame out at a time and busy_, set
 * by the line thread while a frame is coming in, holds them back. Station records are created on
 * demand and live as long as the line, so their pointers may be kept.
 */
#include "bus/rs485.h"

#include <algorithm>
#include <cstdio>

#include "vireo/app/app.h"
#include "vireo/net/serial.h"

CRS485Line::CRS485Line(int id, int port, unsigned baud, uint32_t timeout,
                       const std::string& logServer, int logPort)
    : CThread(0), timeout_(timeout != 0 ? timeout : kDefaultTimeout), portNumber_(port),
      id_(static_cast<uint8_t>(id)) {
    SetClass("CRS485Line");
    char name[kThreadNameSize];
    std::snprintf(name, sizeof name, "RS485 Line COM%d", port + 1);
    SetName(name);
    // A null port does not stop the line from running: ReadByte then sleeps instead of reading,
    // and SendPacket builds its frame without writing it.
    port_ = CSerial::GetSerial(port);
    if (port_ != nullptr) {
        port_->SetParams(baud, 'N', 8, 1);
        port_->SetRts(0);
    }
    // The socket is created only once the address has resolved, so a null logSocket_ is enough to
    // tell that no copies are wanted.
    if (logServer.size() >= 2 && MakeAddress(logServer.c_str(), logPort, &logAddress_) == 0) {
        LogNotice("LogServer %s:%d", logServer.c_str(), logPort);
        logSocket_ = std::make_unique<CSocket>("UDP");
    }
    LogNotice("ID %d, Port COM%d, Baud %d, Timeout %d", id, port + 1, static_cast<int>(baud),
              static_cast<int>(timeout_));
    stats_.Start();
}

// Main uses the members until it returns, so the thread has to end before they are destroyed.
CRS485Line::~CRS485Line() {
    Stop();
}

void CRS485Line::Stop() {
    stop_ = true;
    WaitEnd();
}

// Takes no lock: a slot changes once, from null to its record, and the record sits behind a
// unique_ptr, so growth of devices_ does not move it.
CRS485Device* CRS485Line::FindDevice(int address) const {
    const int slot = rs485::SlotOf(address);
    return slot < 0 ? nullptr : slots_[slot].load();
}

CRS485Device* CRS485Line::AddDevice(int address) {
    LogNotice("AddDevice %02x", address);
    if (address == id_) {
        LogWarning("AddDevice %02x duplicato con la linea", address);
        return nullptr;
    }
    const int slot = rs485::SlotOf(address);
    if (slot < 0) {
        LogWarning("Unsupported device %d", address);
        return nullptr;
    }
    // Device gets here with this lock already held, so it must be one that its owner can take
    // again.
    CLock lock(devicesLock_);
    if (slots_[slot].load() != nullptr) {
        LogWarning("AddDevice: %02x id gia usato", address);
        return nullptr;
    }
    devices_.push_back(
        std::make_unique<CRS485Device>(*this, static_cast<uint8_t>(address), timeout_));
    // The slot is filled last, because FindDevice reads it without the lock and must find a
    // finished record.
    slots_[slot] = devices_.back().get();
    return devices_.back().get();
}

CRS485Device* CRS485Line::Device(int address) {
    // A known station is found here without waiting for the lock.
    if (CRS485Device* device = FindDevice(address)) return device;
    // Two threads may ask for a new station at once: the second finds the first's record.
    CLock lock(devicesLock_);
    if (CRS485Device* device = FindDevice(address)) return device;
    return AddDevice(address);
}

void CRS485Line::SetBaud(unsigned baud) {
    LogNotice("BaudRate %d", static_cast<int>(baud));
    if (port_ != nullptr) port_->SetParams(baud, 'N', 8, 1);
}

void CRS485Line::UpdateStatistics() {
    CLock lock(statsLock_);
    // exchange reads and clears in one step, so bytes that other threads count meanwhile fall into
    // the next period instead of getting lost.
    receivedBytes_ = rxAccum_.exchange(0);
    sentBytes_ = txAccum_.exchange(0);
    period_ = stats_.Elapsed();
    stats_.Start();
}

CRS485Line::Figures CRS485Line::GetFigures() const {
    // The lock keeps the period and its byte counts from the same snapshot; the packet counters
    // run on and are read one by one.
    CLock lock(statsLock_);
    return {sent_,      sentRetry_, collisions_, collisionDrops_, received_,     receivedRetry_,
            discarded_, timeout_,   period_,     sentBytes_,      receivedBytes_};
}

// ---------------------------------------------------------------------------------------------
// Receiving.

void CRS485Line::Main() {
    while (!stop_) {
        // Null is the usual result of an idle step and brings the loop back to look at stop_.
        if (std::unique_ptr<CRS485Packet> packet = ReceivePacket()) Dispatch(std::move(packet));
    }
}

int CRS485Line::ReadByte(uint8_t& byte, int timeout) {
    if (port_ != nullptr) return port_->ReadByte(byte, timeout);
    // Without this wait a missing port would make Main spin.
    CSys::Sleep(static_cast<uint32_t>(timeout));
    return 1;
}

std::unique_ptr<CRS485Packet> CRS485Line::ReceivePacket() {
    using Step = rs485::CFrameReceiver::Step;
    while (!stop_) {
        const bool inFrame = receiver_.InFrame();
        uint8_t byte = 0;
        if (ReadByte(byte, inFrame ? frameByteMs_.load() : kIdleStepMs) != 0) {
            // Silence between frames is normal. Inside a frame it means the rest is not coming, so
            // the partial frame is cut and busy_ released; otherwise senders would wait for an end
            // that never arrives.
            if (!inFrame) return nullptr;
            receiver_.Cut();
            busy_ = false;
            return nullptr;
        }
        ++rxAccum_;
        const Step step = receiver_.Feed(byte);
        // Set ahead of the switch, so that each way out below leaves busy_ in step with the
        // receiver.
        busy_ = receiver_.InFrame();
        switch (step) {
        case Step::kIdle:
        case Step::kMore:
            continue;
        case Step::kTooLarge:
            LogNotice("Pacchetto troppo grande max %d", static_cast<int>(rs485::kBodyLimit));
            return nullptr;
        case Step::kMalformed:
            LogNotice("Pacchetto malformato len = %d", static_cast<int>(receiver_.BodyLength()));
            return nullptr;
        case Step::kChecksum:
            LogNotice("Chksum errata %02x invece di %02x", receiver_.Received(),
                      receiver_.Computed());
            return nullptr;
        case Step::kPacket:
            break;
        }
        auto packet = std::make_unique<CRS485Packet>(receiver_.Packet());
        // Copied before the address test, so the log server also gets frames meant for other
        // addresses.
        CopyToLogServer(*packet);
        if (packet->destination != id_) return nullptr;
        ++received_;
        if (packet->flags & rs485::kRetry) ++receivedRetry_;
        return packet;
    }
    busy_ = false;
    return nullptr;
}

// Kinds Y and W answer a request and are not acknowledged in turn. Other kinds from a known
// station get a Y, duplicates included: a repeat suggests that the first Y was lost, and without a
// new one the station could go on repeating.
void CRS485Line::Dispatch(std::unique_ptr<CRS485Packet> packet) {
    const char k = packet->Kind();
    const int source = packet->source;
    if (k == 'D')
        LogNotice("Debug from %02d %.*s", source, static_cast<int>(packet->length), packet->data);
    CRS485Device* device = FindDevice(source);
    if (device == nullptr) {
        ++discarded_;
        LogNotice("Packet %c from unknown device %d", k, source);
        return;
    }
    device->CountReceived(*packet);
    if (k == 'Y' || k == 'W') {
        switch (device->TakeAck(*packet)) {
        case CRS485Device::Ack::kNotWaiting:
            LogNotice("Ack %c from no waiting device %d", k, source);
            break;
        case CRS485Device::Ack::kBadSequence:
            LogNotice("Ack %c from %d bad sequence", k, source);
            break;
        case CRS485Device::Ack::kCompleted:
            break;
        }
        return;
    }
    // TakeData may move the packet into the station's queue and leave this pointer null, so what
    // the acknowledgement needs is copied first.
    const uint8_t destination = packet->destination;
    const uint8_t flags = packet->flags;
    const CRS485Device::Data taken = device->TakeData(packet);
    Acknowledge(static_cast<uint8_t>(source), destination, flags);
    if (taken == CRS485Device::Data::kDuplicate)
        LogNotice("Duplicate Packet %c from %d", k, source);
}

// Sends back the flags of the packet it answers, so the sequence bit matches. The answer to a
// repeated packet therefore carries kRetry as well and counts in sentRetry_.
void CRS485Line::Acknowledge(uint8_t destination, uint8_t source, uint8_t flags) {
    ack_.destination = destination;
    ack_.source = source;
    ack_.flags = flags;
    ack_.SetData("Y");
    SendPacket(ack_);
}

// ---------------------------------------------------------------------------------------------
// Sending.

void CRS485Line::SendPacket(CRS485Packet& packet) {
    // Held during the wait for the bus too, so later senders queue behind this one.
    CLock lock(sendLock_);
    CopyToLogServer(packet);
    collision_.Start();
    // A request is sent again from the same object, so the mark of an earlier attempt has to go.
    packet.flags &= static_cast<uint8_t>(~rs485::kBusy);
    while (busy_) {
        // Counts rounds of waiting, not frames: with ID 3 a round lasts 30 ms, so a bus busy for
        // 90 ms adds about three.
        ++collisions_;
        packet.flags |= rs485::kBusy;
        // Stations with different IDs try again at different moments; ID 0 still yields.
        CSys::Sleep(std::max<uint32_t>(1, id_ * 10u));
        // The caller is not told of the drop; a request notices it as a missing answer and tries
        // again.
        if (collision_.Expired()) {
            ++collisionDrops_;
            return;
        }
    }
    ++sent_;
    if (packet.flags & rs485::kRetry) ++sentRetry_;
    uint8_t frame[rs485::kMaxFrame];
    const size_t n = rs485::BuildFrame(packet, frame);
    if (n == 0) return;
    if (port_ != nullptr) port_->WriteRts(frame, static_cast<int>(n), kWriteMs);
    txAccum_ += static_cast<uint32_t>(n);
    LogDebug("Send %02x %.*s", packet.destination, static_cast<int>(packet.length), packet.data);
}

void CRS485Line::CopyToLogServer(const CRS485Packet& packet) {
    if (logSocket_ == nullptr) return;
    CLock lock(logLock_);
    const uint32_t now = CSys::GetTickCount();
    // Unsigned subtraction survives the wrap of the tick count: from 0xFFFFFFF0 to 0x10 it gives
    // 32 ms. The first copy has no predecessor and gets 0.
    const uint32_t d = copied_ ? now - lastCopy_ : 0;
    copied_ = true;
    lastCopy_ = now;
    const std::string text = rs485::LogCopyText(d, packet);
    constexpr int kCopyMs = 100;
    logSocket_->SendTo(text.data(), static_cast<int>(text.size()), logAddress_, kCopyMs);
}
