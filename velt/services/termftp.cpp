#include "services/termftp.h"

#include "core/cfgterm.h"
#include "core/users.h"
#include "core/vars.h"

FtpSettings FtpSettings::From(CConfigFileTerm& config) {
    FtpSettings s;
    s.enable = config.GetInt("FTP", "ENABLE");
    s.port = config.GetInt("FTP", "PORT");
    s.timeout = config.GetInt("FTP", "TIMEOUT");
    s.guest = config.GetInt("FTP", "GUEST");
    s.user = config.GetInt("FTP", "USER");
    s.super = config.GetInt("FTP", "SUPER");
    return s;
}

int FtpSettings::ClassFor(int level) const {
    if (level < 0) return -1;
    if (level >= super) return 2;
    if (level >= user) return 1;
    return level >= guest ? 0 : -1;
}

CTermFtpServer::CTermFtpServer(const FtpSettings& settings, CConfigFileTerm& config,
                               CUsers* users, const std::string& fullName,
                               const std::string& root)
    : CFtpServer(settings.port, root), settings_(settings), users_(users), rule_(config, root) {
    SetClass("CFtpServer");
    SetSessionTimeout(settings.timeout);
    if (!fullName.empty()) SetWelcome(fullName.c_str());
    SetSystemName(kSystemName);
}

int CTermFtpServer::CheckUser(const char* user, const char* password) {
    level_ = users_ != nullptr ? users_->Login(user, password) : -1;
    const int cls = settings_.ClassFor(level_);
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
    const FileUse use =
        access == Access::kRead || access == Access::kList ? FileUse::kRead : FileUse::kWrite;
    return rule_.Allows(relative, use, level_) ? 0 : 1;
}

bool CTermFtpServer::FilteredContents(const std::string& relative, std::string& contents) {
    return rule_.Filtered(relative, contents);
}
