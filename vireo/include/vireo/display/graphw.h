// CGWindows: the display device of the desktop build, two 8-bit pages with a 256-colour
// palette shown in a frameless window (or kept headless) and refreshed every 200 ms.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vireo/display/graph.h"
#include "vireo/core/sem.h"

namespace vireo::platform {
class OsWindow;
}

class CGWindows : public CGraphics {
public:
    static constexpr int kPages = 2;
    static constexpr int kEventRing = 16;
    static constexpr int kEventWords = 5;
    static constexpr int kRefreshPeriod = 200;

    // A window on the desktop; headless (the same pages, no window) when asked or when no
    // window can be opened.
    explicit CGWindows(bool headless);
    ~CGWindows() override;

    void SetPalette(int index, int r, int g, int b) override;
    void PutPixels(int x, int y, int colour, int count) override;
    void PutRow(int x, int y, const uint8_t* pixels, int count) override;
    void ScrollUp(int pixels) override;
    int PollKey() override;
    bool HasEvent() override;
    int GetEvent(int* event) override;
    int SetDisplayPage(int page) override;
    int SetActivePage(int page) override;
    int GetDisplayImage(CPageImage& image) override;
    // The display page through the colour-bit table.
    int GetMonoFrame(uint8_t* frame, size_t size) override;

    // Process-wide defaults for the next window; each returns the previous value.
    static int SetDefaultWidth(int width);
    static int SetDefaultHeight(int height);
    static int SetDefaultStyle(int style);
    // Whole-number scale the next window shows its pages at (0: chosen from the screen's
    // size, see ScaleForScreen); values outside 0..kMaxScale count as 0.
    static int SetDefaultScale(int scale);
    static constexpr int kMaxScale = 8;
    // The scale a page gets on a screen: the largest whole number that keeps the window
    // within half the screen each way, at least 1.
    static int ScaleForScreen(int pageWidth, int pageHeight, int screenWidth, int screenHeight);
    // Where a page goes in a window's client area: the largest whole-number scale that fits
    // (at least 1), centred; the rest is left black (letterbox).
    struct Placement {
        int x = 0, y = 0, scale = 1;
    };
    static Placement Letterbox(int pageWidth, int pageHeight, int clientWidth, int clientHeight);
    // Called on the window thread when the user closes a window or the desktop asks the
    // program to end: the owner decides what ending means (the terminal's orderly stop).
    // Returns the previous handler; none set, a closed window simply goes.
    using CloseHandler = void (*)();
    static CloseHandler SetCloseHandler(CloseHandler handler);

    int GetInstance() const { return instance_; }
    bool HasWindow() const { return hasWindow_; }
    bool IsDirty() const { return dirty_; }
    // The period of the refresh timer in ms (at least 10); returns the previous one.
    int SetRefreshPeriod(int ms);

    // The key code a virtual key of the window gives: PC BIOS codes for the arrows and F1
    // to F9, the virtual key itself for the others.
    static int KeyCode(int virtualKey);

    // The window's messages; the window thread calls them, tests may too.
    void HandleKey(int virtualKey);
    void HandleButton(int button, int x, int y);
    void HandleSize(int width, int height);
    // The timer: a repaint when the pages changed since the last one.
    void HandleTimer();
    // Copies the display page to the window and, when VELT_SCREENSHOT names a file, there.
    void Paint();

private:
    friend class CWindowThread;
    uint8_t* Row(int y) { return pages_[active_].data() + static_cast<size_t>(y) * stride_; }

    std::unique_ptr<vireo::platform::OsWindow> window_; // used on the window thread only
    int clientWidth_ = 0, clientHeight_ = 0;            // the window's, window thread only
    std::atomic<bool> hasWindow_{false};
    bool headless_;
    int instance_ = 0;
    std::vector<uint8_t> pages_[kPages];
    int stride_ = 0;
    int active_ = 0;
    int shown_ = 0;
    uint8_t pagePalette_[256][3] = {};
    std::atomic<bool> dirty_{false};
    std::atomic<int> refreshPeriod_{kRefreshPeriod};
    uint64_t nextTick_ = 0;
    std::string screenshot_;

    CCriticalSection eventLock_;
    CSemaphore eventSemaphore_{0};
    int events_[kEventRing][kEventWords] = {};
    int eventWrite_ = 0;
    int eventRead_ = 0;
};
