/*
 * Runs FTP transfers over a control connection, with a separate passive-mode data connection for
 * each file. Connect must succeed before Put or Get, because both open their data connection
 * through OpenData, which sends its commands on the control socket. Command sends one line and
 * waits for its reply; bytes received beyond that reply stay in pending_ for the next read. A
 * transfer therefore has two replies: OpenData consumes the opening one, and Put or Get reads the
 * closing one after the data socket is gone.
 */
#include "vireo/net/ftpclient.h"

#include <cstdio>
#include <memory>

#include "vireo/core/safefile.h"
#include "vireo/platform/plfile.h"

namespace pl = vireo::platform;

namespace ftpclient {

// Returns the port from the last two of six bracketed numbers, or -1 if the list is malformed. For
// "(10,0,0,5,19,137)" that is 19 * 256 + 137 = 5001.
int PassivePort(std::string_view reply) {
    const size_t open = reply.find('(');
    if (open == std::string_view::npos) return -1;
    int values[6];
    size_t pos = open + 1;
    for (int i = 0; i < 6; ++i) {
        int value = 0, digits = 0;
        // Stopping at four digits keeps value below 10000, so a long run of digits cannot overflow
        // before the range check.
        while (pos < reply.size() && reply[pos] >= '0' && reply[pos] <= '9' && digits < 4) {
            value = value * 10 + (reply[pos++] - '0');
            ++digits;
        }
        if (digits == 0 || value > 255) return -1;
        values[i] = value;
        const char expected = i < 5 ? ',' : ')';
        if (pos >= reply.size() || reply[pos] != expected) return -1;
        ++pos;
    }
    return values[4] * 256 + values[5];
}

// Returns 0 while the reply is still incomplete, -1 if its first line has no valid code, otherwise
// the code. Only in the last case is length set, counting the final newline.
int ReplyCode(std::string_view lines, size_t* length) {
    const auto isCode = [](std::string_view line) {
        return line.size() >= 4 && line[0] >= '1' && line[0] <= '5' && line[1] >= '0' &&
               line[1] <= '9' && line[2] >= '0' && line[2] <= '9' &&
               (line[3] == ' ' || line[3] == '-');
    };
    size_t end = lines.find('\n');
    if (end == std::string_view::npos) return 0;
    const std::string_view first = lines.substr(0, end);
    if (!isCode(first)) return -1;
    const int code = (first[0] - '0') * 100 + (first[1] - '0') * 10 + (first[2] - '0');
    for (size_t start = 0;; start = end + 1) {
        if (start > 0 && (end = lines.find('\n', start)) == std::string_view::npos) return 0;
        const std::string_view line = lines.substr(start, end - start);
        // A hyphen after the code opens a multi-line reply, which ends at the same code followed
        // by a space. "230-Hello\r\n230 Done\r\n" gives 230 with length 21; lines in between may
        // hold anything.
        if (line.size() >= 4 && line.substr(0, 3) == first.substr(0, 3) && line[3] == ' ') {
            if (length != nullptr) *length = end + 1;
            return code;
        }
    }
}

} // namespace ftpclient

CFtpClient::CFtpClient(int timeoutMs) : timeoutMs_(timeoutMs) {
    SetClass("CFtpClient");
    SetName("CFtpClient");
}

CFtpClient::~CFtpClient() {
    Close();
}

void CFtpClient::Close() {
    if (control_ == nullptr) return;
    if (control_->IsValid()) Command("QUIT");
    delete control_;
    control_ = nullptr;
}

