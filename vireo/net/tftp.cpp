/*
 * Transfers files by TFTP over UDP, as client and as server, one block at a time. The functions in
 * the namespace turn packets into fields and back; CTftp keeps the packet to be repeated in last_
 * and the latest one received in packet_, whose data points into rx_. Put and Get send a request,
 * fix the server's port in Connect and go on to SendStream or ReceiveFile; ServeOnce reaches the
 * same two from a received request. last_ must be filled before Connect or WaitFor, since both
 * begin by sending it.
 */
#include "vireo/net/tftp.h"

#include <algorithm>
#include <cstring>

#include "vireo/core/safefile.h"
#include "vireo/net/printable.h"
#include "vireo/platform/plfile.h"
#include "vireo/platform/plprocess.h"
#include "vireo/platform/pltime.h"

namespace pl = vireo::platform;

namespace tftp {

namespace {

// Network order, high byte first: 0x01 0x02 gives 258. The caller makes sure that two bytes are
// there.
uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// A NUL-ended text at pos: false when the packet ends first.
bool TakeText(const uint8_t* bytes, size_t size, size_t& pos, std::string& out) {
    // With pos at the end of the packet the search covers zero bytes and finds nothing, so a
    // missing second text is refused as well.
    const void* end = std::memchr(bytes + pos, 0, size - pos);
    if (end == nullptr) return false;
    const size_t length = static_cast<size_t>(static_cast<const uint8_t*>(end) - (bytes + pos));
    out.assign(reinterpret_cast<const char*>(bytes + pos), length);
    // Steps over the NUL to the next text: a name of one letter at position 2 leaves pos at 4.
    pos += length + 1;
    return true;
}

} // namespace

// Texts are copied but data points into bytes, so a data packet is valid only as long as the
// caller's buffer is unchanged. On false the fields may be partly filled.
bool Parse(const uint8_t* bytes, size_t size, Packet& out) {
    out = Packet{};
    if (size < 4) return false;
    out.opcode = Get16(bytes);
    size_t pos = 2;
    switch (out.opcode) {
    case kRrq:
    case kWrq:
        return TakeText(bytes, size, pos, out.name) && TakeText(bytes, size, pos, out.mode) &&
               !out.name.empty();
    case kData:
        out.number = Get16(bytes + 2);
        out.data = bytes + 4;
        // A packet of just 4 bytes is a valid empty block, which ends a file whose length is a
        // multiple of the block size.
        out.size = size - 4;
        return out.size <= kBlockSize;
    case kAck:
        out.number = Get16(bytes + 2);
        return size == 4;
    case kError:
        out.number = Get16(bytes + 2);
        pos = 4;
        // Some peers leave the message unended: what is there is taken.
        if (!TakeText(bytes, size, pos, out.name))
            out.name.assign(reinterpret_cast<const char*>(bytes + 4), size - 4);
        return true;
    default:
        return false;
    }
}

size_t BuildRequest(uint8_t* out, Opcode opcode, std::string_view name, std::string_view mode) {
    const size_t length = 2 + name.size() + 1 + mode.size() + 1;
    // A NUL inside the name would end it early and turn the rest into the mode. The 0 for a
    // request that cannot be built is tested by Put and Get before anything is sent. For a name of
    // 5 letters and octet, length is 2 + 5 + 1 + 5 + 1 = 14.
    if (length > kPacketMax || name.find('\0') != std::string_view::npos) return 0;
    Put16(out, opcode);
    std::memcpy(out + 2, name.data(), name.size());
    out[2 + name.size()] = 0;
    std::memcpy(out + 3 + name.size(), mode.data(), mode.size());
    out[length - 1] = 0;
    return length;
}

size_t BuildData(uint8_t* out, uint16_t block, const void* data, size_t size) {
    if (size > kBlockSize) return 0;
    Put16(out, kData);
    Put16(out + 2, block);
    // With size 0 data is not touched, and the packet is the bare header of 4 bytes.
    if (size > 0) std::memcpy(out + 4, data, size);
    return 4 + size;
}

size_t BuildAck(uint8_t* out, uint16_t block) {
    Put16(out, kAck);
    Put16(out + 2, block);
    return 4;
}

size_t BuildError(uint8_t* out, uint16_t code, std::string_view message) {
    // Five bytes are kept back for the header of 4 and the closing NUL, so a long message is cut
    // and not refused.
    message = message.substr(0, std::min(message.size(), kPacketMax - 5));
    Put16(out, kError);
    Put16(out + 2, code);
    std::memcpy(out + 4, message.data(), message.size());
    out[4 + message.size()] = 0;
    return 5 + message.size();
}

uint16_t ErrorCodeFor(vireo::platform::ErrorKind kind) {
    using vireo::platform::ErrorKind;
    switch (kind) {
    case ErrorKind::kMissing:
        return kFileNotFound;
    case ErrorKind::kDenied:
        return kAccessViolation;
    case ErrorKind::kNoSpace:
        return kDiskFull;
    case ErrorKind::kExists:
        return kFileExists;
    default:
        return kNotDefined;
    }
}

} // namespace tftp

