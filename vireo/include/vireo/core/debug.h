// CDebug: the one log of the process. Every message goes through it with a level, and leaves
// as a line to the file, the console, the line hook and syslog, each when switched on.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "vireo/core/base.h"

class CCriticalSection;
class CSocket;
namespace vireo::platform {
struct SocketAddress;
}

class CDebug {
public:
    using Hook = void (*)(const char* line);
    static constexpr int kMessageSize = 256;

    explicit CDebug(const char* prefixName);
    virtual ~CDebug();
    CDebug(const CDebug&) = delete;
    CDebug& operator=(const CDebug&) = delete;

    // Writes one character to standard output and flushes it.
    virtual void PutChar(char c);

    void Print(int level, const char* format, ...) VIREO_PRINTF(3, 4);
    void PrintV(int level, const char* format, va_list args) VIREO_PRINTF(3, 0);

    int SetLevel(int level);
    int GetLevel() const { return level_; }
    void SetFile(const char* path);
    int64_t GetFileSize();
    // The file written while file output is on; empty when it is off.
    std::string GetFileName();
    void SetNamePrefix(int flag);
    void SetTimeStamp(int flag);
    void SetConsole(int flag);
    CDebug* SetHook(Hook hook);

    // 0 when syslog is on; 1 when it could not be opened (syslog stays off).
    int OpenSyslog(const char* server, const char* facility, int level, int port);
    // Facility code (already times 8) of a facility name; 8 for any unknown name.
    static int FacilityCode(const char* name);
    // Syslog severity of a log level: the level for 0..7, else 7.
    static int Severity(int level);

    void SuspendFile();
    void ResumeFile();
    void Lock();
    void Unlock();
    std::string GetLastMessage();

private:
    // A syslog datagram waits at most this long for the socket.
    static constexpr int kSyslogWait = 100;
    void WriteLine(const char* line, size_t length);
    void SendSyslog(int level, const char* prefix, const char* colon);

    Hook hook_ = nullptr;
    int console_ = 0;
    int file_ = 0;
    std::string prefix_;
    std::atomic<int> level_{kLevelNotice};
    int syslog_ = 0;
    std::unique_ptr<CSocket> syslogSocket_;
    std::unique_ptr<vireo::platform::SocketAddress> syslogAddress_;
    bool busy_ = false;
    int facility_ = 8;
    int timeStamp_ = 1;
    int namePrefix_ = 1;
    int suspend_ = 0;
    std::unique_ptr<CCriticalSection> lock_;
    std::string fileName_;
    char message_[kMessageSize] = {};
    char lastMessage_[kMessageSize] = {};
};

// The log of the process; null before CApp::Init creates it and after CApp::Exit.
extern CDebug* gDebug;

// "%d/%m/%Y %H:%M:%S " of seconds since 1970 in the terminal's local time: the log line's stamp.
void FormatLogStamp(int64_t seconds, char* out, size_t size);
