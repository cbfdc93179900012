/*
 * Keeps the pages of a display in memory, one byte per pixel, and shows them through one window
 * thread shared by all displays of the process. Drawing changes a page under displayLock_ and sets
 * dirty_; at the next refresh tick the window thread copies the shown page and presents it
 * enlarged. The same thread passes window keys to the key queue and mouse buttons to the event
 * ring. Constructor and destructor hand it a request and wait for it, the last display stopping
 * it. When the desktop is absent or lost, pages and refresh go on without windows. Where both
 * locks are needed, displayLock_ is taken before the registry lock.
 */
#include "vireo/display/graphw.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "vireo/platform/pltime.h"
#include "vireo/platform/plwindow.h"
#include "vireo/display/png.h"
#include "vireo/core/thread.h"

namespace {

using vireo::platform::OsWindow;
using vireo::platform::WindowEvent;

// Used when a default size has been set to zero or less.
constexpr int kFallbackWidth = 640;
constexpr int kFallbackHeight = 480;

// Read when a window is added, so a change affects displays created later. RegistryLock guards
// these values.
int defaultWidth = 640;
int defaultHeight = 480;
int defaultStyle = 0;
// Zero lets the screen size decide.
int defaultScale = 0;
// Atomic because the window thread reads it without the registry lock.
std::atomic<CGWindows::CloseHandler> closeHandler{nullptr};

// The palette the pages are (re)built with, shared by every window of the process.
uint8_t paletteTable[256][3];

// Guards the defaults, the palette table, the thread pointer and the window count. HandleSize
// takes it with displayLock_ held, so no display method that locks may be called under it.
CCriticalSection& RegistryLock() {
    static CCriticalSection* lock = new CCriticalSection(); // lives as long as the process
    return *lock;
}

} // namespace

// "Windows Update": owns every window of the process, runs their messages and their refresh
// timers, so drawing threads never wait for the desktop.
class CWindowThread : public CThread {
public:
    CWindowThread() : CThread(0) {
        SetClass("CWindowThread");
        CThread::SetName("Windows Update");
    }

    // Has the thread add (or remove) a window and waits until it has.
    void Submit(CGWindows* window, bool create) {
        // Shared: the thread may still be inside Post when this waiter is already done.
        auto request = std::make_shared<Request>(window, create);
        {
            CLock guard(lock_);
            requests_.push_back(request);
        }
        Wake();
        // Must not be reached on the window thread itself, for instance by deleting a display in a
        // close handler: that thread would wait for work only it can do.
        request->done.Wait(-1);
    }

    // Ends the loop and waits until the thread has left it: it closes the desktop itself,
    // and no member is destroyed while it may still touch one. A thread parked for good after
    // the desktop was lost is not joined (it never ends).
    void Stop() {
        // Set before the wake-up, so the loop finds it when it comes round.
        stop_ = true;
        Wake();
        ended_.Wait(-1);
        // The flag is read after ended_ has been posted, because until then the thread could still
        // lose the desktop and become parked.
        if (!parked_) WaitEnd();
    }
    // True when the thread stays parked to the process's end: its object must stay too.
    bool Parked() const { return parked_; }

protected:
    void Main() override;

private:
    struct Request {
        Request(CGWindows* w, bool c) : window(w), create(c) {}
        CGWindows* window;
        bool create;
        CSemaphore done{0};
    };

    // The loop sleeps either on wake_ or in the window system, depending on whether a desktop is
    // open. Waking both spares the caller from having to know which.
    void Wake() {
        wake_.Post();
        vireo::platform::WakeWindowThread();
    }
    void HandleRequests();
    void Add(CGWindows* w);
    void Remove(CGWindows* w);
    void Dispatch(const WindowEvent& e);
    void Close(CGWindows* w);
    void RunLoop();
    void LoseDesktop();
    static void ContinueHeadless(void* self);
    int MsUntilNextTick(uint64_t now) const;

