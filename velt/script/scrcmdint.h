// Shared pieces of the general script commands: the argument readers every family uses and
// the handlers, which scrcmd.cpp binds to their names in the one command table.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "script/script.h"

class CGraphics;

namespace scrcmd {

// Scale factors a FONT or BMP may ask for: enough for any display, small enough that no
// size computed from them overflows.
constexpr int kMaxScale = 64;

// A computed coordinate brought back to the int range the display takes (it clips).
inline int ClampInt(int64_t v) {
    return static_cast<int>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
}

// Token i as an integer, def when the statement has no token i.
inline int Int(const CScript& s, int i, int def) {
    return s.GetIntArg(i, def);
}
// Writes the result into the variable named by token i; 1 (after a warning) when the
// statement names none.
int SetVar(CScript& s, int i, std::string_view value);
int SetVarInt(CScript& s, int i, int64_t value);
// Token i as a file name inside the terminal's directory ('\' read as '/', "." steps
// dropped) that the script's file rule lets a script op: 1 (after a warning that says why)
// for an empty name, an absolute one, one with "..", one whose real location is outside,
// or one of the terminal's own state files.
int FileArg(CScript& s, int i, std::string& path, FileOp op = FileOp::kRead);
// Tokens i and i + 1 as scale factors (default 1) within 1..kMaxScale; 1 after a warning.
int ScaleArgs(CScript& s, int i, int& sx, int& sy);
// The display, or null after a warning when there is none.
CGraphics* Display(CScript& s);

// Display and text.
int Print(CScript& s);
int GPrint(CScript& s);
int Font(CScript& s);
int Cls(CScript& s);
int Reverse(CScript& s);
int Bmp(CScript& s);
int Line(CScript& s);
int HLine(CScript& s);
int VLine(CScript& s);
int RBox(CScript& s);
int FRBox(CScript& s);
int Ellipse(CScript& s);
int FEllipse(CScript& s);
int Circle(CScript& s);
int FCircle(CScript& s);
int ActivePage(CScript& s);
int DisplayPage(CScript& s);
int SaveActivePage(CScript& s);
int LoadActivePage(CScript& s);
int GCalendar(CScript& s);
int Cg(CScript& s);

// Text and numbers.
int SLen(CScript& s);
int SLeft(CScript& s);
int SRight(CScript& s);
int SSubstr(CScript& s);
int StrChr(CScript& s);
int Chr(CScript& s);
int Asc(CScript& s);
int HexByte(CScript& s);
int HexBit(CScript& s);
int Crc8(CScript& s);
int Mod10(CScript& s);
int Tag2Faac(CScript& s);
int Faac2Tag(CScript& s);
int Tag2Other(CScript& s);
int Hid(CScript& s);
int Key2Number(CScript& s);

// Files.
int Copy(CScript& s);
int Rename(CScript& s);
int Delete(CScript& s);
int FileSize(CScript& s);
int Echo(CScript& s);
int AEcho(CScript& s);
int Select(CScript& s);
int Grep(CScript& s);
int Wav(CScript& s);

// Settings, clock, log, use counts and sound.
int Config(CScript& s);
int ConfigDefault(CScript& s);
int Time(CScript& s);
int Sleep(CScript& s);
int Log(CScript& s);
int Statistics(CScript& s);
int Beep(CScript& s);
int Speaker(CScript& s);
int Play(CScript& s);

// Pure conversions, for the handlers and their tests.
uint8_t Crc8Maxim(std::string_view text);
// The FAAC form of a 10-digit tag; false when tag is not 10 hexadecimal digits.
bool TagToFaac(std::string_view tag, std::string& faac);
// The tag of a 14-character FAAC form; false for another length.
bool FaacToTag(std::string_view faac, std::string& tag);
// Bit index found by HEXBIT, -1 for none; false for an unknown mode.
bool HexBitSearch(std::string_view hex, int64_t pos, int mode, int& result);
int64_t TagToOther(std::string_view tag, std::string_view map);
uint64_t HidNumber(std::string_view octal);
int KeyToNumber(int key);

} // namespace scrcmd
