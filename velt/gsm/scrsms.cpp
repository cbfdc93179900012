#include "gsm/scrsms.h"

#include <iterator>

#include "core/termcontext.h"
#include "core/vars.h"
#include "script/scrcmdint.h"
#include "script/script.h"

namespace {

// SMS resultvar phone text: the result variable gets 0 when the modem confirmed the send, 1
// otherwise (no service, modem not ready, number or text refused, no "OK").
int Sms(CScript& s) {
    if (s.CheckArgs(4)) return 1;
    const std::string phone = s.TokenText(2);
    const std::string text = s.TokenText(3);
    s.LogInfo("sms %s to %s", text.c_str(), phone.c_str());
    int result = 1;
    const TermContext* context = s.GetHost().Context();
    const bool ready = gVars != nullptr && gVars->GetInt("SMS") == 1;
    if (ready && context != nullptr && context->sms != nullptr)
        result = context->sms->Send(phone, text);
    scrcmd::SetVarInt(s, 1, result);
    return 0;
}

CScriptCommand smsCommands[] = {
    {"SMS", &Sms},
};

} // namespace

void RegisterSmsCommands() {
    CScript::AddCommands(smsCommands, std::size(smsCommands));
}
