// CardReaderSerial: a plain serial reader that sends each badge's characters followed by an
// end-of-frame text; every badge it reads is delivered as an exit.
#pragma once
#include <memory>
#include <string>

#include "readers/cardreader.h"

class CardReaderSerial : public CardReader {
public:
    static constexpr int kCycleMs = 100;
    static constexpr int kByteMs = 1000;
    // Characters collected before a frame without its end is given up, and the longest PC.
    static constexpr size_t kMaxFrame = 127;

    enum FrameResult { kFrameOk, kFrameNone, kFrameBad };

    CardReaderSerial(int number, const TermContext& context);
    ~CardReaderSerial() override;

    // PCn as written in the settings, with \\, \n, \r and \ddd (three decimal digits) expanded.
    static std::string ExpandEscapes(const std::string& text);
    // One frame: characters up to the first end character, then the rest of the end text.
    // kFrameOk with the characters before the end; kFrameNone when nothing came; kFrameBad
    // (logged) for a frame cut short, too long or with a wrong end.
    static FrameResult ReadFrame(CardByteSource& source, const std::string& end, std::string& text);

protected:
    int Setup() override;
    void Begin() override;
    int Loop() override;

private:
    std::unique_ptr<CardPortSource> source_;
    std::string end_;
};
