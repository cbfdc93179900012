// CardReaderKZA: one of the two readers of a double reader head. Both readers of a port share
// one head, which sorts each frame it reads to the reader it names.
#pragma once
#include <memory>
#include <string>

#include "readers/cardreader.h"
#include "readers/thcardkz.h"

class CardReaderKZA : public CardReader {
public:
    static constexpr int kReadWaitMs = 1000;
    // The firmware that can send checksums.
    static constexpr int kChecksumHardware = 2;
    static constexpr int kChecksumSoftware = 4;

    CardReaderKZA(int number, const TermContext& context);
    ~CardReaderKZA() override;

    // The red light of this reader; yellow lights both readers' red; green this reader's.
    void BadgeRed(int value) override;
    void BadgeYellow(int value) override;
    void BadgeGreen(int value) override;

    // Which reader a frame is for (0 or 1); the text keeps a direction and loses a reader digit
    // or any other first character.
    static int SortFrame(std::string& text);

    // The head shared by the readers on one port, created by the first of them.
    struct SharedHead;
    static SharedHead& HeadFor(int port, CSerial* serial);

protected:
    int Setup() override;
    void Begin() override;
    int Loop() override;

private:
    // Waits up to wait ms for a badge for this reader: 0 with the text, 1 when none came.
    int TakeBadge(std::string& text, int wait);
    // Sends one command under the head's lock: 0 when the head took it.
    int HeadCommand(char letter);
    void InitHead();
    int Slot() const { return code_ == 0 ? 0 : 1; }

    SharedHead* head_ = nullptr;
};
