/*
 * Binds the configured port in Setup, then answers requests in rounds from Loop. The constructor
 * gives the server two callbacks: one turns a requested name into a permitted path through
 * Resolve, the other reports a shutdown.
 */
#include "services/thtftp.h"

#include "core/cfgterm.h"
#include "core/termcontext.h"
#include "vireo/net/ftp.h"

CThreadTftp::CThreadTftp(const TermContext& context, const std::string& root)
    : CThreadTermGroup(0, 0), wantedPort_(context.config.GetInt("TFTP", "PORT")),
      rights_(root.c_str(), context.config, "config.ini") {
    SetClass("CThreadTftp");
    tftp_.SetNameRule([this](const std::string& name, bool write, std::string& path) {
        return Resolve(name, write, path);
    });
    tftp_.SetStopCheck([] { return IsShutdownRequested() != 0; });
}

CThreadTftp::~CThreadTftp() = default;

bool CThreadTftp::Resolve(const std::string& name, bool write, std::string& path) const {
    // Names are taken from the terminal's directory, whether they start with "/" or not.
    std::string virt;
    // The root itself names no file, so it is refused like a name that cannot be resolved.
    if (!ftp::ResolveVirtual("/", name, virt) || virt == "/") return false;
    const FileVerdict v = rights_.Check(FileCaller{}, write ? FileOp::kWrite : FileOp::kRead,
                                        ftp::VirtualToRelative(virt));
    if (!v.Allowed() || v.masked) return false;
    path = v.path;
    return true;
}

int CThreadTftp::Setup() {
    SetName("CTftp");
    if (tftp_.ServerOpen(wantedPort_) != 0) {
        LogError("TFTP server: port %d cannot be bound", wantedPort_);
        return 1;
    }
    // Read back only after the bind succeeded; until then GetPort gives 0.
    port_ = tftp_.ServerPort();
    return 0;
}

int CThreadTftp::Loop() {
    CheckPause();
    tftp_.ServeOnce(kRoundMs);
    return 0;
}
