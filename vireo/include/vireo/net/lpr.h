// CLpr: sends one file as a print job to a queue of a line-printer server (the RFC 1179 job
// exchange: data file first, then the control file).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "vireo/core/base.h"
#include "vireo/platform/plfile.h"

class CSocket;

class CLpr : public CBase {
public:
    static constexpr int kPort = 515;
    static constexpr int kTimeoutMs = 10000;
    static constexpr int kNameSize = 127;    // host and queue
    static constexpr int kLineSize = 255;    // one command or control line
    static constexpr int kFileNameSize = 32; // "cfA" or "dfA", three digits and the host
    static constexpr int kBufferSize = 1024;
    // The user every job names: the terminal prints on its own account.
    static constexpr const char* kUser = "term";

    CLpr();
    ~CLpr() override;
    void Dump() override;

    void SetHost(const std::string& host) { host_ = host; }
    void SetQueue(const std::string& queue) { queue_ = queue; }
    void SetAddCr(bool on) { addCr_ = on; }
    void SetFormFeed(bool on) { formFeed_ = on; }
    // The server's port (515 unless a test serves elsewhere).
    void SetPort(int port) { port_ = port; }

    // 0 printed, -1 server not reachable, 1 any other failure.
    int Print(const std::string& file);

    // The next job number, 1 for the first job of the process, wrapping from 255 to 0.
    static int NextJob();
    // Tests start the numbering again.
    static void ResetJobs() { jobs_ = 0; }

private:
    int Send(const void* bytes, int length);
    int SendCommand(uint8_t code, const std::string& text);
    bool Acknowledged();
    void AddControlLine(char letter, const std::string& text);
    bool CheckNames(const std::string& file) const;
    int CountBytes(vireo::platform::OsFile& in, long& size);
    int SendData(vireo::platform::OsFile& in, long size);
    int Fail(int result);

    std::string host_;
    std::string queue_;
    std::string controlFile_;
    std::string controlName_;
    std::string dataName_;
    std::unique_ptr<CSocket> socket_;
    bool addCr_ = false;
    bool formFeed_ = false;
    int port_ = kPort;

    static std::atomic<unsigned> jobs_;
};
