/*
 * Keeps one station's side of the conversation: a request that waits for its acknowledgement, and
 * a queue of the data the station sends. Transact runs on the caller's thread, sends through the
 * line and sleeps on done_ until TakeAck, called by the line thread, posts the result. TakeData
 * and GetPacket form the same kind of pair around queued_ for incoming data. transaction_ allows
 * one request at a time, while state_ guards what the two threads share and is held only briefly.
 * Ping, SendTime and Download are built on Transact.
 */
#include "bus/rs485dev.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "vireo/app/app.h"
#include "vireo/core/datetime.h"
#include "vireo/core/linereader.h"
#include "vireo/core/socket.h"
#include "vireo/platform/plfile.h"

namespace pl = vireo::platform;

CRS485Device::CRS485Device(CRS485Sender& line, uint8_t address, uint32_t timeout)
    : line_(line), address_(address), timeout_(timeout) {
    SetClass("CRS485Device");
    char name[kNameSize];
    std::snprintf(name, sizeof name, "RS485 %02x", address);
    SetName(name);
}

CRS485Device::~CRS485Device() = default;

// Removes posts left over from earlier requests; one left behind would end the next wait before
// its answer came.
void CRS485Device::DrainDone() {
    while (done_.Wait(0) == 0) {
    }
}

int CRS485Device::Transact(std::string_view text) {
    // Refused before the sequence bit changes, so the station sees no gap.
    if (!rs485::IsSendable(text)) {
        LogWarning("Send %02x: %d characters refused (1 to %d, no ')')", address_,
                   static_cast<int>(text.size()), static_cast<int>(rs485::kMaxData));
        return -1;
    }
    // Held for the whole exchange, since request_ and the sequence belong to one request. state_
    // must not be held that long: TakeAck needs it to deliver the answer.
    CLock lock(transaction_);
    {
        CLock state(state_);
        sequence_ ^= rs485::kSequence;
        // Stays -1 unless an acknowledgement arrives. Setting all this before the first send means
        // that even an immediate answer finds the request waiting.
        result_ = -1;
        DrainDone();
        waiting_ = 1;
    }
    request_.destination = address_;
    request_.source = line_.GetStationId();
    request_.flags = sequence_;
    request_.SetData(text);
    ++sent_;
    uint32_t wait = timeout_;
    // Counts sends in total, so 2 means one send and one repeat. From a time-out of 50 ms the
    // waits run 50, 100, 200 and so on, up to kMaxTimeout.
    const int retries = retries_;
    for (int attempt = 0;;) {
        line_.SendPacket(request_);
        if (done_.Wait(static_cast<int>(wait)) == 0) break;
        if (++attempt >= retries) {
            ++txTimeouts_;
            break;
        }
        // The sequence bit stays the same on a repeat, so a late answer to the first attempt still
        // completes the request.
        request_.flags |= rs485::kRetry;
        ++txRetries_;
        wait = std::min(2 * wait, kMaxTimeout);
    }
    int result;
    {
        // An acknowledgement may have come between the last wait and here: it counts, and
        // its post goes, so it never completes the next request.
        CLock state(state_);
        waiting_ = 0;
        result = result_;
        DrainDone();
    }
    LogDebug("Send Status %d (%.*s) ==> %d", address_, static_cast<int>(text.size()), text.data(),
             result);
    return result;
}

// A W answer counts as not ready, just like silence.
int CRS485Device::Ping() {
    return Transact("Q") == 0 ? 1 : 0;
}

void CRS485Device::CountReceived(const CRS485Packet& packet) {
    ++received_;
    if (packet.flags & rs485::kRetry) ++rxRetries_;
}

CRS485Device::Ack CRS485Device::TakeAck(const CRS485Packet& packet) {
    CLock state(state_);
    if (waiting_ == 0) return Ack::kNotWaiting;
    // The bit alternates from one request to the next, so a late answer to the previous one is
    // turned away here.
    if ((packet.flags & rs485::kSequence) != (sequence_ & rs485::kSequence))
        return Ack::kBadSequence;
    result_ = packet.Kind() == 'Y' ? 0 : 1;
    waiting_ = 0;
    done_.Post();
    return Ack::kCompleted;
}

