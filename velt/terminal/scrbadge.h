// The script commands of the badge path: BADGE (read, ack, script, emul) and TIMB WRITE, which
// drive the terminal thread's badge steps from the scripts it runs.
#pragma once

// Adds BADGE and TIMB to the interpreter's command table (start-up, before the first script).
void RegisterBadgeCommands();
