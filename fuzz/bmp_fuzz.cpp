// BMP files from anywhere drawn on a small surface whose page is exactly its size, so a write
// outside the page is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vireo/display/graph.h"

namespace {

class PageDevice : public CGraphics {
public:
    PageDevice() : page_(kWidth * kHeight) {
        SetWidth(kWidth);
        SetHeight(kHeight);
        Resize();
    }
    void PutPixels(int x, int y, int colour, int count) override {
        int skip;
        if (ClipRow(x, y, count, skip)) memset(&page_[y * kWidth + x], colour, count);
    }
    void PutRow(int x, int y, const uint8_t* pixels, int count) override {
        int skip;
        if (ClipRow(x, y, count, skip)) memcpy(&page_[y * kWidth + x], pixels + skip, count);
    }
    void ScrollUp(int) override {}

private:
    static constexpr int kWidth = 64;
    static constexpr int kHeight = 48;
    std::vector<uint8_t> page_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static PageDevice* device = new PageDevice();
    // The first byte picks the position and scale, the rest is the file.
    if (size < 1) return 0;
    const int x = (data[0] & 7) - 2, y = (data[0] >> 3 & 3) - 1, s = (data[0] >> 5) + 1;
    device->LoadBmpData(x, y, data + 1, size - 1, s, (s & 1) + 1);
    return 0;
}
