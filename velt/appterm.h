// CTermApp: the terminal's application class, between the framework's CApp and the
// terminal's own CDize; it owns the shutdown request that the signals and the monitor raise.
#pragma once
#include <atomic>
#include <memory>

#include "vireo/app.h"

class CConfigFileTerm;
class CSemaphore;

class CTermApp : public CApp {
public:
    CTermApp(const char* name, int major, int minor, int revision);
    ~CTermApp() override;

    int Init() override;
    int Run() override;

    // Asks the terminal to stop in order; safe from any thread.
    void RequestShutdown();
    bool ShutdownRequested() const { return shutdown_; }
    // The settings store on config.ini in the terminal's directory; null before Init.
    CConfigFileTerm* GetConfig() { return config_.get(); }

    static constexpr const char* kConfigFile = "config.ini";

private:
    std::unique_ptr<CSemaphore> wake_;
    std::unique_ptr<CConfigFileTerm> config_;
    std::atomic<bool> shutdown_{false};
};

// The terminal itself.
class CDize : public CTermApp {
public:
    CDize();
};
