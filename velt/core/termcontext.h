// TermContext: what every subsystem of the terminal is handed at construction: the settings,
// the stores, and the few small interfaces through which one subsystem asks something of
// another. Start-up builds it once and makes every link on it before any thread runs.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CBadges;
struct BadgeRecord;
class CBadgeTarget;
class CConfigFileTerm;
class CFileGate;
class CScriptHost;
class CTca;
class CTimb;
class CUsers;
class CXDataArray;
class CardReader;
class CMonitor;
struct TermContext;
class Eeprom;
struct TimbRecord;

// The terminal's output word and input word, its hardware watchdog, its delayed outputs and
// its status indicator. The desktop has no such hardware: the output word is only kept (the
// lights and the monitor read back what was set) and the inputs read 0xFF unless a hook
// supplies them.
class TermOutputs {
public:
    virtual ~TermOutputs() = default;
    // 0-clears or sets the bits of mask.
    virtual void SetOutput(int mask, bool on) = 0;
    virtual int GetOutput() const = 0;
    virtual void SetWatchdog(bool kick) = 0;
    // Switches the hardware watchdog itself on or off, and its kicks with it.
    virtual void EnableWatchdog(bool on) { SetWatchdog(on); }
    // op 0 clears the bits of mask, 1 sets them, 2 toggles them; any other op does nothing.
    virtual void OutputOp(int op, int mask);
    // The input word (kept as the last value read).
    virtual int ReadInputs() { return 0xFF; }
    // 1 when the input word has any bit of mask.
    int Input(int mask) { return (ReadInputs() & mask) != 0 ? 1 : 0; }
    // Switches the lowest output of mask among 0..15 on (on nonzero) or off after ms.
    virtual void OutAsync(int mask, int on, int ms) { (void)mask, (void)on, (void)ms; }
    // The status indicator shows the fault code from now on.
    virtual void SetFaultDisplay(int count) { (void)count; }
    // A key or badge: activity that keeps the display lamp on. TakeWake takes one back (1)
    // or finds none (0).
    virtual void Wake() {}
    virtual int TakeWake() { return 0; }
    // A subsystem that extends the words (the DAZ485 router): the output hook hears every
    // change of the output word, the input hook may change every read of the input word. A
    // terminal without the words ignores them.
    virtual void SetOutputHook(std::function<void(uint32_t word)> hook) { (void)hook; }
    virtual void SetInputHook(std::function<int(int word)> hook) { (void)hook; }
};

// The battery monitor as scripts see it.
class PowerState {
public:
    virtual ~PowerState() = default;
    // True while the terminal runs on mains, false on its battery.
    virtual bool OnMains() const = 0;
};

// The host link as the rest of the terminal sees it.
class HostLink {
public:
    virtual ~HostLink() = default;
    // True while a host talks to the terminal (its silence is shorter than the time-out).
    virtual bool IsConnected() const = 0;
    // Asks the host about a punch in real time: what goes into TIMBONLINE, -1 without a link.
    virtual int OnlineCheck(TimbRecord& punch) = 0;
    // A request of a script answered by the host: -1 no answer, 0 negative, 1 a message, 2 a
    // record list in "online.txt"; message holds the text (by default: the error text of a
    // terminal without a link).
    virtual int OnlineRequest(int type, const char* text, std::string& message);
    // The host's tunnel: whether one is open, and output written into it (-1 without one).
    virtual bool IsTunnelOpen() const { return false; }
    virtual int TunnelWrite(const void*, int) { return -1; }
};

// The monitor behind the host's tunnel. Every "*TC" that opens the tunnel starts a session
// with a number of its own, and the console asks for a login in each: a login never outlives
// the session that made it, nor reaches a later one or another host's.
class TunnelConsole {
public:
    virtual ~TunnelConsole() = default;
    // A new session: what the host sees first (the login prompt).
    virtual std::string TunnelOpen(uint64_t session) = 0;
    // A line the host typed in session: what it prints.
    virtual std::string TunnelLine(uint64_t session, const std::string& line) = 0;
};

// The access check of TERM:MODE A: sets the punch's mode to 'T' (allowed) or 'R' (refused)
// and, when refused, its reason. pin: the text typed for it (null: none).
class AccessCheck {
public:
    virtual ~AccessCheck() = default;
    virtual void Validate(const BadgeRecord& badge, TimbRecord& punch, const char* pin) = 0;
};

// The reader threads start-up made, by slot.
class ReaderList {
public:
    virtual ~ReaderList() = default;
    // Slots in use (READER:NREADER, at most 10); some may be empty.
    virtual int Count() const = 0;
    // The reader of slot n, or null for an empty slot or an n out of range.
    virtual CardReader* Get(int n) const = 0;
    // Whether the reader of slot n is on line and the badges it handed over; false for an
    // empty slot.
    virtual bool GetState(int n, bool& online, long& delivered) const = 0;
};

// The terminal main thread as the others see it: its fault code (out of service when
// nonzero), which start-up and supervision set and the monitor's login shows.
class TermStatus {
public:
    virtual ~TermStatus() = default;
    virtual int GetFatal() const = 0;
    virtual void SetFatal(int code) = 0;
};