CTftp::CTftp() : global_(kGlobalTimeoutMs) {
    SetClass("CTftp");
}

CTftp::~CTftp() = default;

// A timeoutMs of 0 selects the default. This limit spans the whole transfer, beside the shorter
// waits for single packets.
bool CTftp::Open(const char* host, uint32_t timeoutMs) {
    socket_ = std::make_unique<CSocket>("UDP");
    if (!socket_->IsValid()) return false;
    if (std::strcmp(host, "255.255.255.255") == 0) {
        LogInfo("Broadcast");
        socket_->SetBroadcast(1);
    }
    if (MakeAddress(host, serverPort_, &peer_) != 0) {
        LogWarning("Host %s not found", host);
        return false;
    }
    global_.SetTimeout(timeoutMs != 0 ? timeoutMs : kGlobalTimeoutMs);
    global_.Start();
    return true;
}

// Sends last_ unchanged, so calling it again is a retransmission. A partial send counts as
// failure.
bool CTftp::Send() {
    return socket_->SendTo(last_, static_cast<int>(lastLength_), peer_, timing_.sendTimeoutMs) ==
           static_cast<int>(lastLength_);
}

// Negative means a socket error, 0 that nothing usable came, positive that packet_ is filled. An
// unreadable packet gives 0 like a timeout, so the waiting loops simply carry on.
int CTftp::Receive(int timeoutMs, SocketAddress& from) {
    const int n = socket_->RecvFrom(rx_, sizeof rx_, &from, std::max(0, timeoutMs));
    if (n <= 0) return n;
    if (!tftp::Parse(rx_, static_cast<size_t>(n), packet_)) return 0;
    if (packet_.opcode == tftp::kError)
        LogWarning("Error %d (%s) da %s:%d", packet_.number, PrintableText(packet_.name).c_str(),
                   AddressToText(from).c_str(), from.port);
    return n;
}

bool CTftp::GlobalExpired() {
    if (!global_.Expired()) return false;
    LogInfo("Expired global timeout");
    return true;
}

// Each try sends last_ and then listens for waitMs. On true the awaited packet is in packet_,
// where ReceiveFile picks up its data.
bool CTftp::WaitFor(uint16_t opcode, uint16_t block, int tries, int waitMs) {
    for (int t = 0; t < tries; ++t) {
        if (!Send()) return false;
        CTimer wait(static_cast<uint32_t>(waitMs));
        while (!wait.Expired()) {
            if (GlobalExpired() || Stopping()) return false;
            SocketAddress from;
            // Listening goes in slices of at most 500 ms, so a stop or the global timeout is
            // noticed during a long wait: 1200 ms become about 500, 500 and 200.
            const int n =
                Receive(static_cast<int>(std::min<uint32_t>(wait.Remaining(), 500)), from);
            if (n < 0) return false;
            if (n == 0 || !(from == peer_)) continue; // strangers are not our transfer
            if (packet_.opcode == tftp::kError) return false;
            // Block numbers run modulo 65536: a long file wraps round.
            if (packet_.opcode == opcode && packet_.number == block) return true;
            if (!Send()) return false;
        }
    }
    return false;
}

bool CTftp::Connect(uint16_t opcode, uint16_t block) {
    for (int t = 0; t < timing_.connectTries; ++t) {
        if (!Send()) return false;
        CTimer wait(static_cast<uint32_t>(timing_.connectWaitMs));
        while (!wait.Expired()) {
            if (GlobalExpired() || Stopping()) return false;
            SocketAddress from;
            const int n =
                Receive(static_cast<int>(std::min<uint32_t>(wait.Remaining(), 500)), from);
            if (n < 0) return false;
            // The server answers from a port of its own for the transfer: its refusal too.
            if (n == 0 || from.ip != peer_.ip) continue;
            if (packet_.opcode == tftp::kError) return false;
            if (packet_.opcode == opcode && packet_.number == block) {
                // From here on the peer is the address and port of this answer, and WaitFor
                // ignores every other sender. Until then repeated requests keep going to the
                // server's known port.
                peer_ = from;
                LogInfo("Connected to %s:%d", AddressToText(from).c_str(), from.port);
                return true;
            }
        }
    }
    LogInfo("Timeout connecting to %s", AddressToText(peer_).c_str());
    return false;
}