    CCriticalSection lock_;
    std::vector<std::shared_ptr<Request>> requests_;
    std::vector<CGWindows*> windows_; // the window thread's own
    std::atomic<bool> stop_{false};
    std::atomic<bool> parked_{false};
    CSemaphore ended_{0};
    CSemaphore wake_{0};
    // The desktop is tried once per window thread. After a failure or a loss, further windows on
    // this thread run headless without another attempt.
    bool videoTried_ = false;
    bool videoOpen_ = false;
};

namespace {
// The thread exists while the count is above zero; both change under RegistryLock.
CWindowThread* windowThread = nullptr;
int windowCount = 0;
} // namespace

void CWindowThread::Main() {
    vireo::platform::BlockStopSignals();
    // Registered before the loop starts, since it is the loop that opens the desktop.
    vireo::platform::OnWindowSystemLost(&CWindowThread::ContinueHeadless, this);
    RunLoop();
    if (videoOpen_) vireo::platform::WindowSystemClose();
    // Comes last, because Stop goes on once this is posted.
    ended_.Post();
}

void CWindowThread::RunLoop() {
    while (!stop_) {
        HandleRequests();
        // The sleep ends at the nearest tick at the latest, so refreshes do not depend on events
        // arriving.
        const int wait = MsUntilNextTick(vireo::platform::MonotonicMillis());
        if (videoOpen_) {
            WindowEvent e;
            if (vireo::platform::NextWindowEvent(e, wait)) Dispatch(e);
        } else {
            wake_.Wait(wait);
        }
        const uint64_t now = vireo::platform::MonotonicMillis();
        for (CGWindows* w : windows_) {
            if (now < w->nextTick_) continue;
            // Counted from now and not from the missed tick, so a delayed thread paints once
            // instead of catching up in a burst.
            w->nextTick_ = now + static_cast<uint64_t>(w->refreshPeriod_.load());
            w->HandleTimer();
        }
    }
    // Answers requests that came in during the last round; their senders would otherwise wait
    // forever.
    HandleRequests();
}

// On the window thread, inside the window call that met the break (which it never returns
// to): the rest of the thread's life, headless.
void CWindowThread::ContinueHeadless(void* self) {
    auto* thread = static_cast<CWindowThread*>(self);
    // Set before ended_ is posted, so that Stop sees it and does not try to join this thread.
    thread->parked_ = true;
    thread->LoseDesktop();
    thread->RunLoop();
    thread->ended_.Post();
}

// With now = 1000, a tick due at 1040 allows a wait of 40, or kRefreshPeriod if that is shorter.
// The difference is signed, so an overdue tick turns negative and becomes 0.
int CWindowThread::MsUntilNextTick(uint64_t now) const {
    int64_t wait = CGWindows::kRefreshPeriod;
    for (const CGWindows* w : windows_)
        wait =
            std::min<int64_t>(wait, static_cast<int64_t>(w->nextTick_) - static_cast<int64_t>(now));
    return static_cast<int>(std::max<int64_t>(wait, 0));
}

void CWindowThread::HandleRequests() {
    std::vector<std::shared_ptr<Request>> pending;
    {
        CLock guard(lock_);
        // The list is taken over in one step and worked off without the lock, so other threads can
        // submit while a window is being created.
        pending.swap(requests_);
    }
    for (const auto& r : pending) {
        if (r->create)
            Add(r->window);
        else
            Remove(r->window);
        // Must be the last use of the window: once a removal is answered, the destructor goes on
        // and the object may disappear.
        r->done.Post();
    }
}

