// The general commands of the script language: display and text, text and number
// conversions, files, settings, the clock, the log, use counts and sound.
#pragma once

// Adds the general commands to the script command table; start-up calls it before the first
// script is created (later, the table is built: logged as an error, nothing added).
void RegisterGeneralCommands();
