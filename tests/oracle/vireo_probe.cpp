// Drives the date, time and log routines from the command line for the Python checks:
//   vireo_probe tolocal ZONE SDST EDST    < seconds per line   > "YYYY-mm-dd HH:MM:SS w yday"
//   vireo_probe fromlocal ZONE SDST EDST  < "Y m d H M S"      > seconds
//   vireo_probe syslog HOST PORT FACILITY PREFIX LEVEL:TEXT...  (sends each as a log line)
//   vireo_probe ping HOST                                       > round trip, then log lines
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vireo/core/datetime.h"
#include "vireo/core/debug.h"
#include "vireo/core/socket.h"

namespace {

void Hook(const char* line) {
    fputs(line, stdout);
}

int ToLocalLines(CTimeZone& zone) {
    long long t;
    while (scanf("%lld", &t) == 1) {
        BrokenTime tm;
        zone.ToLocal(t, &tm);
        char text[64];
        FormatTime(text, sizeof text, "%Y-%m-%d %H:%M:%S", tm);
        printf("%s %d %d\n", text, tm.tm_wday, tm.tm_yday);
    }
    return 0;
}

int FromLocalLines(CTimeZone& zone) {
    BrokenTime tm;
    int y, m;
    while (scanf("%d %d %d %d %d %d", &y, &m, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec) ==
           6) {
        tm.tm_year = y - 1900;
        tm.tm_mon = m - 1;
        printf("%lld\n", static_cast<long long>(zone.FromLocal(tm)));
    }
    return 0;
}

int Syslog(int argc, char** argv) {
    CDebug log(argv[5]);
    log.SetLevel(10);
    if (log.OpenSyslog(argv[2], argv[4], 0, atoi(argv[3])) != 0) {
        puts("open failed");
        return 1;
    }
    for (int i = 6; i < argc; ++i) {
        const char* colon = strchr(argv[i], ':');
        if (colon == nullptr) return 2;
        log.Print(atoi(argv[i]), "%s", colon + 1);
    }
    return 0;
}

int PingHost(const char* host) {
    gDebug = new CDebug("probe");
    gDebug->SetHook(Hook);
    gDebug->SetTimeStamp(0);
    int r = Ping(host);
    printf("%d\n", r);
    Ping(host); // a second failure is not reported again
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string command = argc > 1 ? argv[1] : "";
    if ((command == "tolocal" || command == "fromlocal") && argc == 5) {
        CTimeZone zone;
        zone.SetZone(argv[2]);
        zone.SetDaylightRules(argv[3], argv[4]);
        return command == "tolocal" ? ToLocalLines(zone) : FromLocalLines(zone);
    }
    if (command == "syslog" && argc >= 6) return Syslog(argc, argv);
    if (command == "ping" && argc == 3) return PingHost(argv[2]);
    fprintf(stderr, "usage: see the head of vireo_probe.cpp\n");
    return 2;
}
