// The script command ID3DMENU: downloads a menu file to the terminal's ID3D reader.
#pragma once

// Adds it to the interpreter's command table (start-up, before the first script).
void RegisterId3dCommands();
