// The ID3D reader's answers: any byte stream gives frames no longer than their one-byte length
// allows, and the poll and log-record readers stay inside each frame.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "readers/id3dframe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CardBufferSource source(data, size);
    while (source.Left() > 0) {
        id3d::Frame frame;
        const id3d::ReadResult result = id3d::ReadFrame(source, frame);
        if (result == id3d::ReadResult::kNone) break;
        if (result == id3d::ReadResult::kTooLong) {
            if (frame.Length() <= id3d::kMaxData) std::abort();
            continue;
        }
        if (frame.size != frame.header + frame.Length() + 2 || frame.size > id3d::kMaxFrame)
            std::abort();
        id3d::RecordsWaiting(frame);
        std::string code, info;
        if (id3d::ParseRecord(frame, code, info) && (code.size() != 10 || info.size() != 10))
            std::abort();
    }
    return 0;
}
