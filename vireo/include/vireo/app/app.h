// CApp: the one application object with its Init / Run / Exit order, and CSys, the small
// system object (tick, sleep, up-time, memory figures, console keys).
#pragma once
#include <cstdint>

#include "vireo/core/base.h"

class CApp : public CBase {
public:
    CApp(const char* name, int major, int minor, int revision);
    ~CApp() override;

    void Dump() override;
    virtual int Init();
    virtual int Exit();
    virtual int Run() = 0;

    void SetArgs(int argc, char** argv);
    int GetArgc() const { return argc_; }
    const char* GetArg(int i) const;
    int GetMajor() const { return major_; }
    int GetMinor() const { return minor_; }
    int GetRevision() const { return revision_; }
    const char* GetVersion() const { return version_; }
    const char* GetAppName() const { return name_; }
    // "name version", in one shared buffer: copy it to keep it.
    const char* GetFullName() const;

private:
    const char* name_;
    int argc_ = 0;
    char** argv_ = nullptr;
    int major_;
    int minor_;
    int revision_;
    char version_[16];
};

// The application object, set before main runs.
extern CApp* gApp;

// The program's entry point for every application: builds the arguments, calls Init, Run and
// Exit in order and returns the exit code.
int AppMain(int argc, char** argv);

class CSys : public CBase {
public:
    CSys();
    static const char* GetOSName() { return "WIN32"; }
    static uint32_t GetTickCount();
    static void Sleep(uint32_t ms);
    uint32_t GetUptime() const;
    static void GetMemory(unsigned long& total, unsigned long& free);
    static int KbHit();
    static int GetCh();

private:
    uint32_t startTick_;
};

extern CSys* gSys;
