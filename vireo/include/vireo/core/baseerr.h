// Assertions for internal invariants: a failure reports the expression text, the source file
// and the line, then stops the program. Never used on input that comes from outside.
#pragma once

[[noreturn]] void VireoAssertFailed(const char* expression, const char* file, int line);

#define VASSERT(expr) ((expr) ? (void)0 : VireoAssertFailed(#expr, __FILE__, __LINE__))
