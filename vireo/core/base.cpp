/*
 * Gives each object a class name, an object name and a way into the log held by gDebug. The Log
 * methods filter on the log's own level and go through Report, while Debug also needs the object's
 * level or the global one to admit the message. The debug levels and the object count are atomics
 * shared by all threads. CHandle adds ownership of one operating system handle.
 */
#include "vireo/core/base.h"

#include <cstdio>
#include <cstring>

#include "vireo/core/debug.h"
#include "vireo/platform/plprocess.h"
#include "vireo/platform/plthread.h"

std::atomic<int> CBase::globalDebug_{0};
std::atomic<int> CBase::defaultDebug_{0};
std::atomic<int> CBase::objectCount_{0};

CBase::CBase() : className_("CBase"), debugLevel_(defaultDebug_) {
    snprintf(objectName_, sizeof objectName_, "At %p", static_cast<void*>(this));
    ++objectCount_;
}

CBase::~CBase() {
    --objectCount_;
    // className_ still holds the name last set, so a CApp is traced as "CApp::~CApp()" even from
    // this base destructor.
    Debug(kLevelTrace, "~%s()", className_);
}

void CBase::SetClass(const char* name) {
    VASSERT(name != 0);
    // Just the pointer is kept, so the name must outlive the object, as a literal does.
    className_ = name;
}

void CBase::SetName(const char* name) {
    VASSERT(strlen(name) < sizeof(objectName_));
    strcpy(objectName_, name);
}

int CBase::SetDebug(int level) {
    int old = debugLevel_;
    debugLevel_ = level;
    return old;
}

// Needs gDebug set, which the Log methods test first. Text beyond kMessageSize is cut.
void CBase::Report(int level, const char* format, va_list args) const {
    // Formatted before the log's lock is taken, so threads only queue for the output itself.
    char message[CDebug::kMessageSize];
    vsnprintf(message, sizeof message, format, args);
    gDebug->Print(level, "%s: %s", className_, message);
}

void CBase::Debug(int level, const char* format, ...) const {
    // Either level is enough: with the object at 0 and the global level at 3, a level 2 message
    // passes.
    if (level > debugLevel_ && level > globalDebug_) return;
    if (gDebug == nullptr || gDebug->GetLevel() < kLevelDebug) return;
    char message[CDebug::kMessageSize];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    gDebug->Print(kLevelDebug, "%s::%s", className_, message);
}

// The level is tested before any formatting, so a filtered message costs little.
#define VIREO_LOG_AT(Name, level)                                                                  \
    void CBase::Name(const char* format, ...) const {                                              \
        if (gDebug == nullptr || gDebug->GetLevel() < (level)) return;                             \
        va_list args;                                                                              \
        va_start(args, format);                                                                    \
        Report(level, format, args);                                                               \
        va_end(args);                                                                              \
    }
VIREO_LOG_AT(LogError, kLevelError)
VIREO_LOG_AT(LogWarning, kLevelWarning)
VIREO_LOG_AT(LogNotice, kLevelNotice)
VIREO_LOG_AT(LogInfo, kLevelInfo)
VIREO_LOG_AT(LogDebug, kLevelDebug)
VIREO_LOG_AT(LogVerbose, kLevelVerbose)
#undef VIREO_LOG_AT

void CBase::SysError(const char* what) const {
    // Read first, before another call can replace the error.
    int error = vireo::platform::LastError();
    LogWarning("Errno %d - %s (%s)", error, vireo::platform::ErrorText(error), what);
}

void CBase::Dump() {
    if (gDebug != nullptr) gDebug->Print(kLevelDebug, "%s::Dump(%s)", className_, objectName_);
}

void CBase::DumpField(const char* field, const char* value) const {
    // The format below pads and cuts names to 12 columns, which keeps the values aligned.
    VASSERT(strlen(field) <= 12);
    if (gDebug != nullptr)
        gDebug->Print(kLevelDebug, "%s::%-12.12s = %s", className_, field, value);
}

void CBase::DumpField(const char* field, int value) const {
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    DumpField(field, text);
}

void CBase::DumpField(const char* field, unsigned long value) const {
    char text[24];
    snprintf(text, sizeof text, "%lu", value);
    DumpField(field, text);
}

int CBase::GetGlobalDebug() {
    return globalDebug_;
}
int CBase::SetGlobalDebug(int level) {
    // The exchange returns the previous level in one atomic step, so a caller can restore it.
    return globalDebug_.exchange(level);
}
int CBase::GetDefaultDebug() {
    return defaultDebug_;
}
int CBase::SetDefaultDebug(int level) {
    // Reaches just the objects constructed later, since the constructor copies this level.
    return defaultDebug_.exchange(level);
}
int CBase::GetObjectCount() {
    return objectCount_;
}

CHandle::CHandle() {
    SetClass("CHandle");
}

CHandle::CHandle(std::unique_ptr<vireo::platform::OsHandle> handle) : handle_(std::move(handle)) {
    SetClass("CHandle");
}

CHandle::~CHandle() = default;

void CHandle::SetHandle(std::unique_ptr<vireo::platform::OsHandle> handle) {
    // The handle held before is destroyed here.
    handle_ = std::move(handle);
}
