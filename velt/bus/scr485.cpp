/*
 * Lets scripts drive the RS485 bus. Checked tests the token count, then the handler fetches the
 * bus, validates its arguments and makes the call. Sends and downloads pass the bus result to
 * Finish, which stores it in RS485STATUS and returns 0 for results other than kNoStation, so a
 * script reads the outcome from that variable rather than from the command's success.
 */
#include "bus/scr485.h"

#include <iterator>
#include <string>

#include "core/termcontext.h"
#include "core/vars.h"
#include "script/scrcmdint.h"
#include "script/script.h"

namespace {

constexpr int kDefaultDevice = 1;
constexpr int kNoStation = -2;

// The terminal's bus, or null (after the message) when RS485:ENABLE is off.
Rs485Bus* Bus(CScript& s) {
    const TermContext* context = s.GetHost().Context();
    Rs485Bus* bus = context != nullptr ? context->rs485 : nullptr;
    if (bus == nullptr) s.Error("RS485 not enabled");
    return bus;
}

// Token 1 as a station address of 1..255 (default 1); -1 after the message.
int DeviceArg(CScript& s) {
    const int device = s.GetIntArg(1, kDefaultDevice);
    // This range is wider than the slots of the bus: 40 passes here although SlotOf has none for
    // it. Finish has a separate message for such a station.
    if (device < 1 || device > 255) {
        s.Error("RS485 device %d not valid", device);
        return -1;
    }
    return device;
}

int Finish(CScript& s, int result) {
    // An error of the command itself: RS485STATUS keeps its earlier value.
    if (result == kNoStation)
        return s.Error("RS485 device %d has no place on the bus", s.GetIntArg(1, kDefaultDevice));
    if (gVars != nullptr) gVars->SetInt("RS485STATUS", result);
    return 0;
}

// RS485BAUD rate
int Baud(CScript& s) {
    Rs485Bus* bus = Bus(s);
    if (bus == nullptr) return 1;
    const int rate = s.GetIntArg(1, 0);
    // Checked before the cast below, which would turn a negative rate into a huge unsigned one.
    if (rate <= 0) return s.Error("RS485BAUD: rate %d not valid", rate);
    bus->SetBaud(static_cast<unsigned>(rate));
    return 0;
}

// RS485SEND device text...: the tokens after the device joined without separators.
int Send(CScript& s) {
    Rs485Bus* bus = Bus(s);
    if (bus == nullptr) return 1;
    const int device = DeviceArg(s);
    if (device < 0) return 1;
    std::string text;
    // Token 0 is the command and token 1 the device, so "RS485SEND 5 K A" sends "KA".
    for (int i = 2; i < s.GetNumToken(); ++i)
        text += s.TokenText(i);
    return Finish(s, bus->Send(device, text));
}

// RS485DOWNLOAD device file
int Download(CScript& s) {
    Rs485Bus* bus = Bus(s);
    if (bus == nullptr) return 1;
    const int device = DeviceArg(s);
    if (device < 0) return 1;
    std::string path;
    if (scrcmd::FileArg(s, 2, path) != 0) return 1;
    return Finish(s, bus->Download(device, path.c_str()));
}

// Min and Run are template arguments so that each table row gets a plain function pointer. Min
// counts the command name too: 2 stands for the name and one argument.
template <int Min, int (*Run)(CScript&)> int Checked(CScript& s) {
    return s.CheckArgs(Min) ? 1 : Run(s);
}

CScriptCommand rs485Commands[] = {
    {"RS485BAUD", &Checked<2, Baud>},
    {"RS485SEND", &Checked<3, Send>},
    {"RS485DOWNLOAD", &Checked<3, Download>},
};

} // namespace

void RegisterRs485Commands() {
    CScript::AddCommands(rs485Commands, std::size(rs485Commands));
}
