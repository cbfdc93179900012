// CThreadCardx485: a reader head on the DAZ485 network as a reader of the terminal (kind 7).
// The device at READER:PORTn gets a poll head once it is operational; every answer of the
// head is a badge, handed over with DAZ485HEAD telling which entry of a double head sent it.
#pragma once
#include <string>

#include "readers/cardreader.h"

class CPollHead;
class CX00Network;

class CThreadCardx485 : public CardReader {
public:
    static constexpr int kCycleMs = 50;
    static constexpr uint8_t kFamily = 5;

    CThreadCardx485(int number, const TermContext& context, CX00Network& manager);
    ~CThreadCardx485() override;

    // The indicators: one-byte commands to the device, only when switched on.
    void BadgeRed(int value) override;
    void BadgeYellow(int value) override;
    void BadgeGreen(int value) override;
    void BadgeCustom(int value) override;

    // The badge text of a head's answer (length byte first) and the entry it came from (1 or
    // 2; 0 when the head does not say).
    static std::string BadgeOf(const uint8_t* answer, int& entry);

protected:
    int Loop() override;

private:
    void Indicator(int value, char command);
    void Serve();

    CX00Network& manager_;
    const int address_;
    CPollHead* head_ = nullptr;
};