// The page keeps the default size; the window shows it scaled.
void CWindowThread::Add(CGWindows* w) {
    int width, height, scale;
    {
        // The defaults are copied so that the lock is released before HandleSize takes
        // displayLock_.
        CLock guard(RegistryLock());
        width = defaultWidth > 0 ? defaultWidth : kFallbackWidth;
        height = defaultHeight > 0 ? defaultHeight : kFallbackHeight;
        scale = defaultScale;
    }
    if (!w->headless_ && !videoTried_) {
        videoTried_ = true;
        videoOpen_ = vireo::platform::WindowSystemOpen();
        if (!videoOpen_) w->LogWarning("Desktop not available: display runs headless");
    }
    if (!w->headless_ && videoOpen_) {
        int sw = 0, sh = 0;
        if (scale == 0)
            scale = vireo::platform::ScreenSize(sw, sh)
                        ? CGWindows::ScaleForScreen(width, height, sw, sh)
                        : 1;
        w->window_ = OsWindow::Create(width * scale, height * scale);
        if (!w->window_) w->LogWarning("Window not created: display runs headless");
    }
    windows_.push_back(w);
    w->nextTick_ = vireo::platform::MonotonicMillis() + CGWindows::kRefreshPeriod;
    // Builds the pages for headless displays too. It has to precede Paint, which has nothing to
    // show until they exist.
    w->HandleSize(width, height);
    if (w->window_) {
        w->window_->Show();
        // The desktop may grant a different size from the one requested, and Paint places the page
        // by the real one.
        w->window_->GetClientSize(w->clientWidth_, w->clientHeight_);
        // Other threads consult this flag through PollKey; window_ is left to the window thread.
        w->hasWindow_ = true;
        w->Paint();
    }
}

// Leaves the list first, so neither ticks nor events reach the display again, then destroys the
// window on the thread that made it.
void CWindowThread::Remove(CGWindows* w) {
    windows_.erase(std::remove(windows_.begin(), windows_.end(), w), windows_.end());
    w->hasWindow_ = false;
    w->window_.reset();
}

// The desktop went away: every window goes, the pages and the refresh stay (headless).
void CWindowThread::LoseDesktop() {
    for (CGWindows* w : windows_) {
        w->hasWindow_ = false;
        w->window_.reset();
        w->LogWarning("Desktop lost: display runs headless");
    }
    // The windows are destroyed before the connection they belong to.
    vireo::platform::WindowSystemClose();
    videoOpen_ = false;
}

void CWindowThread::Close(CGWindows* w) {
    // With an owner that ends the program in order, the window stays to show that stop and
    // goes with the display; without one, a closed window shows nothing more and takes no
    // more keys.
    if (CGWindows::CloseHandler handler = closeHandler.load()) {
        handler();
        return;
    }
    w->hasWindow_ = false;
    w->window_.reset();
}

void CWindowThread::Dispatch(const WindowEvent& e) {
    // A quit event concerns every window that is still open; the other events are matched by
    // window id.
    if (e.type == WindowEvent::kQuit) {
        for (CGWindows* w : windows_)
            if (w->window_) Close(w);
        return;
    }
    for (CGWindows* w : windows_) {
        // An event for a window that has since closed matches nothing and is dropped.
        if (!w->window_ || w->window_->Id() != e.window) continue;
        switch (e.type) {
        case WindowEvent::kKey:
            w->HandleKey(e.key);
            break;
        case WindowEvent::kButton:
            w->HandleButton(e.button, e.x, e.y);
            break;
        case WindowEvent::kSize:
            // The page keeps its size: the window shows it at another scale.
            w->clientWidth_ = e.x;
            w->clientHeight_ = e.y;
            w->Paint();
            break;
        case WindowEvent::kExpose:
            w->Paint();
            break;
        case WindowEvent::kClose:
            Close(w);
            break;
        case WindowEvent::kQuit:
        case WindowEvent::kNone:
            break;
        }
        return;
    }
}

CGWindows::CGWindows(bool headless) : headless_(headless) {
    SetClass("CGWindows");
    SetPageCount(kPages);
    // When set, each repaint also writes the shown page to this file, even without a window.
    if (const char* shot = std::getenv("VELT_SCREENSHOT"); shot != nullptr && *shot != 0)
        screenshot_ = shot;
    CWindowThread* thread;
    {
        // Counting and starting the thread are one step, so displays created at the same time
        // share one thread.
        CLock guard(RegistryLock());
        if (windowCount++ == 0) {
            windowThread = new CWindowThread();
            windowThread->Resume();
        }
        // The number of displays alive at this moment, this one included.
        instance_ = windowCount;
        thread = windowThread;
    }
    // Sent with the registry lock released, because the thread needs it to add the window. On
    // return the pages are ready for drawing.
    thread->Submit(this, true);
}

