// Reader heads send frames in brackets with two checksum letters: whatever bytes arrive, a
// frame is refused or comes back shorter than the head's frame limit, and the version parser
// and the double head's sorting stay inside the text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "readers/thcardkz.h"
#include "readers/thcardkza.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool checksums = data[0] & 1;
    CardBufferSource source(data + 1, size - 1);
    std::string text;
    while (source.Left() > 0) {
        const CTermHead::FrameResult result = CTermHead::ReadFrame(source, checksums, 0, text);
        if (result == CTermHead::kFrameNone) break;
        if (result != CTermHead::kFrameOk) continue;
        if (text.size() > static_cast<size_t>(CTermHead::kMaxFrame)) std::abort();
        int hardware = 0, software = 0;
        if (CTermHead::ParseVersion(text, hardware, software) == 0 &&
            (hardware < 0 || hardware > 99 * 256 + 99 || software < 0))
            std::abort();
        const size_t before = text.size();
        const int reader = CardReaderKZA::SortFrame(text);
        if (reader < 0 || reader > 1 || text.size() > before) std::abort();
    }
    return 0;
}
