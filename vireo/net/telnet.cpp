/*
 * Runs one end of a telnet connection over a socket: it filters commands out of the incoming
 * bytes, answers option negotiation and encodes outgoing text. Open resets the state, registers
 * the options and sends the first offers, so raw mode must be chosen before it to keep the line
 * free of negotiation. Poll drives the input: received bytes pass through the state machine in
 * Receive into a ring, which GetChar and Read empty. PutChar and Write gather output in one buffer
 * that leaves when it is full, at a line end or before Poll receives. CTelnetTerminal adds
 * terminal type and window size, which arrive as subnegotiations.
 */
#include "vireo/net/telnet.h"

#include <algorithm>
#include <cstring>

#include "vireo/platform/pltime.h"
#include "vireo/core/socket.h"

using namespace telnet;

namespace {
constexpr uint8_t kCr = '\r';
constexpr uint8_t kLf = '\n';
constexpr uint8_t kNul = 0;
// How often GetChar and GetTerminalType look for new bytes.
constexpr int kPollStep = 50;
} // namespace

void CTelnetHandler::TerminalSideChanged(CTelnet*, int, bool) {}
void CTelnetHandler::PeerSideChanged(CTelnet*, int, bool) {}
void CTelnetHandler::SubOption(CTelnet*, int, int, const uint8_t*) {}

// A full ring refuses the byte instead of overwriting one not yet read; the caller must look at
// the result. After slot kBufferSize - 1 the index returns to 0.
bool CTelnet::Ring::Put(uint8_t byte) {
    if (Full()) return false;
    slots_[head_] = byte;
    head_ = (head_ + 1) % kBufferSize;
    return true;
}

// Equal indices mean empty. The result is an int so that a byte of 255 stays distinct from the -1
// of an empty ring.
int CTelnet::Ring::Get() {
    if (head_ == tail_) return -1;
    const uint8_t byte = slots_[tail_];
    tail_ = (tail_ + 1) % kBufferSize;
    return byte;
}

CTelnet::CTelnet() : defaultHandler_(std::make_unique<CTelnetHandler>()) {
    SetClass("CTelnet");
}

CTelnet::~CTelnet() = default;

// Puts a fresh entry in place, so earlier flags of the option are lost. Will and Do ignore an
// option without an entry and Negotiation refuses to enable it, hence registration comes first.
// The handler is borrowed and must outlive the entry; with nullptr the default handler swallows
// the events.
void CTelnet::RegisterOption(int option, CTelnetHandler* handler) {
    if (option < 0 || option > 255) return;
    options_[option] = std::make_unique<Option>();
    options_[option]->handler = handler != nullptr ? handler : defaultHandler_.get();
}

void CTelnet::RegisterOptions() {
    RegisterOption(kBinary);
    RegisterOption(kEcho);
    RegisterOption(kSga);
}

// kSga is registered but not offered here. Because it has an entry, a peer that sends DO for it
// still gets WILL.
void CTelnet::Negotiate() {
    Will(kEcho, true);
    Will(kBinary, true);
    Do(kBinary, true);
}

// The socket is borrowed: it must stay alive while this object uses it.
void CTelnet::Open(CSocket* socket) {
    socket_ = socket;
    connected_ = true;
    crLf_ = false;
    receiveState_ = kData;
    sendAfterCr_ = false;
    receivedIndex_ = receivedCount_ = 0;
    outputCount_ = 0;
    subLength_ = 0;
    subOverflow_ = false;
    if (!ring_) ring_ = std::make_unique<Ring>();
    ring_->Clear();
    for (auto& entry : options_)
        entry.reset();
    // Raw mode leaves the option table empty, so IsTerminalEnabled and IsPeerEnabled answer false
    // for every option.
    if (raw_) return;
    RegisterOptions();
    Negotiate();
}

// Goes straight to the socket and not through output_, so an answer does not wait for a flush. A
// failed send is only logged.
void CTelnet::SendCommand(uint8_t command, uint8_t option) {
    if (socket_ == nullptr) return;
    const uint8_t bytes[3] = {kIac, command, option};
    if (socket_->Send(bytes, 3, kSendTimeout) != 3) LogNotice("Send %d %d failed", command, option);
}

