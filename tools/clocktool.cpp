// clocktool: what integrators do by hand with a terminal, over the host library: collect the
// waiting punches, send a badge list, set the clock, read and write settings, use the monitor.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "clocklink.h"
#include "collect.h"
#include "tool.h"
#include "vireo/core/intel.h"

namespace {

// The defaults here stand for the global options that are not given. ParseGlobal fills words last
// and succeeds only with at least one word in it, which is why main may read words[0] without a
// check.
struct Options {
    std::string address = "127.0.0.1";
    int port = 16;
    int id = 1;
    std::string debug;
    std::vector<std::string> words; // the command and its arguments
};

// Usage prints this text on the standard error, for mistakes and for --help alike. The defaults
// quoted for --sync-every and --sync-wait are written by hand and repeat those of CollectOptions
// (1000 punches, 200 ms), so the two must change together.
const char kUsage[] =
    "usage: clocktool [--address A] [--port P] [--id N] [--debug FILE] COMMAND ...\n"
    "  status                          the terminal's version text\n"
    "  collect [--format csv|jsonl|sqlite] [--output FILE] [--max N]\n"
    "          [--terminal A[:P[:N]]]... [--terminals FILE] [--retries N] [--retry-wait MS]\n"
    "          [--sync-every N] [--sync-wait MS]\n"
    "                                  every waiting punch, appended to FILE and synced\n"
    "                                  every N punches (default 1000) or MS ms (default\n"
    "                                  200); FILE.ADDRESS-PORT-ID.state lets the next run\n"
    "                                  have the terminal resend what a crash lost (a punch\n"
    "                                  may come twice, never be lost); --sync-every 1 and\n"
    "                                  the standard output sync each punch before it is\n"
    "                                  confirmed; sqlite: into the database FILE, a punch\n"
    "                                  sent again recognised; several terminals at once\n"
    "  badges FILE.csv [--purge] [--width N]\n"
    "                                  badge list from code[,version] lines\n"
    "  settime [YYMMDDhhmmss]          the terminal's clock (default: this host's)\n"
    "  get SECTION KEY                 a setting's value\n"
    "  set SECTION KEY VALUE           write a setting\n"
    "  monitor [--wait MS] TEXT        a monitor command through the tunnel\n"
    "  xdata clear N | delete N KEY | insert N KEY VALUE | search N KEY\n"
    "                                  extra-data table N (0 to 65535)\n"
    "  download FILE TARGET [--hex]    FILE into the terminal as TARGET (--hex: FILE is\n"
    "                                  Intel HEX and its records are sent as they are)\n"
    "  upload SOURCE FILE [--hex]      the terminal's SOURCE into FILE (--hex: as Intel HEX)\n";

} // namespace

