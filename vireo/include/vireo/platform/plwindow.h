// Desktop windows: a frameless window that shows a picture, and the keyboard, mouse and size
// messages of all windows. Every call except WindowSystemWanted and WakeWindowThread must
// come from the one thread that owns the windows.
#pragma once
#include <cstdint>
#include <memory>

namespace vireo::platform {

// Key codes of the window messages follow the PC desktop's virtual keys.
enum VirtualKey : int {
    kVkBack = 0x08,
    kVkTab = 0x09,
    kVkReturn = 0x0D,
    kVkShift = 0x10,
    kVkControl = 0x11,
    kVkMenu = 0x12,
    kVkPause = 0x13,
    kVkCapital = 0x14,
    kVkEscape = 0x1B,
    kVkSpace = 0x20,
    kVkPrior = 0x21,
    kVkNext = 0x22,
    kVkEnd = 0x23,
    kVkHome = 0x24,
    kVkLeft = 0x25,
    kVkUp = 0x26,
    kVkRight = 0x27,
    kVkDown = 0x28,
    kVkInsert = 0x2D,
    kVkDelete = 0x2E,
    kVkNumpad0 = 0x60,
    kVkMultiply = 0x6A,
    kVkAdd = 0x6B,
    kVkSubtract = 0x6D,
    kVkDecimal = 0x6E,
    kVkDivide = 0x6F,
    kVkF1 = 0x70,
    kVkF9 = 0x78,
    kVkF12 = 0x7B,
};

struct WindowEvent {
    enum Type { kNone, kKey, kButton, kSize, kExpose, kClose, kQuit };
    Type type = kNone;
    uint32_t window = 0; // OsWindow::Id() of the window it is for
    int key = 0;         // kKey: virtual key
    int button = 0;      // kButton: 1 left, 2 right
    int x = 0, y = 0;    // kButton: client coordinates; kSize: new client width and height
};

class OsWindow {
public:
    // A window of the given client size that the user may resize, not shown yet; null when it
    // cannot be created.
    static std::unique_ptr<OsWindow> Create(int width, int height);
    virtual ~OsWindow() = default;

    virtual uint32_t Id() const = 0;
    virtual void GetClientSize(int& width, int& height) const = 0;
    // Brings the window to the front, shows it and gives it the keyboard.
    virtual void Show() = 0;
    // Shows a picture of 0x00RRGGBB pixels, top row first, each pixel as a square of scale
    // by scale, its top-left corner at (x, y) of the client area; the rest of the area black.
    virtual void Present(const uint32_t* pixels, int width, int height, int x, int y,
                         int scale) = 0;
};

// The size of the desktop's screen; false when it is not known. Window thread only.
bool ScreenSize(int& width, int& height);
// True when a desktop is there to open windows on: DISPLAY or WAYLAND_DISPLAY is set and
// VELT_DISPLAY is not "none".
bool WindowSystemWanted();
// Connects the calling thread to the desktop; false when that fails. The calling thread
// never takes the process's stop signals afterwards (they belong to the signal watcher).
bool WindowSystemOpen();
// Ends the connection. After a loss it only forgets the desktop (nothing can be sent to it).
void WindowSystemClose();
// True once the desktop's connection broke (its server stopped): no window call reaches it
// any more, and the windows' owner goes on without them.
bool WindowSystemLost();
// The break is met inside a window call, from which the thread must never return: it runs
// handler(argument) instead (say, its own loop without the desktop) and, once that returns,
// stays parked until the process ends. Set by the thread that owns the windows, before
// WindowSystemOpen.
void OnWindowSystemLost(void (*handler)(void* argument), void* argument);
// Waits up to timeoutMs for the next message of any window; false when none came (or the
// wait was woken).
bool NextWindowEvent(WindowEvent& event, int timeoutMs);
// Ends a NextWindowEvent wait early; callable from any thread.
void WakeWindowThread();
// Keeps the calling thread off SIGINT and SIGTERM.
void BlockStopSignals();

} // namespace vireo::platform
