// CardPR525: a reader station polled over a framed request/answer protocol (DLE STX ... DLE
// ETX and a check byte); the terminal sets its clock and asks it for badges every cycle.
#pragma once
#include <memory>
#include <string>

#include "readers/cardreader.h"

class CardPR525 : public CardReader {
public:
    static constexpr uint8_t kDle = 0x10;
    static constexpr uint8_t kStx = 0x02;
    static constexpr uint8_t kEtx = 0x03;
    static constexpr uint8_t kEnq = 0x05;
    static constexpr uint8_t kAck = 0x06;
    static constexpr int kByteMs = 1000;
    static constexpr int kAckMs = 1000;
    static constexpr int kCycleMs = 100;
    static constexpr uint32_t kClockMs = 300000;
    // Bytes of a received frame (address to ETX) before it is given up.
    static constexpr size_t kMaxFrame = 128;
    // Characters of a badge answer to "R1" after the address: 'r', 36 more.
    static constexpr size_t kPollAnswer = 37;

    // What an answer to "R1" holds.
    struct PollAnswer {
        bool badge = false;
        std::string text;  // direction and code
        std::string extra; // characters 23 to 36, for the script variable PR525
    };

    CardPR525(int number, const TermContext& context);
    ~CardPR525() override;

    // The check byte: the two's complement of the sum of the bytes up to the first DLE or 0.
    static uint8_t Check(const std::string& bytes);
    // DLE STX address text DLE ETX check.
    static std::string BuildRequest(char address, const std::string& text);
    // One frame from source: 0 with the bytes from the address to DLE ETX; 1 (logged) when
    // none came or it was cut short, too long or failed its check.
    static int ReceiveFrame(CardByteSource& source, std::string& frame);
    // Reads an answer frame's text (after the address, without DLE ETX) to "R1": 0 with what
    // it holds, 1 (logged) when it is not an answer to R1.
    static int ParsePoll(const std::string& frame, PollAnswer& answer);

protected:
    int Setup() override;
    int Loop() override;
    void Cleanup() override;

private:
    int SendRequest(const std::string& text);
    int SendControl(uint8_t control);
    int WaitAck();
    int SendDate();
    // 0 after an answer (with or without a badge); 1 when none came or the application stops.
    int Poll();

    char address_ = '0';
    CardPortSource* source_ = nullptr;
    std::unique_ptr<CardPortSource> portSource_;
    // The reader's clock is set again this often.
    CTimer clock_{kClockMs};
    bool connected_ = false;
};