// The FTP server as start-up, scripts and the shutdown reach it: started and stopped as a
// whole, its open sessions counted.
class FtpControl {
public:
    virtual ~FtpControl() = default;
    // Lets clients in (once, however often called). 0 on success, 1 without a server.
    virtual int Start() = 0;
    // Keeps further clients out, after the one being served.
    virtual void Stop() = 0;
    virtual int Sessions() const = 0;
};

// The RS485 bus as the monitor, the scripts and the reader factory reach it; null in the
// context when RS485:ENABLE is off.
class Rs485Bus {
public:
    virtual ~Rs485Bus() = default;
    // The monitor's "rs485dump" (line and station figures) and "rs485dir" (station scan).
    virtual void Dump(CMonitor& monitor) = 0;
    virtual void Scan(CMonitor& monitor) = 0;
    // The reader of a station (READER:TYPEn 4).
    virtual std::unique_ptr<CardReader> MakeReader(int number, const TermContext& context) = 0;
    virtual void SetBaud(unsigned baud) = 0;
    // A request to the station at address: 0 accepted, 1 refused for now, -1 unanswered, and
    // -2 (nothing sent) when the address cannot be a station.
    virtual int Send(int address, const std::string& text) = 0;
    // A firmware file to the station: 0, 1 on failure, -2 as for Send.
    virtual int Download(int address, const char* file) = 0;
};

// The DAZ485 network as the monitor, the scripts and the reader factory reach it; null in the
// context when DAZ485:ENABLE is off.
class Daz485Net {
public:
    virtual ~Daz485Net() = default;
    // The monitor's "daz485 add|send|dump|status|reflash"; the arguments as typed.
    virtual void Add(CMonitor& monitor, const char* address) = 0;
    virtual void Send(CMonitor& monitor, const char* address, const char* bytes) = 0;
    virtual void Dump(CMonitor& monitor) = 0;
    virtual void Status(CMonitor& monitor, const char* address) = 0;
    virtual void Reflash(CMonitor& monitor, const char* address) = 0;
    // A request (command byte first) to the device at address: the line's Transact result;
    // on 0, answer holds the bytes after the length byte (echoed command, then data).
    virtual int Request(int address, const std::vector<uint8_t>& request,
                        std::vector<uint8_t>& answer) = 0;
    // The reader of a head (READER:TYPEn 7).
    virtual std::unique_ptr<CardReader> MakeReader(int number, const TermContext& context) = 0;
};

// The text-message service (SMS:ENABLE) as scripts reach it; null in the context without it.
class SmsService {
public:
    virtual ~SmsService() = default;
    // Sends text to phone, from any thread (the service's own included): 0 sent, 1 not sent
    // (refused, the modem not ready, or the modem did not confirm the send).
    virtual int Send(const std::string& phone, const std::string& text) = 0;
};

// Links that answer as a terminal without that subsystem would: no outputs, no host, no
// readers, no FTP server. A context starts with them, so a subsystem never tests for null.
TermOutputs& NoOutputs();
// The context's file rule, or the name rule of the current directory when it has none.
struct TermContext;
const CFileGate& FilesOf(const TermContext& context);
HostLink& NoHostLink();
ReaderList& NoReaders();
FtpControl& NoFtp();

struct TermContext {
    explicit TermContext(CConfigFileTerm& settings) : config(settings) {}
    TermContext(const TermContext&) = delete;
    TermContext& operator=(const TermContext&) = delete;

    CConfigFileTerm& config;
    // The stores; start-up sets every one but access, which exists only with TERM:MODE A.
    // Tests set those they use.
    Eeprom* alarms = nullptr;
    CBadges* badges = nullptr;
    CUsers* users = nullptr;
    CTimb* punches = nullptr;
    CTca* access = nullptr;
    // The extra-data tables (host "A" commands, script XDATA).
    CXDataArray* xdata = nullptr;
    // The badge check of the access tables (the tables themselves in the program); null
    // without them.
    AccessCheck* accessCheck = nullptr;
    // Who may do what to a file named from outside (null: the name rule of the current
    // directory alone, as a terminal without state files).
    const CFileGate* files = nullptr;
    // What scripts run by a subsystem ask of the terminal (null: the interpreter's defaults).
    CScriptHost* scripts = nullptr;

    TermOutputs* outputs = &NoOutputs();
    HostLink* host = &NoHostLink();
    ReaderList* readers = &NoReaders();
    FtpControl* ftp = &NoFtp();
    Rs485Bus* rs485 = nullptr;
    // The battery monitor; null without one.
    const PowerState* power = nullptr;
    Daz485Net* daz485 = nullptr;
    SmsService* sms = nullptr;
    // The terminal main thread: where readers hand their badges, and its status.
    CBadgeTarget* badgeTarget = nullptr;
    TermStatus* terminal = nullptr;

    // The application's full name ("name version") for greetings and banners.
    std::string fullName;
};
