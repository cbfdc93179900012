#include "core/cfgterm.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "core/badges.h"
#include "core/filerights.h"
#include "core/vars.h"
#include "vireo/app/app.h"
#include "vireo/core/datetime.h"
#include "vireo/core/des.h"
#include "vireo/core/md5.h"
#include "vireo/core/sem.h"
#include "vireo/core/string.h"

namespace {

constexpr unsigned P = CConfigFile::kPreserve;
constexpr unsigned S = CConfigFile::kSecret;
constexpr unsigned F = CConfigFile::kPath;
constexpr unsigned A = CConfigFile::kPrivileged;

// One row of the key table. A row with count > 0 registers key0 .. key<count-1>.
struct KeyRow {
    const char* section;
    const char* key;
    bool numeric;
    int number;
    const char* text;
    unsigned flags;
    int count;
    int minValue = INT_MIN;
    int maxValue = INT_MAX;
};

constexpr KeyRow N(const char* section, const char* key, int def, unsigned flags = 0,
                   int count = 0) {
    return {section, key, true, def, nullptr, flags, count};
}
// A number key whose meaning bounds its values; the monitor and the host refuse the rest.
constexpr KeyRow R(const char* section, const char* key, int def, int minValue, int maxValue,
                   unsigned flags = 0) {
    return {section, key, true, def, nullptr, flags, 0, minValue, maxValue};
}

constexpr int kMaxPort = 65535;
constexpr int kMaxLevel = 99;
constexpr int kNoMax = INT_MAX;
constexpr KeyRow T(const char* section, const char* key, const char* def, unsigned flags = 0,
                   int count = 0) {
    return {section, key, false, 0, def, flags, count};
}

// Every key in registration order, which is the order of "show sections" and of the
// defaults. The reader keys follow READER:NREADER (RegisterKeys). Servers default to none and
// the terminal's own address to loopback, so a fresh terminal talks to no one by itself.
const KeyRow kKeys[] = {
    T("TCPIP", "IPADDRESS", "127.0.0.1", P),
    T("TCPIP", "IPMASK", "255.255.255.0", P),
    T("TCPIP", "IPDNS", "0.0.0.0", P),
    T("TCPIP", "IPROUTER", "0.0.0.0", P),

    N("TERM", "ENABLE", 1),
    T("TERM", "MODE", ""),
    // Frames carry the id as two decimal digits.
    R("TERM", "ID", 1, 0, 99),
    N("TERM", "UPDTIME", 0),
    T("TERM", "DESC", "LUOGO"),
    N("TERM", "KBDENABLE", 1),
    N("TERM", "ISTANZE", 1),

    T("CONFIG", "PASSWORD", "pelican", S),
    T("CONFIG", "PASSVNC", "pelican", S),
    N("CONFIG", "BOOT", 1),
    N("CONFIG", "FSCK", 1),
    T("CONFIG", "NAME", "VELT"),
    T("CONFIG", "APP", "KZAPPCOD.EXE", F),
    N("CONFIG", "REVERSE", 0, P),
    // New on the desktop: the window's whole-number scale (0: from the screen's size).
    N("CONFIG", "SCALE", 0),
    N("CONFIG", "KEYBOARD", -1, P),
    T("CONFIG", "ADDRESS", "1048576", P),
    N("CONFIG", "TFTP", 1, P),
    T("CONFIG", "TARNAME", "APP.TAR", F),
    T("CONFIG", "COUNTRY", "039"),
    T("CONFIG", "PWDSETUP", "5906", S),
    N("CONFIG", "MENUSETUP", 64),

    R("BADGE", "START", 0, 0, kNoMax),
    R("BADGE", "LEN", 5, 0, CConfigFileTerm::kMaxCodeLen),
    R("BADGE", "ISTART", 0, 0, kNoMax),
    R("BADGE", "ILEN", 0, 0, CConfigFileTerm::kMaxPlantLen),
    T("BADGE", "IMPIANTO", "XXXXX"),
    T("BADGE", "FILE", "badge.dat", F),
    T("BADGE", "ENTRATA", ">"),
    R("BADGE", "TIMKEY", 500, 0, kNoMax),
    N("BADGE", "VERSIONE", -1),
    R("BADGE", "LISTLEN", 0, 0, CConfigFileTerm::kMaxCodeLen),
    T("BADGE", "FORMAT", ""),
    R("BADGE", "MINTIME", 1000, 0, kNoMax),

    N("SOFTWARE", "VERSION", 0),

    T("EVENT", "BADGENOTVALID", "notvalid.scr", F),
    T("EVENT", "BADGEVALID", "valid.scr", F),
    T("EVENT", "BADGEERROR", "badbadge.scr", F),
    T("EVENT", "TERMMAIN", "termmain.scr", F),
    T("EVENT", "TERMUPD", "termupd.scr", F),
    T("EVENT", "AUTOEXEC", "autoexec.scr", F),
    T("EVENT", "SHUTDOWN", "shutdown.scr", F),
    T("EVENT", "PAUSE", "pause.scr", F),
    T("EVENT", "RELOAD", "reload.scr", F),
    T("EVENT", "RESTART", "restart.scr", F),
    T("EVENT", "CONFIG", "config.scr", F),
    T("EVENT", "KEYPRESSED", "", F),
    T("EVENT", "SETUP", "setup.scr", F),
    T("EVENT", "TIMB", "timb.scr", F),

    T("USER", "FILE", "user.dat", F),
    T("USER", "USERPASSWORD", "plum", S),
    R("USER", "USERLEVEL", 0, 0, kMaxLevel, A),
    T("USER", "GUESTPASSWORD", "ravel", S),
    R("USER", "GUESTLEVEL", 0, 0, kMaxLevel, A),
    // Folded into the service code of the admin login; while empty that login is refused.
    // Kept by "config default" so the service codes of a site do not change behind it.
    T("USER", "ADMINSECRET", "", S | P),

    N("FTP", "ENABLE", 1),
    R("FTP", "TIMEOUT", 120, 0, kNoMax),
    // The levels that give FTP rights decide who may change files: privileged.
    R("FTP", "GUEST", 0, 0, kMaxLevel, A),
    R("FTP", "USER", 1, 0, kMaxLevel, A),
    R("FTP", "SUPER", 50, 0, kMaxLevel, A),
    R("FTP", "PORT", 21, 0, kMaxPort),
    N("FTP", "SYNC", 0),
    // The TFTP server mode: off unless asked for; its port is a setting so tests can move it.
    N("TFTP", "SERVER", 0, A),
    R("TFTP", "PORT", 69, 0, kMaxPort),

    N("TELNET", "ENABLE", 1),
    R("TELNET", "PORT", 23, 0, kMaxPort),
    // Seconds without a key after which a monitor session ends; 0 keeps it for ever.
    R("TELNET", "IDLE", 300, 0, kNoMax),
    // The telnet server port the monitor's "telnet $s" connects to.
    R("TELNET", "RELAYPORT", 23, 0, kMaxPort),

    T("TIME", "TZ", "ECT-1ECD"),
    T("TIME", "SDST", "00350200"),
    T("TIME", "EDST", "01050300"),
    N("TIME", "TZPROT", 0),
    T("TIME", "SERVTZ", "ECT-1ECD"),
    T("TIME", "SERVSDST", "00350200"),
    T("TIME", "SERVEDST", "01050300"),
    // 1 lets setting the time set the machine's own clock; else only the terminal's offset.
    N("TIME", "REALCLOCK", 0, A),

    T("RDATE", "SERVER", ""),
    N("RDATE", "INTERVAL", 1000),
    N("RDATE", "ENABLE", 0),
    N("RDATE", "WAIT", 0),
    N("RDATE", "MODE", 0),

    N("LOG", "LEVEL", 5),
    T("LOG", "FILE", "log.log", F),
    T("LOG", "FILEOLD", "log.old", F),
    N("LOG", "LIMIT", 102400),
    T("LOG", "SCRIPT", "log.scr", F),
    N("LOG", "ENABLE", 1),
    N("LOG", "SYSLOG", 0),
    T("LOG", "SERVER", ""),
    T("LOG", "FACILITY", "user"),
    R("LOG", "SYSLOGPORT", 514, 0, kMaxPort),

    T("SMTP", "SERVER", ""),
    T("SMTP", "HOST", ""),
    T("SMTP", "FROM", ""),

    N("CRON", "ENABLE", 1),
    T("CRON", "FILE", "crontab", F),
    T("CRON", "SCRIPT", "cron.scr", F),
    N("CRON", "SYNCCMOS", 1),

    T("TIMB", "FILE", "timb.dat", F),
    R("TIMB", "SIZE", 10000, 1, kNoMax),
    T("TIMB", "FORMAT", "%I %M %V %B %D"),
    T("TIMB", "EXPORT", "timb.out", F),
    N("TIMB", "LIMIT", 1000),
    T("TIMB", "FILTER", ""),
    T("TIMB", "VERSOE", "E"),
    T("TIMB", "VERSOU", "U"),
    N("TIMB", "TIMBTYPE", 1),

    N("JVM", "ENABLE", 0),
    T("JVM", "MAIN", "Test.class", F),
    T("JVM", "CLASSPATH", "RUNTIME.TAR/;CLASSES.TAR/"),

    N("BATTERY", "CHARGE", 100),
    N("BATTERY", "DISCHARGE", 650),
    N("BATTERY", "CAPACITY", 2000),
    N("BATTERY", "LEVEL", 200),
    N("BATTERY", "TIME", 100),
    N("BATTERY", "MODE", 1),
    N("BATTERY", "ENABLE", 1),

    N("LAMP", "MODE", 2),
    N("LAMP", "ENABLE", 1),
    N("LAMP", "TIMEBAT", 3000),
    N("LAMP", "TIMEALIM", 60000),
    N("LAMP", "INTERVAL", 300),
    N("LAMP", "ENABLE", 1), // registered twice; the first is the one found

    T("VUDI", "USER", "*", P, 20),

    R("VOV", "PORT", 3169, 0, kMaxPort),
    T("VOV", "SERVER", ""),
    N("VOV", "MODE", 0),

    N("PROTKZ", "ENABLE", 0),

    N("PROTBYTE", "ENABLE", 1),
    R("PROTBYTE", "VERSION", 1, 0, 5),
    R("PROTBYTE", "PORT", 16, 0, kMaxPort),
    T("PROTBYTE", "SERVER", "0.0.0.0", A),
    R("PROTBYTE", "SERVERPORT", 0, 0, kMaxPort),
    R("PROTBYTE", "TIMERONLINE", 5000, 0, kNoMax),
    R("PROTBYTE", "DELAYNOTIMB", 100, 0, kNoMax),
    R("PROTBYTE", "SERIAL", -1, -1, 2),
    // Counted from 1: "com2" is 2.
    R("PROTBYTE", "COMPORT", 2, 1, kNoMax),
    R("PROTBYTE", "BAUD", 9600, 1, kNoMax),
    T("PROTBYTE", "PARITY", "N"),
    R("PROTBYTE", "DATA", 8, 5, 8),
    R("PROTBYTE", "STOP", 1, 1, 2),
    T("PROTBYTE", "MODEM", "ATZ\\rATE0\\rATS0=1\\r"),
    N("PROTBYTE", "FLOW", 2),
    T("PROTBYTE", "CRYPT", "TWERL", S),
    // 1 lets the host change secret and privileged keys with *W, and only while SERVER names
    // the one host the transport answers; 0 keeps them to the monitor's top level.
    N("PROTBYTE", "REMOTEADMIN", 0, A),

    N("RS485", "ENABLE", 0),
    N("RS485", "PORT", 1),
    N("RS485", "ID", 0),
    N("RS485", "BAUD", 38400),
    N("RS485", "KEYTIMEOUT", 5000),
    T("RS485", "LOGSERVER", ""),
    R("RS485", "LOGPORT", 514, 0, kMaxPort),

    N("REMCTRL", "ENABLE", 1),
    N("REMCTRL", "READ", 1),
    N("REMCTRL", "WRITE", 50),
    R("REMCTRL", "PORT", 5900, 0, kMaxPort),

    N("READER", "NREADER", 1),

    N("SMS", "ENABLE", 0),
    N("SMS", "PORT", 2),
    N("SMS", "FLOW", 0),
    N("SMS", "BAUD", 115200),
    // New: the text-message thread's pass and how long the modem must stay silent before a
    // command, in ms (tests shorten both).
    R("SMS", "INTERVAL", 5000, 100, kNoMax),
    R("SMS", "QUIET", 1000, 10, kNoMax),
    // New: the ID3D reader's bridge: its TCP port, the address it listens on (empty:
    // loopback only, since the bridge has no login of its own) and the seconds a client may
    // stay silent before it is dropped and the reader gets its line back.
    R("SLAN", "PORT", 3001, 0, kMaxPort),
    T("SLAN", "ADDRESS", "", A),
    R("SLAN", "IDLE", 300, 1, kNoMax),

    N("INPUT", "ENABLE", 0),
    N("INPUT", "CLOCK", 100),
    T("INPUT", "EVENT", "input.scr", F),
    N("INPUT", "COUNT", 0, 0, 16),
    N("INPUT", "TIMER", 0, 0, 16),

    N("PINGER", "ENABLE", 0),
    T("PINGER", "SERVER", ""),

    N("SCHEDULER", "ENABLE", 0),
    T("SCHEDULER", "OUT", "", 0, 8),
    T("SCHEDULER", "DAY", "", 0, 7),

    N("TELCLNT", "ENABLE", 0),
    T("TELCLNT", "SERVER", ""),
    R("TELCLNT", "PORT", 23, 0, kMaxPort),
    N("TELCLNT", "TERM", 1),
    T("TELCLNT", "FONT", "0"),
    N("TELCLNT", "RAW", 0),
    // Bytes of the session kept in "telnet.in"; 0 keeps no capture.
    N("TELCLNT", "CAPTURE", 0),

    N("DAZ485", "ENABLE", 0),
    N("DAZ485", "LINE0", 1),
    N("DAZ485", "LINE1", -1),

    N("VSERIAL", "ENABLE", 0),
    T("VSERIAL", "CONFIG", "0A"),

    N("IOROUTER", "ENABLE", 0),
    T("IOROUTER", "IN0", "0000"),
    T("IOROUTER", "OUT0", "0000"),
    T("IOROUTER", "IN1", "1001"),
    T("IOROUTER", "OUT1", "0000"),
    T("IOROUTER", "IN2", "1002"),
    T("IOROUTER", "OUT2", "1001"),
    T("IOROUTER", "IN3", "0000"),
    T("IOROUTER", "OUT3", "1002"),
    T("IOROUTER", "IN4", "0000"),
    T("IOROUTER", "OUT4", "0000"),
    T("IOROUTER", "IN5", "0000"),
    T("IOROUTER", "OUT5", "0000"),
    T("IOROUTER", "IN6", "0000"),
    T("IOROUTER", "OUT6", "1101"),
    T("IOROUTER", "IN7", "0000"),
    T("IOROUTER", "OUT7", "1102"),
    T("IOROUTER", "IN8", "1101"),
    T("IOROUTER", "OUT8", "1201"),
    T("IOROUTER", "IN9", "1102"),
    T("IOROUTER", "OUT9", "1202"),
    T("IOROUTER", "INA", "1201"),
    T("IOROUTER", "OUTA", "1301"),
    T("IOROUTER", "INB", "1202"),
    T("IOROUTER", "OUTB", "1302"),
    T("IOROUTER", "INC", "1301"),
    T("IOROUTER", "OUTC", "1401"),
    T("IOROUTER", "IND", "1302"),
    T("IOROUTER", "OUTD", "1402"),
    T("IOROUTER", "INE", "1401"),
    T("IOROUTER", "OUTE", "1501"),
    T("IOROUTER", "INF", "1402"),
    T("IOROUTER", "OUTF", "1502"),

    N("LPR", "ENABLE", 0),
    T("LPR", "SERVER", ""),
    T("LPR", "PRINTER", "HP"),
    T("LPR", "OPTIONS", "addcr"),
    // The print server's port for the script command LPR (515; tests serve elsewhere).
    N("LPR", "PORT", 515),
};

// The keys of one reader, registered with the reader's number appended.
const KeyRow kReaderKeys[] = {
    R("READER", "PORT", 0, 0, kNoMax),
    R("READER", "BAUD", 9600, 1, kNoMax),
    T("READER", "PARITY", "N"),
    R("READER", "DATA", 8, 5, 8),
    R("READER", "STOP", 1, 1, 2),
    N("READER", "TYPE", 0),
    N("READER", "ISTANZA", 0),
    N("READER", "VERSO", 0),
    N("READER", "CODE", 0),
    // PA and PB hold a smart-card reader's VERIFY codes: secret like passwords.
    T("READER", "PA", "", S),
    T("READER", "PB", "", S),
    T("READER", "PC", ""),
    T("READER", "PD", ""),
    N("READER", "DISPLAY", 0),
    N("READER", "ENABLE", 0),
};
constexpr int kReaders = 10;

bool SameName(const char* a, const char* b) {
    if (a == nullptr) return false;
    for (; *a != 0 && *b != 0; ++a, ++b)
        if (std::toupper(static_cast<unsigned char>(*a)) != *b) return false;
    return *a == *b;
}

bool IsKey(const char* section, const char* key, const char* wantSection, const char* wantKey) {
    return SameName(section, wantSection) && SameName(key, wantKey);
}

std::string Upper(std::string_view text) {
    std::string s(text);
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

char FirstOr(const std::string& text, char fallback) {
    return text.empty() ? fallback : text[0];
}

} // namespace

std::string PasswordDigest(std::string_view text) {
    const std::string upper = Upper(text);
    // The terminating zero is part of the digested text.
    return Md5Hex(upper.c_str(), upper.size() + 1);
}

const uint8_t* RemoteControlChallenge() {
    static const uint8_t kChallenge[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    return kChallenge;
}

std::string RemoteControlForm(std::string_view password) {
    uint8_t key[8] = {};
    memcpy(key, password.data(), std::min(password.size(), sizeof key));
    // A schedule of its own, so two threads can encode at once.
    CDes des;
    des.SetKey(key, CDes::kEncrypt, CDes::kLowBitFirst);
    std::string hex;
    for (int block = 0; block < 2; ++block) {
        uint8_t out[8];
        des.Block(RemoteControlChallenge() + 8 * block, out);
        for (uint8_t b : out) {
            hex += HexChar(b >> 4);
            hex += HexChar(b);
        }
    }
    return hex;
}

bool IsEncodedPassword(std::string_view value) {
    if (value.size() != 32) return false;
    for (char c : value)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

CConfigFileTerm::CConfigFileTerm(const char* fileName) : CConfigFile(fileName) {
    SetClass("CConfigFileTerm");
    const std::string name = fileName != nullptr ? fileName : "";
    const size_t slash = name.rfind('/');
    dir_ = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    fileLeaf_ = slash == std::string::npos ? name : name.substr(slash + 1);
    RegisterKeys();
    SetVersion(kLayoutVersion);
    ApplyTime();
    ReadDirections();
    SetScriptVariables();
    LoadCache();
    EncodePasswords();
    SetCountry(ini::TextToInt(GetString("CONFIG", "COUNTRY")));
    // The day and month names keep their built-in texts until the message tables exist.
}

void CConfigFileTerm::RegisterKeys() {
    auto add = [this](const KeyRow& row, const std::string& key, int number) {
        if (row.numeric)
            AddInt(row.section, key.c_str(), number, row.flags, row.minValue, row.maxValue);
        else
            AddString(row.section, key.c_str(), row.text, row.flags);
    };
    for (const KeyRow& row : kKeys) {
        if (row.count == 0) add(row, row.key, row.number);
        for (int i = 0; i < row.count; ++i)
            add(row, row.key + std::to_string(i), row.number);
        if (IsKey(row.section, row.key, "READER", "NREADER")) {
            for (int n = 0; n < kReaders; ++n) {
                for (const KeyRow& r : kReaderKeys) {
                    // Only the first reader is on by default.
                    const bool enable = strcmp(r.key, "ENABLE") == 0;
                    add(r, r.key + std::to_string(n), enable ? (n == 0 ? 1 : 0) : r.number);
                }
            }
        }
    }
}

void CConfigFileTerm::ApplyTime() {
    char zone[32], start[32], end[32];
    GetString("TIME", "TZ", zone, sizeof zone);
    GetString("TIME", "SDST", start, sizeof start);
    GetString("TIME", "EDST", end, sizeof end);
    TermZone().SetZone(zone);
    TermZone().SetDaylightRules(start, end);
    SetRealClock(GetInt("TIME", "REALCLOCK") != 0);
}

void CConfigFileTerm::ReadDirections() {
    entryChar_ = FirstOr(GetString("BADGE", "ENTRATA"), '\0');
    exitChar_ = entryChar_ == '>' ? '<' : '>';
}

void CConfigFileTerm::SetScriptVariables() {
    if (gVars == nullptr) return;
    gVars->Set("VERSION", gApp != nullptr ? gApp->GetVersion() : "");
    static const struct {
        const char* name;
        int value;
    } kKeyCodes[] = {{"UP", 18432}, {"DOWN", 20480}, {"LEFT", 19200}, {"RIGHT", 19712},
                     {"ENTER", 13}, {"ESC", 27},     {"MENU", 9}};
    for (const auto& k : kKeyCodes)
        gVars->SetInt(k.name, k.value);
    for (int f = 1; f <= 9; ++f)
        gVars->SetInt("F" + std::to_string(f), 15104 + 256 * (f - 1));
}

void CConfigFileTerm::LoadCache() {
    CLock guard(GetLock());
    termId_ = GetInt("TERM", "ID");
    termName_ = GetString("CONFIG", "NAME").substr(0, 15);
    codeStart_ = GetInt("BADGE", "START");
    codeLen_ = GetInt("BADGE", "LEN");
    plantStart_ = GetInt("BADGE", "ISTART");
    plantLen_ = GetInt("BADGE", "ILEN");
    versionPos_ = GetInt("BADGE", "VERSIONE");
    // A FORMAT overrides the lengths and the version position by the badge list's own rule.
    BadgeSettings badge;
    badge.format = GetString("BADGE", "FORMAT").substr(0, 63);
    badge.len = codeLen_;
    badge.ilen = plantLen_;
    badge.versione = versionPos_;
    ApplyBadgeFormat(badge);
    format_ = badge.format;
    codeLen_ = badge.len;
    plantLen_ = badge.ilen;
    versionPos_ = badge.versione;
    // The lengths index fixed fields of the badge record.
    codeLen_ = std::clamp(codeLen_, 0, kMaxCodeLen);
    plantLen_ = std::clamp(plantLen_, 0, kMaxPlantLen);
    const int listLen = GetInt("BADGE", "LISTLEN");
    listLen_ = listLen <= 0 ? codeLen_ : std::min(listLen, kMaxCodeLen);
    termMode_ = GetString("TERM", "MODE").substr(0, 31);
    plantCode_ = GetString("BADGE", "IMPIANTO").substr(0, 63);
    punchEntry_ = FirstOr(GetString("TIMB", "VERSOE"), 'E');
    punchExit_ = FirstOr(GetString("TIMB", "VERSOU"), 'U');
    punchType_ = GetInt("TIMB", "TIMBTYPE");
    ReadDirections();
}

void CConfigFileTerm::EncodePasswords() {
    // Any value not yet in its encoded form (the defaults, or a password written into the
    // file by hand) is stored encoded, so the file never keeps a password in clear.
    static const char* const kPasswords[][2] = {{"CONFIG", "PASSWORD"},
                                                {"CONFIG", "PASSVNC"},
                                                {"USER", "USERPASSWORD"},
                                                {"USER", "GUESTPASSWORD"}};
    CLock guard(GetLock());
    for (const auto& p : kPasswords) {
        const std::string value = GetString(p[0], p[1]);
        if (!IsEncodedPassword(value)) SetString(p[0], p[1], value.c_str());
    }
}

int CConfigFileTerm::SetString(const char* section, const char* key, const char* value) {
    const std::string_view text = value != nullptr ? value : "";
    // Names compare without regard to case, so no spelling can slip a clear password past.
    if (IsKey(section, key, "CONFIG", "PASSWORD")) {
        CLock guard(GetLock());
        if (CConfigFile::SetString("CONFIG", "PASSVNC", RemoteControlForm(text).c_str()) == 0)
            return 0;
        return CConfigFile::SetString("CONFIG", "PASSWORD", PasswordDigest(text).c_str());
    }
    if (IsKey(section, key, "CONFIG", "PASSVNC")) {
        // Already the viewer's answer, or a password to turn into it.
        const std::string form = IsEncodedPassword(text) ? Upper(text) : RemoteControlForm(text);
        return CConfigFile::SetString("CONFIG", "PASSVNC", form.c_str());
    }
    if (IsKey(section, key, "USER", "USERPASSWORD") || IsKey(section, key, "USER", "GUESTPASSWORD"))
        return CConfigFile::SetString(section, key, PasswordDigest(text).c_str());
    if (NamesStateFile(section, key, text)) {
        LogError("SetString %s:%s: a file of the terminal's stores refused", section, key);
        return 0;
    }
    return CConfigFile::SetString(section, key, value);
}

bool CConfigFileTerm::NamesStateFile(const char* section, const char* key, std::string_view value) {
    const KeyInfo* info = FindKey(section, key);
    if (info == nullptr || (info->flags & kPath) == 0 || value.empty()) return false;
    if (IsKey(section, key, "USER", "FILE") || IsKey(section, key, "TIMB", "FILE")) return false;
    const CFileRights rights(dir_.c_str(), *this, fileLeaf_);
    return rights.Check({FileCaller::kTerminal}, FileOp::kWrite, value).refusal ==
           FileVerdict::kStateFile;
}

std::string CConfigFileTerm::GetTermName() const {
    CLock guard(const_cast<CConfigFileTerm*>(this)->GetLock());
    return termName_;
}

std::string CConfigFileTerm::GetBadgeFormat() const {
    CLock guard(const_cast<CConfigFileTerm*>(this)->GetLock());
    return format_;
}

std::string CConfigFileTerm::GetTermMode() const {
    CLock guard(const_cast<CConfigFileTerm*>(this)->GetLock());
    return termMode_;
}

std::string CConfigFileTerm::GetPlantCode() const {
    CLock guard(const_cast<CConfigFileTerm*>(this)->GetLock());
    return plantCode_;
}
