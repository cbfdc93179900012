/*
 * Brings the devices on the lines from first contact to operation and serves the requests of
 * operators and scripts. On each pass the thread steps through the known devices: it identifies
 * one, compares its loader and application with the image files, downloads and resets where they
 * differ, and otherwise accepts it. Flags on the device carry the state from pass to pass, so a
 * step that got no answer is simply tried again later. Requests from both sides meet in Transact,
 * which picks the line from the address and hands the bytes over.
 */
#include "daz485/rsxmgr.h"

#include <cstdio>
#include <cstring>

#include "core/cfgterm.h"
#include "core/vars.h"
#include "daz485/cardx485.h"
#include "script/script.h"
#include "vireo/app/app.h"
#include "vireo/core/datetime.h"
#include "vireo/net/monitor.h"

namespace {

constexpr int kLineShift = 6;
constexpr int kNumberMask = 0x1F;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string LocalText(int64_t t) {
    BrokenTime tm;
    ToLocal(t, &tm);
    char text[32];
    // A failed format leaves an empty string, so the caller never sees an unset buffer.
    if (FormatTime(text, sizeof text, "%d/%m/%Y %H:%M:%S", tm) == 0) text[0] = 0;
    return text;
}

} // namespace

Daz485Settings Daz485SettingsFromConfig(CConfigFileTerm& config) {
    Daz485Settings s;
    s.lines[0] = config.GetInt("DAZ485", "LINE0");
    s.lines[1] = config.GetInt("DAZ485", "LINE1");
    return s;
}

CX00Manager::CX00Manager(const TermContext& context) : CThreadTermGroup(0, 0), context_(context) {
    SetClass("CX00Manager");
    SetName("CX00Manager 1.0");
}

CX00Manager::~CX00Manager() {
    // The thread has to end first, because its loop and cleanup use the ports and the router. Both
    // were given this manager, so they go while its lines still exist.
    WaitEnd();
    serialPorts_.reset();
    router_.reset();
}

void CX00Manager::StartSerialPorts(const std::vector<int>& addresses) {
    serialPorts_ = std::make_unique<CDaz485SerialPorts>(*this, addresses);
}

void CX00Manager::StartRouter(const RouterSettings& settings, TermOutputs& outputs) {
    router_ = std::make_unique<CDaz485Router>(*this, settings);
    // The router is started at once rather than in Begin; from then on Loop refreshes it once per
    // pass.
    router_->Start(outputs);
}

// Takes ownership even when it refuses: a line beyond kMaxLines is destroyed on return and the
// result is -1. The index becomes the top two bits of its devices' addresses, so the order of
// adding decides them; the third line serves addresses from 0x80.
int CX00Manager::AddLine(std::unique_ptr<CX00LINE> line) {
    if (line == nullptr || static_cast<int>(lines_.size()) >= kMaxLines) return -1;
    lines_.push_back(std::move(line));
    const int index = static_cast<int>(lines_.size()) - 1;
    LogNotice("Added line %s as line # %d", lines_.back()->PortName().c_str(), index);
    return index;
}

CX00LINE* CX00Manager::GetLine(int i) const {
    return i >= 0 && i < LineCount() ? lines_[static_cast<size_t>(i)].get() : nullptr;
}

// Sets number even when the line is missing, and logs the miss. Masking with 3 keeps the index in
// 0..3, and GetLine turns those without a line into null.
CX00LINE* CX00Manager::LineOf(int address, int& number) const {
    const int index = (address >> kLineShift) & 3;
    number = address & kNumberMask;
    CX00LINE* line = GetLine(index);
    if (line == nullptr) LogNotice("Line %d not available address %x", index, address);
    return line;
}

// Asks the line through GetDevice and logs what is missing; AttachHead and the Add command come
// this way. The thread and the reports use FindDevice, which stays quiet.
CX00Device* CX00Manager::Device(int address) {
    int number = 0;
    CX00LINE* line = LineOf(address, number);
    if (line == nullptr) return nullptr;
    CX00Device* device = line->GetDevice(number);
    if (device == nullptr) LogNotice("Device %d not available address %x", number, address);
    return device;
}

