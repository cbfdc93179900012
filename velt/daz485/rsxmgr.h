// CX00Manager: the DAZ485 network controller. It owns the lines, identifies every device that
// comes on line, brings its loader and application up to the checked images in the terminal's
// directory, sets its clock and declares it operational for the functions; it runs the
// device scripts and answers the operator's commands and the scripts' requests.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/termcontext.h"
#include "core/thgroup.h"
#include "daz485/daz485.h"
#include "daz485/rsxroute.h"
#include "daz485/rsxser.h"
#include "daz485/x00image.h"

class CConfigFileTerm;

// Section DAZ485, read once at start-up: the serial port of each line, -1 for none.
struct Daz485Settings {
    int lines[2] = {1, -1};
};
Daz485Settings Daz485SettingsFromConfig(CConfigFileTerm& config);

class CX00Manager : public CThreadTermGroup, public Daz485Net, public CX00Network {
public:
    static constexpr int kMaxLines = 2;
    static constexpr int kStepMs = 1000;
    static constexpr int kPiece = 32;
    static constexpr uint32_t kDownloadModeMs = 100;
    // Device memories.
    static constexpr uint8_t kSignature0 = 0x69;
    static constexpr uint8_t kSignature1 = 0x45;
    enum ConfigAddress : unsigned {
        kSign0 = 0,
        kSign1 = 1,
        kFamily = 4,
        kType = 5,
        kVersion = 6,
        kSerial = 10,
        kStarted = 14,
        kTested = 18,
        kAppDownloads = 22,
        kAppLast = 26,
        kLoaderDownloads = 30,
        kLoaderLast = 34,
    };
    static constexpr unsigned kBootMarker = 0x80;
    enum Protocol { kLoader = 0, kUpdater = 1, kApplication = 2, kDiagnostics = 3 };

    // Makes no line: start-up (and tests) add them.
    CX00Manager(const TermContext& context);
    ~CX00Manager() override;

    // At most kMaxLines; the line's index, or -1.
    int AddLine(std::unique_ptr<CX00LINE> line);
    CX00LINE* GetLine(int i) const;
    int LineCount() const { return static_cast<int>(lines_.size()); }

    // Devices by address (line in bits 7..6, number in bits 4..0).
    CX00Device* Device(int address) override;
    CX00Device* FindDevice(int address) const;
    int Transact(int address, const uint8_t* request, size_t length, uint8_t* reply,
                 size_t replySize) override;
    int ReadProgram(int address, unsigned at, uint8_t& value);
    int ReadConfig(int address, unsigned at, uint8_t& value);
    int ReadConfig32(int address, unsigned at, uint32_t& value);
    // 0, 1 when the write failed, 2 when the byte read back differs.
    int WriteConfigVerified(int address, unsigned at, uint8_t value);
    int WriteConfig32(int address, unsigned at, uint32_t value);
    int ResetDevice(int address);
    // Makes the device stay in its loader and resets it.
    int ForceReload(int address);
    void MarkIncorrect(int address) override;
    CPollHead* AttachHead(int address, std::unique_ptr<CPollHead> head) override;
    CPollHead* GetHead(int address) const override;

    // One step of the device at address (the manager's thread; public for tests).
    void Step(int address);
    // Checks the image fully (range, length, CRC, family, type, version) and only then sends
    // it: 0, a check result (negative) before any download-mode command, 1 when download mode
    // was refused, 2 a lost piece, or a write's result.
    int Download(int address, const char* file, bool loaderArea, uint8_t family, uint8_t type,
                 uint8_t version);

    // Routes the terminal's words to modules (IOROUTER) from now on.
    void StartRouter(const RouterSettings& settings, TermOutputs& outputs);

    // The serial adapters at addresses as serial ports (VSERIAL); their thread runs with the
    // manager's.
    void StartSerialPorts(const std::vector<int>& addresses);

    // Daz485Net
    void Add(CMonitor& monitor, const char* address) override;
    void Send(CMonitor& monitor, const char* address, const char* bytes) override;
    void Dump(CMonitor& monitor) override;
    void Status(CMonitor& monitor, const char* address) override;
    void Reflash(CMonitor& monitor, const char* address) override;
    int Request(int address, const std::vector<uint8_t>& request,
                std::vector<uint8_t>& answer) override;
    std::unique_ptr<CardReader> MakeReader(int number, const TermContext& context) override;

    // Two hexadecimal digits as an address; -1 for anything else.
    static int ParseAddress(const char* text);
    // Pairs of hexadecimal digits as bytes; false for an odd count or another character.
    static bool ParseBytes(const char* text, std::vector<uint8_t>& bytes);

protected:
    void Begin() override;
    int Loop() override;
    void Cleanup() override;

private:
    CX00LINE* LineOf(int address, int& number) const;
    int Simple(int address, std::initializer_list<uint8_t> request, uint8_t* reply,
               size_t replySize);
    bool Identify(int address, CX00Device& device);
    // true when the step is over (a download, a reset or an error).
    bool CheckLoader(int address, CX00Device& device);
    void StepApplication(int address, CX00Device& device);
    void EnterError(CX00Device& device);
    void Accept(int address, CX00Device& device);
    void RunScript(int address, const char* label);
    void PrintArea(CMonitor& m, int address, const char* name, unsigned start, unsigned countAt,
                   unsigned lastAt);

    const TermContext& context_;
    std::vector<std::unique_ptr<CX00LINE>> lines_;
    std::unique_ptr<CDaz485Router> router_;
    std::unique_ptr<CDaz485SerialPorts> serialPorts_;
    // The image buffer the manager's thread loads images into.
    x00image::Image image_;
};