// Tries pending_ before receiving, since the next reply may already have arrived with the previous
// one. Returns -1 on a malformed or oversized reply, a timeout or a closed connection.
int CFtpClient::ReadReply() {
    reply_.clear();
    for (;;) {
        size_t length = 0;
        const int code = ftpclient::ReplyCode(pending_, &length);
        if (code < 0) return -1;
        if (code > 0) {
            reply_ = pending_.substr(0, length);
            pending_.erase(0, length);
            while (!reply_.empty() && (reply_.back() == '\n' || reply_.back() == '\r'))
                reply_.pop_back();
            return code;
        }
        if (pending_.size() > kMaxReply) return -1;
        char buffer[512];
        const int n = control_->Recv(buffer, sizeof buffer, timeoutMs_);
        if (n <= 0) return -1;
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

// Returns the reply code, or -1 if nothing could be sent or no valid reply came back.
int CFtpClient::Command(const char* verb, const char* argument) {
    if (control_ == nullptr) return -1;
    std::string line(verb);
    if (argument != nullptr) {
        // A name with a line break would carry a second command to the server.
        if (std::string_view(argument).find_first_of("\r\n") != std::string_view::npos) {
            LogWarning("FTP: line break in an argument refused");
            return -1;
        }
        line.append(" ").append(argument);
    }
    line += "\r\n";
    const int n = static_cast<int>(line.size());
    if (control_->Send(line.data(), n, timeoutMs_) != n) return -1;
    return ReadReply();
}

int CFtpClient::Connect(const char* host, int port, const char* user, const char* password) {
    Close();
    if (MakeAddress(host, port, &peer_) != 0) return 1;
    control_ = new CSocket("TCP");
    control_->SetSendTimeout(timeoutMs_);
    // Bytes left from an earlier connection would otherwise be taken for this server's greeting.
    pending_.clear();
    if (control_->Connect(peer_) != 0 || ReadReply() != 220) {
        delete control_;
        control_ = nullptr;
        return 1;
    }
    int code = Command("USER", user);
    // A server that answers USER with 230 needs no password, so PASS is sent only on 331.
    if (code == 331) code = Command("PASS", password);
    if (code != 230) return -1;
    return Command("TYPE I") == 200 ? 0 : 1;
}

// The caller owns the returned socket; null means that the transfer did not start.
CSocket* CFtpClient::OpenData(const char* command, const char* name) {
    if (Command("PASV") != 227) return nullptr;
    // The port must be taken now, as the next Command overwrites reply_.
    const int port = ftpclient::PassivePort(reply_);
    if (port <= 0) return nullptr;
    // The data connection goes to the peer of the control connection, whatever address the
    // reply names: a server cannot send the terminal elsewhere.
    SocketAddress data = peer_;
    data.port = static_cast<uint16_t>(port);
    auto socket = std::make_unique<CSocket>("TCP");
    socket->SetSendTimeout(timeoutMs_);
    if (socket->Connect(data) != 0) return nullptr;
    const int code = Command(command, name);
    if (code != 125 && code != 150) return nullptr;
    return socket.release();
}

int CFtpClient::Put(const char* local, const char* remote) {
    pl::OsFile in;
    if (in.Open(local, pl::OsFile::kRead) != 0) {
        SysError(local);
        return 1;
    }
    std::unique_ptr<CSocket> data(OpenData("STOR", remote));
    if (!data) return 1;
    char buffer[16384];
    long n;
    while ((n = in.Read(buffer, sizeof buffer)) > 0)
        if (data->Send(buffer, static_cast<int>(n), timeoutMs_) != n) return 1;
    if (n < 0) return 1;
    // Closing the data connection marks the end of the file for the server, so it must precede the
    // wait for 226.
    data.reset();
    return ReadReply() == 226 ? 0 : 1;
}

int CFtpClient::Get(const char* remote, const char* local) {
    CSafeFile out;
    if (out.Open(local) != 0) {
        SysError(local);
        return 1;
    }
    std::unique_ptr<CSocket> data(OpenData("RETR", remote));
    if (!data) return 1;
    char buffer[16384];
    int n;
    while ((n = data->Recv(buffer, sizeof buffer, timeoutMs_)) > 0)
        if (out.Write(std::string_view(buffer, static_cast<size_t>(n))) != 0) return 1;
    // A silent peer (0) is not the end of the file: only the close of the data connection is.
    if (n == 0) return 1;
    data.reset();
    if (ReadReply() != 226) return 1;
    // Commit is reached only after both the close of the data connection and the server's 226, so
    // a transfer that broke off is never committed.
    return out.Commit() == CSafeFile::kFailed ? 1 : 0;
}
