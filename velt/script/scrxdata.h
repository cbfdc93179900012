// The script command XDATA: scripts clear, delete, insert, search and export the extra-data
// tables the host fills.
#pragma once

// Adds XDATA to the interpreter's command table (start-up, before the first script).
void RegisterXdataCommands();
