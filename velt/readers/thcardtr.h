// CardTRInOut: a proximity reader that sends one framed message per card, its kind telling an
// entry from an exit; the card's bytes become the badge's code digits.
#pragma once
#include <memory>
#include <string>

#include "readers/cardreader.h"

class CardTRInOut : public CardReader {
public:
    static constexpr int kCycleMs = 100;
    static constexpr int kByteMs = 1000;
    // The only frame length used: 0x02, a byte, the length 7, the kind, 5 data bytes, the XOR.
    static constexpr size_t kFrameSize = 10;

    CardTRInOut(int number, const TermContext& context);
    ~CardTRInOut() override;

    // One frame from source: 0x02, a byte, length L, L bytes whose last is the XOR of all
    // before it. 0 with the whole frame; 1 when none came, it was cut short or its XOR is wrong
    // (logged).
    static int ReadFrame(CardByteSource& source, std::string& frame);
    // The badge text of a good frame: empty when its size or kind is not one of a card.
    static std::string FrameToBadge(const std::string& frame);

protected:
    int Setup() override;
    void Begin() override;
    int Loop() override;

private:
    std::unique_ptr<CardPortSource> source_;
};
