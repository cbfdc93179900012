/*
 * Runs one VNC server as a thread of the terminal and answers its hooks. Setup builds the server,
 * Loop steps it and mirrors the session state into the variable REMCTRL, and Cleanup removes it.
 * The hooks check the viewer's response against the configuration, pass badges to reader 0,
 * request a shutdown for a restart and wait after a refused login.
 */
#include "remote/vnc.h"

#include <cstdio>

#include "core/cfgterm.h"
#include "core/termcontext.h"
#include "core/vars.h"
#include "readers/cardreader.h"
#include "terminal/scrbadge.h"
#include "vireo/app/app.h"

RemoteSettings RemoteSettingsFromConfig(CConfigFileTerm& config) {
    RemoteSettings s;
    s.port = config.GetInt("REMCTRL", "PORT");
    return s;
}

std::string ResponseText(const uint8_t response[rfb::kChallengeSize]) {
    std::string text;
    // Two digits and the terminator; 0x0A gives 0A, so the text length is fixed.
    char hex[3];
    for (int i = 0; i < rfb::kChallengeSize; ++i) {
        snprintf(hex, sizeof hex, "%02X", response[i]);
        text += hex;
    }
    return text;
}

CThreadVnc::CThreadVnc(TermContext& context, const RemoteSettings& settings, CGraphics& display)
    : CThreadTermGroup(0, 0), ctx_(context), settings_(settings), display_(display) {
    SetClass("CThreadVnc");
}

CThreadVnc::~CThreadVnc() {
    WaitEnd();
}

int CThreadVnc::Setup() {
    SetName("vnc 1.0");
    VncSettings s;
    s.port = settings_.port;
    s.address = settings_.address;
    s.name = ctx_.fullName + " " + CSys::GetOSName();
    server_ = std::make_unique<CVNCServer>(s, display_, *this);
    return 0;
}

int CThreadVnc::Loop() {
    if (CheckEnabled(ctx_.config, "REMCTRL") == 1) return 1;
    const int state = server_->Step();
    // Only a change of state writes the variable: 1 on entering a session, 0 on leaving it.
    if (state != state_ && gVars != nullptr) {
        if (state == CVNCServer::kSession) gVars->SetInt("REMCTRL", 1);
        if (state_ == CVNCServer::kSession) gVars->SetInt("REMCTRL", 0);
    }
    state_ = state;
    boundPort_ = server_->GetBoundPort();
    CheckPause();
    return 0;
}

void CThreadVnc::Cleanup() {
    server_.reset();
    // No later Loop will see the session end, so the variable is cleared here.
    if (state_ == CVNCServer::kSession && gVars != nullptr) gVars->SetInt("REMCTRL", 0);
}

bool CThreadVnc::CheckResponse(const uint8_t response[rfb::kChallengeSize]) {
    const std::string want = ctx_.config.GetString("CONFIG", "PASSVNC");
    // A stored form with lower-case letters does not match these upper-case digits.
    const std::string got = ResponseText(response);
    // Compared in constant time; an empty stored form never matches.
    if (want.size() != got.size() || want.empty()) return false;
    // The OR keeps the bits of every difference, so 0 means all characters are equal.
    unsigned diff = 0;
    for (size_t i = 0; i < got.size(); ++i)
        diff |= static_cast<unsigned>(want[i] ^ got[i]);
    return diff == 0;
}

void CThreadVnc::Badge(const std::string& text) {
    CardReader* reader = ctx_.readers->Get(0);
    if (reader == nullptr) {
        LogWarning("Nessuna testina configurata");
        return;
    }
    if (!EmulateBadge(reader, text)) LogWarning("Badge %s dropped: too many waiting", text.c_str());
}

void CThreadVnc::Restart() {
    RequestShutdown(1);
}

void CThreadVnc::RefusedLogin() {
    Wait(kFailedLoginDelay);
}