CGWindows::~CGWindows() {
    CWindowThread* thread;
    {
        CLock guard(RegistryLock());
        thread = windowThread;
    }
    // Outside the registry lock: the window thread takes it while it builds pages.
    thread->Submit(this, false);
    CWindowThread* last = nullptr;
    {
        CLock guard(RegistryLock());
        // Counted down after the removal, so the thread outlives its last request. Clearing the
        // pointer makes a later display start a new thread.
        if (--windowCount == 0) last = std::exchange(windowThread, nullptr);
    }
    if (last != nullptr) {
        last->Stop();
        if (!last->Parked()) delete last; // joins the thread; a parked one keeps its object
    }
}

int CGWindows::SetDefaultWidth(int width) {
    CLock guard(RegistryLock());
    return std::exchange(defaultWidth, width);
}

int CGWindows::SetDefaultHeight(int height) {
    CLock guard(RegistryLock());
    return std::exchange(defaultHeight, height);
}

int CGWindows::SetDefaultStyle(int style) {
    CLock guard(RegistryLock());
    return std::exchange(defaultStyle, style);
}

int CGWindows::SetDefaultScale(int scale) {
    CLock guard(RegistryLock());
    // A scale out of range is stored as 0, which means automatic.
    return std::exchange(defaultScale, scale >= 0 && scale <= kMaxScale ? scale : 0);
}

// Takes half of the largest whole scale that fits, but at least 1, so the window leaves room
// around it. For a 640 x 480 page, a 3840 x 2160 screen fits 4 and gives 2, as far as kMaxScale
// allows; 1920 x 1080 fits 2 and gives 1.
int CGWindows::ScaleForScreen(int pageWidth, int pageHeight, int screenWidth,
                              int screenHeight) {
    if (pageWidth <= 0 || pageHeight <= 0) return 1;
    const int fits = std::min(screenWidth / pageWidth, screenHeight / pageHeight) / 2;
    return std::clamp(fits, 1, kMaxScale);
}

CGWindows::Placement CGWindows::Letterbox(int pageWidth, int pageHeight, int clientWidth,
                                          int clientHeight) {
    Placement p;
    if (pageWidth <= 0 || pageHeight <= 0) return p;
    // Whole scales keep the pixels square. A 640 x 480 page in a 1500 x 1000 area gets scale 2 and
    // starts at x = 110, y = 20. In an area smaller than the page the scale stays 1 and the
    // offsets go negative, so the middle shows.
    p.scale = std::max(1, std::min(clientWidth / pageWidth, clientHeight / pageHeight));
    p.x = (clientWidth - pageWidth * p.scale) / 2;
    p.y = (clientHeight - pageHeight * p.scale) / 2;
    return p;
}

// Returns the previous handler; null restores plain closing. The handler runs on the window
// thread, so it must not block for long.
CGWindows::CloseHandler CGWindows::SetCloseHandler(CloseHandler handler) {
    return closeHandler.exchange(handler);
}

// Periods under 10 ms are raised to 10. The tick already scheduled keeps its time, and the new
// period counts from there.
int CGWindows::SetRefreshPeriod(int ms) {
    return refreshPeriod_.exchange(std::max(ms, 10));
}

// ---- device operations ----

void CGWindows::SetPalette(int index, int r, int g, int b) {
    // Changes the shared table only. Pages already built keep the copy HandleSize made for them,
    // so their colours stay as they are.
    if (index < 0 || index > 255) return;
    CLock guard(RegistryLock());
    paletteTable[index][0] = static_cast<uint8_t>(r);
    paletteTable[index][1] = static_cast<uint8_t>(g);
    paletteTable[index][2] = static_cast<uint8_t>(b);
}

