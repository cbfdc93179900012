// Bytes on a DAZ485 line come from any device: whatever arrives, the receiver never holds
// more than an answer, every answer it completes is judged without reading past its end, and
// an answer it judges good reads back the same when built again.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "daz485/dazframe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using Step = daz485::CAnswerReceiver::Step;
    daz485::CAnswerReceiver rx;
    const uint8_t number = size > 0 ? data[0] & 0x1F : 1;
    const uint8_t command = size > 1 ? data[1] : 2;
    for (size_t i = 0; i < size; ++i) {
        if (rx.Feed(data[i]) != Step::kComplete) continue;
        if (rx.Size() > daz485::kMaxAnswer || rx.Size() < daz485::kAnswerOverhead) std::abort();
        for (uint8_t sequence = 0; sequence < 2; ++sequence) {
            const auto verdict =
                daz485::CheckAnswer(rx.Data(), rx.Size(), number, sequence, command);
            if (verdict != daz485::Verdict::kOk) continue;
            const size_t m = rx.Data()[daz485::kAnswerLength];
            uint8_t again[daz485::kMaxAnswer];
            const size_t n = daz485::BuildAnswer(rx.Data()[1], rx.Data()[2], rx.Data() + 4, m,
                                                 again, sizeof again);
            if (n != rx.Size() || std::memcmp(again, rx.Data(), n) != 0) std::abort();
        }
    }
    return 0;
}
