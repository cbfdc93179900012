// The script's network commands: its UDP socket (UDPBIND, UDPSEND, UDPRECV), PING, and the
// FTP and TFTP client transfers.
#pragma once

void RegisterNetCommands();
