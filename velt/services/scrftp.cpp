#include "services/scrftp.h"

#include <iterator>

#include "core/termcontext.h"
#include "script/script.h"

namespace {

// The server of the script's terminal; a script without one gets the link that has none.
FtpControl& ServerOf(CScript& script) {
    const TermContext* context = script.GetHost().Context();
    return context != nullptr ? *context->ftp : NoFtp();
}

int FtpStart(CScript& script) {
    if (ServerOf(script).Start() != 0) script.LogWarning("FTP server not available");
    return 0;
}

int FtpStop(CScript& script) {
    ServerOf(script).Stop();
    return 0;
}

CScriptCommand ftpCommands[] = {
    {"FTPSTART", &FtpStart},
    {"FTPSTOP", &FtpStop},
};

} // namespace

void RegisterFtpCommands() {
    CScript::AddCommands(ftpCommands, std::size(ftpCommands));
}
