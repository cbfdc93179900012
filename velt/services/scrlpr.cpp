/*
 * Prints a file on a remote printer queue for a script. CheckedLpr makes sure the file, host and
 * queue tokens exist before Lpr reads them; Lpr then sets up a CLpr that lives for this one job.
 */
#include "services/scrlpr.h"

#include <iterator>
#include <string>

#include "core/cfgterm.h"
#include "core/termcontext.h"
#include "script/scrcmdint.h"
#include "script/script.h"
#include "vireo/net/lpr.h"

namespace {

// LPR file host queue [options]: the job's own result is left to its log lines.
int Lpr(CScript& s) {
    std::string path;
    if (scrcmd::FileArg(s, 1, path) != 0) return 1;
    CLpr lpr;
    lpr.SetHost(s.TokenText(2));
    lpr.SetQueue(s.TokenText(3));
    // Without a terminal context SetPort is not called, and CLpr keeps the port it starts with.
    if (const TermContext* context = s.GetHost().Context())
        lpr.SetPort(context->config.GetInt("LPR", "PORT"));
    if (s.GetNumToken() > 4) {
        // Only token 4 is looked at, in exact lower case; an unknown option is logged and the file
        // still printed.
        const std::string& option = s.TokenText(4);
        if (option == "addcr")
            lpr.SetAddCr(true);
        else if (option == "ff")
            lpr.SetFormFeed(true);
        else
            s.LogError("LPR: Unknown option %s", option.c_str());
    }
    lpr.Print(path);
    return 0;
}

int CheckedLpr(CScript& s) {
    return s.CheckArgs(4) ? 1 : Lpr(s);
}

CScriptCommand lprCommands[] = {
    {"LPR", &CheckedLpr},
};

} // namespace

void RegisterLprCommands() {
    CScript::AddCommands(lprCommands, std::size(lprCommands));
}
