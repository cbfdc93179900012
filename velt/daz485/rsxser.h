// CDaz485SerialPorts: the DAZ485 serial adapters as serial ports of the terminal. Each
// adapter's address gets a VSerial "VDAZ485 %02X" in the serial registry; one thread carries
// what the terminal writes to the adapter and what the adapter receives back, and turns the
// key bytes of an adapter's PC keyboard into keys of the display.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "daz485/daz485.h"
#include "daz485/dazkbd.h"
#include "vireo/core/thread.h"

class VSerial;

// VSERIAL:CONFIG: two hexadecimal digits per port; anything else after the last whole pair
// is ignored. The addresses, or an empty list when a pair is not hexadecimal.
std::vector<int> ParseSerialConfig(const std::string& text);

class CDaz485SerialPorts : public CThread {
public:
    static constexpr int kQueueSize = 256;
    static constexpr int kPeriodMs = 100;
    static constexpr int kIdleMs = 10000;
    static constexpr int kChunk = 16;
    static constexpr uint8_t kFamily = 7;

    // Creates and installs one port per address. The thread runs from Resume.
    CDaz485SerialPorts(CX00Network& network, const std::vector<int>& addresses);
    ~CDaz485SerialPorts() override;
    void Stop();

    int Count() const { return static_cast<int>(ports_.size()); }
    VSerial& Port(int i) { return *ports_[static_cast<size_t>(i)].port; }
    // One pass over the ports (the thread; public for tests).
    void Pass();

    // The judge of an adapter's answer: data, or a key.
    static bool IsNews(const uint8_t* answer, const uint8_t* previous);

protected:
    void Main() override;

private:
    struct Adapter {
        int address;
        std::unique_ptr<VSerial> port;
        CPollHead* head = nullptr;
        std::unique_ptr<CKbdTranslator> keyboard;
    };
    void Serve(Adapter& p);
    void Keys(Adapter& p, uint8_t key);

    CX00Network& network_;
    std::vector<Adapter> ports_;
    std::atomic<bool> stop_{false};
};
