// The operator's commands of the terminal: lifecycle (shutdown, reload, pause, watchdog),
// identity and network settings, readers overview, statistics and the alarm history.
#include "monitor/moncmd.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "core/cfgterm.h"
#include "core/eeprom.h"
#include "core/filerights.h"
#include "core/termcontext.h"
#include "core/thgroup.h"
#include "core/users.h"
#include "core/badges.h"
#include "script/script.h"
#include "vireo/core/datetime.h"
#include "vireo/display/graph.h"
#include "vireo/net/monitor.h"
#include "vireo/net/tftp.h"

namespace {

// Gives the monitor its terminal commands: AddTerminalCommands registers a table of patterns,
// levels, help texts and handlers, and the functions above it do the work. A handler reads its
// arguments with Token, counted after the command's first word, acts on the objects in TermContext
// and prints the outcome. Optional devices and lists are tested for null and reported as not
// available. The one state kept here between commands is ownsPause, which tells whether the
// monitor asked for the current pause.
constexpr int kReaderSlots = 10;
constexpr int kAlarmCleared = 2;

// Atomic because threads other than the monitor's may ask; code outside reaches it only through
// MonitorOwnsPause and SetMonitorOwnsPause.
std::atomic<bool> ownsPause{false};

// reload is 1 to start again and 0 to stop for good. The request is made first, then confirmed,
// and the operator's session ends with Quit.
void Shutdown(CMonitor& m, int reload) {
    RequestShutdown(reload);
    m.Print(reload ? "Richiesta di reload effettuata\n" : "Richiesta di shutdown effettuata\n");
    m.Quit();
}

void Pause(CMonitor& m) {
    const int flag = TextToInt(m.Token(1));
    m.Flush();
    // Ownership is recorded before the pause flag changes, so whoever notices the pause already
    // finds its owner. An argument of 0 gives up ownership and lifts the pause.
    SetMonitorOwnsPause(flag != 0);
    SetPause(flag);
}

void Watchdog(CMonitor& m, TermOutputs& outputs) {
    const bool on = TextToInt(m.Token(1)) != 0;
    m.Print(on ? "WdOn\n" : "WdOff\n");
    outputs.EnableWatchdog(on);
}

// Four numbers of 0..255 separated by dots.
bool IsDotted(const char* text) {
    unsigned a, b, c, d;
    char tail;
    return std::sscanf(text, "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &tail) == 4 && a < 256 &&
           b < 256 && c < 256 && d < 256;
}

void IpConfig(CMonitor& m, CConfigFileTerm& config) {
    static const char* const kKeys[] = {"IPADDRESS", "IPMASK", "IPROUTER", "IPDNS"};
    // All four addresses are checked before the first is written, so one bad argument leaves the
    // whole network configuration as it was. Token i belongs to kKeys[i - 1]: the second argument
    // is the mask.
    for (int i = 1; i <= 4; ++i) {
        if (IsDotted(m.Token(i))) continue;
        m.Printf("Indirizzo non valido: %s\n", m.Token(i));
        return;
    }
    for (int i = 0; i < 4; ++i)
        config.SetString("TCPIP", kKeys[i], m.Token(i + 1));
}

void IdConfig(CMonitor& m, CConfigFileTerm& config) {
    int id = 0;
    // A refused value ends the command before anything is written.
    if (!AcceptValue(m, config, "TERM", "ID", m.Token(1))) return;
    CConfigFile::ParseDecimal(m.Token(1), id);
    config.SetInt("TERM", "ID", id);
    // Comes after SetInt, so that the cache is loaded with the new number in place.
    config.LoadCache();
}

// "rs485dump" (dump) or "rs485dir", answered by the line when there is one.
void Rs485(CMonitor& m, Rs485Bus* bus, bool dump) {
    if (bus == nullptr)
        m.Print("RS485 non configurata\n");
    else if (dump)
        bus->Dump(m);
    else
        bus->Scan(m);
}

// The "daz485" commands, answered by the network when there is one.
enum class DazCommand { kAdd, kReflash, kSend, kDump, kStatus };

// The arguments start at token 2, because the subcommand takes token 1: in "daz485 send A B", A is
// token 2 and B token 3.
void Daz485(CMonitor& m, Daz485Net* net, DazCommand command) {
    if (net == nullptr) {
        m.Print("DAZ485 non configurata\n");
        return;
    }
    switch (command) {
    case DazCommand::kAdd: net->Add(m, m.Token(2)); break;
    case DazCommand::kReflash: net->Reflash(m, m.Token(2)); break;
    case DazCommand::kSend: net->Send(m, m.Token(2), m.Token(3)); break;
    case DazCommand::kDump: net->Dump(m); break;
    case DazCommand::kStatus: net->Status(m, m.Token(2)); break;
    }
}

void ShowInfo(CMonitor& m) {
    m.Print("\t\t * System statistics *\n");
    m.Printf("\tExecuted script files : %ld\n", static_cast<long>(CScript::GetRunCount()));
    m.Printf("\tExecuted script lines : %ld\n", static_cast<long>(CScript::GetStatementCount()));
    m.Printf("\tGraphics              : %dx%d\n", gr != nullptr ? gr->GetWidth() : 0,
             gr != nullptr ? gr->GetHeight() : 0);
}

void AlarmClear(CMonitor& m, Eeprom* alarms) {
    if (alarms == nullptr) {
        m.Print("Archivio allarmi non disponibile\n");
        return;
    }
    alarms->LogNotice("Format eeprom");
    alarms->ClearAlarms();
    // Added after the clear, which would otherwise wipe them: the emptied history starts with the
    // record of its own formatting.
    alarms->AddAlarm(Eeprom::kAlarmFormatted);
    alarms->AddAlarm(kAlarmCleared);
    m.Print("Alarm database cleared\n");
}

void AlarmShow(CMonitor& m, Eeprom* alarms) {
    if (alarms == nullptr) {
        m.Print("Archivio allarmi non disponibile\n");
        return;
    }
    m.SetPaging(true);
    m.Printf("Alarm stored in database %d\n", alarms->GetAlarmCount());
    for (int i = 0; i < alarms->GetAlarmCount(); ++i) {
        int code = 0;
        int64_t time = 0;
        // The count is read again on each pass, and an entry that cannot be read ends the list
        // instead of printing a blank date.
        if (alarms->GetAlarm(i, &code, &time) != 0) break;
        BrokenTime tm;
        ToLocal(time, &tm);
        char when[32];
        FormatTime(when, sizeof when, "%d/%m/%Y %H:%M:%S", tm);
        // A nonzero answer from Printf stops the listing.
        if (m.Printf("%03d %s\n", code, when) != 0) break;
    }
}

// ---------------------------------------------------------------------------------------------
// Readers overview.

class CReaderKeys {
public:
    // Binds the slot number once: for slot 3, Int("TYPE") reads READER:TYPE3.
    CReaderKeys(CConfigFileTerm& config, int n) : config_(config), n_(std::to_string(n)) {}
    int Int(const char* key) const { return config_.GetInt("READER", (key + n_).c_str()); }
    std::string Text(const char* key) const {
        return config_.GetString("READER", (key + n_).c_str());
    }
    std::string Serial() const {
        const std::string parity = Text("PARITY");
        char text[64];
        // PORT counts from 0 and the printed name from 1; an empty parity shows as N. PORT 0, BAUD
        // 9600, DATA 8 and STOP 1 give "COM1:9600,N,8,1".
        std::snprintf(text, sizeof text, "COM%d:%d,%c,%d,%d", Int("PORT") + 1, Int("BAUD"),
                      parity.empty() ? 'N' : parity[0], Int("DATA"), Int("STOP"));
        return text;
    }

private:
    CConfigFileTerm& config_;
    std::string n_;
};

const char* Rs485Kind(int code) {
    static const char* const kKinds[] = {"Lettore", "Lettore e tastiera", "Ingressi/uscite",
                                         "Display"};
    return code >= 0 && code < 4 ? kKinds[code] : "Sconosciuta";
}

const char* Direction(int verso) {
    static const char* const kDirections[] = {"Automatico", "Entrata", "Uscita"};
    return verso >= 0 && verso < 3 ? kDirections[verso] : "Sconosciuto";
}

// The meaning of CODE and PORT depends on TYPE. CODE selects first or second for type 1, writing
// for type 2 (0 means yes) and the device kind for type 4. PORT is a serial port except for types
// 4 and 7, where it is a bus address, printed in decimal and in hexadecimal: 26 shows as "26" and
// as "1a".
void ReaderKind(CMonitor& m, const CReaderKeys& r) {
    const int type = r.Int("TYPE");
    const std::string serial = r.Serial();
    switch (type) {
    case 0:
    case 1:
        m.Printf("Magnetico %s ", serial.c_str());
        if (type == 1) m.Printf("%s ", r.Int("CODE") == 0 ? "Prima" : "Seconda");
        break;
    case 2:
        m.Printf("Smart card %s Scrittura : %s ", serial.c_str(), r.Int("CODE") == 0 ? "SI" : "NO");
        break;
    case 3:
        m.Printf("Proxy (in/out) %s", serial.c_str());
        break;
    case 4:
        m.Printf("RS485 Indirizzo %02d Tipo %s", r.Int("PORT"), Rs485Kind(r.Int("CODE")));
        break;
    case 5:
        m.Printf("ID3D %s", serial.c_str());
        break;
    case 6:
        m.Printf("Seriale %s\n\tINIT  (PA) = %s\n\tSTART (PB) = %s\n\tEND   (PC) = %s\n"
                 "\tACK   (PD) = %s",
                 serial.c_str(), r.Text("PA").c_str(), r.Text("PB").c_str(), r.Text("PC").c_str(),
                 r.Text("PD").c_str());
        break;
    case 7:
        m.Printf("DAZ485 Indirizzo %02x", r.Int("PORT"));
        break;
    case 8:
        m.Printf("PR525 %s", serial.c_str());
        break;
    default:
        m.Printf("Reader codice %d sconosciuto", type);
        break;
    }
    m.Printf(" Verso %s", Direction(r.Int("VERSO")));
}

void ReaderState(CMonitor& m, const ReaderList& readers, int n) {
    // The reader list may be shorter than the ten slots shown, so the index is checked before
    // GetState. A slot within the list for which GetState answers false is shown as disabled.
    if (n >= readers.Count()) {
        m.Print(" Unconfigured");
        return;
    }
    bool online = false;
    long counter = 0;
    if (!readers.GetState(n, online, counter))
        m.Print(" Disabled");
    else
        m.Printf(" %s #%ld", online ? " Online" : " Offline", counter);
}

void ShowReaders(CMonitor& m, const TermContext& context) {
    CConfigFileTerm& config = context.config;
    const int managed = config.GetInt("READER", "NREADER");
    m.SetPaging(true);
    m.Printf("\nReader gestiti %d\n", managed);
    int enabled = 0;
    for (int n = 0; n < kReaderSlots; ++n) {
        const CReaderKeys r(config, n);
        m.Printf("Reader # %2d ", n);
        if (r.Int("ENABLE") == 0) {
            m.Print("non abilitato");
        } else {
            ++enabled;
            ReaderKind(m, r);
        }
        ReaderState(m, *context.readers, n);
        // Leaving here skips the comparison below, whose count would be incomplete.
        if (m.Print("\n") != 0) return;
    }
    // NREADER should equal the number of slots with ENABLE set, wherever they lie. With NREADER 2
    // and slots 0, 1 and 4 enabled, the bell rings and the warning shows 2 and 3.
    if (enabled != managed) {
        m.Bell();
        m.Printf("ATTENZIONE : %d reader gestiti e %d configurati\n", managed, enabled);
    }
}

// "tftp put|get HOST FILE": the file under the same name on both sides, through the
// terminal's file rule at the user's level (a state file is neither sent nor replaced). HOST
// may carry a ":port" for a server that does not listen on the standard port.
void Tftp(CMonitor& m, const TermContext& c) {
    const bool put = EqualNoCase(m.Token(1), "put");
    std::string host = m.Token(2);
    const char* file = m.Token(3);
    const CFileRights rights(".", c.config, "config.ini");
    // The right asked for concerns the local file: put reads it, get writes it. A masked verdict
    // is refused even when access is allowed, since the file holds secret values.
    const FileVerdict v =
        rights.Check(FileCaller{m.GetLevel()}, put ? FileOp::kRead : FileOp::kWrite, file);
    if (!v.Allowed() || v.masked) {
        m.Printf("Nome file non ammesso: %s (%s)\n", file,
                 v.masked ? "contiene valori segreti" : v.Reason());
        return;
    }
    CTftp tftp;
    // The last colon splits the name: "host:6969" sets port 6969 and leaves "host". The port is
    // read, and quoted in the error message, before resize cuts it off.
    if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
        const int port = TextToInt(host.c_str() + colon + 1);
        if (port <= 0 || port > 65535) {
            m.Printf("Porta non valida: %s\n", host.c_str() + colon + 1);
            return;
        }
        tftp.SetServerPort(port);
        host.resize(colon);
    }
    // v.path, the path the rule approved, is used locally; the name as typed goes to the server.
    const int r = put ? tftp.Put(v.path.c_str(), file, host.c_str())
                      : tftp.Get(v.path.c_str(), file, host.c_str());
    m.Printf("tftp %s %s %s: %s\n", put ? "put" : "get", host.c_str(), file,
             r == 0 ? "OK" : "fallito");
}

// "import badge|user FILE": the list import of the records, from a file the terminal's file
// rule lets the user read.
void Import(CMonitor& m, const TermContext& c) {
    const bool users = EqualNoCase(m.Token(1), "user");
    // The casts give both lists their common base, so one path serves both; a list the terminal
    // lacks is reported below.
    CFileDataArray* list = users ? static_cast<CFileDataArray*>(c.users)
                                 : static_cast<CFileDataArray*>(c.badges);
    if (list == nullptr) {
        m.Printf("Lista %s non disponibile\n", m.Token(1));
        return;
    }
    const char* file = m.Token(2);
    const CFileRights rights(".", c.config, "config.ini");
    const FileVerdict v = rights.Check(FileCaller{m.GetLevel()}, FileOp::kRead, file);
    if (!v.Allowed() || v.masked) {
        m.Printf("Nome file non ammesso: %s (%s)\n", file,
                 v.masked ? "contiene valori segreti" : v.Reason());
        return;
    }
    const int count = list->Import(v.path.c_str());
    // Only a negative count is an error; an import of 0 records is reported as done.
    if (count < 0)
        m.Printf("Errore import %s from %s\n", users ? "user" : "badge", file);
    else
        m.Printf("Importated %d %s from %s\n", count, users ? "user" : "badge", file);
}

} // namespace