CX00Device* CX00Manager::FindDevice(int address) const {
    const int index = (address >> kLineShift) & 3;
    CX00LINE* line = GetLine(index);
    return line != nullptr ? line->FindDevice(address & kNumberMask) : nullptr;
}

// Returns 0 on success. The callers then read reply[0] as the number of answer bytes that follow,
// with the first of them in reply[1].
int CX00Manager::Transact(int address, const uint8_t* request, size_t length, uint8_t* reply,
                          size_t replySize) {
    int number = 0;
    CX00LINE* line = LineOf(address, number);
    if (line == nullptr) return CX00LINE::kNoRecord;
    return line->Transact(number, request, length, reply, replySize);
}

int CX00Manager::Simple(int address, std::initializer_list<uint8_t> request, uint8_t* reply,
                        size_t replySize) {
    return Transact(address, request.begin(), request.size(), reply, replySize);
}

int CX00Manager::ReadProgram(int address, unsigned at, uint8_t& value) {
    uint8_t reply[8];
    const int r = Simple(address, {7, static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at)},
                         reply, sizeof reply);
    if (r != 0) return r;
    // The value is the second answer byte, so a count below 2 means it did not come. On failure
    // value keeps what the caller put there, which is why callers start theirs at 0.
    if (reply[0] < 2) return CX00LINE::kNoAnswer;
    value = reply[2];
    return 0;
}

// Same exchange as ReadProgram, but command 9 reads the memory that WriteConfigVerified writes
// with command 8.
int CX00Manager::ReadConfig(int address, unsigned at, uint8_t& value) {
    uint8_t reply[8];
    const int r = Simple(address, {9, static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at)},
                         reply, sizeof reply);
    if (r != 0) return r;
    if (reply[0] < 2) return CX00LINE::kNoAnswer;
    value = reply[2];
    return 0;
}

// Puts four bytes together, most significant first: 00 00 01 02 gives 258. A failure returns -1
// and leaves value with only the bytes read so far.
int CX00Manager::ReadConfig32(int address, unsigned at, uint32_t& value) {
    value = 0;
    for (unsigned i = 0; i < 4; ++i) {
        uint8_t b = 0;
        if (ReadConfig(address, at + i, b) != 0) return -1;
        value = value << 8 | b;
    }
    return 0;
}

// Writes one byte and reads it back. The result is 1 when the write got no good answer, and 2 when
// the reading failed or gave another value.
int CX00Manager::WriteConfigVerified(int address, unsigned at, uint8_t value) {
    uint8_t reply[8];
    int result = 0;
    if (Simple(address, {8, static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at), value}, reply,
               sizeof reply) != 0) {
        result = 1;
    } else {
        uint8_t back = 0;
        if (ReadConfig(address, at, back) != 0 || back != value) result = 2;
    }
    if (result != 0) LogNotice("Error write eeprom %02x at %04x", value, at);
    return result;
}

int CX00Manager::WriteConfig32(int address, unsigned at, uint32_t value) {
    LogInfo("ID%02X EEW32 %08lX AT %04lX", address, static_cast<unsigned long>(value),
            static_cast<unsigned long>(at));
    // Uses the byte order of ReadConfig32, so the first round shifts by 24. It stops at the first
    // bad byte, and the bytes before it already hold the new value.
    for (unsigned i = 0; i < 4; ++i) {
        const int r =
            WriteConfigVerified(address, at + i, static_cast<uint8_t>(value >> (8 * (3 - i))));
        if (r != 0) return r;
    }
    return 0;
}

int CX00Manager::ResetDevice(int address) {
    uint8_t reply[8];
    return Simple(address, {1}, reply, sizeof reply);
}

// The reset goes out only after both marker requests were answered; otherwise the result is 1 and
// the device keeps running. Step uses this to bring a device out of diagnostics, Reflash to do so
// by hand.
int CX00Manager::ForceReload(int address) {
    uint8_t reply[8];
    if (Simple(address, {6, 0, kBootMarker, 0}, reply, sizeof reply) != 0 ||
        Simple(address, {6, 0, kBootMarker + 1, 0}, reply, sizeof reply) != 0)
        return 1;
    return ResetDevice(address);
}

