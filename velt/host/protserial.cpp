// The serial transport: the framers of the two frame families, the preambles around each
// answer, RTS gating on a direct line, and the modem's state machine ahead of every read.
#include "host/protserial.h"

#include <algorithm>

#include "core/vars.h"
#include "vireo/app/app.h"
#include "vireo/net/serial.h"

namespace {

// Without a variable store the value is simply dropped.
void SetVar(const char* name, int value) {
    if (gVars != nullptr) gVars->SetInt(name, value);
}

} // namespace

// Settles the line mode once: 0 means detect, 1 a direct line or datagrams only, 2 a modem. Read
// and Write later test modem_, which exists only in mode 2, rather than the mode.
CProtByteSerial::CProtByteSerial(int id, int version, const char* key, int port, const char* server,
                                 int serverPort, CSerial* serial, const Line& line)
    : CProtByteUdp(id, version, key, port, server, serverPort), serial_(serial), line_(line) {
    SetClass("CProtByteSerial");
    mode_ = line.mode;
    if (serial_ == nullptr) {
        LogError("No serial port: datagrams only");
        mode_ = 1;
        return;
    }
    serial_->SetParams(line.baud, line.parity, line.data, line.stop);
    serial_->SetRts(1);
    if (mode_ == 0) {
        // DTR is raised and the other side gets half a second to respond; DSR high then selects
        // the modem, DSR low the direct line.
        serial_->SetDtr(1);
        Nap(500);
        mode_ = serial_->GetDsr() ? 2 : 1;
    }
    if (mode_ == 2) {
        serial_->SetDtr(0);
        modem_ = std::make_unique<CModem>(serial_, line_.modemInit, line_.modemQuietMs,
                                          [this](int ms) { Nap(ms); });
        if (line_.flow == 2) line_.flow = 1;
    } else {
        // A direct line rests with RTS low; Write raises it for the length of one answer.
        serial_->SetRts(0);
    }
    flow_ = line_.flow != 0;
    SetVar("SERIAL", mode_.load());
}

CProtByteSerial::~CProtByteSerial() = default;

void CProtByteSerial::Nap(int ms) {
    CSys::Sleep(static_cast<uint32_t>(ms));
}

int CProtByteSerial::Write(const void* buffer, int length) {
    // A command that came over datagrams is answered there.
    if (!fromSerial_ || serial_ == nullptr) return WriteDatagram(buffer, length);
    if (!modem_) serial_->SetRts(1);
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    serial_->WriteByte(kPreamble, -1);
    serial_->WriteByte(kPreamble, -1);
    // A byte that fails ends the payload, but the closing preambles and the release of RTS still
    // run, so a direct line is not left held.
    for (int i = 0; i < length; ++i)
        if (serial_->WriteByte(p[i], 1000) != 0) break;
    serial_->WriteByte(kPreamble, -1);
    serial_->WriteByte(kPreamble, -1);
    if (!modem_) {
        // RTS must wait for the last byte to leave, or the end of the answer would be cut off.
        serial_->WaitSent();
        serial_->SetRts(0);
    }
    return 0;
}

// The frame may fill the whole buffer: the frame rules work on the length collected, so no
// byte is kept back for a terminator (a frame of the full 600 bytes would be lost at its end).
int CProtByteSerial::Collect(uint8_t byte, uint8_t* buffer, int size) {
    const bool binary = GetVersion() >= 4;
    if (!binary) {
        // A "$" starts over even in mid-frame, so a frame that was cut short does not spoil the
        // next one.
        if (byte == protframe::kDollar) {
            collected_ = 0;
            started_ = true;
        }
        if (!started_) return 0;
        // An overlong frame is dropped, and bytes are ignored until the next "$".
        if (collected_ >= size) {
            collected_ = 0;
            started_ = false;
            return 0;
        }
        buffer[collected_++] = byte;
        if (byte == protframe::kCarriageReturn) {
            const int n = collected_;
            collected_ = 0;
            started_ = false;
            return n;
        }
        return 0;
    }
    if (!started_) {
        if (byte != protframe::kStx) return 0;
        started_ = true;
        // Read clears only started_ and collected_ on a timeout, so leftovers of the escape and
        // CRC states are reset here. -1 means no ETX yet.
        escaped_ = false;
        afterEtx_ = -1;
        collected_ = 0;
    }
    if (collected_ >= size) {
        LogNotice("Reset recv len %d", size);
        started_ = false;
        collected_ = 0;
        return 0;
    }
    buffer[collected_++] = byte;
    // Tested ahead of DLE and ETX because CRC bytes may have those values. The ETX sets the count
    // to 0 and the fourth byte after it completes the frame.
    if (afterEtx_ >= 0) {
        if (++afterEtx_ == 4) {
            const int n = collected_;
            started_ = false;
            collected_ = 0;
            return n;
        }
    } else if (escaped_) {
        // The byte after a DLE is data whatever its value, so 10 03 does not end the block.
        escaped_ = false;
    } else if (byte == protframe::kDle) {
        escaped_ = true;
    } else if (byte == protframe::kEtx) {
        afterEtx_ = 0;
    }
    return 0;
}

int CProtByteSerial::Read(void* buffer, int size, int timeoutMs) {
    if (serial_ == nullptr) return ReadDatagram(buffer, size, timeoutMs);
    fromSerial_ = false;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    CTimer limit(static_cast<uint32_t>(std::max(0, timeoutMs)));
    limit.Start();
    while (!limit.Expired()) {
        if (modem_) {
            // A positive step ends the read with nothing, a negative one waits and tries again
            // within the time limit, and 0 goes on to the port.
            const int step = modem_->Step();
            if (step > 0) return 0;
            if (step < 0) {
                Nap(500);
                continue;
            }
        }
        uint8_t byte;
        if (serial_->ReadByte(byte, 100) == 0) {
            const int n = Collect(byte, out, size);
            if (n > 0) {
                fromSerial_ = true;
                return n;
            }
            continue;
        }
        // Datagrams get their turn only when the serial line gave no byte, so a frame that is
        // arriving is not held up.
        const int n = ReadDatagram(buffer, size, 100);
        if (n > 0) return n;
    }
    // When time runs out the bytes gathered so far are reported, 0 if no frame had begun, and the
    // next read starts afresh.
    const int partial = collected_;
    collected_ = 0;
    started_ = false;
    return partial;
}
