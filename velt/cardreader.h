// CardReader: base of every card reader thread. Each reader owns one device, turns what it
// sends into a badge text (direction '>'/'<' and the code) and hands it to the terminal thread,
// which keeps the reader blocked until the badge has been processed.
#pragma once
#include "thgroup.h"

class CConfigFile;
class CardReader;
struct TimbRecord;

// Where the hand-over puts a cleaned badge: the terminal main thread in the program, a fake in
// tests. Deliver blocks the reader until the badge is acknowledged: 0, or 1 when the
// application stopped first.
class CBadgeTarget {
public:
    virtual ~CBadgeTarget() = default;
    virtual int Deliver(CardReader* reader, const char* text) = 0;
};
void SetBadgeTarget(CBadgeTarget* target);
CBadgeTarget* GetBadgeTarget();

// The reader whose badge is being processed (set by the terminal thread when it takes a badge,
// cleared when it acknowledges it), for the lights and messages scripts ask for.
void SetCurrentReader(CardReader* reader);
CardReader* GetCurrentReader();

class CardReader : public CThreadTermGroup {
public:
    // A badge text, terminator included, is shorter than this.
    static constexpr int kMaxBadgeLen = 41;

    CardReader(int number, CConfigFile& config);
    ~CardReader() override;

    int GetNumber() const { return number_; }
    int GetType() const { return type_; }
    int GetPort() const { return port_; }
    int GetCode() const { return code_; }
    int GetIstanza() const { return istanza_; }
    bool IsOnline() const { return online_; }

    // The hand-over: cleans the text, applies the direction override and the repeat filter
    // under the readers' common lock, then gives it to the badge target. Nonzero when the
    // application is stopping.
    int Deliver(const char* text);

    virtual void BadgeRed(int value);
    virtual void BadgeYellow(int value);
    virtual void BadgeGreen(int value);
    virtual void BadgeCustom(int value);
    virtual void BadgeIgnored();
    virtual void BadgeMsg(int t, const char* s1, const char* s2);
    virtual void TimbWritten(const TimbRecord& punch);

protected:
    void SetOnline(bool online);

    int number_;
    int type_ = 0;
    int port_ = 0;
    int verso_ = 0;
    int code_ = 0;
    int istanza_ = 0;
    bool online_ = false;
};

// The reader of READER:TYPEn for reader n, or null when the kind is unknown.
CardReader* CreateReader(int number, CConfigFile& config);
