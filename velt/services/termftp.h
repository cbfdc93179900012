// CTermFtpServer: the FTP server of the terminal: logins through the terminal's users (their
// level gives the FTP class), names through the terminal's file rule (CFileRights: inside the
// terminal's directory, never a state file, config.ini read masked at level 99), and the
// script variable FTPSESSION while a client is served.
#pragma once
#include <string>

#include "core/filerights.h"
#include "vireo/net/ftp.h"

class CConfigFileTerm;
class CUsers;

// Section FTP, read once.
struct FtpSettings {
    int enable = 1;
    int port = 21;
    int timeout = 120; // seconds
    int guest = 0;     // lowest level of class 0
    int user = 1;      // lowest level of class 1
    int super = 50;    // lowest level of class 2
    int sync = 0;      // 1: every upload on the disk before it is reported stored

    static FtpSettings From(CConfigFileTerm& config);
    // The class a login level gives: 2, 1, 0, or -1 (no access).
    int ClassFor(int level) const;
};

class CTermFtpServer : public CFtpServer {
public:
    static constexpr const char* kSystemName = "ZOZ Uzizevov Avidi";

    // users may be null: every login is then refused. root is the terminal's directory.
    CTermFtpServer(const FtpSettings& settings, CConfigFileTerm& config, CUsers* users,
                   const std::string& fullName, const std::string& root = ".");

protected:
    int CheckUser(const char* user, const char* password) override;
    void OnSessionStart() override;
    void OnSessionEnd() override;
    int CheckName(const std::string& relative, Access access) override;
    bool FilteredContents(const std::string& relative, std::string& contents) override;
    bool DurableUpload(const std::string& relative) const override;

private:
    void PublishSessions();

    FtpSettings settings_;
    CUsers* users_;
    CFileRights rights_;
    // The level of the login being served (one session at a time, on the server's thread).
    int level_ = -1;
};
