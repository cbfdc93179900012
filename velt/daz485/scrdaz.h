// The script command of the DAZ485 network: DAZ485SEND, a request to a device.
#pragma once

// Adds it to the interpreter's command table (start-up, before the first script).
void RegisterDaz485Commands();
