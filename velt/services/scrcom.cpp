/*
 * Gives scripts byte access to serial ports and a request-and-answer exchange with a device. The
 * COM commands fetch their port by number at each call. TECNOINIT sets a port up and publishes a
 * Tecno object, which TECNOSEND needs and passes to Exchange for one request and its answer.
 * tecnoLock guards only the shared pointer; the mutex inside the object guards the traffic.
 */
#include "services/scrcom.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "script/scrcmdint.h"
#include "script/script.h"
#include "services/tecno.h"
#include "vireo/core/socket.h"
#include "vireo/core/string.h"
#include "vireo/net/serial.h"
#include "vireo/platform/plfile.h"

namespace pl = vireo::platform;

namespace {

constexpr int kByteMs = 100;
constexpr int kDefaultRecvMs = 100;
constexpr int kTecnoByteMs = 1000;
// The whole answer of a TECNOSEND: a device that trickles bytes cannot hold the script longer.
constexpr uint32_t kTecnoAnswerMs = 3000;

// Min includes the command word, so with Checked<4, ...> the handler may read tokens 1 to 3
// without a test; later ones are optional.
template <int Min, ScriptHandler Run> int Checked(CScript& s) {
    if (s.CheckArgs(Min)) return 1;
    return Run(s);
}

// Gives null for a negative number without asking CSerial; callers must test the result before
// using the port.
CSerial* Port(int n) {
    return n < 0 ? nullptr : CSerial::GetSerial(n);
}

int ComMode(CScript& s) {
    const int n = s.GetIntArg(1, 0);
    CSerial* port = Port(n);
    if (port == nullptr) return s.Error("COMMODE: invalid port %d", n);
    const int baud = s.GetIntArg(2, 9600);
    const std::string& parity = s.TokenText(3);
    if (baud <= 0) return s.Error("COMMODE: baud rate %d refused", baud);
    // Only the first character of the parity token counts: "even" is passed as 'e', an empty token
    // as 'n'.
    port->SetParams(static_cast<unsigned>(baud), parity.empty() ? 'n' : parity[0],
                    s.GetIntArg(4, 8), s.GetIntArg(5, 1));
    port->SetRts(1);
    port->SetDtr(1);
    return 0;
}

int ComSend(CScript& s) {
    const int n = s.GetIntArg(1, 0);
    CSerial* port = Port(n);
    // The tokens go out back to back with nothing between them: AB and CD are sent as ABCD.
    for (int i = 2; i < s.GetNumToken(); ++i)
        for (char c : Unescape(s.TokenText(i))) {
            if (port == nullptr)
                s.LogNotice("comsend without commode port %d", n);
            else
                port->WriteByte(static_cast<uint8_t>(c), kByteMs);
        }
    return 0;
}

int ComRecv(CScript& s) {
    const int n = s.GetIntArg(1, 0);
    CSerial* port = Port(n);
    if (port == nullptr) {
        s.LogNotice("comsend without commode port %d", n);
        return 1;
    }
    uint8_t byte = 0;
    // A read that fails still lets the command succeed: the variable gets -1, which no byte from 0
    // to 255 can be. A negative wait is raised to 0.
    if (port->ReadByte(byte, std::max(s.GetIntArg(2, kDefaultRecvMs), 0)) != 0)
        return scrcmd::SetVarInt(s, 3, -1);
    if (scrcmd::SetVarInt(s, 3, byte)) return 1;
    // The optional token 4 receives the same byte as a one-character string: 65 in the first
    // variable, "A" in the second.
    return s.GetNumToken() > 4 ? scrcmd::SetVar(s, 4, std::string(1, static_cast<char>(byte))) : 0;
}

int ComCopy(CScript& s) {
    const int n = s.GetIntArg(1, 0);
    s.LogInfo("comcopy %d %s", n, s.GetToken(2));
    CSerial* port = Port(n);
    if (port == nullptr) return s.Error("comcopy: invalid port %d", n);
    std::string path;
    if (scrcmd::FileArg(s, 2, path)) return 1;
    pl::OsFile file;
    if (file.Open(path.c_str(), pl::OsFile::kRead) != 0) {
        s.SysError(path.c_str());
        return 1;
    }
    char buffer[1024];
    long count;
    while ((count = file.Read(buffer, sizeof buffer)) > 0)
        for (long i = 0; i < count; ++i)
            if (port->WriteByte(static_cast<uint8_t>(buffer[i]), kByteMs) != 0) return 1;
    return count < 0 ? 1 : 0;
}

// The protocol object of TECNOINIT: its port and the device address. TECNOINIT replaces it
// while other scripts may be in an exchange on the old one; each exchange holds the object it
// began with, and exchanges on one object take turns.
struct Tecno {
    CSerial* port;
    tecno::Address address;
    std::mutex exchange;
};

std::mutex tecnoLock;
std::shared_ptr<Tecno> tecnoDevice;

int TecnoInit(CScript& s) {
    const int n = s.GetIntArg(1, 0);
    s.LogNotice("Port %d", n);
    CSerial* port = Port(n);
    if (port == nullptr) return s.Error("TECNOINIT: invalid port %d", n);
    const int unit = s.GetIntArg(2, 0);
    if (unit < 0) return s.Error("TECNOINIT: unit %d refused", unit);
    s.LogNotice("Port %d, User %d", n, unit);
    port->SetParams(38400, 'e', 8, 2);
    auto device = std::make_shared<Tecno>();
    device->port = port;
    device->address = tecno::MakeAddress(static_cast<uint32_t>(unit));
    // The object is complete before the lock is taken, so another script gets either the old
    // device or the finished new one.
    std::lock_guard<std::mutex> guard(tecnoLock);
    tecnoDevice = std::move(device);
    return 0;
}

// Token i as two hexadecimal digits; -1 when it is not.
int HexByte(const std::string& token) {
    // The length test makes the leading zero compulsory: "05" is read, "5" and "005" give -1.
    return token.size() == 2 ? static_cast<int>(ParseHex(token, 2)) : -1;
}

int Exchange(CScript& s, Tecno& device, uint8_t command, const std::vector<uint8_t>& data,
             std::vector<uint8_t>& answer) {
    // Held from the flush to the end of the answer, so that the bytes of two scripts cannot mix on
    // the line.
    std::lock_guard<std::mutex> guard(device.exchange);
    // Leftover input, such as the late answer to a request that timed out, would otherwise be read
    // as the start of this one.
    device.port->FlushInput();
    for (uint8_t byte : tecno::Request(device.address, command, data))
        if (device.port->WriteByte(byte, kTecnoByteMs) != 0) {
            s.LogNotice("Timeout");
            return tecno::AnswerReader::kTimeout;
        }
    tecno::AnswerReader reader;
    CTimer deadline(kTecnoAnswerMs);
    deadline.Start();
    for (;;) {
        uint8_t byte;
        // Each wait is cut to what is left of the whole answer's time: after 2600 of the 3000 ms,
        // a byte gets 400 ms and not 1000.
        const int wait = static_cast<int>(std::min<uint32_t>(deadline.Remaining(), kTecnoByteMs));
        if (deadline.Expired() || device.port->ReadByte(byte, std::max(wait, 1)) != 0) {
            s.LogNotice("Timeout");
            return tecno::AnswerReader::kTimeout;
        }
        const int result = reader.Add(byte);
        if (result == tecno::AnswerReader::kMore) continue;
        if (result == tecno::AnswerReader::kNotAcknowledged)
            s.LogNotice("Invalid response %02x", reader.Status());
        if (result == tecno::AnswerReader::kBadCheck)
            s.LogNotice(reader.BadHalf() == 1 ? "Invalid chksum1" : "Invalid chksum2");
        // A negative result leaves answer as the caller passed it.
        if (result >= 0) answer = reader.Data();
        return result;
    }
}

int TecnoSend(CScript& s) {
    if (s.CheckArgs(6)) return 1;
    std::shared_ptr<Tecno> device;
    {
        // The lock covers only the copy, so a long exchange does not hold up TECNOINIT. The copy
        // keeps the old device alive until this command ends, even if it is replaced meanwhile.
        std::lock_guard<std::mutex> guard(tecnoLock);
        device = tecnoDevice;
    }
    if (!device) return s.Error("TECNOSEND without TECNOINIT");
    const int command = HexByte(s.TokenText(4));
    const int count = HexByte(s.TokenText(5));
    if (command < 0 || count < 0) return s.Error("TECNOSEND: command or count not hexadecimal");
    // The count is hexadecimal too: "0A" asks for ten data bytes, so at least 16 tokens. Testing
    // this first keeps the loop below within the tokens given.
    if (s.GetNumToken() < 6 + count) return s.Error("TECNOSEND: %d data bytes missing", count);
    std::vector<uint8_t> data;
    for (int i = 0; i < count; ++i) {
        const int byte = HexByte(s.TokenText(6 + i));
        if (byte < 0) return s.Error("TECNOSEND: byte %s not hexadecimal", s.GetToken(6 + i));
        data.push_back(static_cast<uint8_t>(byte));
    }
    std::vector<uint8_t> answer;
    const int result = Exchange(s, *device, static_cast<uint8_t>(command), data, answer);
    // The result is stored even when the exchange failed, and the command then still returns 0:
    // the script has to look at this variable.
    if (scrcmd::SetVarInt(s, 1, result)) return 1;
    if (result >= 1) {
        // The same bytes are given in two forms, raw and as two digits each: 0x41 becomes "A" and
        // "41".
        std::string text(answer.begin(), answer.end()), hex;
        for (uint8_t b : answer) {
            hex += HexChar(b >> 4);
            hex += HexChar(b);
        }
        if (scrcmd::SetVar(s, 2, text) || scrcmd::SetVar(s, 3, hex)) return 1;
    }
    return 0;
}

// TECNOSEND has no Checked wrapper because it makes the token test itself.
CScriptCommand comCommands[] = {
    {"COMMODE", &Checked<6, ComMode>},   {"COMSEND", &Checked<3, ComSend>},
    {"COMRECV", &Checked<4, ComRecv>},   {"COMCOPY", &Checked<3, ComCopy>},
    {"TECNOINIT", &Checked<3, TecnoInit>}, {"TECNOSEND", &TecnoSend},
};

} // namespace

void RegisterComCommands() {
    CScript::AddCommands(comCommands, std::size(comCommands));
}
