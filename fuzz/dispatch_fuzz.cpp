// The host's commands: every input is cut into frames (a length byte, then that many bytes:
// the command letter and its payload) that reach Dispatch as good version-1 frames, so that the
// handlers themselves see any payload; the host's answers inside exchanges come the same way.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/termcontext.h"
#include "host/protbyte.h"
#include "vireo/core/debug.h"
#include "vireo/core/filegate.h"

namespace {

// Echoes each line back, so tunnel output flows through the polls.
class EchoConsole : public TunnelConsole {
public:
    std::string TunnelOpen(uint64_t) override { return "Login :"; }
    std::string TunnelLine(uint64_t, const std::string& line) override { return line + "\r\n"; }
};

class Access : public ProtAccess {
public:
    bool IsInitialised() override { return initialised; }
    void SetInitialised(bool on) override { initialised = on; }
    int WriteTable(char, const char* record) override { return std::strlen(record) > 300; }
    int ClearTable(char) override { return 0; }
    int PutEmployee(const uint8_t* r) override { return r[58] == 0xFF; }
    int PurgeEmployees() override { return 0; }
    int PutVisitor(const uint8_t* r) override { return r[13] == 0xFF; }
    int PurgeVisitors() override { return 0; }
    bool initialised = true;
};

// File transfers are refused by name, so the fuzzer never writes where it runs.
class NoFiles : public CFileGate {
public:
    FileVerdict Check(FileCaller, FileOp, std::string_view) const override { return {}; }
};

class Link : public CProtByte {
public:
    Link(const uint8_t* data, size_t size) : CProtByte(1, 1), data_(data), size_(size) {}
    int Read(void* buffer, int size, int) override {
        if (size_ < 2) return 0;
        const size_t n = std::min<size_t>(data_[0], size_ - 1);
        CProtFrame host(1, 1);
        const size_t built = n == 0 ? 0 : host.Build(data_[1], data_ + 2, n - 1);
        data_ += n + 1;
        size_ -= n + 1;
        if (built == 0 || built > static_cast<size_t>(size)) return 0;
        std::memcpy(buffer, host.FrameBuffer(), built);
        return static_cast<int>(built);
    }
    int Write(const void*, int) override { return 0; }
    void Pause(int) override {}
    bool Done() const { return size_ < 2; }

private:
    const uint8_t* data_;
    size_t size_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (gDebug != nullptr) gDebug->SetLevel(0);
    Access access;
    access.initialised = size > 0 && (data[0] & 1);
    Link link(data, size);
    ProtSettings settings;
    settings.delayNoTimb = 0;
    settings.dir = "/nonexistent";
    link.Configure(settings);
    ProtTargets targets;
    targets.access = size > 0 && (data[0] & 2) ? &access : nullptr;
    EchoConsole console;
    targets.console = &console;
    NoFiles noFiles;
    targets.files = &noFiles;
    link.SetTargets(targets);
    // No settings store: a write would rewrite a file; "*R"/"*W" take their refusals.
    for (int turns = 0; !link.Done() && turns < 64; ++turns) {
        int tunnelByte = -1;
        link.Dispatch(false, tunnelByte);
        if (tunnelByte < -1 || tunnelByte > 255) std::abort();
    }
    return 0;
}
