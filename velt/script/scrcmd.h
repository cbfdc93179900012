// The general commands of the script language: display and text, text and number
// conversions, files, settings, the clock, the log, use counts and sound.
#pragma once
#include "vireo/core/datetime.h"

// Adds the general commands to the script command table; start-up calls it before the first
// script is created (later, the table is built: logged as an error, nothing added).
void RegisterGeneralCommands();

// CScriptClock: the clock that TIME reads and sets. The terminal's own clock (its offset
// from the machine's, never the machine's clock itself) unless a test puts another in place.
class CScriptClock {
public:
    virtual ~CScriptClock() = default;
    virtual void LocalNow(BrokenTime& tm);
    // Sets the clock from a local time, logged with the origin "SCRIPT"; 0 on success.
    virtual int SetLocal(const BrokenTime& tm);
};

// Installs the clock TIME uses (not owned); null goes back to the terminal's clock.
void SetScriptClock(CScriptClock* clock);