void CTftp::SendError(uint16_t code, const char* text) {
    // This overwrites last_, so the transfer cannot be resumed afterwards. The error is sent once
    // and no answer is awaited.
    Last(tftp::BuildError(last_, code, text));
    Send();
}

void CTftp::SendFileError(const char* what) {
    // The error is saved first, because sending the packet may change it, and put back before the
    // log call. The peer gets only the general error text; the path stays in the local log.
    const int error = pl::LastError();
    SendError(tftp::ErrorCodeFor(pl::LastErrorKind()), pl::ErrorText(error));
    pl::SetLastError(error);
    SysError(PrintableText(what).c_str());
}

int CTftp::Put(const char* local, const char* remote, const char* host, uint32_t timeoutMs) {
    // The local file is opened before the request: a missing file never empties the remote.
    pl::OsFile file;
    if (file.Open(local, pl::OsFile::kRead) != 0) {
        SysError(local);
        return 1;
    }
    int result = 1;
    if (Open(host, timeoutMs)) {
        Last(tftp::BuildRequest(last_, tftp::kWrq, remote, "octet"));
        // Acknowledgement 0 is the server's consent to a write request; the first data block goes
        // out only after it.
        if (lastLength_ != 0 && Connect(tftp::kAck, 0) && SendStream(file, local)) result = 0;
    }
    socket_.reset();
    return result;
}

int CTftp::Get(const char* local, const char* remote, const char* host, uint32_t timeoutMs) {
    int result = 1;
    if (Open(host, timeoutMs)) {
        Last(tftp::BuildRequest(last_, tftp::kRrq, remote, "octet"));
        // A read request is answered by block 1 itself, which Connect leaves in packet_ for
        // ReceiveFile. The local file is opened only then, so a refused request does not touch it.
        if (lastLength_ != 0 && Connect(tftp::kData, 1) && ReceiveFile(local)) result = 0;
    }
    socket_.reset();
    return result;
}

bool CTftp::SendFile(const char* name) {
    pl::OsFile file;
    if (file.Open(name, pl::OsFile::kRead) != 0) {
        // The peer is already waiting at this point, so it is told of the failure; Put has no peer
        // yet and only logs.
        SendFileError(name);
        return false;
    }
    return SendStream(file, name);
}

bool CTftp::SendStream(pl::OsFile& file, const char* name) {
    CTimer timer(0);
    LogNotice("Send %s", PrintableText(name).c_str());
    uint8_t block[tftp::kBlockSize];
    long total = 0;
    for (uint16_t number = 1;; ++number) {
        const long n = file.Read(block, sizeof block);
        if (n < 0) {
            SendFileError(name);
            return false;
        }
        // The block is copied into last_, from where WaitFor can repeat it without reading the
        // file again.
        Last(tftp::BuildData(last_, number, block, static_cast<size_t>(n)));
        if (!WaitFor(tftp::kAck, number, timing_.blockTries, timing_.blockWaitMs)) {
            LogInfo("Timeout ACK Block %d", number);
            return false;
        }
        total += n;
        // A short block marks the end, so a file of exactly two full blocks goes out as blocks 1
        // and 2 and an empty block 3.
        if (n < static_cast<long>(tftp::kBlockSize)) break;
    }
    // At least one second, or a transfer of 900 ms would divide by zero.
    const long seconds = std::max<long>(1, static_cast<long>(timer.Elapsed() / 1000));
    LogNotice("Sent %ld byte (%ld s) %ld byte/s", total, seconds, total / seconds);
    return true;
}

