/*
 * Serves FTP to one client at a time. Serve waits for the gate that StartServer opens and
 * StopServer closes, accepts a connection and runs a Session on the calling thread until it ends.
 * The session gathers control bytes into lines, looks the verb up in the table of its login state
 * and calls the handler; handlers that work on files go through Permit, which checks the class and
 * the server's rule. While a file moves to or from the disk the session keeps looking at control,
 * so ABOR cuts the transfer short and other commands queue until it has ended.
 */
#include "vireo/net/ftp.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "vireo/core/safefile.h"
#include "vireo/core/select.h"
#include "vireo/net/dirlist.h"
#include "vireo/net/printable.h"
#include "vireo/platform/pldir.h"
#include "vireo/platform/plfile.h"
#include "vireo/platform/plprocess.h"
#include "vireo/platform/plsocket.h"
#include "vireo/platform/pltime.h"

namespace pl = vireo::platform;

namespace ftp {

namespace {

constexpr unsigned char kIac = 255;
constexpr unsigned char kFirstOptionVerb = 251; // WILL, WONT, DO, DONT take an option byte

} // namespace

// A filter in front of PushData takes telnet sequences out of the stream: telnet_ is 1 after an
// IAC byte and 2 when an option byte must still be dropped. IAC 253 6 yields nothing, IAC IAC
// yields one data byte 255. The state lives between calls, so a sequence may be split over two
// receives.
LineAssembler::Result LineAssembler::Push(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (telnet_ == 2) {
        telnet_ = 0;
        return Result::kNone;
    }
    if (telnet_ == 1) {
        telnet_ = byte >= kFirstOptionVerb && byte != kIac ? 2 : 0;
        return byte == kIac ? PushData(c) : Result::kNone;
    }
    if (byte == kIac) {
        telnet_ = 1;
        return Result::kNone;
    }
    return PushData(c);
}

// Collects bytes up to LF and strips one CR before it, so both line ends work. The finished text
// is swapped into line_ and stays there until the next LF, while pending_ starts afresh.
LineAssembler::Result LineAssembler::PushData(char c) {
    if (c == '\n') {
        // An overlong line is reported only at its LF, once its rest has been thrown away;
        // reporting it earlier would let the tail pass for a command of its own.
        const bool tooLong = overflow_;
        overflow_ = false;
        line_.swap(pending_);
        pending_.clear();
        if (tooLong) return Result::kTooLong;
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        return Result::kLine;
    }
    if (overflow_) return Result::kNone;
    // Room for the line end: a line that does not fit is never cut into a shorter command.
    if (pending_.size() + 1 >= kLineMax) {
        overflow_ = true;
        pending_.clear();
        return Result::kNone;
    }
    pending_.push_back(c);
    return Result::kNone;
}

// Splits at the first run of spaces: "stor  my file" gives the verb "STOR" and the argument "my
// file", with inner and trailing spaces kept. Spaces with nothing after them count as no argument.
Command ParseCommand(std::string_view line) {
    Command cmd;
    size_t i = 0;
    while (i < line.size() && line[i] != ' ')
        cmd.verb.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(line[i++]))));
    if (i < line.size()) {
        size_t start = i;
        while (start < line.size() && line[start] == ' ')
            ++start;
        cmd.hasArg = start < line.size();
        cmd.arg = std::string(line.substr(start));
    }
    return cmd;
}

bool ParseHostPort(std::string_view text, SocketAddress& out) {
    unsigned values[6];
    size_t pos = 0;
    for (int n = 0; n < 6; ++n) {
        while (pos < text.size() && text[pos] == ' ')
            ++pos;
        if (pos >= text.size() || !std::isdigit(static_cast<unsigned char>(text[pos])))
            return false;
        unsigned v = 0;
        while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
            v = v * 10 + static_cast<unsigned>(text[pos++] - '0');
            // Tested after each digit, so v never passes 2559 and a long run of digits cannot
            // overflow it.
            if (v > 255) return false;
        }
        values[n] = v;
        if (n < 5) {
            if (pos >= text.size() || text[pos] != ',') return false;
            ++pos;
        }
    }
    const uint32_t ip = values[0] << 24 | values[1] << 16 | values[2] << 8 | values[3];
    const uint16_t port = static_cast<uint16_t>(values[4] << 8 | values[5]);
    if (ip == 0 || port == 0) return false;
    out = SocketAddress{ip, port};
    return true;
}

// Walks cwd and then name into parts, a stack of path words, and joins them to an absolute path:
// "/a/b" with "../c" gives "/a/c". A ".." with nothing left to pop is refused, not ignored, so no
// result points above the virtual root. Empty words and "." drop out, and out is untouched on
// failure.
bool ResolveVirtual(std::string_view cwd, std::string_view name, std::string& out) {
    std::vector<std::string> parts;
    auto walk = [&parts](std::string_view path) {
        std::string word;
        // Runs one step past the end with a made-up '/', so the last word is closed by the same
        // code as the others.
        for (size_t i = 0; i <= path.size(); ++i) {
            const char c = i < path.size() ? path[i] : '/';
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
            if (c != '/' && c != '\\') {
                word.push_back(c);
                continue;
            }
            if (word == "..") {
                if (parts.empty()) return false;
                parts.pop_back();
            } else if (!word.empty() && word != ".") {
                parts.push_back(word);
            }
            word.clear();
        }
        return true;
    };
    const bool absolute = !name.empty() && (name[0] == '/' || name[0] == '\\');
    if (!absolute && !walk(cwd)) return false;
    if (!walk(name)) return false;
    out.clear();
    for (const std::string& p : parts)
        out += "/" + p;
    if (out.empty()) out.push_back('/');
    return true;
}

// Drops the leading slash: "/a/b" becomes "a/b" and the root becomes ".", the form that CheckName,
// FullPath and the handlers' tests for the root work with.
std::string VirtualToRelative(const std::string& virt) {
    if (virt.size() <= 1) return ".";
    return virt.substr(1);
}

} // namespace ftp

