// The script's serial commands: COMMODE, COMSEND, COMRECV, COMCOPY, and the serial device
// protocol of TECNOINIT and TECNOSEND.
#pragma once

void RegisterComCommands();
