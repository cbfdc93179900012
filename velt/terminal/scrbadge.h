// The script commands of the badge path: BADGE (read, ack, script, emul) and TIMB WRITE, which
// drive the terminal thread's badge steps from the scripts it runs.
#pragma once
#include <string>

class CardReader;

// Adds BADGE and TIMB to the interpreter's command table (start-up, before the first script).
void RegisterBadgeCommands();

// Hands text to reader's hand-over on the badge emulator's thread, as BADGE EMUL does (the
// hand-over blocks until the badge is processed); false when too many badges already wait.
bool EmulateBadge(CardReader* reader, std::string text);
