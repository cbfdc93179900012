/*
 * Runs the dialogue with a polled reader station. While unconnected, each cycle sends ENQ and
 * waits for the matching ACK; once connected it sends the clock, then asks R1 on the following
 * cycles and delivers the badge an answer holds. Requests and answers share one rule for the check
 * byte. A failed exchange clears connected_, which sends the next cycle back to ENQ.
 */
#include "readers/thpr525.h"

#include "core/vars.h"
#include "vireo/app/app.h"
#include "vireo/core/datetime.h"
#include "vireo/core/debug.h"
#include "vireo/net/serial.h"

namespace {} // namespace

CardPR525::CardPR525(int number, const TermContext& context) : CardReader(number, context) {
    SetClass("CardPR525");
    address_ = static_cast<char>('0' + code_);
}

CardPR525::~CardPR525() {
    WaitEnd();
}

uint8_t CardPR525::Check(const std::string& bytes) {
    uint8_t sum = 0;
    for (char c : bytes) {
        const uint8_t byte = static_cast<uint8_t>(c);
        // A received frame still ends in DLE ETX; stopping at the DLE leaves those two out, so the
        // same sum fits both a bare body and a frame.
        if (byte == kDle || byte == 0) break;
        sum = static_cast<uint8_t>(sum + byte);
    }
    return static_cast<uint8_t>(0x100 - sum);
}

std::string CardPR525::BuildRequest(char address, const std::string& text) {
    // For address '0' and text R1 the body sums to 0x30 + 0x52 + 0x31 = 0xB3, so the check is 0x4D
    // and the frame is 10 02 30 52 31 10 03 4D.
    std::string body(1, address);
    body += text;
    std::string frame;
    frame += static_cast<char>(kDle);
    frame += static_cast<char>(kStx);
    frame += body;
    frame += static_cast<char>(kDle);
    frame += static_cast<char>(kEtx);
    frame += static_cast<char>(Check(body));
    return frame;
}

int CardPR525::ReceiveFrame(CardByteSource& source, std::string& frame) {
    frame.clear();
    uint8_t byte = 0;
    do {
        if (source.Get(byte, kByteMs) != 0) return 1;
    } while (byte != kDle);
    do {
        if (source.Get(byte, kByteMs) != 0) {
            cardframe::Log(kLevelInfo, "Recv Timeout STX");
            return 1;
        }
    } while (byte != kStx);
    for (;;) {
        if (source.Get(byte, kByteMs) != 0) {
            cardframe::Log(kLevelInfo, "Recv timeout");
            return 1;
        }
        frame += static_cast<char>(byte);
        const size_t n = frame.size();
        // Tested before the limit, so a frame whose closing ETX is byte 128 still counts. An ETX
        // without a DLE before it is data.
        if (byte == kEtx && n >= 2 && static_cast<uint8_t>(frame[n - 2]) == kDle) break;
        if (n >= kMaxFrame) {
            cardframe::Log(kLevelNotice, "Recv overrun");
            return 1;
        }
    }
    uint8_t received = 0;
    if (source.Get(received, kByteMs) != 0) {
        cardframe::Log(kLevelNotice, "Recv timeout BCC");
        return 1;
    }
    const uint8_t computed = Check(frame);
    if (computed != received) {
        cardframe::Log(kLevelNotice, "BCC Error %02x expected %02x received", computed, received);
        return 1;
    }
    cardframe::Log(
        kLevelDebug, "Received '%s'",
        cardframe::Printable(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()).c_str());
    return 0;
}

int CardPR525::ParsePoll(const std::string& frame, PollAnswer& answer) {
    answer = PollAnswer();
    // The text after the address and before DLE ETX.
    if (frame.size() < 3) return 1;
    const std::string text = frame.substr(1, frame.size() - 3);
    if (text.empty() || text[0] != 'r') {
        cardframe::Log(kLevelNotice, "Rcvd '%c' as answer to R1",
                       text.empty() || text[0] < 0x20 || text[0] >= 0x7F ? '?' : text[0]);
        return 1;
    }
    // A lone 'r', or a '<' after it, is a valid answer without a badge, so the link stays up.
    if (text.size() < 2 || text[1] == '<') return 0;
    if (text.size() < kPollAnswer) {
        cardframe::Log(kLevelNotice, "Answer to R1 of %d characters, %d expected",
                       static_cast<int>(text.size()), static_cast<int>(kPollAnswer));
        return 1;
    }
    // Text layout: 'r' at 0, the code at 2 to 21, the direction at 22, the extra at 23 to 36;
    // further characters are ignored.
    answer.badge = true;
    answer.text = (text[22] == '1' ? ">" : "<") + text.substr(2, 20);
    answer.extra = text.substr(23, 14);
    return 0;
}

