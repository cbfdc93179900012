// ProtAccess, ProtSettings, ProtTargets: what the host's commands act on and how, handed to the
// protocol engine so that its command table runs on objects that the caller (or a test) owns.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

class CBadges;
class CConfigFile;
class CFileGate;
class CXDataArray;
class CTimb;
class TunnelConsole;

// The access-control tables as the host's commands change them; the terminal's implementation
// forwards to CTca. Each operation answers 0 when done.
class ProtAccess {
public:
    static constexpr int kEmployeeSize = 59;
    static constexpr int kVisitorSize = 14;

    virtual ~ProtAccess() = default;
    virtual bool IsInitialised() = 0;
    virtual void SetInitialised(bool on) = 0;
    // table: 'T' terminals, 'S' weekly, 'F' holidays, 'G' daily profiles.
    virtual int WriteTable(char table, const char* record) = 0;
    virtual int ClearTable(char table) = 0;
    virtual int PutEmployee(const uint8_t* record) = 0;
    virtual int PurgeEmployees() = 0;
    virtual int PutVisitor(const uint8_t* record) = 0;
    virtual int PurgeVisitors() = 0;
};

// The settings the commands read once, when the engine is configured.
struct ProtSettings {
    int delayNoTimb = 100;                 // PROTBYTE:DELAYNOTIMB
    int timerOnline = 5000;                // PROTBYTE:TIMERONLINE
    int tzProt = 0;                        // TIME:TZPROT
    std::string servTz = "ECT-1ECD";       // TIME:SERVTZ
    std::string servStartDst = "00350200"; // TIME:SERVSDST
    std::string servEndDst = "01050300";   // TIME:SERVEDST
    int listLen = 5;                       // BADGE:LISTLEN (code length of list records)
    int badgeLen = 5;                      // BADGE:LEN (code length of access-control punches)
    std::string fullName = "term";         // the "R" answer
    std::string dir = ".";                 // the terminal's directory ("online.txt")
    int requestWaitMs = 120000;            // how long a script waits for the host's answer
};

// The objects the commands change; null when the terminal has none (the command then reports
// and changes nothing). Access tables present means access-control mode.
struct ProtTargets {
    CTimb* timb = nullptr;
    CBadges* badges = nullptr;
    ProtAccess* access = nullptr;
    CConfigFile* config = nullptr;
    // The extra-data tables ("A").
    CXDataArray* xdata = nullptr;
    // Who may do what to a file the host names in a transfer (null: the name rule of the
    // current directory alone).
    const CFileGate* files = nullptr;
    // "*X": answered first, then this (the terminal's reload request).
    std::function<void()> reload;
    // The monitor behind the host's tunnel (not owned): a session per opening, with its own
    // login. Null: keys are taken but nothing runs.
    TunnelConsole* console = nullptr;
    // Told 1 while the engine speaks version 5 and 0 otherwise, at once and at every switch:
    // start-up keeps the script variable CRYPT with it.
    std::function<void(int crypt)> crypt;
};
