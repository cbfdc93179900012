/*
 * Runs a program's life from start to stop. Constructing a CApp registers it in gApp, so one must
 * exist before AppMain, which calls Init, SetArgs, Run and Exit on it. Init fills the shared
 * pointers gDebug, gSys and gr, and Exit destroys them in reverse. CSys adds the clock, sleep and
 * console keys.
 */
#include "vireo/app/app.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "vireo/core/debug.h"
#include "vireo/display/graph.h"
#include "vireo/platform/plconsole.h"
#include "vireo/platform/plprocess.h"
#include "vireo/platform/pltime.h"

CApp* gApp = nullptr;
CSys* gSys = nullptr;

CApp::CApp(const char* name, int major, int minor, int revision)
    : name_(name), major_(major), minor_(minor), revision_(revision) {
    SetClass("CApp");
    SetName(name);
    // Revisions 1 to 26 become a letter: 4, 7, 3 gives "4.07c". Any other revision leaves just
    // "4.07".
    if (revision > 0 && revision <= 26)
        snprintf(version_, sizeof version_, "%d.%02d%c", major, minor, 'a' + revision - 1);
    else
        snprintf(version_, sizeof version_, "%d.%02d", major, minor);
    gApp = this;
}

CApp::~CApp() {
    if (gApp == this) gApp = nullptr;
}

void CApp::SetArgs(int argc, char** argv) {
    // The array is not copied, so it must outlive the application object.
    argc_ = argc;
    argv_ = argv;
}

const char* CApp::GetArg(int i) const {
    VASSERT(i < argc_);
    return argv_[i];
}

const char* CApp::GetFullName() const {
    static char fullName[128];
    snprintf(fullName, sizeof fullName, "%s %s", name_, version_);
    return fullName;
}

int CApp::Init() {
    // The log comes first, so that whatever is created after it can report. A pointer already set
    // is kept.
    if (gDebug == nullptr) gDebug = new CDebug(GetFullName());
    if (gSys == nullptr) gSys = new CSys();
    if (gr == nullptr) gr = CreateDisplay();
    VASSERT(gr != 0);
    return 0;
}

int CApp::Exit() {
    // Each pointer goes to null before its object dies, so reports from the destructors find
    // no half-destroyed log.
    delete std::exchange(gr, nullptr);
    delete std::exchange(gSys, nullptr);
    delete std::exchange(gDebug, nullptr);
    return 0;
}

void CApp::Dump() {
    CBase::Dump();
    DumpField("argc", argc_);
    for (int i = 0; i < argc_; ++i) {
        char field[24];
        snprintf(field, sizeof field, "argv[%d]", i);
        DumpField(field, argv_[i]);
    }
}

int AppMain(int argc, char** argv) {
    vireo::platform::ProcessSetup();
    // The command line is not split: argv[1] is the whole text, words joined by one space.
    static std::string commandLine;
    static char program[] = "PRG";
    static char* args[3] = {program, nullptr, nullptr};
    for (int i = 1; i < argc; ++i) {
        if (i > 1) commandLine += ' ';
        commandLine += argv[i];
    }
    int count = 1;
    // args points into commandLine, which must not change from here on.
    if (!commandLine.empty()) args[count++] = commandLine.data();

    VASSERT(gApp != 0);
    // A non-zero result skips Run and becomes the exit code, but Exit still runs.
    int r = gApp->Init();
    gApp->SetArgs(count, args);
    if (gDebug != nullptr) gDebug->Print(kLevelInfo, "%s - Started. (DEBUG)", gApp->GetFullName());
    if (r == 0) r = gApp->Run();
    if (gDebug != nullptr) gDebug->Print(kLevelInfo, "%s - Stopped(%d).", gApp->GetFullName(), r);
    gApp->Exit();
    return r;
}

CSys::CSys() : startTick_(GetTickCount()) {
    SetClass("CSys");
}

uint32_t CSys::GetTickCount() {
    return vireo::platform::TickCount();
}

void CSys::Sleep(uint32_t ms) {
    vireo::platform::SleepMs(ms);
}

uint32_t CSys::GetUptime() const {
    // Unsigned subtraction survives one wrap of the tick: start 4294967000, now 704 gives 1000 ms,
    // so 1 second.
    return (GetTickCount() - startTick_) / 1000;
}

void CSys::GetMemory(unsigned long& total, unsigned long& free) {
    total = 4177920;
    free = 1048576;
}

int CSys::KbHit() {
    return vireo::platform::ConsoleKeyWaiting() ? 1 : 0;
}

int CSys::GetCh() {
    for (;;) {
        // A negative result means no key yet, so it polls every 100 ms.
        int key = vireo::platform::ConsoleReadKey();
        if (key >= 0) return key;
        Sleep(100);
    }
}
