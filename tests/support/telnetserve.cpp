// Serves one telnet connection on 127.0.0.1 through the terminal engine, for real peers:
// prints "PORT n", reports the peer's type and window size, then for every line received
// answers "ECHO <hex of the decoded bytes>" and writes the same bytes back through the
// engine's output encoding; the line "quit" ends it.
#include <cstdio>
#include <memory>
#include <string>

#include "vireo/core/socket.h"
#include "vireo/net/telnet.h"

namespace {

constexpr int kAcceptWait = 10000;
constexpr int kLineWait = 5000;
constexpr int kNegotiationWait = 300;

void Say(CTelnet& engine, const std::string& text) {
    engine.Write(text.data(), static_cast<int>(text.size()));
}

std::string Hex(const std::string& bytes) {
    std::string out;
    char two[3];
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

} // namespace

int main() {
    CSocket listener("TCP");
    SocketAddress address{0x7F000001, 0};
    if (listener.Bind(address) != 0 || listener.Listen(1) != 0) return 2;
    listener.GetSockName(&address);
    std::printf("PORT %d\n", address.port);
    std::fflush(stdout);
    std::unique_ptr<CSocket> connection(listener.Accept(&address, kAcceptWait));
    if (!connection) return 3;

    CTelnetTerminal engine;
    engine.Open(connection.get());
    engine.SetCrLf(true);
    engine.Poll(kNegotiationWait);
    const std::string type = engine.GetTerminalType();
    Say(engine, "TYPE " + type + " SIZE " + std::to_string(engine.GetWidth()) + "x" +
                    std::to_string(engine.GetHeight()) + "\n");
    engine.Flush();

    std::string line;
    for (int c; (c = engine.GetChar(kLineWait)) >= 0;) {
        line += static_cast<char>(c);
        if (c != '\n') continue;
        if (line.rfind("quit", 0) == 0) break;
        Say(engine, "ECHO " + Hex(line) + "\n");
        Say(engine, line);
        engine.Flush();
        line.clear();
    }
    Say(engine, "BYE\n");
    return engine.Flush() == 0 ? 0 : 1;
}