// Step leaves a device in error alone until recheck expires, then requests it offline, so that it
// can be looked at afresh.
void CX00Manager::EnterError(CX00Device& device) {
    device.Set(CX00Device::kError);
    device.recheck.Start();
}

void CX00Manager::MarkIncorrect(int address) {
    CX00Device* device = FindDevice(address);
    if (device == nullptr) return;
    // The flag keeps repeated calls from filling the log.
    if (!device->Has(CX00Device::kIncorrectReported)) {
        LogNotice("ID%02X incorrect family/type", address);
        device->Set(CX00Device::kIncorrectReported);
    }
    // Entering the error again would restart recheck, and frequent calls could then keep it from
    // ever expiring.
    if (!device->Has(CX00Device::kError)) EnterError(*device);
}

// Returns null when the device is missing or Attach gives null. The head is owned by this call, so
// without a device it is destroyed on return.
CPollHead* CX00Manager::AttachHead(int address, std::unique_ptr<CPollHead> head) {
    CX00Device* device = Device(address);
    if (device == nullptr) return nullptr;
    CPollHead* attached = device->Attach(std::move(head));
    if (attached != nullptr)
        LogNotice("ID%02X start polling %ld ms", address, static_cast<long>(CPollHead::kPeriodMs));
    return attached;
}