bool MonitorOwnsPause() {
    return ownsPause;
}

void SetMonitorOwnsPause(bool owns) {
    ownsPause = owns;
}

// The commands keep a pointer to context, not a copy, so it must outlive the last command the
// monitor runs.
void AddTerminalCommands(CMonitor& monitor, const TermContext& context) {
    using Action = void (*)(CMonitor&, const TermContext&);
    struct Row {
        const char* pattern;
        int level;
        const char* help;
        Action action;
    };
    // The lambdas here capture nothing, which lets them convert to the plain function pointer
    // Action; the context reaches them as a parameter. Rows that share a handler, such as the two
    // for tftp, are told apart inside it by token 1.
    static const Row kRows[] = {
        {"tftp put $s $s", 5, "Invia il file $2 a $1", Tftp},
        {"tftp get $s $s", 5, "Riceve il file $2 a $1", Tftp},
        {"import badge $s", 5, "Importa la lista dei badge dal file $1", Import},
        // The user list decides who may log in, and at what level.
        {"import user $s", 99, "Importa la lista degli utenti dal file $1", Import},
        {"shutdown", 99, "Esegue uno shtdown del sistema",
         [](CMonitor& m, const TermContext&) { Shutdown(m, 0); }},
        {"reload", 2, "Esegue il reload del sistema",
         [](CMonitor& m, const TermContext&) { Shutdown(m, 1); }},
        {"pause $i", 10, "Start/Stop del sistema",
         [](CMonitor& m, const TermContext&) { Pause(m); }},
        {"wd $i", 10, "Attiva/disattiva Watch dog",
         [](CMonitor& m, const TermContext& c) { Watchdog(m, *c.outputs); }},
        {"ipconfig $s $s $s $s", 1, "Configurazione TCPIP IP MASK ROUTER DNS",
         [](CMonitor& m, const TermContext& c) { IpConfig(m, c.config); }},
        {"idconfig $s", 1, "Configure terminal ID",
         [](CMonitor& m, const TermContext& c) { IdConfig(m, c.config); }},
        {"rs485dump", 0, "Display RS485 status",
         [](CMonitor& m, const TermContext& c) { Rs485(m, c.rs485, true); }},
        {"rs485dir", 0, "Display connected RS485 devices",
         [](CMonitor& m, const TermContext& c) { Rs485(m, c.rs485, false); }},
        {"show readers", 1, "Display readers configurations", ShowReaders},
        {"show info", 1, "Display system statistics",
         [](CMonitor& m, const TermContext&) { ShowInfo(m); }},
        {"daz485 add $s", 1, "Aggiunge device DAZ485",
         [](CMonitor& m, const TermContext& c) { Daz485(m, c.daz485, DazCommand::kAdd); }},
        {"daz485 reflash $s", 1, "Cancella software da device DAZ485",
         [](CMonitor& m, const TermContext& c) { Daz485(m, c.daz485, DazCommand::kReflash); }},
        {"daz485 send $s $s", 1, "Send a command to daz485 device",
         [](CMonitor& m, const TermContext& c) { Daz485(m, c.daz485, DazCommand::kSend); }},
        {"daz485 dump", 1, "Display daz485 statistics",
         [](CMonitor& m, const TermContext& c) { Daz485(m, c.daz485, DazCommand::kDump); }},
        {"daz485 status $s", 1, "Display device statistics",
         [](CMonitor& m, const TermContext& c) { Daz485(m, c.daz485, DazCommand::kStatus); }},
        {"alarm clear", 99, "Clear alarm database",
         [](CMonitor& m, const TermContext& c) { AlarmClear(m, c.alarms); }},
        {"alarm show", 0, "Display alarm database",
         [](CMonitor& m, const TermContext& c) { AlarmShow(m, c.alarms); }},
    };
    const TermContext* ctx = &context;
    for (const auto& r : kRows) {
        // Copied so that the stored lambda holds the function pointer itself and no reference to
        // the row.
        const Action action = r.action;
        monitor.AddCommand(r.pattern, r.level, r.help,
                           [ctx, action](CMonitor& m) { action(m, *ctx); });
    }
}
