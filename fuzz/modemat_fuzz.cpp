// A GSM modem's answers come from the device: any byte stream gives lines no longer than the
// modem's line limit, and the listing, header, send, operator and signal readers stay inside
// each line and give values in their ranges.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gsm/smsat.h"
#include "host/modem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    modemat::LineAssembler assembler;
    for (size_t i = 0; i < size; ++i) {
        if (assembler.Feed(data[i]) != modemat::LineAssembler::kLine) continue;
        const std::string& line = assembler.Line();
        if (line.size() > modemat::kMaxLine) std::abort();
        const long index = smsat::ListIndex(line);
        if (index < -1 || index > smsat::kMaxIndex) std::abort();
        size_t total = 0;
        for (const std::string& field : smsat::HeaderFields(line)) {
            if (field.empty()) std::abort();
            total += field.size();
        }
        if (total > line.size()) std::abort();
        smsat::ClassifySendAnswer(line);
        std::string name;
        if (modemat::OperatorName(line, name) && name.size() >= line.size()) std::abort();
        int figure = -1;
        if (modemat::SignalFigure(line, figure) && (figure < 0 || figure > 999)) std::abort();
    }
    return 0;
}
