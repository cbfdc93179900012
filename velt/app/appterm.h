// CTermApp: the terminal's hardware layer between the framework's CApp and CDize (serial ports,
// output bits, watchdog; no-ops on the desktop). CDize: the terminal itself, its start-up
// order, supervision, shutdown and reload. Only the program's entry point includes this file.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/termcontext.h"
#include "core/termio.h"
#include "vireo/app/app.h"

class CBadges;
class CConfigFileTerm;
class CFileRights;
class CRS485Bus;
class CSerial;
class CServices;
class CGAICTerm;
class CGraphics;
class CTca;
class CTermScriptHost;
class CThreadTermGroup;
class CTimb;
class CUsers;
class CXDataArray;
class Eeprom;

class CThreadTermLed;

class CTermApp : public CApp {
public:
    CTermApp(const char* name, int major, int minor, int revision);
    ~CTermApp() override;

    int Init() override;
    int Exit() override;

    // The output and input words, the watchdog and the status indicator.
    CTermIo& Io() { return io_; }

protected:
    // Sleeps up to ms, waking within a tenth of a second of a shutdown request.
    static void Sleep(int ms);
    // What Exit frees once no thread uses it any more (the derived terminal's objects).
    virtual void FreeTerminalObjects() {}

private:
    std::vector<std::unique_ptr<CSerial>> ports_;
    CTermIo io_;
    std::unique_ptr<CThreadTermLed> led_;
};

class CDize : public CTermApp {
public:
    CDize();
    ~CDize() override;
    int Init() override;
    int Run() override;
    // The program's own command line, for the re-execution of a reload.
    void SetExecArgs(char** argv) { execArgs_ = argv; }

    static constexpr uint32_t kShutdownWaitMs = 120000;
    // The exit code of a reload: a supervisor (VELT_SUPERVISED set) restarts the terminal on
    // it; without one the program runs itself again.
    static constexpr int kReloadExitCode = 3;
    // The shutdown's wait reports once a round and looks at the threads every step: a stop
    // goes on as soon as the last thread has parked, not at the next whole second.
    static constexpr uint32_t kShutdownRoundMs = 10000;
    static constexpr uint32_t kShutdownStepMs = 20;

protected:
    void FreeTerminalObjects() override;

private:
    // The status screen of start-up: the text on a line, the status right-aligned with dots.
    void Show(const char* text);
    void ShowStatus(const char* status);
    // Rewrites the status of the current line in place (a running count or percentage).
    void ShowProgress(const char* status);
    void CreateStores();
    void LoadLists();
    template <class List> void LoadList(List& list, const char* title, const char* what);
    // Faults found by start-up and supervision are held by the terminal thread.
    void SetFault(int code);
    void InitThread(CThreadTermGroup* thread);
    void StartThread(CThreadTermGroup* thread);
    void Supervise();
    void WaitThreadsEnd();
    int Maintenance();
    // Brings the disk to a consistent state before power-off or restart; the log file is
    // held, and let go again by ReopenLog (the desktop process outlives it).
    void SafeSystem();
    void ReopenLog();
    // VOV:MODE 2: the remote display client becomes the display.
    void StartRemoteDisplay(CConfigFileTerm& config);

    std::unique_ptr<CConfigFileTerm> config_;
    std::unique_ptr<Eeprom> eeprom_;
    std::unique_ptr<CBadges> badges_;
    std::unique_ptr<CUsers> users_;
    std::unique_ptr<CTimb> timb_;
    std::unique_ptr<CTca> tca_;
    std::unique_ptr<CXDataArray> xdata_;
    std::unique_ptr<TermContext> context_;
    std::unique_ptr<CFileRights> files_;
    std::unique_ptr<CTermScriptHost> scriptHost_;
    std::unique_ptr<CRS485Bus> rs485_;
    std::unique_ptr<CServices> services_;
    // With VOV:MODE 2: the client (the display, owned as gr) and the window it replaced.
    CGAICTerm* remoteDisplay_ = nullptr;
    std::unique_ptr<CGraphics> localDisplay_;
    // The start-up line the punch store's check is drawing its progress on.
    std::string progressText_;
    int boot_ = 1;
    int maxObjects_ = 0;
    unsigned long lastUsed_ = 0;
    char** execArgs_ = nullptr;
};
