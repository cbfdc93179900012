/*
 * Runs one reader station on the RS485 bus as a thread of its own. Setup takes the station's
 * device from the line and picks its script, Begin lets packets queue, and each Loop cycle then
 * goes to TryOnline or Serve depending on ready_. TryOnline raises ready_ after a ping and a
 * firmware check; a power-on packet or a failed SendTime drops it again. What the station shows or
 * does on an event is left to labels of its script, run by RunLabel. Scripts and downloads are
 * each serialised across all stations by a process-wide lock.
 */
#include "bus/card485.h"

#include <algorithm>
#include <cstdio>

#include "bus/rs485.h"
#include "core/cfgterm.h"
#include "core/vars.h"
#include "script/script.h"
#include "vireo/app/app.h"
#include "vireo/core/sem.h"
#include "vireo/platform/plfile.h"

namespace pl = vireo::platform;

namespace {

// One station script runs at a time, whichever station or thread asks.
CSemaphore& ScriptLock() {
    // Built on first use, which C++ makes thread-safe; the count of 1 admits a single holder.
    static CSemaphore lock(1);
    return lock;
}

// One firmware download at a time on the bus.
CSemaphore& DownloadLock() {
    static CSemaphore lock(1);
    return lock;
}

constexpr int kScriptLockMs = 60000;
constexpr int kLockStepMs = 100;

// Returns 0 only when the file was read to its end; after a read error content keeps the part
// already appended.
int ReadWhole(const std::string& path, std::string& content) {
    pl::OsFile file;
    if (file.Open(path.c_str(), pl::OsFile::kRead) != 0) return 1;
    char buffer[4096];
    long n;
    while ((n = file.Read(buffer, sizeof buffer)) > 0)
        content.append(buffer, static_cast<size_t>(n));
    return n < 0 ? 1 : 0;
}

} // namespace

// Address and kind are the low bytes of the configured numbers: a port of 0x105 gives address 5. A
// negative KEYTIMEOUT becomes 0, since the unsigned cast would turn it into a huge wait.
Card485::Card485(int number, const TermContext& context, CRS485Line& line)
    : CardReader(number, context), line_(line), address_(port_ & 0xFF), kind_(code_ & 0xFF) {
    SetClass("Card485");
    keyTimer_.SetTimeout(static_cast<uint32_t>(std::max(0, config_.GetInt("RS485", "KEYTIMEOUT"))));
}

// The thread uses this class's members and overrides, so it has to end before they are destroyed.
Card485::~Card485() {
    WaitEnd();
}

// The station's own file wins over the one for its kind: address 5, kind 3 gives rd5.hex if it
// exists, else drd3.hex. The second name is returned unchecked, so the caller must cope with a
// missing file.
std::string Card485::StationFile(int address, int kind, const char* ext) {
    char name[64];
    std::snprintf(name, sizeof name, "rd%d.%s", address, ext);
    if (pl::FileExists(name)) return name;
    std::snprintf(name, sizeof name, "drd%d.%s", kind, ext);
    return name;
}

// XORs the content as little-endian 32-bit words into the seed: bytes 01 02 03 04 contribute
// 0x04030201. A tail of one to three bytes does not count.
uint32_t Card485::FirmwareSum(const std::string& content) {
    uint32_t sum = kFirmwareSeed;
    for (size_t i = 0; i + 4 <= content.size(); i += 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(content.data() + i);
        sum ^= static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
               static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    }
    return sum;
}

// Skips seven characters, then reads up to eight hex digits and stops at the first other
// character: "1A" there gives 0x1A. Returns false, with sum 0, when no digit is found.
bool Card485::SavedSum(const std::string& answer, uint32_t& sum) {
    constexpr size_t kOffset = 7;
    sum = 0;
    size_t digits = 0;
    for (size_t i = kOffset; i < answer.size() && digits < 8; ++i, ++digits) {
        const char c = answer[i];
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else
            break;
        sum = sum << 4 | static_cast<uint32_t>(v);
    }
    return digits > 0;
}

// ---------------------------------------------------------------------------------------------

int Card485::RunLabel(const char* label) {
    const std::string target = script_ + ":" + label;
    if (ScriptLock().Wait(kScriptLockMs) != 0) {
        LogWarning("Script %s: another station script holds the bus's scripts", target.c_str());
        return 1;
    }
    // These variables are shared by all station scripts, so they are set only with the lock held;
    // otherwise another station could replace them before the script reads them.
    if (gVars != nullptr) {
        gVars->SetInt("RS485ID", address_);
        gVars->SetInt("READER485", number_);
        gVars->Set("KEY485", key_);
    }
    // The block destroys the script object before the lock is released.
    int result;
    {
        CScript script(target, context_.scripts);
        result = script.Run(target);
    }
    if (result != 0) LogInfo("Script %s => error", target.c_str());
    ScriptLock().Post();
    return result;
}

void Card485::BadgeRed(int value) {
    RunLabel(value ? "REDON" : "REDOFF");
}

void Card485::BadgeYellow(int value) {
    RunLabel(value ? "YELLOWON" : "YELLOWOFF");
}

void Card485::BadgeGreen(int value) {
    RunLabel(value ? "GREENON" : "GREENOFF");
}

void Card485::BadgeIgnored() {
    RunLabel("ignore");
}

