// CGAICTerm: the remote display client of the terminal (VOV:MODE 2): keys from the VOV server
// go to the key queue, badges read at the server to reader 0 as if it had read them.
#pragma once
#include "vireo/display/gaic.h"

struct TermContext;
class CConfigFileTerm;

VovClientSettings VovClientSettingsFromConfig(CConfigFileTerm& config);

class CGAICTerm : public CGAIC {
public:
    CGAICTerm(const VovClientSettings& settings, const TermContext& context);
    ~CGAICTerm() override;

protected:
    int OnServerByte(uint8_t byte) override;

private:
    const TermContext& ctx_;
};
