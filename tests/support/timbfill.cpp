// Fills a terminal directory's punch store through CTimb, as badges would: count punches with
// codes 1, 2, ... one minute apart, alternating entry and exit. For the end-to-end tests.
// FIRST (default 1) numbers the first punch: called again on the same store with a lower one
// it appends punches older than those before, as after the terminal's clock went back.
//   timb_fill DIR COUNT SIZE [FIRST]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/timb.h"
#include "vireo/core/datetime.h"

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: timb_fill DIR COUNT SIZE [FIRST]\n");
        return 2;
    }
    TimbSettings settings;
    settings.dir = argv[1];
    const int count = std::atoi(argv[2]);
    settings.size = std::atoi(argv[3]);
    const int first = argc == 5 ? std::atoi(argv[4]) : 1;
    if (count < 0 || count >= settings.size || first < 1) {
        std::fprintf(stderr, "timb_fill: COUNT must be below SIZE, FIRST at least 1\n");
        return 2;
    }
    CTimb timb(settings);
    if (timb.Check() != 0) return 1;
    BrokenTime start;
    start.tm_year = 126; // 2026-01-01 00:00
    const int64_t t0 = MakeTime(start);
    for (int i = first; i < first + count; ++i) {
        TimbRecord punch;
        CTimb::EmptyRecord(punch);
        char code[16];
        std::snprintf(code, sizeof code, "%d", i);
        std::memcpy(punch.code, code, std::strlen(code));
        BrokenTime tm;
        UtcFields(t0 + 60LL * i, &tm);
        char when[32];
        FormatTime(when, sizeof when, "%Y%m%d%H%M%S", tm);
        std::memcpy(punch.dateTime, when, 14);
        punch.mode = 'V';
        punch.direction = i % 2 ? 'E' : 'U';
        punch.version = '1';
        punch.state = 'V';
        if (timb.Add(punch) != 0) {
            std::fprintf(stderr, "timb_fill: punch %d not stored\n", i);
            return 1;
        }
    }
    return timb.Flush() == 0 ? 0 : 1;
}