void CGWindows::PutPixels(int x, int y, int colour, int count) {
    CLock guard(displayLock_);
    int skip;
    // The stride is zero until the pages exist. The skip count does not matter here, since the
    // whole run has one colour.
    if (stride_ == 0 || !ClipRow(x, y, count, skip)) return;
    memset(Row(y) + x, colour, static_cast<size_t>(count));
    dirty_ = true;
}

void CGWindows::PutRow(int x, int y, const uint8_t* pixels, int count) {
    CLock guard(displayLock_);
    int skip;
    if (stride_ == 0 || !ClipRow(x, y, count, skip)) return;
    // When the left part is clipped, the source moves on by the same number of pixels.
    memcpy(Row(y) + x, pixels + skip, static_cast<size_t>(count));
    dirty_ = true;
}

void CGWindows::ScrollUp(int pixels) {
    CLock guard(displayLock_);
    if (stride_ == 0 || pixels <= 0) return;
    // On a page 480 high, scrolling by 14 moves 466 rows up and fills the last 14 with the paper
    // colour. Scrolling by the full height or more clears the page.
    const int n = std::min(pixels, height_);
    uint8_t* page = pages_[active_].data();
    const size_t moved = static_cast<size_t>(height_ - n) * stride_;
    // The two ranges overlap, which memcpy would not allow.
    memmove(page, page + static_cast<size_t>(n) * stride_, moved);
    memset(page + moved, GetPaper(), static_cast<size_t>(n) * stride_);
    dirty_ = true;
}

int CGWindows::PollKey() {
    // With a window the keys come from its messages; headless, the console types them.
    return hasWindow_ ? 0 : CGraphics::PollKey();
}

bool CGWindows::HasEvent() {
    CLock guard(eventLock_);
    return eventRead_ != eventWrite_;
}

int CGWindows::GetEvent(int* event) {
    // The semaphore counts the stored events. Waiting comes before locking, or HandleButton could
    // never store the awaited event. The caller's array must hold one full entry of the ring.
    eventSemaphore_.Wait(-1);
    CLock guard(eventLock_);
    memcpy(event, events_[eventRead_], sizeof events_[0]);
    eventRead_ = (eventRead_ + 1) % kEventRing;
    return 0;
}

int CGWindows::SetActivePage(int page) {
    CLock guard(displayLock_);
    // The base class checks the number against the page count; active_ changes only if it agrees.
    if (CGraphics::SetActivePage(page) != 0) return 1;
    active_ = page;
    dirty_ = true;
    return 0;
}

int CGWindows::SetDisplayPage(int page) {
    CLock guard(displayLock_);
    if (CGraphics::SetDisplayPage(page) != 0) return 1;
    shown_ = page;
    dirty_ = true;
    return 0;
}

int CGWindows::GetDisplayImage(CPageImage& image) {
    CLock guard(displayLock_);
    if (stride_ == 0) return 1;
    image.width = width_;
    image.height = height_;
    image.pixels.resize(static_cast<size_t>(width_) * height_);
    // Copied row by row because the stride may exceed the width; the padding stays out of the
    // image. The copy lets callers convert or save it without the lock.
    for (int y = 0; y < height_; ++y)
        memcpy(image.pixels.data() + static_cast<size_t>(y) * width_,
               pages_[shown_].data() + static_cast<size_t>(y) * stride_,
               static_cast<size_t>(width_));
    memcpy(image.palette, pagePalette_, sizeof pagePalette_);
    return 0;
}

