// Runs the terminal's telnet client against a server on 127.0.0.1, for real peers:
//   tel_client PORT ROWS COLUMNS STEP...
// Steps, in order: "raw" (raw mode), "capture:N" ("telnet.in" in the current directory, N
// bytes at most), "wait:TEXT" (sessions until the screen shows TEXT), "key:N" (the key code N
// as the display's key queue gives it), "close" (sessions until the server closes).
// Prints the screen's rows between "SCREEN" and "END" and "CURSOR row column"; exits 1 when a
// step fails or takes more than 10 s.
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

#include "services/telclnt.h"
#include "vireo/core/socket.h"

namespace {

constexpr uint32_t kStepMs = 10000;

void PrintScreen(CTelnetClient& client) {
    std::printf("SCREEN\n%sEND\nCURSOR %d %d\n", client.Screen().Text().c_str(),
                client.Screen().CursorRow(), client.Screen().CursorColumn());
}

bool Fail(CTelnetClient& client, const std::string& step) {
    std::printf("FAILED %s\n", step.c_str());
    PrintScreen(client);
    return false;
}

// Runs sessions until done() or the connection is lost (lost is what "close" waits for).
template <class Done> bool RunUntil(CTelnetClient& client, Done done, bool wantLost) {
    CTimer timer(kStepMs);
    timer.Start();
    while (!timer.Expired()) {
        if (client.Session() != 0) return wantLost || done();
        if (done()) return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    std::deque<int> keys;
    CTelnetClient client(atoi(argv[2]), atoi(argv[3]), nullptr, [&keys] {
        if (keys.empty()) return 0;
        const int key = keys.front();
        keys.pop_front();
        return key;
    });
    CSocket socket("TCP");
    socket.SetSendTimeout(2000);
    bool raw = false;
    int first = 4;
    for (; first < argc; ++first) {
        const std::string step = argv[first];
        if (step == "raw") {
            client.SetRaw(true);
            raw = true;
        } else if (step.rfind("capture:", 0) == 0) {
            if (client.OpenCapture("telnet.in", atol(step.c_str() + 8)) != 0) return 1;
        } else {
            break;
        }
    }
    if (socket.Connect("127.0.0.1", atoi(argv[1])) != 0) return 1;
    client.Open(&socket);
    client.SetCrLf(!raw);
    for (int i = first; i < argc; ++i) {
        const std::string step = argv[i];
        bool ok = true;
        if (step.rfind("wait:", 0) == 0) {
            const std::string text = step.substr(5);
            ok = RunUntil(
                client, [&] { return client.Screen().Text().find(text) != std::string::npos; },
                false);
        } else if (step.rfind("key:", 0) == 0) {
            keys.push_back(static_cast<int>(strtol(step.c_str() + 4, nullptr, 0)));
            ok = RunUntil(
                client, [&] { return keys.empty(); }, false);
        } else if (step == "close") {
            ok = RunUntil(
                client, [] { return false; }, true);
        } else {
            ok = false;
        }
        if (!ok) return Fail(client, step) ? 0 : 1;
    }
    PrintScreen(client);
    return 0;
}
