/*
 * Reads section VOV for the server mode, where SERVER names the peer.
 */
#include "remote/vovmode.h"

#include "core/cfgterm.h"

VovServerSettings VovServerSettingsFromConfig(CConfigFileTerm& config) {
    VovServerSettings s;
    s.port = config.GetInt("VOV", "PORT");
    s.peer = config.GetString("VOV", "SERVER");
    return s;
}
