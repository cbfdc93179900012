// The vt100 escape parser: any bytes, on a small and a one-cell screen, must keep the cursor
// on the screen and every cell inside the grid.
#include <cstdint>
#include <cstdlib>

#include "vireo/display/vtscreen.h"

namespace {

class CheckingSink : public CVtSink {
public:
    CheckingSink(int rows, int columns) : rows_(rows), columns_(columns) {}
    void DrawCell(int row, int column, uint8_t, int attributes) override {
        if (row < 0 || row >= rows_ || column < 0 || column >= columns_) std::abort();
        if (attributes & ~0xF) std::abort();
    }

private:
    int rows_;
    int columns_;
};

void Run(int rows, int columns, const uint8_t* data, size_t size) {
    CheckingSink sink(rows, columns);
    CVtScreen screen(rows, columns, &sink);
    for (size_t i = 0; i < size; ++i) {
        screen.Feed(data[i]);
        if (screen.CursorRow() < 0 || screen.CursorRow() >= rows || screen.CursorColumn() < 0 ||
            screen.CursorColumn() >= columns)
            std::abort();
    }
    if (screen.Text().size() > static_cast<size_t>(rows) * (columns + 1)) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Run(4, 10, data, size);
    Run(1, 1, data, size);
    return 0;
}
