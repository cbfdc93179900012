/*
 * Ends the process on a failed assertion, after writing its text to the error console and then to
 * the log. The console needs no gDebug, so early and late failures show too.
 */
#include "vireo/core/baseerr.h"

#include <cstdio>

#include "vireo/core/debug.h"
#include "vireo/platform/plconsole.h"
#include "vireo/platform/plprocess.h"

void VireoAssertFailed(const char* expression, const char* file, int line) {
    char text[512];
    int n = snprintf(text, sizeof text, "Assertion failed: %s, file %s, line %d\n", expression,
                     file, line);
    vireo::platform::ConsoleWriteError(text, n > 0 ? static_cast<size_t>(n) : 0);
    if (gDebug != nullptr)
        gDebug->Print(kLevelAlways, "Assertion failed: %s, file %s, line %d", expression, file,
                      line);
    vireo::platform::AbortProcess();
}
