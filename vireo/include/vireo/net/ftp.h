// CFtpServer: a small FTP server that serves one client at a time behind a gate, on a virtual
// directory tree rooted in one directory. It knows nothing of who its users are or which files
// are special: subclasses answer logins and may refuse names.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vireo/core/base.h"
#include "vireo/core/socket.h"

// The pure rules of the control connection, apart so they can be tested and fuzzed without a
// socket.
namespace ftp {

// Longest command line, line end included; a longer line is refused whole.
constexpr size_t kLineMax = 256;

// Cuts the control stream into lines: a line is the bytes before LF, less a CR before it. A
// line that outgrows kLineMax is dropped whole, and reported once at its LF as too long. The
// control connection speaks Telnet: its commands (the interrupt and the mark a client sends
// before ABOR, option requests) are taken out, and a doubled 255 is one data byte.
class LineAssembler {
public:
    enum class Result { kNone, kLine, kTooLong };
    // Feeds one byte; kLine leaves the line in Line().
    Result Push(char c);
    const std::string& Line() const { return line_; }

private:
    Result PushData(char c);

    std::string line_;
    std::string pending_;
    bool overflow_ = false;
    // After IAC: 1, and 2 when an option byte is still to come.
    int telnet_ = 0;
};

// A command line split into its upper-case word and its argument (after the blanks that
// follow the word).
struct Command {
    std::string verb;
    std::string arg;
    bool hasArg = false; // the word was followed by a blank and at least one more character
};
Command ParseCommand(std::string_view line);

// "h1,h2,h3,h4,p1,p2": false unless all six are numbers below 256 and address and port are
// not 0.
bool ParseHostPort(std::string_view text, SocketAddress& out);

// A name given by the client, against the virtual current directory ("/" or "/a/b"): the new
// virtual path, "/" separated, with "." and ".." worked out and "\" read as "/". False when it
// would climb above the root or holds a control character.
bool ResolveVirtual(std::string_view cwd, std::string_view name, std::string& out);

// Virtual path to a path relative to the root ("." for the root itself).
std::string VirtualToRelative(const std::string& virt);

} // namespace ftp

class CFtpServer : public CBase {
public:
    // What a session asks of a name; the rights a class has follow from it.
    enum class Access { kRead, kList, kCreate, kOverwrite, kDelete, kChmod };
    // User classes: 0 may read, 1 may also create, 2 may overwrite, delete, rename and chmod.
    static int ClassFor(Access access);

    // Bytes moved per read or receive of a transfer: large enough that the system calls around
    // each piece do not bound the throughput on a fast link.
    static constexpr int kBufferSize = 256 * 1024;
    static constexpr int kDefaultTimeoutMs = 120000;
    static constexpr int kStopWaitMs = 120000;
    static constexpr int kFailedLoginDelayMs = 1000;
    static constexpr int kMaxFailedLogins = 3;
    static constexpr size_t kUserMax = 15;
    static constexpr size_t kPathMax = 256;

    // Serves port (0: any free port, see GetPort) on the tree rooted in root.
    explicit CFtpServer(int port, std::string root = ".");
    ~CFtpServer() override;

    void SetWelcome(const char* name);
    void SetSystemName(const char* name);
    void SetSessionTimeout(int seconds);
    // True: an upload is on the disk before "226" (the default). False: it replaces its target
    // all at once but is left to the system's write-back, as file servers commonly do; the
    // terminal's own state files are always durable (DurableUpload).
    void SetSyncUploads(bool sync) { syncUploads_ = sync; }
    // Test hook: the pause before answering a refused login.
    void SetLoginDelay(int ms) { loginDelayMs_ = ms; }
    // Called between steps of a session: true ends it (the program is stopping).
    void SetStopCheck(std::function<bool()> check) { stopCheck_ = std::move(check); }

    // Opens the gate: one client may be served. Repeated calls leave it open once, so that one
    // StopServer always closes it.
    void StartServer();
    // Closes the gate, waiting up to kStopWaitMs for the session being served to end; false
    // ("Error stopping FTP") when it did not.
    bool StopServer();
    bool IsStarted() const { return started_.load(); }
    int SessionCount() const { return sessions_.load(); }

    // One round of the serving thread: once started, opens the listener when needed (a port
    // that cannot be bound is tried again at a later round), takes the gate for up to waitMs,
    // accepts a client for up to waitMs and serves it to its end. Every wait is bounded.
    // 0 after a round; 1 not started yet and 2 no listener (the caller waits before the next
    // round: a second, and the five seconds between tries of the port).
    int Serve(int waitMs);
    // The port listened on once the listener is open (the free one picked for port 0).
    int GetPort() const { return boundPort_.load(); }
    void CloseListener();

protected:
    // The class (0..2) of a valid user and password, or -1.
    virtual int CheckUser(const char* user, const char* password);
    virtual void OnSessionStart() {}
    virtual void OnSessionEnd() {}
    // The subclass's own rule for a name relative to the root: 0 allowed, kNameMissing when
    // the folder of a new name does not exist, any other value refused.
    static constexpr int kNameMissing = 2;
    virtual int CheckName(const std::string& relative, Access access);
    // Contents to send instead of the file for RETR (a file served filtered): true when given.
    virtual bool FilteredContents(const std::string& relative, std::string& contents);
    // True when an upload to relative must be on the disk before it is reported stored.
    virtual bool DurableUpload(const std::string& relative) const;

    const std::string& Root() const { return root_; }
    // relative ("." for the root) as a path to hand to the file layer.
    std::string FullPath(const std::string& relative) const;

private:
    class Session;
    friend class Session;

    bool EnsureListener();
    bool TakeGate(int waitMs);
    void ReleaseGate();
    bool Stopping() const { return stopCheck_ && stopCheck_(); }

    int port_;
    std::string root_;
    std::string welcome_ = "220 Simple FTPd welcomes you.\r\n";
    std::string system_ = "215 UNIX Type: L8\r\n";
    // Settable while the server runs (the next session takes it).
    std::atomic<int> timeoutMs_{kDefaultTimeoutMs};
    std::atomic<bool> syncUploads_{true};
    int loginDelayMs_ = kFailedLoginDelayMs;
    std::function<bool()> stopCheck_;
    std::unique_ptr<CSocket> listener_;
    std::atomic<int> boundPort_{0};
    bool bindReported_ = false;

    // The gate: open (a client may be served), and whether one is being served.
    std::mutex gateLock_;
    std::condition_variable gateChanged_;
    bool open_ = false;
    bool serving_ = false;
    std::atomic<bool> started_{false};
    std::atomic<int> sessions_{0};
};
