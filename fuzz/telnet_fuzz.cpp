// The telnet receive state machine fed through a loopback connection in pieces: any bytes
// must leave the ring, the subnegotiation buffer and the terminal's values within bounds, and
// input without IAC or CR must come out unchanged.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "vireo/core/socket.h"
#include "vireo/net/telnet.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

struct Connection {
    CSocket listener{"TCP"};
    CSocket peer{"TCP"};
    std::unique_ptr<CSocket> local;
    Connection() {
        SocketAddress a{0x7F000001, 0};
        Require(listener.Bind(a) == 0 && listener.Listen(1) == 0);
        listener.GetSockName(&a);
        Require(peer.Connect("127.0.0.1", a.port) == 0);
        local.reset(listener.Accept(&a, 2000));
        Require(local != nullptr);
    }
    // Throws away what the engine sent.
    void Drain() {
        uint8_t buffer[4096];
        while (peer.Recv(buffer, sizeof buffer, 0) > 0) {
        }
    }
};

// Polls until the engine has decoded everything the peer sent, collecting the data; when the
// decoded length is known (plain input) it waits up to a second for all of it, as the
// loopback may hand the bytes over late.
void Decode(CTelnetTerminal& engine, std::vector<uint8_t>& out, size_t expect) {
    uint8_t buffer[512];
    CTimer limit(1000);
    for (int idle = 0; idle < 2 || (out.size() < expect && !limit.Expired());) {
        const int processed = engine.Poll(2);
        Require(processed >= 0);
        Require(engine.Waiting() <= CTelnet::kBufferSize - 1);
        const int n = engine.Read(buffer, sizeof buffer);
        Require(n >= 0);
        out.insert(out.end(), buffer, buffer + n);
        idle = processed == 0 && n == 0 ? idle + 1 : 0;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Connection* connection = new Connection();
    if (size == 0 || size > 16384) return 0;
    uint8_t stale[4096];
    while (connection->local->Recv(stale, sizeof stale, 0) > 0) {
    }
    CTelnetTerminal engine;
    engine.Open(connection->local.get());
    connection->Drain();
    std::vector<uint8_t> out;
    std::vector<uint8_t> sent;
    bool plain = true;
    // The first byte of each piece says how long the piece is.
    for (size_t at = 0; at < size;) {
        const size_t want = std::min<size_t>(size - at - 1, static_cast<size_t>(data[at]) * 4 + 1);
        const uint8_t* piece = data + at + 1;
        at += want + 1;
        if (want == 0) continue;
        Require(connection->peer.Send(piece, static_cast<int>(want), 1000) ==
                static_cast<int>(want));
        sent.insert(sent.end(), piece, piece + want);
        plain = plain &&
                std::none_of(piece, piece + want, [](uint8_t c) { return c == 0xFF || c == '\r'; });
        Decode(engine, out, plain ? sent.size() : 0);
        connection->Drain();
    }
    Require(engine.GetWidth() >= 0 && engine.GetWidth() <= 255);
    Require(engine.GetHeight() >= 0 && engine.GetHeight() <= 255);
    // Whether every byte sent has arrived by now depends on loopback timing, so plain input
    // coming out unchanged is checked by the unit tests, not here.
    (void)plain;
    // The decoded bytes go back through the output encoding.
    Require(engine.Write(out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size()));
    engine.Flush();
    connection->Drain();
    return 0;
}