CRS485Device::Data CRS485Device::TakeData(std::unique_ptr<CRS485Packet>& holder) {
    CRS485Packet& packet = *holder;
    CLock state(state_);
    // Both conditions are needed. A repeat whose first copy never arrived carries a new sequence
    // bit and is taken as fresh data; one with the bit of the last packet taken has been handled
    // already.
    if ((packet.flags & rs485::kRetry) &&
        (packet.flags & rs485::kSequence) == (lastFlags_ & rs485::kSequence)) {
        ++txRetries_;
        return Data::kDuplicate;
    }
    lastFlags_ = packet.flags;
    // Without queueing the packet is acknowledged by the line but its data is dropped. Kind D has
    // already been logged there.
    if (!queueing_ || packet.Kind() == 'D') return Data::kTaken;
    // From here the caller's pointer is null. One post goes with each queued packet, which keeps
    // the semaphore and the queue in step.
    packets_.push_back(std::move(holder));
    queued_.Post();
    return Data::kQueued;
}

int CRS485Device::GetPacket(int timeout, std::string& text) {
    // Waits without state_, so the line thread can queue a packet meanwhile. On a time-out text is
    // left as it was.
    if (queued_.Wait(timeout) != 0) return 1;
    CLock state(state_);
    if (packets_.empty()) return 1;
    text.assign(packets_.front()->Data());
    packets_.pop_front();
    return 0;
}

// Goes through GetPacket so that the semaphore falls along with the queue; clearing the queue
// alone would leave posts that end later waits with nothing to take.
void CRS485Device::FlushPackets() {
    std::string text;
    while (GetPacket(0, text) == 0) {
    }
}

int CRS485Device::PacketCount() const {
    CLock state(state_);
    return static_cast<int>(packets_.size());
}

int CRS485Device::SendTime() {
    BrokenTime now;
    GetLocalNow(&now);
    char text[16];
    // Two hexadecimal digits for each part: 14:05:09 becomes K790E0509.
    std::snprintf(text, sizeof text, "K79%02X%02X%02X", now.tm_hour & 0xFF, now.tm_min & 0xFF,
                  now.tm_sec & 0xFF);
    return Transact(text) == 0 ? 0 : 1;
}

int CRS485Device::SendLine(const std::string& request) {
    CTimer timer(kLineMs);
    timer.Start();
    for (;;) {
        // Looked at between tries only, so a try under way may run past the limit. Each try is a
        // new request with its own sequence bit, and both W and silence lead to another.
        if (timer.Expired()) {
            LogNotice("Download id %d not ready", address_);
            return 1;
        }
        if (Transact(request) == 0) return 0;
        LogNotice("Download %02x busy", address_);
    }
}

int CRS485Device::Download(const char* file) {
    LogInfo("Download ID %d  ==> %s", address_, file);
    // Only a missing answer ends the download here; a W lets it go on.
    if (Transact("K90") == -1) return 1;
    CSys::Sleep(static_cast<uint32_t>(settleMs_));
    pl::OsFile in;
    if (in.Open(file, pl::OsFile::kRead) != 0) {
        SysError(file);
        return 1;
    }
    CLineReader lines([&in](char* buffer, size_t size) { return in.Read(buffer, size); },
                      kFileLine);
    std::string line;
    uint32_t bytes = 0;
    int number = 0;
    for (;;) {
        const CLineReader::Result r = lines.Next(line);
        if (r == CLineReader::kEnd) break;
        ++number;
        if (r == CLineReader::kError) {
            SysError(file);
            return 1;
        }
        // Only the line's own end goes: a last line without a line feed keeps its last
        // character, and a CR before the line feed is no part of the data.
        if (r == CLineReader::kLine && !line.empty() && line.back() == '\r') line.pop_back();
        const std::string request = "K91" + line;
        // Checked before SendLine, which would otherwise repeat a refused text until its time ran
        // out. The K91 prefix takes 3 of the kMaxData characters, and an empty line still goes out
        // as a bare K91.
        if (r == CLineReader::kTooLong || !rs485::IsSendable(request)) {
            LogWarning("Download %s: line %d does not fit a request (%d characters at most, "
                       "no ')')",
                       file, number, static_cast<int>(rs485::kMaxData - 3));
            return 1;
        }
        bytes += static_cast<uint32_t>(line.size());
        LogInfo("Download id %d ==> %lu bytes", address_, static_cast<unsigned long>(bytes));
        if (SendLine(request) != 0) return 1;
    }
    in.Close();
    Transact("K99");
    LogNotice("Download %d %s ==> OK", address_, file);
    CSys::Sleep(static_cast<uint32_t>(settleMs_));
    return 0;
}

CRS485Device::Figures CRS485Device::GetFigures() const {
    return {sent_, received_, txTimeouts_, txRetries_, rxRetries_, waiting_, timeout_};
}
