// CTermApp: the terminal's hardware layer between the framework's CApp and CDize (serial ports,
// output bits, watchdog; no-ops on the desktop). CDize: the terminal itself, its start-up
// order, supervision, shutdown and reload.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "vireo/app/app.h"
#include "vireo/core/sem.h"

class CBadges;
class CardReader;
class CConfigFileTerm;
class CSerial;
class CTca;
class CTermScriptHost;
class CThreadTermGroup;
class CThreadTerm;
class CTimb;
class CUsers;
class Eeprom;

class CTermApp : public CApp {
public:
    CTermApp(const char* name, int major, int minor, int revision);
    ~CTermApp() override;

    int Init() override;
    int Exit() override;

    // Asks the terminal to stop in order (reload 1: start again); safe from any thread.
    void RequestShutdown(int reload = 0);
    bool ShutdownRequested() const;

    // Output port and watchdog: the desktop has neither, the state is only kept.
    void SetOutput(int mask, bool on);
    int GetOutput() const { return output_; }
    void SetWatchdog(bool kick) { watchdog_ = kick; }

protected:
    // Sleeps up to ms, waking at once on a shutdown request.
    void Sleep(int ms);

private:
    CSemaphore wake_{0};
    std::vector<std::unique_ptr<CSerial>> ports_;
    int output_ = 0;
    bool watchdog_ = false;
};

// The terminal's settings, eeprom and threads (null until created).
extern CConfigFileTerm* gConfig;
extern Eeprom* gEeprom;
// The badge list (white and black records) on BADGE:FILE, also the badge decoder.
extern CBadges* gBadges;
// The punch store.
extern CTimb* gTimb;
// The access-control tables: only when TERM:MODE has the letter A.
extern CTca* gTca;
// The maintenance logins (USER:FILE).
extern CUsers* gUsers;

// Reader n of this terminal, or null when that slot has none (or n is out of range).
CardReader* GetReader(int n);

// Brings the disk to a consistent state before power-off or restart; the log file is held.
void SafeSystem();
// Lets the log reach its file again after SafeSystem (the desktop outlives SafeSystem).
void ReopenLog();
// The FTP server: not part of this build yet; both report that and do nothing.
int StartFtp();
void StopFtp();

class CDize : public CTermApp {
public:
    CDize();
    ~CDize() override;
    int Init() override;
    int Run() override;
    // The program's own command line, for the re-execution of a reload.
    void SetExecArgs(char** argv) { execArgs_ = argv; }

    // Most threads of the table are added as their subsystems exist; each slot may stay empty.
    enum Slot {
        kMonitor,
        kTerm,
        kRdate,
        kVnc,
        kCron,
        kBattery,
        kLamp,
        kInput,
        kPinger,
        kSms,
        kProtByte,
        kSched,
        kTel,
        kSlotCount
    };
    static constexpr int kMaxReaders = 10;
    static constexpr uint32_t kShutdownWaitMs = 120000;

private:
    // The status screen of start-up: the text on a line, the status right-aligned with dots.
    void Show(const char* text);
    void ShowStatus(const char* status);
    // Rewrites the status of the current line in place (a running count or percentage).
    void ShowProgress(const char* status);
    void CreateLists();
    void LoadLists();
    template <class List> void LoadList(List& list, const char* title, const char* what);
    void CreateTerm();
    // Faults found by start-up and supervision are held by the terminal thread.
    void SetFault(int code);
    friend CardReader* GetReader(int n);
    void InitThread(CThreadTermGroup* thread);
    void StartThread(CThreadTermGroup* thread);
    void Supervise();
    void WaitThreadsEnd();
    int Maintenance();

    std::unique_ptr<CConfigFileTerm> config_;
    std::unique_ptr<Eeprom> eeprom_;
    CThreadTermGroup* slots_[kSlotCount] = {};
    CThreadTermGroup* readers_[kMaxReaders] = {};
    int nReader_ = 0;
    // The start-up line the punch store's check is drawing its progress on.
    std::string progressText_;
    int boot_ = 1;
    int maxObjects_ = 0;
    unsigned long lastUsed_ = 0;
    char** execArgs_ = nullptr;
};