namespace {

// Longest single wait, in milliseconds, of ReadCommand and the transfer loops; it bounds how late
// they notice a stop of the server.
constexpr int kStepMs = 500;

const char* const kReply150 = "150 Opening data connection.\r\n";
const char* const kReply200 = "200 Command okay.\r\n";
const char* const kReply221 = "221 Goodbye.\r\n";
const char* const kReply225 = "225 No transfer to abort.\r\n";
const char* const kReply226 = "226 Transfer complete.\r\n";
const char* const kReply226Aborted = "226 Abort successful.\r\n";
const char* const kReply250 = "250 Command successful.\r\n";
const char* const kReply425 = "425 Cannot open data connection.\r\n";
const char* const kReply426 = "426 Connection closed; transfer aborted.\r\n";
const char* const kReply451 = "451 Requested action aborted: local error in processing.\r\n";
const char* const kReply500 = "500 Syntax error.\r\n";
const char* const kReply503 = "503 Bad sequence of commands.\r\n";
const char* const kReply530 = "530 Login incorrect.\r\n";
const char* const kReplyBadFile = "550 Bad file.\r\n";
const char* const kReplyDenied = "550 Access denied.\r\n";
const char* const kReplyMissing = "550 No such file or directory.\r\n";
const char* const kReplyUnknown = "550 Unknown error.\r\n";

// Stands in the queue of commands for a line refused as too long (no line holds a LF).
const char* const kTooLongMark = "\n";

// Bytes received between two starts of the write-back of an upload: the disk writes while
// the rest comes in, so the sync before "226" finds little left to write.
constexpr int64_t kWriteBackBytes = 8 * 1024 * 1024;

uint64_t NowMs() {
    return pl::MonotonicMillis();
}

// A receive on a data connection that tells the client's orderly close (closed, -1) from a
// failure (a reset; -1 with closed false); 0 when nothing came within timeoutMs, or when
// urgent data (the mark a client sends with ABOR) came on control first.
int ReceiveData(CSocket& s, CSocket& control, char* buffer, int size, int timeoutMs, bool& closed) {
    closed = false;
    const int ready = pl::WaitDescriptors(s.GetHandle(), -1, control.GetHandle(), timeoutMs);
    // Ready may mean either descriptor, so data is asked again without waiting: a receive after a
    // wake by control alone would block until the client sends something.
    if (ready == 0 && pl::WaitDescriptors(s.GetHandle(), -1, -1, 0) != 0) return 0;
    if (ready == 1) return 0;
    if (ready < 0) return -1;
    const long n = pl::SocketRecvFrom(s.GetHandle(), buffer, static_cast<size_t>(size), nullptr);
    if (n == 0) closed = true;
    return n > 0 ? static_cast<int>(n) : -1;
}

} // namespace

// One client connection: its login, virtual current directory and data connection.
class CFtpServer::Session {
public:
    Session(CFtpServer& server, CSocket& control, const SocketAddress& peer)
        : srv_(server), ctrl_(control), peer_(peer) {
        ctrl_.GetSockName(&local_);
        // ABOR may come as urgent data: it must stay in the command stream.
        ctrl_.SetOobInline(1);
        // Until a PORT names another address, an active data connection goes to the address and
        // port the control connection came from.
        dataAddress_ = peer;
    }

    void Run();

private:
    using Handler = void (Session::*)(const ftp::Command&);
    // One row of a command table. A row with needsArg matches only when an argument came, so its
    // handler may read arg[0] without a test.
    struct Entry {
        const char* verb;
        bool needsArg;
        Handler handler;
    };

    // How a transfer ended; EndTransfer gives the replies that say so.
    enum class TransferEnd { kDone, kAborted, kCut, kLocalError };
    // The file a transfer reads or writes.
    struct Target {
        std::string relative;
        std::string path;
        bool exists = false;
    };

    int ReadCommand(std::string& line);
    // Takes the next line out of the bytes received on control: 0 with it, 1 for a line
    // refused as too long, -1 when no whole line is there yet.
    int NextLine(std::string& line);
    void Dispatch(const std::string& line);
    void Reply(const char* text);
    void ReplyText(const std::string& text) { Reply(text.c_str()); }
    void ReplyErrno();
    // Resolves a client's name and checks the class and the server's rule for it; false
    // (answered) when refused.
    bool Permit(const std::string& name, Access access, std::string& relative);
    bool Allowed(Access access) const { return class_ >= ClassFor(access); }
    std::unique_ptr<CSocket> OpenData();
    // The file of RETR (upload false), STOR or APPE: the name resolved, the class's right to
    // read, create or overwrite it and the server's rule checked, and a regular file (or, for
    // an upload, none yet). False when refused (answered).
    bool TransferTarget(const std::string& name, bool upload, Target& target);
    // "150", then the data connection; null (answered "425") when it cannot be opened.
    std::unique_ptr<CSocket> OpenTransfer();
    void EndTransfer(TransferEnd end);
    bool SendAllData(CSocket& data, const char* bytes, size_t size);
    // Sends bytes as data takes them, looking at control meanwhile: a client that stopped
    // reading can still abort.
    TransferEnd SendWatching(CSocket& data, const char* bytes, size_t size);
    TransferEnd Send(CSocket& data, pl::OsFile& file, long& total);
    // durable: the upload is synced before it is reported stored, so its write-back starts
    // while the rest comes in; otherwise it is left to the system's write-back alone.
    TransferEnd Receive(CSocket& data, CSafeFile& out, bool durable, long& bytes);
    bool ControlClosed();
    // Looks at control during a transfer without waiting: true when the client asked to abort
    // it; other commands wait their turn until the transfer has ended.
    bool AbortAsked();
    // A data connection that failed: kAborted when the client asked for it (it may close the
    // data connection right after ABOR), else kCut.
    TransferEnd CutOrAborted() { return AbortAsked() ? TransferEnd::kAborted : TransferEnd::kCut; }

    void User(const ftp::Command& c);
    void Pass(const ftp::Command& c);
    void Syst(const ftp::Command& c);
    void Port(const ftp::Command& c);
    void Pasv(const ftp::Command& c);
    void List(const ftp::Command& c);
    void Retr(const ftp::Command& c);
    void Stor(const ftp::Command& c);
    void Appe(const ftp::Command& c);
    void Store(const ftp::Command& c, bool append);
    void Type(const ftp::Command& c);
    void Mkd(const ftp::Command& c);
    void Rmd(const ftp::Command& c);
    void Dele(const ftp::Command& c);
    void Pwd(const ftp::Command& c);
    void Cwd(const ftp::Command& c);
    void Cdup(const ftp::Command& c);
    void Site(const ftp::Command& c);
    void Rnfr(const ftp::Command& c);
    void Rnto(const ftp::Command& c);
    void Abor(const ftp::Command& c);
    void ChangeDirectory(const std::string& name);
    void RemoveEntry(const ftp::Command& c, int (*remove)(const char*));

