// PR525 stations answer in DLE STX ... DLE ETX frames with a check byte: any byte stream gives
// frames within the receive limit that end in DLE ETX, and poll answers whose fields are read
// only when the answer holds them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "readers/thpr525.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CardBufferSource source(data, size);
    std::string frame;
    while (source.Left() > 0) {
        if (CardPR525::ReceiveFrame(source, frame) != 0) continue;
        const size_t n = frame.size();
        if (n < 2 || n > CardPR525::kMaxFrame || static_cast<uint8_t>(frame[n - 1]) != 0x03 ||
            static_cast<uint8_t>(frame[n - 2]) != 0x10)
            std::abort();
        CardPR525::PollAnswer answer;
        if (CardPR525::ParsePoll(frame, answer) == 0 && answer.badge &&
            (answer.text.size() != 21 || answer.extra.size() != 14))
            std::abort();
    }
    // The request of any text carries the check that a receiver computes again.
    const std::string text(reinterpret_cast<const char*>(data), size < 60 ? size : 60);
    const std::string request = CardPR525::BuildRequest('0', text);
    if (static_cast<uint8_t>(request.back()) != CardPR525::Check("0" + text)) std::abort();
    return 0;
}
