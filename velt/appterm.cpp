#include "appterm.h"

#include <cstdlib>
#include <string>

#include "cfgterm.h"
#include "vireo/datetime.h"
#include "vireo/debug.h"
#include "vireo/graphw.h"
#include "vireo/platform/plprocess.h"
#include "vireo/sem.h"

namespace {

void OnSignal(int) {
    if (auto* app = dynamic_cast<CTermApp*>(gApp)) app->RequestShutdown();
}

// The log's level and file come from LOG:LEVEL and LOG:FILE when LOG:ENABLE is set; the
// environment (VELT_LOG_LEVEL, VELT_LOG_FILE) overrides both, for tests and diagnosis.
void ConfigureLog(CConfigFileTerm& config) {
    if (config.IsEnabled("LOG")) {
        gDebug->SetLevel(config.GetInt("LOG", "LEVEL"));
        const std::string file = config.GetString("LOG", "FILE");
        if (!file.empty()) gDebug->SetFile(file.c_str());
    }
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
    // The settings of the terminal's directory, with the defaults for every missing key.
    config_ = std::make_unique<CConfigFileTerm>(kConfigFile);
    ConfigureLog(*config_);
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