// terminalRequested makes Negotiation take the next DO or DONT for this option as the reply to
// this command, which must not be answered again.
void CTelnet::Will(int option, bool on) {
    if (option < 0 || option > 255 || !options_[option]) return;
    Option& entry = *options_[option];
    SendCommand(on ? kWill : kWont, static_cast<uint8_t>(option));
    entry.terminalRequested = true;
    entry.wontSent = !on;
}

// Mirror of Will for the peer's side: the next WILL or WONT for the option counts as the reply.
void CTelnet::Do(int option, bool on) {
    if (option < 0 || option > 255 || !options_[option]) return;
    Option& entry = *options_[option];
    SendCommand(on ? kDo : kDont, static_cast<uint8_t>(option));
    entry.peerRequested = true;
    entry.dontSent = !on;
}

void CTelnet::SendSubOption(int option, int code) {
    LogNotice("Send SB %d %d", option, code);
    // Room for all six bytes is made first, so Queue need not flush in the middle of the sequence.
    if (kBufferSize - outputCount_ < 6) Flush();
    const uint8_t bytes[6] = {kIac, kSb, static_cast<uint8_t>(option), static_cast<uint8_t>(code),
                              kIac, kSe};
    for (uint8_t byte : bytes)
        Queue(byte);
    Flush();
}

int CTelnet::SendSubNegotiation(int option, const uint8_t* data, int length) {
    int failed = Queue(kIac) | Queue(kSb) | Queue(static_cast<uint8_t>(option));
    for (int i = 0; i < length && failed == 0; ++i) {
        failed |= Queue(data[i]);
        // A data byte equal to IAC goes twice, or the peer would read it as the start of a
        // command: 1 255 2 leaves as 1 255 255 2.
        if (data[i] == kIac) failed |= Queue(kIac);
    }
    if (failed != 0 || Queue(kIac) != 0 || Queue(kSe) != 0) return 1;
    return Flush();
}

void CTelnet::SetRawMode(bool on) {
    LogNotice("RawMode = %d", on ? 1 : 0);
    raw_ = on;
}

bool CTelnet::IsTerminalEnabled(int option) const {
    return option >= 0 && option <= 255 && options_[option] && options_[option]->terminalEnabled;
}

bool CTelnet::IsPeerEnabled(int option) const {
    return option >= 0 && option <= 255 && options_[option] && options_[option]->peerEnabled;
}

// Gives -1 without a socket or when Recv fails, otherwise 1 if a byte was decoded and 0 if not.
// The timeout is handed to each Recv, so steady input keeps the call going until the ring is full
// or a Recv brings nothing.
int CTelnet::Poll(int timeout) {
    if (socket_ == nullptr) return -1;
    if (!ring_) ring_ = std::make_unique<Ring>();
    int processed = 0;
    for (;;) {
        if (receivedIndex_ == receivedCount_) {
            // Pending output leaves before the wait, or the peer might never see the prompt it is
            // expected to answer.
            Flush();
            const int n = socket_->Recv(received_, kBufferSize, timeout);
            if (n < 0) {
                connected_ = false;
                return -1;
            }
            if (n == 0) return processed;
            receivedIndex_ = 0;
            receivedCount_ = n;
        }
        // A full ring stops the decoding rather than losing bytes; the rest waits in the
        // receive buffer (and the peer's window) until the owner reads.
        while (receivedIndex_ < receivedCount_) {
            if (ring_->Full()) return processed;
            Receive(received_[receivedIndex_++]);
            processed = 1;
        }
    }
}

// A negative timeout counts as 0, and the socket is polled at least once if the ring is empty. The
// last sleep is cut to the time left: a timeout of 120 sleeps for about 50, 50 and 20. The -1
// stands for both a timeout and a lost connection.
int CTelnet::GetChar(int timeout) {
    CTimer timer(static_cast<uint32_t>(std::max(timeout, 0)));
    for (;;) {
        if (Waiting() > 0) return ring_->Get();
        if (Poll(0) < 0) return -1;
        if (Waiting() > 0) return ring_->Get();
        if (timer.Expired()) return -1;
        vireo::platform::SleepMs(std::min<uint32_t>(kPollStep, timer.Remaining()));
    }
}

