// The host's access-control commands on the terminal's tables: the lists take a record the
// command built, the tables a text record, by the command letter.
#include "host/protcmdtca.h"

#include <cstring>

#include "core/tca.h"

namespace {

// Case matters: 'S' selects kWeeks, while 's' falls to -1, which callers must test before casting
// to CTca::Table.
int TableOf(char letter) {
    switch (letter) {
    case 'T':
        return CTca::kTerminals;
    case 'S':
        return CTca::kWeeks;
    case 'F':
        return CTca::kHolidays;
    case 'G':
        return CTca::kDays;
    default:
        return -1;
    }
}

// Copies size raw bytes, so record must hold that many. The object is freed here only if Put
// fails; after success it must stay with the list.
int PutRecord(CTcaList& list, const uint8_t* record, size_t size) {
    void* obj = list.NewObject();
    if (obj == nullptr) return 1;
    std::memcpy(obj, record, size);
    if (list.Put(obj, 1) != 0) {
        list.FreeObject(obj);
        return 1;
    }
    return 0;
}

} // namespace

// PutRecord copies by these constants, so a struct whose size drifts from them stops the build
// instead of being filled short or overrun.
static_assert(ProtAccess::kEmployeeSize == sizeof(TcaEmployee));
static_assert(ProtAccess::kVisitorSize == sizeof(TcaVisitor));

bool CTcaAccess::IsInitialised() {
    return tca_.IsInitialised();
}

void CTcaAccess::SetInitialised(bool on) {
    tca_.SetInitialised(on);
}

// An unknown letter such as 'X' returns 1 before any table is touched; otherwise WriteRecord's
// result passes through unchanged.
int CTcaAccess::WriteTable(char table, const char* record) {
    const int t = TableOf(table);
    return t < 0 ? 1 : tca_.GetTable(static_cast<CTca::Table>(t)).WriteRecord(record);
}

int CTcaAccess::ClearTable(char table) {
    const int t = TableOf(table);
    return t < 0 ? 1 : tca_.GetTable(static_cast<CTca::Table>(t)).Clear();
}

int CTcaAccess::PutEmployee(const uint8_t* record) {
    return PutRecord(tca_.Employees(), record, kEmployeeSize);
}

// Only a negative Purge result counts as failure: -1 gives 1, while 0 or 3 gives 0.
int CTcaAccess::PurgeEmployees() {
    return tca_.Employees().Purge() < 0 ? 1 : 0;
}

int CTcaAccess::PutVisitor(const uint8_t* record) {
    return PutRecord(tca_.Visitors(), record, kVisitorSize);
}

int CTcaAccess::PurgeVisitors() {
    return tca_.Visitors().Purge() < 0 ? 1 : 0;
}
