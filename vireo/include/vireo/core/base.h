// CBase: root of the framework's objects, with a class name, an object name, a debug level
// and the reporting operations that feed the log at fixed levels.
#pragma once
#include <atomic>
#include <cstdarg>
#include <memory>

#include "vireo/core/baseerr.h"

#define VIREO_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

namespace vireo::platform {
class OsHandle;
}

// Levels of the log: a lower number is more important.
enum LogLevel {
    kLevelAlways = 0,
    kLevelError = 3,
    kLevelWarning = 4,
    kLevelNotice = 5,
    kLevelInfo = 6,
    kLevelDebug = 7,
    kLevelVerbose = 8,
    kLevelTrace = 10,
};

class CBase {
public:
    static constexpr int kNameSize = 32;

    CBase();
    virtual ~CBase();
    CBase(const CBase&) = delete;
    CBase& operator=(const CBase&) = delete;

    virtual void Dump();

    void SetClass(const char* name);
    const char* GetClass() const { return className_; }
    void SetName(const char* name);
    const char* GetName() const { return objectName_; }
    int SetDebug(int level);
    int GetDebug() const { return debugLevel_; }

    void Debug(int level, const char* format, ...) const VIREO_PRINTF(3, 4);
    void LogError(const char* format, ...) const VIREO_PRINTF(2, 3);
    void LogWarning(const char* format, ...) const VIREO_PRINTF(2, 3);
    void LogNotice(const char* format, ...) const VIREO_PRINTF(2, 3);
    void LogInfo(const char* format, ...) const VIREO_PRINTF(2, 3);
    void LogDebug(const char* format, ...) const VIREO_PRINTF(2, 3);
    void LogVerbose(const char* format, ...) const VIREO_PRINTF(2, 3);
    // Reports the failure of a system call with errno, its text and what failed.
    void SysError(const char* what) const;

    void DumpField(const char* field, const char* value) const;
    void DumpField(const char* field, int value) const;
    void DumpField(const char* field, unsigned long value) const;

    static int GetGlobalDebug();
    static int SetGlobalDebug(int level);
    static int GetDefaultDebug();
    static int SetDefaultDebug(int level);
    static int GetObjectCount();

private:
    void Report(int level, const char* format, va_list args) const VIREO_PRINTF(3, 0);

    const char* className_;
    char objectName_[kNameSize];
    int debugLevel_;

    static std::atomic<int> globalDebug_;
    static std::atomic<int> defaultDebug_;
    static std::atomic<int> objectCount_;
};

// Owner of one operating-system handle (null when none), closed when the owner is destroyed.
class CHandle : public virtual CBase {
public:
    CHandle();
    explicit CHandle(std::unique_ptr<vireo::platform::OsHandle> handle);
    ~CHandle() override;

protected:
    vireo::platform::OsHandle* GetHandle() const { return handle_.get(); }
    void SetHandle(std::unique_ptr<vireo::platform::OsHandle> handle);

private:
    std::unique_ptr<vireo::platform::OsHandle> handle_;
};