    static const Entry kBeforeLogin[];
    static const Entry kUserGiven[];
    static const Entry kLoggedIn[];

    CFtpServer& srv_;
    CSocket& ctrl_;
    SocketAddress peer_;
    SocketAddress local_;
    SocketAddress dataAddress_;
    std::unique_ptr<CSocket> passive_;
    ftp::LineAssembler lines_;
    std::deque<std::string> queued_; // came during a transfer
    // The bytes from inPos_ to inLength_ have not been read by NextLine yet. A receive overwrites
    // in_, so it may happen only once inPos_ has reached inLength_.
    char in_[512];
    int inLength_ = 0;
    int inPos_ = 0;
    int state_ = 0; // 0 no login, 1 user name given, 2 logged in
    // The rights CheckUser gave, compared with ClassFor; -1 lies below each class, so nothing is
    // allowed before a login.
    int class_ = -1;
    // Counts over the whole connection; a new USER does not reset it.
    int failedLogins_ = 0;
    bool quit_ = false;
    std::string user_;
    std::string cwd_ = "/";
    std::string renameFrom_;
    bool haveRenameFrom_ = false;
};

const CFtpServer::Session::Entry CFtpServer::Session::kBeforeLogin[] = {
    {"USER", true, &Session::User},
    {"SYST", false, &Session::Syst},
};
const CFtpServer::Session::Entry CFtpServer::Session::kUserGiven[] = {
    {"PASS", true, &Session::Pass},
};
const CFtpServer::Session::Entry CFtpServer::Session::kLoggedIn[] = {
    {"SYST", false, &Session::Syst}, {"PORT", true, &Session::Port},
    {"PASV", false, &Session::Pasv}, {"LIST", false, &Session::List},
    {"NLST", false, &Session::List}, {"RETR", true, &Session::Retr},
    {"STOR", true, &Session::Stor},  {"APPE", true, &Session::Appe},
    {"TYPE", true, &Session::Type},  {"MKD", true, &Session::Mkd},
    {"RMD", true, &Session::Rmd},    {"DELE", true, &Session::Dele},
    {"PWD", false, &Session::Pwd},   {"CWD", true, &Session::Cwd},
    {"CDUP", false, &Session::Cdup}, {"SITE", true, &Session::Site},
    {"RNFR", true, &Session::Rnfr},  {"RNTO", true, &Session::Rnto},
    {"ABOR", false, &Session::Abor},
};

// A refused line gets its reply and the loop goes on, so an overlong command costs the client only
// that command. QUIT is in no table because it is handled here, in each login state. The goodbye
// is sent on each way out of the loop, a time-out included.
void CFtpServer::Session::Run() {
    srv_.LogInfo("Accepted request from %s", AddressToText(peer_).c_str());
    Reply(srv_.welcome_.c_str());
    std::string line;
    while (!quit_) {
        const int r = ReadCommand(line);
        if (r < 0) break;
        if (r == 1) {
            Reply(kReply500);
            continue;
        }
        const ftp::Command c = ftp::ParseCommand(line);
        if (c.verb == "QUIT") break;
        Dispatch(line);
    }
    Reply(kReply221);
    srv_.LogInfo("End session");
}

// Feeds buffered bytes to lines_ and stops at the first complete line; later bytes stay in in_ for
// the next call, since one receive may bring several commands. On -1 the buffer is used up and the
// caller may receive into it again, while a half line is kept inside lines_.
int CFtpServer::Session::NextLine(std::string& line) {
    while (inPos_ < inLength_) {
        const auto r = lines_.Push(in_[inPos_++]);
        if (r == ftp::LineAssembler::Result::kTooLong) {
            srv_.LogWarning("Command line longer than %zu bytes refused", ftp::kLineMax);
            return 1;
        }
        if (r == ftp::LineAssembler::Result::kLine) {
            line = lines_.Line();
            const ftp::Command c = ftp::ParseCommand(line);
            // A password never reaches the log.
            srv_.LogInfo("Command: %s",
                         c.verb == "PASS" ? "PASS ****" : PrintableText(line).c_str());
            return 0;
        }
    }
    return -1;
}

// Lines queued by AbortAsked come first, in the order they arrived; they were logged when taken
// from the stream. Otherwise NextLine alternates with receives of at most kStepMs. The time limit
// runs from the start of the call, so bytes that trickle in without completing a line do not
// extend it.
int CFtpServer::Session::ReadCommand(std::string& line) {
    if (!queued_.empty()) {
        line = std::move(queued_.front());
        queued_.pop_front();
        return line == kTooLongMark ? 1 : 0;
    }
    const uint64_t start = NowMs();
    for (;;) {
        const int next = NextLine(line);
        if (next >= 0) return next;
        if (srv_.Stopping()) return -1;
        const uint64_t used = NowMs() - start;
        const int timeoutMs = srv_.timeoutMs_.load();
        if (used >= static_cast<uint64_t>(timeoutMs)) {
            srv_.LogError("Session timedout %d sec", timeoutMs / 1000);
            return -1;
        }
        // With a limit of 60000 ms and 59800 used the step is 200 ms; the test above keeps the
        // unsigned difference from wrapping.
        const int step = static_cast<int>(std::min<uint64_t>(kStepMs, timeoutMs - used));
        const int n = ctrl_.Recv(in_, sizeof in_, step);
        if (n < 0) return -1;
        inLength_ = n;
        inPos_ = 0;
    }
}

// Looks only in the table of the current state, so a command of another state is not found. A
// missing argument counts as not found too: after login, "RETR" alone gets "500".
void CFtpServer::Session::Dispatch(const std::string& line) {
    const ftp::Command c = ftp::ParseCommand(line);
    auto find = [&c](const Entry* table, size_t count) -> const Entry* {
        for (size_t i = 0; i < count; ++i)
            if (c.verb == table[i].verb && (c.hasArg || !table[i].needsArg)) return &table[i];
        return nullptr;
    };
    const Entry* e = nullptr;
    switch (state_) {
    case 0:
        e = find(kBeforeLogin, std::size(kBeforeLogin));
        if (e == nullptr) Reply(kReply503);
        break;
    case 1:
        e = find(kUserGiven, std::size(kUserGiven));
        if (e == nullptr) {
            // Anything but PASS with an argument sends the login back to its start, and the client
            // must give USER again.
            state_ = 0;
            Reply(kReply503);
        }
        break;
    default:
        e = find(kLoggedIn, std::size(kLoggedIn));
        if (e == nullptr) Reply(kReply500);
        break;
    }
    if (e != nullptr) {
        // A rename source is good for the command right after it only.
        if (c.verb != "RNTO") haveRenameFrom_ = false;
        (this->*(e->handler))(c);
    }
}

