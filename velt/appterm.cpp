#include "appterm.h"

#include <cstdlib>

#include "vireo/datetime.h"
#include "vireo/debug.h"
#include "vireo/graphw.h"
#include "vireo/platform/plprocess.h"
#include "vireo/sem.h"

namespace {

void OnSignal(int) {
    if (auto* app = dynamic_cast<CTermApp*>(gApp)) app->RequestShutdown();
}

// The log's level and file come from the environment until the configuration store exists
// (it then takes them from LOG:LEVEL and LOG:FILE).
void ConfigureLog() {
    if (const char* level = std::getenv("VELT_LOG_LEVEL")) gDebug->SetLevel(std::atoi(level));
    if (const char* file = std::getenv("VELT_LOG_FILE")) gDebug->SetFile(file);
    gDebug->SetConsole(1);
    gDebug->SetNamePrefix(0);
}

} // namespace

CTermApp::CTermApp(const char* name, int major, int minor, int revision)
    : CApp(name, major, minor, revision), wake_(std::make_unique<CSemaphore>(0)) {
    SetClass("CTermApp");
}

CTermApp::~CTermApp() = default;

int CTermApp::Init() {
    // The terminal's display is 320 x 240 pixels.
    CGWindows::SetDefaultWidth(320);
    CGWindows::SetDefaultHeight(240);
    CApp::Init();
    ConfigureLog();
    // The terminal's clock keeps its offset from the machine's clock in its own directory.
    LoadClockOffset(kClockOffsetFile);
    vireo::platform::OnShutdownSignal(OnSignal);
    return 0;
}

int CTermApp::Run() {
    while (!shutdown_)
        wake_->Wait(1000);
    LogInfo("Exit");
    return 0;
}

void CTermApp::RequestShutdown() {
    shutdown_ = true;
    wake_->Post();
}

CDize::CDize() : CTermApp("VELT2500 Beta", 12, 1, 3) {
    SetClass("CDize");
}
