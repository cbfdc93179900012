// CTcaAccess: the access-control tables of the terminal (CTca) as the host's commands change
// them.
#pragma once
#include "host/prottargets.h"

class CTca;

class CTcaAccess : public ProtAccess {
public:
    explicit CTcaAccess(CTca& tca) : tca_(tca) {}
    bool IsInitialised() override;
    void SetInitialised(bool on) override;
    int WriteTable(char table, const char* record) override;
    int ClearTable(char table) override;
    int PutEmployee(const uint8_t* record) override;
    int PurgeEmployees() override;
    int PutVisitor(const uint8_t* record) override;
    int PurgeVisitors() override;

private:
    CTca& tca_;
};
