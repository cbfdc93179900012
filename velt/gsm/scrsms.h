// The script command SMS: sends a text message through the terminal's text-message service.
#pragma once

// Adds it to the interpreter's command table (start-up, before the first script).
void RegisterSmsCommands();
