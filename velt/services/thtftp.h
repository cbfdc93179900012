// CThreadTftp: the terminal's TFTP server, a thread of the group answering one request at a
// time on TFTP:PORT; made only when TFTP:SERVER is set. Requested names go through the
// terminal's file rule for a caller with no login.
#pragma once
#include <atomic>
#include <string>

#include "core/filerights.h"
#include "core/thgroup.h"
#include "vireo/net/tftp.h"

struct TermContext;

class CThreadTftp : public CThreadTermGroup {
public:
    static constexpr int kRoundMs = 500;

    explicit CThreadTftp(const TermContext& context, const std::string& root = ".");
    ~CThreadTftp() override;

    int GetPort() const { return port_; }
    // A request's name to the path to use: false when the rule refuses it.
    bool Resolve(const std::string& name, bool write, std::string& path) const;

protected:
    int Setup() override;
    int Loop() override;

private:
    int wantedPort_;
    std::atomic<int> port_{0};
    CFileRights rights_;
    CTftp tftp_;
};
