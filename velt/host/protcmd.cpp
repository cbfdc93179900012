// The host's commands: one table from command letter to handler, the poll with its punch
// upload, the real-time check and on-line requests through the pending request, and the tunnel.
// The handlers talk to the host only through the link, so that the engine, which owns them,
// stays out of their way.
#include "host/protcmd.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/badges.h"
#include "core/termcontext.h"
#include "core/timb.h"
#include "core/vars.h"
#include "core/xdata.h"
#include "host/protframe.h"
#include "host/protlink.h"
#include "host/protrequest.h"
#include "host/prottunnel.h"
#include "vireo/app/app.h"
#include "vireo/core/config.h"
#include "vireo/core/safefile.h"
#include "vireo/core/string.h"

namespace {

// The decimal value of n (at most 9) digits at text, or -1 when one of them is not a digit.
int Digits(const char* text, int n) {
    int value = 0;
    for (int i = 0; i < n; ++i) {
        // The cast matters: isdigit is undefined for a negative char, which a byte from 0x80 up
        // can be. A NUL is no digit either, so a terminated text shorter than n ends the loop at
        // its terminator.
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// An empty range passes, so the length has to be checked first, as CmdRecovery does with n != 10.
bool AllDigits(const char* text, int n) {
    return std::all_of(text, text + n,
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// A fixed field up to its first NUL, without trailing spaces.
std::string Field(const char* field, size_t width) {
    // The field may fill its whole width without a NUL, so width bounds the scan. "AB12  " gives
    // "AB12", and a field of spaces gives an empty string.
    size_t n = 0;
    while (n < width && field[n] != '\0')
        ++n;
    while (n > 0 && field[n - 1] == ' ')
        --n;
    return std::string(field, n);
}

// Without a variable store the value is dropped, so the handlers need no check of their own.
void SetVar(const char* name, int value) {
    if (gVars != nullptr) gVars->SetInt(name, value);
}

void SetVar(const char* name, const std::string& value) {
    if (gVars != nullptr) gVars->Set(name, value);
}

// A date group of a list record, YY MM DD, into the three bytes day, month, year at offset
// out (day at out[0]); only the bits the fields cover change.
bool PutDate(const char* text, uint8_t* day, uint8_t* month, uint8_t* year) {
    const int yy = Digits(text, 2), mm = Digits(text + 2, 2), dd = Digits(text + 4, 2);
    // The three numbers are checked before the first write, so a bad group leaves the record bytes
    // as they were. "240315" puts 24 into the low 7 bits of year, 3 into the low 4 of month and 15
    // into the low 5 of day.
    if (yy < 0 || mm < 0 || dd < 0) return false;
    *year = static_cast<uint8_t>((*year & ~0x7F) | (yy & 0x7F));
    *month = static_cast<uint8_t>((*month & ~0x0F) | (mm & 0x0F));
    *day = static_cast<uint8_t>((*day & ~0x1F) | (dd & 0x1F));
    return true;
}

bool PutNumber(const char* text, uint8_t* out) {
    // Two digits give 0 to 99, which fits the byte; on a non-digit the byte keeps its value.
    const int v = Digits(text, 2);
    if (v < 0) return false;
    *out = static_cast<uint8_t>(v);
    return true;
}

// The version digit and the "S" flags after the code, into a flags byte.
bool PutFlags(const char* text, int flagCount, uint8_t* flags) {
    // The version digit takes the low four bits and the flags follow from 0x10 upwards, so there
    // is room for four. On a zero byte, "2S-S" with three flags gives 0x02 | 0x10 | 0x40 = 0x52; a
    // character other than 'S' clears its bit.
    if (!std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    *flags = static_cast<uint8_t>((*flags & 0xF0) | (text[0] - '0'));
    for (int i = 0; i < flagCount; ++i) {
        const uint8_t bit = static_cast<uint8_t>(0x10 << i);
        *flags = text[1 + i] == 'S' ? (*flags | bit) : (*flags & ~bit);
    }
    return true;
}

} // namespace

// ---- Punch formats ---------------------------------------------------------------------------

int PunchType(const TimbRecord& punch, bool realtime) {
    // A real-time punch is type 3 whatever its flags. For a stored one bit 0x02 is tested first:
    // flags 0x00 and 0x01 both give 4, 0x02 gives 9 and 0x03 gives 8. Bit 0x01 is the one
    // OnlineCheck sets once it has asked the host.
    if (realtime) return 3;
    if ((punch.flags & 0x02) == 0) return 4;
    if ((punch.flags & 0x01) == 0) return 9;
    return 8;
}

namespace {

// The byte a punch text carries in place of one no frame may hold. A carriage return would end
// an ASCII frame early, so the frame would never be built and the punch would block every later
// upload; other control bytes (and a NUL, which would cut the text) are no better for the host.
// The stored record keeps its bytes: only the text on the wire is mended.
constexpr char kUnsendable = '?';

// One character replaces one, so the fields after it keep their positions. The bytes are compared
// unsigned; with a signed char, those from 0x80 up would look negative and be replaced as well.
void MendForWire(std::string& text) {
    for (char& c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) c = kUnsendable;
    }
}

PunchText FormatFields(const TimbRecord& p, int type, bool accessMode, int badgeLen) {
    // The stored time begins with the century, which the wire format leaves out: "20240315081500"
    // is sent from "240315081500" on.
    const char* dt = p.dateTime + 2; // YYMMDDhhmmss
    std::string code = Field(p.code, sizeof p.code);
    const std::string info = Field(p.info, sizeof p.info);
    const char direction = p.direction == 'E' ? '0' : '1';
    char head[64];
    PunchText out{};
    if (!accessMode) {
        // Field has already cut trailing spaces, so the replacement below reaches leading and
        // inner ones: " 42" becomes "0000 42" and then "0000042". A code longer than 7 goes out
        // whole.
        if (code.size() < 7) code.insert(0, 7 - code.size(), '0');
        std::replace(code.begin(), code.end(), ' ', '0');
        // This layout stops at the minute: ten characters, such as "2403150815". The command
        // letter is the punch type itself as a digit, so type 4 travels as command '4'.
        std::snprintf(head, sizeof head, "%.10s", dt);
        out.command = static_cast<char>('0' + type);
        out.payload = head + code + p.version + direction + info;
        return out;
    }
    // Mode 'A' carries no badge code, version or direction. Type 4 with reason 5 gives "14", the
    // twelve time digits and "05"; the % 100 keeps the reason in its two places.
    if (p.mode == 'A') {
        std::snprintf(head, sizeof head, "1%d%.12s%02d", type, dt, p.reason % 100);
        out.command = 'A';
        out.payload = head;
        return out;
    }
    // The cast keeps the comparison signed, so a badgeLen of zero or less adds no padding instead
    // of turning into a huge unsigned width.
    if (static_cast<int>(code.size()) < badgeLen) code.insert(0, badgeLen - code.size(), '0');
    const int status = p.punchType == 'P' ? 0 : p.punchType == 'I' ? 2 : 1;
    std::snprintf(head, sizeof head, "%d%d%.12s", status, type, dt);
    out.payload = head + code + p.version + direction + info;
    // The two commands share the payload up to the info field; 'R' alone has the two-digit reason
    // appended. A punch that OnlineCheck marked with mode 'R' and reason 99 therefore ends in
    // "99".
    if (p.mode == 'V' || p.mode == 'T') {
        out.command = 'T';
    } else {
        char reason[8];
        std::snprintf(reason, sizeof reason, "%02d", p.reason % 100);
        out.payload += reason;
        out.command = 'R';
    }
    return out;
}

} // namespace

// Mending comes last, once the text is complete, so it covers the three layouts alike. SendTimb
// measures the payload with strlen, which would stop at a NUL left in the version or another raw
// byte.
PunchText FormatPunch(const TimbRecord& p, int type, bool accessMode, int badgeLen) {
    PunchText out = FormatFields(p, type, accessMode, badgeLen);
    MendForWire(out.payload);
    return out;
}

// ---- Configuration ---------------------------------------------------------------------------

CProtCmd::CProtCmd(ProtLink& link, CProtTunnel& tunnel, CProtRequest& request)
    : link_(link), tunnel_(tunnel), request_(request), file_(link) {
    SetClass("CProtCmd");
}

// A negative empty-answer delay counts as none. The delay is started here as well as after each
// empty answer, so the first empty poll is measured from the configuration.
void CProtCmd::Configure(const ProtSettings& settings) {
    settings_ = settings;
    serverZone_.SetZone(settings_.servTz.c_str());
    serverZone_.SetDaylightRules(settings_.servStartDst.c_str(), settings_.servEndDst.c_str());
    emptyDelay_.SetTimeout(static_cast<uint32_t>(std::max(0, settings_.delayNoTimb)));
    emptyDelay_.Start();
    recoveryGuard_.Start();
    LogNotice("Timer empty %d", settings_.delayNoTimb);
}

// The files are taken from targets_, not from the parameter, which has been moved from by then.
void CProtCmd::SetTargets(ProtTargets targets) {
    targets_ = std::move(targets);
    file_.SetFiles(targets_.files);
}

// The payload goes out by its size, so a NUL inside it would be sent too, unlike in SendText. The
// send result is not passed on; exchanges that depend on it, such as SendTimb and SendOnline, send
// their first frame through SendText.
void CProtCmd::Answer(int letter, const std::string& payload) {
    link_.SendFrame(letter, payload.data(), static_cast<int>(payload.size()));
}

// Up to the first NUL, as texts always went out.
int CProtCmd::SendText(int letter, const char* text) {
    return link_.SendFrame(letter, text, static_cast<int>(std::strlen(text)));
}

// ---- The command table -----------------------------------------------------------------------

struct CProtCmd::Command {
    char letter;
    // The payload must be NUL-terminated: several handlers log it as text or look beyond the
    // characters they have checked. The result becomes the result of Handle; a handler that has
    // dealt with its command returns 0, even when it refused the data.
    int (CProtCmd::*handler)(char* payload, int length);
};

// Upper and lower case are different commands: 'T' writes a table while 't' clears it. Some
// handlers serve several letters and learn which one came from command_, so a new letter for such
// a handler needs no more than a table row.
const CProtCmd::Command* CProtCmd::FindCommand(int letter) {
    static const Command kTable[] = {
        {'9', &CProtCmd::CmdPoll},        {'2', &CProtCmd::CmdTime},
        {'3', &CProtCmd::CmdRecovery},    {'P', &CProtCmd::CmdProtocol},
        {'R', &CProtCmd::CmdName},        {'J', &CProtCmd::CmdJ},
        {'D', &CProtCmd::CmdNothing},     {'*', &CProtCmd::CmdStar},
        {'L', &CProtCmd::CmdList},        {'x', &CProtCmd::CmdList},
        {'K', &CProtCmd::CmdPurgeList},   {'V', &CProtCmd::CmdVisitor},
        {'y', &CProtCmd::CmdVisitor},     {'v', &CProtCmd::CmdPurgeVisitors},
        {'T', &CProtCmd::CmdTable},       {'S', &CProtCmd::CmdTable},
        {'F', &CProtCmd::CmdTable},       {'G', &CProtCmd::CmdTable},
        {'t', &CProtCmd::CmdClearTable},  {'s', &CProtCmd::CmdClearTable},
        {'f', &CProtCmd::CmdClearTable},  {'g', &CProtCmd::CmdClearTable},
        {'i', &CProtCmd::CmdInit},        {'r', &CProtCmd::CmdNotInit},
        {'A', &CProtCmd::CmdXdata},       {':', &CProtCmd::CmdHex},
        {';', &CProtCmd::CmdBinary},
    };
    for (const Command& c : kTable)
        if (c.letter == letter) return &c;
    return nullptr;
}

// These are the letters SendTimb understands as answers to a punch. They have no row in the
// command table, so Handle would log one of them as unknown and answer "5".
bool CProtCmd::IsLateAnswer(int letter) {
    return letter == '4' || letter == '8' || letter == 'w';
}

// tunnelByte_ is cleared first, so a key byte from an earlier "*TK" is not reported again;
// StarTunnel may set it during the call. command_ must be set before the handler runs, since
// CmdTable and CmdClearTable choose their table from it.
int CProtCmd::Handle(int letter, char* payload, int length, int& tunnelByte) {
    tunnelByte_ = -1;
    const Command* command = FindCommand(letter);
    int result = 0;
    if (command == nullptr) {
        LogWarning("%s : Cmd '%c' (%s)", "Unknown", letter, payload);
        Answer('5');
    } else {
        command_ = letter;
        result = (this->*command->handler)(payload, length);
    }
    tunnelByte = tunnelByte_;
    return result;
}

int CProtCmd::CmdNothing(char*, int) {
    Answer('5');
    return 0;
}

// No answer is sent here: the record handler was built with the link, and its result is passed on
// as it is.
int CProtCmd::CmdHex(char* p, int n) {
    return file_.HexRecord(p, n);
}

int CProtCmd::CmdBinary(char* p, int n) {
    return file_.BinaryRecord(reinterpret_cast<const uint8_t*>(p), n);
}

int CProtCmd::CmdName(char*, int) {
    const std::string& name = settings_.fullName;
    Answer('R', name);
    return 0;
}

int CProtCmd::CmdJ(char* p, int) {
    char* end = nullptr;
    const long value = std::strtol(p, &end, 10);
    // The whole payload has to be one number: an empty text leaves end at p, and "12a" leaves it
    // at the 'a'. The host gets "5" in either case, so a bad number shows in the log alone.
    if (end == p || *end != '\0') {
        LogWarning("%s : Cmd '%c' (%s)", "Bad number", 'J', p);
    } else {
        SetVar("PROT_J", static_cast<int>(value));
    }
    Answer('5');
    return 0;
}

int CProtCmd::CmdProtocol(char* p, int n) {
    // Exactly one digit is accepted; an empty or longer payload becomes -1, which goes the way of
    // an unknown version.
    const int version = n == 1 && std::isdigit(static_cast<unsigned char>(p[0])) ? p[0] - '0' : -1;
    // "P" tells the host the next frames come in the new version, so a version without frames
    // is refused with "4": the host keeps talking the current one.
    if (!CProtFrame::IsKnownVersion(version)) {
        Answer('4');
        LogWarning("%s : Cmd '%c' (%s)", "Bad version", 'P', p);
        return 0;
    }
    // The answer goes out in the old version, before the switch.
    Answer('P');
    // Asking for the version already in use is answered with "P" but leaves the link as it is.
    if (version != link_.GetVersion()) link_.SwitchProtocol(version);
    return 0;
}

// ---- Time and recovery -----------------------------------------------------------------------

int CProtCmd::CmdTime(char* p, int n) {
    // The payload is YYMMDDhhmmss. Wrong lengths and bad values are answered "5" like a good time,
    // so the host cannot tell from the answer whether the clock changed.
    if (n != 12) {
        LogWarning("%s : Cmd '%c' (%s)", "Unknown", '2', p);
        Answer('5');
        return 0;
    }
    // A tzProt of 100 means the host's time is acknowledged and not used.
    if (settings_.tzProt == 100) {
        Answer('5');
        return 0;
    }
    BrokenTime tm;
    const int fields[6] = {Digits(p, 2),     Digits(p + 2, 2), Digits(p + 4, 2),
                           Digits(p + 6, 2), Digits(p + 8, 2), Digits(p + 10, 2)};
    // tm_year counts from 1900 and tm_mon from 0, so "2403" becomes year 124 and month 2.
    tm.tm_year = 100 + fields[0];
    tm.tm_mon = fields[1] - 1;
    tm.tm_mday = fields[2];
    tm.tm_hour = fields[3];
    tm.tm_min = fields[4];
    tm.tm_sec = fields[5];
    // Digits gives -1 for a non-digit, which the lower bounds refuse. The month is checked before
    // the day because DaysInMonth is then called with 1 to 12 only; the year given to it is the
    // full one, so that 29 February passes in leap years.
    const bool good = fields[0] >= 0 && fields[1] >= 1 && fields[1] <= 12 && fields[2] >= 1 &&
                      fields[2] <= DaysInMonth(fields[1], 2000 + fields[0]) && fields[3] >= 0 &&
                      fields[3] < 24 && fields[4] >= 0 && fields[4] < 60 && fields[5] >= 0 &&
                      fields[5] < 60;
    if (!good) {
        LogWarning("%s : Cmd '%c' (%s)", "Bad time", '2', p);
        Answer('5');
        return 0;
    }
    int64_t t = 0;
    // With tzProt 0 the digits are local time in the server's zone, daylight rules included.
    // Otherwise they are moved by tzProt hours and read as the terminal's local time: with tzProt
    // 1, 08:00 from the host is taken as 09:00 here. Going through seconds carries the shift over
    // midnight, month and year ends.
    if (settings_.tzProt == 0) {
        t = serverZone_.FromLocal(tm);
    } else {
        const int shift = settings_.tzProt * 3600;
        BrokenTime shifted;
        UtcFields(MakeTime(tm) + shift, &shifted);
        t = TermZone().FromLocal(shifted);
        LogInfo("Date changed of %d secs (TZ:TZPROT)", shift);
    }
    if (SetTime(t) != 0) LogWarning("Clock not set");
    LogSetTime("PROTBYTE");
    Answer('5');
    return 0;
}

int CProtCmd::CmdRecovery(char* p, int n) {
    CTimb* timb = targets_.timb;
    // While an earlier restart is still pending the host is told "6", before the payload is even
    // looked at.
    if (timb != nullptr && timb->IsRestartPending()) {
        Answer('6');
        return 0;
    }
    if (n != 10 || !AllDigits(p, 10)) {
        LogWarning("%s : Cmd '%c' (%s)", "Unknown", '3', p);
        Answer('5');
        return 0;
    }
    // A host may repeat the same request; until the guard expires the repeat is answered but
    // starts no second restart. A different start time is acted on at once.
    if (std::strcmp(p, lastRecovery_) != 0 || recoveryGuard_.Expired()) {
        // The ten digits and their NUL, so that the strcmp above has a terminated text next time.
        std::memcpy(lastRecovery_, p, 11);
        recoveryGuard_.Start();
        char from[15];
        // The request has YYMMDDhhmm; century and seconds are added, so "2403150800" becomes
        // "20240315080000": 14 characters and the NUL fill the buffer.
        std::snprintf(from, sizeof from, "20%.10s00", p);
        if (timb == nullptr) {
            LogWarning("Recovery %s: no punch store", from);
        } else if (timb->RequestRestart(from) != 0) {
            LogWarning("Recovery %s refused", from);
        }
    }
    Answer('5');
    return 0;
}

// ---- Lists and tables ------------------------------------------------------------------------

int CProtCmd::CmdList(char* p, int n) {
    const int len = settings_.listLen;
    if (AccessMode()) {
        uint8_t r[ProtAccess::kEmployeeSize] = {};
        // The 100 characters after the code are 4 for version and flags, 4 copied as they are, 3
        // groups of 20 (a date and seven numbers), 3 groups of 8 (a date and a number) and a last
        // group of 8: 4 + 4 + 60 + 24 + 8. The code has 8 bytes in the record, hence the limit on
        // len.
        bool good = n == len + 100 && len <= 8 && PutFlags(p + len, 3, &r[12]);
        if (good) {
            std::memcpy(r, p, static_cast<size_t>(len));
            std::memcpy(r + 8, p + len + 4, 4);
            const char* q = p + len + 8;
            // q moves on with the groups while good holds. In the record a group takes 10 bytes
            // from offset 13, three for the date and seven for the numbers, so the next block
            // begins at 43 with 4 bytes a group and the last one at 55.
            for (int g = 0; g < 3 && good; ++g, q += 20) {
                good = PutDate(q, &r[13 + 10 * g], &r[14 + 10 * g], &r[15 + 10 * g]);
                for (int d = 0; d < 7 && good; ++d)
                    good = PutNumber(q + 6 + 2 * d, &r[16 + 10 * g + d]);
            }
            for (int g = 0; g < 3 && good; ++g, q += 8)
                good = PutDate(q, &r[43 + 4 * g], &r[44 + 4 * g], &r[45 + 4 * g]) &&
                       PutNumber(q + 6, &r[46 + 4 * g]);
            good = good && PutDate(q, &r[55], &r[56], &r[57]) && PutNumber(q + 6, &r[58]);
        }
        if (!good) {
            LogWarning("%s : Cmd '%c' (%s)", "Bad employee", 'L', p);
        } else if (targets_.access->PutEmployee(r) != 0) {
            LogWarning("Employee %.*s not stored", len, p);
        }
        Answer('5');
        return 0;
    }
    // A code and the version character after it are needed; anything further is ignored. The upper
    // limit keeps the memcpy below inside the record's code field.
    if (n < len + 1 || len > static_cast<int>(BadgeRecord::kCodeMax)) {
        LogWarning("%s : Cmd '%c' (%s)", "Bad white list", 'L', p);
        Answer('5');
        return 0;
    }
    LogInfo("WhiteList %*.*s", len, len, p);
    CBadges* badges = targets_.badges;
    if (badges == nullptr) {
        LogWarning("WhiteList: no badge list");
        Answer('5');
        return 0;
    }
    auto* record = static_cast<BadgeRecord*>(badges->NewObject());
    // Zeroing first leaves the rest of the code field NUL when len is shorter than the field.
    std::memset(record, 0, sizeof *record);
    record->type = 'W';
    std::memcpy(record->code, p, static_cast<size_t>(len));
    record->version = p[len];
    // The record is freed here only when Put fails; after a successful Put this code must not
    // touch it again.
    if (badges->Put(record, 1) != 0) {
        badges->FreeObject(record);
        LogWarning("WhiteList %.*s not stored", len, p);
    }
    Answer('5');
    return 0;
}

int CProtCmd::CmdPurgeList(char*, int) {
    if (AccessMode()) {
        targets_.access->PurgeEmployees();
    } else if (targets_.badges != nullptr) {
        if (targets_.badges->Purge() < 0) LogWarning("Badge list not purged");
    }
    Answer('5');
    return 0;
}

int CProtCmd::CmdVisitor(char* p, int n) {
    const int len = settings_.listLen;
    uint8_t r[ProtAccess::kVisitorSize] = {};
    const char* q = p + len + 2;
    // Twelve characters follow the code: version and one flag, a six-digit date and two two-digit
    // numbers. They go to record bytes 8, 9 to 11, 12 and 13, after the 8 bytes of the code.
    const bool good = n == len + 12 && len <= 8 && PutFlags(p + len, 1, &r[8]) &&
                      PutDate(q, &r[9], &r[10], &r[11]) && PutNumber(q + 6, &r[12]) &&
                      PutNumber(q + 8, &r[13]);
    if (!good) {
        LogWarning("%s : Cmd '%c' (%s)", "Bad visitor", 'V', p);
    } else if (!AccessMode()) {
        LogWarning("Visitor: no access-control tables");
    } else {
        std::memcpy(r, p, static_cast<size_t>(len));
        if (targets_.access->PutVisitor(r) != 0) LogWarning("Visitor %.*s not stored", len, p);
    }
    Answer('5');
    return 0;
}

int CProtCmd::CmdPurgeVisitors(char*, int) {
    if (AccessMode()) targets_.access->PurgeVisitors();
    Answer('5');
    return 0;
}

int CProtCmd::CmdTable(char* p, int) {
    // The table reports a wrong length or number itself; the answer stays "5".
    const int letter = command_;
    if (AccessMode())
        targets_.access->WriteTable(static_cast<char>(letter), p);
    else
        LogWarning("Table %c: no access-control tables", letter);
    Answer('5');
    return 0;
}

int CProtCmd::CmdClearTable(char*, int) {
    // The clearing letters are the lower-case forms of the table letters, so 't' clears the table
    // that 'T' writes.
    const int letter = std::toupper(command_);
    if (AccessMode())
        targets_.access->ClearTable(static_cast<char>(letter));
    else
        LogWarning("Table %c: no access-control tables", letter);
    Answer('5');
    return 0;
}

int CProtCmd::CmdInit(char*, int) {
    // Until this flag is set, AnswerPoll answers each poll in access mode with "i" and sends
    // neither punches nor requests; CmdNotInit brings that state back.
    if (AccessMode()) targets_.access->SetInitialised(true);
    Answer('5');
    return 0;
}

int CProtCmd::CmdNotInit(char*, int) {
    if (AccessMode()) targets_.access->SetInitialised(false);
    Answer('5');
    return 0;
}

// ---- Extra data ------------------------------------------------------------------------------

int CProtCmd::CmdXdata(char* p, int n) {
    // The payload is an operation letter, five digits of table number, then the key. "A00012" is
    // operation 'A' on table 12. A payload under 6 characters gives -1 and is refused, which also
    // keeps n - 6 below from going negative.
    const int table = n >= 6 ? Digits(p + 1, 5) : -1;
    if (table < 0 || table > CXDataArray::kMaxTable) {
        LogNotice("Xdata bad %c %d", n > 0 ? p[0] : ' ', n);
        Answer('4');
        return 0;
    }
    CXDataArray* xdata = targets_.xdata;
    const char* key = p + 6;
    const std::string_view keyText(key, std::min<size_t>(XDataRecord::kKeyMax, n - 6));
    switch (p[0]) {
    case 'A':
        if (xdata != nullptr && xdata->Clear(table) < 0) {
            Answer('4');
            return 0;
        }
        break;
    case 'C':
        // 6 characters of operation and table and 32 of key make 38; an 'I' adds a value of 128,
        // which makes 166.
        if (n != 38) {
            LogNotice("Xdata bad C %d", n);
            Answer('4');
            return 0;
        }
        if (xdata != nullptr) xdata->Delete(table, keyText);
        break;
    case 'I':
        if (n != 166) {
            LogNotice("Xdata bad I %d", n);
            Answer('4');
            return 0;
        }
        // Reported done only when it is stored: a failed write is no "5".
        if (xdata == nullptr ||
            xdata->InsertUpdate(table, keyText, std::string_view(key + 32, 128)) != 0) {
            Answer('4');
            return 0;
        }
        break;
    case 'R': {
        std::string value;
        // A missing table, key or store reads as a blank value: the answer is "5" with spaces up
        // to the full value length, so the host gets a fixed-width field.
        if (xdata == nullptr || !xdata->Get(table, keyText, value)) value.clear();
        value.resize(XDataRecord::kValueMax, ' ');
        Answer('5', value);
        return 0;
    }
    default:
        break;
    }
    Answer('5');
    return 0;
}

// ---- Star commands ---------------------------------------------------------------------------

int CProtCmd::CmdStar(char* p, int) {
    switch (p[0]) {
    case 'R':
        return StarRead(p + 1);
    case 'W':
        return StarWrite(p + 1);
    case 'T':
        return StarTunnel(p + 1);
    case 'X':
        // The answer is sent before the reload callback runs, so it does not depend on what the
        // reload does to the terminal.
        Answer('5');
        LogNotice("Reload requested by the host");
        if (targets_.reload) targets_.reload();
        return 0;
    default:
        LogNotice("Unknown *%c", p[0] != '\0' ? p[0] : ' ');
        return 0;
    }
}

namespace {

// "section:key" or "section:key:value" split at the first colons; false without them.
bool SplitKey(const char* rest, std::string& section, std::string& key, std::string* value) {
    const char* colon = std::strchr(rest, ':');
    if (colon == nullptr) return false;
    section.assign(rest, colon);
    const char* k = colon + 1;
    // Without a value wanted, the rest after the first colon is the key, further colons included.
    // With one, the split is at the first two colons, so "a:b:c:d" gives section a, key b and
    // value "c:d".
    if (value == nullptr) {
        key = k;
        return true;
    }
    const char* colon2 = std::strchr(k, ':');
    if (colon2 == nullptr) return false;
    key.assign(k, colon2);
    *value = colon2 + 1;
    return true;
}

// Secret and privileged keys are the host's to change only when the terminal was told to
// let it (REMOTEADMIN) and only one host can reach it: the link itself says whether it drops
// every sender but the server it took, so the check and the filter cannot disagree.
bool HostMayChange(CConfigFile& config, const CConfigFile::KeyInfo& info, const ProtLink& link) {
    if (CConfigFile::KeyAccess(info) == CConfigFile::Access::kOpen) return true;
    return config.GetInt("PROTBYTE", "REMOTEADMIN") == 1 && link.ServesOneHost();
}

} // namespace

int CProtCmd::StarRead(const char* rest) {
    std::string section, key;
    if (!SplitKey(rest, section, key, nullptr)) {
        LogNotice("GetProtocol %s: no key", rest);
        return 0;
    }
    CConfigFile* config = targets_.config;
    const CConfigFile::KeyInfo* info =
        config != nullptr ? config->FindKey(section.c_str(), key.c_str()) : nullptr;
    char value[257];
    // The info test comes first and short-circuits: a null config also gives a null info, so
    // config is not used then. GetAsText returns non-zero when it fails.
    if (info == nullptr || config->GetAsText(section.c_str(), key.c_str(), value, sizeof value)) {
        LogNotice("GetProtocol %s:%s non trovato", section.c_str(), key.c_str());
        Answer('4');
        return 0;
    }
    if (CConfigFile::KeyAccess(*info) == CConfigFile::Access::kSecret) {
        // A secret never leaves the terminal, not even in its encoded form.
        LogNotice("GetProtocol %s:%s refused: secret", section.c_str(), key.c_str());
        Answer('4');
        return 0;
    }
    LogInfo("GetProtocol %s:%s=%s", section.c_str(), key.c_str(), value);
    Answer('5', value);
    return 0;
}

int CProtCmd::StarWrite(const char* rest) {
    std::string section, key, value;
    if (!SplitKey(rest, section, key, &value)) {
        LogNotice("SetProtocol: no key");
        return 0;
    }
    CConfigFile* config = targets_.config;
    const CConfigFile::KeyInfo* info =
        config != nullptr ? config->FindKey(section.c_str(), key.c_str()) : nullptr;
    if (info == nullptr) {
        // The key is unknown, so there is no telling whether its value is a secret; the log shows
        // stars in its place.
        LogNotice("SetProtocol %s:%s=%s non trovato", section.c_str(), key.c_str(), "***");
        return 0;
    }
    const bool secret = CConfigFile::KeyAccess(*info) == CConfigFile::Access::kSecret;
    const char* shown = secret ? "***" : value.c_str();
    // Permission is settled before the value is checked, so a refused key gives the same "4" and
    // log line whatever value was sent.
    if (!HostMayChange(*config, *info, link_)) {
        // The value stays out of the log: it may be a password someone tried.
        LogWarning("SetProtocol %s:%s refused: reserved key", section.c_str(), key.c_str());
        Answer('4');
        return 0;
    }
    const CConfigFile::ValueFault fault = CConfigFile::CheckValue(*info, value.c_str());
    if (fault != CConfigFile::ValueFault::kNone) {
        // The texts are indexed by the numeric value of the fault, so they must stay in the order
        // of ValueFault; the empty first entry belongs to no fault.
        static const char* const kWhy[] = {"", "not a number", "out of range", "not a local file"};
        LogWarning("SetProtocol %s:%s=%s refused: %s", section.c_str(), key.c_str(), shown,
                   kWhy[static_cast<int>(fault)]);
        Answer('4');
        return 0;
    }
    if (config->SetFromText(section.c_str(), key.c_str(), value.c_str()) != 0) {
        LogWarning("SetProtocol %s:%s not written", section.c_str(), key.c_str());
        Answer('4');
        return 0;
    }
    LogInfo("SetProtocol %s:%s=%s", section.c_str(), key.c_str(), shown);
    Answer('5');
    return 0;
}

// ---- Tunnel ----------------------------------------------------------------------------------

int CProtCmd::StarTunnel(const char* rest) {
    if (rest[0] == 'C') {
        // "C" works as a toggle: on an open tunnel it closes it and answers "4", and the host has
        // to send it again to get a new session.
        if (tunnel_.IsOpen()) {
            tunnel_.SetOpen(false);
            LogNotice("Tunnel closed");
            Answer('4');
            return 0;
        }
        // A fresh session: whatever the last one logged in to stays with it.
        const uint64_t session = tunnel_.Open(link_.PeerName());
        LogNotice("Tunnel open");
        Answer('*', "TC");
        if (targets_.console != nullptr) tunnel_.Queue(targets_.console->TunnelOpen(session));
        return 0;
    }
    if (rest[0] == 'D') {
        // The state is read before closing because the answer depends on it: "TD" when there was a
        // tunnel to close, "4" when there was none.
        const bool was = tunnel_.IsOpen();
        tunnel_.SetOpen(false);
        if (was)
            Answer('*', "TD");
        else
            Answer('4');
        return 0;
    }
    if (rest[0] == 'K') {
        const int hi = HexValue(rest[1]);
        // The second digit is read only after a valid first one, so a payload that ends early is
        // not read past its NUL. "*TK41" gives 4 * 16 + 1 = 65.
        const int lo = hi < 0 ? -1 : HexValue(rest[2]);
        if (tunnel_.IsOpen() && !tunnel_.IsOwner(link_.PeerName())) {
            // Another host's keys never reach the session (nor its login).
            LogNotice("Tunnel key refused: the session is another host's");
            Answer('4');
            return 0;
        }
        if (hi >= 0 && lo >= 0 && rest[3] == '\0') {
            // The byte is left for the caller of Handle even while the tunnel is closed; the
            // console line gets it only while it is open.
            tunnelByte_ = hi * 16 + lo;
            if (tunnel_.IsOpen()) TunnelKey(tunnelByte_);
        }
        Answer('*', "TK");
        return 0;
    }
    LogNotice("Unknown *T%c", rest[0] != '\0' ? rest[0] : ' ');
    return 0;
}

// With a console, keys make a line that runs at the carriage return; its output goes out with
// the following polls.
void CProtCmd::TunnelKey(int byte) {
    if (targets_.console == nullptr) return;
    std::string line;
    uint64_t session = 0;
    // Key gathers the bytes and returns true once a line is complete, giving the session it
    // belongs to, so the console runs it under the right login.
    if (tunnel_.Key(byte, line, session))
        tunnel_.Queue(targets_.console->TunnelLine(session, line));
}

int CProtCmd::SendTunnelOutput() {
    std::string chunk;
    uint64_t at = 0;
    // The result 1 means nothing was waiting, and AnswerPoll goes on to its next source; 0 means
    // this poll has been answered.
    if (!tunnel_.NextChunk(chunk, at)) return 1;
    std::string payload = "TD";
    static const char kHex[] = "0123456789ABCDEF";
    // Each byte becomes two hex digits, 0x41 going out as "41", so control bytes of the console
    // cannot upset an ASCII frame. The unsigned type keeps c >> 4 within 0 to 15 for bytes from
    // 0x80 up.
    for (unsigned char c : chunk) {
        payload += kHex[c >> 4];
        payload += kHex[c & 15];
    }
    Answer('*', payload);
    tunnel_.Delivered(at, chunk.size());
    return 0;
}

// ---- On-line requests ------------------------------------------------------------------------

int CProtCmd::OnlineCheck(TimbRecord& punch) {
    CTimb* timb = targets_.timb;
    // The check is given up at once unless the two store positions are equal. An early return like
    // this leaves the punch untouched.
    if (timb == nullptr || timb->GetRp() != timb->GetWp()) return -1;
    const uint32_t generation = request_.Begin(CProtRequest::kCheck, nullptr, &punch);
    if (generation == 0) return -1;
    LogInfo("Start Check realtime");
    int result = -1;
    std::string message;
    // The calling thread only waits here. The protocol thread picks the request up in AnswerPoll,
    // sends it with SendTimb and completes it under the same generation. The callback keeps
    // checking the host's silence, which cancels a pending request when it has lasted.
    if (!request_.Await(generation, -1, result, message, [this] { link_.CheckSilence(); }))
        result = -1;
    LogInfo("End Check realtime");
    LogNotice("OnlineCheck %d", result);
    // Set whatever the outcome, once the request was made, so PunchType can tell this punch from
    // one never checked. With result -1 nothing else in the punch changes.
    punch.flags |= 0x01;
    if (result == 0) {
        punch.state = 'T';
    } else if (result == 1) {
        punch.state = 'T';
        punch.mode = 'R';
        punch.reason = 99;
    }
    return result;
}

int CProtCmd::OnlineRequest(int type, const char* text, std::string& message) {
    int result = -1;
    message = "Errore di comunicazione";
    const uint32_t generation = request_.Begin(type, text, nullptr);
    // A generation of 0 means the request was not accepted; result and message then keep their
    // failure values. They are set again after a failed wait, since both were passed to Await by
    // reference.
    if (generation != 0 && !request_.Await(generation, settings_.requestWaitMs, result, message,
                                           [this] { link_.CheckSilence(); })) {
        result = -1;
        message = "Errore di comunicazione";
    }
    SetVar("ONLINEFLAG", result);
    SetVar("ONLINEMSG", message);
    return result;
}

// ---- The poll --------------------------------------------------------------------------------

int CProtCmd::CmdPoll(char*, int) {
    return AnswerPoll();
}

int CProtCmd::AnswerPoll() {
    // The order of the sources is the priority: initialisation, tunnel output, a pending request,
    // a stored punch, and last the empty answer. The first one with something to send uses up the
    // poll.
    if (AccessMode() && !targets_.access->IsInitialised()) {
        LogNotice("TCA initialization request");
        Answer('2', "i");
        return 0;
    }
    if (SendTunnelOutput() == 0) return 0;

    CProtRequest::Taken taken;
    if (request_.Take(taken)) {
        int result = -1;
        // The request's own message is the starting value, so it goes back unchanged when the host
        // sends no text.
        std::string message = taken.message;
        if (taken.type == CProtRequest::kCheck)
            result = SendTimb(taken.punch, 1);
        else
            result = SendOnline(taken.type, taken.text, message);
        // Completed on failure too, with -1, so the waiting thread is released. The generation
        // ties the result to the request that was taken.
        request_.Complete(taken.generation, result, message);
        return 0;
    }

    CTimb* timb = targets_.timb;
    TimbRecord punch;
    if (timb != nullptr && timb->TakeNext(punch) == 0) {
        // Confirm is reached only after the host's "4". After a failed send, no answer or another
        // letter the punch stays unconfirmed.
        if (SendTimb(punch, 0) != 0) return 1;
        if (timb->Confirm() != 0) LogWarning("Punch not confirmed");
        return 0;
    }
    // Empty answers are spaced out: with a delay of 1000 ms and a poll 300 ms after the last
    // start, this sleeps the other 700. Polls that had something to send returned earlier and are
    // not held up.
    link_.Pause(static_cast<int>(emptyDelay_.Remaining()));
    Answer('2', "r");
    emptyDelay_.Start();
    return 0;
}

int CProtCmd::SendTimb(const TimbRecord& punch, int realtime) {
    const int type = PunchType(punch, realtime != 0);
    LogInfo("SendTimb: Type %d, RealTime %d, Flag %02x", type, realtime, punch.flags);
    const PunchText text = FormatPunch(punch, type, AccessMode(), settings_.badgeLen);
    if (SendText(static_cast<unsigned char>(text.command), text.payload.c_str()) != 0) return -1;
    char answer[128];
    int length = 0;
    int letter = link_.ReceiveAnswer(answer, sizeof answer, &length);
    if (letter == 0) return -1;
    // "4" means taken and gives 0. "w" asks for more time: it is answered "2" with "r" and the
    // wait starts again, with no limit on the rounds. "8" is acknowledged and gives 1.
    for (int wait = 0;; ++wait) {
        LogInfo("Ack Timb %c TipoTimb %d, Wait %d", letter != 0 ? letter : ' ', type, wait);
        if (letter == '4') {
            // A "4" straight after the punch ends the exchange by itself; one that follows a "w"
            // is acknowledged with "5".
            if (wait != 0) Answer('5');
            return 0;
        }
        if (letter == '8') {
            Answer('5');
            return 1;
        }
        if (letter != 'w') break;
        Answer('2', "r");
        letter = link_.ReceiveAnswer(answer, sizeof answer, &length);
    }
    link_.RestartSilence();
    return 1;
}

// ---- On-line requests of scripts --------------------------------------------------------------

namespace {

// The message record of a "%" answer; the message at 7 (short) or 9 (long layout).
std::string MessageOf(const char* payload, int length, bool longLayout) {
    // Needs at least 7 characters, which both callers check first. A field that is not numeric
    // leaves its variable at the old value.
    const int tout = Digits(payload + 4, 2);
    const int beep = Digits(payload + 6, 1);
    if (tout >= 0) SetVar("ONLINETOUT", tout);
    if (beep >= 0) SetVar("ONLINEBEEP", beep);
    const int at = longLayout ? 9 : 7;
    if (length <= at) return std::string();
    // At most 32 characters, ended by a NUL or the end of the payload, with trailing spaces
    // removed.
    return Field(payload + at, static_cast<size_t>(std::min(32, length - at)));
}

} // namespace

int CProtCmd::SendOnline(int type, const std::string& text, std::string& message) {
    char answer[256];
    int length = 0;
    // Type 'M' is an exchange of its own: the text goes out as command 'E' without the type in
    // front, and "6" is the one good answer, its payload being the message.
    if (type == 'M') {
        if (SendText('E', text.c_str()) != 0) return -1;
        const int letter = link_.ReceiveAnswer(answer, sizeof answer, &length);
        if (letter == '6') {
            message = answer;
            SetVar("ONLINETOUT", 0);
            SetVar("ONLINEBEEP", 0);
            Answer('5');
            return 1;
        }
        LogNotice("Recv Command %d(%c)", letter, letter != 0 ? letter : ' ');
        return -1;
    }
    // For the other types the type letter leads the payload of a "?" frame. The answer "2" gives
    // 0, a single "%m" message gives 1 and a complete "%v" list gives 2.
    std::string payload(1, static_cast<char>(type));
    payload += text;
    if (SendText('?', payload.c_str()) != 0) return -1;
    const int letter = link_.ReceiveAnswer(answer, sizeof answer, &length);
    if (letter == 0) return -1;
    if (letter == '2') {
        Answer('5');
        return 0;
    }
    if (letter == '%' && length >= 7 && answer[0] == 'm') {
        message = MessageOf(answer, length, false);
        Answer('5');
        return 1;
    }
    if (letter == '%' && answer[0] != 'v') return -1;
    return ReadRecordList(answer, length, message);
}

int CProtCmd::ReadRecordList(const char* first, int firstLength, std::string& message) {
    // The layout is told by the length of the first record. The count follows the 32-character
    // message: 7 + 32 + 2 = 41 in the short layout, 9 + 32 + 2 = 43 in the long one. A count of 0
    // returns before the file is opened, so the earlier list stays.
    const bool longLayout = firstLength == 46;
    const int countAt = longLayout ? 43 : 41;
    const int count = firstLength >= countAt + 2 ? Digits(first + countAt, 2) : -1;
    if (count == 0) return 0;
    if (count < 0) {
        LogWarning("Record list without a count");
        return -1;
    }
    const std::string path = settings_.dir + "/online.txt";
    // The list replaces the previous one whole: a reader never finds it half written.
    CSafeFile out;
    if (out.Open(path.c_str()) != 0) {
        SysError("online.txt");
        return -1;
    }
    char answer[256];
    // The extra byte is the terminating NUL; the caller's buffer has the same 256 bytes as this
    // one.
    std::memcpy(answer, first, static_cast<size_t>(firstLength) + 1);
    int length = firstLength;
    int letter = '%';
    // No good sequence number is -1, so the first numbered record counts as new. A record repeated
    // with the same number is written once.
    int previous = -1;
    int result = -1;
    while (letter == '%' && length >= 7 && answer[0] == 'v') {
        const int sequence = Digits(answer + 1, 2);
        // MessageOf also sets the time-out and beep variables, so those of the last record remain,
        // just as message ends up holding its text.
        message = MessageOf(answer, length, longLayout);
        if (sequence != previous) {
            out.Write(message + "\n");
            if (!(sequence == 1 && longLayout)) Answer('5');
            previous = sequence;
        }
        // The list is complete when a record's number reaches the count taken from the first one.
        // Leaving the loop any other way keeps the result at -1.
        if (sequence == count) {
            result = 2;
            break;
        }
        letter = link_.ReceiveAnswer(answer, sizeof answer, &length);
    }
    // What arrived is kept even when the exchange broke off, as the list always was.
    if (out.Commit() != CSafeFile::kDone) SysError("online.txt");
    return result;
}