int CTelnet::Read(void* buffer, int max) {
    // The socket is polled only when the ring is empty, and without waiting. So 0 means nothing
    // has arrived yet, while -1 means the connection failed.
    if (Waiting() == 0 && Poll(0) < 0) return -1;
    auto* out = static_cast<uint8_t*>(buffer);
    int n = 0;
    while (n < max && Waiting() > 0)
        out[n++] = static_cast<uint8_t>(ring_->Get());
    return n;
}

void CTelnet::Deliver(uint8_t byte) {
    // Poll keeps a free slot for every byte it decodes; a byte lost here means a caller
    // outside Poll, so it is at least reported.
    if (!ring_->Put(byte)) LogWarning("Input ring full, byte %d lost", byte);
}

void CTelnet::Receive(uint8_t byte) {
    if (raw_) {
        Deliver(byte);
        return;
    }
    switch (receiveState_) {
    case kAfterCr:
        receiveState_ = kData;
        // Outside binary mode a lone CR travels as CR NUL, and the NUL is dropped here. Any other
        // byte is handled as data, so CR LF arrives whole and an IAC after a CR still starts a
        // command.
        if (byte == kNul) return;
        [[fallthrough]];
    case kData:
        if (byte == kIac) {
            receiveState_ = kCommand;
            return;
        }
        Deliver(byte);
        // The CR is delivered at once, so a reader need not wait for the byte after it. The peer's
        // binary state counts here because it governs what the peer sends.
        if (byte == kCr && !IsPeerEnabled(kBinary)) receiveState_ = kAfterCr;
        return;
    case kCommand:
        ReceiveCommand(byte);
        return;
    case kGotWill:
    case kGotWont:
    case kGotDo:
    case kGotDont: {
        static constexpr uint8_t kCommands[] = {kWill, kWont, kDo, kDont};
        // Works only while the four states are consecutive and in the order of the table: kGotDo
        // is two past kGotWill and so picks kDo.
        const uint8_t command = kCommands[receiveState_ - kGotWill];
        receiveState_ = kData;
        Negotiation(command, byte);
        return;
    }
    case kSbOption:
        subOption_ = byte;
        subLength_ = 0;
        subOverflow_ = false;
        receiveState_ = kSbData;
        return;
    default:
        ReceiveSubData(byte);
        return;
    }
}

void CTelnet::ReceiveCommand(uint8_t byte) {
    // Data is the default next state; only the commands that need a further byte replace it below.
    receiveState_ = kData;
    switch (byte) {
    case kNop:
        return;
    case kIac:
        Deliver(kIac);
        return;
    case kSb:
        receiveState_ = kSbOption;
        return;
    case kWill:
        receiveState_ = kGotWill;
        return;
    case kWont:
        receiveState_ = kGotWont;
        return;
    case kDo:
        receiveState_ = kGotDo;
        return;
    case kDont:
        receiveState_ = kGotDont;
        return;
    default:
        Deliver(kIac);
        Deliver(byte);
        LogNotice("Warning received IAC %d", byte);
        return;
    }
}

// Undoes the IAC doubling inside a subnegotiation. With IAC as 255 and SE as 240, the bytes 80 255
// 255 255 240 store 80 and 255, then end it. An IAC before any other byte is kept together with
// that byte and logged.
void CTelnet::ReceiveSubData(uint8_t byte) {
    uint8_t append[2];
    int count = 0;
    if (receiveState_ == kSbData) {
        if (byte == kIac) {
            receiveState_ = kSbIac;
            return;
        }
        append[count++] = byte;
    } else if (byte == kSe) {
        receiveState_ = kData;
        EndSubOption();
        return;
    } else {
        receiveState_ = kSbData;
        append[count++] = kIac;
        if (byte != kIac) {
            append[count++] = byte;
            LogError("ERROR IAC SBDATA IAC %d", byte);
        }
    }
    // A subnegotiation longer than the buffer is kept to its end but not passed on.
    for (int i = 0; i < count; ++i) {
        if (subLength_ < kBufferSize)
            subData_[subLength_++] = append[i];
        else
            subOverflow_ = true;
    }
}

void CTelnet::EndSubOption() {
    LogNotice("Received IAS SB %d", subOption_);
    if (subOverflow_) {
        LogError("SB %d longer than %d bytes refused", subOption_, kBufferSize);
        return;
    }
    // The handler gets a pointer into subData_, which the next subnegotiation overwrites: it must
    // copy what it wants to keep. Without an entry the data is dropped.
    if (options_[subOption_])
        options_[subOption_]->handler->SubOption(this, subOption_, subLength_, subData_);
}

