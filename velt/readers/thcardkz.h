// CTermHead: a reader head on a serial port, spoken to with "(letter)" commands and answering
// with "(text)" frames and their checksum. CardReaderKZ: the reader of a head with one reader.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "readers/cardreader.h"
#include "vireo/core/base.h"
#include "vireo/core/sem.h"

class CSerial;

class CTermHead : public CBase {
public:
    // Frame text (between the brackets) the head may send; longer frames are refused.
    static constexpr int kMaxFrame = 508;
    // Badge text a reader takes from a frame; longer badges are refused.
    static constexpr int kMaxBadge = 128;
    static constexpr int kCommandTries = 3;
    static constexpr int kAnswerMs = 1000;

    enum FrameResult { kFrameOk, kFrameNone, kFrameBad };

    explicit CTermHead(CSerial* port);

    // "(letter)": 0 when the head answered 'Y' and one more byte; tried up to 3 times.
    int Command(char letter);
    // Asks "(?)" and reads the hardware and software versions (first * 256 + second).
    int GetVersion(int& hardware, int& software);
    // Waits up to wait ms for a frame, acknowledges it with "(Y)" and gives its text. 0 when
    // a badge came; 1 when none came or the frame was refused.
    int ReadBadge(std::string& text, int wait);
    void SetChecksums(bool on) { checksums_ = on; }
    // Asked before every attempt: true gives up (the application stops). A reader that owns
    // the head alone also parks there during a pause; by default only the stop is seen.
    void SetStepCheck(std::function<bool()> check) { stepCheck_ = std::move(check); }
    bool GetChecksums() const { return checksums_; }
    // Held by the readers that share the head.
    CSemaphore& Lock() { return lock_; }

    // The frame parser, on any byte source: waits up to wait ms for '(' and reads the text up
    // to ')', the two checksum characters and a trailing byte. kFrameOk with the text between
    // the brackets; kFrameNone when no frame began; kFrameBad (with a log line) for a frame
    // that is too long, cut short or fails its checksum.
    static FrameResult ReadFrame(CardByteSource& source, bool checksums, int wait,
                                 std::string& text);
    // The two checksum characters of a frame from '(' to ')'.
    static void Checksum(const std::string& frame, char& first, char& second);
    // The versions in the text of a "(?)" answer; 1 when the text is too short or not digits.
    static int ParseVersion(const std::string& text, int& hardware, int& software);

private:
    int Send(char letter);
    bool Stopping() const { return stepCheck_ ? stepCheck_() : IsShutdownRequested() != 0; }

    CSerial* port_;
    std::function<bool()> stepCheck_;
    CardPortSource source_;
    bool checksums_ = true;
    CSemaphore lock_{1};
};

class CardReaderKZ : public CardReader {
public:
    static constexpr int kRetryMs = 60000;
    static constexpr int kReadWaitMs = 1000;
    // The oldest firmware that reads badges as this reader expects.
    static constexpr int kMinHardware = 1;
    static constexpr int kMinSoftware = 13;

    CardReaderKZ(int number, const TermContext& context);
    ~CardReaderKZ() override;

protected:
    int Setup() override;
    void Begin() override;
    int Loop() override;

private:
    std::unique_ptr<CTermHead> head_;
    // The head is asked again whether it is ready this often.
    CTimer retry_{kRetryMs};
    bool warned_ = false;
};
