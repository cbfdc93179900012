/*
 * Runs the script's UDP, ping, FTP and TFTP commands, plus a check that mail is set up. Each
 * handler takes its arguments from the script's tokens by position and reports back through its
 * return value and script variables: UDPRECV also sets UDPHOST and UDPPORT, and FTP sets
 * FTPCLIENT. The UDP commands share one process-wide socket, so the port bound by one script
 * serves the sends and receives of the others. The transfers make a client of their own per call
 * and ask scrcmd::FileArg about the local file before any data moves.
 */
#include "services/scrnet.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

#include "core/vars.h"
#include "script/scrcmdint.h"
#include "script/script.h"
#include "vireo/core/socket.h"
#include "vireo/core/string.h"
#include "vireo/net/ftpclient.h"
#include "vireo/net/tftp.h"

namespace {

constexpr int kDefaultBindPort = 1000;
constexpr int kDefaultSendPort = 514;
constexpr int kDefaultRecvMs = 1000;
// A datagram the script reads: at most this many bytes.
constexpr int kMaxDatagram = 1024;
constexpr int kSendTimeoutMs = 1000;
constexpr const char* kFtpAgent = "ULK Ftp Client";

// Min and Run are template arguments, so each instance is a plain function the command table can
// point to. When CheckArgs returns non-zero the command ends with 1 and Run is not called.
template <int Min, ScriptHandler Run> int Checked(CScript& s) {
    if (s.CheckArgs(Min)) return 1;
    return Run(s);
}

// The script's UDP socket, one for the process. UDPBIND replaces it while other scripts may
// be sending or waiting on the old one: each use holds its own reference, so the old socket
// lives until its last user is done.
class CScriptUdp {
public:
    // Makes the socket on first use if no UDPBIND came before. The lock covers only the pointer
    // copy, so a script waiting in RecvFrom does not hold up the others.
    std::shared_ptr<CSocket> Get() {
        std::lock_guard<std::mutex> guard(lock_);
        if (!socket_) socket_ = std::make_shared<CSocket>("UDP");
        return socket_;
    }
    // Drops only this holder's reference: a receive already running on the old socket carries on
    // there, and the next Get returns the new one.
    void Replace(std::shared_ptr<CSocket> socket) {
        std::lock_guard<std::mutex> guard(lock_);
        socket_ = std::move(socket);
    }

private:
    std::mutex lock_;
    // Null until the first Get or Replace; read and written only under lock_.
    std::shared_ptr<CSocket> socket_;
};

CScriptUdp& Udp() {
    static CScriptUdp udp;
    return udp;
}

// "host" or "host:port" (a server away from its standard port); port 0 when the text names
// none, -1 when the port is not one.
int SplitHost(std::string& host) {
    const size_t colon = host.rfind(':');
    if (colon == std::string::npos) return 0;
    // The port is read before resize cuts it off. "server:2121" leaves "server" and gives 2121;
    // "server:0" gives -1, so a bad port is not taken for a missing one. The host is cut even on
    // -1, which is why callers log the original token.
    const int port = TextToInt(host.c_str() + colon + 1);
    host.resize(colon);
    return port > 0 && port <= 65535 ? port : -1;
}

int UdpBind(CScript& s) {
    const int port = s.GetIntArg(1, kDefaultBindPort);
    // The new socket is bound before it is published, so a failed bind leaves the current one in
    // use.
    auto socket = std::make_shared<CSocket>("UDP");
    if (port < 0 || port > 65535 || socket->Bind(port) != 0)
        return s.Error("SocketUdp bind %d failed", port);
    Udp().Replace(std::move(socket));
    s.LogNotice("SocketUdp bind %d", port);
    return 0;
}

int UdpSend(CScript& s) {
    const std::string& host = s.TokenText(1);
    const int port = s.GetIntArg(2, kDefaultSendPort);
    SocketAddress address;
    if (port <= 0 || port > 65535 || MakeAddress(host.c_str(), port, &address) != 0)
        return s.Error("Host not found %s", host.c_str());
    // Tokens from the third on are joined with nothing between them: AB and CD go out as "ABCD",
    // while AB` and CD go out as "AB CD".
    std::string text;
    for (int i = 3; i < s.GetNumToken(); ++i)
        text += s.TokenText(i);
    // A backquote writes a space: a token cannot hold one.
    std::replace(text.begin(), text.end(), '`', ' ');
    s.LogInfo("UdpSend: %s:%d '%s'", host.c_str(), port, text.c_str());
    // 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP
    // header. Longer text is cut to that length, not refused.
    const int length = static_cast<int>(std::min<size_t>(text.size(), 65507));
    if (Udp().Get()->SendTo(text.data(), length, address, kSendTimeoutMs) != length)
        return s.Error("UdpSend to %s:%d failed", host.c_str(), port);
    return 0;
}

int UdpRecv(CScript& s) {
    // A negative wait is taken as 0.
    const int timeout = std::max(s.GetIntArg(1, kDefaultRecvMs), 0);
    // A full datagram and its terminator fit.
    char buffer[kMaxDatagram + 1];
    SocketAddress from;
    const int length = Udp().Get()->RecvFrom(buffer, kMaxDatagram, &from, timeout);
    // The length is stored before it is tested, so the script also sees a zero or negative result.
    // In that case the command still succeeds, and UDPHOST, UDPPORT and the text variable keep
    // their earlier values.
    if (scrcmd::SetVarInt(s, 2, length)) return 1;
    if (length < 1) return 0;
    buffer[length] = 0;
    // Built from the length, so zero bytes inside the datagram reach the script, though the log
    // line stops at the first one.
    const std::string text(buffer, static_cast<size_t>(length));
    s.LogInfo("UdpRecv: len=%d '%s'", length, text.c_str());
    // Who sent it, so a script can answer.
    gVars->Set("UDPHOST", AddressToText(from));
    gVars->SetInt("UDPPORT", from.port);
    return scrcmd::SetVar(s, 3, text);
}

int PingCommand(CScript& s) {
    // The outcome of the ping reaches the script only in the variable of argument 1; the return
    // value tells whether storing it worked.
    return scrcmd::SetVarInt(s, 1, Ping(s.GetToken(2)));
}

int Tftp(CScript& s) {
    const std::string word = s.TokenText(1);
    const bool put = !word.empty() && (word[0] == 'p' || word[0] == 'P');
    const bool get = !word.empty() && (word[0] == 'g' || word[0] == 'G');
    if ((!put && !get) || (word.size() != 3))
        return s.Error("uso di tftp : tftp put|get host file");
    std::string host = s.TokenText(2);
    const int port = SplitHost(host);
    if (port < 0) return s.Error("TFTP: port of %s refused", s.GetToken(2));
    std::string path;
    // A put reads the local file and a get writes it, so the direction picks the permission asked
    // for. The path FileArg fills in then serves as both the local and the remote name.
    if (scrcmd::FileArg(s, 3, path, put ? FileOp::kRead : FileOp::kWrite)) return 1;
    CTftp tftp;
    // Port 0 means the script named none, and CTftp keeps its own default.
    if (port > 0) tftp.SetServerPort(port);
    return put ? tftp.Put(path.c_str(), path.c_str(), host.c_str())
               : tftp.Get(path.c_str(), path.c_str(), host.c_str());
}

// Expects a connected client. Only the first letter of argument 4 picks the direction; arguments 5
// and 6 are source and target, and without a sixth the target takes the source's name.
int FtpTransfer(CScript& s, CFtpClient& client) {
    const std::string& word = s.TokenText(4);
    const char first = word.empty() ? 0 : word[0];
    if (first != 'p' && first != 'P' && first != 'g' && first != 'G') {
        s.LogWarning("Unknown ftp command : %s", word.c_str());
        return 1;
    }
    const bool put = first == 'p' || first == 'P';
    const std::string& source = s.TokenText(5);
    const std::string& target = s.GetNumToken() > 6 ? s.TokenText(6) : source;
    // The local name is the terminal's own file rule; the remote one is the server's.
    std::string local;
    // The local file is the source of a put but the target of a get. For "get a.txt b.txt", b.txt
    // is checked for writing and a.txt is asked of the server.
    if (scrcmd::FileArg(s, put ? 5 : (s.GetNumToken() > 6 ? 6 : 5), local,
                        put ? FileOp::kRead : FileOp::kWrite))
        return 1;
    const int result = put ? client.Put(local.c_str(), target.c_str())
                           : client.Get(source.c_str(), local.c_str());
    const std::string line =
        std::string(put ? "FtpPutFile " : "FtpGetFile ") + source + " as " + target;
    if (result == 0)
        s.LogNotice("%s", line.c_str());
    else
        s.LogError("%s", line.c_str());
    return result == 0 ? 0 : 1;
}

// The result starts as 1, so only a finished transfer turns it to 0, and each path from here on
// ends by storing it in FTPCLIENT. A call that Checked turns down leaves that variable as it was.
int Ftp(CScript& s) {
    std::string host = s.TokenText(1);
    int port = SplitHost(host);
    const std::string& user = s.TokenText(2);
    int result = 1;
    if (port >= 0) {
        if (port == 0) port = CFtpClient::kDefaultPort;
        CFtpClient client;
        client.SetName(kFtpAgent);
        s.LogNotice("ConnectTo %s as %s", host.c_str(), user.c_str());
        if (client.Connect(host.c_str(), port, user.c_str(), s.GetToken(3)) != 0)
            s.LogError("InternetConnect(%s,%s)", host.c_str(), user.c_str());
        else
            result = FtpTransfer(s, client);
    } else {
        s.LogError("InternetConnect(%s,%s)", s.GetToken(1), user.c_str());
    }
    gVars->SetInt("FTPCLIENT", result);
    return result;
}

// Checks that mail is configured and addressed; this terminal sends no mail itself.
int Email(CScript& s) {
    // The three settings are tested before the arguments, so a terminal without mail reports that
    // first; an empty value counts as not configured.
    for (const char* key : {"SERVER", "HOST", "FROM"}) {
        std::string value;
        if (s.GetHost().GetConfig("SMTP", key, value) != CScriptHost::Config::kFound ||
            value.empty())
            return s.Error("Servizi SMTP non configurati");
    }
    return s.CheckArgs(3);
}

// UDPBIND goes in without Checked because its port has a default, and EMAIL because it calls
// CheckArgs itself.
CScriptCommand netCommands[] = {
    {"UDPBIND", &UdpBind},
    {"UDPSEND", &Checked<4, UdpSend>},
    {"UDPRECV", &Checked<3, UdpRecv>},
    {"PING", &Checked<3, PingCommand>},
    {"FTP", &Checked<6, Ftp>},
    {"TFTP", &Checked<4, Tftp>},
    {"EMAIL", &Email},
};

} // namespace

void RegisterNetCommands() {
    CScript::AddCommands(netCommands, std::size(netCommands));
}
