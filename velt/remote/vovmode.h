// CVovServerMode: the VOV server mode of the terminal (VOV:MODE 1), the display's VOV server
// with the settings of section VOV, which the terminal thread becomes for good.
#pragma once
#include <functional>
#include <utility>

#include "terminal/vovlink.h"
#include "vireo/display/vovserver.h"

class CConfigFileTerm;
class CGraphics;

VovServerSettings VovServerSettingsFromConfig(CConfigFileTerm& config);

class CVovServerMode : public VovServerMode {
public:
    CVovServerMode(const VovServerSettings& settings, CGraphics& display,
                   CVovServer::StopCheck stop)
        : server_(settings, display, std::move(stop)) {}
    void Serve(const BadgeSource& badges) override { server_.Serve(badges); }

private:
    CVovServer server_;
};
