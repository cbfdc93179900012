// Ellipses and circles of CGraphics: a walk over the rows of the box that looks the width of
// each row up in a quarter of a sine table.
#include <algorithm>
#include <array>
#include <cmath>

#include "vireo/display/graph.h"

namespace {

struct Tables {
    std::array<int, 256> sin;
    std::array<int, 256> cos;
};

// round(16384 * sin(2 pi k / 256)) and the same for the cosine.
const Tables& Trig() {
    static const Tables tables = [] {
        Tables t{};
        const double step = 2.0 * M_PI / 256.0;
        for (int k = 0; k < 256; ++k) {
            t.sin[static_cast<size_t>(k)] =
                static_cast<int>(std::lround(16384.0 * std::sin(step * k)));
            t.cos[static_cast<size_t>(k)] =
                static_cast<int>(std::lround(16384.0 * std::cos(step * k)));
        }
        return t;
    }();
    return tables;
}

} // namespace

void CGraphics::Ellipse(int x, int y, int w, int h) {
    EllipseRows(x, y, w, h, false);
}

void CGraphics::FillEllipse(int x, int y, int w, int h) {
    EllipseRows(x, y, w, h, true);
}

void CGraphics::EllipseRows(int x, int y, int w, int h, bool fill) {
    CLock guard(displayLock_);
    const Tables& t = Trig();
    const int64_t a = w / 2;
    const int64_t r = (int64_t{h} + 1) / 2;
    if (r <= 0) return;
    const int64_t left = x, right = int64_t{x} + w - 1;
    const int64_t top = y, bottom = int64_t{y} + h - 1;
    // Row i draws on rows top + i and bottom - i: only the i that reach the surface are
    // walked. Within one run the sine index only grows, as in a walk from the first row.
    const int64_t runs[2][2] = {{-top, height_ - 1 - top}, {bottom - (height_ - 1), bottom}};
    for (int run = 0; run < 2; ++run) {
        const int64_t first = std::max<int64_t>(runs[run][0], 0);
        const int64_t last = std::min<int64_t>(runs[run][1], r - 1);
        size_t k = 64;
        for (int64_t i = first; i <= last; ++i) {
            if (run == 1 && i >= runs[0][0] && i <= runs[0][1]) continue; // done in run 0
            const int64_t target = ((r - i) * 16384) / r;
            while (k < 128 && t.sin[k] > target)
                ++k;
            const int64_t p = a + ((t.cos[k] * a) >> 14);
            for (const int64_t row : {top + i, bottom - i}) {
                if (fill) {
                    Span(left + p, right - p + 1, row);
                } else {
                    Plot(left + p, row);
                    Plot(right - p, row);
                }
            }
        }
    }
}
