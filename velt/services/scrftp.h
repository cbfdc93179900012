// The script commands FTPSTART and FTPSTOP: start and stop the terminal's FTP server.
#pragma once

// Adds them to the interpreter's command table (start-up, before the first script).
void RegisterFtpCommands();