int CardPR525::SendRequest(const std::string& text) {
    const std::string frame = BuildRequest(address_, text);
    LogDebug("Send: %s", cardframe::Printable(frame).c_str());
    if (serial_ == nullptr) {
        CSys::Sleep(kByteMs);
        return 1;
    }
    // A late answer to an earlier request would be read as the answer to this one.
    serial_->FlushInput();
    return serial_->Write(frame.data(), static_cast<int>(frame.size()),
                          static_cast<int>(frame.size()));
}

int CardPR525::SendControl(uint8_t control) {
    const uint8_t message[3] = {kDle, control, static_cast<uint8_t>(address_)};
    if (serial_ == nullptr) {
        CSys::Sleep(kByteMs);
        return 1;
    }
    return serial_->Write(message, 3, kByteMs);
}

int CardPR525::WaitAck() {
    const uint8_t expected[3] = {kDle, kAck, static_cast<uint8_t>(address_)};
    size_t matched = 0;
    const uint32_t start = CSys::GetTickCount();
    // The unsigned difference stays right when the tick count wraps. The limit is tested between
    // bytes, so a Get begun just before it may add another second.
    while (static_cast<int>(CSys::GetTickCount() - start) < kAckMs) {
        uint8_t byte = 0;
        if (source_->Get(byte, kByteMs) != 0) {
            LogDebug("WaitAck timeout 1");
            return 1;
        }
        // A byte that breaks the match may itself be the DLE of the real answer: 10 10 06 30 still
        // matches for address '0'.
        if (byte == expected[matched])
            ++matched;
        else
            matched = byte == expected[0] ? 1 : 0;
        if (matched == 3) return 0;
    }
    LogDebug("WaitAck timeout 0");
    return 1;
}

int CardPR525::SendDate() {
    LogInfo("SendDate");
    char now[32];
    FormatNow(now, sizeof now, "%d%m%Y%H%M%S%w");
    if (SendRequest(std::string("T") + now) != 0) return 1;
    std::string frame;
    // A frame with a good check is enough; its text is not looked at.
    return ReceiveFrame(*source_, frame);
}

int CardPR525::Poll() {
    if (SendRequest("R1") != 0) return 1;
    std::string frame;
    if (ReceiveFrame(*source_, frame) != 0) return 1;
    PollAnswer answer;
    if (ParsePoll(frame, answer) != 0 || !answer.badge) return 0;
    // Set before delivery, so the variable already belongs to this badge when Deliver is called.
    if (gVars != nullptr) gVars->Set("PR525", answer.extra);
    if (Deliver(answer.text.c_str()) != 0) return 1;
    // Sent only after delivery succeeded; a failed send does not change the result.
    SendControl(kAck);
    return 0;
}

int CardPR525::Setup() {
    NameThread("CardPR525");
    OpenPort();
    portSource_ = std::make_unique<CardPortSource>(serial_);
    source_ = portSource_.get();
    return 0;
}

int CardPR525::Loop() {
    if (Wait(kCycleMs) != 0) return 1;
    if (!connected_) {
        if (serial_ != nullptr) serial_->FlushInput();
        if (SendControl(kEnq) == 0 && WaitAck() == 0) {
            clock_.Start();
            connected_ = true;
            SendDate();
            SetOnline(true);
        } else {
            // Only a failed handshake goes offline here: a lost poll answer that the next ENQ
            // repairs does not.
            SetOnline(false);
        }
        return 0;
    }
    if (clock_.Expired()) {
        // A failed clock update skips the poll below; the next cycle begins with ENQ.
        if (SendDate() != 0) connected_ = false;
        clock_.Start();
    }
    if (connected_ && Poll() != 0) connected_ = false;
    return 0;
}

void CardPR525::Cleanup() {
    source_ = nullptr;
}
