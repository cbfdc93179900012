// Runs the terminal's real readers of config.ini (in the current directory) on their serial
// ports, in place of the terminal thread: prints "READY" once they run, "BADGE <reader> <text>"
// for every badge handed over, and ends in order when standard input closes or says "quit".
// With READER_DRIVE_PUNCH=1 every badge is answered as a stored entry punch (TimbWritten).
// The log goes to drive.log beside config.ini.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/termcontext.h"
#include "readers/cardreader.h"
#include "readers/readerfactory.h"
#include "core/cfgterm.h"
#include "core/timb.h"
#include "core/vars.h"
#include "vireo/app/app.h"
#include "vireo/core/datetime.h"
#include "vireo/core/debug.h"
#include "vireo/net/serwin32.h"

namespace {

class PrintTarget : public CBadgeTarget {
public:
    int Deliver(CardReader* reader, const char* text) override {
        std::printf("BADGE %d %s\n", reader->GetNumber(), text);
        std::fflush(stdout);
        if (punch_) {
            TimbRecord punch{};
            std::memset(&punch, ' ', sizeof punch);
            char now[32];
            FormatNow(now, sizeof now, "%Y%m%d%H%M%S");
            std::memcpy(punch.dateTime, now, sizeof punch.dateTime);
            punch.mode = 'V';
            punch.direction = text[0] == '<' ? 'U' : 'E';
            reader->TimbWritten(punch);
        }
        return 0;
    }
    bool punch_ = false;
};

} // namespace

int main() {
    gDebug = new CDebug("drive");
    gDebug->SetNamePrefix(0);
    gDebug->SetLevel(kLevelDebug);
    gDebug->SetFile("drive.log");
    gVars = new CVars();
    CConfigFileTerm config("config.ini");
    TermContext context(config);

    std::vector<std::unique_ptr<SerialWin32>> ports;
    for (const char* name : {"com1", "com2"}) {
        ports.push_back(std::make_unique<SerialWin32>(name));
        CSerial::Install(ports.back().get());
        const std::string path = config.GetString("SERIAL", name[3] == '1' ? "COM1" : "COM2");
        if (!path.empty()) SetSerialDevicePath(name, path.c_str());
    }

    PrintTarget target;
    const char* punch = std::getenv("READER_DRIVE_PUNCH");
    target.punch_ = punch != nullptr && std::strcmp(punch, "1") == 0;
    context.badgeTarget = &target;

    std::vector<std::unique_ptr<CardReader>> readers;
    const int count = config.GetInt("READER", "NREADER");
    for (int n = 0; n < count && n < 10; ++n)
        if (std::unique_ptr<CardReader> reader = CreateReader(n, context))
            readers.push_back(std::move(reader));
    for (auto& reader : readers) {
        reader->Resume();
        reader->WaitInitialized();
    }
    for (auto& reader : readers)
        reader->Start();
    std::printf("READY %d\n", static_cast<int>(readers.size()));
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
    }
    RequestShutdown(0);
    ReleaseTerminated();
    readers.clear();
    CSerial::UninstallAll();
    return 0;
}