// A failed send does not interrupt the handler that called: it sets quit_, and Run leaves its loop
// after the handler has returned.
void CFtpServer::Session::Reply(const char* text) {
    std::string_view shown(text);
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r'))
        shown.remove_suffix(1);
    srv_.LogInfo("DO_RESP: %s", PrintableText(shown).c_str());
    // The client reads its replies; one that stopped reading is given up after the time-out.
    if (ctrl_.Send(text, static_cast<int>(std::strlen(text)), srv_.timeoutMs_) < 0) quit_ = true;
}

// Translates the error number left by the last platform call, so it must run before anything that
// may change that number, logging included.
void CFtpServer::Session::ReplyErrno() {
    switch (pl::LastErrorKind()) {
    case pl::ErrorKind::kMissing:
        Reply(kReplyMissing);
        break;
    case pl::ErrorKind::kNoMemory:
        Reply("550 Out of memory.\r\n");
        break;
    case pl::ErrorKind::kDenied:
        Reply(kReplyDenied);
        break;
    case pl::ErrorKind::kNotDirectory:
        Reply("550 Not a directory.\r\n");
        break;
    case pl::ErrorKind::kNoSpace:
        Reply("550 Device out of space.\r\n");
        break;
    default:
        Reply(kReplyUnknown);
        break;
    }
}

// The class is tested before the name, so a user without the right gets the same denial whatever
// the name is. kPathMax bounds the resolved path, not the text the client typed. From CheckName 0
// allows, kNameMissing is answered as a missing file, and other values are refusals, which are
// logged.
bool CFtpServer::Session::Permit(const std::string& name, Access access, std::string& relative) {
    std::string virt;
    if (!Allowed(access) || !ftp::ResolveVirtual(cwd_, name, virt) || virt.size() > kPathMax) {
        Reply(kReplyDenied);
        return false;
    }
    relative = ftp::VirtualToRelative(virt);
    const int verdict = srv_.CheckName(relative, access);
    if (verdict == 0) return true;
    if (verdict == kNameMissing) {
        Reply(kReplyMissing);
        return false;
    }
    srv_.LogWarning("Access to '%s' refused to %s", PrintableText(name).c_str(), user_.c_str());
    Reply(kReplyDenied);
    return false;
}

void CFtpServer::Session::User(const ftp::Command& c) {
    user_ = PrintableText(c.arg.substr(0, kUserMax));
    // The reply is the same for each name; the verdict waits for the password.
    Reply("331 User name okay, need password.\r\n");
    state_ = 1;
}

void CFtpServer::Session::Pass(const ftp::Command& c) {
    std::string password = c.arg.substr(0, kUserMax);
    class_ = srv_.CheckUser(user_.c_str(), password.c_str());
    std::fill(password.begin(), password.end(), '\0');
    // The pause is cut into steps of at most 100 ms so that a stop ends it early: a delay of 250
    // sleeps 100, 100 and 50.
    if (class_ < 0) {
        // A refused login answers only after a pause, so passwords cannot be tried quickly;
        // the third one ends the connection.
        for (int waited = 0; waited < srv_.loginDelayMs_ && !srv_.Stopping(); waited += 100)
            pl::SleepMs(static_cast<uint32_t>(std::min(100, srv_.loginDelayMs_ - waited)));
        srv_.LogError("Incorrect username/password %s from %s", user_.c_str(),
                      AddressToText(peer_).c_str());
        state_ = 0;
        Reply(kReply530);
        if (++failedLogins_ >= kMaxFailedLogins) quit_ = true;
        return;
    }
    srv_.LogInfo("User %s logged in.", user_.c_str());
    Reply("230 User logged in, proceed.\r\n");
    state_ = 2;
}

void CFtpServer::Session::Syst(const ftp::Command&) {
    Reply(srv_.system_.c_str());
}

void CFtpServer::Session::Port(const ftp::Command& c) {
    SocketAddress a;
    // The data connection goes to the client itself, never to a third machine.
    if (!ftp::ParseHostPort(c.arg, a) || a.ip != peer_.ip) {
        Reply(kReplyUnknown);
        return;
    }
    dataAddress_ = a;
    // The later of PORT and PASV wins: with the passive listener gone, OpenData connects to
    // dataAddress_ again.
    passive_.reset();
    Reply(kReply200);
}

// Listens on the address the client reached the server at, with a port picked by the system, and
// reads that port back for the reply: 5001 is announced as 19,137. An earlier passive listener is
// replaced only once the new one listens.
void CFtpServer::Session::Pasv(const ftp::Command&) {
    auto s = std::make_unique<CSocket>("TCP");
    if (s->Bind(SocketAddress{local_.ip, 0}, true) != 0) {
        srv_.LogError("Failed to bind socket to port 0");
        Reply(kReplyUnknown);
        return;
    }
    SocketAddress bound;
    if (s->Listen(1) != 0 || s->GetSockName(&bound) != 0) {
        srv_.LogError("Failed to get socket to listen to port (- listen() failed).");
        Reply(kReplyUnknown);
        return;
    }
    passive_ = std::move(s);
    char text[96];
    const uint32_t ip = local_.ip;
    std::snprintf(text, sizeof text, "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u)\r\n", ip >> 24,
                  (ip >> 16) & 255, (ip >> 8) & 255, ip & 255, bound.port >> 8, bound.port & 255);
    Reply(text);
}

