#include "services/thtel.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>

#include "core/cfgterm.h"
#include "core/vars.h"

namespace {

// Draws the emulation's cells on the shared display, reverse video through the display's own
// reverse mode; the other attributes are kept in the cells but not drawn.
class CDisplaySink : public CVtSink {
public:
    explicit CDisplaySink(CGraphics& display) : display_(display) {}
    void DrawCell(int row, int column, uint8_t character, int attributes) override {
        const char text[2] = {static_cast<char>(character == 0 ? ' ' : character), 0};
        const bool reverse = (attributes & CVtScreen::kReverse) != 0;
        if (reverse) display_.Reverse();
        display_.PrintAt(row, column, text);
        if (reverse) display_.Reverse();
    }

private:
    CGraphics& display_;
};

} // namespace

TelClientSettings TelClientSettingsFromConfig(CConfigFile& config) {
    TelClientSettings s;
    s.server = config.GetString("TELCLNT", "SERVER");
    s.port = config.GetInt("TELCLNT", "PORT");
    s.font = config.GetString("TELCLNT", "FONT");
    s.raw = config.GetInt("TELCLNT", "RAW") != 0;
    s.capture = config.GetInt("TELCLNT", "CAPTURE");
    return s;
}

CThreadTel::CThreadTel(const TermContext& context, TelClientSettings settings, CGraphics& display)
    : CThreadTermGroup(0, 0), settings_(std::move(settings)), fullName_(context.fullName),
      display_(display) {
    SetClass("CThreadTel");
    SetName("$Revision: 1.17 $");
}

CThreadTel::~CThreadTel() = default;

// A digit selects a font by number; a name selects a loaded font, else loads it from its file.
// A font that cannot be had leaves the current one.
void CThreadTel::SelectFont() {
    const std::string& font = settings_.font;
    if (font.empty()) return;
    if (isdigit(static_cast<unsigned char>(font[0]))) {
        display_.SelectFont(atoi(font.c_str()), 1, 1);
        return;
    }
    if (display_.SelectFontByName(font.c_str(), 1, 1) == 0) return;
    if (display_.AddFont(font.c_str()) == 0) display_.SelectFontByName(font.c_str(), 1, 1);
}

void CThreadTel::Begin() {
    if (Wait(settings_.startDelayMs) != 0) return;
    SelectFont();
    const int rows = display_.GetHeight() / std::max(display_.GetCharHeight(), 1);
    const int columns = display_.GetWidth() / std::max(display_.GetCharWidth(), 1);
    display_.SaveState(savedState_);
    sink_ = std::make_unique<CDisplaySink>(display_);
    client_ = std::make_unique<CTelnetClient>(rows, columns, sink_.get(),
                                              [this] { return display_.TakeKey(); });
    client_->OpenCapture(kCaptureFile, settings_.capture);
    LogInfo("%dx%d size", client_->Screen().Columns(), client_->Screen().Rows());
    if (settings_.raw) client_->SetRaw(true);
}

int CThreadTel::Loop() {
    if (!client_) return Wait(settings_.lostMs);
    if (!socket_) return Connect();
    if (client_->Session() == 0) return 0;
    Disconnect();
    return Wait(settings_.lostMs);
}

int CThreadTel::Connect() {
    CVtScreen& screen = client_->Screen();
    socket_ = std::make_unique<CSocket>("TCP");
    socket_->SetSendTimeout(settings_.connectMs);
    screen.Clear();
    client_->Print("%s %dx%d $Revision: 1.17 $\r\n", fullName_.c_str(), screen.Columns(),
                   screen.Rows());
    client_->Print("Connecting to %s:%d", settings_.server.c_str(), settings_.port);
    if (socket_->Connect(settings_.server.c_str(), settings_.port) != 0) {
        client_->Print("Error retry in 5 secs.\r\n");
        socket_.reset();
        return Wait(settings_.retryMs);
    }
    // The bound was for the connect; the engine's sends keep their own time limits.
    socket_->SetSendTimeout(-1);
    SetConnected(true);
    LogInfo("Connected with %s:%d", settings_.server.c_str(), settings_.port);
    display_.RestoreState(savedState_);
    client_->Print("\r\n");
    client_->Open(socket_.get());
    // Open starts without the translation: Enter's LF goes out as CR LF.
    client_->SetCrLf(true);
    return 0;
}

void CThreadTel::Disconnect() {
    socket_.reset();
    SetConnected(false);
}

void CThreadTel::SetConnected(bool connected) {
    connected_ = connected;
    if (gVars != nullptr) gVars->SetInt("TELCLNT", connected ? 1 : 0);
}

void CThreadTel::Cleanup() {
    if (socket_) Disconnect();
}
