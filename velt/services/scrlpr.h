// The script command LPR: prints a file of the terminal's directory on a queue of a
// line-printer server.
#pragma once

// Adds it to the interpreter's command table (start-up, before the first script).
void RegisterLprCommands();