void CTelnet::SetSide(Option& entry, int option, Side side, bool enabled) {
    bool& flag = side == Side::kTerminal ? entry.terminalEnabled : entry.peerEnabled;
    if (flag == enabled) return;
    // The flag changes before the handler runs, so a handler that asks for the option's state sees
    // the new one.
    flag = enabled;
    if (side == Side::kTerminal)
        entry.handler->TerminalSideChanged(this, option, enabled);
    else
        entry.handler->PeerSideChanged(this, option, enabled);
}

// DO and DONT ask about the terminal's side, WILL and WONT announce the peer's. An option is
// answered only when its state changes, and a refusal only for a request to enable: two
// engines then never answer each other's answers for ever.
void CTelnet::Negotiation(uint8_t command, uint8_t option) {
    struct Row {
        uint8_t command;
        Side side;
        bool enable;
        uint8_t agree;  // the answer that confirms the change
        uint8_t refuse; // the answer without an entry
        const char* requested;
        const char* unrequested;
        const char* rejected;
    };
    static constexpr Row kRows[] = {
        {kDo, Side::kTerminal, true, kWill, kWont, "ISWILL accept", "DO accept", "DO reject"},
        {kWill, Side::kPeer, true, kDo, kDont, "ISDO accept", "WILL accept", "WILL reject"},
        {kDont, Side::kTerminal, false, kWont, kWont, "ISWILL reject", "DONT accept", nullptr},
        {kWont, Side::kPeer, false, kDont, kDont, "ISDO reject", "WONT accept", nullptr},
    };
    // The result is used without a check for the end, so command must be one of the four in the
    // table; Receive passes no others.
    const Row& row = *std::find_if(std::begin(kRows), std::end(kRows),
                                   [command](const Row& r) { return r.command == command; });
    if (!options_[option]) {
        // An option without entry is always off: only a request to enable needs an answer.
        if (row.enable) {
            SendCommand(row.refuse, option);
            LogNotice("%s %d", row.rejected, option);
        }
        return;
    }
    Option& entry = *options_[option];
    bool& requested = row.side == Side::kTerminal ? entry.terminalRequested : entry.peerRequested;
    if (requested) {
        // The peer's message is itself the reply to our Will or Do, so nothing is sent back. After
        // Will(kEcho, true) a DO switches echo on in silence; a later DONT finds the flag cleared
        // and is answered with WONT.
        requested = false;
        SetSide(entry, option, row.side, row.enable);
        LogNotice("%s %d", row.requested, option);
        return;
    }
    const bool enabled = row.side == Side::kTerminal ? entry.terminalEnabled : entry.peerEnabled;
    if (enabled == row.enable) return;
    SetSide(entry, option, row.side, row.enable);
    SendCommand(row.agree, option);
    LogNotice("%s %d", row.unrequested, option);
}

int CTelnet::Flush() {
    if (outputCount_ == 0) return 0;
    const int count = outputCount_;
    // The buffer is emptied before the send, so output that fails to leave is dropped and not
    // tried again.
    outputCount_ = 0;
    if (socket_ == nullptr || socket_->Send(output_, count, kSendTimeout) != count) return 1;
    return 0;
}

int CTelnet::Queue(uint8_t byte) {
    // Only a full buffer is sent here; if that fails, the new byte is not stored.
    if (outputCount_ == kBufferSize && Flush() != 0) return -1;
    output_[outputCount_++] = byte;
    return 0;
}

// One byte in send state data: a CR waits for its follower, an IAC goes twice.
int CTelnet::Encode(uint8_t byte) {
    if (Queue(byte) != 0) return -1;
    if (byte == kIac) return Queue(kIac);
    if (byte == kCr && !IsTerminalEnabled(kBinary)) sendAfterCr_ = true;
    return 0;
}

