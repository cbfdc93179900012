/*
 * Adds badges to the display client: a badge byte from the server is followed by a length byte and
 * that many characters, which go to reader 0; other bytes are left to CGAIC. The context is kept
 * by reference and must outlive the client.
 */
#include "remote/gaicterm.h"

#include <string>

#include "core/cfgterm.h"
#include "core/termcontext.h"
#include "readers/cardreader.h"

VovClientSettings VovClientSettingsFromConfig(CConfigFileTerm& config) {
    VovClientSettings s;
    s.host = config.GetString("VOV", "SERVER");
    s.port = config.GetInt("VOV", "PORT");
    return s;
}

CGAICTerm::CGAICTerm(const VovClientSettings& settings, const TermContext& context)
    : CGAIC(settings), ctx_(context) {
    SetClass("CGAICTerm");
}

CGAICTerm::~CGAICTerm() {
    Stop();
}

int CGAICTerm::OnServerByte(uint8_t byte) {
    if (byte != vov::kServerBadge) return CGAIC::OnServerByte(byte);
    uint8_t length = 0;
    if (ReceiveExact(&length, 1) != 0) return 1;
    std::string text(length, '\0');
    if (ReceiveExact(text.data(), length) != 0) return 1;
    // Read whole so the stream stays in step, but a text the badge room cannot hold is dropped.
    if (length > vov::kMaxBadge || length >= CardReader::kMaxBadgeLen) {
        LogWarning("VOV badge of %d characters dropped", length);
        return 0;
    }
    CardReader* reader = ctx_.readers->Get(0);
    if (reader == nullptr) {
        LogWarning("Nessuna testina configurata");
        return 0;
    }
    // For a badge, only a failed receive returns 1; a dropped or undelivered one returns 0.
    reader->Deliver(text.c_str());
    return 0;
}
