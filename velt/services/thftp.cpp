/*
 * Runs the FTP server on a thread of the terminal's group. Start and Stop only pass the request to
 * the server object, while Loop does the serving round by round and Cleanup closes the listener.
 */
#include "services/thftp.h"

#include "core/cfgterm.h"

CThreadFtp::CThreadFtp(const TermContext& context, const std::string& root)
    : CThreadTermGroup(0, 0), settings_(FtpSettings::From(context.config)),
      server_(settings_, context.config, context.users, context.fullName, root) {
    SetClass("CThreadFtp");
    // A shutdown ends the session being served at its next step.
    server_.SetStopCheck([] { return IsShutdownRequested() != 0; });
}

CThreadFtp::~CThreadFtp() = default;

int CThreadFtp::Start() {
    server_.StartServer();
    return 0;
}

void CThreadFtp::Stop() {
    server_.StopServer();
}

int CThreadFtp::Setup() {
    SetName("CFtpServer");
    return 0;
}

void CThreadFtp::Begin() {
    if (settings_.enable != 0) Start();
}

int CThreadFtp::Loop() {
    CheckPause();
    // Result 1 pauses for 500 ms and 2 for 5000 ms before the next round; other results go round
    // again at once.
    switch (server_.Serve(kRoundMs)) {
    case 1:
        return Wait(kRoundMs);
    case 2:
        return Wait(kBindRetryMs);
    default:
        return 0;
    }
}

void CThreadFtp::Cleanup() {
    server_.CloseListener();
}
