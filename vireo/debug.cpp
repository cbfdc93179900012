/*
 * Formats log messages and hands each finished line to a hook, a file and the console, as far as
 * each is switched on. Print passes to PrintV, which filters by level, builds the line under the
 * lock and calls WriteLine. The setters for the outputs take the same lock, so a line is written
 * under one consistent set of options. The date helpers turn seconds since 1970 into the optional
 * stamp without the C library's calendar functions.
 */
#include "vireo/debug.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "vireo/platform/plconsole.h"
#include "vireo/platform/plfile.h"
#include "vireo/platform/pltime.h"
#include "vireo/sem.h"

CDebug* gDebug = nullptr;

// Turns days since 1 January 1970 into a Gregorian date. Years are counted from 1 March, which
// puts the leap day last, in eras of 400 years or 146097 days. For z = 0 the shifted count is
// 719468, giving era 4, doe 135080, yoe 369, doy 306 and mp 10, hence day 1, month 1 and year 369
// + 1600 + 1 = 1970.
void CivilFromDays(int64_t z, int& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

namespace {

bool SameNoCase(const char* a, const char* b) {
    for (; *a != 0 && *b != 0; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) !=
            std::tolower(static_cast<unsigned char>(*b)))
            return false;
    // Equal only if both strings ended together, so "local" does not match "local0".
    return *a == *b;
}

struct Facility {
    const char* name;
    int code;
};
constexpr Facility kFacilities[] = {
    {"user", 8}, {"local0", 128}, {"local1", 136}, {"local2", 144}, {"local3", 152},
};

} // namespace

void FormatLogStamp(int64_t seconds, char* out, size_t size) {
    // UTC until the terminal's time zone is available to the log.
    int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    // Days were rounded down, so this stays within 0-86399 before 1970 too: -1 gives day -1 and
    // rest 86399, printed as 31/12/1969 23:59:59.
    int64_t rest = seconds - days * 86400;
    int y;
    unsigned m, d;
    CivilFromDays(days, y, m, d);
    snprintf(out, size, "%02u/%02u/%04d %02d:%02d:%02d ", d, m, y, static_cast<int>(rest / 3600),
             static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
}

CDebug::CDebug(const char* prefixName)
    : prefix_(prefixName ? prefixName : ""), lock_(std::make_unique<CCriticalSection>()) {
    VASSERT(lock_ != 0);
}

CDebug::~CDebug() = default;

void CDebug::PutChar(char c) {
    vireo::platform::ConsolePutChar(c);
}

int CDebug::FacilityCode(const char* name) {
    // A null or unknown name falls through to the code of "user".
    for (const Facility& f : kFacilities)
        if (name != nullptr && SameNoCase(name, f.name)) return f.code;
    return 8;
}

int CDebug::Severity(int level) {
    return level >= 0 && level <= 7 ? level : 7;
}

void CDebug::Print(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    PrintV(level, format, args);
    va_end(args);
}

void CDebug::PrintV(int level, const char* format, va_list args) {
    // Tested before the lock is taken, so a suppressed message costs neither waiting nor
    // formatting.
    if (level > level_) return;
    CLock guard(*lock_);
    vsnprintf(message_, sizeof message_, format, args);
    char stamp[32] = "";
    if (timeStamp_) FormatLogStamp(vireo::platform::WallSeconds(), stamp, sizeof stamp);
    const char* prefix = namePrefix_ ? prefix_.c_str() : "";
    const char* colon = namePrefix_ ? " :" : "";
    std::string line;
    // The 4 covers " :" and the newline, with one to spare.
    line.reserve(strlen(stamp) + prefix_.size() + strlen(message_) + 4);
    line.append(stamp).append(prefix).append(colon).append(message_).push_back('\n');
    WriteLine(line.c_str(), line.size());
    // Syslog datagrams ("<%d>" priority, prefix, message) start once sockets are available.
    memcpy(lastMessage_, message_, sizeof lastMessage_);
}

void CDebug::WriteLine(const char* line, size_t length) {
    // Runs while PrintV holds the lock, so a slow hook delays the messages of other threads.
    if (hook_ != nullptr) hook_(line);
    if (file_ && suspend_ <= 0 && !fileName_.empty())
        vireo::platform::AppendToFile(fileName_.c_str(), line, length); // lost if it fails
    if (console_)
        for (size_t i = 0; i < length; ++i)
            PutChar(line[i]);
}

int CDebug::SetLevel(int level) {
    return level_.exchange(level);
}

void CDebug::SetFile(const char* path) {
    CLock guard(*lock_);
    if (path != nullptr) {
        // Only the first 127 characters of a longer path are kept.
        fileName_.assign(path, strnlen(path, 127));
        file_ = 1;
    } else {
        file_ = 0;
    }
}

int64_t CDebug::GetFileSize() {
    CLock guard(*lock_);
    if (!file_) return -1;
    return vireo::platform::FileSize(fileName_.c_str());
}

void CDebug::SetNamePrefix(int flag) {
    CLock guard(*lock_);
    namePrefix_ = flag;
}

void CDebug::SetTimeStamp(int flag) {
    CLock guard(*lock_);
    timeStamp_ = flag;
}

void CDebug::SetConsole(int flag) {
    CLock guard(*lock_);
    console_ = flag;
}

CDebug* CDebug::SetHook(Hook hook) {
    CLock guard(*lock_);
    hook_ = hook;
    return this;
}

int CDebug::OpenSyslog(const char*, const char* facility, int, int) {
    // No datagram socket yet: syslog stays off and the caller reports it.
    (void)facility;
    return 1;
}

void CDebug::SuspendFile() {
    CLock guard(*lock_);
    // A count and not a flag: after two suspensions the file stays quiet until the second
    // ResumeFile.
    ++suspend_;
}

void CDebug::ResumeFile() {
    CLock guard(*lock_);
    --suspend_;
}

void CDebug::Lock() {
    lock_->Enter();
}
void CDebug::Unlock() {
    lock_->Leave();
}

std::string CDebug::GetLastMessage() {
    // The returned string is built before the guard is released, so another thread's message
    // cannot change it halfway.
    CLock guard(*lock_);
    return lastMessage_;
}
