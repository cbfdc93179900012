// CThreadFtp: the thread of the terminal's group that runs the FTP server, and the FtpControl
// the rest of the terminal starts and stops it through. The server lets clients in from the
// start when FTP:ENABLE is set, else from the first FTPSTART.
#pragma once
#include <memory>

#include "core/termcontext.h"
#include "core/thgroup.h"
#include "services/termftp.h"

class CThreadFtp : public CThreadTermGroup, public FtpControl {
public:
    static constexpr int kRoundMs = 500;
    static constexpr int kBindRetryMs = 5000;

    explicit CThreadFtp(const TermContext& context, const std::string& root = ".");
    ~CThreadFtp() override;

    // FtpControl
    int Start() override;
    void Stop() override;
    int Sessions() const override { return server_.SessionCount(); }

    // The port served once the listener is open (FTP:PORT, or the free one picked for 0).
    int GetPort() const { return server_.GetPort(); }

protected:
    int Setup() override;
    void Begin() override;
    int Loop() override;
    void Cleanup() override;

private:
    FtpSettings settings_;
    CTermFtpServer server_;
};