// Returns 0 when the station already holds the firmware of the file or has just taken it, and
// nonzero when the file, the answer, the download or a stop prevents that.
int Card485::CheckFirmware() {
    const std::string file = StationFile(address_, kind_, "hex");
    LogNotice("Firmware %s device %d", file.c_str(), address_);
    std::string content;
    if (ReadWhole(file, content) != 0) {
        SysError(file.c_str());
        return 1;
    }
    const uint32_t sum = FirmwareSum(content);
    // Old packets are dropped so that the next one read is the answer to this query.
    device_->FlushPackets();
    device_->Transact("?");
    std::string answer;
    if (device_->GetPacket(kAnswerMs, answer) != 0) return 1;
    LogNotice("Version %d %s", address_, answer.c_str());
    if (!answer.empty() && answer[0] == 'H') {
        device_->Transact("K960004");
        // Without a reply saved stays the complement of sum, which can never equal it, so the
        // download goes ahead.
        uint32_t saved = ~sum;
        std::string reply;
        if (device_->GetPacket(kAnswerMs, reply) == 0) SavedSum(reply, saved);
        LogNotice("%d CRC %lx SAVED %lx", address_, static_cast<unsigned long>(sum),
                  static_cast<unsigned long>(saved));
        if (saved == sum) return 0;
    }
    device_->Transact(kWaitMessage);
    // Downloads take turns; a stop ends the wait.
    while (DownloadLock().Wait(kLockStepMs) != 0)
        if (Stopping()) return 1;
    device_->Transact(kPleaseWait);
    const int result = device_->Download(file.c_str());
    // The sum is stored only after a complete download, so a failed one is not recorded as done. A
    // sum of 0x1A2B is sent as K95000400001A2B.
    if (result == 0) {
        char text[32];
        std::snprintf(text, sizeof text, "K950004%08lX", static_cast<unsigned long>(sum));
        device_->Transact(text);
    }
    DownloadLock().Post();
    return result;
}

// ---------------------------------------------------------------------------------------------
// The reader thread.

int Card485::Setup() {
    char name[kThreadNameSize];
    std::snprintf(name, sizeof name, "Card485 %d/%d", kind_, address_);
    SetName(name);
    device_ = line_.Device(address_);
    if (device_ == nullptr) {
        LogError("Reader # %d: station %d cannot be on the RS485 bus", number_, address_);
        return 1;
    }
    // Packets are not queued until Begin turns this on.
    device_->SetQueueing(false);
    script_ = StationFile(address_, kind_, "scr");
    return 0;
}

void Card485::Begin() {
    ready_ = false;
    device_->SetQueueing(true);
}

int Card485::Loop() {
    if (Wait(kCycleMs) != 0) return 1;
    if (!ready_)
        TryOnline();
    else
        Serve();
    return 0;
}

void Card485::TryOnline() {
    // An attempt needs one of three causes: a request for it, an expired retry timer, or a packet
    // from the station.
    if (!attemptNow_ && !retry_.Expired() && device_->PacketCount() == 0) return;
    attemptNow_ = false;
    device_->FlushPackets();
    if (device_->Ping() == 0) {
        SetOnline(false);
        // Each unanswered ping doubles the pause up to kMaxRetryMs, for example 1000, 2000, 4000,
        // so an absent station takes little bus time.
        retry_.SetTimeout(std::min(2 * retry_.GetTimeout(), kMaxRetryMs));
        retry_.Start();
        return;
    }
    if (CheckFirmware() != 0) {
        // The next try waits its turn: a station that cannot be checked is not asked again
        // and again at every cycle.
        retry_.Start();
        return;
    }
    ready_ = true;
    // A key left from before the station dropped out must not raise KEYTIMEOUT now.
    keyPending_ = false;
    SetOnline(true);
    RunLabel("INIT");
    if (device_->SendTime() == 0)
        RunLabel("UPDDATE");
    else
        LogNotice("Errore SendTime");
    // Undoes the doubling; while the station is ready, the same timer paces the SendTime calls in
    // Serve.
    retry_.SetTimeout(kReadyRetryMs);
    retry_.Start();
}

void Card485::Serve() {
    std::string packet;
    if (device_->GetPacket(kPacketMs, packet) == 0) Take(packet);
    if (keyPending_ && keyTimer_.Expired()) {
        RunLabel("KEYTIMEOUT");
        keyPending_ = false;
    }
    // Take may just have cleared ready_ on a power-on packet, hence the second test.
    if (ready_ && retry_.Expired()) {
        if (device_->SendTime() != 0) {
            SetOnline(false);
            ready_ = false;
        }
        retry_.Start();
    }
}

// An empty packet reads as a null character here and ends in the default case.
void Card485::Take(const std::string& packet) {
    switch (packet[0]) {
    case '<':
    case '>':
    case 'E':
        keyPending_ = false;
        if (kind_ == 0 || kind_ == 3)
            TagToBadge(packet.c_str());
        else
            Deliver(packet.c_str());
        break;
    case 'O':
        // Sends the station through TryOnline again, with its firmware check and INIT.
        ready_ = false;
        LogNotice("Power on %d", address_);
        retry_.SetTimeout(kFirstRetryMs);
        break;
    case 'P':
        keyPending_ = true;
        // Started before the script, so the script's running time counts towards the timeout.
        keyTimer_.Start();
        // Set before RunLabel, which copies it to KEY485; a bare "P" gives an empty key.
        key_ = packet.substr(1, kKeySize);
        RunLabel("KEYPRESSED");
        break;
    default:
        LogNotice("Unknown '%s'", cardframe::Printable(packet).c_str());
        break;
    }
}

void Card485::Cleanup() {
    // Only a station that was brought online gets the RESET label.
    if (ready_) RunLabel("RESET");
}
