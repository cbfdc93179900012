// CLogRotation: keeps the log file within LOG:LIMIT by moving it aside to LOG:FILEOLD (the
// previous old file is replaced) and running LOG:SCRIPT after each move. The cron thread asks
// once a minute.
#pragma once
#include "vireo/core/base.h"

class CConfigFile;
class CFileGate;
class CScriptHost;

class CLogRotation : public CBase {
public:
    // scripts: the host LOG:SCRIPT runs with (null: the interpreter's defaults); files: who
    // may write what, asked of LOG:FILEOLD, which the move replaces.
    CLogRotation(CConfigFile& config, const CFileGate& files, CScriptHost* scripts);

    // 1 when the log file was moved aside, else 0.
    int Check();

private:
    CConfigFile& config_;
    const CFileGate& files_;
    CScriptHost* scripts_;
};