int CTelnet::PutChar(uint8_t byte) {
    // Raw bytes are neither doubled nor flushed at a line end; they wait for a full buffer, Flush
    // or Poll.
    if (raw_) return Queue(byte);
    // With crLf_ set an LF puts a CR in front of itself. The nested call goes one level deep, as
    // CR is not LF, and outside binary mode it leaves sendAfterCr_ set, so the LF then follows the
    // CR without a NUL.
    if (byte == kLf && crLf_ && PutChar(kCr) != 0) return -1;
    int result = 0;
    if (sendAfterCr_) {
        // A CR alone is CR NUL on the wire; whatever follows is then encoded as usual, so a
        // second CR or an IAC keeps its own rule.
        sendAfterCr_ = false;
        if (byte == kLf)
            result = Queue(byte);
        else
            result = Queue(kNul) != 0 ? -1 : Encode(byte);
    } else {
        result = Encode(byte);
    }
    if (result != 0) return -1;
    // A finished line leaves at once, while other text stays in the buffer.
    if ((byte == kCr || byte == kLf) && Flush() != 0) return -1;
    return 0;
}

int CTelnet::Write(const void* buffer, int length) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    for (int i = 0; i < length; ++i) {
        // On failure the bytes before this one may already have reached the peer; the caller
        // learns only that the whole was not written.
        if (PutChar(bytes[i]) != 0) return -1;
    }
    return length;
}

CTelnetTerminal::CTelnetTerminal() {
    SetClass("CTelnetTerminal");
}

void CTelnetTerminal::RegisterOptions() {
    CTelnet::RegisterOptions();
    // This object is its own handler for both options, so their subnegotiations come back to
    // SubOption below.
    RegisterOption(kTtype, this);
    RegisterOption(kNaws, this);
}

void CTelnetTerminal::Negotiate() {
    // Forgets the previous client, so that GetTerminalType asks again on a new connection.
    typeReceived_ = false;
    type_.clear();
    width_ = height_ = 0;
    CTelnet::Negotiate();
    Do(kNaws, true);
    Do(kTtype, true);
    // Without suppress-go-ahead stock clients stay in line mode and send nothing before Enter,
    // so completion, help and history would only act at the end of a line.
    Will(kSga, true);
}

void CTelnetTerminal::SubOption(CTelnet*, int option, int length, const uint8_t* data) {
    if (option == kTtype)
        TakeType(length, data);
    else if (option == kNaws)
        TakeWindowSize(length, data);
}

// IS and the name; a name that is too long or not printable is refused.
void CTelnetTerminal::TakeType(int length, const uint8_t* data) {
    // Set even when the name is then refused, so that GetTerminalType stops waiting for an answer
    // it already had.
    typeReceived_ = true;
    if (length < 1 || data[0] != kIs) {
        LogError("TTYPE without IS refused");
        return;
    }
    // length counts the IS byte too: IS and VT100 make 6 bytes and a name of 5.
    if (length - 1 >= kTypeSize ||
        !std::all_of(data + 1, data + length, [](uint8_t c) { return c >= 0x20 && c < 0x7F; })) {
        LogError("TTYPE of %d bytes refused", length - 1);
        return;
    }
    type_.assign(reinterpret_cast<const char*>(data + 1), static_cast<size_t>(length - 1));
}

// Two 16-bit values, width then height; the terminal uses their low bytes.
void CTelnetTerminal::TakeWindowSize(int length, const uint8_t* data) {
    if (length != 4) {
        LogError("NAWS of %d bytes refused", length);
        return;
    }
    // The bytes 0 80 0 24 give width 80 and height 24.
    width_ = data[1];
    height_ = data[3];
    LogNotice("NAWS %dx%d", height_, width_);
}

const std::string& CTelnetTerminal::GetTerminalType() {
    // Asks only after the peer has agreed to the option. Before that the empty type is returned
    // without marking it as received, so a later call can still ask.
    if (IsPeerEnabled(kTtype) && !typeReceived_) {
        SendSubOption(kTtype, kSend);
        for (CTimer timer(kTypeWait); !typeReceived_ && !timer.Expired();) {
            // Poll decodes the answer and reaches TakeType through SubOption. Keys typed meanwhile
            // go into the ring and stay there for the reader.
            if (Poll(0) < 0) break;
            if (!typeReceived_) vireo::platform::SleepMs(kPollStep);
        }
        // A client that never answers costs this wait only once per connection.
        typeReceived_ = true;
        LogNotice("Ttype '%s'", type_.c_str());
    }
    return type_;
}
