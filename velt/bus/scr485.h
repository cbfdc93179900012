// The script commands of the RS485 bus: RS485BAUD, RS485SEND and RS485DOWNLOAD.
#pragma once

// Adds them to the interpreter's command table (start-up, before the first script).
void RegisterRs485Commands();
