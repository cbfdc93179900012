// CRS485Bus: the RS485 line as the rest of the terminal reaches it through the context: the
// monitor's figures and scan, the script commands' requests, and the readers of its stations.
#pragma once
#include <memory>
#include <string>

#include "core/termcontext.h"

class CConfigFileTerm;
class CRS485Line;

// Section RS485, read once at start-up.
struct Rs485Settings {
    int id = 0;
    int port = 1;
    unsigned baud = 38400;
    std::string logServer;
    int logPort = 514;
};
Rs485Settings Rs485SettingsFromConfig(CConfigFileTerm& config);

class CRS485Bus : public Rs485Bus {
public:
    // Only what a line on the device numbers 0..31 of the listing and the scan covers.
    static constexpr int kDevices = 32;
    static constexpr int kDeviceBase = 0x80;
    static constexpr int kScanTimeout = 300;
    static constexpr int kScanRetries = 2;

    // Creates the line (its thread not yet running).
    explicit CRS485Bus(const Rs485Settings& settings);
    ~CRS485Bus() override;

    // Starts the line's thread one priority step above normal.
    void Start();
    // Ends it (the process's end).
    void Stop();
    CRS485Line& Line() { return *line_; }

    void Dump(CMonitor& monitor) override;
    void Scan(CMonitor& monitor) override;
    std::unique_ptr<CardReader> MakeReader(int number, const TermContext& context) override;
    void SetBaud(unsigned baud) override;
    int Send(int address, const std::string& text) override;
    int Download(int address, const char* file) override;

private:
    std::unique_ptr<CRS485Line> line_;
};