int CGWindows::GetMonoFrame(uint8_t* frame, size_t size) {
    CLock guard(displayLock_);
    // The same size as MonoFrameBytes returns; a smaller buffer is refused untouched.
    const size_t bytes = (static_cast<size_t>(width_) * height_ + 7) / 8;
    if (stride_ == 0 || size < bytes) return 1;
    memset(frame, 0, bytes);
    size_t bit = 0;
    for (int y = 0; y < height_; ++y) {
        const uint8_t* row = pages_[shown_].data() + static_cast<size_t>(y) * stride_;
        // The bit counter runs on across row ends: with a width of 10, the second row starts at
        // bit 10, which is byte 1 under mask 0x20.
        for (int x = 0; x < width_; ++x, ++bit)
            if (ColourBit(row[x]) != 0) frame[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    }
    return 0;
}

// ---- window messages ----

int CGWindows::KeyCode(int vk) {
    using namespace vireo::platform;
    switch (vk) {
    case kVkLeft:
        return 19200;
    case kVkUp:
        return 18432;
    case kVkRight:
        return 19712;
    case kVkDown:
        return 20480;
    default:
        // Function keys are 256 apart: the first gives 15104, the second 15360 and the ninth
        // 17152. Other keys keep their own code.
        if (vk >= kVkF1 && vk <= kVkF9) return 15104 + 256 * (vk - kVkF1);
        return vk;
    }
}

void CGWindows::HandleKey(int virtualKey) {
    // Zero is dropped because the key methods use it for no key.
    if (virtualKey != 0) PushKey(KeyCode(virtualKey));
}

void CGWindows::HandleButton(int button, int x, int y) {
    {
        CLock guard(eventLock_);
        const int next = (eventWrite_ + 1) % kEventRing;
        if (next == eventRead_) return; // full: the oldest events are kept
        // The position is passed on as the window reported it, without conversion to page pixels.
        const int event[kEventWords] = {button == 1, button == 2, 0, x, y};
        memcpy(events_[eventWrite_], event, sizeof event);
        eventWrite_ = next;
    }
    // Posted once per stored event and not when the ring is full, so the count matches the entries
    // GetEvent can take.
    eventSemaphore_.Post();
}

void CGWindows::HandleSize(int width, int height) {
    if (width <= 0 || height <= 0) return;
    CLock guard(displayLock_);
    // An unchanged size is ignored so that the drawing survives, except the first time, when no
    // pages exist yet.
    if (width == width_ && height == height_ && stride_ != 0) return;
    SetWidth(width);
    SetHeight(height);
    // Writes the default colours into the shared table, so it must run before the table is copied
    // to pagePalette_.
    Resize();
    // Rounds up to a multiple of 4: a width of 640 stays 640 and 642 becomes 644.
    stride_ = (width + 3) & ~3;
    for (auto& page : pages_)
        page.assign(static_cast<size_t>(stride_) * height, 0);
    {
        CLock palette(RegistryLock());
        memcpy(pagePalette_, paletteTable, sizeof pagePalette_);
    }
    // The base versions keep its page numbers in step with active_ and shown_, which start again
    // at page 0.
    CGraphics::SetActivePage(0);
    CGraphics::SetDisplayPage(0);
    active_ = shown_ = 0;
    dirty_ = true;
}

void CGWindows::HandleTimer() {
    // The flag is cleared before painting: whatever is drawn during Paint sets it again and
    // appears at the next tick. Clearing it afterwards would lose that change.
    if (dirty_.exchange(false)) Paint();
}

void CGWindows::Paint() {
    // Runs on the window thread. The lock is held just for the copy, so drawing threads do not
    // wait for the conversion or the desktop.
    CPageImage image;
    if (GetDisplayImage(image) != 0) return;
    if (window_) {
        std::vector<uint32_t> rgb(image.pixels.size());
        for (size_t i = 0; i < rgb.size(); ++i) {
            const uint8_t* c = image.palette[image.pixels[i]];
            // Packs red, green and blue from the top down: an entry of {255, 255, 0} becomes
            // 0xFFFF00.
            rgb[i] = static_cast<uint32_t>(c[0]) << 16 | c[1] << 8 | c[2];
        }
        const Placement at = Letterbox(image.width, image.height, clientWidth_, clientHeight_);
        window_->Present(rgb.data(), image.width, image.height, at.x, at.y, at.scale);
    }
    if (!screenshot_.empty() && WritePng(screenshot_.c_str(), image) != 0) {
        SysError(screenshot_.c_str());
        screenshot_.clear(); // reported once, not at every repaint
    }
}
