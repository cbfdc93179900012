// CFtpClient: the FTP client of the script command FTP: one control connection, binary
// passive transfers whose data connection goes only to the control connection's peer, and a
// fetched file put in place only once it arrived whole.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "vireo/core/base.h"
#include "vireo/core/socket.h"

namespace ftpclient {
// The port of a "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)" reply; -1 when the reply
// holds no such six numbers within 0..255.
int PassivePort(std::string_view reply);
// A complete reply's code from its lines: a line "ddd " ends it; "ddd-" opens a multi-line
// reply that ends at a line beginning with the same code and a space. 0 while not complete,
// -1 for a first line that is no reply. length: the bytes of the complete reply.
int ReplyCode(std::string_view lines, size_t* length = nullptr);
} // namespace ftpclient

class CFtpClient : public CBase {
public:
    static constexpr int kDefaultPort = 21;
    // Longest reply kept; a server that sends more is dropped.
    static constexpr size_t kMaxReply = 4096;

    explicit CFtpClient(int timeoutMs = 10000);
    ~CFtpClient() override;

    // Connects and logs in; 0 on success, 1 when the host is unknown or refuses, -1 when the
    // login is refused.
    int Connect(const char* host, int port, const char* user, const char* password);
    // Sends the local file as remote; 0 on success.
    int Put(const char* local, const char* remote);
    // Fetches remote into local, replacing it only once the whole file arrived; 0 on success.
    int Get(const char* remote, const char* local);
    void Close();
    // The last reply the server gave (for the log).
    const std::string& LastReply() const { return reply_; }

private:
    // Sends the command verb with its argument (null: none) and reads the reply; its code,
    // or -1.
    int Command(const char* verb, const char* argument = nullptr);
    int ReadReply();
    // Opens a passive data connection for the command and checks its preliminary reply.
    CSocket* OpenData(const char* command, const char* name);

    int timeoutMs_;
    CSocket* control_ = nullptr;
    SocketAddress peer_;
    std::string reply_;
    std::string pending_;
};
