// The script commands that reach the rest of the terminal through the script's context: the
// reader's lights, the list imports, the host's on-line request, the inputs and outputs, and
// the terminal's own life (pause, shutdown, reload).
#pragma once

void RegisterTermCommands();
