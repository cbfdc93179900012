// Proximity readers send 0x02-framed messages closed by an XOR: any byte stream gives either
// no frame or a frame whose badge is empty or a direction and ten code characters.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "readers/thcardtr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CardBufferSource source(data, size);
    std::string frame;
    while (source.Left() > 0) {
        if (CardTRInOut::ReadFrame(source, frame) != 0) continue;
        if (frame.size() < 4 || frame.size() > 3 + 255) std::abort();
        const std::string text = CardTRInOut::FrameToBadge(frame);
        if (text.empty()) continue;
        if (text.size() != 11 || (text[0] != '<' && text[0] != '>')) std::abort();
        for (size_t i = 1; i < text.size(); ++i)
            if (text[i] < '0' || text[i] > '?') std::abort();
    }
    return 0;
}
