// Desktop windows on SDL2: a borderless window whose surface receives the picture, and SDL's
// event queue turned into the window messages the display understands.
#include "vireo/platform/plwindow.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace vireo::platform {

namespace {

// Other threads only wake the window thread; the lock keeps a wake-up from pushing into SDL's
// queue while the window thread is tearing SDL down.
std::mutex videoLock;
bool videoOpen = false; // under videoLock

// Set when the X server's connection broke. Xlib's default answer to that is exit(1) on the
// spot; the terminal would lose its punches' last confirmations and its orderly stop. Nor may
// the thread return into the toolkit: Xlib hands out no more request buffers and the toolkit's
// calls would write through null. So the thread that met the break never goes back: it runs
// the owner's loss handler (the window thread's loop, headless) and then parks for good.
std::atomic<bool> desktopLost{false};
void (*lossHandler)(void*) = nullptr;
void* lossArgument = nullptr;

[[noreturn]] void OnDisplayBroken(Display* display, void*) {
    desktopLost = true;
    // Xlib keeps the connection locked for this thread, expecting the process to end here;
    // the libraries' clean-up at the real end would otherwise wait for it for ever.
    XUnlockDisplay(display);
    if (lossHandler != nullptr) lossHandler(lossArgument);
    for (;;)
        pause();
}

// Xlib's own report of the loss would end the process: this one only takes note.
int OnDisplayError(Display*) {
    desktopLost = true;
    return 0;
}

Display* guarded = nullptr; // the connection whose loss is caught; window thread only

// Once per connection: an X server that goes away must not end the process.
void GuardAgainstDisplayLoss(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return;
    if (info.info.x11.display == guarded) return;
    guarded = info.info.x11.display;
    XSetIOErrorHandler(OnDisplayError);
    XSetIOErrorExitHandler(guarded, OnDisplayBroken, nullptr);
}

class SdlWindow : public OsWindow {
public:
    explicit SdlWindow(SDL_Window* window) : window_(window) {}
    // A window of a desktop that is gone is left alone: its connection is dead.
    ~SdlWindow() override {
        if (!desktopLost) SDL_DestroyWindow(window_);
    }

    uint32_t Id() const override { return SDL_GetWindowID(window_); }
    void GetClientSize(int& width, int& height) const override {
        SDL_GetWindowSize(window_, &width, &height);
    }
    void Show() override {
        SDL_ShowWindow(window_);
        SDL_RaiseWindow(window_);
    }
    void Present(const uint32_t* pixels, int width, int height, int x, int y,
                 int scale) override {
        SDL_Surface* target = SDL_GetWindowSurface(window_);
        if (target == nullptr || width <= 0 || height <= 0 || scale <= 0) return;
        SDL_Surface* source = SDL_CreateRGBSurfaceWithFormatFrom(
            const_cast<uint32_t*>(pixels), width, height, 32, width * 4, SDL_PIXELFORMAT_RGB888);
        if (source == nullptr) return;
        SDL_FillRect(target, nullptr, SDL_MapRGB(target->format, 0, 0, 0));
        SDL_Rect area{x, y, width * scale, height * scale};
        // A whole-number stretch of a surface blit repeats pixels (nearest, no smoothing).
        if (scale == 1)
            SDL_BlitSurface(source, nullptr, target, &area);
        else
            SDL_BlitScaled(source, nullptr, target, &area);
        SDL_FreeSurface(source);
        SDL_UpdateWindowSurface(window_);
    }

private:
    SDL_Window* window_;
};

struct KeyPair {
    SDL_Keycode sdl;
    int vk;
};

// Keys whose virtual key is not their character.
constexpr KeyPair kKeys[] = {
    {SDLK_BACKSPACE, kVkBack},
    {SDLK_TAB, kVkTab},
    {SDLK_RETURN, kVkReturn},
    {SDLK_KP_ENTER, kVkReturn},
    {SDLK_ESCAPE, kVkEscape},
    {SDLK_SPACE, kVkSpace},
    {SDLK_LSHIFT, kVkShift},
    {SDLK_RSHIFT, kVkShift},
    {SDLK_LCTRL, kVkControl},
    {SDLK_RCTRL, kVkControl},
    {SDLK_LALT, kVkMenu},
    {SDLK_RALT, kVkMenu},
    {SDLK_PAUSE, kVkPause},
    {SDLK_CAPSLOCK, kVkCapital},
    {SDLK_PAGEUP, kVkPrior},
    {SDLK_PAGEDOWN, kVkNext},
    {SDLK_END, kVkEnd},
    {SDLK_HOME, kVkHome},
    {SDLK_LEFT, kVkLeft},
    {SDLK_UP, kVkUp},
    {SDLK_RIGHT, kVkRight},
    {SDLK_DOWN, kVkDown},
    {SDLK_INSERT, kVkInsert},
    {SDLK_DELETE, kVkDelete},
    {SDLK_KP_MULTIPLY, kVkMultiply},
    {SDLK_KP_PLUS, kVkAdd},
    {SDLK_KP_MINUS, kVkSubtract},
    {SDLK_KP_PERIOD, kVkDecimal},
    {SDLK_KP_DIVIDE, kVkDivide},
    {SDLK_SEMICOLON, 0xBA},
    {SDLK_EQUALS, 0xBB},
    {SDLK_COMMA, 0xBC},
    {SDLK_MINUS, 0xBD},
    {SDLK_PERIOD, 0xBE},
    {SDLK_SLASH, 0xBF},
    {SDLK_BACKQUOTE, 0xC0},
    {SDLK_LEFTBRACKET, 0xDB},
    {SDLK_BACKSLASH, 0xDC},
    {SDLK_RIGHTBRACKET, 0xDD},
    {SDLK_QUOTE, 0xDE},
};

int VirtualKeyOf(SDL_Keycode key) {
    if (key >= SDLK_a && key <= SDLK_z) return 'A' + (key - SDLK_a);
    if (key >= SDLK_0 && key <= SDLK_9) return '0' + (key - SDLK_0);
    if (key >= SDLK_F1 && key <= SDLK_F12) return kVkF1 + (key - SDLK_F1);
    if (key >= SDLK_KP_1 && key <= SDLK_KP_9) return kVkNumpad0 + 1 + (key - SDLK_KP_1);
    if (key == SDLK_KP_0) return kVkNumpad0;
    for (const KeyPair& k : kKeys)
        if (k.sdl == key) return k.vk;
    return 0;
}

bool Translate(const SDL_Event& e, WindowEvent& out) {
    switch (e.type) {
    case SDL_KEYDOWN:
        out.type = WindowEvent::kKey;
        out.window = e.key.windowID;
        out.key = VirtualKeyOf(e.key.keysym.sym);
        return out.key != 0;
    case SDL_MOUSEBUTTONDOWN:
        if (e.button.button != SDL_BUTTON_LEFT && e.button.button != SDL_BUTTON_RIGHT) return false;
        out.type = WindowEvent::kButton;
        out.window = e.button.windowID;
        out.button = e.button.button == SDL_BUTTON_LEFT ? 1 : 2;
        out.x = e.button.x;
        out.y = e.button.y;
        return true;
    case SDL_WINDOWEVENT:
        out.window = e.window.windowID;
        switch (e.window.event) {
        case SDL_WINDOWEVENT_SIZE_CHANGED:
            out.type = WindowEvent::kSize;
            out.x = e.window.data1;
            out.y = e.window.data2;
            return true;
        case SDL_WINDOWEVENT_EXPOSED:
            out.type = WindowEvent::kExpose;
            return true;
        case SDL_WINDOWEVENT_CLOSE:
            out.type = WindowEvent::kClose;
            return true;
        default:
            return false;
        }
    case SDL_QUIT:
        // The desktop asks the whole program to end (its last window closed, session end).
        out.type = WindowEvent::kQuit;
        return true;
    default:
        return false;
    }
}

} // namespace

