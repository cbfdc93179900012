/*
 * Formats log messages and hands each finished line to a hook, a file and the console, and the
 * message to a syslog server over UDP. PrintV is the path a message takes: level check, lock,
 * formatting, escaping, optional time stamp and prefix, output, then a copy for GetLastMessage.
 * The setters change the shared settings under the same lock, apart from the level, which is
 * exchanged atomically. Print and PrintV return nothing, so a lost line is not reported to the
 * caller.
 */
#include "vireo/core/debug.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "vireo/core/datetime.h"
#include "vireo/core/logtext.h"
#include "vireo/core/sem.h"
#include "vireo/core/socket.h"
#include "vireo/platform/plconsole.h"
#include "vireo/platform/plfile.h"

CDebug* gDebug = nullptr;

namespace {

bool SameNoCase(const char* a, const char* b) {
    for (; *a != 0 && *b != 0; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) !=
            std::tolower(static_cast<unsigned char>(*b)))
            return false;
    return *a == *b;
}

struct Facility {
    const char* name;
    int code;
};
// Syslog facility numbers already shifted left by three bits, as local0 is 16 * 8 = 128, which
// leaves the low bits free for the severity.
constexpr Facility kFacilities[] = {
    {"user", 8}, {"local0", 128}, {"local1", 136}, {"local2", 144}, {"local3", 152},
};

} // namespace

void FormatLogStamp(int64_t seconds, char* out, size_t size) {
    BrokenTime tm;
    ToLocal(seconds, &tm);
    FormatTime(out, size, "%d/%m/%Y %H:%M:%S ", tm);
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
    if (level > level_) return;
    CLock guard(*lock_);
    // A report made while this thread is writing a line (the syslog socket's own trace) would
    // overwrite the message and recurse into syslog: it is dropped.
    if (busy_) return;
    // Stays set through the hook, file, console and syslog calls, so whatever they print through
    // this object on the same thread is dropped rather than nested.
    busy_ = true;
    vsnprintf(message_, sizeof message_, format, args);
    // The one way into every output: whatever a message carries from outside (a frame, a
    // name, a key typed) is escaped here, so no caller can forget it.
    const std::string escaped = EscapeForLog(message_, sizeof message_ - 1);
    // The limit given to EscapeForLog leaves one byte for the terminator, so the text fits back
    // although escaping can make it four times longer.
    memcpy(message_, escaped.c_str(), escaped.size() + 1);
    char stamp[32] = "";
    if (timeStamp_) FormatLogStamp(Now(), stamp, sizeof stamp);
    const char* prefix = namePrefix_ ? prefix_.c_str() : "";
    const char* colon = namePrefix_ ? " :" : "";
    std::string line;
    line.reserve(strlen(stamp) + prefix_.size() + strlen(message_) + 4);
    line.append(stamp).append(prefix).append(colon).append(message_).push_back('\n');
    WriteLine(line.c_str(), line.size());
    if (syslog_) SendSyslog(level, prefix, colon);
    memcpy(lastMessage_, message_, sizeof lastMessage_);
    busy_ = false;
}

// A control byte becomes four characters, a line feed \x0A, so a message cannot split a log line;
// bytes from 0x80 up pass unchanged. An escape is not cut in half: with limit 5, "ab" and a line
// feed yield "ab", since 2 + 4 exceeds 5.
std::string EscapeForLog(std::string_view text, size_t limit) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(std::min(limit, text.size()));
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        const bool control = c < 0x20 || c == 0x7F;
        if (out.size() + (control ? 4 : 1) > limit) break;
        if (!control) {
            out.push_back(ch);
            continue;
        }
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

// For local0 and level 5 the priority is 128 | 5 = 133, sent as "<133>". PrintV calls this under
// its lock and with syslog_ set, which OpenSyslog does after storing the socket and address.
void CDebug::SendSyslog(int level, const char* prefix, const char* colon) {
    // "<priority>" and the message as the line has it, without time stamp or line feed.
    std::string datagram = "<" + std::to_string(facility_ | Severity(level)) + ">";
    datagram.append(prefix).append(colon).append(message_);
    syslogSocket_->SendTo(datagram.data(), static_cast<int>(datagram.size()), *syslogAddress_,
                          kSyslogWait); // lost when it cannot go out
}

void CDebug::WriteLine(const char* line, size_t length) {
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

// The name is cut to 127 bytes. Null turns file output off but leaves the stored name in place.
void CDebug::SetFile(const char* path) {
    CLock guard(*lock_);
    if (path != nullptr) {
        fileName_.assign(path, strnlen(path, 127));
        file_ = 1;
    } else {
        file_ = 0;
    }
}

std::string CDebug::GetFileName() {
    CLock guard(*lock_);
    return file_ ? fileName_ : std::string();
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

// Socket and address are built before the lock is taken and stored once both are good, so a
// failure returns 1 and leaves an earlier server in use. The third parameter is ignored.
int CDebug::OpenSyslog(const char* server, const char* facility, int, int port) {
    auto socket = std::make_unique<CSocket>("UDP");
    auto address = std::make_unique<SocketAddress>();
    if (!socket->IsValid() || server == nullptr || port <= 0 || port > 65535 ||
        MakeAddress(server, port, address.get()) != 0)
        return 1;
    CLock guard(*lock_);
    syslogSocket_ = std::move(socket);
    syslogAddress_ = std::move(address);
    facility_ = FacilityCode(facility);
    syslog_ = 1;
    return 0;
}

// Calls nest: the file is written again once each suspend has had its resume. Hook, console and
// syslog carry on meanwhile.
void CDebug::SuspendFile() {
    CLock guard(*lock_);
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
    CLock guard(*lock_);
    return lastMessage_;
}
