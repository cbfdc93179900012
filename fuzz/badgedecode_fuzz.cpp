// Badge texts come from card readers and from the TIMB script: whatever the text and whatever
// the badge settings, decoding must stay inside the record, leave every text field terminated
// and report success exactly when the badge has a direction.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/badges.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

bool Terminated(const char* field, size_t size) {
    return std::memchr(field, '\0', size) != nullptr;
}

// Settings from the first bytes: signed positions and lengths (so out-of-range values are
// tried), the direction character, and a format when asked for.
BadgeSettings SettingsFrom(const uint8_t*& data, size_t& size) {
    BadgeSettings s;
    if (size < 8) return s;
    s.start = static_cast<int8_t>(data[0]);
    s.len = static_cast<int8_t>(data[1]);
    s.istart = static_cast<int8_t>(data[2]);
    s.ilen = static_cast<int8_t>(data[3]);
    s.versione = static_cast<int8_t>(data[4]);
    s.entry = static_cast<char>(data[5]);
    s.exit = s.entry == '>' ? '<' : '>';
    const size_t formatLength = data[6] % 80;
    const bool useFormat = data[7] & 1;
    data += 8;
    size -= 8;
    if (useFormat) {
        const size_t n = std::min(formatLength, size);
        s.format.assign(reinterpret_cast<const char*>(data), n);
        s.format = s.format.substr(0, s.format.find('\0'));
        data += n;
        size -= n;
        ApplyBadgeFormat(s);
    }
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const BadgeSettings settings = SettingsFrom(data, size);
    static const std::string file = "/dev/null"; // the list file is never opened here
    BadgeSettings s = settings;
    s.file = file;
    const CBadges badges(s);

    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    for (const bool mapped : {false, true}) {
        if (mapped) CBadges::MapHexDigits(text.data());
        BadgeRecord r;
        const int rc = badges.Decode(text.c_str(), r);
        Require(rc == 0 || rc == 1);
        Require(rc == 0 ? (r.type == 'E' || r.type == 'U') : r.type == 'X');
        Require(Terminated(r.code, sizeof r.code));
        Require(Terminated(r.plant, sizeof r.plant));
        Require(r.fields[0] == '\0');
        if (rc == 0 && badges.GetSettings().format.empty()) {
            Require(std::strlen(r.code) == static_cast<size_t>(badges.GetSettings().len));
            Require(r.version >= '0' && r.version <= '9');
        }
        if (rc == 0) Require(text[0] == (r.type == 'E' ? settings.entry : settings.exit));
    }
    return 0;
}
