// CProtByteSerial: the protocol engine over a serial line (framing by version, preambles, RTS
// gating, perhaps a modem) beside the datagram socket: a frame is answered where it came from.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "host/modem.h"
#include "host/protudp.h"

class CSerial;

class CProtByteSerial : public CProtByteUdp {
public:
    struct Line {
        int mode = 1; // PROTBYTE:SERIAL: 0 detect, 1 direct, 2 modem
        unsigned baud = 9600;
        char parity = 'N';
        int data = 8;
        int stop = 1;
        int flow = 2;
        std::string modemInit = "ATZ\rATE0\rATS0=1\r";
        int modemQuietMs = CModem::kQuietMs;
    };
    CProtByteSerial(int id, int version, const char* key, int port, const char* server,
                    int serverPort, CSerial* serial, const Line& line);
    ~CProtByteSerial() override;

    int Read(void* buffer, int size, int timeoutMs) override;
    int Write(const void* buffer, int length) override;

    int GetMode() const { return mode_; }
    // The modem's line state (CModem::State), 0 without a modem.
    int GetModemState() const { return modem_ ? modem_->GetState() : 0; }

    static constexpr uint8_t kPreamble = 0x7F;

protected:
    // Sleeps ms; tests may shorten it.
    virtual void Nap(int ms);

private:
    // One byte into the frame being collected; the frame's length when it is complete.
    int Collect(uint8_t byte, uint8_t* buffer, int size);

    CSerial* serial_;
    Line line_;
    std::unique_ptr<CModem> modem_;
    std::atomic<int> mode_{1};
    bool fromSerial_ = false;
    bool flow_ = false;
    // Collection state of the framer.
    int collected_ = 0;
    bool started_ = false;
    bool escaped_ = false;
    int afterEtx_ = -1;
};
