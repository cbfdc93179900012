// The input fields a script declares (NUMFIELD, TIMEFIELD, ITEMFIELD) and lets the person at
// the terminal fill in with GETFIELD; GETCH and DISPFILE read keys the same way.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "script/script.h"
#include "vireo/core/base.h"
#include "vireo/display/graph.h"

class CTimer;

namespace scrfield {

// Key codes of the keypad (PC BIOS codes).
enum Key : int {
    kTimeout = -1,
    kTab = 9,
    kEnter = 13,
    kEsc = 27,
    kPlus = '+',
    kUp = 18432,
    kLeft = 19200,
    kRight = 19712,
    kDown = 20480,
};

// Keys are looked for this often while a field or GETCH waits.
constexpr uint32_t kPollMs = 100;
constexpr int kDefaultTimeoutMs = 1000;

// Caps every wait for keys (the fuzz target sets 0, so that no input waits); no cap by default.
void SetMaxWaitMs(uint32_t ms);

// The next key of g before the timer runs out, looking every kPollMs; kTimeout when none came.
int NextKey(CGraphics& g, const CTimer& timer);

} // namespace scrfield

// CScriptField: one declared field: where it is drawn, the variable it edits and the text
// attributes it was declared with. Edit works on a copy of the variable and sets it back.
class CScriptField : public CBase {
public:
    CScriptField(int x, int y, std::string variable, const CTextState& state);
    virtual void Reset() {}
    // Edits the field until a key ends it or the timer runs out; the key that ended it, or
    // scrfield::kTimeout.
    virtual int Edit(CGraphics& g, const CTimer& timer) = 0;
    // Draws the field with its own text attributes; editing: as it looks while edited.
    void Draw(CGraphics& g, bool editing);
    // True when Edit returns at once without reading a key (an empty item list).
    virtual bool Editable() const { return true; }

protected:
    virtual void Paint(CGraphics& g, bool editing) = 0;
    std::string Value() const;
    void SetValue(const std::string& value) const;

    int x_, y_;
    std::string variable_;
    CTextState state_;
};

// A field of digits, edited one digit at a time. The field of _PIN also takes '+', so the
// access check's bypass can be typed.
class CScriptFieldNum : public CScriptField {
public:
    static constexpr int kMaxDigits = 9;
    CScriptFieldNum(int x, int y, std::string variable, const CTextState& state, int digits);
    int Edit(CGraphics& g, const CTimer& timer) override;

protected:
    void Paint(CGraphics& g, bool editing) override;

private:
    void LoadText();
    int digits_;
    int cursor_ = 0;
    bool plus_;
    std::string text_;
};

// A time of day HHMM, moved by a step in minutes.
class CScriptFieldTime : public CScriptField {
public:
    CScriptFieldTime(int x, int y, std::string variable, const CTextState& state, int step);
    int Edit(CGraphics& g, const CTimer& timer) override;
    // The time text moved by minutes, wrapping round the day.
    static std::string Move(const std::string& hhmm, int minutes);

protected:
    void Paint(CGraphics& g, bool editing) override;

private:
    int step_;
};

// One item chosen from the lines of a file; the variable holds its first token.
class CScriptFieldItem : public CScriptField {
public:
    static constexpr int kMaxRows = 64;
    CScriptFieldItem(int x, int y, std::string variable, const CTextState& state,
                     std::vector<std::string> items, int rows);
    int Edit(CGraphics& g, const CTimer& timer) override;
    bool Editable() const override { return !items_.empty(); }

protected:
    void Paint(CGraphics& g, bool editing) override;

private:
    void Select(int index);
    std::vector<std::string> items_;
    int rows_;
    int selected_ = 0;
    int first_ = 0;
};

namespace scrfield {

int NumField(CScript& s);
int TimeField(CScript& s);
int ItemField(CScript& s);
int GetField(CScript& s);
int GetCh(CScript& s);
// Puts the characters of its tokens (escapes decoded) in the key queue, as typed.
int KeySend(CScript& s);
int DispFile(CScript& s);

} // namespace scrfield
