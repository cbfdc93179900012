/*
 * Ties the FTP server to the terminal's users and file rights. CheckUser turns a login into a
 * level, which FtpSettings maps to an FTP class; the level stays in level_, and the later name and
 * content checks pass it to CFileRights. The start and end of a session both reset it to -1, so no
 * client inherits the rights of the one before, and both publish the session count to scripts.
 */
#include "services/termftp.h"

#include "core/cfgterm.h"
#include "core/users.h"
#include "core/vars.h"
#include "vireo/net/printable.h"
#include "vireo/platform/plfile.h"

namespace pl = vireo::platform;

namespace {

constexpr const char* kConfigName = "config.ini";

// What the file rule is asked for each kind of access of a session.
FileOp OpFor(CFtpServer::Access access) {
    switch (access) {
    case CFtpServer::Access::kRead:
        return FileOp::kRead;
    case CFtpServer::Access::kList:
        return FileOp::kList;
    case CFtpServer::Access::kCreate:
        return FileOp::kCreate;
    case CFtpServer::Access::kDelete:
        return FileOp::kDelete;
    // An access not listed above is checked as a write.
    default:
        return FileOp::kWrite;
    }
}

} // namespace

FtpSettings FtpSettings::From(CConfigFileTerm& config) {
    FtpSettings s;
    s.enable = config.GetInt("FTP", "ENABLE");
    s.port = config.GetInt("FTP", "PORT");
    s.timeout = config.GetInt("FTP", "TIMEOUT");
    s.guest = config.GetInt("FTP", "GUEST");
    s.user = config.GetInt("FTP", "USER");
    s.super = config.GetInt("FTP", "SUPER");
    s.sync = config.GetInt("FTP", "SYNC");
    return s;
}

int FtpSettings::ClassFor(int level) const {
    // Tested first, so a failed login gets no class even if GUEST is set below zero. With the
    // limits 0, 1 and 50, level 0 gives class 0, level 7 class 1 and level 50 class 2.
    if (level < 0) return -1;
    if (level >= super) return 2;
    if (level >= user) return 1;
    return level >= guest ? 0 : -1;
}

// Keeps the users pointer without owning it, so the users must outlive the server. An empty
// fullName leaves the base server's welcome text in place.
CTermFtpServer::CTermFtpServer(const FtpSettings& settings, CConfigFileTerm& config, CUsers* users,
                               const std::string& fullName, const std::string& root)
    : CFtpServer(settings.port, root), settings_(settings), users_(users),
      rights_(root.c_str(), config, kConfigName) {
    SetClass("CFtpServer");
    SetSessionTimeout(settings.timeout);
    SetSyncUploads(settings.sync != 0);
    if (!fullName.empty()) SetWelcome(fullName.c_str());
    SetSystemName(kSystemName);
}

int CTermFtpServer::CheckUser(const char* user, const char* password) {
    level_ = users_ != nullptr ? users_->Login(user, password) : -1;
    const int cls = settings_.ClassFor(level_);
    // A valid login can still be below the GUEST level. Its level is dropped too, so later checks
    // do not see the rights of a login that got no class.
    if (cls < 0) level_ = -1;
    return cls;
}

void CTermFtpServer::PublishSessions() {
    if (gVars != nullptr) gVars->SetInt("FTPSESSION", SessionCount());
}

void CTermFtpServer::OnSessionStart() {
    level_ = -1;
    PublishSessions();
}

void CTermFtpServer::OnSessionEnd() {
    level_ = -1;
    PublishSessions();
}

int CTermFtpServer::CheckName(const std::string& relative, Access access) {
    const FileVerdict v = rights_.Check(FileCaller{level_}, OpFor(access), relative);
    if (v.Allowed()) return 0;
    // The name comes from the client, so it goes through PrintableText before it reaches the log.
    LogWarning("FTP: %s: %s", PrintableText(relative).c_str(), v.Reason());
    // A missing folder gets its own code, so the base server can tell it from a refusal.
    return v.refusal == FileVerdict::kNoFolder ? kNameMissing : 1;
}

// The settings file is the one state file an upload may replace: it is always durable.
bool CTermFtpServer::DurableUpload(const std::string& relative) const {
    return relative == kConfigName || CFtpServer::DurableUpload(relative);
}

bool CTermFtpServer::FilteredContents(const std::string& relative, std::string& contents) {
    // Asks the rule again for a read, because the verdict carries the path to open and whether the
    // text must be masked. False leaves the file to the normal path.
    const FileVerdict v = rights_.Check(FileCaller{level_}, FileOp::kRead, relative);
    if (!v.Allowed() || !v.masked) return false;
    // The file is served as the rule shows it: secret values masked.
    pl::OsFile file;
    std::string raw;
    // If the file cannot be opened, the method still returns true with the masked form of an empty
    // text, so the unmasked file is not served in its place.
    if (file.Open(v.path.c_str(), pl::OsFile::kRead) == 0) {
        char buffer[4096];
        long n;
        while ((n = file.Read(buffer, sizeof buffer)) > 0)
            raw.append(buffer, static_cast<size_t>(n));
    }
    contents = rights_.MaskedText(raw);
    return true;
}