// Accepts on the passive listener when there is one, else connects out to dataAddress_. The
// listener is dropped even when the accept fails, so the client must send PASV again or its next
// transfer goes active.
std::unique_ptr<CSocket> CFtpServer::Session::OpenData() {
    std::unique_ptr<CSocket> data;
    if (passive_) {
        SocketAddress from;
        data.reset(passive_->Accept(&from, srv_.timeoutMs_));
        passive_.reset(); // one transfer per PASV
        if (!data) {
            srv_.LogError("Failed to accept connection");
            return nullptr;
        }
        // Only the client itself may take the data connection it asked for.
        if (from.ip != peer_.ip) {
            srv_.LogWarning("Data connection from %s refused", AddressToText(from).c_str());
            return nullptr;
        }
    } else {
        data = std::make_unique<CSocket>("TCP");
        // From the port below the control port, as clients behind old filters expect; when
        // that port is taken the system picks one.
        data->Bind(srv_.GetPort() - 1, true);
        if (data->Connect(dataAddress_) != 0) {
            srv_.LogError("Failed to connect data socket");
            return nullptr;
        }
    }
    data->SetKeepAlive(1);
    return data;
}

// The argument is a pattern for the current directory, not a path, and options such as "-la" are
// taken as "*". The whole text is built before the data connection opens, so a directory that
// cannot be read is answered with "550" before any "150" has gone out.
void CFtpServer::Session::List(const ftp::Command& c) {
    const char* pattern = !c.hasArg || c.arg[0] == '-' ? "*" : c.arg.c_str();
    std::string relative;
    if (!Permit(".", Access::kList, relative)) return;
    std::vector<pl::DirEntry> entries;
    if (pl::ListDirectory(srv_.FullPath(relative).c_str(), entries) != 0) {
        ReplyErrno();
        return;
    }
    const DirListing listing = MakeListing(entries, pattern);
    std::string text;
    const bool names = c.verb == "NLST";
    if (names) {
        for (const auto& e : entries)
            if (WildMatch(pattern, e.name.c_str())) text += e.name + "\r\n";
    } else {
        for (const std::string& line : listing.lines)
            text += line + "\r\n";
    }
    text += "\r\n";
    if (!names) text += listing.Summary() + "\r\n";
    auto data = OpenTransfer();
    if (!data) return;
    const bool sent = SendAllData(*data, text.data(), text.size());
    data.reset();
    EndTransfer(sent ? TransferEnd::kDone : TransferEnd::kCut);
}

// An empty text counts as sent without a call. Control is not looked at here, so an ABOR sent
// meanwhile is read as the next command.
bool CFtpServer::Session::SendAllData(CSocket& data, const char* bytes, size_t size) {
    return size == 0 ||
           data.Send(bytes, static_cast<int>(size), srv_.timeoutMs_) == static_cast<int>(size);
}

// The path is looked up before Permit because the right needed depends on it: an upload to a new
// name needs kCreate, class 1, and one onto an existing file kOverwrite, class 2. Replies about
// the kind of file come after Permit, so a refusal hides them.
bool CFtpServer::Session::TransferTarget(const std::string& name, bool upload, Target& target) {
    std::string virt;
    if (!ftp::ResolveVirtual(cwd_, name, virt)) {
        Reply(kReplyDenied);
        return false;
    }
    target.path = srv_.FullPath(ftp::VirtualToRelative(virt));
    const pl::PathKind kind = pl::GetPathKind(target.path.c_str());
    target.exists = kind == pl::PathKind::kFile;
    const Access access = !upload         ? Access::kRead
                          : target.exists ? Access::kOverwrite
                                          : Access::kCreate;
    if (!Permit(name, access, target.relative)) return false;
    if (kind == pl::PathKind::kMissing && !upload) {
        Reply(kReplyMissing);
        return false;
    }
    // A directory or device left exists false above and is stopped here; a missing file passes,
    // which for an upload is the normal case.
    if (virt == "/" || (kind != pl::PathKind::kFile && kind != pl::PathKind::kMissing)) {
        Reply(kReplyBadFile);
        return false;
    }
    return true;
}

// Once "150" is out, failures are told with "4xx" replies, so the caller must finish each check
// that may answer "550" before it calls this.
std::unique_ptr<CSocket> CFtpServer::Session::OpenTransfer() {
    Reply(kReply150);
    auto data = OpenData();
    if (!data) Reply(kReply425);
    return data;
}

// Callers close the data connection first: the client takes that close as the end of the data, and
// the reply then says how it went.
void CFtpServer::Session::EndTransfer(TransferEnd end) {
    switch (end) {
    case TransferEnd::kDone:
        Reply(kReply226);
        break;
    case TransferEnd::kAborted:
        // The transfer's own reply, then the one to ABOR.
        Reply(kReply426);
        Reply(kReply226Aborted);
        break;
    case TransferEnd::kCut:
        Reply(kReply426);
        break;
    case TransferEnd::kLocalError:
        Reply(kReply451);
        break;
    }
}

// Reads control dry without waiting. An ABOR is consumed here and answered by EndTransfer, so it
// never reaches the Abor handler. Lines before it go to queued_ and run after the transfer; bytes
// after it stay in in_.
bool CFtpServer::Session::AbortAsked() {
    for (;;) {
        std::string line;
        const int next = NextLine(line);
        if (next == 1) {
            queued_.emplace_back(kTooLongMark);
            continue;
        }
        if (next == 0) {
            if (ftp::ParseCommand(line).verb == "ABOR") return true;
            queued_.push_back(std::move(line));
            continue;
        }
        const int n = ctrl_.Recv(in_, sizeof in_, 0);
        if (n <= 0) return false; // nothing waiting; a closed control shows at the data's end
        inLength_ = n;
        inPos_ = 0;
    }
}

void CFtpServer::Session::Abor(const ftp::Command&) {
    Reply(kReply225);
}

CFtpServer::Session::TransferEnd CFtpServer::Session::Send(CSocket& data, pl::OsFile& file,
                                                           long& total) {
    std::vector<char> buffer(kBufferSize);
    for (;;) {
        const long n = file.Read(buffer.data(), buffer.size());
        if (n == 0) return TransferEnd::kDone;
        if (n < 0) return TransferEnd::kLocalError;
        const TransferEnd sent = SendWatching(data, buffer.data(), static_cast<size_t>(n));
        if (sent != TransferEnd::kDone) return sent;
        // Counts blocks sent whole, so after a cut the logged total may lack part of the last
        // block.
        total += n;
    }
}

