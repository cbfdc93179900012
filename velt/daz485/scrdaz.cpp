/*
 * Adds the script command that sends one request to a network device and hands the outcome back in
 * script variables.
 */
#include "daz485/scrdaz.h"

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "core/termcontext.h"
#include "core/vars.h"
#include "daz485/rsxmgr.h"
#include "script/script.h"

namespace {

// DAZ485SEND var answervar address bytes...: the result of the request in var and, when it
// is 0, the answer (echoed command and data) as "%02X" per byte in answervar.
int Send(CScript& s) {
    // Malformed arguments and a disabled network are script errors, but a failed request is not:
    // the command still returns 0, and the script has to test the result variable.
    const TermContext* context = s.GetHost().Context();
    Daz485Net* net = context != nullptr ? context->daz485 : nullptr;
    if (net == nullptr) return s.Error("DAZ485 not enabled");
    const int address = CX00Manager::ParseAddress(s.GetToken(3));
    if (address < 0) return s.Error("DAZ485SEND: address %s not valid", s.GetToken(3));
    std::vector<uint8_t> request;
    for (int i = 4; i < s.GetNumToken(); ++i)
        if (!CX00Manager::ParseBytes(s.GetToken(i), request))
            return s.Error("DAZ485SEND: bytes %s not valid", s.GetToken(i));
    if (request.empty()) return s.Error("DAZ485SEND: no request");
    s.LogInfo("Send %02X : len %02d", address, static_cast<int>(request.size()));
    std::vector<uint8_t> answer;
    const int result = net->Request(address, request, answer);
    s.LogInfo("Result %d", result);
    if (gVars == nullptr) return 0;
    gVars->SetInt(s.GetToken(1), result);
    // On failure the answer variable keeps its old value. An answer of bytes 0x50 and 0x01 is
    // stored as "5001".
    if (result == 0) {
        std::string text;
        char hex[3];
        for (uint8_t b : answer) {
            std::snprintf(hex, sizeof hex, "%02X", b);
            text += hex;
        }
        gVars->Set(s.GetToken(2), text);
    }
    return 0;
}

// Wraps a command in the argument check at compile time, so Run never starts when CheckArgs
// reports a failure and may read its required tokens directly.
template <int Min, int (*Run)(CScript&)> int Checked(CScript& s) {
    return s.CheckArgs(Min) ? 1 : Run(s);
}

CScriptCommand dazCommands[] = {
    {"DAZ485SEND", &Checked<5, Send>},
};

} // namespace

void RegisterDaz485Commands() {
    // The count comes from the array, so a new table entry is registered without another change.
    CScript::AddCommands(dazCommands, std::size(dazCommands));
}
