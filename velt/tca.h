// CTca: the access-control tables. Two badge lists (employees, visitors) and four small tables
// downloaded by the host decide whether a badge may pass at this terminal at this moment.
#pragma once
#include "vireo/base.h"

struct BadgeRecord;
struct TimbRecord;

class CTca : public CBase {
public:
    CTca();
    ~CTca() override;

    // The check of a valid badge: sets the punch's mode to 'T' (allowed) or 'R' (refused) and,
    // when refused, its reason. pin is the text the script left in _PIN.
    void Validate(const BadgeRecord& badge, TimbRecord& punch, const char* pin);
};
