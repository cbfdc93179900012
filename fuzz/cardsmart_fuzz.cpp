// The smart-card coupler answers in hexadecimal-coded frames: any character stream gives
// answers of 1 to 255 bytes or none, and the card kind and code readers stay inside them.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "readers/thcardsm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CardBufferSource source(data, size);
    CHeadSmart::Bytes answer;
    while (source.Left() > 0) {
        if (CHeadSmart::ReadAnswer(source, answer) != 0) continue;
        if (answer.empty() || answer.size() > 255) std::abort();
        const int kind = CHeadSmart::KindOf(answer);
        if (kind < 0 || kind > 2) std::abort();
        if (CHeadSmart::Kind2Code(answer).size() > 9) std::abort();
        CHeadSmart::Area area{};
        std::copy_n(answer.begin(), std::min(answer.size(), area.size()), area.begin());
        if (CHeadSmart::Kind1Code(area).size() > area.size()) std::abort();
        CardSmart::AddPunch(area, answer[0] % 32, answer[0] % 13, 1999 + answer[0] % 100,
                            answer[0] % 24, answer[0] % 60, answer[0] & 1);
        CardSmart::AreaLines(area);
    }
    return 0;
}
