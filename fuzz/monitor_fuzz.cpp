// The monitor's line editor fed any keys: the line stays within its bound, the history index
// within its ring, and no key sequence (completion, help, pager, history, erase) stops it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vireo/net/monitor.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

// Keys come from the input; the output is only counted. Commands do nothing outside.
class FuzzMonitor : public CMonitor {
public:
    FuzzMonitor() {
        const CMonCmd::Action none = [](CMonitor&) {};
        AddCommand("help", 0, "Elenco", [](CMonitor& m) { m.ShowHelp(false); });
        AddCommand("show config $s $s", 0, "Visualizza $0", none);
        AddCommand("show memory", 10, "Memoria", none);
        AddCommand("set config $s $s $s", 5, "Imposta $1 $", none);
        AddCommand("rename $s $s", 5, "Rinomina",
                   [](CMonitor& m) { Require(m.Token(1)[0] != 0 && m.Token(2)[0] != 0); });
        AddCommand("log $i", 10, "Livello", [](CMonitor& m) {
            for (const char* p = m.Token(1); *p; ++p)
                Require(*p >= '0' && *p <= '9');
        });
        AddCommand("lines $i", 0, "Righe", [](CMonitor& m) {
            m.SetPaging(true);
            const int n = TextToInt(m.Token(1)) % 100;
            for (int i = 0; i < n; ++i)
                if (m.Printf("riga %d %s\n", i, m.Rest(2).c_str()) != 0) break;
        });
        AddCommand("quit", 0, "Fine", [](CMonitor& m) { m.Quit(); });
    }
    void Feed(const uint8_t* data, size_t size) {
        data_ = data;
        size_ = size;
        pos_ = 0;
    }
    int Write(const char*, int length) override {
        written_ += static_cast<size_t>(length);
        return length;
    }
    bool KbHit(int) override { return true; }
    int GetCh() override {
        Require(GetLine().size() < static_cast<size_t>(kLineSize));
        Require(GetHistoryIndex() >= 0 && GetHistoryIndex() < kHistory);
        if (pos_ >= size_) {
            Quit();
            return kEsc;
        }
        return data_[pos_++];
    }

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t pos_ = 0;
    size_t written_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 4096) return 0;
    // The first byte picks the session's level.
    static const int kLevels[] = {0, 5, 10, 99};
    FuzzMonitor monitor;
    monitor.SetLevel(kLevels[data[0] % 4]);
    monitor.Feed(data + 1, size - 1);
    monitor.Run();
    Require(monitor.GetLine().size() < static_cast<size_t>(CMonitor::kLineSize));
    return 0;
}
