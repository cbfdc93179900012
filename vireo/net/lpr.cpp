#include "vireo/net/lpr.h"

#include <cstdio>

#include "vireo/core/socket.h"

using vireo::platform::OsFile;

namespace {

constexpr uint8_t kReceiveJob = 2;
constexpr uint8_t kReceiveControl = 2;
constexpr uint8_t kReceiveData = 3;
constexpr uint8_t kFormFeed = 0x0C;

// A control character in a name would end a command line early or add lines to the control
// file: the name is refused instead.
bool HasControl(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// The host part of the spool names, cut so that a name keeps to 32 characters.
std::string SpoolName(const char* prefix, int job) {
    char name[CLpr::kFileNameSize + 1];
    snprintf(name, sizeof name, "%s%03d%s", prefix, job, GetLocalHost());
    return name;
}

} // namespace

std::atomic<unsigned> CLpr::jobs_{0};

CLpr::CLpr() {
    SetClass("CLpr");
}

CLpr::~CLpr() = default;

void CLpr::Dump() {
    CBase::Dump();
    DumpField("host", host_.c_str());
    DumpField("queue", queue_.c_str());
    DumpField("controlName", controlName_.c_str());
}

int CLpr::NextJob() {
    return static_cast<int>((jobs_.fetch_add(1) + 1) % 256);
}

int CLpr::Send(const void* bytes, int length) {
    if (length == 0) return 0;
    return socket_->Send(bytes, length, kTimeoutMs) != length ? 1 : 0;
}

int CLpr::SendCommand(uint8_t code, const std::string& text) {
    std::string line(1, static_cast<char>(code));
    line += text.substr(0, kLineSize - 2);
    line += '\n';
    return Send(line.data(), static_cast<int>(line.size()));
}

bool CLpr::Acknowledged() {
    uint8_t answer[256];
    return socket_->Recv(answer, sizeof answer, kTimeoutMs) >= 1 && answer[0] == 0;
}

// One line; a long text is cut so that the line still ends with its line feed.
void CLpr::AddControlLine(char letter, const std::string& text) {
    controlFile_ += letter;
    controlFile_ += text.substr(0, kLineSize - 2);
    controlFile_ += '\n';
}

bool CLpr::CheckNames(const std::string& file) const {
    if (queue_.empty() || queue_.size() > kNameSize || HasControl(queue_)) {
        LogError("LPR: queue name refused");
        return false;
    }
    if (host_.empty() || host_.size() > kNameSize || HasControl(host_)) {
        LogError("LPR: host name refused");
        return false;
    }
    if (file.empty() || HasControl(file)) {
        LogError("LPR: file name refused");
        return false;
    }
    return true;
}

int CLpr::Fail(int result) {
    socket_.reset();
    return result;
}

// The bytes that will go out: the file's size, or with carriage returns added one more for
// every line feed (read once, then back to the start).
int CLpr::CountBytes(OsFile& in, long& size) {
    if (!addCr_) {
        size = static_cast<long>(in.Size());
        return size < 0 ? 1 : 0;
    }
    size = 0;
    uint8_t buffer[kBufferSize];
    for (;;) {
        const long n = in.Read(buffer, sizeof buffer);
        if (n < 0) return 1;
        if (n == 0) break;
        size += n;
        for (long i = 0; i < n; ++i)
            size += buffer[i] == '\n';
    }
    return in.Seek(0, 0) != 0 ? 1 : 0;
}

// Exactly size bytes, in pieces of at most 1023; 1 when the file ends before that (it shrank
// while the job ran) or a send fails. Bytes the file gained meanwhile are not sent.
int CLpr::SendData(OsFile& in, long size) {
    uint8_t input[kBufferSize];
    uint8_t out[kBufferSize];
    int used = 0;
    while (size > 0) {
        const long n = in.Read(input, sizeof input);
        if (n <= 0) {
            LogError("LPR: file ended %ld bytes early", size);
            return 1;
        }
        for (long i = 0; i < n && size > 0; ++i) {
            if (addCr_ && input[i] == '\n') {
                out[used++] = '\r';
                --size;
            }
            if (size == 0) break;
            out[used++] = input[i];
            --size;
            if (used >= kBufferSize - 2) {
                if (Send(out, used) != 0) return 1;
                used = 0;
            }
        }
    }
    return Send(out, used);
}

int CLpr::Print(const std::string& file) {
    LogNotice("Printing %s on %s:%s", file.c_str(), host_.c_str(), queue_.c_str());
    if (!CheckNames(file)) return 1;
    const int job = NextJob();
    LogInfo("File ID %d", job);
    if (!socket_) {
        socket_ = std::make_unique<CSocket>("TCP");
        if (socket_->Connect(host_.c_str(), port_) != 0) {
            LogError("Cannot connect to %s", host_.c_str());
            return Fail(-1);
        }
    }
    controlName_ = SpoolName("cfA", job);
    dataName_ = SpoolName("dfA", job);
    SendCommand(kReceiveJob, queue_);
    if (!Acknowledged()) {
        LogError("Printer %s on %s not ready", host_.c_str(), queue_.c_str());
        return Fail(1);
    }
    LogInfo("Printer %s:%s ready", host_.c_str(), queue_.c_str());
    controlFile_.clear();
    AddControlLine('H', GetLocalHost());
    AddControlLine('P', kUser);
    AddControlLine('J', file);
    AddControlLine('l', dataName_);
    AddControlLine('U', dataName_);
    AddControlLine('N', file);

    OsFile in;
    if (in.Open(file.c_str(), OsFile::kRead) != 0) {
        SysError(file.c_str());
        return Fail(1);
    }
    long size = 0;
    if (CountBytes(in, size) != 0) {
        SysError(file.c_str());
        return Fail(1);
    }
    LogInfo("Sending file %s (%ld bytes)", file.c_str(), size);
    SendCommand(kReceiveData, std::to_string(size + (formFeed_ ? 1 : 0)) + " " + dataName_);
    if (!Acknowledged()) return Fail(1);
    // A short file would leave the server waiting for bytes that never come: the connection
    // is dropped instead, and the server discards the job.
    if (SendData(in, size) != 0) return Fail(1);
    if (formFeed_) Send(&kFormFeed, 1);
    const uint8_t end = 0;
    Send(&end, 1);
    if (!Acknowledged()) return Fail(1);
    in.Close();

    SendCommand(kReceiveControl, std::to_string(controlFile_.size()) + " " + controlName_);
    if (!Acknowledged()) return Fail(1);
    Send(controlFile_.data(), static_cast<int>(controlFile_.size()));
    Send(&end, 1);
    if (!Acknowledged()) return Fail(1);
    socket_.reset();
    LogNotice("%s Printed", file.c_str());
    return 0;
}