// The first data block must already be in packet_ when this is called; both Get and ServeOnce see
// to that.
bool CTftp::ReceiveFile(const char* name) {
    CTimer timer(0);
    LogNotice("Recv %s", PrintableText(name).c_str());
    // Written beside the target and renamed over it once whole: a transfer cut short leaves
    // the old file, or none.
    CSafeFile out;
    if (out.Open(name) != 0) {
        SendFileError(out.FailedPath());
        return false;
    }
    long total = 0;
    for (uint16_t number = 1;; ++number) {
        const size_t size = packet_.size;
        // packet_.data points into rx_, so it is written before WaitFor receives the next packet
        // over it. This order also means that no block is acknowledged before its write succeeded.
        if (size > 0 && out.Write(packet_.data, size) != 0) {
            SendFileError(out.FailedPath());
            return false;
        }
        total += static_cast<long>(size);
        Last(tftp::BuildAck(last_, number));
        // The acknowledgement of the last block is only prepared here; Dally sends it.
        if (size < tftp::kBlockSize) break;
        // The cast wraps the number as the sender does: after block 65535 comes block 0.
        if (!WaitFor(tftp::kData, static_cast<uint16_t>(number + 1), timing_.blockTries,
                     timing_.blockWaitMs)) {
            LogInfo("Timeout DATA Block %d", number + 1);
            return false;
        }
    }
    // Commit comes before the last acknowledgement, so a failure here can still reach the sender
    // as an error instead of a false success.
    if (out.Commit() == CSafeFile::kFailed) {
        SendFileError(out.FailedPath());
        return false;
    }
    const long seconds = std::max<long>(1, static_cast<long>(timer.Elapsed() / 1000));
    LogNotice("Recd %ld byte (%ld s) %ld byte/s", total, seconds, total / seconds);
    Dally();
    return true;
}

void CTftp::Dally() {
    // The last ACK may be lost: a repeated last block within the final wait is acknowledged
    // again.
    const uint16_t block = static_cast<uint16_t>(last_[2] << 8 | last_[3]);
    Send();
    CTimer wait(static_cast<uint32_t>(timing_.finalWaitMs));
    while (!wait.Expired() && !Stopping()) {
        SocketAddress from;
        const int n = Receive(static_cast<int>(std::min<uint32_t>(wait.Remaining(), 500)), from);
        if (n < 0) return;
        if (n > 0 && from == peer_ && packet_.opcode == tftp::kData && packet_.number == block)
            Send();
    }
}

int CTftp::ServerOpen(int port) {
    socket_ = std::make_unique<CSocket>("UDP");
    if (!socket_->IsValid() || socket_->Bind(port) != 0) {
        socket_.reset();
        return 1;
    }
    LogNotice("Server Mode - ESC terminate");
    return 0;
}

// Asks the socket for the port actually bound; 0 means that no socket is open or the query failed.
int CTftp::ServerPort() const {
    SocketAddress a;
    return socket_ && socket_->GetSockName(&a) == 0 ? a.port : 0;
}

// Handles at most one request and returns when its transfer is over. Requests from other senders
// that arrive meanwhile are dropped by WaitFor.
void CTftp::ServeOnce(int waitMs) {
    if (!socket_) return;
    SocketAddress from;
    const int n = Receive(waitMs, from);
    if (n <= 0) return;
    // Set before any answer, since SendError and the transfers send to peer_.
    peer_ = from;
    global_.SetTimeout(kGlobalTimeoutMs);
    global_.Start();
    const std::string who = AddressToText(from);
    const bool request = packet_.opcode == tftp::kRrq || packet_.opcode == tftp::kWrq;
    const bool write = packet_.opcode == tftp::kWrq;
    if (!request) {
        LogWarning("Opcode %d da %s:%d", packet_.opcode, who.c_str(), from.port);
        SendError(tftp::kNotDefined, "Not supported");
    } else if (std::string path; !nameRule_ || !nameRule_(packet_.name, write, path)) {
        LogWarning("Richiesta rifiutata per '%s' da %s:%d", PrintableText(packet_.name).c_str(),
                   who.c_str(), from.port);
        SendError(tftp::kAccessViolation, "Access violation");
    } else if (!write) {
        LogInfo("Reading from da %s:%d", who.c_str(), from.port);
        SendFile(path.c_str());
    } else {
        LogInfo("Writing to da %s:%d", who.c_str(), from.port);
        Last(tftp::BuildAck(last_, 0));
        // WaitFor sends acknowledgement 0 as the consent to write and leaves block 1 in packet_
        // for ReceiveFile.
        if (WaitFor(tftp::kData, 1, timing_.blockTries, timing_.blockWaitMs))
            ReceiveFile(path.c_str());
    }
    LogInfo("Ready");
}