std::unique_ptr<OsWindow> OsWindow::Create(int width, int height) {
    SDL_Window* window = SDL_CreateWindow("", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                          width, height, SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIDDEN);
    if (window == nullptr) return nullptr;
    GuardAgainstDisplayLoss(window);
    return std::make_unique<SdlWindow>(window);
}

bool ScreenSize(int& width, int& height) {
    SDL_DisplayMode mode;
    if (SDL_GetDesktopDisplayMode(0, &mode) != 0 || mode.w <= 0 || mode.h <= 0) return false;
    width = mode.w;
    height = mode.h;
    return true;
}

bool WindowSystemWanted() {
    const char* mode = std::getenv("VELT_DISPLAY");
    if (mode != nullptr && std::strcmp(mode, "none") == 0) return false;
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 != nullptr && *x11 != 0) || (wayland != nullptr && *wayland != 0);
}

void BlockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool WindowSystemOpen() {
    BlockStopSignals();
    // The process's own watcher handles the stop signals; SDL must not take them over.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    // A desktop program leaves the screen saver to the desktop.
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    // The window shows one small bitmap: the X server's own image transfer does, without a GL
    // driver and its threads in the process.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return false;
    std::lock_guard<std::mutex> guard(videoLock);
    videoOpen = true;
    return true;
}

bool WindowSystemLost() {
    return desktopLost;
}

void OnWindowSystemLost(void (*handler)(void* argument), void* argument) {
    lossHandler = handler;
    lossArgument = argument;
}

void WindowSystemClose() {
    {
        std::lock_guard<std::mutex> guard(videoLock);
        if (!videoOpen) return;
        videoOpen = false;
    }
    // A broken connection cannot be closed in order: what SDL holds for it stays.
    if (desktopLost) return;
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    // Only a full quit lets SDL release what video brought along (its desktop bus link, its
    // hints); the sound device, when open, keeps SDL up until the process ends.
    if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0) SDL_Quit();
}

bool NextWindowEvent(WindowEvent& event, int timeoutMs) {
    SDL_Event e;
    if (SDL_WaitEventTimeout(&e, timeoutMs < 0 ? 0 : timeoutMs) == 0) return false;
    event = WindowEvent{};
    return Translate(e, event);
}

void WakeWindowThread() {
    std::lock_guard<std::mutex> guard(videoLock);
    if (!videoOpen || desktopLost) return;
    SDL_Event e{};
    e.type = SDL_USEREVENT;
    SDL_PushEvent(&e);
}

} // namespace vireo::platform
