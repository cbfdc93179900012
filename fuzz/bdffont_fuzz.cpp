// Font files (BDF text or BBF binary) from anywhere: the reader must refuse what it cannot
// represent and never write outside its table.
#include <cstddef>
#include <cstdint>

#include "vireo/display/bdffont.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CBdfFont font;
    if (font.LoadData("fuzz.bdf", data, size) == 0) {
        // Every glyph of a loaded table is readable in full.
        unsigned sum = 0;
        const size_t glyphBytes = static_cast<size_t>(font.GetHeight()) * font.GetBytesPerRow();
        for (int c = 0; c < 256; ++c)
            for (size_t i = 0; i < glyphBytes; ++i)
                sum += font.GetGlyph(c)[i];
        (void)sum;
    }
    return 0;
}