CPollHead* CX00Manager::GetHead(int address) const {
    const CX00Device* device = FindDevice(address);
    return device != nullptr ? device->Head() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// The thread.

void CX00Manager::Begin() {
    // Lines and serial ports have to be set up before the thread begins, since the loop resumes
    // none later.
    for (auto& line : lines_)
        line->Resume();
    if (serialPorts_ != nullptr) serialPorts_->Resume();
}

int CX00Manager::Loop() {
    if (Wait(kStepMs) != 0) return 1;
    if (router_ != nullptr) router_->Refresh();
    // Number 0 is no device, so counting starts at 1. Devices are stepped one after another, and a
    // long download holds up the others.
    for (int i = 0; i < LineCount(); ++i)
        for (int n = 1; n < daz485::kDevices; ++n)
            if (lines_[static_cast<size_t>(i)]->FindDevice(n) != nullptr) Step(i << kLineShift | n);
    return 0;
}

void CX00Manager::Cleanup() {
    if (serialPorts_ != nullptr) serialPorts_->Stop();
    for (auto& line : lines_)
        line->Stop();
}

void CX00Manager::RunScript(int address, const char* label) {
    char id[8];
    std::snprintf(id, sizeof id, "%02X", address);
    // Set before the script runs, so that it can tell which device it is called for. For address
    // 0x45 the variable is "45", and the label "online" runs "daz485.scr:online".
    if (gVars != nullptr) gVars->Set("DAZ485ID", id);
    const std::string target = std::string("daz485.scr:") + label;
    CScript script(target, context_.scripts);
    script.SetName(target.c_str());
    if (script.Run(target) != 0) LogInfo("Script %s => error", target.c_str());
}

// Reads everything into locals and stores it only when complete, so a broken exchange can't leave
// the device with half of a new identity.
bool CX00Manager::Identify(int address, CX00Device& device) {
    uint8_t family = 0, type = 0, version = 0;
    uint32_t serial = 0;
    if (ReadConfig(address, kFamily, family) != 0 || ReadConfig(address, kType, type) != 0 ||
        ReadConfig(address, kVersion, version) != 0 || ReadConfig32(address, kSerial, serial) != 0)
        return false;
    // All zeros or all ones is taken as no serial number, and the device is not identified.
    if (serial == 0 || serial == 0xFFFFFFFFu) return false;
    uint8_t reply[8];
    // The second answer byte tells which program is running; Step chooses its action by it.
    if (Simple(address, {2}, reply, sizeof reply) != 0 || reply[0] < 2) return false;
    device.family = family;
    device.type = type;
    device.version = version;
    device.serial = serial;
    device.protocol = reply[2];
    LogNotice("ID%02X FAMILY %02x.%02X.%02X S/N %08lX PROTOCOL %d", address, family, type, version,
              static_cast<unsigned long>(serial), reply[2]);
    return true;
}

// Returns true when Step must end this pass: the loader differed, or its CRC could not be read. An
// invalid loader file gives false, so the device goes on with the loader it has.
bool CX00Manager::CheckLoader(int address, CX00Device& device) {
    (void)device;
    if (x00image::CheckFile(x00image::kLoaderFile, x00image::kLoaderStart, x00image::kLoaderLimit,
                            0, 0, 0, image_) != x00image::kOk)
        return false;
    // The two CRC bytes follow the image, high byte first. image_ is shared by the checks and
    // overwritten by each CheckFile, so it must be used before the next one.
    const unsigned at = x00image::kLoaderStart + image_.length;
    uint8_t high = 0, low = 0;
    if (ReadProgram(address, at, high) != 0 || ReadProgram(address, at + 1, low) != 0) return true;
    if ((high << 8 | low) == image_.crc) return false;
    LogNotice("ID%02X upgrade loader", address);
    // The loader is replaced in two stages. The updater goes into the application area, and once
    // the device reports kUpdater after the reset, Step sends the loader itself.
    if (Download(address, x00image::kUpdaterFile, false, 0, 0, 0) == 0) ResetDevice(address);
    return true;
}

// Moves one device ahead by at most one stage and returns. After a download and reset the device
// is identified again, so each decision rests on what it reports now.
void CX00Manager::Step(int address) {
    CX00Device* device = FindDevice(address);
    if (device == nullptr) return;
    if (!device->Has(CX00Device::kOnline)) {
        // Accept sets kScriptRan, so "offline" runs once per loss and only for a device that had
        // been accepted.
        if (device->Has(CX00Device::kScriptRan)) {
            device->Clear(CX00Device::kScriptRan);
            RunScript(address, "offline");
        }
        return;
    }
    if (device->Has(CX00Device::kError)) {
        if (device->recheck.Expired()) device->RequestOffline();
        return;
    }
    if (device->Has(CX00Device::kOperational)) return;
    if (!Identify(address, *device)) return;
    const int protocol = device->protocol.load();
    // With the updater running the old loader is still in place; checking it would send the
    // updater again instead of the loader.
    if (protocol != kUpdater && CheckLoader(address, *device)) return;
    const std::string app = x00image::AppFileName(device->family, device->type, device->version);
    switch (protocol) {
    case kLoader: {
        // Download checks the file as well, but only logs a failure. Checking here puts the device
        // into error, so that a bad file isn't tried on each pass.
        const int check =
            x00image::CheckFile(app.c_str(), x00image::kAppStart, x00image::kAppLimit,
                                device->family, device->type, device->version, image_);
        if (check != x00image::kOk) {
            LogError("Software %s not valid error %d", app.c_str(), check);
            EnterError(*device);
            return;
        }
        LogNotice("ID%02X in loader send application", address);
        if (Download(address, app.c_str(), false, device->family, device->type, device->version) ==
            0)
            ResetDevice(address);
        return;
    }
    case kUpdater:
        LogNotice("ID%02X in xloader, send loader", address);
        if (Download(address, x00image::kLoaderFile, true, 0, 0, 0) == 0) ResetDevice(address);
        return;
    case kDiagnostics:
        LogNotice("ID%02X in diagnostics, enter loader", address);
        ForceReload(address);
        return;
    case kApplication:
        StepApplication(address, *device);
        return;
    default:
        LogNotice("Device %d, ProtocolType %d unknown", address, protocol);
        return;
    }
}

void CX00Manager::StepApplication(int address, CX00Device& device) {
    const std::string app = x00image::AppFileName(device.family, device.type, device.version);
    const int check = x00image::CheckFile(app.c_str(), x00image::kAppStart, x00image::kAppLimit,
                                          device.family, device.type, device.version, image_);
    if (check != x00image::kOk) {
        LogError("Software %s not valid error %d", app.c_str(), check);
        EnterError(device);
        return;
    }
    const unsigned at = x00image::kAppStart + image_.length;
    uint8_t high = 0, low = 0;
    // No answer changes no state, and the next pass compares again.
    if (ReadProgram(address, at, high) != 0 || ReadProgram(address, at + 1, low) != 0) return;
    // Stored bytes 12 and 34 make 0x1234, which must equal the CRC of the file.
    if ((high << 8 | low) != image_.crc) {
        LogNotice("ID%02X upgrade software", address);
        if (Download(address, app.c_str(), false, device.family, device.type, device.version) == 0)
            ResetDevice(address);
        return;
    }
    LogInfo("ID%02X software up to date", address);
    Accept(address, device);
}

// Last stage: sets the device's clock, sends "O" and compares the identity with what the attached
// head expects. If either request fails, the device stays short of operational and the next pass
// repeats all of it.
void CX00Manager::Accept(int address, CX00Device& device) {
    const uint32_t now = static_cast<uint32_t>(Now());
    uint8_t reply[8];
    if (Simple(address,
               {10, static_cast<uint8_t>(now >> 24), static_cast<uint8_t>(now >> 16),
                static_cast<uint8_t>(now >> 8), static_cast<uint8_t>(now)},
               reply, sizeof reply) != 0 ||
        Simple(address, {'O'}, reply, sizeof reply) != 0)
        return;
    if (const CPollHead* head = device.Head()) {
        const auto differs = [](uint8_t expected, uint8_t actual) {
            // An expected 0 accepts anything: family 3 with type 0 takes each type of family 3.
            return expected != 0 && expected != actual;
        };
        if (differs(head->Family(), device.family) || differs(head->Type(), device.type) ||
            differs(head->Version(), device.version)) {
            MarkIncorrect(address);
            return;
        }
    }
    // Set before the script runs, so that the script already finds the device operational;
    // kScriptRan also arms the "offline" script.
    device.Set(CX00Device::kOperational | CX00Device::kScriptRan);
    RunScript(address, "online");
}

// Returns 0 when done, the code of CheckFile for a bad file, 1 when command 3 fails, 2 when a
// piece fails, or the error of the bookkeeping at the end. These numbers can overlap. It sends no
// reset; the callers do that on 0.
int CX00Manager::Download(int address, const char* file, bool loaderArea, uint8_t family,
                          uint8_t type, uint8_t version) {
    const unsigned start = loaderArea ? x00image::kLoaderStart : x00image::kAppStart;
    const unsigned limit = loaderArea ? x00image::kLoaderLimit : x00image::kAppLimit;
    // Nothing reaches the device before the whole image passed its checks: a device left in
    // download mode with a bad image would lose its program.
    int result = x00image::CheckFile(file, start, limit, family, type, version, image_);
    if (result != x00image::kOk) {
        LogError("ID%02X Error download %d", address, result);
        return result;
    }
    const unsigned end = start + image_.span;
    LogNotice("ID%02X download %s at %04X-%04X", address, file, start, end - 1);
    uint8_t reply[8];
    if (Simple(address, {3}, reply, sizeof reply) != 0) {
        LogError("ID%02X Error download %d", address, 1);
        return 1;
    }
    // Gives the device time to enter download mode before the first piece.
    CSys::Sleep(kDownloadModeMs);
    if (CX00Device* device = FindDevice(address)) device->Set(CX00Device::kDoNotCount);
    for (unsigned at = start; at < end; at += kPiece) {
        // The last piece is cut to what is left. With the four bytes in front the request must fit
        // a payload of 255, so kPiece may not exceed 251.
        const unsigned n = std::min<unsigned>(kPiece, end - at);
        uint8_t request[4 + kPiece];
        request[0] = 4;
        request[1] = static_cast<uint8_t>(at >> 8);
        request[2] = static_cast<uint8_t>(at);
        request[3] = static_cast<uint8_t>(n);
        // image_.bytes is indexed by the device's own address, not by the distance from start.
        std::memcpy(request + 4, image_.bytes.data() + at, n);
        if (Transact(address, request, 4 + n, reply, sizeof reply) != 0) {
            LogError("ID%02X Error download %d", address, 2);
            return 2;
        }
    }
    const unsigned countAt = loaderArea ? kLoaderDownloads : kAppDownloads;
    const unsigned lastAt = loaderArea ? kLoaderLast : kAppLast;
    uint32_t count = 0;
    // Each step runs only if the one before succeeded; otherwise an unread counter would be
    // overwritten with 1. A counter of 7 is written back as 8.
    if (ReadConfig32(address, countAt, count) != 0) result = -1;
    if (result == 0) result = WriteConfig32(address, countAt, count + 1);
    if (result == 0) result = WriteConfig32(address, lastAt, static_cast<uint32_t>(Now()));
    if (result != 0) {
        LogError("ID%02X Error download %d", address, result);
        return result;
    }
    LogNotice("ID%02X Download %s completed (%ld)", address, file, static_cast<long>(count + 1));
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The operator's commands and the scripts' requests.

int CX00Manager::ParseAddress(const char* text) {
    // Takes exactly two hex digits, so "45" gives 0x45 and "5" gives -1.
    if (text == nullptr || std::strlen(text) != 2) return -1;
    const int high = HexDigit(text[0]), low = HexDigit(text[1]);
    return high < 0 || low < 0 ? -1 : high << 4 | low;
}

// Null or empty text is accepted and adds nothing, so callers that need a byte test for it. "0AFF"
// adds 0A and FF; an odd length is refused, and pairs before a bad one stay in bytes.
bool CX00Manager::ParseBytes(const char* text, std::vector<uint8_t>& bytes) {
    const size_t n = text != nullptr ? std::strlen(text) : 0;
    if (n % 2 != 0) return false;
    for (size_t i = 0; i < n; i += 2) {
        const int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return true;
}

int CX00Manager::Request(int address, const std::vector<uint8_t>& request,
                         std::vector<uint8_t>& answer) {
    answer.clear();
    if (request.empty() || request.size() > daz485::kMaxPayload) return CX00LINE::kNoAnswer;
    // One byte more than the longest payload, for the count in front.
    uint8_t reply[daz485::kMaxPayload + 1];
    const int r = Transact(address, request.data(), request.size(), reply, sizeof reply);
    if (r == 0) answer.assign(reply + 1, reply + 1 + reply[0]);
    return r;
}

// The Device call does the work; success prints nothing.
void CX00Manager::Add(CMonitor& m, const char* text) {
    const int address = ParseAddress(text);
    if (address < 0 || Device(address) == nullptr) m.Printf("Bad device %s\n", text);
}

void CX00Manager::Send(CMonitor& m, const char* text, const char* bytes) {
    const int address = ParseAddress(text);
    std::vector<uint8_t> request;
    if (address < 0 || !ParseBytes(bytes, request) || request.empty()) {
        m.Printf("Bad request %s %s\n", text, bytes);
        return;
    }
    // The address is shown in decimal, so "45" appears as 69.
    m.Printf("DAZ485 send (%d) ", address);
    for (uint8_t b : request)
        m.Printf("%02X ", b);
    m.Print(" = ");
    std::vector<uint8_t> answer;
    const int r = Request(address, request, answer);
    if (r != 0) {
        m.Printf(" Error %d", r);
    } else {
        for (uint8_t b : answer)
            m.Printf("%02X ", b);
    }
    m.Print("\n");
}

void CX00Manager::Dump(CMonitor& m) {
    m.SetPaging(true);
    for (int i = 0; i < LineCount(); ++i) {
        const CX00LINE& line = *lines_[static_cast<size_t>(i)];
        const CX00LINE::Figures f = line.GetFigures();
        // A nonzero result from Printf ends the whole listing, here and for the devices below.
        if (m.Printf("Line # %d T %10ld R %10ld E %10ld\n", i, static_cast<long>(f.sent),
                     static_cast<long>(f.received), static_cast<long>(f.retries)))
            return;
        for (int n = 1; n < daz485::kDevices; ++n) {
            const CX00Device* d = line.FindDevice(n);
            if (d == nullptr) continue;
            // The first match wins: blank is operational with a head, "-" operational without one,
            // "A" online, "E" in error and "*" none of these.
            char state = '*';
            if (d->Has(CX00Device::kOperational))
                state = d->Head() != nullptr ? ' ' : '-';
            else if (d->Has(CX00Device::kOnline))
                state = 'A';
            else if (d->Has(CX00Device::kError))
                state = 'E';
            if (m.Printf("%c%s\n", state, CX00LINE::Describe(*d).c_str())) return;
        }
    }
}

// Finds the CRC through the length that the image carries at kHeader. Results of the reads are not
// tested, so what did not come is printed as zero.
void CX00Manager::PrintArea(CMonitor& m, int address, const char* name, unsigned start,
                            unsigned countAt, unsigned lastAt) {
    uint8_t high = 0, low = 0, crcHigh = 0, crcLow = 0;
    ReadProgram(address, start + x00image::kHeader, high);
    ReadProgram(address, start + x00image::kHeader + 1, low);
    const unsigned n = static_cast<unsigned>(high) << 8 | low;
    ReadProgram(address, start + n, crcHigh);
    ReadProgram(address, start + n + 1, crcLow);
    uint32_t count = 0, last = 0;
    ReadConfig32(address, countAt, count);
    ReadConfig32(address, lastAt, last);
    m.Printf("%-9.9s : %04X-%04X CRC %04X DOWNLOAD %8ld LAST %s\n", name, start,
             (start + n - 1) & 0xFFFF, static_cast<unsigned>(crcHigh << 8 | crcLow),
             static_cast<long>(count), LocalText(last).c_str());
}

void CX00Manager::Status(CMonitor& m, const char* text) {
    const int address = ParseAddress(text);
    CX00Device* device = address < 0 ? nullptr : FindDevice(address);
    if (device == nullptr) {
        m.Printf("Bad device %02X", address < 0 ? 0 : address);
        m.Print("\n");
        return;
    }
    if (!device->Has(CX00Device::kOnline)) {
        m.Printf("%02X not alive\n", address);
        return;
    }
    m.Printf("%s\n", CX00LINE::Describe(*device).c_str());
    uint8_t s0 = 0, s1 = 0;
    ReadConfig(address, kSign0, s0);
    ReadConfig(address, kSign1, s1);
    m.Printf("SIGN0     : %02X require %02X\n", s0, kSignature0);
    m.Printf("SIGN1     : %02X require %02X\n", s1, kSignature1);
    uint8_t reply[16];
    // Both answers need five bytes, the first and then four of a number, high byte first: 00 01 51
    // 80 is 86400, one day. Without them the zero stays.
    uint32_t up = 0, clock = 0;
    if (Simple(address, {12, 0}, reply, sizeof reply) == 0 && reply[0] >= 5)
        up = static_cast<uint32_t>(reply[2]) << 24 | reply[3] << 16 | reply[4] << 8 | reply[5];
    if (Simple(address, {11, 0}, reply, sizeof reply) == 0 && reply[0] >= 5)
        clock = static_cast<uint32_t>(reply[2]) << 24 | reply[3] << 16 | reply[4] << 8 | reply[5];
    // 90061 seconds print as 1 day, 1 hour, 1 minute and 1 second.
    m.Printf("UPTIME    : %ld day(s), %ld hour(s), %ld min(s), %ld sec(s)\n",
             static_cast<long>(up / 86400), static_cast<long>(up / 3600 % 24),
             static_cast<long>(up / 60 % 60), static_cast<long>(up % 60));
    m.Printf("DATE      : %s\n", LocalText(clock).c_str());
    PrintArea(m, address, "LOADER", x00image::kLoaderStart, kLoaderDownloads, kLoaderLast);
    PrintArea(m, address, "APP", x00image::kAppStart, kAppDownloads, kAppLast);
    uint32_t started = 0, tested = 0;
    ReadConfig32(address, kStarted, started);
    ReadConfig32(address, kTested, tested);
    m.Printf("STARTED   : %s\nTESTED    : %s\n", LocalText(started).c_str(),
             LocalText(tested).c_str());
}

void CX00Manager::Reflash(CMonitor& m, const char* text) {
    const int address = ParseAddress(text);
    if (address < 0 || FindDevice(address) == nullptr) {
        m.Printf("Bad device %s\n", text);
        return;
    }
    // Only the marker requests and the reset are sent here; any download follows from the thread
    // once the device reports its loader.
    const int r = ForceReload(address);
    if (r != 0) m.Printf(" Error %d\n", r);
}

std::unique_ptr<CardReader> CX00Manager::MakeReader(int number, const TermContext& context) {
    // The caller owns the reader, which is given this manager, so the manager should outlive it.
    return std::make_unique<CThreadCardx485>(number, context, *this);
}
