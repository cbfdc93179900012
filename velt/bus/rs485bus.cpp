/*
 * Builds the RS485 line from its configuration section and passes the terminal's requests on to
 * it. The line exists from construction, but nothing is received until Start, so requests sent
 * before then get no answer. Send, Download and Scan obtain the station's record through the line,
 * which creates it at first use, and then work on that record. Dump reads the figures of the line
 * and of the records that exist. The bus owns the line, and the readers it makes hold a reference
 * to it, so they must be gone before the bus is.
 */
#include "bus/rs485bus.h"

#include "bus/card485.h"
#include "bus/rs485.h"
#include "core/cfgterm.h"
#include "vireo/net/monitor.h"

namespace {

constexpr size_t kLogServerSize = 64;

// bytes × 10000 / period: the bits per second of a period in ms (10 bits a byte on the line);
// a period of 0 ms has no rate.
unsigned long Rate(uint32_t bytes, uint32_t period) {
    // 3840 bytes in 1000 ms give 38400 bits per second. The product needs 64 bits: in 32 it would
    // overflow from 429497 bytes on.
    return period == 0 ? 0 : static_cast<unsigned long>(uint64_t{bytes} * 10000 / period);
}

} // namespace

// Each field is overwritten with what the configuration returns, so the defaults in the struct do
// not show through here. A server name is cut to its first 64 characters.
Rs485Settings Rs485SettingsFromConfig(CConfigFileTerm& config) {
    Rs485Settings s;
    s.id = config.GetInt("RS485", "ID");
    s.port = config.GetInt("RS485", "PORT");
    s.baud = static_cast<unsigned>(config.GetInt("RS485", "BAUD"));
    s.logServer = config.GetString("RS485", "LOGSERVER").substr(0, kLogServerSize);
    s.logPort = config.GetInt("RS485", "LOGPORT");
    return s;
}

// The time-out of 0 selects the line's default of 50 ms.
CRS485Bus::CRS485Bus(const Rs485Settings& settings)
    : line_(std::make_unique<CRS485Line>(settings.id, settings.port, settings.baud, 0,
                                         settings.logServer, settings.logPort)) {}

CRS485Bus::~CRS485Bus() = default;

void CRS485Bus::Start() {
    line_->SetPriority(1);
    line_->Resume();
}

void CRS485Bus::Stop() {
    line_->Stop();
}

// Taking the snapshot also starts the next period, so byte counts and rates cover the time since
// the previous Dump, or since the line was created. The packet counters are totals and are not
// reset.
void CRS485Bus::Dump(CMonitor& m) {
    line_->UpdateStatistics();
    const CRS485Line::Figures f = line_->GetFigures();
    const uint32_t both = f.sentBytes + f.receivedBytes;
    m.SetPaging(true);
    const auto line = [&m](const char* label, uint32_t value) {
        return m.Printf("%-34s%10lu\n", label, static_cast<unsigned long>(value));
    };
    // A non-zero result from the monitor ends the listing, and the || chain stops at the first
    // one.
    if (line("Sent packets", f.sent) || line("Sent packets with retry", f.sentRetry) ||
        line("Detected collisions", f.collisions) ||
        line("Discarded packet for collisions", f.collisionDrops) ||
        line("Received packets", f.received) ||
        line("Received packets with retry", f.receivedRetry) ||
        line("Received and discarded packets", f.discarded) ||
        line("Default timeout", f.defaultTimeout))
        return;
    if (m.Printf("Statistics relative to last       %10lu ms\n",
                 static_cast<unsigned long>(f.period)) ||
        m.Printf("Sent bytes                        %10lu (%lu bps)\n",
                 static_cast<unsigned long>(f.sentBytes), Rate(f.sentBytes, f.period)) ||
        m.Printf("Received bytes                    %10lu (%lu bps)\n",
                 static_cast<unsigned long>(f.receivedBytes), Rate(f.receivedBytes, f.period)) ||
        m.Printf("Received/sent bytes               %10lu (%lu bps)\n",
                 static_cast<unsigned long>(both), Rate(both, f.period)))
        return;
    if (m.Print("\n ID      NUMTX      NUMRX  TX TTMOUT   TX RETRY   RX RETRY SS TOUT\n")) return;
    for (int n = 0; n < kDevices; ++n) {
        // FindDevice, not Device, so that listing does not create records. Number 5 looks up
        // address 0x85 and is printed as D05.
        const CRS485Device* device = line_->FindDevice(kDeviceBase | n);
        if (device == nullptr) continue;
        const CRS485Device::Figures d = device->GetFigures();
        if (m.Printf("%c%02X %10lu %10lu %10lu %10lu %10lu %.2x %4d\n", 'D', n,
                     static_cast<unsigned long>(d.sent), static_cast<unsigned long>(d.received),
                     static_cast<unsigned long>(d.txTimeouts),
                     static_cast<unsigned long>(d.txRetries),
                     static_cast<unsigned long>(d.rxRetries), static_cast<unsigned>(d.waiting),
                     static_cast<int>(d.timeout)))
            return;
    }
}

namespace {

// A key the operator typed to stop a long command; the line end of the command itself (an LF
// after its CR) is no such key.
bool StopAsked(CMonitor& m) {
    if (m.IsAborted()) return true;
    // Reads on past line ends and zeros, so a real key typed behind them is still noticed.
    while (m.KbHit(0)) {
        const int key = m.GetCh();
        if (key != '\r' && key != '\n' && key != 0) return true;
    }
    return false;
}

} // namespace

// Each address tried gets a record that stays, so after a full scan Dump lists silent stations
// too. The stop key is looked at between stations, not during a ping.
void CRS485Bus::Scan(CMonitor& m) {
    for (int n = 0; n < kDevices; ++n) {
        const int address = kDeviceBase | n;
        if (StopAsked(m)) {
            m.Printf("\nScan aborted at id %x\n", address);
            return;
        }
        CRS485Device* device = line_->Device(address);
        // Null here means that the address is the terminal's own.
        if (device == nullptr) continue;
        // With these values a silent station is sent two pings, with waits of 300 ms and then at
        // most 600 ms.
        device->SetTimeout(kScanTimeout);
        device->SetRetries(kScanRetries);
        if (device->Ping()) m.Printf("Device %d Ready\n", address);
        // Puts back the general defaults, not the values the record had before the scan.
        device->SetRetries(CRS485Device::kRetries);
        device->SetTimeout(line_->GetDefaultTimeout());
        m.Flush();
    }
}

std::unique_ptr<CardReader> CRS485Bus::MakeReader(int number, const TermContext& context) {
    return std::make_unique<Card485>(number, context, *line_);
}

void CRS485Bus::SetBaud(unsigned baud) {
    line_->SetBaud(baud);
}

// Adds -2, no record for this address, to the results of Transact: 0 for a Y answer, 1 for a W, -1
// for a refused text or no answer.
int CRS485Bus::Send(int address, const std::string& text) {
    CRS485Device* device = line_->Device(address);
    return device == nullptr ? -2 : device->Transact(text);
}

int CRS485Bus::Download(int address, const char* file) {
    CRS485Device* device = line_->Device(address);
    return device == nullptr ? -2 : device->Download(file);
}
