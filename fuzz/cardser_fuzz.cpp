// Plain serial readers end each badge with the text of PCn: any end text (escapes expanded)
// and any byte stream give frames shorter than the reader's limit, or none.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "readers/cardser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t endLength = data[0] % 16;
    if (size < 1 + endLength) return 0;
    const std::string written(reinterpret_cast<const char*>(data + 1), endLength);
    const std::string end = CardReaderSerial::ExpandEscapes(written);
    if (end.size() > written.size()) std::abort();
    CardBufferSource source(data + 1 + endLength, size - 1 - endLength);
    std::string text;
    while (source.Left() > 0) {
        if (CardReaderSerial::ReadFrame(source, end, text) != CardReaderSerial::kFrameOk)
            continue;
        if (text.size() >= CardReaderSerial::kMaxFrame) std::abort();
    }
    return 0;
}
