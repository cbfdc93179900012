#include "services/logrot.h"

#include <string>

#include "script/script.h"
#include "vireo/core/config.h"
#include "vireo/core/debug.h"
#include "vireo/core/filegate.h"
#include "vireo/platform/plfile.h"
#include "vireo/platform/plprocess.h"

namespace pl = vireo::platform;

namespace {

// The old file lies beside the log file, whichever directory that is in.
std::string Beside(const std::string& file, const std::string& name) {
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? name : file.substr(0, slash + 1) + name;
}

} // namespace

CLogRotation::CLogRotation(CConfigFile& config, const CFileGate& files, CScriptHost* scripts)
    : config_(config), files_(files), scripts_(scripts) {
    SetClass("CLogRotation");
}

int CLogRotation::Check() {
    if (gDebug == nullptr) return 0;
    const int64_t size = gDebug->GetFileSize();
    if (size <= 0) return 0;
    const long long limit = config_.GetInt("LOG", "LIMIT");
    LogDebug("Check log %lld/%lld", static_cast<long long>(size), limit);
    if (size < limit) return 0;
    LogNotice("Log size %lld exced %lld", static_cast<long long>(size), limit);
    const std::string oldName = config_.GetString("LOG", "FILEOLD");
    // A setting names the file the move replaces: a plain name, never one of the terminal's
    // own files.
    const FileVerdict verdict = files_.Check({FileCaller::kTerminal}, FileOp::kWrite, oldName);
    if (oldName.find('/') != std::string::npos || oldName.find('\\') != std::string::npos ||
        !verdict.Allowed()) {
        LogWarning("LOG:FILEOLD '%s' refused: %s", oldName.c_str(),
                   verdict.Allowed() ? "not a plain name" : verdict.Reason());
        return 0;
    }
    // No line may reach the file between the move and the switch back to a fresh file. The
    // rename replaces the previous old file in one step, so an old file is always there.
    gDebug->Lock();
    const std::string file = gDebug->GetFileName();
    const std::string old = Beside(file, oldName);
    gDebug->SetFile(nullptr);
    const int moved = pl::RenameFile(file.c_str(), old.c_str());
    const int error = pl::LastError();
    gDebug->SetFile(file.c_str());
    gDebug->Unlock();
    if (moved != 0) {
        pl::SetLastError(error);
        SysError(file.c_str());
        return 0;
    }
    const std::string script = config_.GetString("LOG", "SCRIPT");
    if (!script.empty() && pl::FileExists(script.c_str())) {
        CScript run("", scripts_);
        run.SetName("LOGSCRIPT");
        run.Run(script);
    }
    return 1;
}
