/*
 * Supplies the links a TermContext starts with and the default bodies of two interface methods.
 * Each accessor hands out one function-local static, built on first use and shared by all callers.
 * The output link remembers its word, so lights set through it read back, while the others give
 * fixed answers.
 */
#include "core/termcontext.h"

#include <atomic>

#include "vireo/core/filegate.h"

namespace {

class CNoOutputs : public TermOutputs {
public:
    void SetOutput(int mask, bool on) override {
        if (on)
            word_.fetch_or(mask);
        else
            word_.fetch_and(~mask);
    }
    int GetOutput() const override { return word_.load(); }
    void SetWatchdog(bool) override {}

private:
    std::atomic<int> word_{0};
};

class CNoHostLink : public HostLink {
public:
    bool IsConnected() const override { return false; }
    int OnlineCheck(TimbRecord&) override { return -1; }
};

class CNoReaders : public ReaderList {
public:
    int Count() const override { return 0; }
    CardReader* Get(int) const override { return nullptr; }
    bool GetState(int, bool&, long&) const override { return false; }
};

class CNoFtp : public FtpControl {
public:
    int Start() override { return 1; }
    void Stop() override {}
    int Sessions() const override { return 0; }
};

} // namespace

// Works through SetOutput one bit at a time, because a toggle may need on for one bit and off for
// another: op 2 with mask 5 on word 1 clears bit 0 and sets bit 2.
void TermOutputs::OutputOp(int op, int mask) {
    if (op < 0 || op > 2) return;
    for (int i = 0; i < 32; ++i) {
        // Shifted as unsigned, since bit 31 does not fit a signed int.
        const int bit = static_cast<int>(1u << i);
        if ((mask & bit) == 0) continue;
        SetOutput(bit, op == 2 ? (GetOutput() & bit) == 0 : op == 1);
    }
}

int HostLink::OnlineRequest(int, const char*, std::string& message) {
    message = "Errore di comunicazione";
    return -1;
}

TermOutputs& NoOutputs() {
    static CNoOutputs outputs;
    return outputs;
}

const CFileGate& FilesOf(const TermContext& context) {
    static const CLocalNameGate currentDirectory(".");
    return context.files != nullptr ? *context.files : currentDirectory;
}

HostLink& NoHostLink() {
    static CNoHostLink link;
    return link;
}

ReaderList& NoReaders() {
    static CNoReaders readers;
    return readers;
}

FtpControl& NoFtp() {
    static CNoFtp ftp;
    return ftp;
}