// Each round waits for room, looks for ABOR and a stop, then sends what fits. idleSince restarts
// whenever bytes have moved, so the time-out cuts a connection that stands still, not one that is
// merely slow.
CFtpServer::Session::TransferEnd CFtpServer::Session::SendWatching(CSocket& data, const char* bytes,
                                                                   size_t size) {
    uint64_t idleSince = NowMs();
    while (size > 0) {
        // Wakes when data takes more or urgent data (the mark before ABOR) reaches control.
        if (pl::WaitDescriptors(-1, data.GetHandle(), ctrl_.GetHandle(), kStepMs) < 0)
            return TransferEnd::kCut;
        if (AbortAsked()) return TransferEnd::kAborted;
        if (srv_.Stopping()) return TransferEnd::kCut;
        const long n = pl::SocketSendSome(data.GetHandle(), bytes, size);
        if (n < 0) return CutOrAborted();
        if (n == 0) {
            if (NowMs() - idleSince >= static_cast<uint64_t>(srv_.timeoutMs_))
                return TransferEnd::kCut;
            continue;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
        idleSince = NowMs();
    }
    return TransferEnd::kDone;
}

// The file is opened before "150", so a failed open can still be answered with "550". When
// FilteredContents supplies a text, that text is sent in place of the file, which is then not
// opened at all.
void CFtpServer::Session::Retr(const ftp::Command& c) {
    Target target;
    if (!TransferTarget(c.arg, false, target)) return;
    std::string filtered;
    const bool isFiltered = srv_.FilteredContents(target.relative, filtered);
    pl::OsFile file;
    if (!isFiltered && file.Open(target.path.c_str(), pl::OsFile::kRead) != 0) {
        ReplyErrno();
        return;
    }
    auto data = OpenTransfer();
    if (!data) return;
    const uint64_t start = NowMs();
    const std::string shown = PrintableText(target.relative);
    srv_.LogInfo("send %s in %s mode", shown.c_str(), "binary");
    long total = 0;
    TransferEnd end = TransferEnd::kDone;
    if (isFiltered) {
        if (!SendAllData(*data, filtered.data(), filtered.size())) end = TransferEnd::kCut;
        total = static_cast<long>(filtered.size());
    } else {
        end = Send(*data, file, total);
    }
    file.Close();
    srv_.LogInfo("sent %s, %ld bytes in %ld ms", shown.c_str(), total,
                 static_cast<long>(NowMs() - start));
    data.reset();
    EndTransfer(end);
}

void CFtpServer::Session::Stor(const ftp::Command& c) {
    Store(c, false);
}

void CFtpServer::Session::Appe(const ftp::Command& c) {
    Store(c, true);
}

// Bytes still waiting in in_ would be overwritten by a receive, so with any left the connection
// counts as open. What the receive brings is kept for the next ReadCommand.
bool CFtpServer::Session::ControlClosed() {
    if (inPos_ < inLength_) return false;
    const int n = ctrl_.Recv(in_, sizeof in_, 0);
    if (n < 0) return true;
    inLength_ = n;
    inPos_ = 0;
    return false;
}

// The end of the file is marked by nothing but the client's close of the data connection, so that
// close has to be told from a cut. Each round looks at the stop flag and at control, then waits at
// most kStepMs for data.
CFtpServer::Session::TransferEnd CFtpServer::Session::Receive(CSocket& data, CSafeFile& out,
                                                              bool durable, long& bytes) {
    std::vector<char> buffer(kBufferSize);
    uint64_t idleSince = NowMs();
    // Starts at the present offset, not at 0, because APPE has already put the old content into
    // the temporary. With 1 MiB copied, the first write-back starts once the offset reaches 9 MiB
    // and covers the bytes from 1 MiB on.
    int64_t written = out.File().Seek(0, 1);
    int64_t synced = written;
    for (;;) {
        if (srv_.Stopping()) return TransferEnd::kCut;
        if (AbortAsked()) return TransferEnd::kAborted;
        bool closed = false;
        const int n = ReceiveData(data, ctrl_, buffer.data(), kBufferSize, kStepMs, closed);
        if (n > 0) {
            if (out.Write(buffer.data(), static_cast<size_t>(n)) != 0)
                return TransferEnd::kLocalError;
            bytes += n;
            written += n;
            if (durable && written - synced >= kWriteBackBytes) {
                out.File().StartWriteBack(synced, written - synced);
                synced = written;
            }
            idleSince = NowMs();
            continue;
        }
        if (n < 0) {
            // A connection reset, or a client that vanished with its control connection or
            // closed the data after ABOR, is an upload cut short, not a complete file.
            if (!closed) return CutOrAborted();
            // AbortAsked goes first, since it queues the commands waiting on control; after that
            // ControlClosed finds out whether the connection itself is gone.
            if (AbortAsked()) return TransferEnd::kAborted;
            return ControlClosed() ? TransferEnd::kCut : TransferEnd::kDone;
        }
        if (NowMs() - idleSince >= static_cast<uint64_t>(srv_.timeoutMs_)) {
            srv_.LogError("Data connection timed out");
            return TransferEnd::kCut;
        }
    }
}

// Everything that can fail early is done before "150": the rights, the temporary and, for APPE, a
// copy of the old content in it. Receive then adds the new bytes behind that copy, and only a
// complete transfer is committed.
void CFtpServer::Session::Store(const ftp::Command& c, bool append) {
    Target target;
    if (!TransferTarget(c.arg, true, target)) return;
    // Putting a new file in the place of an old one needs no write permission on the old file, so
    // a read-only target has to be caught here.
    if (target.exists && !pl::CanAccess(target.path.c_str(), true)) {
        ReplyErrno();
        return;
    }
    unsigned mode = 0644;
    // The new file takes over the permission bits of the old one; 0644 stands when there is no old
    // file or its bits cannot be read.
    if (target.exists && pl::FileMode(target.path.c_str(), mode) != 0) mode = 0644;
    // The upload goes to a temporary beside the target and takes its name only when complete:
    // an aborted upload leaves the old file as it was.
    CSafeFile out;
    const std::string temp = target.path + ".~ftp";
    const bool durable = srv_.DurableUpload(target.relative);
    const unsigned options = durable ? 0u : static_cast<unsigned>(CSafeFile::kNoSync);
    if (out.Open(target.path.c_str(), options, temp.c_str()) != 0) {
        ReplyErrno();
        return;
    }
    if (append && target.exists) {
        pl::OsFile old;
        if (old.Open(target.path.c_str(), pl::OsFile::kRead) != 0) {
            ReplyErrno();
            return;
        }
        std::vector<char> buffer(kBufferSize);
        long n;
        while ((n = old.Read(buffer.data(), buffer.size())) > 0)
            if (out.Write(buffer.data(), static_cast<size_t>(n)) != 0) break;
        // n is 0 only when the old file was copied to its end: a failed read leaves it negative
        // and a failed write positive. Going on with a partial copy would lose old content at the
        // commit.
        if (n != 0) {
            ReplyErrno();
            return;
        }
    }
    auto data = OpenTransfer();
    if (!data) return;
    const std::string shown = PrintableText(target.relative);
    srv_.LogInfo("receive %s in %s mode", shown.c_str(), "binary");
    const uint64_t start = NowMs();
    long bytes = 0;
    TransferEnd end = Receive(*data, out, durable, bytes);
    srv_.LogInfo("%s %ld bytes received in %ld ms", shown.c_str(), bytes,
                 static_cast<long>(NowMs() - start));
    data.reset();
    if (end == TransferEnd::kLocalError) {
        srv_.LogError("Failed to write %s", PrintableText(out.FailedPath()).c_str());
    } else if (end == TransferEnd::kDone) {
        // Set on the temporary before the commit, so the bits are in place when the file takes its
        // final name.
        pl::SetFileMode(out.TempPath().c_str(), mode & 0777);
        // The reply waits for the commit, so "226" is not sent for a file that failed to take its
        // name. Results other than kFailed count as success.
        if (out.Commit() == CSafeFile::kFailed) {
            srv_.LogError("Failed to replace %s", PrintableText(out.FailedPath()).c_str());
            end = TransferEnd::kLocalError;
        }
    }
    // Anything but a commit leaves the old file: the temporary goes with out.
    if (end != TransferEnd::kDone) out.Rollback();
    EndTransfer(end);
}

// Both types are accepted and nothing is stored: transfers move the bytes unchanged either way.
void CFtpServer::Session::Type(const ftp::Command& c) {
    const char t = static_cast<char>(std::toupper(static_cast<unsigned char>(c.arg[0])));
    Reply(t == 'I' || t == 'A' ? kReply200
                               : "550 Must use 'binary' mode (TYPE I) or ASCII (TYPE A).\r\n");
}

// Asks for the same right as an upload to a new name, so class 1 is enough.
void CFtpServer::Session::Mkd(const ftp::Command& c) {
    std::string relative;
    if (!Permit(c.arg, Access::kCreate, relative)) return;
    if (pl::MakeDirectory(srv_.FullPath(relative).c_str()) != 0)
        ReplyErrno();
    else
        Reply(kReply250);
}

// remove gets the full path and returns 0 on success; it is all that differs between RMD and DELE.
void CFtpServer::Session::RemoveEntry(const ftp::Command& c, int (*remove)(const char*)) {
    std::string relative;
    if (!Permit(c.arg, Access::kDelete, relative)) return;
    if (relative == "." || remove(srv_.FullPath(relative).c_str()) != 0)
        ReplyErrno();
    else
        Reply(kReply250);
}

void CFtpServer::Session::Rmd(const ftp::Command& c) {
    RemoveEntry(c, pl::RemoveDirectory);
}

void CFtpServer::Session::Dele(const ftp::Command& c) {
    RemoveEntry(c, [](const char* path) {
        // A directory is not a file to delete.
        return pl::GetPathKind(path) == pl::PathKind::kDirectory ? 1 : pl::RemoveFile(path);
    });
}

void CFtpServer::Session::Pwd(const ftp::Command&) {
    if (cwd_.size() > 200) {
        Reply(kReply500);
        return;
    }
    ReplyText("257 \"" + cwd_ + "\" is current directory.\r\n");
}

// cwd_ changes only when the target proved to be a directory, and it takes the resolved form, so
// ".." and doubled slashes never pile up in it.
void CFtpServer::Session::ChangeDirectory(const std::string& name) {
    std::string relative;
    if (!Permit(name, Access::kList, relative)) return;
    switch (pl::GetPathKind(srv_.FullPath(relative).c_str())) {
    case pl::PathKind::kDirectory:
        cwd_ = relative == "." ? "/" : "/" + relative;
        Reply(kReply250);
        break;
    case pl::PathKind::kMissing:
        ReplyErrno();
        break;
    default:
        Reply("550 Not a directory.\r\n");
        break;
    }
}

void CFtpServer::Session::Cwd(const ftp::Command& c) {
    ChangeDirectory(c.arg);
}

// At the root the ".." cannot be resolved, so CDUP is answered with "550 Access denied".
void CFtpServer::Session::Cdup(const ftp::Command&) {
    ChangeDirectory("..");
}

// Splits the argument twice with ParseCommand: "CHMOD 644 a.txt" gives the verb CHMOD, and its
// argument then gives "644" as verb and "a.txt" as the file name.
void CFtpServer::Session::Site(const ftp::Command& c) {
    const ftp::Command sub = ftp::ParseCommand(c.arg);
    if (sub.verb != "CHMOD") {
        Reply("502 Command not implemented.\r\n");
        return;
    }
    const ftp::Command args = ftp::ParseCommand(sub.arg);
    char* end = nullptr;
    const long mode = std::strtol(args.verb.c_str(), &end, 8);
    // The whole word must be octal: "644" is taken as 0644, while "789" stops at the 8 and is
    // answered with "500".
    if (args.verb.empty() || *end != 0 || mode < 0 || !args.hasArg) {
        Reply(kReply500);
        return;
    }
    if (cwd_.size() + 1 + args.arg.size() > kPathMax) {
        Reply(kReplyBadFile);
        return;
    }
    std::string relative;
    if (!Permit(args.arg, Access::kChmod, relative)) return;
    // Permission bits only: never set-id or sticky bits.
    if (pl::SetFileMode(srv_.FullPath(relative).c_str(), static_cast<unsigned>(mode & 0777)) != 0) {
        // Kept aside because the log call may change the number ReplyErrno reads.
        const int error = pl::LastError();
        srv_.LogError("Failed to chmod %s: %s", PrintableText(args.arg).c_str(),
                      pl::ErrorText(error));
        pl::SetLastError(error);
        ReplyErrno();
        return;
    }
    Reply(kReply200);
}

// The old name disappears with the rename, so the right to delete is asked for. The source is
// stored relative to the server's root, and a refused RNFR leaves no earlier source in force.
void CFtpServer::Session::Rnfr(const ftp::Command& c) {
    std::string relative;
    haveRenameFrom_ = false;
    if (!Permit(c.arg, Access::kDelete, relative)) return;
    if (relative == "." ||
        pl::GetPathKind(srv_.FullPath(relative).c_str()) == pl::PathKind::kMissing) {
        ReplyErrno();
        return;
    }
    renameFrom_ = relative;
    haveRenameFrom_ = true;
    Reply("350 File exists, ready for destination name.\r\n");
}

// The mark is cleared before the checks, so a failed RNTO needs a new RNFR. kOverwrite is asked
// for because the rename may replace a file that is already there.
void CFtpServer::Session::Rnto(const ftp::Command& c) {
    const bool have = haveRenameFrom_;
    haveRenameFrom_ = false;
    if (!have) {
        Reply(kReply503);
        return;
    }
    std::string relative;
    if (!Permit(c.arg, Access::kOverwrite, relative)) return;
    if (relative == "." ||
        pl::RenameFile(srv_.FullPath(renameFrom_).c_str(), srv_.FullPath(relative).c_str()) != 0)
        ReplyErrno();
    else
        Reply(kReply250);
}

// ---------------------------------------------------------------------------------------------

int CFtpServer::ClassFor(Access access) {
    switch (access) {
    case Access::kRead:
    case Access::kList:
        return 0;
    case Access::kCreate:
        return 1;
    default:
        return 2;
    }
}

CFtpServer::CFtpServer(int port, std::string root) : port_(port), root_(std::move(root)) {
    SetClass("CFtpServer");
}

CFtpServer::~CFtpServer() = default;

// Stored as a finished reply: "X" becomes "220 X." with its line end. StartServer cuts off those
// last two characters when it logs the text.
void CFtpServer::SetWelcome(const char* name) {
    welcome_ = std::string("220 ") + name + ".\r\n";
}

void CFtpServer::SetSystemName(const char* name) {
    system_ = std::string("215 ") + name + ".\r\n";
}

// At least one second: with 0 or less each wait for a command would run out at once.
void CFtpServer::SetSessionTimeout(int seconds) {
    timeoutMs_ = std::max(1, seconds) * 1000;
}

// Only the first call logs the welcome text; each call opens the gate and wakes a Serve that waits
// in TakeGate, so it also resumes service after StopServer.
void CFtpServer::StartServer() {
    if (!started_.exchange(true)) LogInfo("%s", welcome_.substr(0, welcome_.size() - 2).c_str());
    std::lock_guard<std::mutex> guard(gateLock_);
    open_ = true;
    gateChanged_.notify_all();
}

// Closes the gate, then waits up to kStopWaitMs for a Serve already past it; the wait gives
// gateLock_ back meanwhile, which ReleaseGate needs. False means that Serve is still busy. The
// listening socket stays open until CloseListener.
bool CFtpServer::StopServer() {
    if (!started_.load()) return true;
    std::unique_lock<std::mutex> guard(gateLock_);
    open_ = false;
    gateChanged_.notify_all();
    if (gateChanged_.wait_for(guard, std::chrono::milliseconds(kStopWaitMs),
                              [this] { return !serving_; }))
        return true;
    LogWarning("Error stopping FTP");
    return false;
}

// open_ is tested and serving_ set under one lock, so StopServer finds either serving_ already set
// or a gate that holds Serve back; no session slips in between.
bool CFtpServer::TakeGate(int waitMs) {
    std::unique_lock<std::mutex> guard(gateLock_);
    if (!gateChanged_.wait_for(guard, std::chrono::milliseconds(waitMs), [this] { return open_; }))
        return false;
    serving_ = true;
    return true;
}

void CFtpServer::ReleaseGate() {
    std::lock_guard<std::mutex> guard(gateLock_);
    serving_ = false;
    gateChanged_.notify_all();
}

// A failure leaves listener_ empty, so the next Serve tries again, but it is reported once until a
// success re-arms the report. boundPort_ is read back from the socket because a port_ of 0 lets
// the system choose.
bool CFtpServer::EnsureListener() {
    if (listener_) return true;
    auto s = std::make_unique<CSocket>("TCP");
    SocketAddress bound;
    if (s->Bind(port_, true) != 0 || s->Listen(1) != 0 || s->GetSockName(&bound) != 0) {
        if (!bindReported_) SysError("FTP listen");
        bindReported_ = true;
        return false;
    }
    bindReported_ = false;
    boundPort_ = bound.port;
    listener_ = std::move(s);
    return true;
}

void CFtpServer::CloseListener() {
    listener_.reset();
    boundPort_ = 0;
}

// One round: 1 before StartServer, 2 without a listener, else 0, whether a client came or not. The
// session runs here to its end, so other clients wait meanwhile. The gate and the accept may each
// take waitMs, so an idle round can last twice that.
int CFtpServer::Serve(int waitMs) {
    if (!started_.load()) return 1;
    if (!EnsureListener()) return 2;
    if (!TakeGate(waitMs)) return 0;
    SocketAddress peer;
    std::unique_ptr<CSocket> client(listener_->Accept(&peer, waitMs));
    if (client) {
        ++sessions_;
        OnSessionStart();
        {
            // The inner block destroys the session before client is reset, since the session holds
            // a reference to that socket.
            Session session(*this, *client, peer);
            session.Run();
        }
        client.reset();
        --sessions_;
        OnSessionEnd();
    }
    ReleaseGate();
    return 0;
}

// Gives class 2, enough for each right, whatever the name and password; Pass takes a negative
// class as a refused login.
int CFtpServer::CheckUser(const char*, const char*) {
    return 2;
}

// Allows each name, which leaves the class test in Permit as the deciding one.
int CFtpServer::CheckName(const std::string&, Access) {
    return 0;
}

bool CFtpServer::DurableUpload(const std::string&) const {
    return syncUploads_.load();
}

// False makes Retr send the disk file; on true it sends the text put into the second argument.
bool CFtpServer::FilteredContents(const std::string&, std::string&) {
    return false;
}

// With the root "/srv", "a/b" gives "/srv/a/b" and "." gives "/srv" itself. An empty root or "."
// leaves the name relative, so it counts from the process's working directory.
std::string CFtpServer::FullPath(const std::string& relative) const {
    if (root_.empty() || root_ == ".") return relative;
    return relative == "." ? root_ : root_ + "/" + relative;
}