namespace tool {

// Collection in collect.cpp uses these texts for its messages as well. The returned pointers are
// string literals, so nobody frees them and they stay valid. Two codes share "bad handle"; Fail
// prints the number too, which keeps them apart.
const char* ErrorText(int code) {
    switch (code) {
    case CLOCKLINK_ENOSLOT:
        return "no free handle";
    case CLOCKLINK_EHANDLE:
    case CLOCKLINK_ENOTOPEN:
        return "bad handle";
    case CLOCKLINK_ESOCKLAYER:
        return "socket layer unavailable";
    case CLOCKLINK_ESOCKET:
        return "socket cannot be created or connected (check the port)";
    case CLOCKLINK_EADDRESS:
        return "not a dotted IPv4 address";
    case CLOCKLINK_ESEND:
        return "the command cannot be sent";
    case CLOCKLINK_ERECEIVE:
        return "receive error (nothing listens at that address and port?)";
    case CLOCKLINK_ENOANSWER:
        return "no answer from the terminal (wrong id, missing key, or terminal busy?)";
    case CLOCKLINK_EARGUMENT:
        return "argument refused, nothing sent";
    case CLOCKLINK_EANSWER:
        return "malformed answer from the terminal";
    case CLOCKLINK_ENOTAKEN:
        return "no punch taken waits for its confirmation";
    default:
        return "unknown error";
    }
}

// Returns 1 so that a caller can write "return Fail(...)" and end with the status of a failed
// operation; a mistake on the command line gives 2, through Usage.
int Fail(const char* what, int code) {
    std::fprintf(stderr, "clocktool: %s: %s (code %d)\n", what, ErrorText(code), code);
    return 1;
}

// A null message prints the usage text alone, as --help does. The status is 2 in that case too, so
// ParseGlobal's caller sees a nonzero result and stops.
int Usage(const char* message) {
    if (message) std::fprintf(stderr, "clocktool: %s\n", message);
    std::fputs(kUsage, stderr);
    return 2;
}

// out is written only on success, so a caller's default survives a refused text. low and high must
// fit in an int for the cast below to keep the value.
bool ParseInt(const std::string& text, long low, long high, int& out) {
    char* end = nullptr;
    // strtol stops at the first character that is no digit, so "12x" leaves end at "x" and is
    // refused below. A number too large for a long comes back as the largest long, which is above
    // the upper bounds used in this program.
    const long value = std::strtol(text.c_str(), &end, 10);
    // The test for an empty text is needed because strtol reads "" as 0 with end at the
    // terminator, which would pass where 0 is allowed, as for --id.
    if (text.empty() || *end != '\0' || value < low || value > high) return false;
    out = static_cast<int>(value);
    return true;
}

// Checks the form only, not whether the digits make a real date or time. The length must match
// exactly, so MinuteOf's empty text fails against its length of 10.
bool AllDigits(const std::string& text, size_t length) {
    if (text.size() != length) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Takes "--name value" from words at i; false when it is not that option.
bool TakeOption(const std::vector<std::string>& words, size_t& i, const char* name,
                std::string& value, bool& missing) {
    // On success i is left on the value, and the caller's own ++i then steps past it: with
    // "--width 8 list.csv" and i at 0, value becomes "8" and i becomes 1.
    if (words[i] != name) return false;
    // The option was recognised, so the answer is still true; callers have to look at missing
    // before they use value. i stays on the option's name, which lets ParseGlobal quote it in its
    // message.
    if (i + 1 >= words.size()) {
        missing = true;
        return true;
    }
    value = words[++i];
    return true;
}

} // namespace tool

namespace {

using namespace tool;

// ---- badges --------------------------------------------------------------------------------

bool SafeText(const std::string& text) {
    // The unsigned type matters: where plain char is signed, bytes from 0x80 up would be negative,
    // compare below 0x20 and be refused, and with them UTF-8 text. An empty text passes, so
    // callers that need some text test for that themselves.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F || c == '$') return false;
    return true;
}

std::string Trim(const std::string& text) {
    // Once a first character is found, the search for the last one must succeed too, so the length
    // below cannot wrap. " A1 \n" gives first 1 and last 2, hence two characters.
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Works in three stages: the arguments, then the whole file turned into records, then the
// terminal. A single bad line therefore ends the command with nothing sent and nothing purged.
int Badges(int handle, const std::vector<std::string>& args) {
    std::string path, widthText;
    bool purge = false;
    for (size_t i = 0; i < args.size(); ++i) {
        bool missing = false;
        if (args[i] == "--purge") {
            purge = true;
        } else if (TakeOption(args, i, "--width", widthText, missing)) {
            if (missing) return Usage("badges: --width needs a number");
        } else if (path.empty()) {
            path = args[i];
        } else {
            return Usage(("badges: unknown argument " + args[i]).c_str());
        }
    }
    // 0 means that no width was asked for: codes are then neither limited in length nor padded.
    int width = 0;
    if (path.empty()) return Usage("badges: which CSV file?");
    if (!widthText.empty() && !ParseInt(widthText, 1, 64, width))
        return Usage("badges: --width is 1 to 64");
    std::FILE* in = std::fopen(path.c_str(), "r");
    if (in == nullptr) {
        std::fprintf(stderr, "clocktool: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    // Read and check the whole file before the terminal's list is touched.
    std::vector<std::string> records;
    char line[512];
    int number = 0;
    while (std::fgets(line, sizeof line, in)) {
        // Counted before blank lines and comments are passed over, so that the number in an error
        // message is the line's place in the file.
        ++number;
        const std::string text = Trim(line);
        // A text starting with "code" is taken for a column heading on the first line only;
        // further down it is a badge like others.
        if (text.empty() || text[0] == '#' || (number == 1 && text.rfind("code", 0) == 0)) continue;
        const size_t comma = text.find(',');
        std::string code = Trim(text.substr(0, comma));
        // "1234" gets version "0" and "1234,2" gets "2". "1234," leaves an empty version and
        // "1234,2,3" leaves "2,3"; both fail the one-character test below.
        const std::string version = comma == std::string::npos ? "0" : Trim(text.substr(comma + 1));
        if (code.empty() || version.size() != 1 || !SafeText(code) || !SafeText(version) ||
            (width && code.size() > static_cast<size_t>(width))) {
            std::fprintf(stderr, "clocktool: %s line %d: expected code[,one-character version]%s\n",
                         path.c_str(), number, width ? " with the code no wider than --width" : "");
            std::fclose(in);
            return 1;
        }
        // Pads with zeros on the left: width 8 turns "1234" into "00001234", and with version "0"
        // the record is "000012340". The subtraction cannot wrap, because a code wider than width
        // was refused above.
        if (width) code.insert(0, static_cast<size_t>(width) - code.size(), '0');
        records.push_back(code + version);
    }
    std::fclose(in);
    // From here on the terminal changes. If a later badge fails after a purge, the old list is
    // gone and the new one is there only up to that badge.
    if (purge) {
        const int result = TermDeleteList(handle);
        if (result < 0) return Fail("badges: emptying the list", result);
    }
    size_t sent = 0;
    for (const std::string& record : records) {
        // Sending stops at the first failure, and the count printed then tells how many records
        // went before it.
        const int result = TermAddList(handle, record.c_str());
        if (result < 0) {
            std::fprintf(stderr, "clocktool: badges: %zu of %zu sent\n", sent, records.size());
            return Fail(("badges: " + record).c_str(), result);
        }
        ++sent;
    }
    std::fprintf(stderr, "sent %zu badges\n", sent);
    return 0;
}

// ---- settime, get, set ---------------------------------------------------------------------

int SetTime(int handle, const std::vector<std::string>& args) {
    std::string text;
    if (args.size() > 1) return Usage("settime: at most one time");
    if (args.size() == 1) {
        text = args[0];
        if (!AllDigits(text, 12)) return Usage("settime: the time is 12 digits YYMMDDhhmmss");
    } else {
        // Without an argument the time is this host's local time, so the host's time zone decides
        // what the terminal is sent.
        const std::time_t now = std::time(nullptr);
        char buffer[24];
        // The protocol's year has two digits.
        std::strftime(buffer, sizeof buffer, "%Y%m%d%H%M%S", std::localtime(&now));
        // Skips the century: "20250314092653" becomes "250314092653", the same 12 digits that a
        // time given as an argument must have.
        text = buffer + 2;
    }
    const int result = TermSendTime(handle, text.c_str());
    if (result < 0) return Fail("settime", result);
    std::printf("time sent: %s\n", text.c_str());
    return 0;
}

int Get(int handle, const std::vector<std::string>& args) {
    if (args.size() != 2) return Usage("get: SECTION KEY");
    // TermGetConfig is given no buffer length, so the array has to keep the size the library's
    // constant sets.
    char value[CLOCKLINK_CONFIG_SIZE];
    const int result = TermGetConfig(handle, args[0].c_str(), args[1].c_str(), value);
    if (result < 0) return Fail(("get " + args[0] + ":" + args[1]).c_str(), result);
    std::printf("%s\n", value);
    return 0;
}

int Set(int handle, const std::vector<std::string>& args) {
    if (args.size() != 3) return Usage("set: SECTION KEY VALUE");
    for (const std::string& word : args)
        if (!SafeText(word)) return Usage("set: control characters and '$' cannot be sent");
    // The colon is barred from the section and the key only; a value such as "10:30" passes.
    if (args[0].find(':') != std::string::npos || args[1].find(':') != std::string::npos)
        return Usage("set: section and key cannot hold ':'");
    const int result = TermSetConfig(handle, args[0].c_str(), args[1].c_str(), args[2].c_str());
    if (result < 0) return Fail(("set " + args[0] + ":" + args[1]).c_str(), result);
    return 0;
}

// ---- monitor -------------------------------------------------------------------------------

int Command(int handle, const char* command, char* answer) {
    return TermSendCmd(handle, command, answer, "");
}

// Takes both cases of the letters. -1 marks a character that is no hex digit, which
// PrintTunnelData uses to drop the pair.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Prints the bytes of a "*TD" answer; false when it is not one.
bool PrintTunnelData(const char* answer) {
    if (std::strncmp(answer, "*TD", 3) != 0) return false;
    // Two hex digits make one byte: "*TD4F4B" prints "OK" (0x4F, 0x4B). Testing p[1] as well ends
    // the loop before a lone last digit and keeps the step of two from jumping over the
    // terminator.
    for (const char* p = answer + 3; p[0] && p[1]; p += 2) {
        const int high = HexValue(p[0]), low = HexValue(p[1]);
        if (high >= 0 && low >= 0) std::putchar(high * 16 + low);
    }
    // Shows each piece as it arrives even when the standard output is a pipe or a file, while the
    // caller goes on polling.
    std::fflush(stdout);
    return true;
}

// Types the text into an already open tunnel, one command a key with a carriage return at the end,
// then prints what comes back. Opening and closing the tunnel is Monitor's part, so returning
// early from here is allowed.
int MonitorExchange(int handle, const std::string& text, int waitMs) {
    char answer[CLOCKLINK_ANSWER_SIZE];
    const std::string keys = text + "\r";
    // "A" goes out as "*TK41". The key must be unsigned: a negative char would be widened to an
    // int and print as eight hex digits, more than command can hold. Since the bytes travel as hex
    // digits, the text is not put through SafeText.
    for (unsigned char key : keys) {
        char command[8];
        std::snprintf(command, sizeof command, "*TK%02X", key);
        const int result = TermSendCmd(handle, command, answer, "*");
        if (result < 0) return Fail("monitor: key", result);
    }
    // Poll for the output until the monitor has been quiet for waitMs.
    auto quietSince = std::chrono::steady_clock::now();
    // The limit is on silence, not on the whole run: with 1500 ms and output arriving at 0, 1400
    // and 2800 ms, polling goes on until about 4300 ms. The steady clock keeps a change of the
    // host's time from stretching or cutting the wait.
    while (std::chrono::steady_clock::now() - quietSince < std::chrono::milliseconds(waitMs)) {
        const int result = Command(handle, "9", answer);
        if (result < 0) return Fail("monitor: poll", result);
        if (PrintTunnelData(answer)) {
            quietSince = std::chrono::steady_clock::now();
        } else if (answer[0] != '2') {
            // A punch: it is left unconfirmed at the terminal, which sends it again later.
            std::fprintf(stderr, "clocktool: monitor: punches are waiting; collect them first\n");
            return 1;
        }
    }
    return 0;
}

int Monitor(int handle, const std::vector<std::string>& args) {
    std::string waitText, text;
    for (size_t i = 0; i < args.size(); ++i) {
        bool missing = false;
        if (TakeOption(args, i, "--wait", waitText, missing)) {
            if (missing) return Usage("monitor: --wait needs milliseconds");
        } else {
            // Words that are not --wait are joined with single spaces, so a command of several
            // words needs no quotes, and --wait may stand before, between or after them.
            text += (text.empty() ? "" : " ") + args[i];
        }
    }
    int waitMs = 1500;
    if (!waitText.empty() && !ParseInt(waitText, 100, 600000, waitMs))
        return Usage("monitor: --wait is 100 to 600000 ms");
    if (text.empty()) return Usage("monitor: which command?");
    char answer[CLOCKLINK_ANSWER_SIZE];
    // "*TC" toggles: an answer "4" means a tunnel left open was just closed.
    int result = Command(handle, "*TC", answer);
    if (result >= 0 && answer[0] == '4') result = Command(handle, "*TC", answer);
    if (result < 0) return Fail("monitor: opening the tunnel", result);
    // Only the exact echo "*TC" counts as an open tunnel. Whatever else came is shown to the user,
    // and no closing command is sent.
    if (std::strcmp(answer, "*TC") != 0) {
        std::fprintf(stderr, "clocktool: monitor: the terminal refused the tunnel (%s)\n", answer);
        return 1;
    }
    const int status = MonitorExchange(handle, text, waitMs);
    // Sent whatever the exchange returned: a tunnel left open would make the next run's first
    // "*TC" close it instead of opening one.
    result = Command(handle, "*TD", answer);
    // A failed exchange has already printed its message and keeps its own status; trouble with
    // closing is reported only when the exchange went well.
    if (result < 0 && status == 0) return Fail("monitor: closing the tunnel", result);
    return status;
}

// ---- xdata -------------------------------------------------------------------------------

int Xdata(int handle, const std::vector<std::string>& args) {
    static const struct {
        const char* word;
        // The count is what must follow the form and the table number: insert needs args of size 2
        // + 2, so args[3] exists when it is read below.
        size_t words; // after the table number
    } kForms[] = {{"clear", 0}, {"delete", 1}, {"insert", 2}, {"search", 1}};
    int table = -1;
    if (args.size() < 2 || !ParseInt(args[1], 0, 65535, table))
        return Usage("xdata: clear|delete|insert|search N ...");
    for (const auto& form : kForms) {
        if (args[0] != form.word) continue;
        if (args.size() != 2 + form.words)
            return Usage(("xdata " + args[0] + ": wrong arguments").c_str());
        for (const std::string& word : args)
            if (!SafeText(word)) return Usage("xdata: control characters and '$' cannot be sent");
        // args[2] may be read because the size was checked against the form. clear has no key and
        // never uses this one.
        const char* key = form.words > 0 ? args[2].c_str() : "";
        // Exactly one of the four calls below runs, as args[0] equals one of the words in kForms.
        // A form added to that table needs its call here too; otherwise result stays 0 and the
        // command ends as a success with nothing sent.
        int result = 0;
        char value[CLOCKLINK_XDATA_SIZE];
        if (args[0] == "clear") result = TermXdataClear(handle, table);
        if (args[0] == "delete") result = TermXdataDelete(handle, table, key);
        if (args[0] == "insert") result = TermXdataInsert(handle, table, key, args[3].c_str());
        if (args[0] == "search") result = TermXdataSearch(handle, table, key, value);
        if (result < 0) return Fail(("xdata " + args[0]).c_str(), result);
        if (args[0] == "search") {
            // The terminal pads the value to its field; the tool shows the text.
            std::string text(value);
            // "AB   " is cut from index 2 on. For a value of spaces only, find_last_not_of gives
            // npos, and npos + 1 wraps to 0, which erases it all.
            text.erase(text.find_last_not_of(' ') + 1);
            std::printf("%s\n", text.c_str());
        }
        return 0;
    }
    return Usage(("xdata: unknown form " + args[0]).c_str());
}

// ---- download, upload ------------------------------------------------------------------------

// One ":" record (its text without the ":") answered ":"; false after a message.
bool SendRecord(int handle, const std::string& record, const char* what) {
    char answer[CLOCKLINK_ANSWER_SIZE];
    // MakeRecord strips the ":" from its records, so it is put back here, once for every record
    // that is sent.
    const std::string command = ":" + record;
    const int result = TermSendCmd(handle, command.c_str(), answer, "");
    if (result < 0) {
        // The status Fail returns is dropped on purpose: the callers return 1 themselves when they
        // see false.
        Fail(what, result);
        return false;
    }
    // The exchange can succeed and the record still be refused, so both the result and the first
    // character of the answer have to be checked.
    if (answer[0] != ':') {
        std::fprintf(stderr, "clocktool: %s: refused by the terminal (see its log)\n", what);
        return false;
    }
    return true;
}

std::string MakeRecord(int type, unsigned address, const uint8_t* data, size_t length) {
    char text[intelhex::kMaxText];
    const int n = intelhex::MakeHexRecord(type, address, static_cast<int>(length), data, text,
                                          sizeof text, false);
    // n includes the leading ":", which is left out here: a text of 11 characters yields 10. An
    // empty string stands for a record that could not be built.
    return n > 0 ? std::string(text + 1, static_cast<size_t>(n - 1)) : std::string();
}

std::string NameRecord(int type, const std::string& name) {
    // The name travels as the data bytes of a record with address 0. Download and Upload limit it
    // to 127 bytes before they come here.
    return MakeRecord(type, 0, reinterpret_cast<const uint8_t*>(name.data()), name.size());
}

// The records of an Intel HEX file as they are, checked first: data, segment and end records
// go to the terminal; start addresses (03, 05) carry no file data and stay behind.
bool HexFileRecords(std::FILE* in, const std::string& path, std::vector<std::string>& records) {
    char line[intelhex::kMaxText + 8];
    int number = 0;
    while (std::fgets(line, sizeof line, in)) {
        ++number;
        uint8_t data[intelhex::kMaxData + 1];
        intelhex::Record r;
        const int type =
            intelhex::ParseHexRecord(line, std::strlen(line), data, sizeof data, r, false, false);
        // Passed over before the checks below, which would otherwise refuse the file because of
        // them.
        if (type == intelhex::kStartSegment || type == intelhex::kStartLinear) continue;
        // The terminal takes segment addresses only; a linear base within the first MiB is
        // the same place as a segment (base / 16), which is what most tools write first.
        if (type == intelhex::kLinear && r.length == 2 && data[0] == 0 && data[1] < 16) {
            // Base 0x0001 means address 0x10000, which is segment 0x1000, sent as the bytes 10 00.
            // The limit of 16 above keeps the shifted value within one byte: 15 gives F0, while 16
            // would need a ninth bit.
            const uint8_t segment[2] = {static_cast<uint8_t>(data[1] << 4), 0};
            records.push_back(MakeRecord(intelhex::kSegment, 0, segment, 2));
            continue;
        }
        if (type != intelhex::kData && type != intelhex::kSegment && type != intelhex::kEndOfFile) {
            std::fprintf(stderr, "clocktool: %s line %d: %s\n", path.c_str(), number,
                         type < 0 ? "not an Intel HEX record"
                                  : "record type the terminal does not take (linear addresses?)");
            return false;
        }
        // The end record is not stored, because Download sends its own after the last data record.
        // Lines after it are not read.
        if (type == intelhex::kEndOfFile) break;
        records.push_back(MakeRecord(type, r.address, data, static_cast<size_t>(r.length)));
    }
    return true;
}

// The bytes of a plain file as data records, with a segment record at each 64 KiB.
bool BinaryFileRecords(std::FILE* in, std::vector<std::string>& records) {
    // The size has to divide 65536. 512 full blocks then end exactly at a 64 KiB border, so the
    // test for a new segment hits it and no record runs across it.
    uint8_t data[128];
    size_t offset = 0, n = 0;
    while ((n = std::fread(data, 1, sizeof data, in)) > 0) {
        if (offset > 0 && offset % 65536 == 0) {
            // At offset 65536 the segment is 4096 (0x1000), sent high byte first as 10 00. A
            // segment above 0xFFFF begins at 1 MiB, so a file of exactly 1 MiB still passes and
            // one byte more is refused.
            const unsigned segment = static_cast<unsigned>(offset / 16);
            if (segment > 0xFFFF) return false;
            const uint8_t bytes[2] = {static_cast<uint8_t>(segment >> 8),
                                      static_cast<uint8_t>(segment)};
            records.push_back(MakeRecord(intelhex::kSegment, 0, bytes, 2));
        }
        // The address is relative to the segment sent last: offset 65664 (0x10080) goes out as
        // 0x0080.
        records.push_back(MakeRecord(intelhex::kData, offset & 0xFFFF, data, n));
        offset += n;
    }
    // fread returns 0 at the end of the file and on an error alike; ferror tells them apart. An
    // empty file is a success without records.
    return std::ferror(in) == 0;
}

// The file names of a transfer command, and whether "--hex" was among them.
bool SplitHexFlag(const std::vector<std::string>& args, std::vector<std::string>& names) {
    // Any other word counts as a name, so a mistyped flag beside two names makes three, and the
    // callers' check for exactly two refuses it.
    bool hex = false;
    for (const std::string& a : args) {
        if (a == "--hex")
            hex = true;
        else
            names.push_back(a);
    }
    return hex;
}

int Download(int handle, const std::vector<std::string>& args) {
    std::vector<std::string> names;
    const bool hex = SplitHexFlag(args, names);
    if (names.size() != 2) return Usage("download: FILE TARGET [--hex]");
    if (!SafeText(names[1]) || names[1].empty() || names[1].size() > 127)
        return Usage("download: the target name is 1 to 127 printable characters");
    std::FILE* in = std::fopen(names[0].c_str(), hex ? "r" : "rb");
    if (in == nullptr) {
        std::fprintf(stderr, "clocktool: cannot read %s: %s\n", names[0].c_str(),
                     std::strerror(errno));
        return 1;
    }
    // All records are built before the first one is sent, so a file that cannot be read or is
    // malformed starts no transfer at the terminal.
    std::vector<std::string> records;
    const bool read = hex ? HexFileRecords(in, names[0], records) : BinaryFileRecords(in, records);
    std::fclose(in);
    if (!read) {
        // HexFileRecords has already printed the line at fault; BinaryFileRecords prints nothing,
        // so its message is given here.
        if (!hex)
            std::fprintf(stderr, "clocktool: cannot read %s (or it is over 1 MiB)\n",
                         names[0].c_str());
        return 1;
    }
    if (!SendRecord(handle, NameRecord(intelhex::kReceive, names[1]), "download: start")) return 1;
    for (const std::string& record : records)
        if (!SendRecord(handle, record, "download: data")) return 1;
    // The terminal puts the file in place only now; until then its old one stays.
    if (!SendRecord(handle, MakeRecord(intelhex::kEndOfFile, 0, nullptr, 0), "download: end"))
        return 1;
    std::fprintf(stderr, "sent %zu records\n", records.size());
    return 0;
}

int Upload(int handle, const std::vector<std::string>& args) {
    std::vector<std::string> names;
    const bool hex = SplitHexFlag(args, names);
    if (names.size() != 2) return Usage("upload: SOURCE FILE [--hex]");
    if (!SafeText(names[0]) || names[0].empty() || names[0].size() > 127)
        return Usage("upload: the source name is 1 to 127 printable characters");
    if (!SendRecord(handle, NameRecord(intelhex::kSend, names[0]), "upload: start")) return 1;
    // The whole file is gathered in memory and the local file opened only after the end record has
    // come, so a transfer that breaks off leaves an existing local file as it was.
    std::string out;
    size_t offset = 0;
    char answer[CLOCKLINK_ANSWER_SIZE];
    // The request is the same for each record, so it is built once; the terminal keeps the place
    // in the file.
    const std::string next = ":" + MakeRecord(intelhex::kGetNext, 0, nullptr, 0);
    for (;;) {
        const int result = TermSendCmd(handle, next.c_str(), answer, "");
        if (result < 0) return Fail("upload", result);
        uint8_t data[intelhex::kMaxData + 1];
        intelhex::Record r;
        const int type = answer[0] == ':'
                             ? intelhex::ParseHexRecord(answer + 1, std::strlen(answer + 1), data,
                                                        sizeof data, r, true, false)
                             : -1;
        if (type == intelhex::kEndOfFile) break;
        // A record whose answer was lost cannot be asked for again: the next one would stand
        // in its place, so a gap in the addresses fails the upload rather than the file.
        if (type != intelhex::kData || r.address != (offset & 0xFFFF)) {
            std::fprintf(stderr, "clocktool: upload: %s at offset %zu\n",
                         type == intelhex::kData ? "a record went missing"
                                                 : "refused by the terminal",
                         offset);
            return 1;
        }
        if (hex) {
            if (offset > 0 && offset % 65536 == 0) {
                // At offset 65536 the segment is 0x1000 and its high byte 0x10. The low byte is 0
                // at every such border, since a multiple of 65536 divided by 16 is a multiple of
                // 4096.
                const uint8_t segment[2] = {static_cast<uint8_t>(offset / 16 >> 8), 0};
                out += ":" + MakeRecord(intelhex::kSegment, 0, segment, 2) + "\n";
            }
            out += std::string(answer) + "\n";
        } else {
            out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(r.length));
        }
        // Counts bytes of the file, not characters of hex text, so the closing message gives the
        // same figure with and without --hex.
        offset += static_cast<size_t>(r.length);
    }
    // The loop ends on the terminal's end record without storing it, so the file gets its own
    // here.
    if (hex) out += ":" + MakeRecord(intelhex::kEndOfFile, 0, nullptr, 0) + "\n";
    std::FILE* f = std::fopen(names[1].c_str(), hex ? "w" : "wb");
    const bool written = f != nullptr && std::fwrite(out.data(), 1, out.size(), f) == out.size();
    // The order matters: a null f stops the test before fclose, and fclose comes before the look
    // at written, so the file is closed even after a short write. Data still buffered may fail
    // only in fclose, hence the check of its result.
    if (f == nullptr || std::fclose(f) != 0 || !written) {
        std::fprintf(stderr, "clocktool: cannot write %s\n", names[1].c_str());
        return 1;
    }
    std::fprintf(stderr, "received %zu bytes\n", offset);
    return 0;
}

// ---- main ----------------------------------------------------------------------------------

struct Action {
    const char* name;
    // args holds the words after the command's name, and the result is the exit status. The handle
    // is open and belongs to main, which closes it, so an action must not.
    int (*run)(int handle, const std::vector<std::string>& args);
};

int Status(int handle, const std::vector<std::string>& args) {
    if (!args.empty()) return Usage("status takes no arguments");
    char answer[CLOCKLINK_ANSWER_SIZE];
    const int result = TermGetSoftwareVersion(handle, answer);
    if (result < 0) return Fail("status", result);
    // The first character of the answer is left out of what is printed.
    std::printf("%s\n", answer + 1);
    return 0;
}

// main finds a command by its name here. collect is missing because it opens its terminals itself
// and has another signature; main treats it apart. A new command needs a row here and its lines in
// kUsage.
const Action kActions[] = {
    {"status", Status}, {"badges", Badges},     {"settime", SetTime},
    {"get", Get},       {"set", Set},           {"monitor", Monitor},
    {"xdata", Xdata},   {"download", Download}, {"upload", Upload},
};

int ParseGlobal(int argc, char** argv, Options& options) {
    std::vector<std::string> words(argv + 1, argv + argc);
    size_t i = 0;
    // Global options end at the first word that does not start with "--". What follows it, the
    // command's own options included, goes to the command unread.
    for (; i < words.size() && words[i].rfind("--", 0) == 0; ++i) {
        std::string value;
        bool missing = false;
        if (words[i] == "--help") return Usage(nullptr);
        // The empty body is intended: TakeOption has already stored the value, and the branch
        // keeps the word from reaching the "unknown option" case.
        if (TakeOption(words, i, "--address", options.address, missing)) {
        } else if (TakeOption(words, i, "--port", value, missing)) {
            // Without the test of missing, an option at the end of the line would be reported as
            // out of range instead of as lacking its value.
            if (!missing && !ParseInt(value, 1, 65535, options.port))
                return Usage("--port is 1 to 65535");
        } else if (TakeOption(words, i, "--id", value, missing)) {
            if (!missing && !ParseInt(value, 0, 99, options.id)) return Usage("--id is 0 to 99");
        } else if (TakeOption(words, i, "--debug", options.debug, missing)) {
        } else {
            return Usage(("unknown option " + words[i]).c_str());
        }
        if (missing) return Usage(("option without its value: " + words[i]).c_str());
    }
    if (i >= words.size()) return Usage("which command?");
    options.words.assign(words.begin() + static_cast<long>(i), words.end());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    const int parsed = ParseGlobal(argc, argv, options);
    if (parsed != 0) return parsed;
    const Action* action = nullptr;
    for (const Action& candidate : kActions)
        if (options.words[0] == candidate.name) action = &candidate;
    const bool collect = options.words[0] == "collect";
    if (action == nullptr && !collect)
        return Usage(("unknown command " + options.words[0]).c_str());
    // Started before a terminal is opened by either path below, so that opening falls within the
    // debug output as well.
    if (!options.debug.empty()) TermStartDebug(options.debug.c_str());
    const std::vector<std::string> args(options.words.begin() + 1, options.words.end());
    // Collection opens its terminals itself, one process each when there are several.
    if (collect) {
        // The global address, port and id are the fallback: they name the terminal when none is
        // listed, and fill in the port or id that a --terminal value leaves out.
        const int status = tool::Collect({options.address, options.port, options.id}, args);
        TermStopDebug();
        return status;
    }
    const int handle = TermOpen(options.address.c_str(), options.port, options.id);
    if (handle < 0) return Fail(("open " + options.address).c_str(), handle);
    const int status = action->run(handle, args);
    // Reached whatever status the action returned, since actions report failure by returning and
    // leave the handle open.
    TermClose(handle);
    TermStopDebug();
    return status;
}
